// The resumable package download into the user's temporary folder.
#include "packageDownload.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "owned.h"
#include "packageHash.h"
#include "windowProgress.h"
#include "workerFiles.h"
#include "workerZip.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr DWORD downloadChunk = 65536;
constexpr auto reportInterval = std::chrono::milliseconds(150);

// The partial file of an earlier attempt, open for appending, when it is a
// plain file of its own no longer than the package: appending to a hard
// link or a link would write into a file elsewhere. Anything else at the
// name is removed when it can be (a link as a link; under Wine a host link
// stays, for the new part to replace as a link), and the download starts
// from nothing. offset is the number of bytes kept.
Handle keptPartial(const Path& path, uint64_t packageSize, uint64_t& offset) {
    offset = 0;
    Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    LARGE_INTEGER size{};
    const bool own = file && isOwnPlainFile(file.get(), path.c_str()) &&
                     GetFileSizeEx(file.get(), &size);
    LARGE_INTEGER end{};
    if (own && static_cast<uint64_t>(size.QuadPart) <= packageSize &&
        SetFilePointerEx(file.get(), end, nullptr, FILE_END)) {
        offset = static_cast<uint64_t>(size.QuadPart);
        return file;
    }
    file.reset();
    removeEntry(path);
    return {};
}

// The size of what stands at the path when it is a plain file; 0 otherwise.
uint64_t plainFileSize(const Path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Stops the attempt's follower however the attempt ends; after finish, the
// stop finds it ended already.
struct FollowerStop {
    PartFollower* follower;
    ~FollowerStop() {
        if (follower != nullptr) follower->stop();
    }
};

}  // namespace

Path packageFolder() {
    const Path usual = downloadFolder();
    const Path folder = ownFolderAt(usual, [](const Path& passed, const std::string& why) {
        logEvent("download folder " + utf8Replacing(passed.wstring()) + " cannot be used: " + why);
    });
    if (folder.empty())
        throw Failure(codeLocal, "no usable download folder beside " + utf8Replacing(usual.wstring()));
    if (folder != usual) logEvent("download folder: using " + utf8Replacing(folder.wstring()));
    return folder;
}

Path packagePath(const Artifact& artifact) {
    return packageFolder() /
           utf16("TarnwickLauncher-" + artifact.version + "-windows-" + artifact.arch + ".zip");
}

namespace {

// One connection of a parted download and the span it brings: from next to
// end, which a split lowers (the connection then stops there and closes).
struct Part {
    bool takenBack = false;  // refused, and its span given back
    uint64_t next = 0;
    uint64_t end = 0;
    // Where its request ends: a part that reaches it reads its answer to
    // the end, so that the connection can carry the next request.
    uint64_t asked = 0;
    bool first = false;       // its request is the attempt's first, made before it runs
    bool openEnded = false;   // asks for the rest of the file, and stops at end
    // The part whose second half this one takes over once the host has
    // answered its range: until then that part runs on to its own end.
    struct Part* from = nullptr;
    uint64_t sourceEnd = 0;  // the source's end when it was split
    bool running = false;
    bool refused = false;  // the host would not give it as a range
    std::exception_ptr failure;
    HTTP::Response response;
    std::thread thread;
};

// The attempt's connections, each on a thread of its own that this record
// owns and joins however the attempt ends; what they share is under mutex.
// The caller's thread watches them: it adds a connection while the rate
// still grows, gives a refused part's rest to the next free connection,
// keeps the spans file, reports progress and ends the attempt at the first
// failure.
class PartedDownload {
public:
    PartedDownload(const HTTP& http, const Artifact& artifact, const Path& part,
                   PartFollower* follower, const DownloadOptions& options, HWND progressWindow,
                   HWND statusWindow)
        : http_(http), artifact_(artifact), part_(part), follower_(follower), options_(options),
          progressWindow_(progressWindow), statusWindow_(statusWindow) {}

    ~PartedDownload() { stopAll(); }

