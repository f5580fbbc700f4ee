// The executor of an install plan: the staging folder ".setup-staging", the
// swap into place with ".old" backups under a journal, the rollback, the
// clean-up, and the next run's repair of a swap that did not end; with the
// path guard and the retried move that the orchestration uses as well.
#pragma once

#include "entryPath.h"
#include "owned.h"
#include "workerPlan.h"
#include "workerZip.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Raises Failure 5 "reparse point in install path" when any existing prefix
// of the path (the path itself included) is a reparse point.
void rejectReparse(const Path& path);

// The same for the last element of the path alone; its prefixes are the
// caller's.
void rejectReparseAt(const Path& path);

// Whether the error says that the volume itself is gone (a network drive
// that dropped out, a USB disk pulled): waiting will not bring it back.
bool volumeGone(DWORD error);

// Replacing move, retried every 250 ms until the deadline, or tried once
// when the volume is gone; raises Failure 5 "file replacement failed: ..."
// when it gives up.
void retryRename(const Path& from, const Path& to,
                 std::chrono::milliseconds deadline = std::chrono::seconds(60));

// How the executor runs; the defaults are the installer's own. Tests
// shorten the rename deadline and watch the moves of the swap.
struct StagingOptions {
    // The deadline of each move of the swap, and the whole rollback's: a
    // restore that fails is tried again, in turn with the others that
    // failed, until it.
    std::chrono::milliseconds renameDeadline = std::chrono::seconds(60);
    std::function<void(const Path& from, const Path& to)> beforeSwapMove;
};

// How a plan's files come into the staging folder. stage puts there every
// file the plan does not leave unchanged, each proven as it is written;
// restage, when there is one, stages files that the plan left unchanged but
// that went missing from the installation since the plan was made (without
// one, a missing file fails the run before anything is swapped). Raising
// stops the run with nothing swapped.
struct Stager {
    std::function<void(const Path& staging)> stage;
    std::function<void(const std::vector<const PlannedFile*>& missing, const Path& staging)>
        restage;
};

Path stagingDirectory(const Path& installDir);

// Removes the staging folder, or sets it aside as ".setup-staging-N" when
// something in it cannot be removed, together with what earlier runs set
// aside; Failure 5 when neither can be done.
void clearStaging(const Path& installDir, const Path& staging);

// Puts the plan into the install directory: the path and free-space checks,
// a clean staging folder, the stager, the check that the files the plan
// leaves unchanged are still there, and the swap of the staged files under
// a journal, with rollback and clean-up. Raises, with the previous files in
// place (or, where a rollback could not put one back, the journal left for
// the next run), when anything fails.
void executePlan(const InstallPlan& plan, const Stager& stager, const Path& installDir,
                 const StagingOptions& options = StagingOptions());

// What a run first does with the install directory: a swap that an earlier
// run left unfinished is undone (or, when all its moves were made, its
// backups removed), so that the files are one whole release again, and the
// log says so. Raises Failure 5 when something of it cannot be put right
// yet (a file in use): nothing else may change the installation until then.
void recoverSwap(const Path& installDir, const StagingOptions& options = StagingOptions());

// The files a rollback could not put back, each "<target> stays as
// <backup>", as the journal left in the install directory tells them; empty
// when there is no unfinished swap.
std::vector<std::string> pendingRestores(const Path& installDir);
