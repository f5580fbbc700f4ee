// The resumable package download into the user's temporary folder.
#pragma once

#include "owned.h"
#include "packageHash.h"
#include "packageParts.h"
#include "releaseQuery.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <thread>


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
    // Where a part may be split so that each starts at an entry of the
    // follower's (none: anywhere).
    virtual std::vector<uint64_t> boundaries() { return {}; }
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

// What a download's thread meets once its slot is cancelled: not a failure
// of the download (nothing is logged or tried again), only its end.
struct DownloadGivenUp : std::runtime_error {
    DownloadGivenUp() : std::runtime_error("download given up") {}
};

// A follower that joins a download already under way: a first install's
// download starts while the package's index is still coming, and the
// follower that unpacks behind it joins once the index is proven (attach).
// Until then the slot keeps what the part holds; without a follower the
// part is read once more for its digest. Its PartFollower calls come from
// the download's threads; attach and cancel from another one.
class FollowerSlot : public PartFollower {
public:
    void start(const Path& part, const Spans& held) override;
    void written(uint64_t from, uint64_t to) override;
    Digest finish() override;
    void stop() override;
    // The follower joins the running attempt with what the part holds so
    // far (or the next attempt): false when the download has ended already.
    bool attach(PartFollower* follower);
    // The download is given up: its next write ends it (DownloadGivenUp).
    void cancel();
    std::vector<uint64_t> boundaries() override;
    // Until the package's first answer is in (its attempt has started, or
    // ended) or the time has passed.
    void waitForAnswer(std::chrono::milliseconds most);
    // The download's thread is done: nobody waits for an answer any more.
    void downloadEnded();

private:
    void markAnswered();
    std::mutex mutex_;
    std::condition_variable answeredChanged_;
    bool answered_ = false;
    Path part_;
    Spans held_;
    bool running_ = false;
    bool ended_ = false;
    bool cancelled_ = false;
    PartFollower* attached_ = nullptr;
};

// A download on a thread of its own, which this record owns: started at
// once, joined by wait (which gives the package or raises the download's
// failure), or, however the record goes, cancelled through its slot and
// joined.
class BackgroundDownload {
public:
    BackgroundDownload(const HTTP& http, const Artifact& artifact, HWND progressWindow,
                       HWND statusWindow, FollowerSlot& slot, const DownloadOptions& options);
    ~BackgroundDownload();
    BackgroundDownload(const BackgroundDownload&) = delete;
    BackgroundDownload& operator=(const BackgroundDownload&) = delete;
    DownloadedPackage wait();

private:
    FollowerSlot& slot_;
    std::thread thread_;
    std::exception_ptr failure_;
    DownloadedPackage package_;
};

// One attempt: brings the partial file as far as the server allows, on one
// connection that more join while the rate they bring still grows, each
// asking for a share of what no connection has asked for yet. When the
// part is whole, gives the digest of all of it: the bytes as they arrived
// on a lone connection (a kept part hashed first), the follower's digest,
// or the part read once more.
Digest downloadOnce(const HTTP& http, const Artifact& artifact,
                    const Path& partialPath, HWND progressWindow,
                    HWND statusWindow, PartFollower* follower = nullptr,
                    const DownloadOptions& options = DownloadOptions());