    // Runs the attempt with the first part's answer in hand; gives whether
    // the inline hash still holds every byte in order.
    bool run(Spans held, HTTP::Response first, uint64_t firstFrom, Sha256* inlineHash) {
        held_ = std::move(held);
        inlineHash_ = inlineHash;
        pending_ = missingSpans(held_, artifact_.size);
        const ByteSpan span = takePending(firstFrom);
        Part& part = addPart(span.begin, span.end, true);
        part.response = std::move(first);
        launch(part);
        supervise();
        return inlineHash_ != nullptr;
    }

    // The most connections that ran at once.
    uint64_t connections() const { return most_; }

private:
    // The pending span that starts at from, taken off the list.
    ByteSpan takePending(uint64_t from) {
        for (auto span = pending_.begin(); span != pending_.end(); ++span) {
            if (span->begin != from) continue;
            const ByteSpan taken = *span;
            pending_.erase(span);
            return taken;
        }
        throw Failure(codeNetwork, "package download truncated");
    }

    Part& addPart(uint64_t begin, uint64_t end, bool first) {
        parts_.push_back(std::make_unique<Part>());
        Part& part = *parts_.back();
        part.next = begin;
        part.end = end;
        part.asked = end;
        part.first = first;
        part.running = true;
        return part;
    }

    // Called before any connection runs, or by the supervising thread with
    // the lock held.
    void launch(Part& part) {
        ++connections_;
        most_ = std::max<uint64_t>(most_, running());
        try {
            part.thread = std::thread([this, &part] { fetch(part); });
        } catch (...) {
            part.running = false;
            part.failure = std::current_exception();
        }
    }

