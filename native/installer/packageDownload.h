// The resumable package download into the user's temporary folder.
#pragma once

#include "owned.h"
#include "packageHash.h"
#include "packageParts.h"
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

// What reads the part behind a download while it grows, and hashes it in
// place of the receive loop. Each attempt starts it over from the part's
// first byte (what a part holds already is read from disk and caught up
// with) and ends it on every path before the attempt ends.
struct PartFollower {
    virtual ~PartFollower() = default;
    // The attempt goes on with the part at path, which holds held already.
    virtual void start(const Path& part, const Spans& held) = 0;
    // After each write of [from, to), from the thread of the connection that
    // wrote it; raises the follower's failure to end the attempt.
    virtual void written(uint64_t from, uint64_t to) = 0;
    // The part is whole: waits for the follower to reach its end and gives
    // the digest of all of it, or raises what the follower refused.
    virtual Digest finish() = 0;
    // The attempt ends otherwise: the follower stops and is waited for.
    virtual void stop() = 0;
};

// The download folder, the one the log went to (ownFolderAt): the user's
// usual one, or a numbered one beside it where a file or a link holds that
// name. Each name passed over is logged, and the one taken when it is not
// the usual one.
Path packageFolder();

// The artifact's package in the download folder:
// "TarnwickLauncher-<version>-windows-<arch>.zip", the name the publisher's
// tree gives it too. What a run keeps beside it (its part, its index, the
// ranges it fetched) is named after it.
Path packagePath(const Artifact& artifact);

// The package of an earlier run when it is the artifact's: open with read
// sharing only and checked through that very handle, which the install then
// reads, so that nothing can change it between the check and the
// unpacking. An invalid handle when there is none to reuse.
Handle keptPackage(const Artifact& artifact);

// How a download uses the line: how it grows its connections (Growth;
// most = 1 keeps it to one), and the offsets where a part may be split so
// that each part starts at an entry (the package index's; none: anywhere).
struct DownloadOptions {
    Growth growth;
    std::vector<uint64_t> boundaries;
};

// Reuses the package of an earlier run (unless told not to: the caller has
// looked already), or downloads it (resuming a ".part" file, every part of
// it) with up to six attempts; a follower, when given, reads each attempt's
// part and hashes it.
DownloadedPackage downloadVerified(const HTTP& http, const Artifact& artifact,
                                   HWND progressWindow, HWND statusWindow,
                                   PartFollower* follower = nullptr, bool reuseKept = true,
                                   const DownloadOptions& options = DownloadOptions());

// One attempt: brings the partial file as far as the server allows, on one
// connection that more join while the rate they bring still grows, each
// taking the second half of the part with the most still to come. When the
// part is whole, gives the digest of all of it: the bytes as they arrived
// on a lone connection (a kept part hashed first), the follower's digest,
// or the part read once more.
Digest downloadOnce(const HTTP& http, const Artifact& artifact,
                    const Path& partialPath, HWND progressWindow,
                    HWND statusWindow, PartFollower* follower = nullptr,
                    const DownloadOptions& options = DownloadOptions());
