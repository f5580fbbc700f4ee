// The install while downloading.
#include "workerStream.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "owned.h"
#include "packageDownload.h"
#include "packageHash.h"
#include "workerFiles.h"
#include "workerStaging.h"
#include "workerUnpack.h"
#include "workerZip.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

namespace {

constexpr size_t readChunk = 262144;
// A package of many small files costs its unpacker more than the transfer
// (under Wine every file created is several round trips to its server), so
// helpers unpack the entries that have arrived while the first unpacker is
// behind; beyond three unpackers they mostly wait for that server.
constexpr unsigned maxUnpackers = 3;

// The follower was told to stop: not a failure of its own.
struct Stopped {};

// One thread's wait for the part to grow.
struct Waiter {
    std::condition_variable woken;
    bool waiting = false;
    uint64_t from = 0;  // the bytes it waits for, while it waits
    uint64_t until = 0;
};

// What the download's connections and the follower's threads share: the
// spans the part holds, who waits for which bytes, and whether the threads
// are to stop or the attempt has ended.
struct PartState {
    std::mutex mutex;
    Spans held;
    bool ended = false;
    bool stopping = false;
    std::array<Waiter, maxUnpackers + 1> waiters;  // the hasher's, then the unpackers'
};

// Waits until the part holds [position, until), or the attempt ends; how far
// it holds bytes from position on.
uint64_t awaitBytes(PartState& state, Waiter& waiter, uint64_t position, uint64_t until) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stopping && !state.ended && !covers(state.held, position, until)) {
        waiter.waiting = true;
        waiter.from = position;
        waiter.until = until;
        waiter.woken.wait(lock);
    }
    waiter.waiting = false;
    if (state.stopping) throw Stopped();
    require(covers(state.held, position, position + 1), codeNetwork, "package download truncated");
    return heldFrom(state.held, position);
}

// Under the lock: takes the waiters whose bytes the part now holds off the
// waiting list and says which they are, for wakeUp once the lock is gone.
// Under Wine a wake-up is a round trip to its server, which the receiving
// connections wait for too: a thread is woken only once its bytes are in.
unsigned readyWaiters(PartState& state) {
    unsigned ready = 0;
    for (size_t n = 0; n < state.waiters.size(); ++n) {
        Waiter& waiter = state.waiters[n];
        if (waiter.waiting && covers(state.held, waiter.from, waiter.until)) {
            waiter.waiting = false;
            ready |= 1u << n;
        }
    }
    return ready;
}

void wakeUp(PartState& state, unsigned which) {
    for (size_t n = 0; n < state.waiters.size(); ++n)
        if ((which & (1u << n)) != 0) state.waiters[n].woken.notify_one();
}

// One thread's reads of the part as it grows: a read waits for all the bytes
// it asks for, which the unpacker keeps within the entry it unpacks, unless
// the attempt ends first.
struct PartBytes : PackageBytes {
    HANDLE file;
    PartState& state;
    Waiter& waiter;
    PartBytes(HANDLE file, PartState& state, Waiter& waiter, uint64_t size)
        : PackageBytes(size), file(file), state(state), waiter(waiter) {}

    size_t read(uint64_t offset, void* buffer, size_t count) override {
        const uint64_t available = awaitBytes(state, waiter, offset, offset + count) - offset;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(available, count));
        require(zipRead(file, offset, buffer, want) == want, codeLocal, "package read failed");
        return want;
    }
};

unsigned unpackerCount(size_t entries) {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    // One processor is left to the receive loop and the hash.
    return static_cast<unsigned>(
        std::max<size_t>(1, std::min<size_t>({processors - 1, maxUnpackers, entries})));
}

