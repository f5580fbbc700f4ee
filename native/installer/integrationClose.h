// Closing a launcher that runs from the install directory, through the
// Restart Manager.
#pragma once

#include <filesystem>
#include <string>

// Asks every launcher process that runs from the directory to close and
// waits for it; raises Failure 5 when one is still running. Never kills.
void gracefulClose(const std::filesystem::path& installDirectory);

// Whether a process's executable file name is one of the launcher's, in any
// letter case.
bool isLauncherImage(const std::wstring& exeFileName);
