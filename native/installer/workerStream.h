// The install while downloading: with the package's signed index proven and
// its central directory checked before the first package byte, each entry
// is unpacked into the staging folder as its bytes arrive in the ".part",
// by a few threads that read the part behind the download, each taking the
// next entry, and check every local header and entry against the index,
// while one more hashes the whole package in place of the receive loop.
// The swap waits for the whole package.
#pragma once

#include "entryPath.h"
#include "releaseQuery.h"
#include "workerDelta.h"

#include <windows.h>

// Downloads the artifact's package and installs it while it arrives. Every
// fault ends as a full install of the same package would end it: the
// staging folder goes and nothing is installed.
void installStreamed(const HTTP& http, const Artifact& artifact, IndexedPackage& indexed,
                     const Path& installDir, HWND progressWindow, HWND statusWindow);