// Reads the part behind the download on threads of its own, which this
// record owns: a few unpackers, which take the files in the package's
// order, one at a time each, and one that hashes every byte (the whole
// package, and its central directory apart), so that none holds up
// another; all are started for each attempt, ended by finish or stop, and
// stopped at the latest when the record goes. A verdict on the package's
// entries stops the unpackers and is kept for once the package is proven;
// any other failure stops every thread and ends the attempt.
class StreamFollower : public PartFollower {
public:
    StreamFollower(const IndexedPackage& indexed, const Path& installDir, const Path& staging)
        : indexed_(indexed), installDir_(installDir), staging_(staging) {
        for (const PlannedFile& file : indexed.plan.files) order_.push_back(&file);
        std::sort(order_.begin(), order_.end(), [](const PlannedFile* a, const PlannedFile* b) {
            return a->offset < b->offset;
        });
    }
    ~StreamFollower() override { stop(); }

    void start(const Path& part, const Spans& held) override {
        stop();
        // What an earlier attempt staged goes (or is set aside when
        // something holds a file of it): this one unpacks from the part's
        // first byte.
        clearStaging(installDir_, staging_);
        createDirectory(staging_);
        // Made here, so that the unpackers only create files.
        folderFailures_ = makeStagedFolders(staging_, entriesOf(indexed_.plan));
        // A handle for each thread: positioned reads through one handle
        // would take turns.
        unpackerFiles_.clear();
        for (unsigned n = 0; n < unpackerCount(order_.size()); ++n)
            unpackerFiles_.push_back(openPart(part));
        hashFile_ = openPart(part);
        state_.held = held;
        state_.ended = false;
        state_.stopping = false;
        for (Waiter& waiter : state_.waiters) waiter.waiting = false;
        next_ = 0;
        failed_ = false;
        failure_ = nullptr;
        verdict_ = nullptr;
        verdictAt_ = SIZE_MAX;
        started_ = tick();
        try {
            hasher_ = std::thread([this] { guarded([this] { hashPart(state_.waiters[0]); }); });
            for (size_t n = 0; n < unpackerFiles_.size(); ++n)
                unpackers_.emplace_back([this, n] {
                    guarded([&] { unpack(unpackerFiles_[n].get(), state_.waiters[n + 1], n > 0); });
                });
        } catch (...) {
            stop();
            throw;
        }
    }

    void written(uint64_t from, uint64_t to) override {
        unsigned ready = 0;
        {
            const std::lock_guard<std::mutex> lock(state_.mutex);
            addSpan(state_.held, from, to);
            ready = readyWaiters(state_);
        }
        wakeUp(state_, ready);
        if (failed_) rethrowFailure();
    }

    Digest finish() override {
        const uint64_t arrived = tick();
        end(false);
        joinAll();
        if (failure_) std::rethrow_exception(failure_);
        logEvent("install while downloading: " + std::to_string(order_.size()) +
                 " files unpacked as the package arrived in " +
                 std::to_string(millisecondsSince(started_)) + " ms, done " +
                 std::to_string(millisecondsSince(arrived)) + " ms after its last byte");
        return digest_;
    }

    void stop() override {
        if (unpackers_.empty() && !hasher_.joinable()) return;
        end(true);
        joinAll();
    }

    // Parts of the download start at entries, so that an unpacker follows
    // each part.
    std::vector<uint64_t> boundaries() override {
        std::vector<uint64_t> offsets;
        offsets.reserve(order_.size());
        for (const PlannedFile* file : order_) offsets.push_back(file->offset);
        return offsets;
    }

