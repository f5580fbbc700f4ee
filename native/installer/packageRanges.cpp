// Byte ranges of the package, fetched with the download's client and rules.
#include "packageRanges.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "windowProgress.h"
#include "workerZip.h"

#include <algorithm>
#include <thread>

namespace {

constexpr DWORD rangeChunk = 65536;
constexpr int maxAttempts = 6;
constexpr auto reportInterval = std::chrono::milliseconds(150);

// One request for the rest of a range: how many of its bytes it brought.
uint64_t fetchOnce(const HTTP& http, const std::wstring& url, const ByteRange& range,
                   HANDLE file, RangeFetch& fetch, std::vector<char>& buffer) {
    ++fetch.requests;
    uint64_t count = 0;
    try {
        HTTP::Response response = http.get(url, range.offset, range.length);
        if (response.status != 206)
            throw RangesRefused("range request answered with status " +
                                std::to_string(response.status));
        auto lastReport = std::chrono::steady_clock::now();
        TransferFloor floor = transferFloor(lastReport);
        for (;;) {
            DWORD read = 0;
            require(readArrived(response.request.get(), buffer.data(), rangeChunk, read),
                    codeNetwork, "range read failed");
            if (read == 0) break;
            require(count + read <= range.length, codeIntegrity, "range exceeds its length");
            require(zipWrite(file, range.offset + count, buffer.data(), read) == read, codeLocal,
                    "range disk write failed");
            count += read;
            fetch.done += read;
            const auto now = std::chrono::steady_clock::now();
            require(keepsUp(floor, read, now), codeNetwork, "range download too slow");
            if (now - lastReport > reportInterval) {
                progress(fetch.done, fetch.total, fetch.progressWindow, fetch.statusWindow);
                lastReport = now;
            }
        }
        require(count == range.length, codeNetwork, "range download truncated");
    } catch (const Failure& failure) {
        if (failure.code != codeNetwork) throw;
        logFailure("range " + std::to_string(range.offset) + "+" + std::to_string(range.length),
                   failure);
    }
    return count;
}

void fetchRange(const HTTP& http, const std::wstring& url, ByteRange range, HANDLE file,
                RangeFetch& fetch, std::vector<char>& buffer) {
    for (int attempt = 1;; ++attempt) {
        const uint64_t count = fetchOnce(http, url, range, file, fetch, buffer);
        range.offset += count;
        range.length -= count;
        if (range.length == 0) return;
        require(attempt < maxAttempts, codeNetwork, "range download failed");
        const std::chrono::seconds pause(2 * attempt);
        logEvent("pause " + std::to_string(pause.count()) + " s before the next attempt");
        if (fetch.pause) fetch.pause(pause);
        else std::this_thread::sleep_for(pause);
    }
}

}  // namespace

std::vector<ByteRange> mergeRanges(std::vector<ByteRange> ranges, uint64_t gap) {
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::vector<ByteRange> merged;
    for (const ByteRange& range : ranges) {
        if (range.length == 0) continue;
        if (!merged.empty()) {
            ByteRange& last = merged.back();
            const uint64_t lastEnd = last.offset + last.length;
            if (range.offset <= lastEnd + gap) {
                last.length = std::max(lastEnd, range.offset + range.length) - last.offset;
                continue;
            }
        }
        merged.push_back(range);
    }
    return merged;
}

void fetchRanges(const HTTP& http, const std::wstring& url, const std::vector<ByteRange>& ranges,
                 HANDLE file, RangeFetch& fetch) {
    std::vector<char> buffer(rangeChunk);
    for (const ByteRange& range : ranges) fetchRange(http, url, range, file, fetch, buffer);
    progress(fetch.done, fetch.total, fetch.progressWindow, fetch.statusWindow);
}
