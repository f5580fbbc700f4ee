// Closing a launcher that runs from the install directory, through the
// Restart Manager.
#pragma once

#include "entryPath.h"

#include <windows.h>

#include <string>
#include <vector>

// Asks every launcher process that runs from the directory to close and
// waits for it; raises Failure 5 when one is still running. Never kills.
void gracefulClose(const Path& installDirectory);

// The same for the processes of the snapshot with a launcher's image name,
// by their identifiers; a process that has ended by the time it is looked
// at counts as closed.
void closeLaunchers(const Path& installDirectory,
                    const std::vector<DWORD>& processIds);

// Whether a process's executable file name is one of the launcher's, in any
// letter case.
bool isLauncherImage(const std::wstring& exeFileName);
