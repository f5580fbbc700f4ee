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
#include "workerZip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace {

constexpr size_t readChunk = 262144;
constexpr size_t inflateChunk = 65536;
// A package of many small files costs its unpacker more than the transfer
// (under Wine every file created is several round trips to its server), so
// helpers unpack the entries that have arrived while the first unpacker is
// behind; beyond three unpackers they mostly wait for that server.
constexpr unsigned maxUnpackers = 3;
constexpr uint32_t localSignature = 0x04034B50;
constexpr uint32_t saturated = 0xFFFFFFFFu;

// Bytes that are not the signed package's end the run as a full install
// ends on them, and the log says which bytes they were.
void requireSigned(bool condition, const std::string& why) {
    if (condition) return;
    logEvent("install while downloading: " + why);
    throw Failure(codeIntegrity, "package size or SHA256 mismatch");
}

uint64_t little(const unsigned char* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

// The follower was told to stop: not a failure of its own.
struct Stopped {};

// One thread's wait for the part to grow.
struct Waiter {
    std::condition_variable woken;
    uint64_t until = UINT64_MAX;  // the count it waits for; UINT64_MAX while it does not wait
};

// What the receive loop and the follower's threads share: how far the part
// is written, who waits for how much, and whether the threads are to stop
// or the attempt has ended.
struct PartState {
    std::mutex mutex;
    uint64_t written = 0;
    bool ended = false;
    bool stopping = false;
    std::array<Waiter, maxUnpackers + 1> waiters;  // the hasher's, then the unpackers'
    // The least count that a thread waits for. Under Wine a wake-up is a
    // round trip to its server, which the receive loop's every read waits
    // for too: the loop wakes a thread only once the part holds its count,
    // and no other thread with it.
    uint64_t awaited = UINT64_MAX;
};

// Waits until the part holds the bytes up to until, or the attempt ends;
// how far it is written, past position.
uint64_t awaitBytes(PartState& state, Waiter& waiter, uint64_t position, uint64_t until) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stopping && !state.ended && state.written < until) {
        // Said again after every wake-up, which may come early.
        waiter.until = until;
        state.awaited = std::min(state.awaited, until);
        waiter.woken.wait(lock);
    }
    waiter.until = UINT64_MAX;
    if (state.stopping) throw Stopped();
    require(state.written > position, codeNetwork, "package download truncated");
    return state.written;
}

// Under the lock: takes the waiters whose counts the part now holds off the
// waiting list and says which they are, for wakeUp once the lock is gone.
unsigned readyWaiters(PartState& state) {
    if (state.written < state.awaited) return 0;
    unsigned ready = 0;
    uint64_t least = UINT64_MAX;
    for (size_t n = 0; n < state.waiters.size(); ++n) {
        Waiter& waiter = state.waiters[n];
        if (waiter.until <= state.written) {
            waiter.until = UINT64_MAX;
            ready |= 1u << n;
        } else {
            least = std::min(least, waiter.until);
        }
    }
    state.awaited = least;
    return ready;
}

void wakeUp(PartState& state, unsigned which) {
    for (size_t n = 0; n < state.waiters.size(); ++n)
        if ((which & (1u << n)) != 0) state.waiters[n].woken.notify_one();
}

// Up to count bytes of the part from position, as far as it is written;
// waits for all count unless the attempt ends first.
size_t readPart(HANDLE file, PartState& state, Waiter& waiter, uint64_t position,
                std::vector<unsigned char>& buffer, uint64_t count) {
    const uint64_t most = std::min<uint64_t>(buffer.size(), count);
    const uint64_t available = awaitBytes(state, waiter, position, position + most) - position;
    const size_t want = static_cast<size_t>(std::min<uint64_t>({buffer.size(), available, count}));
    require(zipRead(file, position, buffer.data(), want) == want, codeLocal, "package read failed");
    return want;
}

// One unpacker's reads of the part, as far as it is written, entry by entry:
// what lies between its entries is skipped unread (the other unpackers read
// it, and the hash), and no read runs past the entry's end, whose bytes are
// all it waits for.
struct PartReader {
    HANDLE file;
    PartState& state;
    Waiter& waiter;
    uint64_t limit = 0;     // the end of the entry being read
    uint64_t position = 0;  // of the first byte not yet read from the file
    std::vector<unsigned char> buffer = std::vector<unsigned char>(readChunk);
    size_t begin = 0;
    size_t end = 0;

    uint64_t consumed() const { return position - (end - begin); }

    void fill() {
        requireSigned(position < limit, "an entry's bytes run past its end in the index");
        const size_t got = readPart(file, state, waiter, position, buffer, limit - position);
        position += got;
        begin = 0;
        end = got;
    }

