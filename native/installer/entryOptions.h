// The start-up options of a run, and the rule every installation directory
// must follow.
#pragma once

#include <filesystem>

struct Options {
    std::filesystem::path dir;  // absolute, not a root, lexically normal
    bool silent = false;
    bool update = false;
    bool qa = false;
    bool uninstallMode = false;
};

// Whether a path can be an installation directory: a drive or share, a root
// directory and a folder name below it, and not the root itself.
bool isInstallDirectory(const std::filesystem::path& dir);
