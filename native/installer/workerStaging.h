// Staged extraction into ".setup-staging" and the swap into place with
// ".old" backups and rollback, with the path guard and the retried move
// that the orchestration uses as well.
#pragma once

#include "entryPath.h"
#include "workerZip.h"

#include <chrono>
#include <functional>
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
};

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
