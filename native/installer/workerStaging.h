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

// Replacing move, retried every 250 ms until the deadline; raises Failure 5
// "file replacement failed: ..." when it gives up.
void retryRename(const Path& from, const Path& to,
                 std::chrono::milliseconds deadline = std::chrono::seconds(60));

struct SwapRecord {
    Path target;
    Path backup;  // for a folder moved whole: where it was staged
    bool backedUp;
    // A folder new to the installation, moved into place in one move with
    // every file of the package below it.
    bool wholeFolder = false;
    // Something may stand at target + ".old" that an earlier run left.
    bool leftoverBackup = true;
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
