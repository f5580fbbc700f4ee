// The install worker's pipeline from package to installed files.
#pragma once

#include "workerArgs.h"

// The worker: obtains, proves and installs one package. Returns 0, 64 for an
// unusable "-dir" (nothing written), or the code in the result file.
int runInstall(const Args& args);
