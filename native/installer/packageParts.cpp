// The parts of one download.
#include "packageParts.h"

#include "entryText.h"
#include "owned.h"
#include "workerFiles.h"

#include <algorithm>
#include <string>

// Keeps account of which byte ranges of a download are held, stores that beside the part, and
// decides when to add a connection and where to cut the work. Spans stay sorted and apart because
// addSpan merges what touches; the lookups depend on that. readSpans rebuilds the list through
// addSpan, and writeSpans replaces the stored file in one move. The growth and split functions do
// arithmetic on values the caller passes in and hold no state beyond GrowthState.
void addSpan(Spans& spans, uint64_t begin, uint64_t end) {
    if (begin >= end) return;
    // The first span that ends at or after begin, and the first that
    // starts after end: every one between merges with the new one.
    auto first = std::lower_bound(spans.begin(), spans.end(), begin,
                                  [](const ByteSpan& span, uint64_t at) { return span.end < at; });
    auto last = first;
    // The comparison includes equality, so touching spans merge: adding [10, 20) to [0, 10) and
    // [20, 30) leaves the single span [0, 30).
    while (last != spans.end() && last->begin <= end) {
        begin = std::min(begin, last->begin);
        end = std::max(end, last->end);
        ++last;
    }
    first = spans.erase(first, last);
    spans.insert(first, ByteSpan{begin, end});
}

namespace {

Spans::const_iterator spanAt(const Spans& spans, uint64_t at) {
    // Finds the first span that begins after at; only the one before it can hold the byte. Its end
    // is exclusive, so a position equal to the end is not held.
    auto after = std::upper_bound(spans.begin(), spans.end(), at,
                                  [](uint64_t value, const ByteSpan& span) { return value < span.begin; });
    if (after == spans.begin()) return spans.end();
    --after;
    return after->end > at ? after : spans.end();
}

}  // namespace

bool covers(const Spans& spans, uint64_t begin, uint64_t end) {
    if (begin >= end) return true;
    const auto span = spanAt(spans, begin);
    // One span is enough to look at: touching spans are merged, so a range held without a gap lies
    // within a single one.
    return span != spans.end() && span->end >= end;
}

uint64_t heldFrom(const Spans& spans, uint64_t begin) {
    const auto span = spanAt(spans, begin);
    return span == spans.end() ? begin : span->end;
}

uint64_t heldBytes(const Spans& spans) {
    uint64_t sum = 0;
    for (const ByteSpan& span : spans) sum += span.end - span.begin;
    return sum;
}

Spans missingSpans(const Spans& spans, uint64_t size) {
    Spans missing;
    uint64_t at = 0;
    for (const ByteSpan& span : spans) {
        if (span.begin >= size) break;
        if (span.begin > at) missing.push_back(ByteSpan{at, span.begin});
        // at is the end of what is accounted for. With [10, 20) and [30, 40) held of 50 bytes, the
        // result is [0, 10), [20, 30) and [40, 50).
        at = std::max(at, span.end);
    }
    if (at < size) missing.push_back(ByteSpan{at, size});
    return missing;
}

Path spansPath(const Path& part) {
    Path path = part;
    path += L".spans";
    return path;
}

namespace {

const char* const spansHeading = "tarnwick-part-spans 1";

bool number(const std::string& text, uint64_t& value) {
    // The 19-digit limit keeps std::stoull from throwing on a value out of range.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return true;
}

}  // namespace

Spans readSpans(const Path& part, uint64_t size) {
    const Path path = spansPath(part);
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file || !isOwnPlainFile(file.get(), path.c_str())) return {};
    std::string text(65536, '\0');
    DWORD read = 0;
    // A completely filled buffer may mean there is more to read, so a file of 65536 bytes or more
    // counts as unusable, not as a shortened list.
    if (!ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr) ||
        read == text.size())
        return {};
    text.resize(read);
    Spans spans;
    size_t start = 0;
    bool heading = true;
    for (size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        if (heading) {
            // The heading carries the package size, so spans recorded for a package of another
            // size are dropped.
            if (line != std::string(spansHeading) + " " + std::to_string(size)) return {};
            heading = false;
            continue;
        }
        const size_t blank = line.find(' ');
        uint64_t begin = 0;
        uint64_t finish = 0;
        if (blank == std::string::npos || !number(line.substr(0, blank), begin) ||
            !number(line.substr(blank + 1), finish) || begin >= finish || finish > size)
            return {};
        // Going through addSpan restores order and merging whatever order the lines have.
        addSpan(spans, begin, finish);
    }
    // start reaches the end only when the last line has its line feed; a file cut off inside a
    // line gives no spans at all.
    return start == text.size() ? spans : Spans{};
}

