// Setup window: the window with its controls and the message loop of a
// window run.
#pragma once

#include "entryOptions.h"
#include "windowUi.h"

#include <windows.h>

// The window run: the setup window and its message loop; returns the
// process exit code.
int runWindow(const Options& options);
