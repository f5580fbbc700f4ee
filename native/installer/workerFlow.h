// The install worker's pipeline from package to installed files.
#pragma once

#include "entryPath.h"
#include "workerArgs.h"
#include "packageDownload.h"
#include "workerDelta.h"

#include <functional>

// Where a test steps into a run; the setup's own runs have none.
struct WorkerHooks {
    // Called with the package's path once a source has delivered it, before
    // the package is opened for the install.
    std::function<void(const Path& package)> beforeOpen;
    // How an update by ranges runs (its pauses between attempts).
    DeltaOptions delta;
    // How a download grows its connections.
    DownloadOptions download;
};

// The worker: obtains, proves and installs one package. Returns 0, 64 for an
// unusable "-dir" (nothing written), or the code in the result file.
int runInstall(const Args& args, const WorkerHooks& hooks = WorkerHooks());
