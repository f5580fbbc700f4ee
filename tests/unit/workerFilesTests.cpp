#include "workerFiles.h"

#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string text(const fs::path& path) {
    const std::vector<unsigned char> bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---- Files created new ------------------------------------------------------------------

// A hard link at the name goes as a link: the file it shares its bytes with
// keeps them.
TEST(NewFiles, ANewFileNeverWritesThroughAHardLink) {
    ScratchDir dir;
    writeBytes(dir / L"outside.txt", "someone else's");
    ASSERT_TRUE(CreateHardLinkW((dir / L"new.tmp").c_str(), (dir / L"outside.txt").c_str(), nullptr));
    Handle file = createNewFile(dir / L"new.tmp");
    ASSERT_TRUE(static_cast<bool>(file));
    ASSERT_TRUE(writeAll(file.get(), "ours", 4));
    ASSERT_TRUE(closeWritten(file));
    EXPECT_EQ(text(dir / L"outside.txt"), "someone else's");
    EXPECT_EQ(text(dir / L"new.tmp"), "ours");
}

TEST(NewFiles, AFolderAtTheNameIsLeftAloneAndNoFileIsMade) {
    ScratchDir dir;
    fs::create_directories(dir / L"taken\\inside");
    EXPECT_FALSE(static_cast<bool>(createNewFile(dir / L"taken")));
    EXPECT_TRUE(fs::is_directory(dir / L"taken\\inside"));
}

TEST(NewFiles, AMoveIntoPlaceReplacesTheTargetInOneStep) {
    ScratchDir dir;
    writeBytes(dir / L"target", "old");
    writeBytes(dir / L"target.tmp", "new");
    EXPECT_TRUE(moveIntoPlace(dir / L"target.tmp", dir / L"target"));
    EXPECT_EQ(text(dir / L"target"), "new");
    EXPECT_FALSE(fs::exists(dir / L"target.tmp"));
}

// For when there is no room for a new file: only a plain file of its own
// is rewritten where it stands.
TEST(NewFiles, ARewriteInPlaceTakesOnlyAFileOfItsOwn) {
    ScratchDir dir;
    writeBytes(dir / L"own.ini", "a longer old text");
    EXPECT_TRUE(rewriteInPlace(dir / L"own.ini", "new", 3));
    EXPECT_EQ(text(dir / L"own.ini"), "new");

    writeBytes(dir / L"outside.txt", "someone else's");
    ASSERT_TRUE(CreateHardLinkW((dir / L"linked.ini").c_str(), (dir / L"outside.txt").c_str(), nullptr));
    EXPECT_FALSE(rewriteInPlace(dir / L"linked.ini", "new", 3));
    EXPECT_EQ(text(dir / L"outside.txt"), "someone else's");
    EXPECT_FALSE(rewriteInPlace(dir / L"missing.ini", "new", 3));
    EXPECT_FALSE(fs::exists(dir / L"missing.ini"));
}

// A file that another process holds open (a second setup's lock) cannot be
// replaced, and no temporary of the attempt is left behind.
TEST(NewFiles, AFileHeldOpenIsNotReplacedAndNothingIsLeft) {
    ScratchDir dir;
    writeBytes(dir / L"held", "held");
    Handle holder(CreateFileW((dir / L"held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(static_cast<bool>(holder));
    EXPECT_FALSE(static_cast<bool>(createNewFile(dir / L"held")));
    holder.reset();
    EXPECT_EQ(text(dir / L"held"), "held");
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::wstring>{L"held"});
    // Once nobody holds it, a new file takes its place.
    Handle file = createNewFile(dir / L"held");
    ASSERT_TRUE(static_cast<bool>(file));
    ASSERT_TRUE(closeWritten(file));
    EXPECT_EQ(text(dir / L"held"), "");
}

// The temporaries of a run are its own, and what killed runs left of them
// goes, nothing else.
TEST(NewFiles, TemporaryNamesAreTheRunsOwnAndLeftoversOnlyTheirs) {
    ScratchDir dir;
    const Path fixed = dir / L"TarnwickSetup.exe";
    const Path first = runOwnName(fixed);
    const Path second = runOwnName(fixed);
    EXPECT_NE(first.native(), second.native());
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    EXPECT_EQ(first.filename().native().rfind(L"TarnwickSetup.exe." + pid + L"-", 0), 0u);
    for (const wchar_t* name : {L"TarnwickSetup.exe.12-1.tmp", L"tarnwicksetup.exe.7-30.tmp",
                                L"TarnwickSetup.exe.tmp", L"TarnwickSetup.exe.x-1.tmp",
                                L"TarnwickSetup.exe.1-.tmp", L"TarnwickSetup.exe.1-2.tmp.keep",
                                L"Uninstall.exe.3-4.tmp", L"TarnwickSetup.exe"})
        writeBytes(dir / name, "x");
    fs::create_directories(dir / L"TarnwickSetup.exe.5-6.tmp\\inside");
    removeLeftoverTemporaries(fixed);
    std::vector<std::wstring> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::wstring>{
                        L"TarnwickSetup.exe", L"TarnwickSetup.exe.1-.tmp", L"TarnwickSetup.exe.1-2.tmp.keep",
                        L"TarnwickSetup.exe.5-6.tmp", L"TarnwickSetup.exe.tmp", L"TarnwickSetup.exe.x-1.tmp",
                        L"Uninstall.exe.3-4.tmp"}));
}

