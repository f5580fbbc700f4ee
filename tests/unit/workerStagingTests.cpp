#include "workerStaging.h"
#include "workerJournal.h"
#include "workerUnpack.h"

#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "handles.h"
#include "workerFiles.h"
#include "testSupport.h"
#include "zipBuilder.h"

#include <gtest/gtest.h>

#include <thread>

#ifndef TARNWICK_REPARSE_FIXTURE
#error "TARNWICK_REPARSE_FIXTURE must name the folder with the directory link"
#endif

namespace fs = std::filesystem;
using Tree = std::map<std::wstring, std::string>;

namespace {

const char* const launcher = "Tarnwick Launcher.exe";

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    writeBytes(path, bytes);
}

class Staging : public ::testing::Test {
protected:
    ScratchDir scratch;
    fs::path packagePath = scratch / L"package.zip";
    fs::path installDir = scratch / L"Tarnwick";

    // Validates and installs the archive the way the worker does.
    void install(const std::vector<ZipItem>& items, const StagingOptions& options = {}) {
        writeZip(packagePath, items);
        Handle package(CreateFileW(packagePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(static_cast<bool>(package));
        ZipArchive archive(package.get());
        const std::vector<ZipEntry> entries = validateZip(archive);
        installArchive(archive, entries, installDir, options);
    }

    Tree installed() { return snapshot(installDir); }
};

TEST_F(Staging, FreshInstallWritesEveryFileAndNothingElse) {
    const std::string big(300000, 'q');  // several extraction chunks
    install({zipFile(launcher, "MZ launcher"), zipDir("empty/"), zipDir("bin/"),
             zipFile("bin/core.dll", big), zipFile("data\\deep\\cfg.json", "{}"),
             zipFile("zero.bin", "")});
    EXPECT_EQ(installed(), (Tree{
                               {L"Tarnwick Launcher.exe", "MZ launcher"},
                               {L"bin", "<dir>"},
                               {L"bin\\core.dll", big},
                               {L"data", "<dir>"},
                               {L"data\\deep", "<dir>"},
                               {L"data\\deep\\cfg.json", "{}"},
                               {L"zero.bin", ""},
                           }));
}

TEST_F(Staging, UpdateReplacesPackageFilesAndLeavesTheRest) {
    put(installDir / L"Tarnwick Launcher.exe", "old launcher");
    put(installDir / L"core.dll", "old core");
    put(installDir / L"user settings.json", "mine");
    put(installDir / L"core.dll.old", "stale backup");            // replaced again: deleted
    put(installDir / L"retired.dll.old", "backup of a dropped file");  // stays
    put(installDir / L".setup-staging\\leftover.tmp", "from a crashed run");
    put(installDir / L".setup-staging\\sub\\x", "more");

    install({zipFile(launcher, "new launcher"), zipFile("CORE.DLL", "new core")});

    EXPECT_EQ(installed(), (Tree{
                               {L"Tarnwick Launcher.exe", "new launcher"},
                               {L"CORE.DLL", "new core"},  // the package's letter case
                               {L"user settings.json", "mine"},
                               {L"retired.dll.old", "backup of a dropped file"},
                           }));
}

TEST_F(Staging, BadEntryDataFailsBeforeTheInstallDirectoryChanges) {
    put(installDir / L"Tarnwick Launcher.exe", "old launcher");
    put(installDir / L"a.dll", "old a");
    const Tree before = installed();

    auto lying = [](auto change) {
        ZipItem item = zipFile("a.dll", std::string(70000, 'a') + "tail");
        change(item);
        return item;
    };
    struct Case {
        const char* what;
        ZipItem item;
    };
    const Case cases[] = {
        {"CRC lie", lying([](ZipItem& i) { i.crc = crc32Of(i.data) ^ 1; })},
        {"size claims more", lying([](ZipItem& i) { i.uncompressedSize = 80000; })},
        {"size claims less", lying([](ZipItem& i) { i.uncompressedSize = 100; })},
        {"stored, size claims more", lying([](ZipItem& i) {
             i.method = 0;
             i.uncompressedSize = 80000;
         })},
    };
    for (const Case& c : cases) {
        // The good launcher comes first, so a file is already staged.
        const Failure failure = failureOf([&] { install({zipFile(launcher, "new"), c.item}); });
        EXPECT_EQ(failure.code, 4) << c.what;
        EXPECT_STREQ(failure.what(), "ZIP entry extraction failed") << c.what;
        EXPECT_EQ(installed(), before) << c.what;
    }
}

TEST_F(Staging, CorruptDeflateDataFailsExtraction) {
    put(installDir / L"keep.txt", "keep");
    const Tree before = installed();
    std::string bytes = buildZip({zipFile(launcher, std::string(50000, 'L'))});
    // Damage the compressed data right after the local header and name.
    const size_t data = 30 + std::string(launcher).size();
    for (size_t i = data; i < data + 8; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    writeBytes(packagePath, bytes);
    Handle package(CreateFileW(packagePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ZipArchive archive(package.get());
    const auto entries = validateZip(archive);
    const Failure failure = failureOf([&] { installArchive(archive, entries, installDir); });
    EXPECT_EQ(failure.code, 4);
    EXPECT_STREQ(failure.what(), "ZIP entry extraction failed");
    EXPECT_EQ(installed(), before);
}

TEST_F(Staging, NamesThatOnlyTheFileSystemFoldsFailAtStaging) {
    put(installDir / L"Tarnwick Launcher.exe", "old");
    const Tree before = installed();
    const Failure failure = failureOf(
        [&] { install({zipFile(launcher, "new"), zipFile("Данные.txt", "1"), zipFile("ДАННЫЕ.txt", "2")}); });
    EXPECT_EQ(failure.code, 5);
    EXPECT_STREQ(failure.what(), "cannot create staged ZIP file");
    EXPECT_EQ(installed(), before);
}

// Five files, of which the second is new; the move of the third new file
// into place fails.
class SwapFailure : public Staging {
protected:
    std::vector<ZipItem> package = {zipFile(launcher, "new 1"), zipFile("two.dll", "new 2"),
                                    zipFile("sub/three.dll", "new 3"), zipFile("four.dll", "new 4"),
                                    zipFile("five.dll", "new 5")};

    void SetUp() override {
        put(installDir / L"Tarnwick Launcher.exe", "old 1");
        put(installDir / L"sub\\three.dll", "old 3");
        put(installDir / L"four.dll", "old 4");
        put(installDir / L"five.dll", "old 5");
        put(installDir / L"unrelated.txt", "user file");
    }

    static bool isStagedThird(const Path& from) {
        return from.parent_path().parent_path().filename() == L".setup-staging" &&
               from.filename() == L"three.dll";
    }
};

TEST_F(SwapFailure, RollsBackEverySwappedFileByteForByte) {
    const Tree before = installed();
    std::vector<std::wstring> moves;
    StagingOptions options;
    options.beforeSwapMove = [&](const Path& from, const Path& to) {
        moves.push_back(from.filename().native() + L" -> " + to.filename().native());
        if (isStagedThird(from)) throw Failure(codeLocal, "file replacement failed: injected");
    };
    const Failure failure = failureOf([&] { install(package, options); });
    EXPECT_EQ(failure.code, 5);
    EXPECT_STREQ(failure.what(), "file replacement failed: injected");
    // The third old file had been moved aside before the failing move.
    EXPECT_EQ(moves, (std::vector<std::wstring>{
                         L"Tarnwick Launcher.exe -> Tarnwick Launcher.exe.old",
                         L"Tarnwick Launcher.exe -> Tarnwick Launcher.exe",
                         L"two.dll -> two.dll",
                         L"three.dll -> three.dll.old",
                         L"three.dll -> three.dll",
                     }));
    EXPECT_EQ(installed(), before);
}

TEST_F(SwapFailure, ASharingViolationGivesUpAtTheDeadlineAndRollsBack) {
    const Tree before = installed();
    Handle holder;
    StagingOptions options;
    options.renameDeadline = std::chrono::milliseconds(600);
    options.beforeSwapMove = [&](const Path& from, const Path&) {
        // Another process opens the staged file without delete sharing.
        if (isStagedThird(from))
            holder.reset(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    const auto start = std::chrono::steady_clock::now();
    const Failure failure = failureOf([&] { install(package, options); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    holder.reset();
    EXPECT_EQ(failure.code, 5);
    EXPECT_EQ(std::string(failure.what()).rfind("file replacement failed: ", 0), 0u)
        << failure.what();
    EXPECT_GT(std::string(failure.what()).size(), std::string("file replacement failed: ").size());
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));
    // The staged file that was still held open could not be cleaned up with
    // the rest of the staging directory; everything else is as before.
    Tree after = installed();
    EXPECT_EQ(after.erase(L".setup-staging\\sub\\three.dll"), 1u);
    after.erase(L".setup-staging\\sub");
    after.erase(L".setup-staging");
    EXPECT_EQ(after, before);
}

// The rollback moves a backup back over its target; it never deletes the
// target first. When the move back cannot be made, the previous launcher
// survives as its backup and the new one stays where it is: no file of
// either version is lost.
TEST_F(SwapFailure, ABackupThatCannotMoveBackIsKeptAndItsTargetNotDeleted) {
    Handle holder;
    StagingOptions options;
    options.renameDeadline = std::chrono::milliseconds(500);
    options.beforeSwapMove = [&](const Path& from, const Path&) {
        if (!isStagedThird(from)) return;
        // Something opens the first backup without delete sharing, then the
        // move of the third file fails.
        holder.reset(CreateFileW((installDir / L"Tarnwick Launcher.exe.old").c_str(),
                                 GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        throw Failure(codeLocal, "file replacement failed: injected");
    };
    const Failure failure = failureOf([&] { install(package, options); });
    holder.reset();
    EXPECT_STREQ(failure.what(), "file replacement failed: injected");
    const Tree after = installed();
    EXPECT_EQ(after.at(L"Tarnwick Launcher.exe"), "new 1");
    EXPECT_EQ(after.at(L"Tarnwick Launcher.exe.old"), "old 1");
    // Everything else went back.
    EXPECT_EQ(after.count(L"two.dll"), 0u);
    EXPECT_EQ(after.at(L"sub\\three.dll"), "old 3");
    EXPECT_EQ(after.at(L"four.dll"), "old 4");
}

// A rollback has one deadline in all: backups that cannot move back (their
// volume gone, or held open as here) do not cost the rename deadline each.
// What cannot move back stays as its backup, next to the new file.
TEST_F(Staging, ARollbackEndsAtOneDeadlineHoweverManyBackupsCannotMoveBack) {
    constexpr int files = 8;
    std::vector<ZipItem> items{zipFile(launcher, "new launcher")};
    for (int i = 0; i < files; ++i) {
        put(installDir / (L"f" + std::to_wstring(i) + L".dll"), "old");
        items.push_back(zipFile("f" + std::to_string(i) + ".dll", "new"));
    }
    items.push_back(zipFile("last.dll", "new"));
    std::vector<Handle> holders;
    StagingOptions options;
    options.renameDeadline = std::chrono::milliseconds(400);
    options.beforeSwapMove = [&](const Path& from, const Path&) {
        if (from.filename().native() != L"last.dll") return;
        for (int i = 0; i < files; ++i)
            holders.emplace_back(CreateFileW(
                (installDir / (L"f" + std::to_wstring(i) + L".dll.old")).c_str(), GENERIC_READ,
                FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        throw Failure(codeLocal, "file replacement failed: injected");
    };
    const auto start = std::chrono::steady_clock::now();
    const Failure failure = failureOf([&] { install(items, options); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    holders.clear();
    EXPECT_STREQ(failure.what(), "file replacement failed: injected");
    // Eight deadlines one after the other would be 3.2 s.
    EXPECT_LT(elapsed, std::chrono::milliseconds(1600));
    const Tree after = installed();
    for (int i = 0; i < files; ++i) {
        const std::wstring name = L"f" + std::to_wstring(i) + L".dll";
        EXPECT_EQ(after.at(name), "new") << utf8(name);
        EXPECT_EQ(after.at(name + L".old"), "old") << utf8(name);
    }
}

Handle heldWithoutDeleteSharing(const fs::path& path) {
    return Handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::string staysAs(const fs::path& target) {
    return utf8(target.wstring()) + " stays as " + utf8(target.wstring()) + ".old";
}

// Twelve files swapped, then the swap fails; the rollback puts the last
// swapped back first.
class HeldBackups : public Staging {
protected:
    static constexpr int files = 12;
    static constexpr std::chrono::milliseconds deadline{3000};
    std::vector<ZipItem> items;

    static std::wstring name(int i) { return L"f" + std::to_wstring(10 + i) + L".dll"; }
    fs::path backup(int i) { return installDir / (name(i) + L".old"); }

    void SetUp() override {
        put(installDir / L"Tarnwick Launcher.exe", "old launcher");
        items = {zipFile(launcher, "new launcher")};
        for (int i = 0; i < files; ++i) {
            put(installDir / name(i), "old " + std::to_string(i));
            items.push_back(zipFile(utf8(name(i)), "new " + std::to_string(i)));
        }
        items.push_back(zipFile("last.dll", "new"));
    }

    // Installs with the swap failing at its last file; then is called
    // as the rollback starts.
    std::chrono::steady_clock::duration failAtTheLast(const std::function<void()>& then) {
        StagingOptions options;
        options.renameDeadline = deadline;
        options.beforeSwapMove = [&](const Path& from, const Path&) {
            if (from.filename().native() != L"last.dll") return;
            then();
            throw Failure(codeLocal, "file replacement failed: injected");
        };
        const auto start = std::chrono::steady_clock::now();
        const Failure failure = failureOf([&] { install(items, options); });
        EXPECT_STREQ(failure.what(), "file replacement failed: injected");
        return std::chrono::steady_clock::now() - start;
    }
};

// A scanner holds one backup for a moment while another stays held through
// the whole rollback: the one deadline bounds the rollback, and the backup
// held for a moment goes back, whether many restores come after it or one
// that waits came before it.
TEST_F(HeldBackups, OneHeldForAMomentGoesBackBesideOneHeldThroughTheRollback) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        int stays;          // held from the rollback's start to its end
        int moment;         // held for a moment
        milliseconds from;  // after the rollback's start
        milliseconds length;
    };
    const Case cases[] = {
        {"the first restore, with eleven after it", 0, files - 1, milliseconds(0),
         milliseconds(700)},
        {"held from just before the deadline, after one that waits for all of it", files - 1,
         0, deadline - milliseconds(500), milliseconds(1200)},
    };
    for (const Case& c : cases) {
        fs::remove_all(installDir);
        SetUp();
        Handle stays;
        Handle moment;
        std::thread scanner;
        const auto elapsed = failAtTheLast([&] {
            stays = heldWithoutDeleteSharing(backup(c.stays));
            scanner = std::thread([&] {
                std::this_thread::sleep_for(c.from);
                moment = heldWithoutDeleteSharing(backup(c.moment));
                std::this_thread::sleep_for(c.length);
                moment.reset();
            });
        });
        scanner.join();
        EXPECT_TRUE(static_cast<bool>(stays)) << c.what;
        stays.reset();
        // One deadline in all, not one for each restore that waits.
        EXPECT_LT(elapsed, 2 * deadline) << c.what;
        const Tree after = installed();
        EXPECT_EQ(after.at(name(c.moment)), "old " + std::to_string(c.moment)) << c.what;
        EXPECT_EQ(after.count(name(c.moment) + L".old"), 0u) << c.what;
        EXPECT_EQ(after.at(name(c.stays)), "new " + std::to_string(c.stays)) << c.what;
        EXPECT_EQ(after.at(name(c.stays) + L".old"), "old " + std::to_string(c.stays)) << c.what;
        for (int i = 0; i < files; ++i) {
            if (i == c.stays) continue;
            EXPECT_EQ(after.at(name(i)), "old " + std::to_string(i)) << c.what;
        }
    }
}

// What the rollback could not put back is left in the journal: the next
// run puts it back once it is free, and not before.
TEST_F(HeldBackups, OneThatStaysHeldIsPutBackByTheNextRunOnceFree) {
    const Tree before = installed();
    const fs::path stays = installDir / name(0);
    Handle holder;
    failAtTheLast([&] { holder = heldWithoutDeleteSharing(backup(0)); });
    ASSERT_TRUE(static_cast<bool>(holder));
    Tree after = installed();
    EXPECT_EQ(after.at(name(0)), "new 0");
    EXPECT_EQ(after.at(name(0) + L".old"), "old 0");
    EXPECT_EQ(pendingRestores(installDir), (std::vector<std::string>{staysAs(stays)}));
    EXPECT_EQ(after.count(L".setup-journal"), 1u);
    EXPECT_EQ(after.count(L".setup-staging"), 0u);

    // Still held: the next run can put nothing back yet, says what stays,
    // and leaves the journal for the run after it.
    StagingOptions options;
    options.renameDeadline = std::chrono::milliseconds(300);
    EXPECT_TRUE(failsWith([&] { recoverSwap(installDir, options); }, codeLocal,
                          "an earlier install could not be put back: " + staysAs(stays)));
    after = installed();
    EXPECT_EQ(after.at(name(0) + L".old"), "old 0");
    EXPECT_EQ(after.count(L".setup-journal"), 1u);
    EXPECT_EQ(pendingRestores(installDir), (std::vector<std::string>{staysAs(stays)}));

    holder.reset();
    recoverSwap(installDir, options);
    EXPECT_EQ(installed(), before);
    EXPECT_TRUE(pendingRestores(installDir).empty());
}

// The install directory as a kill leaves it at each move of a swap: the
// previous release with some files swapped, a backup without its target
// where the kill fell between an entry's two moves, a new folder moved in,
// the staging folder with the files still to come, and the journal.
class KilledSwap : public Staging {
protected:
    std::vector<ZipItem> package = {
        zipFile(launcher, "new launcher"), zipFile("a.dll", "new a"),
        zipFile("new.dll", "new file"),    zipFile("sub/b.dll", "new b"),
        zipFile("sub/e.dll", "new e"),     zipFile("fresh/c.dll", "c"),
        zipFile("fresh/deep/d.dll", "d"),  zipFile("data/c.txt", "a file where a folder was"),
    };
    std::vector<fs::path> moments;

    void SetUp() override {
        put(installDir / L"Tarnwick Launcher.exe", "old launcher");
        put(installDir / L"a.dll", "old a");
        put(installDir / L"sub\\b.dll", "old b");
        put(installDir / L"user.txt", "the player's");
        put(installDir / L"data\\c.txt\\mine.txt", "the player's too");
    }

    // Read beside the swap, which holds its journal open.
    static std::string sharedContent(const fs::path& path) {
        Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        EXPECT_TRUE(static_cast<bool>(file)) << utf8(path.wstring());
        std::string content;
        char buffer[4096];
        DWORD read = 0;
        while (file && ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
            content.append(buffer, read);
        return content;
    }

    static void copyTree(const fs::path& from, const fs::path& to) {
        fs::create_directories(to);
        for (const auto& item : fs::recursive_directory_iterator(from)) {
            const fs::path copy = to / fs::relative(item.path(), from);
            if (item.is_directory()) {
                fs::create_directories(copy);
            } else {
                writeBytes(copy, sharedContent(item.path()));
            }
        }
    }

    // Installs the package, keeping a copy of the install directory as it
    // stands before each move of the swap.
    void installKeepingEveryMoment() {
        StagingOptions options;
        options.beforeSwapMove = [&](const Path&, const Path&) {
            moments.push_back(scratch / (L"killed-" + std::to_wstring(moments.size())));
            copyTree(installDir, moments.back());
        };
        install(package, options);
    }
};

TEST_F(KilledSwap, EveryMomentOfItIsUndoneByTheNextRun) {
    const Tree before = installed();
    installKeepingEveryMoment();
    // Two moves for each replaced file, one for each added file and for the
    // new folder.
    ASSERT_EQ(moments.size(), 11u);
    for (const fs::path& killed : moments) {
        ASSERT_EQ(snapshot(killed).count(L".setup-journal"), 1u) << utf8(killed.wstring());
        EXPECT_NO_THROW(recoverSwap(killed)) << utf8(killed.wstring());
        EXPECT_EQ(snapshot(killed), before) << utf8(killed.wstring());
    }
}

// Once every move is made the swap stands: the next run removes only its
// backups. A journal whose swap never began tells of no move at all, and
// goes alone.
TEST_F(KilledSwap, AFinishedSwapKeepsItsFilesAndAnUnbegunOneChangesNothing) {
    installKeepingEveryMoment();
    const Tree installedRelease = installed();
    put(installDir / L"Tarnwick Launcher.exe.old", "old launcher");
    put(installDir / L"sub\\b.dll.old", "old b");
    SwapJournal journal = beginJournal(
        installDir, {{SwapStep::Kind::replaced, L"Tarnwick Launcher.exe", L"Tarnwick Launcher.exe.old"},
                     {SwapStep::Kind::added, L"new.dll", L""},
                     {SwapStep::Kind::replaced, L"sub\\b.dll", L"sub\\b.dll.old"}});
    journalDone(journal);
    journal.file.reset();
    recoverSwap(installDir);
    EXPECT_EQ(installed(), installedRelease);

    put(installDir / L"a.dll.old", "a file of the player's");
    writeBytes(installDir / L".setup-journal",
               "tarnwick-swap-journal 1\nreplace a.dll\ta.dll.old\nadd new.dll\n");
    recoverSwap(installDir);
    Tree expected = installedRelease;
    expected[L"a.dll.old"] = "a file of the player's";
    EXPECT_EQ(installed(), expected);
}

TEST(Renames, AVolumeThatIsGoneEndsTheRetriesAtOnce) {
    for (DWORD error : {ERROR_BAD_DEV_TYPE, ERROR_NETNAME_DELETED, ERROR_BAD_NETPATH, ERROR_NOT_READY,
                        ERROR_DEV_NOT_EXIST, ERROR_UNEXP_NET_ERR, ERROR_DEVICE_NOT_CONNECTED})
        EXPECT_TRUE(volumeGone(error)) << error;
    for (DWORD error : {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND,
                        ERROR_DISK_FULL, ERROR_LOCK_VIOLATION})
        EXPECT_FALSE(volumeGone(error)) << error;
}

// A run killed between an entry's two moves leaves the backup without its
// target; the next run installs the target and removes that backup too.
TEST_F(Staging, ABackupLeftWithoutItsTargetGoesWithTheNextSwap) {
    put(installDir / L"Tarnwick Launcher.exe.old", "old launcher");
    put(installDir / L"core.dll", "old core");
    install({zipFile(launcher, "new launcher"), zipFile("core.dll", "new core")});
    EXPECT_EQ(installed(), (Tree{
                               {L"Tarnwick Launcher.exe", "new launcher"},
                               {L"core.dll", "new core"},
                           }));
}

// Once every file is in place the install is complete, even when the
// staging folder cannot be removed (something holds a folder in it open);
// the next run removes it before it stages anything.
TEST_F(Staging, AStagingFolderThatCannotBeRemovedIsLeftForTheNextRun) {
    put(installDir / L"Tarnwick Launcher.exe", "old launcher");
    // An installed folder: its files move one by one, out of a staged
    // folder that stays behind.
    fs::create_directories(installDir / L"sub");
    Handle holder;
    StagingOptions options;
    options.beforeSwapMove = [&](const Path& from, const Path&) {
        if (holder || from.parent_path().filename() != L"sub") return;
        holder.reset(CreateFileW(from.parent_path().c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    };
    EXPECT_NO_THROW(install({zipFile(launcher, "new launcher"), zipFile("sub/a.dll", "a")},
                            options));
    ASSERT_TRUE(static_cast<bool>(holder));
    Tree after = installed();
    EXPECT_EQ(after.at(L"Tarnwick Launcher.exe"), "new launcher");
    EXPECT_EQ(after.at(L"sub\\a.dll"), "a");
    EXPECT_EQ(after.count(L"Tarnwick Launcher.exe.old"), 0u);
    EXPECT_EQ(after.count(L".setup-staging\\sub"), 1u);
    holder.reset();

    install({zipFile(launcher, "newer launcher")});
    after = installed();
    EXPECT_EQ(after.count(L".setup-staging"), 0u);
    EXPECT_EQ(after.at(L"Tarnwick Launcher.exe"), "newer launcher");
}

TEST_F(Staging, TargetHeldOpenIsRetriedForSixtySecondsThenRolledBack) {
    put(installDir / L"Tarnwick Launcher.exe", "old launcher");
    put(installDir / L"held.dll", "old held");
    const Tree before = installed();
    // A running program keeps held.dll open without delete sharing.
    Handle holder(CreateFileW((installDir / L"held.dll").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(static_cast<bool>(holder));

    const auto start = std::chrono::steady_clock::now();
    const Failure failure = failureOf(
        [&] { install({zipFile(launcher, "new launcher"), zipFile("held.dll", "new held")}); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    holder.reset();

    EXPECT_EQ(failure.code, 5);
    EXPECT_EQ(std::string(failure.what()).rfind("file replacement failed: ", 0), 0u)
        << failure.what();
    EXPECT_GE(elapsed, std::chrono::seconds(60));
    EXPECT_LT(elapsed, std::chrono::seconds(75));
    EXPECT_EQ(installed(), before);
}

TEST_F(Staging, ATargetReleasedWithinTheDeadlineIsReplaced) {
    put(installDir / L"Tarnwick Launcher.exe", "old launcher");
    Handle holder(CreateFileW((installDir / L"Tarnwick Launcher.exe").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    ASSERT_TRUE(static_cast<bool>(holder));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        holder.reset();
    });
    install({zipFile(launcher, "new launcher")});
    release.join();
    EXPECT_EQ(installed(), (Tree{{L"Tarnwick Launcher.exe", "new launcher"}}));
}

TEST_F(Staging, ADirectoryWhereAFileGoesIsMovedAside) {
    put(installDir / L"full\\inside.txt", "user data");
    fs::create_directories(installDir / L"hollow");
    install({zipFile(launcher, "L"), zipFile("full", "now a file"), zipFile("hollow", "also")});
    // The empty one is removed with the other backups; the full one stays.
    EXPECT_EQ(installed(), (Tree{
                               {L"Tarnwick Launcher.exe", "L"},
                               {L"full", "now a file"},
                               {L"full.old", "<dir>"},
                               {L"full.old\\inside.txt", "user data"},
                               {L"hollow", "also"},
                           }));
}

// A folder with a player's file in it stands where the package now has a
// file. The folder is moved aside as a backup and kept, with the file in
// it; later updates put their own backup beside it instead of waiting on
// it, so every update goes through and nothing of the player's is lost.
TEST_F(Staging, AFolderWhereAFileGoesNeverMakesLaterUpdatesImpossible) {
    put(installDir / L"Tarnwick Launcher.exe", "old launcher");
    put(installDir / L"data\\c.txt\\mine.txt", "the player's");
    StagingOptions options;
    options.renameDeadline = std::chrono::milliseconds(500);
    for (int run = 1; run <= 3; ++run) {
        const std::string content = "file " + std::to_string(run);
        EXPECT_NO_THROW(install({zipFile(launcher, "L"), zipFile("data/c.txt", content)}, options))
            << run;
        EXPECT_EQ(installed(), (Tree{
                                   {L"Tarnwick Launcher.exe", "L"},
                                   {L"data", "<dir>"},
                                   {L"data\\c.txt", content},
                                   {L"data\\c.txt.old", "<dir>"},
                                   {L"data\\c.txt.old\\mine.txt", "the player's"},
                               }))
            << run;
    }
}

// When the swap fails after such a folder was moved aside, the folder comes
// back in place of the package's file.
TEST_F(Staging, ARollbackPutsAFolderBackWhereTheFileWas) {
    put(installDir / L"Tarnwick Launcher.exe", "old launcher");
    put(installDir / L"data\\c.txt\\mine.txt", "the player's");
    const Tree before = installed();
    StagingOptions options;
    options.beforeSwapMove = [&](const Path& from, const Path&) {
        if (from.filename() == L"later.dll") throw Failure(codeLocal, "file replacement failed: injected");
    };
    const Failure failure = failureOf([&] {
        install({zipFile(launcher, "L"), zipFile("data/c.txt", "file"), zipFile("later.dll")}, options);
    });
    EXPECT_STREQ(failure.what(), "file replacement failed: injected");
    EXPECT_EQ(installed(), before);
}

// A folder that the installation does not have yet holds nothing to back
// up: it moves into place in one move with every file below it, also below
// a folder that is installed already, whose own files move one by one.
class NewFolders : public Staging {
protected:
    std::vector<ZipItem> package = {zipFile(launcher, "new launcher"),
                                    zipFile("data/a.dll", "new a"),
                                    zipFile("data/fresh/b.dll", "b"),
                                    zipFile("data/fresh/deep/c.dll", "c"),
                                    zipFile("tools/x.exe", "x"),
                                    zipFile("tools/sub/y.dll", "y")};

    void SetUp() override {
        put(installDir / L"Tarnwick Launcher.exe", "old launcher");
        put(installDir / L"data\\a.dll", "old a");
        put(installDir / L"data\\mine.txt", "the player's");
    }
};

TEST_F(NewFolders, MoveInWholeBesideFilesSwappedOneByOne) {
    std::vector<std::wstring> moves;
    StagingOptions options;
    options.beforeSwapMove = [&](const Path& from, const Path& to) {
        moves.push_back(from.filename().native() + L" -> " + to.filename().native());
    };
    install(package, options);
    EXPECT_EQ(moves, (std::vector<std::wstring>{
                         L"Tarnwick Launcher.exe -> Tarnwick Launcher.exe.old",
                         L"Tarnwick Launcher.exe -> Tarnwick Launcher.exe",
                         L"a.dll -> a.dll.old",
                         L"a.dll -> a.dll",
                         L"fresh -> fresh",
                         L"tools -> tools",
                     }));
    EXPECT_EQ(installed(), (Tree{
                               {L"Tarnwick Launcher.exe", "new launcher"},
                               {L"data", "<dir>"},
                               {L"data\\a.dll", "new a"},
                               {L"data\\fresh", "<dir>"},
                               {L"data\\fresh\\b.dll", "b"},
                               {L"data\\fresh\\deep", "<dir>"},
                               {L"data\\fresh\\deep\\c.dll", "c"},
                               {L"data\\mine.txt", "the player's"},
                               {L"tools", "<dir>"},
                               {L"tools\\sub", "<dir>"},
                               {L"tools\\sub\\y.dll", "y"},
                               {L"tools\\x.exe", "x"},
                           }));
}

// A swap that fails after whole folders moved in takes them out again with
// the files it replaced: the installation is exactly as before, new
// folders included.
TEST_F(NewFolders, GoBackOutWhenTheSwapFailsLater) {
    const Tree before = installed();
    std::vector<ZipItem> failing = package;
    failing.push_back(zipFile("later.dll", "l"));
    StagingOptions options;
    options.beforeSwapMove = [&](const Path& from, const Path&) {
        if (from.filename() == L"later.dll") throw Failure(codeLocal, "file replacement failed: injected");
    };
    const Failure failure = failureOf([&] { install(failing, options); });
    EXPECT_STREQ(failure.what(), "file replacement failed: injected");
    EXPECT_EQ(installed(), before);
}

// A staging folder left with something in it that cannot be removed now
// (held open here; a link the platform will not remove as a link would do
// the same) is set aside: it stops neither this run nor a later one, and a
// later run removes it.
TEST_F(Staging, AStagingFolderThatCannotBeClearedIsSetAside) {
    put(installDir / L".setup-staging\\leftover\\held.bin", "from a crashed run");
    Handle held(CreateFileW((installDir / L".setup-staging\\leftover\\held.bin").c_str(),
                            GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(static_cast<bool>(held));
    install({zipFile(launcher, "new launcher")});
    Tree after = installed();
    EXPECT_EQ(after.at(L"Tarnwick Launcher.exe"), "new launcher");
    EXPECT_EQ(after.at(L".setup-staging-1\\leftover\\held.bin"), "from a crashed run");
    EXPECT_EQ(after.count(L".setup-staging"), 0u);
    held.reset();

    install({zipFile(launcher, "newer launcher")});
    EXPECT_EQ(installed(), (Tree{{L"Tarnwick Launcher.exe", "newer launcher"}}));
}

// A staging tree deeper than the path limit (an older setup could leave
// one) no longer stops every later update.
TEST_F(Staging, AStagingTreeBeyondThePathLimitIsRemoved) {
    std::wstring deep = longPath(installDir / L".setup-staging");
    fs::create_directories(installDir);
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
    for (int level = 0; level < 30; ++level) {
        deep += L"\\abcdefghij";
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << level;
    }
    install({zipFile(launcher, "new launcher")});
    EXPECT_EQ(installed(), (Tree{{L"Tarnwick Launcher.exe", "new launcher"}}));
}

// An entry whose staged path would pass the platform's limit is refused
// before anything is written.
TEST_F(Staging, AnEntryBeyondThePathLimitIsRefusedBeforeAnythingIsWritten) {
    put(installDir / L"Tarnwick Launcher.exe", "old launcher");
    const Tree before = installed();
    const Failure failure = failureOf([&] {
        install({zipFile(launcher, "new"), zipFile(std::string(250, 'x'), "too deep")});
    });
    EXPECT_EQ(failure.code, 4);
    EXPECT_STREQ(failure.what(), "ZIP path exceeds the 260-character Windows path limit");
    EXPECT_EQ(installed(), before);
}

// Wine cannot create NTFS junctions or symbolic links, but reports a host
// symbolic link to a directory as a reparse point; the build tree holds one
// ("link" -> "real") for these tests.
const fs::path reparseFixture = TARNWICK_REPARSE_FIXTURE;

TEST(ReparsePoints, FixtureIsSeenAsAReparsePoint) {
    const DWORD attributes = GetFileAttributesW((reparseFixture / L"link").c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
}

TEST(ReparsePoints, RejectedAnywhereAlongThePath) {
    const fs::path cases[] = {
        reparseFixture / L"link",
        reparseFixture / L"link\\Tarnwick",
        reparseFixture / L"link\\not\\yet\\there",
    };
    for (const fs::path& path : cases) {
        const Failure failure = failureOf([&] { rejectReparse(path); });
        EXPECT_EQ(failure.code, 5) << path.string();
        EXPECT_STREQ(failure.what(), "reparse point in install path") << path.string();
    }
    ScratchDir plain;
    EXPECT_NO_THROW(rejectReparse(plain.path()));
    EXPECT_NO_THROW(rejectReparse(plain / L"missing\\deeper\\file.txt"));
    EXPECT_NO_THROW(rejectReparse(reparseFixture / L"real\\x"));
}

TEST(ReparsePoints, TheCurrentDirectoryDoesNotCount) {
    // "Z:" on its own names the current directory of drive Z:; a link there
    // is no part of a path on that drive.
    wchar_t saved[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW((reparseFixture / L"link").c_str()));
    EXPECT_NO_THROW(rejectReparse(reparseFixture / L"real\\x"));
    SetCurrentDirectoryW(saved);
}

TEST(ReparsePoints, InstallThroughALinkWritesNothing) {
    ScratchDir scratch;
    const fs::path packagePath = scratch / L"package.zip";
    writeZip(packagePath, {zipFile(launcher, "L")});
    Handle package(CreateFileW(packagePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ZipArchive archive(package.get());
    const auto entries = validateZip(archive);
    const fs::path target = reparseFixture / L"link\\Tarnwick-install-test";
    const Failure failure = failureOf([&] { installArchive(archive, entries, target); });
    EXPECT_EQ(failure.code, 5);
    EXPECT_STREQ(failure.what(), "reparse point in install path");
    EXPECT_FALSE(fs::exists(reparseFixture / L"real\\Tarnwick-install-test"));
}

TEST(Renames, ReplaceAnExistingFile) {
    ScratchDir dir;
    put(dir / L"from", "new");
    put(dir / L"to", "old");
    retryRename(dir / L"from", dir / L"to");
    EXPECT_FALSE(fs::exists(dir / L"from"));
    EXPECT_EQ(readBytes(dir / L"to"), (std::vector<unsigned char>{'n', 'e', 'w'}));
}

TEST(Renames, AMissingSourceFailsAtOnce) {
    ScratchDir dir;
    const auto start = std::chrono::steady_clock::now();
    const Failure failure = failureOf([&] { retryRename(dir / L"absent", dir / L"to"); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(failure.code, 5);
    EXPECT_EQ(std::string(failure.what()).rfind("file replacement failed: ", 0), 0u);
}

}  // namespace
