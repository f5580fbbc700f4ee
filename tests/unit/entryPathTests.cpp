/*
 * Checks the text rules of `Path` and `absolutePath` against fixed tables of Windows path texts.
 * One shared table drives the tests of splitting and normal form, while element lists, joining,
 * equality and file name replacement have small tables of their own. Expected values are mostly
 * literal strings compared with `native()`, so a changed separator counts as a failure. The tests
 * share no mutable state and can run in any order; only the resolving of a relative path depends
 * on the process, through its current directory.
 */
#include "entryPath.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace {

// What Windows makes of a text: its root name (a drive, a share, either in
// the long form, or a device), root path, names below the root, parent,
// last name and normal form. Texts the setup meets: drive paths with either
// separator, doubled and final separators, dot segments that climb to and
// past the root, shares, the long-path prefix, drive-relative and relative
// texts.
struct Row {
    const wchar_t* text;
    // Empty for relative texts and for those that start with one separator or three, such as
    // `\Games\x`.
    const wchar_t* rootName;
    // Either the root name alone or the root name plus one separator. The test derives
    // `has_root_directory` from that difference in length, so a new row must keep to this form.
    const wchar_t* rootPath;
    // Keeps separators and dot segments as written; only the normal form tidies them.
    const wchar_t* relative;
    // A bare root is its own parent, so climbing from `C:\` stays at `C:\`. A final separator ends
    // in an empty name, so the parent of `C:\Games\` is `C:\Games`.
    const wchar_t* parent;
    const wchar_t* filename;
    // Backslashes throughout, doubled separators merged, a final one kept. A `..` is dropped at a
    // root directory but kept where nothing is left to climb: `C:\..\..\Games` gives `C:\Games`,
    // yet `C:..\x` stays as it is and `x\..\..\y` gives `..\y`.
    const wchar_t* normal;
};

// Two tests walk this table, so a row needs all seven texts. A column left out would be a null
// pointer, which the string comparisons can't take.
const Row rows[] = {
    {L"", L"", L"", L"", L"", L"", L""},
    {L"C:", L"C:", L"C:", L"", L"C:", L"", L"C:"},
    {L"C:\\", L"C:", L"C:\\", L"", L"C:\\", L"", L"C:\\"},
    {L"C:/", L"C:", L"C:/", L"", L"C:/", L"", L"C:\\"},
    {L"C:\\Games", L"C:", L"C:\\", L"Games", L"C:\\", L"Games", L"C:\\Games"},
    {L"C:\\Games\\", L"C:", L"C:\\", L"Games\\", L"C:\\Games", L"", L"C:\\Games\\"},
    {L"C:\\Games\\\\Tarnwick Launcher", L"C:", L"C:\\", L"Games\\\\Tarnwick Launcher", L"C:\\Games",
     L"Tarnwick Launcher", L"C:\\Games\\Tarnwick Launcher"},
    {L"C:/Games/Tarnwick Launcher/", L"C:", L"C:/", L"Games/Tarnwick Launcher/",
     L"C:/Games/Tarnwick Launcher", L"", L"C:\\Games\\Tarnwick Launcher\\"},
    {L"C:\\Games\\x\\..", L"C:", L"C:\\", L"Games\\x\\..", L"C:\\Games\\x", L"..", L"C:\\Games\\"},
    {L"C:\\Games\\.\\x\\.", L"C:", L"C:\\", L"Games\\.\\x\\.", L"C:\\Games\\.\\x", L".",
     L"C:\\Games\\x\\"},
    {L"C:\\..\\..\\Games", L"C:", L"C:\\", L"..\\..\\Games", L"C:\\..\\..", L"Games", L"C:\\Games"},
    {L"C:Games\\x", L"C:", L"C:", L"Games\\x", L"C:Games", L"x", L"C:Games\\x"},
    {L"C:..\\x", L"C:", L"C:", L"..\\x", L"C:..", L"x", L"C:..\\x"},
    // A share is a root name, as a drive is.
    {L"\\\\server\\share\\folder\\file.txt", L"\\\\server\\share", L"\\\\server\\share\\",
     L"folder\\file.txt", L"\\\\server\\share\\folder", L"file.txt",
     L"\\\\server\\share\\folder\\file.txt"},
    {L"\\\\srv\\share\\Games", L"\\\\srv\\share", L"\\\\srv\\share\\", L"Games", L"\\\\srv\\share\\",
     L"Games", L"\\\\srv\\share\\Games"},
    {L"//server/share/", L"//server/share", L"//server/share/", L"", L"//server/share/", L"",
     L"\\\\server\\share\\"},
    {L"\\\\server\\share", L"\\\\server\\share", L"\\\\server\\share", L"", L"\\\\server\\share", L"",
     L"\\\\server\\share"},
    {L"\\\\server", L"\\\\server", L"\\\\server", L"", L"\\\\server", L"", L"\\\\server"},
    {L"\\\\server\\share\\x\\..\\..\\y", L"\\\\server\\share", L"\\\\server\\share\\", L"x\\..\\..\\y",
     L"\\\\server\\share\\x\\..\\..", L"y", L"\\\\server\\share\\y"},
    // The long forms.
    {L"\\\\?\\C:\\Games\\Tarnwick", L"\\\\?\\C:", L"\\\\?\\C:\\", L"Games\\Tarnwick",
     L"\\\\?\\C:\\Games", L"Tarnwick", L"\\\\?\\C:\\Games\\Tarnwick"},
    {L"\\\\?\\C:\\", L"\\\\?\\C:", L"\\\\?\\C:\\", L"", L"\\\\?\\C:\\", L"", L"\\\\?\\C:\\"},
    {L"\\\\?\\UNC\\srv\\share\\Games\\x", L"\\\\?\\UNC\\srv\\share", L"\\\\?\\UNC\\srv\\share\\",
     L"Games\\x", L"\\\\?\\UNC\\srv\\share\\Games", L"x", L"\\\\?\\UNC\\srv\\share\\Games\\x"},
    {L"\\\\.\\PIPE\\name", L"\\\\.\\PIPE", L"\\\\.\\PIPE\\", L"name", L"\\\\.\\PIPE\\", L"name",
     L"\\\\.\\PIPE\\name"},
    // Three separators are a root directory, not a share.
    {L"\\\\\\x", L"", L"\\", L"x", L"\\", L"x", L"\\x"},
    {L"\\Games\\x", L"", L"\\", L"Games\\x", L"\\Games", L"x", L"\\Games\\x"},
    {L"Games\\x\\y.dll", L"", L"", L"Games\\x\\y.dll", L"Games\\x", L"y.dll", L"Games\\x\\y.dll"},
    {L"x\\..\\..\\y", L"", L"", L"x\\..\\..\\y", L"x\\..\\..", L"y", L"..\\y"},
    {L".", L"", L"", L".", L"", L".", L"."},
    {L"..", L"", L"", L"..", L"", L"..", L".."},
    {L"a\\.\\", L"", L"", L"a\\.\\", L"a\\.", L"", L"a\\"},
};

