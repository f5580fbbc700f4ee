// The executor of an install plan: staging, the journaled swap, rollback,
// clean-up, and the repair of an unfinished swap.
#include "workerStaging.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "handles.h"
#include "owned.h"
#include "workerFiles.h"
#include "workerJournal.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

using Clock = std::chrono::steady_clock;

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
        candidate += L"." + decimal(number);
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

// What the swap knows of the install directory's folders in this run.
struct SwapFolders {
    ReadyFolders ready;                         // stand, checked
    std::unordered_set<std::wstring> existing;  // seen to stand before the swap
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

bool listed(SwapFolders& folders, const Path& path) {
    return namesIn(folders, path.parent_path()).count(lower(path.filename().native())) != 0;
}

// A step of the swap with the files it moves in: one, or every file below a
// folder that is new to the installation.
struct PlannedStep {
    SwapStep step;
    std::vector<const PlannedFile*> files;
};

// The first folder above the file that the installation does not have yet,
// relative to it; empty when every folder stands (or one cannot be told).
Path newFolderAbove(const PlannedFile& file, const Path& installDir, SwapFolders& folders,
                    const std::unordered_map<std::wstring, size_t>& newFolders) {
    Path relative;
    for (const Path& element : Path(file.entry.path).parent_path().elements()) {
        relative /= element;
        if (newFolders.count(lower(relative.native())) != 0) return relative;
        const Path target = installDir / relative;
        if (folders.existing.count(lower(target.native())) != 0) continue;
        if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
            folders.existing.insert(lower(target.native()));
            continue;
        }
        return missing(GetLastError()) ? relative : Path();
    }
    return Path();
}

// A backup's name relative to the install directory: the target's own,
// with the backup's suffix.
std::wstring backupName(const std::wstring& path, const Path& target, const Path& backup) {
    return path + backup.native().substr(target.native().size());
}

// Every move the swap will make, decided before the first: a folder new to
// the installation moves in whole, a file where nothing stands moves in, a
// file over another one moves that one to its backup first.
std::vector<PlannedStep> planSteps(const std::vector<const PlannedFile*>& files,
                                   const Path& installDir, SwapFolders& folders) {
    std::vector<PlannedStep> steps;
    std::unordered_map<std::wstring, size_t> folderSteps;
    for (const PlannedFile* file : files) {
        const Path folder = newFolderAbove(*file, installDir, folders, folderSteps);
        if (!folder.empty()) {
            const std::wstring key = lower(folder.native());
            const auto known = folderSteps.find(key);
            if (known != folderSteps.end()) {
                steps[known->second].files.push_back(file);
                continue;
            }
            folderSteps[key] = steps.size();
            steps.push_back({SwapStep{SwapStep::Kind::folder, folder.native(), {}}, {file}});
            continue;
        }
        const Path target = installDir / file->entry.path;
        if (!listed(folders, target)) {
            steps.push_back({SwapStep{SwapStep::Kind::added, file->entry.path, {}}, {file}});
            continue;
        }
        steps.push_back({SwapStep{SwapStep::Kind::replaced, file->entry.path,
                                  backupName(file->entry.path, target, freeBackupName(target))},
                         {file}});
    }
    return steps;
}