    // Every connection ends: one blocked in a read has its own connection
    // cut under it, so that nothing waits out a time-out.
    void stopAll() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            for (const auto& part : parts_)
                if (part->running) cutConnectionOf(part->response.request.get());
        }
        for (const auto& part : parts_)
            if (part->thread.joinable()) part->thread.join();
    }

    // One connection's work: its request (the first one's is made), then
    // its bytes into the part at their offsets, through a handle of its own.
    void fetch(Part& part) {
        try {
            if (!part.first) request(part);
            if (!part.refused) receive(part);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            part.failure = std::current_exception();
        }
        HTTP::Response closed;
        const std::lock_guard<std::mutex> lock(mutex_);
        // A connection that stops at a split closes with the rest unread.
        closed = std::move(part.response);
        part.running = false;
        changed_.notify_all();
    }

    void request(Part& part) {
        uint64_t from = 0;
        uint64_t to = 0;
        bool openEnded = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            from = part.next;
            to = part.end;
            openEnded = part.openEnded;
        }
        HTTP::Response response;
        try {
            response = openEnded ? http_.get(utf16(artifact_.url), from)
                                 : http_.get(utf16(artifact_.url), from, to - from);
        } catch (const Failure& failure) {
            // The host will not take another connection now.
            if (failure.code != codeNetwork) throw;
            logFailure("download: another connection from " + std::to_string(from), failure);
            refuse(part);
            return;
        }
        if (response.status != 206) {
            logEvent("download: another connection from " + std::to_string(from) +
                     " answered with status " + std::to_string(response.status) +
                     ": the download keeps to the connections it has");
            refuse(part);
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        part.response = std::move(response);
    }

    void refuse(Part& part) {
        const std::lock_guard<std::mutex> lock(mutex_);
        part.refused = true;
        // A split's source runs on to its end: nothing of the span is lost.
        if (part.from != nullptr) {
            part.next = part.end;
            splitting_ = false;
        }
        part.from = nullptr;
    }

    // Under the lock, at a split part's first bytes (the host really gives
    // the range, not only its headers): its source stops where it starts,
    // unless it has come that far already. False when the split is given up.
    bool takeOver(Part& part) {
        if (part.from == nullptr) return true;
        Part& source = *part.from;
        part.from = nullptr;
        splitting_ = false;
        if (source.running && source.next < part.next && source.end == part.sourceEnd) {
            source.end = part.next;
            // What neither takes is shared out as connections come free.
            if (part.end < part.sourceEnd) addSpan(pending_, part.end, part.sourceEnd);
            return true;
        }
        part.next = part.end;  // nothing left for it
        return false;
    }

    void receive(Part& part) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (part.next >= part.end) return;
        }
        Handle file(CreateFileW(part_.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        requireWindows(static_cast<bool>(file), codeNetwork, "cannot open partial package");
        std::vector<char> buffer(downloadChunk);
        TransferFloor floor = transferFloor(std::chrono::steady_clock::now());
        for (;;) {
            DWORD read = 0;
            requireWindows(readArrived(part.response.request.get(), buffer.data(), downloadChunk, read),
                           codeNetwork, "package read failed");
            uint64_t at = 0;
            uint64_t take = 0;
            bool last = false;
            bool hashing = false;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
                if (read == 0) {
                    require(part.next >= part.end, codeNetwork, "package download truncated");
                    return;
                }
                if (!takeOver(part)) return;
                at = part.next;
                take = std::min<uint64_t>(read, part.end - part.next);
                last = part.end == artifact_.size;
                hashing = part.first && inlineHash_ != nullptr;
            }
            // Bytes past a split are the next connection's; past the
            // package's end, no signed package has them.
            require(take == read || !last, codeIntegrity, "package exceeds signed size");
            if (writeAt(file.get(), at, buffer.data(), static_cast<size_t>(take)) != take) {
                const DWORD error = GetLastError();
                requireDiskSpace(error, part_.parent_path());
                throw Failure(codeNetwork, "package disk write failed", error);
            }
            if (hashing) addToSha256(*inlineHash_, buffer.data(), static_cast<size_t>(take));
            bool done = false;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                addSpan(held_, at, at + take);
                part.next = at + take;
                // A part cut short by a split, or answered past what it
                // asked, stops; one that reached the end of its range reads
                // on to the end of the answer. The last part's byte past
                // the package's is refused above, not left unread.
                done = part.next >= part.end && (part.end < part.asked || take < read);
            }
            if (follower_ != nullptr) follower_->written(at, at + take);
            require(keepsUp(floor, read, std::chrono::steady_clock::now()), codeNetwork,
                    "package download too slow");
            if (done) return;  // split: the rest is another connection's
        }
    }

    // Under the lock: a connection beside the first that failed on the
    // network gives its rest back (the download keeps to the ones it has),
    // up to a few times; true when the attempt must end on it instead.
    bool endsTheAttempt(Part& part, GrowthState& growth) {
        if (part.first || takenBackFailures_ >= 2) return true;
        try {
            std::rethrow_exception(part.failure);
        } catch (const Failure& failure) {
            if (failure.code != codeNetwork) return true;
        } catch (...) {
            return true;
        }
        ++takenBackFailures_;
        if (part.from != nullptr) {  // a split not taken over: its source goes on
            part.from = nullptr;
            splitting_ = false;
        } else if (part.next < part.end) {
            addSpan(pending_, part.next, part.end);
        }
        part.failure = nullptr;
        part.takenBack = true;
        growth.full = true;
        growth.connections = std::max<int>(1, static_cast<int>(running()));
        logEvent("download: a connection beside the first failed; the download keeps to the "
                 "connections it has");
        return false;
    }

    // The caller's thread while the connections run.
    void supervise() {
        using Clock = std::chrono::steady_clock;
        GrowthState growth;
        growth.changed = Clock::now();
        std::vector<std::pair<Clock::time_point, uint64_t>> samples;
        auto lastReport = Clock::now();
        auto lastSpans = Clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait_for(lock, std::chrono::milliseconds(250));
            for (const auto& part : parts_)
                if (part->failure && !part->running && endsTheAttempt(*part, growth)) {
                    const std::exception_ptr failure = part->failure;
                    lock.unlock();
                    saveSpans();
                    std::rethrow_exception(failure);
                }
            takeBackRefused(growth);
            const bool whole = covers(held_, 0, artifact_.size);
            if (whole && running() == 0) return;
            // Whole already: a connection still waiting for its first bytes
            // has nothing to bring.
            if (whole) {
                for (const auto& part : parts_)
                    if (part->running) cutConnectionOf(part->response.request.get());
                continue;
            }
            startPending(growth);
            require(whole || running() > 0 || !pending_.empty(), codeNetwork,
                    "package download truncated");
            // A connection that has brought its part hands its place on, so
            // that the download keeps the connections it grew to up to its
            // last bytes: the shares taken first are the largest, and on a
            // host that caps each connection one of them would end alone.
            if (!splitting_ && pending_.empty() &&
                running() < static_cast<size_t>(growth.connections)) {
                Part* widest = widestPart();
                if (widest != nullptr) split(*widest, growth.connections, lock);
            }
            const auto now = Clock::now();
            const uint64_t held = heldBytes(held_);
            samples.emplace_back(now, held);
            while (samples.size() > 2 && now - samples[1].first >= std::chrono::seconds(2))
                samples.erase(samples.begin());
            if (now - lastReport > reportInterval) {
                lock.unlock();
                progress(held, artifact_.size, progressWindow_, statusWindow_);
                lock.lock();
                lastReport = now;
            }
            const double seconds =
                std::chrono::duration<double>(now - samples.front().first).count();
            if (seconds >= 1.0) {
                const double rate = static_cast<double>(held - samples.front().second) / seconds;
                Part* widest = widestPart();
                const uint64_t rest = std::max(widest != nullptr ? widest->end - widest->next : 0,
                                               heldBytes(pending_));
                // One split at a time: its source is not split again before
                // the host has answered the new connection. Once bytes wait
                // to be shared out, a new connection takes a share of them
                // instead (startPending): no running part is cut.
                if (!splitting_ && addConnection(options_.growth, growth, rate, now, rest) &&
                    pending_.empty() && widest != nullptr)
                    split(*widest, growth.connections, lock);
            }
            if (connections_ > 1 && now - lastSpans > std::chrono::seconds(1)) {
                const Spans spans = held_;
                lock.unlock();
                writeSpans(part_, spans, artifact_.size);
                lock.lock();
                lastSpans = now;
            }
        }
    }

    size_t running() const {
        size_t count = 0;
        for (const auto& part : parts_) count += part->running ? 1 : 0;
        return count;
    }

    Part* widestPart() {
        Part* widest = nullptr;
        for (const auto& part : parts_)
            if (part->running && part->end > part->next &&
                (widest == nullptr || part->end - part->next > widest->end - widest->next))
                widest = part.get();
        return widest;
    }

    // A new connection asks for the second half of the part with the most to
    // come; the part stops there once the host answers it (request). The
    // spans file is written first: from then on the part may have holes.
    void split(Part& part, int connections, std::unique_lock<std::mutex>& lock) {
        const std::vector<uint64_t> cuts = boundaries();
        const uint64_t at = splitPoint(part.next, part.end, cuts, options_.growth.least) == 0
                                ? 0
                                : shareEnd(part.next, part.end, part.end - part.next, connections,
                                           cuts, options_.growth.least);
        if (at == 0 || at >= part.end) return;
        const uint64_t end =
            shareEnd(at, part.end, part.end - at, connections, cuts, options_.growth.least);
        // A lone connection's inline hash no longer sees the bytes in order.
        inlineHash_ = nullptr;
        const Spans spans = held_;
        lock.unlock();
        writeSpans(part_, spans, artifact_.size);
        logEvent("download: connection " + std::to_string(connections_ + 1) + " for bytes " +
                 std::to_string(at) + " to " + std::to_string(end));
        lock.lock();
        Part& added = addPart(at, end, false);
        added.from = &part;
        added.sourceEnd = part.end;
        splitting_ = true;
        launch(added);
    }

    // A part the host refused: the download keeps to the connections it
    // has, and what the part was to bring (a span of an earlier attempt's
    // holes) comes on one that asks for the rest of the file.
    void takeBackRefused(GrowthState& growth) {
        for (auto part = parts_.begin(); part != parts_.end();) {
            Part& refused = **part;
            ++part;
            if (refused.running || !refused.refused || refused.takenBack) continue;
            refused.takenBack = true;
            if (refused.next < refused.end) addSpan(pending_, refused.next, refused.end);
            growth.full = true;
            growth.connections = std::max<int>(1, static_cast<int>(running()));
            refusedOnce_ = true;
        }
    }

    // A span still to come goes to a new connection while fewer run than
    // the download has grown to.
    void startPending(const GrowthState& growth) {
        while (!pending_.empty() && running() < static_cast<size_t>(std::max(growth.connections, 1))) {
            const ByteSpan span = pending_.front();
            // Shared out among several connections; after a refusal the one
            // connection takes each span whole, as the host took it.
            const uint64_t end = growth.connections > 1 && !refusedOnce_
                                     ? shareEnd(span.begin, span.end, heldBytes(pending_),
                                                growth.connections, boundaries(),
                                                options_.growth.least)
                                     : span.end;
            if (end < span.end) {
                pending_.front().begin = end;
            } else {
                pending_.erase(pending_.begin());
            }
            Part& part = addPart(span.begin, end, false);
            part.openEnded = refusedOnce_;
            if (part.openEnded) part.asked = artifact_.size;
            logEvent("download: connection " + std::to_string(connections_ + 1) + " for bytes " +
                     std::to_string(span.begin) + " to " + std::to_string(end));
            launch(part);
        }
    }

    std::vector<uint64_t> boundaries() const {
        const std::vector<uint64_t> followed =
            follower_ != nullptr ? follower_->boundaries() : std::vector<uint64_t>{};
        return followed.empty() ? options_.boundaries : followed;
    }

    void saveSpans() {
        Spans spans;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            spans = held_;
        }
        if (connections_ > 1) writeSpans(part_, spans, artifact_.size);
    }

    const HTTP& http_;
    const Artifact& artifact_;
    const Path part_;
    PartFollower* const follower_;
    const DownloadOptions& options_;
    const HWND progressWindow_;
    const HWND statusWindow_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Part>> parts_;
    Spans held_;
    Spans pending_;
    bool stopping_ = false;
    bool refusedOnce_ = false;
    bool splitting_ = false;
    int takenBackFailures_ = 0;
    Sha256* inlineHash_ = nullptr;  // the first connection's, while it is alone
    uint64_t connections_ = 0;  // parts started
    uint64_t most_ = 0;
};

}  // namespace