// A name to be made a folder or file is freed of what stands there, but a
// folder is never taken.
TEST(NewFiles, ClearingANameRemovesAFileButNoFolder) {
    ScratchDir dir;
    writeBytes(dir / L"file", "x");
    EXPECT_TRUE(clearName(dir / L"file"));
    EXPECT_FALSE(fs::exists(dir / L"file"));
    EXPECT_TRUE(clearName(dir / L"never there"));
    EXPECT_FALSE(fs::exists(dir / L"never there"));
    fs::create_directories(dir / L"folder");
    EXPECT_FALSE(clearName(dir / L"folder"));
    EXPECT_TRUE(fs::is_directory(dir / L"folder"));
    EXPECT_FALSE(removeFileEntry(dir / L"folder"));
    EXPECT_TRUE(fs::is_directory(dir / L"folder"));
}

// A file or folder opened at its own name lies there; a name that does not
// lead to the file it names does not.
TEST(NewFiles, AHandleLiesAtTheNameItWasOpenedBy) {
    ScratchDir dir;
    writeBytes(dir / L"Plain.txt", "x");
    Handle file(CreateFileW((dir / L"Plain.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ASSERT_TRUE(static_cast<bool>(file));
    EXPECT_TRUE(opensItself(file.get(), (dir / L"Plain.txt").c_str()));
    EXPECT_TRUE(opensItself(file.get(), (dir / L"PLAIN.TXT").c_str()));  // as the file system compares
    EXPECT_TRUE(opensItself(file.get(), longPath(dir / L"Plain.txt").c_str()));
    EXPECT_TRUE(isOwnPlainFile(file.get(), (dir / L"Plain.txt").c_str()));
    EXPECT_FALSE(opensItself(file.get(), (dir / L"Other.txt").c_str()));
    EXPECT_FALSE(opensItself(file.get(), L"Plain.txt"));  // no folder to compare with
    EXPECT_FALSE(liesElsewhere(dir / L"Plain.txt"));
    EXPECT_FALSE(liesElsewhere(dir / L"missing"));
    ASSERT_TRUE(CreateHardLinkW((dir / L"second").c_str(), (dir / L"Plain.txt").c_str(), nullptr));
    EXPECT_FALSE(isOwnPlainFile(file.get(), (dir / L"Plain.txt").c_str()));  // two links
}

// The removals take long paths to shares as well.
TEST(NewFiles, TheLongFormOfAShareIsTheUncOne) {
    EXPECT_EQ(longPath(L"\\\\srv\\share\\Games\\x"), L"\\\\?\\UNC\\srv\\share\\Games\\x");
    EXPECT_EQ(longPath(L"//srv/share/x"), L"\\\\?\\UNC\\srv\\share\\x");
    EXPECT_EQ(longPath(L"C:/Games/x"), L"\\\\?\\C:\\Games\\x");
    EXPECT_EQ(longPath(L"\\\\?\\C:\\x"), L"\\\\?\\C:\\x");
    EXPECT_EQ(longPath(L"\\\\.\\PIPE\\x"), L"\\\\.\\PIPE\\x");
    EXPECT_EQ(longPath(L"Games\\x"), L"Games\\x");
}

// ---- Writes ----------------------------------------------------------------------------

TEST(Writes, AFullDiskIsALocalFailureNamingTheFolder) {
    for (DWORD error : {static_cast<DWORD>(ERROR_DISK_FULL), static_cast<DWORD>(ERROR_HANDLE_DISK_FULL)}) {
        EXPECT_TRUE(failsWith([&] { requireDiskSpace(error, L"C:\\Games\\Tarnwick"); }, 5,
                              "not enough disk space in C:\\Games\\Tarnwick"))
            << error;
    }
    for (DWORD error : {static_cast<DWORD>(ERROR_SUCCESS), static_cast<DWORD>(ERROR_ACCESS_DENIED),
                        static_cast<DWORD>(ERROR_WRITE_FAULT)})
        EXPECT_NO_THROW(requireDiskSpace(error, L"C:\\Games")) << error;
}

TEST(Writes, WriteFullyTellsTheErrorOfTheWriteThatFailed) {
    ScratchDir dir;
    writeBytes(dir / L"read-only", "");
    Handle reading(CreateFileW((dir / L"read-only").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(static_cast<bool>(reading));
    EXPECT_EQ(writeFully(reading.get(), "x", 1), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    Handle file = createNewFile(dir / L"big");
    const std::string big(3 << 20, 'b');  // more than one write
    EXPECT_EQ(writeFully(file.get(), big.data(), big.size()), static_cast<DWORD>(ERROR_SUCCESS));
    file.reset();
    EXPECT_EQ(fs::file_size(dir / L"big"), big.size());
}

// Free space is asked of the volume before anything is written; a folder
// that does not exist yet is asked through its nearest existing parent.
TEST(Writes, FreeSpaceIsCheckedBeforeAnythingIsWritten) {
    ScratchDir dir;
    EXPECT_NO_THROW(requireFreeSpace(dir / L"not yet\\made", 1024));
    const Failure failure =
        failureOf([&] { requireFreeSpace(dir / L"not yet", 1ull << 60); });
    EXPECT_EQ(failure.code, 5);
    const std::string detail = failure.what();
    const std::string start = "not enough disk space in " + utf8((dir / L"not yet").wstring()) +
                              ": 1152921504606846976 bytes needed, ";
    EXPECT_EQ(detail.compare(0, start.size(), start), 0) << detail;
    EXPECT_EQ(detail.substr(detail.size() - 5), " free") << detail;
    EXPECT_FALSE(fs::exists(dir / L"not yet"));
}

// A folder name with an unpaired surrogate is legal on NTFS and accepted by
// the directory rule: the messages built from it never fail.
TEST(Writes, MessagesAboutAFolderWithALoneSurrogateStillTellTheSpace) {
    ScratchDir dir;
    const Path folder = dir / (std::wstring(L"odd") + wchar_t(0xDC00) + L"name");
    const std::string shown = "not enough disk space in " + utf8Replacing(folder.wstring());
    const Failure needed = failureOf([&] { requireFreeSpace(folder, 1ull << 60); });
    EXPECT_EQ(needed.code, 5);
    EXPECT_EQ(std::string(needed.what()).compare(0, shown.size(), shown), 0) << needed.what();
    EXPECT_TRUE(failsWith([&] { requireDiskSpace(ERROR_DISK_FULL, folder); }, 5, shown));
}

// ---- Removals ---------------------------------------------------------------------------

TEST(Removals, ATreeGoesWithEverythingInIt) {
    ScratchDir dir;
    const fs::path tree = dir / L"tree";
    fs::create_directories(tree / L"a\\b");
    writeBytes(tree / L"a\\b\\file.bin", "x");
    writeBytes(tree / L"top.txt", "y");
    fs::create_directories(tree / L"empty");
    writeBytes(tree / L"read-only.txt", "z");
    SetFileAttributesW((tree / L"read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(removeTree(tree));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(removeTree(tree));  // nothing there is nothing to remove
}

// A tree that an older setup could create, deeper than the platform's path
// limit, goes too.
TEST(Removals, ATreeBeyondThePathLimitGoesToo) {
    ScratchDir dir;
    std::wstring deep = longPath(dir / L"tree");
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
    for (int level = 0; level < 40; ++level) {
        deep += L"\\abcdefghij";
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << level;
    }
    ASSERT_GT(deep.size(), 400u);
    Handle file(CreateFileW((deep + L"\\file.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(static_cast<bool>(file));
    file.reset();
    EXPECT_TRUE(removeTree(dir / L"tree"));
    EXPECT_FALSE(exists(longPath(dir / L"tree")));
}

TEST(Removals, AnEntryIsAFileOrAnEmptyFolderNeverAFolderWithSomethingInIt) {
    ScratchDir dir;
    writeBytes(dir / L"file", "x");
    fs::create_directories(dir / L"empty");
    fs::create_directories(dir / L"full");
    writeBytes(dir / L"full\\mine.txt", "the player's");
    EXPECT_TRUE(removeEntry(dir / L"file"));
    EXPECT_TRUE(removeEntry(dir / L"empty"));
    EXPECT_TRUE(removeEntry(dir / L"missing"));
    EXPECT_FALSE(removeEntry(dir / L"full"));
    EXPECT_EQ(text(dir / L"full\\mine.txt"), "the player's");
}

TEST(Removals, AFileInUseStaysAndTheTreeReportsIt) {
    ScratchDir dir;
    fs::create_directories(dir / L"tree\\sub");
    writeBytes(dir / L"tree\\sub\\held.bin", "x");
    writeBytes(dir / L"tree\\free.bin", "y");
    Handle held(CreateFileW((dir / L"tree\\sub\\held.bin").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(static_cast<bool>(held));
    EXPECT_FALSE(removeTree(dir / L"tree"));
    EXPECT_TRUE(fs::exists(dir / L"tree\\sub\\held.bin"));
    EXPECT_FALSE(fs::exists(dir / L"tree\\free.bin"));
    held.reset();
    EXPECT_TRUE(removeTree(dir / L"tree"));
}

TEST(Removals, LongPathsAreSpelledForDrivePathsOnly) {
    EXPECT_EQ(longPath(L"C:\\Games\\Tarnwick"), L"\\\\?\\C:\\Games\\Tarnwick");
    EXPECT_EQ(longPath(L"C:/Games/Tarnwick"), L"\\\\?\\C:\\Games\\Tarnwick");
    EXPECT_EQ(longPath(L"relative\\x"), L"relative\\x");
}

// ---- Folders ----------------------------------------------------------------------------

TEST(Folders, EveryMissingFolderOnTheWayIsMade) {
    ScratchDir dir;
    createDirectories(dir / L"a\\b\\c");
    EXPECT_TRUE(fs::is_directory(dir / L"a\\b\\c"));
    // Once more is no failure, also with a final separator or the other
    // separator.
    createDirectories(dir / L"a\\b\\c");
    createDirectories(dir / L"a/b/d/");
    EXPECT_TRUE(fs::is_directory(dir / L"a\\b\\d"));
}

// A file-system error, not a Failure: the boundaries give it code 5 and the
// generic message, as they did for the standard library's.
TEST(Folders, AFileInTheWayIsAFileSystemErrorThatNamesTheFolder) {
    ScratchDir dir;
    writeBytes(dir / L"taken", "a file");
    for (const std::wstring& name : {std::wstring(L"taken"), std::wstring(L"taken\\below")}) {
        try {
            createDirectories(dir / name);
            ADD_FAILURE() << "created " << fs::path(name).string();
        } catch (const Failure& failure) {
            ADD_FAILURE() << "a Failure: " << failure.what();
        } catch (const std::runtime_error& error) {
            // The folder named is the one the file stands in the way of.
            const std::string expected = "cannot create folder " + utf8((dir / L"taken").native()) + ": ";
            EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected);
        }
    }
    EXPECT_EQ(text(dir / L"taken"), "a file");
}

TEST(Folders, OneFolderTellsWhetherItWasNew) {
    ScratchDir dir;
    EXPECT_TRUE(createDirectory(dir / L"new"));
    EXPECT_FALSE(createDirectory(dir / L"new"));
    EXPECT_THROW(createDirectory(dir / L"missing\\new"), std::runtime_error);
}

TEST(Folders, OnlyWhatIsNotFoundIsMissing) {
    ScratchDir dir;
    writeBytes(dir / L"file", "x");
    EXPECT_TRUE(pathExists(dir / L"file"));
    EXPECT_TRUE(pathExists(dir.path()));
    EXPECT_FALSE(pathExists(dir / L"nothing"));
    EXPECT_FALSE(pathExists(dir / L"nothing\\below"));
}

}  // namespace
