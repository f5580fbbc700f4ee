#include "entryOptions.h"

namespace fs = std::filesystem;

std::optional<fs::path> normalInstallDirectory(const fs::path& text) {
    if (!text.has_root_name() || !text.has_root_directory() || !text.has_filename()) return {};
    fs::path normal = text.lexically_normal();
    // Dot segments at the end leave a separator behind: "C:\Games\x\.." is
    // "C:\Games\", which names C:\Games.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    if (!normal.has_filename() || normal == normal.root_path()) return {};
    return normal;
}
