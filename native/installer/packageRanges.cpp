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
                   HANDLE file, RangeFetch& fetch) {
    // Counted before the request is sent, so failed attempts are included.
    ++fetch.requests;
    uint64_t count = 0;
    try {
        HTTP::Response response = http.get(url, range.offset, range.length);
        // A 200 answer would carry the package from its first byte, and writing that at
        // range.offset would put the bytes in the wrong place.
        if (response.status != 206)
            throw RangesRefused("range request answered with status " +
                                std::to_string(response.status));
        auto lastReport = std::chrono::steady_clock::now();
        receiveBody(response.request.get(), range.length, "range",
                    [&](const char* bytes, DWORD read) {
                        // Each write names its own position in the file, so a retry continues
                        // exactly behind the bytes already written. A short write is codeLocal,
                        // which the catch below passes on instead of retrying.
                        require(zipWrite(file, range.offset + count, bytes, read) == read,
                                codeLocal, "range disk write failed");
                        count += read;
                        fetch.done += read;
                        const auto now = std::chrono::steady_clock::now();
                        if (now - lastReport > reportInterval) {
                            progress(fetch.done, fetch.total, fetch.progressWindow,
                                     fetch.statusWindow);
                            lastReport = now;
                        }
                    });
        require(count == range.length, codeNetwork, "range download truncated");
    } catch (const Failure& failure) {
        // Only network failures end here, a truncated body among them. The count of bytes already
        // written is still returned, so fetchRange asks for the remainder alone.
        if (failure.code != codeNetwork) throw;
        logFailure("range " + std::to_string(range.offset) + "+" + std::to_string(range.length),
                   failure);
    }
    return count;
}

void fetchRange(const HTTP& http, const std::wstring& url, ByteRange range, HANDLE file,
                RangeFetch& fetch) {
    for (int attempt = 1;; ++attempt) {
        const uint64_t count = fetchOnce(http, url, range, file, fetch);
        // A range of 500 bytes at 1000 that brought 200 becomes 300 bytes at 1200 for the next
        // request.
        range.offset += count;
        range.length -= count;
        if (range.length == 0) return;
        // The pauses grow by two seconds, 2 to 10, and the sixth incomplete attempt raises without
        // another. Progress made by an attempt does not reset the counter.
        require(attempt < maxAttempts, codeNetwork, "range download failed");
        const std::chrono::seconds pause(2 * attempt);
        logEvent("pause " + std::to_string(pause.count()) + " s before the next attempt");
        if (fetch.pause) fetch.pause(pause);
        else std::this_thread::sleep_for(pause);
    }
}

}  // namespace

uint64_t receiveBody(HINTERNET request, uint64_t limit, const std::string& what,
                     const std::function<void(const char* bytes, DWORD count)>& take) {
    std::vector<char> buffer(rangeChunk);
    TransferFloor floor = transferFloor(std::chrono::steady_clock::now());
    uint64_t count = 0;
    for (;;) {
        DWORD read = 0;
        require(readArrived(request, buffer.data(), rangeChunk, read), codeNetwork,
                what + " read failed");
        if (read == 0) return count;
        // Checked before take runs, so the callback never sees a byte past the limit. A body that
        // ends early is not refused here: callers compare the returned count.
        require(count + read <= limit, codeIntegrity, what + " exceeds its length");
        require(keepsUp(floor, read, std::chrono::steady_clock::now()), codeNetwork,
                what + " download too slow");
        take(buffer.data(), read);
        count += read;
    }
}

// Sorts the ranges and joins those at most gap bytes apart, trading some unneeded bytes for fewer
// requests. With gap 100, 50 bytes at 0 and 30 at 120 become 150 at 0, while a range at 300 stays
// separate because 300 is above 150 + 100.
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
                // The maximum matters when a range lies inside the previous one: its earlier end
                // must not shorten the merged range.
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
    for (const ByteRange& range : ranges) fetchRange(http, url, range, file, fetch);
    // Reports inside fetchOnce are spaced by time and may miss the last bytes, so the final total
    // is shown here.
    progress(fetch.done, fetch.total, fetch.progressWindow, fetch.statusWindow);
}
