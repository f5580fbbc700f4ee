// The install orchestration: one whole install into a directory around the
// worker.
#pragma once

#include "entryOptions.h"
#include "entryPath.h"

#include <windows.h>


// Full path of the running setup executable.
Path selfPath();

// One whole install into options.dir around the worker: lock, closing the
// launcher, the worker, the setup copy, the uninstaller, the registration.
// Returns the worker's non-zero code; raises for failures of its own steps,
// after writing them to the result file. launcherClosed, when given, is set
// once no launcher runs from the directory any more.
int install(const Options& options, HWND progressWindow, HWND statusWindow,
            bool* launcherClosed = nullptr);
