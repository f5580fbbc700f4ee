// Byte ranges of the package, fetched with the download's client and rules.
#include "packageRanges.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "windowProgress.h"
#include "workerFiles.h"
#include "workerZip.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <system_error>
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
    if (writeAt(into.file.get(), where.at + done, bytes, count) == count) return;
    const DWORD error = GetLastError();
    requireDiskSpace(error, into.folder);
    throw Failure(codeLocal, "range disk write failed: " + systemMessage(error), error);
}

// A connection of several that the host will not take (429, 503, or no
// connection at all): it stops, and leaves its range to the others.
struct ConnectionRefused {};

// One request for the rest of a range: how many of its bytes it brought.
uint64_t fetchOnce(const HTTP& http, const std::wstring& url, const ByteRange& range,
                   RangeStore& into, const RangeStore::Stored& where, uint64_t done,
                   RangeFetch& fetch, bool extra, bool reports) {
    {
        const std::lock_guard<std::mutex> lock(fetch.mutex);
        ++fetch.requests;
    }
    uint64_t count = 0;
    try {
        HTTP::Response response = [&] {
            try {
                return http.get(url, range.offset, range.length);
            } catch (const Failure& failure) {
                if (extra && failure.code == codeNetwork && done == 0) throw ConnectionRefused();
                throw;
            }
        }();
        if (extra && done == 0 && (response.status == 429 || response.status == 503))
            throw ConnectionRefused();
        if (response.status != 206)
            throw RangesRefused("range request answered with status " +
                                std::to_string(response.status));
        auto lastReport = std::chrono::steady_clock::now();
        receiveBody(response.request.get(), range.length, "range",
                    [&](const char* bytes, DWORD read) {
                        store(into, where, done + count, bytes, read);
                        count += read;
                        uint64_t sum = 0;
                        {
                            const std::lock_guard<std::mutex> lock(fetch.mutex);
                            fetch.done += read;
                            sum = fetch.done;
                        }
                        const auto now = std::chrono::steady_clock::now();
                        // One thread reports, with what all have fetched.
                        if (reports && now - lastReport > reportInterval) {
                            progress(sum, fetch.total, fetch.progressWindow, fetch.statusWindow);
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
    int failures = 0;
    {
        const std::lock_guard<std::mutex> lock(fetch.mutex);
        failures = ++fetch.failures;
    }
    if (failures >= maxAttempts)
        throw RangesRefused("the ranged requests failed " + std::to_string(failures) + " times");
    const std::chrono::seconds pause(2 * failures);
    logEvent("pause " + std::to_string(pause.count()) + " s before the next attempt");
    if (fetch.pause)
        fetch.pause(pause);
    else
        std::this_thread::sleep_for(pause);
}

// All of one range into its place in the store, resumed after a cut.
void fetchRange(const HTTP& http, const std::wstring& url, const ByteRange& range,
                RangeStore& into, const RangeStore::Stored& where, RangeFetch& fetch, bool extra,
                bool reports = true) {
    ByteRange rest = range;
    for (;;) {
        const uint64_t count = fetchOnce(http, url, rest, into, where, range.length - rest.length,
                                         fetch, extra && rest.length == range.length, reports);
        rest.offset += count;
        rest.length -= count;
        if (rest.length == 0) return;
        pauseAfterFailure(fetch);
    }
}

// Kept by offset for readStored: in order already, but for ranges that a
// caller fetches later.
void keep(RangeStore& into, const RangeStore::Stored& where) {
    const auto place = std::upper_bound(
        into.stored.begin(), into.stored.end(), where.offset,
        [](uint64_t at, const RangeStore::Stored& stored) { return at < stored.offset; });
    into.stored.insert(place, where);
}

// Ranges below this many take one connection: another's handshake costs
// more than it saves.
constexpr size_t rangesForMore = 8;

int connectionsFor(size_t ranges, int most) {
    if (ranges < rangesForMore) return 1;
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(most, 1)), ranges / 4));
}

// The ranges on several connections, each on a thread of its own that takes
// the next range not yet taken; the caller's thread hands each range on in
// order once it is in. The threads are joined however the fetch ends.
class ParallelFetch {
public:
    ParallelFetch(const HTTP& http, const std::wstring& url, const std::vector<ByteRange>& ranges,
                  RangeStore& store, const std::vector<RangeStore::Stored>& places,
                  RangeFetch& fetch)
        : http_(http), url_(url), ranges_(ranges), store_(store), places_(places), fetch_(fetch),
          done_(ranges.size(), false) {}

    ~ParallelFetch() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        for (std::thread& thread : threads_) thread.join();
    }

    void run(int connections, const std::function<void(const ByteRange&)>& arrived) {
        for (int n = 0; n < connections; ++n) {
            // Counted before it starts: until then the wait below would
            // take a range no thread has yet taken as left by all of them.
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                ++working_;
            }
            try {
                threads_.emplace_back([this, n] { work(n); });
            } catch (const std::system_error&) {
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    --working_;
                }
                if (n == 0) throw;
                break;  // fewer connections than asked for
            }
        }
        for (size_t k = 0; k < ranges_.size(); ++k) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return done_[k] || failure_ || working_ == 0; });
            if (failure_) std::rethrow_exception(failure_);
            const bool left = !done_[k];
            lock.unlock();
            // Every connection has stopped with this range still to come (the
            // host refused the last one that took it): the caller's thread
            // fetches it on the connection the host does take.
            if (left) fetchRange(http_, url_, ranges_[k], store_, places_[k], fetch_, false, false);
            keep(store_, places_[k]);
            if (arrived) arrived(ranges_[k]);
        }
    }

