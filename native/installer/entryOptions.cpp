#include "entryOptions.h"

bool isInstallDirectory(const std::filesystem::path& dir) {
    return dir.has_root_name() && dir.has_root_directory() && dir.has_filename() &&
           dir != dir.root_path();
}