// Narrow text for failure messages. It goes through the standard path type, so the label doesn't
// depend on the class under test.
std::string shown(const wchar_t* text) { return std::filesystem::path(text).string(); }

TEST(Paths, EveryPartFollowsTheWindowsRules) {
    for (const Row& row : rows) {
        const Path path(row.text);
        // `EXPECT_EQ` carries on after a failure, so the trace is what ties a message to its row.
        SCOPED_TRACE(testing::Message() << "path \"" << shown(row.text) << "\"");
        // Compares the raw text, not two `Path` values: their equality accepts either separator in
        // the root and would miss `C:/` turning into `C:\`.
        EXPECT_EQ(path.root_name().native(), row.rootName);
        EXPECT_EQ(path.root_path().native(), row.rootPath);
        EXPECT_EQ(path.relative_path().native(), row.relative);
        EXPECT_EQ(path.parent_path().native(), row.parent);
        EXPECT_EQ(path.filename().native(), row.filename);
        // For `C:\` the lengths are 3 and 2, so there is a root directory; for `C:Games\x` both
        // are 2, so there is none.
        const bool rootDirectory = std::wstring(row.rootPath).size() > std::wstring(row.rootName).size();
        EXPECT_EQ(path.has_root_directory(), rootDirectory);
        // Absolute needs both parts: `\Games\x` lacks a root name and `C:Games\x` a root
        // directory. By the same rule `\\server\share` without a final separator isn't absolute.
        // For an empty root name the dereference reads the terminator.
        EXPECT_EQ(path.is_absolute(), rootDirectory && *row.rootName != L'\0');
    }
}

TEST(Paths, TheNormalFormFollowsTheWindowsRules) {
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "path \"" << shown(row.text) << "\"");
        EXPECT_EQ(Path(row.text).lexically_normal().native(), row.normal);
    }
}

// Copies the elements out as plain strings in order, so a mismatch in count, order or spelling
// shows up in one comparison.
std::vector<std::wstring> elementsOf(const Path& path) {
    std::vector<std::wstring> found;
    for (const Path& element : path.elements()) found.push_back(element.native());
    return found;
}

TEST(Paths, TheElementsAreTheRootNameTheRootDirectoryAndEveryName) {
    using Names = std::vector<std::wstring>;
    // The root directory is an element of its own, which a drive-relative text lacks. A final
    // separator adds an empty last element, while a doubled one inside adds nothing.
    const std::pair<const wchar_t*, Names> cases[] = {
        {L"C:\\Games\\", {L"C:", L"\\", L"Games", L""}},
        {L"C:Games\\x", {L"C:", L"Games", L"x"}},
        {L"\\\\srv\\share\\Games\\x", {L"\\\\srv\\share", L"\\", L"Games", L"x"}},
        {L"\\\\?\\UNC\\srv\\share\\x", {L"\\\\?\\UNC\\srv\\share", L"\\", L"x"}},
        {L"\\\\?\\C:\\x\\\\y", {L"\\\\?\\C:", L"\\", L"x", L"y"}},
        {L"x\\.\\", {L"x", L".", L""}},
        {L"", {}},
    };
    for (const auto& [text, names] : cases) EXPECT_EQ(elementsOf(text), names) << shown(text);
}

