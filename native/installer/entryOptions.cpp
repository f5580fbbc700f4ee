#include "entryOptions.h"

namespace fs = std::filesystem;

std::optional<fs::path> normalInstallDirectory(const fs::path& text) {
    if (!text.has_root_name() || !text.has_root_directory() || !text.has_filename()) return {};
    fs::path normal = text.lexically_normal();
    // Dot segments at the end leave a separator behind: "C:\Games\x\.." is
    // "C:\Games\", which names C:\Games.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    if (!normal.has_filename() || normal == normal.root_path()) return {};
    // Windows drops blanks and dots at the end of a name, so such a folder
    // would be another one than the text says.
    for (const fs::path& element : normal.relative_path()) {
        const std::wstring& name = element.native();
        if (name.back() == L' ' || name.back() == L'.') return {};
    }
    return normal;
}