bool writeSpans(const Path& part, const Spans& spans, uint64_t size) {
    std::string text = std::string(spansHeading) + " " + std::to_string(size) + "\n";
    for (const ByteSpan& span : spans)
        text += std::to_string(span.begin) + " " + std::to_string(span.end) + "\n";
    const Path path = spansPath(part);
    const Path temporary = runOwnName(path);
    Handle file = createNewFile(temporary);
    // The order matters: the old spans file is replaced only after the new one is completely
    // written and closed. release empties the handle, so below it is still set only if writing
    // failed.
    if (file && writeAll(file.get(), text.data(), text.size()) && CloseHandle(file.release()) &&
        moveIntoPlace(temporary, path))
        return true;
    if (file) deleteOnClose(file.get());
    file.reset();
    removeFileEntry(temporary);
    return false;
}

bool addConnection(const Growth& growth, GrowthState& state, double rate,
                   std::chrono::steady_clock::time_point now, uint64_t largestRest) {
    if (state.full || state.connections >= growth.most || now - state.changed < growth.settle)
        return false;
    // With the default gain, a rate of 10 MB/s before the last addition must have become at least
    // 11.5 MB/s. The first addition has no earlier rate and skips this test.
    if (state.rateBefore > 0 && rate < state.rateBefore * (1 + growth.gain)) {
        state.full = true;  // the last one did not pay
        return false;
    }
    // This refusal leaves the state unchanged, so a later call may still add a connection.
    if (largestRest < 2 * growth.least) return false;
    state.rateBefore = rate;
    state.changed = now;
    ++state.connections;
    return true;
}

namespace {

// The entry boundary nearest target within [low, high], else target
// rounded down to 64 KiB (target itself when that falls below low).
uint64_t cutNear(uint64_t target, uint64_t low, uint64_t high,
                 const std::vector<uint64_t>& boundaries) {
    const auto at = std::lower_bound(boundaries.begin(), boundaries.end(), target);
    uint64_t best = 0;
    uint64_t bestDistance = UINT64_MAX;
    // The nearest boundary is either the first at or above target or the one just before it. On
    // equal distance the higher one wins, being tried first.
    for (auto candidate : {at, at == boundaries.begin() ? boundaries.end() : at - 1}) {
        if (candidate == boundaries.end() || *candidate < low || *candidate > high) continue;
        const uint64_t distance = *candidate > target ? *candidate - target : target - *candidate;
        if (distance < bestDistance) {
            best = *candidate;
            bestDistance = distance;
        }
    }
    if (best != 0) return best;
    // Clears the low 16 bits: 200000 becomes 196608.
    const uint64_t rounded = target & ~uint64_t{0xFFFF};
    return rounded >= low ? rounded : target;
}

}  // namespace

uint64_t splitPoint(uint64_t next, uint64_t end, const std::vector<uint64_t>& boundaries,
                    uint64_t least) {
    // Testing the order first keeps the unsigned subtraction from wrapping, and the length test
    // ensures that next + least does not pass end - least.
    if (end <= next || end - next < 2 * least) return 0;
    return cutNear(next + (end - next) / 2, next + least, end - least, boundaries);
}

uint64_t shareEnd(uint64_t next, uint64_t end, uint64_t unclaimed, int connections,
                  const std::vector<uint64_t>& boundaries, uint64_t least) {
    // With 240 MiB unclaimed and 3 connections the share is 240 / 6 = 40 MiB; at 12 MiB it would
    // be 2 MiB, so a least of 4 MiB applies. The inner max avoids a division by zero.
    const uint64_t share =
        std::max(least, unclaimed / (2 * static_cast<uint64_t>(std::max(connections, 1))));
    if (end <= next || end - next < share + least) return end;
    return cutNear(next + share, next + least, end - least, boundaries);
}