    // Up to most bytes, at least one, where they stand in the buffer.
    size_t take(size_t most, const unsigned char*& bytes) {
        if (begin == end) fill();
        const size_t count = std::min(most, end - begin);
        bytes = buffer.data() + begin;
        begin += count;
        return count;
    }

    void read(void* out, size_t count) {
        for (size_t done = 0; done < count;) {
            const unsigned char* bytes = nullptr;
            const size_t got = take(count - done, bytes);
            std::memcpy(static_cast<char*>(out) + done, bytes, got);
            done += got;
        }
    }

    void skip(uint64_t count) {
        const size_t buffered = end - begin;
        if (count <= buffered) {
            begin += static_cast<size_t>(count);
            return;
        }
        begin = end;
        position += count - buffered;
    }
};

// The sizes a local header gives, from its ZIP64 field where they are
// saturated.
void localSizes(const std::vector<unsigned char>& extra, uint64_t& size, uint64_t& compressed) {
    if (size != saturated && compressed != saturated) return;
    for (size_t at = 0; at + 4 <= extra.size();) {
        const size_t length = static_cast<size_t>(little(&extra[at + 2], 2));
        if (little(&extra[at], 2) == 1 && length >= 16 && at + 4 + length <= extra.size()) {
            size = little(&extra[at + 4], 8);
            compressed = little(&extra[at + 12], 8);
            return;
        }
        at += 4 + length;
    }
}

// The local header at the entry's offset, held against the index before
// anything of the entry is written.
void checkLocalHeader(PartReader& reader, const Planned& entry, uint64_t number, size_t filesBefore) {
    unsigned char header[30];
    reader.read(header, sizeof header);
    const std::string which = "entry " + std::to_string(number + 1) + " (" +
                              std::to_string(filesBefore) + " files before it)";
    requireSigned(little(header, 4) == localSignature, which + ": no local header at its offset");
    const uint64_t flags = little(header + 6, 2);
    std::vector<unsigned char> rest(static_cast<size_t>(little(header + 26, 2) + little(header + 28, 2)));
    reader.read(rest.data(), rest.size());
    const size_t nameLength = static_cast<size_t>(little(header + 26, 2));
    uint64_t size = little(header + 22, 4);
    uint64_t compressed = little(header + 18, 4);
    localSizes(std::vector<unsigned char>(rest.begin() + static_cast<std::ptrdiff_t>(nameLength), rest.end()),
               size, compressed);
    const uint64_t crc = little(header + 14, 4);
    // With a data descriptor the header may leave the three at zero.
    const bool deferred = (flags & 8) != 0 && crc == 0 && size == 0 && compressed == 0;
    requireSigned((flags & 1) == 0 && little(header + 8, 2) == entry.method &&
                      std::string(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(nameLength)) ==
                          entry.name &&
                      (deferred || (crc == entry.crc && size == entry.size &&
                                    compressed == entry.compressedSize)) &&
                      sizeof header + rest.size() + entry.compressedSize == entry.length,
                  which + ": the local header differs from the index");
}

struct Inflater {
    z_stream stream{};
    bool open = false;
    explicit Inflater(bool deflated) {
        open = deflated && inflateInit2(&stream, -MAX_WBITS) == Z_OK;
        require(open || !deflated, codeLocal, "out of memory");
    }
    ~Inflater() {
        if (open) inflateEnd(&stream);
    }
};

// What one entry has come to so far.
struct Unpacked {
    HANDLE out;
    uint64_t size = 0;
    uLong crc = crc32(0, nullptr, 0);
    Sha256 hash = newSha256();
    DWORD writeError = 0;
};

bool put(Unpacked& unpacked, const Planned& entry, const unsigned char* bytes, size_t count) {
    requireSigned(unpacked.size + count <= entry.size, "an entry inflates beyond its size");
    unpacked.crc = crc32(unpacked.crc, bytes, static_cast<uInt>(count));
    addToSha256(unpacked.hash, bytes, count);
    unpacked.size += count;
    unpacked.writeError = writeFully(unpacked.out, bytes, count);
    return unpacked.writeError == ERROR_SUCCESS;
}