Digest downloadOnce(const HTTP& http, const Artifact& artifact, const Path& partialPath,
                    HWND progressWindow, HWND statusWindow, PartFollower* follower,
                    const DownloadOptions& options) {
    uint64_t offset = 0;
    Handle file = keptPartial(partialPath, artifact.size, offset);
    // What earlier attempts left: the spans file of a parted one, else the
    // part's own length.
    Spans held = file ? readSpans(partialPath, artifact.size) : Spans{};
    if (held.empty() && offset != 0) held.push_back(ByteSpan{0, offset});
    if (!file) removeEntry(spansPath(partialPath));
    const Spans missing = missingSpans(held, artifact.size);
    if (!held.empty())
        logEvent("download: resuming at " + std::to_string(missing.empty() ? artifact.size : missing.front().begin) +
                 " of " + std::to_string(artifact.size) + " bytes (" +
                 std::to_string(heldBytes(held)) + " held in " + std::to_string(held.size()) +
                 " spans)");

    const FollowerStop stop{follower};
    Sha256 hash = newSha256();
    const uint64_t started = tick();
    const uint64_t from = missing.empty() ? artifact.size : missing.front().begin;
    // The first connection asks for the rest from the first byte missing
    // (a whole part asks from its end, which the server answers with 416);
    // later ones each for a span.
    HTTP::Response response = missing.size() <= 1
                                  ? http.get(utf16(artifact.url), from)
                                  : http.get(utf16(artifact.url), from, missing.front().end - from);
    if (response.status == 416 && missing.empty()) {
        logEvent("download: the kept part is already whole");
        requireWindows(static_cast<bool>(file), codeIntegrity,
                       "package cannot be opened for SHA256");
        if (follower != nullptr) {
            follower->start(partialPath, held);
            return follower->finish();
        }
        addFileToSha256(hash, file.get());
        return finishSha256(hash);
    }
    const bool whole = response.status == 200;
    require(whole || (response.status == 206 && from != 0), codeNetwork,
            "package HTTP " + std::to_string(response.status));
    // A whole body goes into a new file: nothing at the name is written
    // through, and nothing kept counts.
    if (whole) {
        file.reset();
        held.clear();
        removeEntry(spansPath(partialPath));
        file = createNewFile(partialPath, FILE_SHARE_READ | FILE_SHARE_WRITE);
    }
    requireWindows(static_cast<bool>(file), codeNetwork, "cannot open partial package");
    // A lone connection that continues the part from its start hashes the
    // bytes as they come, after the kept ones.
    const bool inOrder = follower == nullptr && (whole || (missing.size() == 1 && held.size() == 1));
    if (inOrder && !whole) addFileToSha256(hash, file.get());
    file.reset();
    if (follower != nullptr) follower->start(partialPath, held);
    PartedDownload download(http, artifact, partialPath, follower, options, progressWindow,
                            statusWindow);
    const bool hashed = download.run(held, std::move(response), whole ? 0 : from,
                                     inOrder ? &hash : nullptr);
    progress(artifact.size, artifact.size, progressWindow, statusWindow);
    logEvent("download: status " + std::to_string(whole ? 200 : 206) + ", " +
             std::to_string(artifact.size - heldBytes(held)) + " bytes in " +
             std::to_string(millisecondsSince(started)) + " ms on " +
             std::to_string(download.connections()) + " connections");
    removeEntry(spansPath(partialPath));
    if (follower != nullptr) return follower->finish();
    if (hashed) return finishSha256(hash);
    // The bytes came out of order: the part is read once more.
    Handle again(CreateFileW(partialPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                             nullptr));
    requireWindows(static_cast<bool>(again), codeNetwork, "cannot open partial package");
    Sha256 reread = newSha256();
    addFileToSha256(reread, again.get());
    return finishSha256(reread);
}

