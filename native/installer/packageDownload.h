// The resumable package download into the user's temporary folder.
#pragma once

#include "entryPath.h"
#include "releaseQuery.h"

#include <windows.h>


// Returns the path of a package file in the download folder that has the
// artifact's exact size and digest: reused from an earlier run, or
// downloaded (resuming a ".part" file) with up to six attempts.
Path downloadVerified(const HTTP& http, const Artifact& artifact,
                                       HWND progressWindow, HWND statusWindow);

// One attempt: brings the partial file as far as the server allows.
void downloadOnce(const HTTP& http, const Artifact& artifact,
                  const Path& partialPath, HWND progressWindow,
                  HWND statusWindow);
