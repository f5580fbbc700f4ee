// Byte ranges of the package, fetched with the download's client and rules.
#include "packageRanges.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "windowProgress.h"
#include "workerFiles.h"
#include "workerZip.h"

#include <algorithm>
#include <thread>

namespace {

constexpr DWORD rangeChunk = 65536;
constexpr int maxAttempts = 6;
constexpr auto reportInterval = std::chrono::milliseconds(150);

// A request that waited out a time-out or fell below the transfer floor: a
// host that stalls ranged requests stalls the next one too, and each stall
// costs a whole time-out. WinHTTP names a time-out with its own error;
// Wine's WinHTTP with the socket's (WSAETIMEDOUT), for the wait for the
// answer and for a read of its body alike.
bool stalled(const Failure& failure) {
    const std::string what = failure.what();
    return failure.lastError == ERROR_WINHTTP_TIMEOUT || failure.lastError == WSAETIMEDOUT ||
           what.find("download too slow") != std::string::npos;
}

void store(RangeStore& into, const RangeStore::Stored& where, uint64_t done, const char* bytes,
           DWORD count) {
    if (zipWrite(into.file.get(), where.at + done, bytes, count) == count) return;
    const DWORD error = GetLastError();
    requireDiskSpace(error, into.folder);
    throw Failure(codeLocal, "range disk write failed: " + systemMessage(error), error);
}

// One request for the rest of a range: how many of its bytes it brought.
uint64_t fetchOnce(const HTTP& http, const std::wstring& url, const ByteRange& range,
                   RangeStore& into, const RangeStore::Stored& where, uint64_t done,
                   RangeFetch& fetch) {
    ++fetch.requests;
    uint64_t count = 0;
    try {
        HTTP::Response response = http.get(url, range.offset, range.length);
        if (response.status != 206)
            throw RangesRefused("range request answered with status " +
                                std::to_string(response.status));
        auto lastReport = std::chrono::steady_clock::now();
        receiveBody(response.request.get(), range.length, "range",
                    [&](const char* bytes, DWORD read) {
                        store(into, where, done + count, bytes, read);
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
        if (failure.code != codeNetwork) throw;
        logFailure("range " + std::to_string(range.offset) + "+" + std::to_string(range.length),
                   failure);
        if (stalled(failure))
            throw RangesRefused(std::string("a ranged request stalled (") + failure.what() + ")");
    }
    return count;
}

void pauseAfterFailure(RangeFetch& fetch) {
    ++fetch.failures;
    if (fetch.failures >= maxAttempts)
        throw RangesRefused("the ranged requests failed " + std::to_string(fetch.failures) +
                            " times");
    const std::chrono::seconds pause(2 * fetch.failures);
    logEvent("pause " + std::to_string(pause.count()) + " s before the next attempt");
    if (fetch.pause)
        fetch.pause(pause);
    else
        std::this_thread::sleep_for(pause);
}

void fetchRange(const HTTP& http, const std::wstring& url, const ByteRange& range,
                RangeStore& into, RangeFetch& fetch) {
    const RangeStore::Stored where{range.offset, range.length, into.end};
    into.end += range.length;
    ByteRange rest = range;
    for (;;) {
        const uint64_t count = fetchOnce(http, url, rest, into, where, range.length - rest.length,
                                         fetch);
        rest.offset += count;
        rest.length -= count;
        if (rest.length == 0) break;
        pauseAfterFailure(fetch);
    }
    // Kept by offset for readStored: in order already, but for ranges that
    // a caller fetches later.
    const auto place = std::upper_bound(
        into.stored.begin(), into.stored.end(), where.offset,
        [](uint64_t at, const RangeStore::Stored& stored) { return at < stored.offset; });
    into.stored.insert(place, where);
}

}  // namespace

uint64_t receiveBody(HINTERNET request, uint64_t limit, const std::string& what,
                     const std::function<void(const char* bytes, DWORD count)>& take) {
    std::vector<char> buffer(rangeChunk);
    TransferFloor floor = transferFloor(std::chrono::steady_clock::now());
    uint64_t count = 0;
    for (;;) {
        DWORD read = 0;
        requireWindows(readArrived(request, buffer.data(), rangeChunk, read), codeNetwork,
                       what + " read failed");
        if (read == 0) return count;
        require(count + read <= limit, codeIntegrity, what + " exceeds its length");
        require(keepsUp(floor, read, std::chrono::steady_clock::now()), codeNetwork,
                what + " download too slow");
        take(buffer.data(), read);
        count += read;
    }
}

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

uint64_t totalLength(const std::vector<ByteRange>& ranges) {
    uint64_t sum = 0;
    for (const ByteRange& range : ranges) sum += range.length;
    return sum;
}

RangeStore newRangeStore(const Path& beside) {
    RangeStore store;
    store.folder = beside.parent_path();
    store.file = createRunFile(beside);
    requireWindows(static_cast<bool>(store.file), codeLocal, "cannot create ranges file");
    return store;
}

size_t readStored(const RangeStore& store, uint64_t offset, void* buffer, size_t count) {
    const auto after = std::upper_bound(
        store.stored.begin(), store.stored.end(), offset,
        [](uint64_t at, const RangeStore::Stored& stored) { return at < stored.offset; });
    if (after == store.stored.begin()) return 0;
    const RangeStore::Stored& holder = *(after - 1);
    if (offset >= holder.offset + holder.length) return 0;
    const uint64_t within = offset - holder.offset;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, holder.length - within));
    return zipRead(store.file.get(), holder.at + within, buffer, want);
}

void fetchRanges(const HTTP& http, const std::wstring& url, const std::vector<ByteRange>& ranges,
                 RangeStore& store, RangeFetch& fetch,
                 const std::function<void(const ByteRange&)>& arrived) {
    for (const ByteRange& range : ranges) {
        fetchRange(http, url, range, store, fetch);
        if (arrived) arrived(range);
    }
    progress(fetch.done, fetch.total, fetch.progressWindow, fetch.statusWindow);
}
