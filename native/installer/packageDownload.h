// The resumable package download into the user's temporary folder.
#pragma once

#include "owned.h"
#include "packageHash.h"
#include "releaseQuery.h"

#include <windows.h>


// A package file in the download folder with the artifact's exact size and
// digest. One reused from an earlier run comes open (read sharing only),
// checked through that handle; a fresh download comes closed, its bytes
// checked as they arrived, for the install to open and check.
struct DownloadedPackage {
    Path path;
    Handle checked;
};

// Reuses the package of an earlier run, or downloads it (resuming a ".part"
// file) with up to six attempts.
DownloadedPackage downloadVerified(const HTTP& http, const Artifact& artifact,
                                   HWND progressWindow, HWND statusWindow);

// One attempt: brings the partial file as far as the server allows. When
// the part is whole, gives the digest of all of it: a kept part hashed
// first, then the bytes as they arrived.
Digest downloadOnce(const HTTP& http, const Artifact& artifact,
                    const Path& partialPath, HWND progressWindow,
                    HWND statusWindow);
