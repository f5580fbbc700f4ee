// The per-user registration: the uninstall entry, the "tarnwick" URL
// protocol and the two shortcuts.
#pragma once

#include "entryOptions.h"
#include "entryPath.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <string>

// Writes the uninstall entry, the URL protocol and both shortcuts.
// packageBytes is what the installed package's files hold.
void registerInstall(const Options& options, const std::wstring& version, uint64_t packageBytes);

// A REG_SZ value of the uninstall entry, read in two calls (the size, then
// the value) and cut at its first NUL; empty when it is missing, empty, of
// another type, or cannot be read.
std::wstring registeredText(const wchar_t* valueName);

// The version the registration names ("DisplayVersion") when its
// "InstallLocation" is this install directory in any spelling (sameFolder);
// empty otherwise, and empty (logged) when the value is not a version.
std::wstring registeredVersion(const Path& installDirectory);

// One REG_SZ value under HKEY_CURRENT_USER; an empty name is the default value.
void regSet(const std::wstring& subKey, const std::wstring& valueName, const std::wstring& data);

// One REG_DWORD value under HKEY_CURRENT_USER.
void regSetNumber(const std::wstring& subKey, const std::wstring& valueName, unsigned long data);

// The size of what this installation put into the directory, in KiB rounded
// up, as Windows' list of installed programs shows it: the package's files
// (packageBytes), the setup copy and the uninstaller. Nothing else in the
// folder counts: installed into a shared folder, the installation is not
// the size of every other game beside it.
unsigned long installedKiB(const Path& installDirectory, uint64_t packageBytes);

// The current user's known folder; raises Failure 5 when it has none.
Path knownFolder(REFKNOWNFOLDERID folderId);

void shortcut(const Path& linkPath, const Path& targetPath,
              const Path& workingDirectory);