void FollowerSlot::start(const Path& part, const Spans& held) {
    const std::lock_guard<std::mutex> lock(mutex_);
    part_ = part;
    held_ = held;
    running_ = true;
    markAnswered();
    if (attached_ != nullptr) attached_->start(part, held);
}

// Under the lock.
void FollowerSlot::markAnswered() {
    answered_ = true;
    answeredChanged_.notify_all();
}

void FollowerSlot::waitForAnswer(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(mutex_);
    answeredChanged_.wait_for(lock, most, [this] { return answered_; });
}

void FollowerSlot::downloadEnded() {
    const std::lock_guard<std::mutex> lock(mutex_);
    markAnswered();
}

void FollowerSlot::written(uint64_t from, uint64_t to) {
    // The follower's calls stay under the lock, so that attach never meets
    // one half done.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) throw DownloadGivenUp();
    addSpan(held_, from, to);
    if (attached_ != nullptr) attached_->written(from, to);
}

Digest FollowerSlot::finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    if (attached_ != nullptr) return attached_->finish();
    ended_ = true;
    // Nobody read the part behind the download: it is read once more.
    Handle file(CreateFileW(part_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    requireWindows(static_cast<bool>(file), codeNetwork, "cannot open partial package");
    Sha256 hash = newSha256();
    addFileToSha256(hash, file.get());
    return finishSha256(hash);
}

void FollowerSlot::stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    markAnswered();
    if (attached_ != nullptr) attached_->stop();
}