    // Once the package is proven to be the signed one: what the unpackers
    // found wrong with it, if anything, raised.
    void requireSound() const {
        if (verdict_) std::rethrow_exception(verdict_);
    }

private:
    static Handle openPart(const Path& part) {
        Handle file(CreateFileW(part.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        require(static_cast<bool>(file), codeNetwork, "cannot open partial package");
        return file;
    }

    // A stop, once asked for, stays asked for: an end after a failure does
    // not let the other threads run on.
    void end(bool stopping) {
        {
            const std::lock_guard<std::mutex> lock(state_.mutex);
            state_.ended = true;
            state_.stopping = state_.stopping || stopping;
        }
        wakeUp(state_, ~0u);
    }

    void joinAll() {
        for (std::thread& unpacker : unpackers_) unpacker.join();
        unpackers_.clear();
        if (hasher_.joinable()) hasher_.join();
        unpackerFiles_.clear();
        hashFile_.reset();
    }

    // On a connection's thread: the threads are stopped, and joined by the
    // download's own thread when it ends the attempt (several connections
    // may come here at once). The failure was written before failed_ was
    // set, and is read only after.
    [[noreturn]] void rethrowFailure() {
        end(true);
        std::exception_ptr failure;
        {
            const std::lock_guard<std::mutex> lock(failureLock_);
            failure = failure_;
        }
        std::rethrow_exception(failure);
    }

    // Any failure of a thread ends the attempt.
    template <typename Work>
    void guarded(const Work& work) {
        try {
            work();
        } catch (const Stopped&) {
        } catch (...) {
            fail();
        }
    }

    void fail() {
        {
            const std::lock_guard<std::mutex> lock(failureLock_);
            if (!failure_) failure_ = std::current_exception();
        }
        failed_ = true;
        end(true);
    }

    // A verdict on the package's bytes found at the plan's file number at:
    // the one of the first such file counts, as it would in a full install,
    // and the download goes on so that the package is proven before it does.
    void keepVerdict(size_t at) {
        const std::lock_guard<std::mutex> lock(failureLock_);
        if (at < verdictAt_) {
            verdictAt_ = at;
            verdict_ = std::current_exception();
        }
    }

    bool pastVerdict(size_t at) {
        const std::lock_guard<std::mutex> lock(failureLock_);
        return at > verdictAt_;
    }

    void hashPart(Waiter& waiter) {
        const IndexHeader& header = indexed_.header;
        PartBytes bytes(hashFile_.get(), state_, waiter, header.packageSize);
        Sha256 package = newSha256();
        Sha256 directory = newSha256();
        std::vector<unsigned char> buffer(readChunk);
        for (uint64_t position = 0; position < header.packageSize;) {
            const size_t got = bytes.read(
                position, buffer.data(),
                static_cast<size_t>(std::min<uint64_t>(buffer.size(), header.packageSize - position)));
            addToSha256(package, buffer.data(), got);
            if (position + got > header.directoryOffset) {
                const size_t skip = position >= header.directoryOffset
                                        ? 0
                                        : static_cast<size_t>(header.directoryOffset - position);
                addToSha256(directory, buffer.data() + skip, got - skip);
            }
            position += got;
        }
        digest_ = finishSha256(package);
        const Digest checked = finishSha256(directory);
        if (hex(checked.data(), checked.size()) != header.directorySha256) {
            // The package's own central directory is not the one the plan was
            // made from: whether that is the index's fault or the bytes', the
            // package's digest tells.
            logEvent("install while downloading: the central directory differs from the one "
                     "checked; the verdict waits for the whole package");
            try {
                throw IndexDisagrees("the central directory differs from the one checked");
            } catch (...) {
                keepVerdict(0);
            }
        }
    }

    // The next file in the package's order for a helper, once all its
    // bytes are in the part: while the first unpacker keeps up with the
    // download, the file after its own has not arrived whole, and the
    // helpers only wait (their work would slow the receive for nothing).
    // order_.size() when none is left.
    size_t arrivedFile(Waiter& waiter) {
        for (;;) {
            size_t at = next_;
            if (at >= order_.size()) return at;
            const PlannedFile& file = *order_[at];
            awaitBytes(state_, waiter, file.offset, file.offset + file.index.length);
            if (next_.compare_exchange_strong(at, at + 1)) return at;
        }
    }

    // Takes the next file in the package's order until none is left: the
    // first unpacker whatever has arrived of it, a helper only a file that
    // has arrived whole.
    void unpack(HANDLE file, Waiter& waiter, bool helper) {
        PartBytes bytes(file, state_, waiter, indexed_.header.packageSize);
        Unpacker unpacker;
        const auto take = [&] { return helper ? arrivedFile(waiter) : next_++; };
        for (size_t at = take(); at < order_.size(); at = take()) {
            const size_t number = static_cast<size_t>(order_[at] - indexed_.plan.files.data());
            if (!pastVerdict(number)) unpackOne(bytes, *order_[at], number, unpacker);
        }
    }

    // What the package's bytes give for one file: a refusal, a folder or
    // file that cannot be made, or the index found wrong, is a verdict;
    // anything else (a write that fails, a full disk) ends the attempt.
    void unpackOne(PartBytes& bytes, const PlannedFile& planned, size_t number,
                   Unpacker& unpacker) {
        try {
            if (folderFailures_[number]) std::rethrow_exception(folderFailures_[number]);
            unpackStaged(bytes, planned.offset, planned.entry, planned.index, staging_, unpacker);
        } catch (const std::exception& error) {
            if (!isEntryVerdict(error)) throw;
            logVerdict(planned, error);
            keepVerdict(number);
        }
    }

    static void logVerdict(const PlannedFile& planned, const std::exception& error) {
        logEvent("install while downloading: entry " + std::to_string(planned.entry.index + 1) +
                 " (" + utf8Replacing(planned.entry.path) + "): " + error.what() +
                 "; the verdict waits for the whole package");
    }

    const IndexedPackage& indexed_;
    const Path installDir_;
    const Path staging_;
    std::vector<const PlannedFile*> order_;  // the files by offset
    std::vector<Handle> unpackerFiles_;      // a handle each
    Handle hashFile_;                        // the hasher's
    PartState state_;
    std::atomic<size_t> next_{0};            // the next of order_ to take
    std::vector<std::thread> unpackers_;
    std::thread hasher_;
    // The first failure and the first verdict, each written by the thread
    // that found it before it ends; read after the joins.
    std::mutex failureLock_;
    std::exception_ptr failure_;
    std::exception_ptr verdict_;
    size_t verdictAt_ = SIZE_MAX;   // the plan's number of the file it is of
    FolderFailures folderFailures_; // by the plan's number
    std::atomic<bool> failed_{false};
    Digest digest_{};  // the hasher's, read after the joins
    uint64_t started_ = 0;
};

}  // namespace

void installStreamed(const HTTP& http, const Artifact& artifact, IndexedPackage& indexed,
                     const Path& installDir, HWND progressWindow, HWND statusWindow,
                     const DownloadOptions& options) {
    Stager stager;
    stager.stage = [&](const Path& staging) {
        StreamFollower follower(indexed, installDir, staging);
        downloadVerified(http, artifact, progressWindow, statusWindow, &follower, false, options);
        // The package is the signed one: the verdict on its entries is final.
        follower.requireSound();
    };
    executePlan(indexed.plan, stager, installDir);
}

namespace {

// The download came to its end before the follower could join it.
struct JoinedTooLate {};

}  // namespace

bool installStreamedBehind(IndexedPackage& indexed, const Path& installDir, FollowerSlot& slot,
                           BackgroundDownload& download) {
    Stager stager;
    stager.stage = [&](const Path& staging) {
        StreamFollower follower(indexed, installDir, staging);
        // However this ends, the download reaches the follower no more
        // before the follower goes.
        struct Leave {
            FollowerSlot& slot;
            BackgroundDownload& download;
            bool done = false;
            ~Leave() {
                if (done) return;
                slot.cancel();
                try {
                    download.wait();
                } catch (...) {
                }
            }
        } leave{slot, download};
        if (!slot.attach(&follower)) throw JoinedTooLate();
        logEvent("first install: the index is proven, the unpacking follows the download");
        download.wait();
        leave.done = true;
        // The package is the signed one: the verdict on its entries is final.
        follower.requireSound();
    };
    try {
        executePlan(indexed.plan, stager, installDir);
        return true;
    } catch (const JoinedTooLate&) {
        download.wait();
        logEvent("first install: the package came whole before its index");
        return false;
    }
}
