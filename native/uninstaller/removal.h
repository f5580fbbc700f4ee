// What the uninstaller removes, and the checks that decide whether it may.
// Every remover returns true when nothing of what it is responsible for is
// left; user files that keep a folder alive do not count against that.
#pragma once

#include <windows.h>

#include "text.h"

// True while a launcher runs from the directory. A process with a
// launcher's image name that cannot be inspected counts as running: it may
// be one, and removing files from under it would break it.
bool launcherRunsFrom(const Text& directory);

// Whether the per-user registration belongs to this installation: its
// "InstallLocation" names the directory, or is missing or empty, so that no
// other installation claims it.
bool registrationBelongsTo(const Text& directory);

// The installed files, by their fixed names only. Files that are in use are
// retried until the deadline (GetTickCount64).
bool removeInstalledFiles(const Text& directory, ULONGLONG deadline);

// The desktop and Start-menu shortcuts, and their Start-menu folders when
// they are empty.
bool removeShortcuts();

// The uninstall entry and the "tarnwick" URL protocol.
bool removeRegistration();

// Removes the directory when nothing is left in it.
bool removeEmptyDirectory(const Text& directory, ULONGLONG deadline);
