// Byte ranges of the package fetched into a file of the run's own: what an
// update takes of the package instead of all of it.
#pragma once

#include "entryPath.h"
#include "owned.h"
#include "releaseHttp.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct ByteRange {
    uint64_t offset;
    uint64_t length;
};

// The ranges in order of their offsets, those apart by at most gap bytes
// joined into one (the bytes between are fetched too).
std::vector<ByteRange> mergeRanges(std::vector<ByteRange> ranges, uint64_t gap);

uint64_t totalLength(const std::vector<ByteRange>& ranges);

// Fetched ranges kept one after another in a file of the run's own that
// goes when it is closed (createRunFile): only what was fetched takes room,
// on any volume, and nothing of it outlives the run.
struct RangeStore {
    struct Stored {
        uint64_t offset;  // in the package
        uint64_t length;
        uint64_t at;      // in the file
    };
    Handle file;
    Path folder;                // for a full disk's message
    std::vector<Stored> stored;  // by offset
    uint64_t end = 0;
};

// A new store in the folder of the given file name.
RangeStore newRangeStore(const Path& beside);

// Up to count of the package's bytes from offset, where one stored range
// holds them; 0 where none does.
size_t readStored(const RangeStore& store, uint64_t offset, void* buffer, size_t count);

// What the range fetches of one run have done, and how they wait between
// attempts. The attempts of all of them share the download's budget: six
// in all, with its pauses.
struct RangeFetch {
    uint64_t total = 0;  // bytes to fetch, for the progress bar
    uint64_t done = 0;
    uint32_t requests = 0;
    int failures = 0;
    HWND progressWindow = nullptr;
    HWND statusWindow = nullptr;
    std::function<void(std::chrono::seconds)> pause;
    // At most this many connections at once, for many ranges (each new one
    // pays its handshake: they pay where ranges are many and the line far).
    int connections = 4;
    // The counters above, when several connections fetch at once.
    std::mutex mutex;
};

// Reads an answer's body to its end at the transfer floor, handing each
// piece to take; more than limit bytes is Failure 4 "<what> exceeds its
// length", a failed read Failure 3 "<what> read failed" with the Windows
// error, a body below the floor Failure 3 "<what> download too slow". Gives
// the byte count.
uint64_t receiveBody(HINTERNET request, uint64_t limit, const std::string& what,
                     const std::function<void(const char* bytes, DWORD count)>& take);

// Ranges cannot be had from this host as they should: its answer is not the
// range (a server that ignores Range sends the whole file with 200), a
// request stalled (a time-out, or below the transfer floor), or the
// attempts of the run are spent. The run takes the full download instead.
struct RangesRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Fetches each range from url into the store, one single-range request each
// (every server that honours Range answers those), on the one session, so
// that WinHTTP keeps its connections alive between them: one connection for
// a few ranges, more for many (fetch.connections at most; one the host
// refuses stops and leaves its ranges to the others). arrived, when given,
// is called on the caller's thread with each range, in order, once all its
// bytes are in the store. A request that is cut goes on from where its
// bytes stopped, within the run's budget. Raises RangesRefused as said,
// Failure 5 when the store cannot be written.
void fetchRanges(const HTTP& http, const std::wstring& url, const std::vector<ByteRange>& ranges,
                 RangeStore& store, RangeFetch& fetch,
                 const std::function<void(const ByteRange&)>& arrived = nullptr);
