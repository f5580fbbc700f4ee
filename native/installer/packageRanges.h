// Byte ranges of the package fetched into a file at their own offsets:
// what an update takes of the package instead of all of it.
#pragma once

#include "releaseHttp.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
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

// What a range fetch has done so far, and how it waits between attempts.
struct RangeFetch {
    uint64_t total = 0;  // bytes to fetch, for the progress bar
    uint64_t done = 0;
    uint32_t requests = 0;
    HWND progressWindow = nullptr;
    HWND statusWindow = nullptr;
    std::function<void(std::chrono::seconds)> pause;
};

// Reads an answer's body to its end at the transfer floor, handing each
// piece to take; more than limit bytes is Failure 4 "<what> exceeds its
// length", a failed read Failure 3 "<what> read failed", a body below the
// floor Failure 3 "<what> download too slow". Gives the byte count.
uint64_t receiveBody(HINTERNET request, uint64_t limit, const std::string& what,
                     const std::function<void(const char* bytes, DWORD count)>& take);

// The answer to a range request was not that range (a server that ignores
// Range sends the whole file with 200): ranges cannot be had from it.
struct RangesRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Fetches each range from url into the file at the same offset, one
// single-range request each (every server that honours Range answers
// those), on the one session, so that WinHTTP keeps the connection alive
// between them. A request that fails goes on from where its bytes stopped,
// with the download's attempts and pauses. Raises RangesRefused for a
// status other than 206, Failure as the download does otherwise.
void fetchRanges(const HTTP& http, const std::wstring& url, const std::vector<ByteRange>& ranges,
                 HANDLE file, RangeFetch& fetch);
