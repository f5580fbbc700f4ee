// Handing control to the installed launcher or the installed uninstaller.
#pragma once

#include "entryOptions.h"

// Starts the installed launcher without waiting for it.
void startLauncher(const Options& options);

// At the end of an update: starts the launcher that the update closed (the
// new one, or the old one after a failure), when it is there, and ignores
// every failure of that.
void restartLauncherAfterUpdate(const Options& options);

// Closes the launcher and starts the installed uninstaller.
void uninstall(const Options& options);