// A link (Wine shows a host link to a file as a plain file, and moving it
// would move what it points to) keeps its content as a plain backup: the
// new file then replaces the link as a link, and a rollback brings back
// what the name showed, while what the link points to is never touched.
// The copy is written beside the staged file and takes the backup's name
// only once whole: a run killed in the middle of it leaves a part in the
// staging folder, which goes with that folder, and never a backup that the
// next run would put back cut short.
void copyAside(const Path& target, const Path& backup, const Path& staged) {
    Handle from(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    requireWindows(static_cast<bool>(from), codeLocal, "cannot back up linked file");
    const Path copy = runOwnName(staged);
    Handle to(CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    requireWindows(static_cast<bool>(to), codeLocal, "cannot back up linked file");
    std::vector<char> buffer(65536);
    DWORD read = 0;
    while (ReadFile(from.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) &&
           read > 0) {
        const DWORD error = writeFully(to.get(), buffer.data(), read);
        requireDiskSpace(error, target.parent_path());
        requireWindows(error == ERROR_SUCCESS, codeLocal, "cannot back up linked file");
    }
    requireWindows(closeWritten(to), codeLocal, "cannot back up linked file");
    requireWindows(moveIntoPlace(copy, backup), codeLocal, "cannot back up linked file");
}

struct Swap {
    const Path& installDir;
    const Path& staging;
    const StagingOptions& options;
    SwapJournal& journal;
    SwapFolders& folders;

    void move(const Path& from, const Path& to) const {
        if (options.beforeSwapMove) options.beforeSwapMove(from, to);
        retryRename(from, to, options.renameDeadline);
    }

    bool tryMove(const Path& from, const Path& to, DWORD flags) const {
        if (options.beforeSwapMove) options.beforeSwapMove(from, to);
        return MoveFileExW(from.c_str(), to.c_str(), flags) != FALSE;
    }

    void moveFolder(const PlannedStep& planned) const {
        const Path target = installDir / planned.step.path;
        prepareFolder(folders.ready, target.parent_path());
        if (tryMove(staging / planned.step.path, target, 0)) return;
        // Something holds a file of the staged folder open: its files move
        // one by one, each with the swap's own retries.
        for (const PlannedFile* file : planned.files) {
            prepareFolder(folders.ready, (installDir / file->entry.path).parent_path());
            move(staging / file->entry.path, installDir / file->entry.path);
        }
    }

    void replace(const SwapStep& step) const {
        const Path target = installDir / step.path;
        const Path backup = installDir / step.backup;
        rejectReparseAt(backup);
        if (pathExists(target) && liesElsewhere(target)) {
            logEvent("swap: " + utf8Replacing(target.wstring()) +
                     " is a link: replaced as a link, its content kept as the backup, what it "
                     "points to left alone");
            copyAside(target, backup, staging / step.path);
        } else if (pathExists(target)) {
            move(target, backup);
        } else {
            // Gone since the plan: nothing to back up, the new file is added.
            journalChange(journal, SwapStep{SwapStep::Kind::added, step.path, {}});
        }
        move(staging / step.path, target);
    }

    // A file where nothing stood moves in without replacing anything:
    // should something stand there after all, the step becomes a
    // replacement, written to the journal before its first move.
    void add(PlannedStep& planned) const {
        const Path target = installDir / planned.step.path;
        if (tryMove(staging / planned.step.path, target, MOVEFILE_COPY_ALLOWED)) return;
        if (!pathExists(target)) {
            move(staging / planned.step.path, target);
            return;
        }
        planned.step.kind = SwapStep::Kind::replaced;
        planned.step.backup = backupName(planned.step.path, target, freeBackupName(target));
        journalChange(journal, planned.step);
        replace(planned.step);
    }

    void run(PlannedStep& planned) const {
        if (planned.step.kind == SwapStep::Kind::folder) return moveFolder(planned);
        const Path target = installDir / planned.step.path;
        prepareFolder(folders.ready, target.parent_path());
        rejectReparseAt(target);
        if (planned.step.kind == SwapStep::Kind::added) return add(planned);
        replace(planned.step);
    }
};

// Moves a backup back over its target, one try. The target is never
// deleted first: when the move fails, the previous file survives at least
// as its backup. Only a folder that stood where the package has a file
// takes the place of the new file, which is the package's own.
bool restore(const Path& backup, const Path& target) {
    if (isDirectory(backup) && !isDirectory(target)) removeEntry(target);
    return MoveFileExW(backup.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != FALSE;
}

struct Restore {
    Path backup;
    Path target;
};

// The restores that failed their first try, tried again in turn every
// 250 ms until the deadline: the rollback's whole wait is the one deadline,
// and a backup that was held for a moment goes back however many others
// stay held, in whatever order they come. Gives those that stayed.
std::vector<Restore> restoreInTurn(std::vector<Restore> held, Clock::time_point giveUpAt) {
    while (!held.empty() && Clock::now() < giveUpAt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::vector<Restore> still;
        for (const Restore& one : held)
            if (!restore(one.backup, one.target)) still.push_back(one);
        held = std::move(still);
    }
    return held;
}

// Undoes whatever of the steps was done, the last first, as the files show
// it: a backup that stands moves back, a file new to the installation whose
// staged copy is gone goes, a folder moved in whole goes back out. Gives
// what could not be put back.
std::vector<std::string> undoSteps(const Path& installDir, const Path& staging,
                                   const std::vector<SwapStep>& steps,
                                   std::chrono::milliseconds deadline) {
    const Clock::time_point giveUpAt = Clock::now() + deadline;
    std::vector<std::string> pending;
    std::vector<Restore> held;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        const Path target = installDir / step->path;
        const Path staged = staging / step->path;
        switch (step->kind) {
        case SwapStep::Kind::folder:
            if (pathExists(target) && !MoveFileExW(target.c_str(), staged.c_str(), 0) &&
                !removeTree(target))
                pending.push_back(utf8Replacing(target.wstring()) + " (new) could not be removed");
            break;
        case SwapStep::Kind::added:
            if (pathExists(target) && !pathExists(staged) && !removeEntry(target))
                pending.push_back(utf8Replacing(target.wstring()) + " (new) could not be removed");
            break;
        case SwapStep::Kind::replaced: {
            const Path backup = installDir / step->backup;
            if (pathExists(backup) && !restore(backup, target)) held.push_back({backup, target});
            break;
        }
        }
    }
    for (const Restore& stays : restoreInTurn(std::move(held), giveUpAt)) {
        const std::string text =
            utf8Replacing(stays.target.wstring()) + " stays as " + utf8Replacing(stays.backup.wstring());
        logEvent("rollback: " + text);
        pending.push_back(text);
    }
    return pending;
}

std::vector<SwapStep> stepsOf(const std::vector<PlannedStep>& planned) {
    std::vector<SwapStep> steps;
    steps.reserve(planned.size());
    for (const PlannedStep& step : planned) steps.push_back(step.step);
    return steps;
}

// After the last move: every step's backup goes, and so does a backup that
// an earlier run (one killed between an entry's two moves, or an older
// setup) left beside any file of the package, changed or not. A backup
// still in use, a folder with something in it, or a link, stays.
void removeBackups(const std::vector<PlannedStep>& steps, const InstallPlan& plan,
                   const Path& installDir, SwapFolders& folders) {
    std::unordered_set<const PlannedFile*> inNewFolders;
    for (const PlannedStep& planned : steps) {
        if (planned.step.kind == SwapStep::Kind::replaced)
            removeEntry(installDir / planned.step.backup);
        if (planned.step.kind == SwapStep::Kind::folder)
            inNewFolders.insert(planned.files.begin(), planned.files.end());
    }
    // Nothing can be left in a folder that is new to the installation.
    for (const PlannedFile& file : plan.files) {
        if (inNewFolders.count(&file) != 0) continue;
        const Path leftover = backupOf(installDir / file.entry.path);
        if (listed(folders, leftover)) removeEntry(leftover);
    }
}

void logSwapped(const std::vector<PlannedStep>& steps, size_t files, uint64_t started) {
    size_t replaced = 0;
    size_t wholeFolders = 0;
    for (const PlannedStep& planned : steps) {
        replaced += planned.step.kind == SwapStep::Kind::replaced ? 1 : 0;
        wholeFolders += planned.step.kind == SwapStep::Kind::folder ? 1 : 0;
    }
    logEvent("swapped " + std::to_string(files) + " files (" + std::to_string(replaced) +
             " replaced) in " + std::to_string(millisecondsSince(started)) + " ms, " +
             std::to_string(wholeFolders) + " new folders moved in whole");
}

void swapInPlace(const std::vector<const PlannedFile*>& files, const InstallPlan& plan,
                 const Path& installDir, const Path& staging, const StagingOptions& options) {
    const uint64_t started = tick();
    SwapFolders folders;
    std::vector<PlannedStep> steps = planSteps(files, installDir, folders);
    SwapJournal journal = beginJournal(installDir, stepsOf(steps));
    const Swap swap{installDir, staging, options, journal, folders};
    try {
        for (PlannedStep& step : steps) swap.run(step);
        journalDone(journal);
    } catch (...) {
        const std::vector<std::string> pending =
            undoSteps(installDir, staging, stepsOf(steps), options.renameDeadline);
        if (pending.empty()) {
            endJournal(journal);
        } else {
            logEvent("rollback incomplete: " + std::to_string(pending.size()) +
                     " files not put back; the next run puts them back");
        }
        throw;
    }
    logSwapped(steps, files.size(), started);
    removeBackups(steps, plan, installDir, folders);
    // Every file is in place: a staging folder that cannot be removed now
    // (something holds a file in it) is left for the next run, which
    // removes or sets it aside before it stages anything.
    removeTree(staging);
    endJournal(journal);
}

// The files the plan leaves unchanged that are no longer there as planned
// (gone, or another size).
std::vector<const PlannedFile*> missingUnchanged(const InstallPlan& plan, const Path& installDir) {
    std::vector<const PlannedFile*> gone;
    for (const PlannedFile& file : plan.files) {
        if (file.way != FileWay::unchanged) continue;
        WIN32_FILE_ATTRIBUTE_DATA data{};
        const bool stands =
            GetFileAttributesExW((installDir / file.entry.path).c_str(), GetFileExInfoStandard,
                                 &data) &&
            (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            ((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) ==
                file.entry.size;
        if (!stands) gone.push_back(&file);
    }
    return gone;
}

std::vector<const PlannedFile*> inArchiveOrder(std::vector<const PlannedFile*> files) {
    std::sort(files.begin(), files.end(), [](const PlannedFile* a, const PlannedFile* b) {
        return a->entry.index < b->entry.index;
    });
    return files;
}

// The staged files, and those of the plan's unchanged files that went
// missing while the others were staged, staged too.
std::vector<const PlannedFile*> stageAll(const InstallPlan& plan, const Stager& stager,
                                         const Path& installDir, const Path& staging) {
    std::vector<const PlannedFile*> files = stagedFiles(plan);
    stager.stage(staging);
    const std::vector<const PlannedFile*> gone = missingUnchanged(plan, installDir);
    if (gone.empty()) return files;
    logEvent(std::to_string(gone.size()) + " installed files that needed no change went missing "
             "during the install, the first " + utf8Replacing(gone.front()->entry.path) +
             (stager.restage ? ": fetching them too" : ""));
    require(static_cast<bool>(stager.restage), codeLocal,
            "installed file went missing during the install: " +
                utf8Replacing(gone.front()->entry.path));
    stager.restage(gone, staging);
    files.insert(files.end(), gone.begin(), gone.end());
    return inArchiveOrder(std::move(files));
}

}  // namespace

void rejectReparseAt(const Path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    require(attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0,
            codeLocal, "reparse point in install path");
}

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
        const Path aside = installDir / (setAsidePrefix + decimal(number));
        if (GetFileAttributesW(longPath(aside).c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        if (MoveFileExW(longPath(staging).c_str(), longPath(aside).c_str(), 0)) return;
    }
    throw Failure(codeLocal, "cannot clear staging folder " + utf8Replacing(staging.wstring()));
}

void executePlan(const InstallPlan& plan, const Stager& stager, const Path& installDir,
                 const StagingOptions& options) {
    const Path staging = stagingDirectory(installDir);
    checkPathLengths(entriesOf(plan), installDir);
    // The new files need their room all at once; the previous files move
    // aside on the same volume, which takes none.
    const uint64_t needed = stagedBytes(plan);
    logFreeSpace(installDir, requireFreeSpace(installDir, needed), needed);

    rejectReparse(installDir);
    createDirectories(installDir);
    rejectReparse(staging);
    clearStaging(installDir, staging);
    createDirectory(staging);
    try {
        const uint64_t started = tick();
        const std::vector<const PlannedFile*> files = stageAll(plan, stager, installDir, staging);
        logEvent("staged " + std::to_string(files.size()) + " files in " +
                 std::to_string(millisecondsSince(started)) + " ms");
        swapInPlace(files, plan, installDir, staging, options);
    } catch (const std::exception& error) {
        logFailure("staging and swap (rolled back)", error);
        removeTree(staging);
        throw;
    } catch (...) {
        removeTree(staging);
        throw;
    }
}

void recoverSwap(const Path& installDir, const StagingOptions& options) {
    const FoundJournal found = readJournal(installDir);
    if (!found.found) return;
    SwapJournal journal{journalPath(installDir), Handle()};
    if (!found.begun) {
        logEvent("swap journal of a run that had not begun its swap: removed");
        endJournal(journal);
        return;
    }
    if (found.done) {
        for (const SwapStep& step : found.steps)
            if (step.kind == SwapStep::Kind::replaced) removeEntry(installDir / step.backup);
        logEvent("the swap of an earlier run had made every move: its backups removed");
        endJournal(journal);
        return;
    }
    logEvent("the swap of an earlier run did not end (" + std::to_string(found.steps.size()) +
             " steps): putting the previous files back");
    const std::vector<std::string> pending = undoSteps(
        installDir, stagingDirectory(installDir), found.steps, options.renameDeadline);
    if (!pending.empty()) {
        logEvent("the earlier swap could not be undone yet: " + pending.front() +
                 (pending.size() > 1 ? " and " + std::to_string(pending.size() - 1) + " more" : ""));
        throw Failure(codeLocal, "an earlier install could not be put back: " + pending.front());
    }
    endJournal(journal);
    removeTree(stagingDirectory(installDir));
    logEvent("the earlier swap is undone: the previous release is whole again");
}

std::vector<std::string> pendingRestores(const Path& installDir) {
    std::vector<std::string> pending;
    const FoundJournal found = readJournal(installDir);
    if (!found.begun || found.done) return pending;
    for (const SwapStep& step : found.steps) {
        const Path backup = installDir / step.backup;
        if (step.kind == SwapStep::Kind::replaced && pathExists(backup))
            pending.push_back(utf8Replacing((installDir / step.path).wstring()) + " stays as " +
                              utf8Replacing(backup.wstring()));
    }
    return pending;
}