bool FollowerSlot::attach(PartFollower* follower) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || cancelled_) return false;
    attached_ = follower;
    if (running_) follower->start(part_, held_);
    return true;
}

std::vector<uint64_t> FollowerSlot::boundaries() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return attached_ != nullptr ? attached_->boundaries() : std::vector<uint64_t>{};
}

void FollowerSlot::cancel() {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    // The follower is about to go: nothing reaches it from here on.
    if (attached_ != nullptr && running_) attached_->stop();
    attached_ = nullptr;
}

BackgroundDownload::BackgroundDownload(const HTTP& http, const Artifact& artifact,
                                       HWND progressWindow, HWND statusWindow, FollowerSlot& slot,
                                       const DownloadOptions& options)
    : slot_(slot) {
    thread_ = std::thread([this, &http, &artifact, progressWindow, statusWindow, &options] {
        try {
            package_ = downloadVerified(http, artifact, progressWindow, statusWindow, &slot_, false,
                                        options);
        } catch (...) {
            failure_ = std::current_exception();
        }
        slot_.downloadEnded();
    });
}

BackgroundDownload::~BackgroundDownload() {
    if (!thread_.joinable()) return;
    slot_.cancel();
    thread_.join();
}

DownloadedPackage BackgroundDownload::wait() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(package_);
}

