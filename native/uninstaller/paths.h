// Path texts for the uninstaller: normal forms, comparison as the file
// system compares names, and the guard against reparse points.
#pragma once

#include <windows.h>
#include <shtypes.h>

#include "text.h"

// Full path of the running executable; empty when Windows cannot tell it.
Text modulePath();

// Length of the root of a drive path ("C:\") or a UNC path
// ("\\server\share\"); 0 for any other form, which the uninstaller does not
// work on.
size_t rootLength(const Text& path);

// Absolute, lexically normal form (no "." or ".." elements, no trailing
// separator except a root's own); empty when the path has an unsupported
// form or cannot be made absolute.
Text normalised(const Text& path);

bool isRoot(const Text& path);

Text join(const Text& directory, const Text& name);
Text parentOf(const Text& path);
Text fileNameOf(const Text& path);

// True when an existing prefix of the path that is longer than its first
// trustedLength characters is a reparse point, the whole path included.
// Prefixes that do not exist are no danger and pass.
bool reparseOnPath(const Text& path, size_t trustedLength);

// The same, trusting only the volume root: a volume root cannot be a
// reparse point on Windows, while Wine reports its Z: drive, a host
// symbolic link to "/", as one.
bool reparseBelowRoot(const Text& path);

// The user's temporary directory in normal form; empty when unavailable.
Text temporaryDirectory();

// A known folder of the current user. Fails with the shell's result.
HRESULT knownFolder(REFKNOWNFOLDERID id, Text& path);
