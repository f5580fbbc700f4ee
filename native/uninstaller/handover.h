// A running program cannot delete its own file, so the uninstaller that
// the setup placed in the installation directory hands the work to a copy
// of itself in the user's temporary directory. The copy waits for the
// original to end, removes the installation and then has a hidden command
// interpreter delete the copy once it has exited.
#pragma once

#include <windows.h>

#include "text.h"

// First argument of the copy's command line; then the original's process
// handle as a decimal number, the installation directory, and the switches.
extern const wchar_t* const handoverSwitch;

// Copies the running executable into the temporary directory under a new
// name and starts it on the directory with the switches, handing it an
// inherited handle to this process. False when nothing was started (a
// copy that was made is deleted again).
bool startCopy(const Text& self, const Text& directory, bool silent, bool qa);

// Reads the handle text of the copy's command line; false when it is not
// a decimal handle value.
bool parseHandle(const Text& text, HANDLE& handle);

// Waits, for a minute at most, until the process behind the handed handle
// has ended, and closes the handle. A handle that cannot be waited on is
// not waited on: deleting a file still in use then fails and is reported.
void waitForOriginal(HANDLE original);

// Whether this executable is such a copy: a file of the temporary
// directory under the name that startCopy gives.
bool isHandedCopy(const Text& self);

// Arranges the deletion of the copy after this process has exited.
void removeSelfLater(const Text& self);
