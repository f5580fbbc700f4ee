// Staged extraction into ".setup-staging" and the swap into place with
// ".old" backups and rollback, with the path guard and the retried move
// that the orchestration uses as well.
#pragma once

#include "entryPath.h"
#include "owned.h"
#include "workerZip.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Raises Failure 5 "reparse point in install path" when any existing prefix
// of the path (the path itself included) is a reparse point.
void rejectReparse(const Path& path);

// Whether the error says that the volume itself is gone (a network drive
// that dropped out, a USB disk pulled): waiting will not bring it back.
bool volumeGone(DWORD error);

// Replacing move, retried every 250 ms until the deadline, or tried once
// when the volume is gone; raises Failure 5 "file replacement failed: ..."
// when it gives up.
void retryRename(const Path& from, const Path& to,
                 std::chrono::milliseconds deadline = std::chrono::seconds(60));

// One step of the swap, as the rollback undoes it and the completion
// cleans up after it.
struct SwapRecord {
    enum class Kind {
        replaced,     // the previous version of target waits at aside
        added,        // new to the installation: nothing to put back
        wholeFolder,  // a folder new to the installation, moved in whole from aside
    };
    Kind kind;
    Path target;
    // replaced: the backup; wholeFolder: where the folder was staged;
    // added: nothing.
    Path aside;
    // What the completion removes once every file is in place: this step's
    // backup, and one that an earlier run left at target + ".old".
    std::vector<Path> leftovers;
};

// How the staging steps run; the defaults are the installer's own. Tests
// shorten the rename deadline and watch the moves of the swap.
struct StagingOptions {
    std::chrono::milliseconds renameDeadline = std::chrono::seconds(60);
    std::function<void(const Path& from, const Path& to)>
        beforeSwapMove;
    // Proves each staged file before the swap starts (an update by ranges
    // holds it against the package index); raising stops the run with
    // nothing swapped.
    std::function<void(const ZipEntry& entry, const Path& staged)> checkStaged;
    // How the entries come into the staging folder when not by extractAll
    // from the archive: an install while downloading unpacks them as the
    // package arrives. Raising stops the run with nothing swapped.
    std::function<void(const Path& staging)> extract;
};

// Every folder that the entries' files stand in, made below the staging
// folder with every prefix checked for reparse points, each folder once:
// the files can then be created by createStagedFile on several threads.
void makeStagedFolders(const Path& staging, const std::vector<ZipEntry>& entries);

// The entry's staged file, created new (which fails on anything standing at
// its name, a link included) in its folder, which makeStagedFolders made;
// Failure 1 when it cannot be.
Handle createStagedFile(const Path& staging, const ZipEntry& entry);

// Closes a staged file and proves that it was written whole: a full disk
// raises as such, anything else Failure 4 "ZIP entry extraction failed".
void closeStaged(Handle& out, bool extracted, DWORD writeError, const ZipEntry& entry,
                 const Path& staging);

Path stagingDirectory(const Path& installDir);

// The extraction pass: every validated entry into its own new file below
// the staging directory, size and CRC checked.
void extractAll(ZipArchive& archive, const std::vector<ZipEntry>& entries,
                const Path& staging);

// Preparation, extraction pass, swap pass with rollback, and completion:
// puts every entry of the validated archive into the install directory, or
// leaves the previous files in place and raises.
void stageAndSwap(ZipArchive& archive, const std::vector<ZipEntry>& entries,
                  const Path& installDir,
                  const StagingOptions& options = StagingOptions());
