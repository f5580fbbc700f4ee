// The install while downloading: with the package's signed index proven and
// its central directory checked before the first package byte, each entry
// is unpacked into the staging folder as its bytes arrive in the ".part",
// by a few threads that read the part behind the download, each taking the
// next entry, through the one unpacker of every install; one more hashes
// the whole package in place of the receive loop. The swap waits for the
// whole package, proven.
#pragma once

#include "entryPath.h"
#include "packageDownload.h"
#include "releaseQuery.h"
#include "workerDelta.h"

#include <windows.h>

// Downloads the artifact's package and installs it while it arrives. A
// verdict on the package's entries is given once the whole package is
// proven to be the signed one: a refusal then ends the run as a full install
// of that package would end it, with no second download; bytes that are not
// the signed ones are downloaded again as the download does. Raises
// IndexDisagrees when the package is the signed one but its index is not
// right about it: the run then installs the package as a whole.
void installStreamed(const HTTP& http, const Artifact& artifact, IndexedPackage& indexed,
                     const Path& installDir, HWND progressWindow, HWND statusWindow,
                     const DownloadOptions& options = DownloadOptions());

// The same behind a download that started before the index was proven (a
// first install's, so that its first byte does not wait for the index):
// the follower joins it through its slot. False, with nothing installed,
// when the download ended before the follower could join; the package is
// then there whole and verified.
bool installStreamedBehind(IndexedPackage& indexed, const Path& installDir, FollowerSlot& slot,
                           BackgroundDownload& download);