TEST(Paths, AppendingFollowsTheWindowsRules) {
    // A right side with another root name replaces the left. With a root directory alone it keeps
    // just the left root name, so `\\srv\share\Games` and `\root` give `\\srv\share\root`. With
    // the same drive and no root directory, as in `C:rel`, it is joined below the left folder. An
    // empty right side adds a separator.
    const std::tuple<const wchar_t*, const wchar_t*, const wchar_t*> cases[] = {
        {L"C:\\Games", L"x.dll", L"C:\\Games\\x.dll"},
        {L"C:\\Games\\", L"x.dll", L"C:\\Games\\x.dll"},
        {L"C:\\Games", L"sub\\y", L"C:\\Games\\sub\\y"},
        {L"C:", L"x.dll", L"C:x.dll"},  // drive-relative stays so
        {L"C:\\", L"x.dll", L"C:\\x.dll"},
        {L"Games", L"", L"Games\\"},
        {L"C:\\Games", L"\\root", L"C:\\root"},
        {L"C:\\Games", L"D:\\other", L"D:\\other"},
        {L"C:\\Games", L"D:", L"D:"},
        {L"C:\\Games", L"C:rel", L"C:\\Games\\rel"},
        {L"C:\\Games", L"\\\\server\\share", L"\\\\server\\share"},
        // A share has no current folder: what follows lies below its root.
        {L"\\\\srv\\share", L"Games", L"\\\\srv\\share\\Games"},
        {L"\\\\srv\\share\\", L"Games", L"\\\\srv\\share\\Games"},
        {L"\\\\srv\\share\\Games", L"x", L"\\\\srv\\share\\Games\\x"},
        {L"\\\\srv\\share\\Games", L"\\root", L"\\\\srv\\share\\root"},
        {L"\\\\?\\C:\\Games", L"x", L"\\\\?\\C:\\Games\\x"},
        {L"\\\\?\\UNC\\srv\\share", L"x", L"\\\\?\\UNC\\srv\\share\\x"},
    };
    for (const auto& [left, right, expected] : cases)
        EXPECT_EQ((Path(left) / right).native(), expected) << shown(left) << " / " << shown(right);
}

TEST(Paths, PathsCompareNameByNameWithEitherSeparatorInTheRoot) {
    // Doubled separators don't matter, but a final one does, because it adds an empty last name.
    const std::tuple<const wchar_t*, const wchar_t*, bool> cases[] = {
        {L"C:\\Games", L"C:/Games", true},
        {L"C:\\Games", L"C:\\\\Games", true},
        {L"C:\\Games", L"C:\\Games\\", false},
        {L"C:\\Games", L"C:Games", false},
        {L"C:\\Games", L"C:\\games", false},  // the lexical type does not fold case
        {L"\\\\srv\\share\\x", L"//srv/share/x", true},
        {L"\\\\srv\\share\\x", L"\\\\srv\\other\\x", false},
        {L"\\\\srv\\share\\x", L"\\\\srv\\share\\y", false},
        {L"", L"", true},
    };
    for (const auto& [left, right, same] : cases)
        EXPECT_EQ(Path(left) == Path(right), same) << shown(left) << " == " << shown(right);
}

TEST(Paths, ReplacingTheFileNameKeepsTheFolder) {
    // With no file name to replace, the new one is appended. A bare share gains the separator it
    // needs, as it does when joining.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"C:\\Games\\setup.log", L"C:\\Games\\setup.old.log"},
        {L"C:\\Games\\", L"C:\\Games\\setup.old.log"},
        {L"setup.log", L"setup.old.log"},
        {L"\\\\srv\\share\\logs\\setup.log", L"\\\\srv\\share\\logs\\setup.old.log"},
        {L"\\\\srv\\share", L"\\\\srv\\share\\setup.old.log"},
        {L"\\\\?\\C:\\logs\\setup.log", L"\\\\?\\C:\\logs\\setup.old.log"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Path(text).replace_filename(L"setup.old.log").native(), expected) << shown(text);
}

TEST(Paths, ARelativePathIsResolvedAgainstTheCurrentDirectory) {
    // The expected value is computed, since the current directory differs between runs.
    EXPECT_EQ(absolutePath(L"x\\..\\y.txt").native(), std::filesystem::absolute(L"x\\..\\y.txt").native());
    // Already absolute, so the result is a fixed text; the dot segment must still go.
    EXPECT_EQ(absolutePath(L"C:\\a\\.\\b").native(), L"C:\\a\\b");
    // Empty input must throw instead of yielding the current directory. Types derived from
    // `std::runtime_error` pass too.
    EXPECT_THROW(absolutePath(Path()), std::runtime_error);
}

}  // namespace
