// The start-up options of a run, and the rule every installation directory
// must follow.
#pragma once

#include "entryPath.h"

#include <optional>

struct Options {
    Path dir;  // absolute, not a root, lexically normal
    bool silent = false;
    bool update = false;
    bool qa = false;
    bool uninstallMode = false;
};

// The normal form of a directory text, when that form can be an
// installation directory: the text names a drive ("C:") or a network share
// ("\\server\share") with a root directory, does not end in a separator, and its normal form is a folder
// below the root, none of whose names ends in a blank or a dot (Windows
// would drop them and mean another folder). Every rule is checked on the
// normal form, so that dot segments cannot lead to the root. Nothing else, for a text that breaks a
// rule; a relative text is never made absolute against the current
// directory.
std::optional<Path> normalInstallDirectory(const Path& text);
