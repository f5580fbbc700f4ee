#include "entryPath.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Texts the setup meets: drive paths with either separator, doubled and
// final separators, dot segments that climb to and past the root, shares,
// the long-path prefix, drive-relative and relative texts. The standard
// library's path, which the setup used before, gives the expected results.
const wchar_t* const texts[] = {
    L"",
    L"C:",
    L"C:\\",
    L"C:/",
    L"C:\\Games",
    L"C:\\Games\\",
    L"C:\\Games\\\\Tarnwick Launcher",
    L"C:/Games/Tarnwick Launcher/",
    L"C:\\Games\\x\\..",
    L"C:\\Games\\x\\..\\",
    L"C:\\Games\\.\\x\\.",
    L"C:\\..\\..\\Games",
    L"C:\\Games\\..\\..\\x",
    L"C:Games\\x",
    L"C:..\\x",
    L"\\\\server\\share\\folder\\file.txt",
    L"//server/share/",
    L"\\\\server",
    L"\\\\?\\C:\\Games\\Tarnwick",
    L"\\Games\\x",
    L"Games\\x\\y.dll",
    L"x\\..\\..\\y",
    L".",
    L"..",
    L"a\\.\\",
    L"Z:\\tmp\\pytest-of-root\\pytest-41\\Tarnwick Launcher\\.setup-staging\\sub\\three.dll",
};

std::vector<std::wstring> standardElements(const fs::path& path) {
    std::vector<std::wstring> found;
    for (const fs::path& element : path) found.push_back(element.native());
    return found;
}

std::vector<std::wstring> ownElements(const Path& path) {
    std::vector<std::wstring> found;
    for (const Path& element : path.elements()) found.push_back(element.native());
    return found;
}

TEST(Paths, EveryPartIsTheOneTheStandardPathGives) {
    for (const wchar_t* text : texts) {
        const fs::path standard(text);
        const Path own(text);
        SCOPED_TRACE(testing::Message() << "path \"" << standard.string() << "\"");
        EXPECT_EQ(own.root_name().native(), standard.root_name().native());
        EXPECT_EQ(own.root_path().native(), standard.root_path().native());
        EXPECT_EQ(own.relative_path().native(), standard.relative_path().native());
        EXPECT_EQ(own.parent_path().native(), standard.parent_path().native());
        EXPECT_EQ(own.filename().native(), standard.filename().native());
        EXPECT_EQ(own.has_root_directory(), standard.has_root_directory());
        EXPECT_EQ(own.is_absolute(), standard.is_absolute());
        EXPECT_EQ(ownElements(own), standardElements(standard));
    }
}

TEST(Paths, TheNormalFormIsTheStandardOne) {
    for (const wchar_t* text : texts) {
        SCOPED_TRACE(testing::Message() << "path \"" << fs::path(text).string() << "\"");
        EXPECT_EQ(Path(text).lexically_normal().native(), fs::path(text).lexically_normal().native());
    }
}

TEST(Paths, AppendingAndComparingAgreeWithTheStandardPath) {
    const wchar_t* const names[] = {L"", L"x.dll", L"sub\\y", L"\\root", L"D:", L"D:\\other",
                                    L"C:rel", L"\\\\server\\share"};
    for (const wchar_t* left : texts) {
        for (const wchar_t* right : names) {
            SCOPED_TRACE(testing::Message() << "\"" << fs::path(left).string() << "\" / \""
                                            << fs::path(right).string() << "\"");
            EXPECT_EQ((Path(left) / right).native(), (fs::path(left) / right).native());
        }
        for (const wchar_t* other : texts) {
            SCOPED_TRACE(testing::Message() << "\"" << fs::path(left).string() << "\" == \""
                                            << fs::path(other).string() << "\"");
            EXPECT_EQ(Path(left) == Path(other), fs::path(left) == fs::path(other));
        }
    }
}

TEST(Paths, ReplacingTheFileNameKeepsTheFolder) {
    for (const wchar_t* text : texts) {
        SCOPED_TRACE(testing::Message() << "path \"" << fs::path(text).string() << "\"");
        Path own(text);
        fs::path standard(text);
        EXPECT_EQ(own.replace_filename(L"setup.old.log").native(),
                  standard.replace_filename(L"setup.old.log").native());
    }
}

TEST(Paths, ARelativePathIsResolvedAgainstTheCurrentDirectory) {
    EXPECT_EQ(absolutePath(L"x\\..\\y.txt").native(), fs::absolute(L"x\\..\\y.txt").native());
    EXPECT_EQ(absolutePath(L"C:\\a\\.\\b").native(), L"C:\\a\\b");
    EXPECT_THROW(absolutePath(Path()), std::runtime_error);
}

}  // namespace