private:
    // Any connection may be the one a host that takes fewer refuses: which
    // one it takes is the host's choice (the request that reaches it
    // first), not the order they were started in. One at a time reports
    // progress; one that stops leaves that to the next.
    void work(int number) {
        try {
            for (;;) {
                size_t k = 0;
                bool reports = false;
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    if (stopping_ || failure_) break;
                    if (!retry_.empty()) {
                        k = retry_.back();
                        retry_.pop_back();
                    } else if (next_ < ranges_.size()) {
                        k = next_++;
                    } else {
                        break;
                    }
                    if (reporter_ < 0) reporter_ = number;
                    reports = reporter_ == number;
                }
                try {
                    fetchRange(http_, url_, ranges_[k], store_, places_[k], fetch_, true, reports);
                } catch (const ConnectionRefused&) {
                    logEvent("ranges: the host takes no more connections; " +
                             std::to_string(ranges_[k].offset) + " goes to another");
                    const std::lock_guard<std::mutex> lock(mutex_);
                    retry_.push_back(k);
                    break;
                }
                const std::lock_guard<std::mutex> lock(mutex_);
                done_[k] = true;
                changed_.notify_all();
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        --working_;
        if (reporter_ == number) reporter_ = -1;
        changed_.notify_all();
    }

    const HTTP& http_;
    const std::wstring& url_;
    const std::vector<ByteRange>& ranges_;
    RangeStore& store_;
    const std::vector<RangeStore::Stored>& places_;
    RangeFetch& fetch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> done_;
    std::vector<size_t> retry_;
    size_t next_ = 0;
    int working_ = 0;
    int reporter_ = -1;  // the thread that reports progress
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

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
    return readAt(store.file.get(), holder.at + within, buffer, want);
}

void fetchRanges(const HTTP& http, const std::wstring& url, const std::vector<ByteRange>& ranges,
                 RangeStore& store, RangeFetch& fetch,
                 const std::function<void(const ByteRange&)>& arrived) {
    // Every range's place in the store, in order, before any byte comes.
    std::vector<RangeStore::Stored> places;
    for (const ByteRange& range : ranges) {
        places.push_back(RangeStore::Stored{range.offset, range.length, store.end});
        store.end += range.length;
    }
    const int connections = connectionsFor(ranges.size(), fetch.connections);
    if (connections == 1) {
        for (size_t k = 0; k < ranges.size(); ++k) {
            fetchRange(http, url, ranges[k], store, places[k], fetch, false);
            keep(store, places[k]);
            if (arrived) arrived(ranges[k]);
        }
    } else {
        ParallelFetch parallel(http, url, ranges, store, places, fetch);
        parallel.run(connections, arrived);
    }
    progress(fetch.done, fetch.total, fetch.progressWindow, fetch.statusWindow);
}