// The entry's compressed bytes, stored or deflated, into the open file;
// false when a write failed.
bool unpackData(PartReader& reader, const Planned& entry, Unpacked& unpacked) {
    Inflater inflater(entry.method == 8);
    std::vector<unsigned char> out(inflateChunk);
    int status = Z_OK;
    for (uint64_t left = entry.compressedSize; left > 0;) {
        const unsigned char* bytes = nullptr;
        const size_t got = reader.take(static_cast<size_t>(std::min<uint64_t>(left, readChunk)), bytes);
        left -= got;
        if (!inflater.open) {
            if (!put(unpacked, entry, bytes, got)) return false;
            continue;
        }
        z_stream& stream = inflater.stream;
        stream.next_in = const_cast<Bytef*>(bytes);
        stream.avail_in = static_cast<uInt>(got);
        do {
            requireSigned(status != Z_STREAM_END, "bytes after an entry's deflated data");
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            status = inflate(&stream, Z_NO_FLUSH);
            requireSigned(status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR,
                          "an entry's deflated data is damaged");
            if (!put(unpacked, entry, out.data(), out.size() - stream.avail_out)) return false;
        } while (stream.avail_in > 0 || (stream.avail_out == 0 && status != Z_STREAM_END));
    }
    requireSigned(!inflater.open || status == Z_STREAM_END, "an entry's deflated data ends early");
    return true;
}

unsigned unpackerCount(size_t entries) {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    // One processor is left to the receive loop and the hash.
    return static_cast<unsigned>(
        std::max<size_t>(1, std::min<size_t>({processors - 1, maxUnpackers, entries})));
}

// Reads the part behind the download on threads of its own, which this
// record owns: a few unpackers, which take the entries in the package's
// order, one at a time each, and one that hashes every byte (the whole
// package, and its central directory apart), so that none holds up
// another; all are started for each attempt, ended by finish or stop, and
// stopped at the latest when the record goes. The first failure of any
// stops the others.
class StreamFollower : public PartFollower {
public:
    StreamFollower(const IndexedPackage& indexed, const Path& staging)
        : indexed_(indexed), staging_(staging), byIndex_(indexed.planned.size(), nullptr) {
        for (const ZipEntry& entry : indexed.entries) byIndex_[entry.index] = &entry;
        for (uint64_t index = 0; index < indexed.planned.size(); ++index) order_.push_back(index);
        std::sort(order_.begin(), order_.end(), [&](uint64_t a, uint64_t b) {
            return indexed.planned[a].offset < indexed.planned[b].offset;
        });
        uint64_t end = 0;
        size_t files = 0;
        for (const uint64_t index : order_) {
            const Planned& entry = indexed.planned[index];
            requireSigned(entry.offset >= end, "entries overlap in the index");
            end = entry.offset + entry.length;
            filesBefore_.push_back(files);
            if (byIndex_[index] != nullptr) ++files;
        }
    }
    ~StreamFollower() override { stop(); }

