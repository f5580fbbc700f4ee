#include "entryOptions.h"

std::optional<Path> normalInstallDirectory(const Path& text) {
    if (!text.has_root_name() || !text.has_root_directory() || !text.has_filename()) return {};
    Path normal = text.lexically_normal();
    // Dot segments at the end leave a separator behind: "C:\Games\x\.." is
    // "C:\Games\", which names C:\Games.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    if (!normal.has_filename() || normal == normal.root_path()) return {};
    // Windows drops blanks and dots at the end of a name, so such a folder
    // would be another one than the text says.
    for (const Path& element : normal.relative_path().elements()) {
        const std::wstring& name = element.native();
        if (name.back() == L' ' || name.back() == L'.') return {};
    }
    return normal;
}