namespace {

Handle reusablePackage(const Path& package, const Artifact& artifact) {
    const uint64_t started = tick();
    Handle file(CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    try {
        requireWindows(static_cast<bool>(file), codeIntegrity,
                       "package cannot be opened for SHA256");
        checkFile(file.get(), artifact.size, artifact.sha256);
        logEvent("download: reusing the verified package " + utf8Replacing(package.wstring()) +
                 ", size and SHA-256 checked in " + std::to_string(millisecondsSince(started)) +
                 " ms");
        return file;
    } catch (const std::exception& error) {
        if (GetFileAttributesW(package.c_str()) != INVALID_FILE_ATTRIBUTES)
            logEvent("download: the kept package is not the signed one (" +
                     std::string(error.what()) + "): downloading it again");
    }
    return {};
}

}  // namespace

Handle keptPackage(const Artifact& artifact) {
    return reusablePackage(packagePath(artifact), artifact);
}

DownloadedPackage downloadVerified(const HTTP& http, const Artifact& artifact,
                                   HWND progressWindow, HWND statusWindow,
                                   PartFollower* follower, bool reuseKept,
                                   const DownloadOptions& options) {
    const Path package = packagePath(artifact);
    const Path folder = package.parent_path();

    Handle kept = reuseKept ? reusablePackage(package, artifact) : Handle();
    if (kept) return DownloadedPackage{package, std::move(kept)};

    Path partial = package;
    partial += L".part";
    const uint64_t toCome = artifact.size - std::min(artifact.size, plainFileSize(partial));
    logFreeSpace(folder, requireFreeSpace(folder, toCome), toCome);
    for (uint64_t pause = 2;; pause += 2) {
        try {
            const Digest digest =
                downloadOnce(http, artifact, partial, progressWindow, statusWindow, follower, options);
            requireMatch(digest, artifact.size, artifact.size, artifact.sha256);
            requireWindows(moveIntoPlace(partial, package), codeLocal,
                           "cannot replace downloaded package");
            return DownloadedPackage{package, Handle()};
        } catch (const Failure& failure) {
            // A network failure keeps what has arrived for the next attempt;
            // bytes that contradict the signed size or digest are dropped. A
            // full disk is not going to empty itself between attempts: it
            // ends the download at once, keeping what it took.
            logFailure("download attempt " + std::to_string(pause / 2), failure);
            if (failure.code == codeIntegrity && !removeEntry(partial))
                throw std::runtime_error("cannot remove refused download");
            if (failure.code == codeLocal || pause >= 12) throw;
        }
        logEvent("pause " + std::to_string(pause) + " s before the next attempt");
        std::this_thread::sleep_for(std::chrono::seconds(pause));
    }
}