    void start(const Path& part, uint64_t written) override {
        stop();
        // What an earlier attempt staged goes: this one unpacks from the
        // part's first byte.
        require(removeTree(staging_) && createDirectory(staging_), codeLocal,
                "cannot clear staging folder " + utf8(staging_.wstring()));
        // Made here, so that the unpackers only create files.
        makeStagedFolders(staging_, indexed_.entries);
        // A handle for each thread: positioned reads through one handle
        // would take turns.
        unpackerFiles_.clear();
        for (unsigned n = 0; n < unpackerCount(order_.size()); ++n)
            unpackerFiles_.push_back(openPart(part));
        hashFile_ = openPart(part);
        state_.written = written;
        state_.ended = false;
        state_.stopping = false;
        state_.awaited = UINT64_MAX;
        for (Waiter& waiter : state_.waiters) waiter.until = UINT64_MAX;
        next_ = 0;
        failed_ = false;
        failure_ = nullptr;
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

    void written(uint64_t count) override {
        unsigned ready = 0;
        {
            const std::lock_guard<std::mutex> lock(state_.mutex);
            state_.written = count;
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
        logEvent("install while downloading: " + std::to_string(indexed_.entries.size()) +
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

private:
    static Handle openPart(const Path& part) {
        Handle file(CreateFileW(part.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        require(static_cast<bool>(file), codeNetwork, "cannot open partial package");
        return file;
    }

    // A stop, once asked for, stays asked for: an end after a failure does
    // not let the other thread run on.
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

    [[noreturn]] void rethrowFailure() {
        end(true);  // the other thread, if it still runs
        joinAll();  // the failure is handed over with the joins
        std::rethrow_exception(failure_);
    }

    template <typename Work>
    void guarded(const Work& work) {
        try {
            work();
        } catch (const Stopped&) {
        } catch (...) {
            {
                const std::lock_guard<std::mutex> lock(failureLock_);
                if (!failure_) failure_ = std::current_exception();
            }
            failed_ = true;
            end(true);
        }
    }

    void hashPart(Waiter& waiter) {
        const IndexHeader& header = indexed_.header;
        Sha256 package = newSha256();
        Sha256 directory = newSha256();
        std::vector<unsigned char> buffer(readChunk);
        for (uint64_t position = 0; position < header.packageSize;) {
            const size_t got = readPart(hashFile_.get(), state_, waiter, position, buffer,
                                        header.packageSize - position);
            addToSha256(package, buffer.data(), got);
            if (position + got > header.directoryOffset) {
                const size_t skip = position >= header.directoryOffset
                                        ? 0
                                        : static_cast<size_t>(header.directoryOffset - position);
                addToSha256(directory, buffer.data() + skip, got - skip);
            }
            position += got;
        }
        const Digest checked = finishSha256(directory);
        requireSigned(hex(checked.data(), checked.size()) == header.directorySha256,
                      "the central directory differs from the one checked");
        digest_ = finishSha256(package);
    }

    // The next entry in the package's order for a helper, once all its
    // bytes are in the part: while the first unpacker keeps up with the
    // download, the entry after its own has not arrived whole, and the
    // helpers only wait (their work would slow the receive for nothing).
    // order_.size() when none is left.
    size_t arrivedEntry(Waiter& waiter) {
        for (;;) {
            size_t at = next_;
            if (at >= order_.size()) return at;
            const Planned& entry = indexed_.planned[order_[at]];
            awaitBytes(state_, waiter, entry.offset, entry.offset + entry.length);
            if (next_.compare_exchange_strong(at, at + 1)) return at;
        }
    }

    // Takes the next entry in the package's order until none is left: the
    // first unpacker whatever has arrived of it, a helper only an entry
    // that has arrived whole. The entries are apart (checked when the
    // record was made), so each one's bytes are one thread's alone.
    void unpack(HANDLE file, Waiter& waiter, bool helper) {
        PartReader reader{file, state_, waiter};
        const auto take = [&] { return helper ? arrivedEntry(waiter) : next_++; };
        for (size_t at = take(); at < order_.size(); at = take()) {
            const uint64_t index = order_[at];
            const Planned& entry = indexed_.planned[index];
            reader.skip(entry.offset - reader.consumed());
            reader.limit = entry.offset + entry.length;
            checkLocalHeader(reader, entry, index, filesBefore_[at]);
            if (byIndex_[index] == nullptr) {
                reader.skip(entry.compressedSize);  // a folder: made with the files in it
                continue;
            }
            stage(reader, entry, *byIndex_[index]);
        }
    }

    void stage(PartReader& reader, const Planned& entry, const ZipEntry& file) {
        Handle out = createStagedFile(staging_, file);
        Unpacked unpacked{out.get()};
        const bool written = unpackData(reader, entry, unpacked);
        if (written) requireSigned(unpacked.size == entry.size, "an entry inflates short of its size");
        closeStaged(out, written, unpacked.writeError, file, staging_);
        const Digest digest = finishSha256(unpacked.hash);
        requireSigned(unpacked.crc == entry.crc && digest == entry.sha256,
                      "entry " + std::to_string(file.index + 1) + " differs from the index");
    }

    const IndexedPackage& indexed_;
    const Path staging_;
    std::vector<const ZipEntry*> byIndex_;
    std::vector<uint64_t> order_;       // the entries by offset
    std::vector<size_t> filesBefore_;   // for each of order_, the files before it
    std::vector<Handle> unpackerFiles_; // a handle each
    Handle hashFile_;                   // the hasher's
    PartState state_;
    std::atomic<size_t> next_{0};       // the next of order_ to take
    std::vector<std::thread> unpackers_;
    std::thread hasher_;
    // The first failure, written by the thread that failed before it ends;
    // read after the joins.
    std::mutex failureLock_;
    std::exception_ptr failure_;
    std::atomic<bool> failed_{false};
    Digest digest_{};  // the hasher's, read after the joins
    uint64_t started_ = 0;
};

}  // namespace

void installStreamed(const HTTP& http, const Artifact& artifact, IndexedPackage& indexed,
                     const Path& installDir, HWND progressWindow, HWND statusWindow) {
    StagingOptions options;
    options.extract = [&](const Path& staging) {
        StreamFollower follower(indexed, staging);
        const DownloadedPackage downloaded =
            downloadVerified(http, artifact, progressWindow, statusWindow, &follower);
        if (!downloaded.checked) return;  // every entry staged and proven as it came
        // A package kept whole from an earlier run, proven again: unpacked
        // from it as a full install would.
        ZipArchive archive(downloaded.checked.get());
        extractAll(archive, validateZip(archive), staging);
    };
    stageAndSwap(*indexed.archive, indexed.entries, installDir, options);
}
