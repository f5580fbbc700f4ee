// Staged extraction into ".setup-staging" and the swap into place with
// ".old" backups and rollback.
#include "workerStaging.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "owned.h"
#include "handles.h"
#include "workerFiles.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

Path backupOf(const Path& target) {
    Path backup = target;
    backup += L".old";
    return backup;
}

bool isDirectory(const Path& path) {
    const DWORD attributes = GetFileAttributesW(longPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Where a target's previous version goes: target + ".old", unless something
// that cannot be removed stands there (a folder with a player's files in
// it, a link the platform will not remove as a link). Then it is the first
// "target.old.N" that is free: nothing an earlier run left behind makes an
// update impossible, and nothing of it is deleted.
Path freeBackupName(const Path& target) {
    const Path usual = backupOf(target);
    if (removeEntry(usual)) return usual;
    for (int number = 1; number < 1000; ++number) {
        Path candidate = usual;
        candidate += L"." + std::to_wstring(number);
        if (removeEntry(candidate)) return candidate;
    }
    return usual;  // the move then reports what stands in the way
}

constexpr wchar_t setAsidePrefix[] = L".setup-staging-";

// Staging folders that earlier runs could not remove and set aside.
std::vector<Path> setAsideFolders(const Path& installDir) {
    std::vector<Path> found;
    WIN32_FIND_DATAW entry{};
    const SearchHandle search(FindFirstFileExW(
        (longPath(installDir) + L"\\" + setAsidePrefix + L"*").c_str(), FindExInfoBasic, &entry,
        FindExSearchNameMatch, nullptr, 0));
    if (!search) return found;
    do {
        const std::wstring name = entry.cFileName;
        const std::wstring number = name.substr(std::wcslen(setAsidePrefix));
        if (!number.empty() && number.find_first_not_of(L"0123456789") == std::wstring::npos)
            found.push_back(installDir / name);
    } while (FindNextFileW(search.get(), &entry));
    return found;
}

// The preparation's clean slate. A staging folder that cannot be removed
// whole (a link inside it that the platform will not remove as a link) is
// set aside under a name of its own, so that it cannot stop this run or
// any later one; later runs try again to remove what was set aside.
void clearStaging(const Path& installDir, const Path& staging) {
    for (const Path& leftover : setAsideFolders(installDir)) removeTree(leftover);
    if (!isDirectory(staging)) {
        // Nothing, a file, or a link to one: a link is never moved aside,
        // as that would move what it points to, and a dangling one, which
        // Windows code under Wine cannot see, would block the folder.
        require(clearName(staging), codeLocal,
                "cannot clear staging folder " + utf8Replacing(staging.wstring()));
        return;
    }
    if (removeTree(staging)) return;
    for (int number = 1; number < 1000; ++number) {
        const Path aside = installDir / (setAsidePrefix + std::to_wstring(number));
        if (GetFileAttributesW(longPath(aside).c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        if (MoveFileExW(longPath(staging).c_str(), longPath(aside).c_str(), 0)) return;
    }
    throw Failure(codeLocal, "cannot clear staging folder " + utf8Replacing(staging.wstring()));
}

// The last element of the path alone; its prefixes are the caller's.
void rejectReparseAt(const Path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    require(attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0,
            codeLocal, "reparse point in install path");
}

// Folders of this run that stand, created and with every prefix checked for
// reparse points: a folder is checked and created once per run, not again
// for every file in it.
using ReadyFolders = std::unordered_set<std::wstring>;

void prepareFolder(ReadyFolders& ready, const Path& folder) {
    // A root is never tested (rejectReparse says why).
    if (!folder.has_relative_path() || ready.count(folder.native()) != 0) return;
    prepareFolder(ready, folder.parent_path());
    rejectReparseAt(folder);
    createDirectories(folder);
    ready.insert(folder.native());
}

Handle createStaged(ReadyFolders& ready, const Path& staging, const ZipEntry& entry) {
    prepareFolder(ready, (staging / entry.path).parent_path());
    return createStagedFile(staging, entry);
}

}  // namespace

void makeStagedFolders(const Path& staging, const std::vector<ZipEntry>& entries) {
    ReadyFolders ready;
    for (const ZipEntry& entry : entries) prepareFolder(ready, (staging / entry.path).parent_path());
}

Handle createStagedFile(const Path& staging, const ZipEntry& entry) {
    // Created new, which fails on anything standing at its name, a link
    // included.
    Handle out(CreateFileW((staging / entry.path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) requireDiskSpace(GetLastError(), staging.parent_path());
    requireWindows(static_cast<bool>(out), codeLocal, "cannot create staged ZIP file");
    return out;
}

void closeStaged(Handle& out, bool extracted, DWORD writeError, const ZipEntry& entry,
                 const Path& staging) {
    LARGE_INTEGER size{};
    const bool sized = GetFileSizeEx(out.get(), &size) != FALSE;
    out.reset();
    // A full disk says nothing about the package.
    if (!extracted) requireDiskSpace(writeError, staging.parent_path());
    require(extracted && sized && static_cast<uint64_t>(size.QuadPart) == entry.size,
            codeIntegrity, "ZIP entry extraction failed");
}

void extractAll(ZipArchive& archive, const std::vector<ZipEntry>& entries,
                const Path& staging) {
    ReadyFolders ready;
    for (const ZipEntry& entry : entries) {
        Handle out = createStaged(ready, staging, entry);
        DWORD writeError = 0;
        const bool extracted = extractEntry(archive, entry.index, out.get(), writeError);
        closeStaged(out, extracted, writeError, entry, staging);
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// Moves a backup back over its target, retried until the deadline. The
// target is never deleted first: when the move fails, the previous file
// survives at least as its backup, and the log names it. Only a folder that
// stood where the package has a file takes the place of the new file, which
// is the package's own.
void restore(const Path& backup, const Path& target, Clock::time_point giveUpAt) {
    if (isDirectory(backup) && !isDirectory(target)) removeEntry(target);
    const auto left = std::max(Clock::duration::zero(), giveUpAt - Clock::now());
    try {
        retryRename(backup, target, std::chrono::duration_cast<std::chrono::milliseconds>(left));
    } catch (const std::exception&) {
        // The failure that started the rollback is the one to report.
        logEvent("rollback: " + utf8Replacing(target.wstring()) + " stays as " +
                 utf8Replacing(backup.wstring()));
    }
}

// Puts the records' previous files back, the last swapped first; a new file
// that had no previous version goes, and a folder moved whole goes back
// where it was staged (or, when it cannot, goes too). One deadline for the
// whole rollback: a volume that went away must not cost the rename
// deadline once for every file.
void rollBack(const std::vector<SwapRecord>& records, const StagingOptions& options) {
    const Clock::time_point giveUpAt = Clock::now() + options.renameDeadline;
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        switch (record->kind) {
        case SwapRecord::Kind::wholeFolder:
            if (!MoveFileExW(record->target.c_str(), record->aside.c_str(), 0))
                removeTree(record->target);
            break;
        case SwapRecord::Kind::replaced:
            restore(record->aside, record->target, giveUpAt);
            break;
        case SwapRecord::Kind::added:
            removeEntry(record->target);
            break;
        }
    }
}

// The records as each kind of step makes them, with what the completion
// removes after it.
SwapRecord replacedRecord(const Path& target, const Path& backup) {
    SwapRecord record{SwapRecord::Kind::replaced, target, backup, {backup}};
    if (backup != backupOf(target)) record.leftovers.push_back(backupOf(target));
    return record;
}

SwapRecord addedRecord(const Path& target, bool leftoverBackup) {
    SwapRecord record{SwapRecord::Kind::added, target, Path(), {}};
    if (leftoverBackup) record.leftovers.push_back(backupOf(target));
    return record;
}

SwapRecord wholeFolderRecord(const Path& target, const Path& staged) {
    // Nothing below a folder new to the installation had a previous version.
    return SwapRecord{SwapRecord::Kind::wholeFolder, target, staged, {}};
}

// What the swap knows of the install directory's folders in this run.
struct SwapFolders {
    ReadyFolders ready;                  // stand, checked
    std::unordered_set<std::wstring> moved;  // moved in whole, by lower-case relative path
    // The lower-case names in a folder before the swap, read once per
    // folder: the platform looks for a name that is not there through the
    // whole folder, and asking for each new file makes a folder of many
    // files slow to fill.
    std::unordered_map<std::wstring, std::unordered_set<std::wstring>> names;
};

const std::unordered_set<std::wstring>& namesIn(SwapFolders& folders, const Path& folder) {
    auto found = folders.names.find(folder.native());
    if (found != folders.names.end()) return found->second;
    std::unordered_set<std::wstring>& names = folders.names[folder.native()];
    forEachChild(longPath(folder),
                 [&](const WIN32_FIND_DATAW& child) { names.insert(lower(child.cFileName)); });
    return names;
}

// A target that was not in its folder moves in without replacing anything:
// should it stand there after all (a name the listing spelt another way),
// the move fails and the file goes the way of a replaced one.
bool placedAsNew(const Path& staged, const Path& target, SwapFolders& folders,
                 std::vector<SwapRecord>& records, const StagingOptions& options) {
    const std::unordered_set<std::wstring>& names = namesIn(folders, target.parent_path());
    const std::wstring name = lower(target.filename().native());
    if (names.count(name) != 0) return false;
    if (options.beforeSwapMove) options.beforeSwapMove(staged, target);
    if (!MoveFileExW(staged.c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED)) return false;
    records.push_back(addedRecord(target, names.count(name + L".old") != 0));
    return true;
}

// When a folder above the entry is new to the installation, moves the first
// such folder, staged with all of the package's files below it, into place
// in one move: nothing below it has a previous version to back up. True
// when the entry is in place that way.
bool placedWithFolder(const ZipEntry& entry, const Path& installDir, const Path& staging,
                      SwapFolders& folders, std::vector<SwapRecord>& records,
                      const StagingOptions& options) {
    Path relative;
    for (const Path& element : Path(entry.path).parent_path().elements()) {
        relative /= element;
        const std::wstring key = lower(relative.native());
        if (folders.moved.count(key) != 0) return true;
        const Path target = installDir / relative;
        if (folders.ready.count(target.native()) != 0) continue;
        if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
            prepareFolder(folders.ready, target);  // stands: a folder further down may be new
            continue;
        }
        if (!missing(GetLastError())) return false;  // cannot be told: file by file
        prepareFolder(folders.ready, target.parent_path());
        const Path staged = staging / relative;
        if (options.beforeSwapMove) options.beforeSwapMove(staged, target);
        if (!MoveFileExW(staged.c_str(), target.c_str(), 0)) {
            // Something holds a file of the staged folder open: its files
            // move one by one, each with the swap's own retries.
            prepareFolder(folders.ready, target);
            continue;
        }
        records.push_back(wholeFolderRecord(target, staged));
        folders.moved.insert(key);
        return true;
    }
    return false;
}

void swapFile(const ZipEntry& entry, const Path& installDir, const Path& staging,
              SwapFolders& folders, std::vector<SwapRecord>& records,
              const StagingOptions& options) {
    const Path target = installDir / entry.path;
    const Path staged = staging / entry.path;
    prepareFolder(folders.ready, target.parent_path());
    if (placedAsNew(staged, target, folders, records, options)) return;
    rejectReparseAt(target);
    Path backup = backupOf(target);

    bool backedUp = false;
    if (pathExists(target) && liesElsewhere(target)) {
        // A link (Wine shows a host link to a file as a plain file, and
        // moving it would move what it points to): the new file replaces
        // the link as a link, and what it points to is left alone.
        logEvent("swap: " + utf8Replacing(target.wstring()) +
                 " is a link: replaced as a link, what it points to left alone");
    } else if (pathExists(target)) {
        backup = freeBackupName(target);
        rejectReparseAt(backup);
        if (options.beforeSwapMove) options.beforeSwapMove(target, backup);
        retryRename(target, backup, options.renameDeadline);
        backedUp = true;
    }
    try {
        if (options.beforeSwapMove) options.beforeSwapMove(staged, target);
        retryRename(staged, target, options.renameDeadline);
    } catch (...) {
        if (backedUp) restore(backup, target, Clock::now() + options.renameDeadline);
        throw;
    }
    records.push_back(backedUp ? replacedRecord(target, backup) : addedRecord(target, true));
}

std::vector<SwapRecord> swapAll(const std::vector<ZipEntry>& entries, const Path& installDir,
                                const Path& staging, const StagingOptions& options) {
    std::vector<SwapRecord> records;
    SwapFolders folders;
    try {
        for (const ZipEntry& entry : entries) {
            if (!placedWithFolder(entry, installDir, staging, folders, records, options))
                swapFile(entry, installDir, staging, folders, records, options);
        }
    } catch (...) {
        rollBack(records, options);
        throw;
    }
    return records;
}

}  // namespace

void rejectReparse(const Path& path) {
    // The prefixes tested are the root directory's children and everything
    // below them. A bare drive name ("C:") would stand for the process's
    // current directory on that drive, which has nothing to do with the
    // path; a volume root cannot be a reparse point on Windows, while Wine
    // reports its Z: drive, a host symbolic link to "/", as one.
    Path prefix = path.root_path();
    for (const Path& element : path.relative_path().elements()) {
        prefix /= element;
        const DWORD attributes = GetFileAttributesW(prefix.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) continue;  // does not exist (yet)
        require((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0, codeLocal,
                "reparse point in install path");
    }
}

bool volumeGone(DWORD error) {
    switch (error) {
    case ERROR_NOT_READY:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_NETNAME_DELETED:
    case ERROR_BAD_DEV_TYPE:
    case ERROR_BAD_NET_NAME:
    case ERROR_NO_MEDIA_IN_DRIVE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
        return true;
    default:
        return false;
    }
}

void retryRename(const Path& from, const Path& to, std::chrono::milliseconds deadline) {
    const auto giveUpAt = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
            return;
        const DWORD error = GetLastError();
        if (std::chrono::steady_clock::now() >= giveUpAt || volumeGone(error) ||
            !pathExists(from))
            throw Failure(codeLocal, "file replacement failed: " + systemMessage(error));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

Path stagingDirectory(const Path& installDir) {
    return installDir / L".setup-staging";
}

void stageAndSwap(ZipArchive& archive, const std::vector<ZipEntry>& entries,
                  const Path& installDir, const StagingOptions& options) {
    const Path staging = stagingDirectory(installDir);
    checkPathLengths(entries, installDir);
    // The new files need their room all at once; the previous files move
    // aside on the same volume, which takes none.
    uint64_t needed = 0;
    for (const ZipEntry& entry : entries) needed += entry.size;
    logFreeSpace(installDir, requireFreeSpace(installDir, needed), needed);

    rejectReparse(installDir);
    createDirectories(installDir);
    rejectReparse(staging);
    clearStaging(installDir, staging);
    createDirectory(staging);

    std::vector<SwapRecord> records;
    try {
        uint64_t started = tick();
        if (options.extract)
            options.extract(staging);
        else
            extractAll(archive, entries, staging);
        if (options.checkStaged)
            for (const ZipEntry& entry : entries) options.checkStaged(entry, staging / entry.path);
        logEvent("staged " + std::to_string(entries.size()) + " files in " +
                 std::to_string(millisecondsSince(started)) + " ms");
        started = tick();
        records = swapAll(entries, installDir, staging, options);
        size_t backedUp = 0;
        size_t wholeFolders = 0;
        for (const SwapRecord& record : records) {
            backedUp += record.kind == SwapRecord::Kind::replaced ? 1 : 0;
            wholeFolders += record.kind == SwapRecord::Kind::wholeFolder ? 1 : 0;
        }
        logEvent("swapped " + std::to_string(entries.size()) + " files (" +
                 std::to_string(backedUp) + " replaced) in " +
                 std::to_string(millisecondsSince(started)) + " ms, " +
                 std::to_string(wholeFolders) + " new folders moved in whole");
    } catch (const std::exception& error) {
        logFailure("staging and swap (rolled back)", error);
        removeTree(staging);
        throw;
    } catch (...) {
        removeTree(staging);
        throw;
    }

    // Every entry's backup goes, also one that a run killed between an
    // entry's two moves left behind without its target. A backup still in
    // use, a folder with something in it, or a link, stays.
    for (const SwapRecord& record : records)
        for (const Path& leftover : record.leftovers) removeEntry(leftover);
    // Every file is in place: a staging folder that cannot be removed now
    // (something holds a file in it) is left for the next run, which
    // removes or sets it aside before it stages anything.
    removeTree(staging);
}
