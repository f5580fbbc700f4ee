// System integration: closing a running launcher through the Restart
// Manager, and the per-user registration with its shortcuts.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <string>

struct Options;

// Asks every launcher process that runs from the directory to close and
// waits for it; raises Failure 5 when one is still running. Never kills.
void gracefulClose(const std::filesystem::path& installDirectory);

// Launcher image names, lower case, that count as a running launcher.
bool isLauncherImage(const std::wstring& exeFileName);

// Writes the uninstall entry, the URL protocol and both shortcuts.
void registerInstall(const Options& options, const std::wstring& version);

// One REG_SZ value under HKEY_CURRENT_USER; an empty name is the default value.
void regSet(const std::wstring& subKey, const std::wstring& valueName, const std::wstring& data);

// The current user's known folder; raises Failure 5 when it has none.
std::filesystem::path knownFolder(REFKNOWNFOLDERID folderId);

void shortcut(const std::filesystem::path& linkPath, const std::filesystem::path& targetPath,
              const std::filesystem::path& workingDirectory);

extern const wchar_t* const uninstallKey;
