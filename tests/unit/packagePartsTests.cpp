/*
 * Checks the bookkeeping of a package downloaded in parts: which byte spans are held, how they are
 * saved beside the part file, and how the work is divided among connections. A span includes its
 * begin and excludes its end, and a list of spans is kept in order with no two touching. The
 * growth tests pass in rates and moments themselves, so nothing is downloaded and no time has to
 * pass.
 */
#include "packageParts.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace {

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

Pairs pairsOf(const Spans& spans) {
    Pairs pairs;
    for (const ByteSpan& span : spans) pairs.emplace_back(span.begin, span.end);
    return pairs;
}

// Copies the pairs as they stand, without addSpan, so the starting lists do not depend on the code
// under test.
Spans spansOf(const Pairs& pairs) {
    Spans spans;
    for (const auto& [begin, end] : pairs) spans.push_back(ByteSpan{begin, end});
    return spans;
}

TEST(Spans, AddedSpansMergeWithWhatTheyTouch) {
    struct Case {
        Pairs before;
        std::pair<uint64_t, uint64_t> added;
        Pairs after;
    };
    // Adding 4 to 21 to the three spans overlaps the first and last and swallows the middle one,
    // leaving the smallest begin, 0, and the largest end, 25.
    const Case cases[] = {
        {{}, {0, 10}, {{0, 10}}},
        {{{0, 10}}, {10, 20}, {{0, 20}}},              // touching: one span
        {{{0, 10}}, {11, 20}, {{0, 10}, {11, 20}}},    // a byte apart: two
        {{{10, 20}}, {0, 10}, {{0, 20}}},
        {{{0, 5}, {10, 15}, {20, 25}}, {4, 21}, {{0, 25}}},
        {{{0, 5}, {10, 15}}, {6, 9}, {{0, 5}, {6, 9}, {10, 15}}},
        {{{0, 5}}, {2, 3}, {{0, 5}}},                  // inside
        {{{0, 5}}, {7, 7}, {{0, 5}}},                  // empty
    };
    for (const Case& test : cases) {
        Spans spans = spansOf(test.before);
        addSpan(spans, test.added.first, test.added.second);
        EXPECT_EQ(pairsOf(spans), test.after);
    }
}

TEST(Spans, CoverageHeldBytesAndHoles) {
    const Spans spans = spansOf({{0, 10}, {20, 30}});
    EXPECT_TRUE(covers(spans, 0, 10));
    EXPECT_TRUE(covers(spans, 22, 30));
    EXPECT_TRUE(covers(spans, 5, 5));
    EXPECT_FALSE(covers(spans, 5, 11));
    EXPECT_FALSE(covers(spans, 10, 11));
    // Both ends lie in held spans, but the hole from 10 to 20 is between them.
    EXPECT_FALSE(covers(spans, 9, 21));
    // The answer is the end of the span that holds the position, or the position itself when no
    // span does.
    EXPECT_EQ(heldFrom(spans, 3), 10u);
    EXPECT_EQ(heldFrom(spans, 10), 10u);  // in no span
    EXPECT_EQ(heldFrom(spans, 25), 30u);
    EXPECT_EQ(heldBytes(spans), 20u);
    // The size closes the last hole: with 40 the bytes from 30 on are missing, with 30 nothing is
    // left after the last span.
    EXPECT_EQ(pairsOf(missingSpans(spans, 40)), (Pairs{{10, 20}, {30, 40}}));
    EXPECT_EQ(pairsOf(missingSpans(spans, 30)), (Pairs{{10, 20}}));
    EXPECT_EQ(pairsOf(missingSpans({}, 7)), (Pairs{{0, 7}}));
    EXPECT_TRUE(missingSpans(spansOf({{0, 7}}), 7).empty());
}

TEST(Spans, TheSpansFileRoundTripsAndRefusesWhatIsNotItsOwn) {
    ScratchDir dir;
    const Path part((dir / L"p.zip.part").native());
    const Spans spans = spansOf({{0, 4096}, {1 << 20, 3 << 20}});
    ASSERT_TRUE(writeSpans(part, spans, 4 << 20));
    EXPECT_EQ(pairsOf(readSpans(part, 4 << 20)), pairsOf(spans));
    // For another package size, nothing counts.
    EXPECT_TRUE(readSpans(part, 5 << 20).empty());
    // The first line holds a format version and the package size, and each further line the begin
    // and end of a span.
    const std::string broken[] = {
        "tarnwick-part-spans 1 100\n0 200\n",        // past the package
        "tarnwick-part-spans 1 100\n10 5\n",         // backwards
        "tarnwick-part-spans 1 100\n0 10",           // cut
        "tarnwick-part-spans 2 100\n0 10\n",
        "tarnwick-part-spans 1 100\n0 x\n",
    };
    for (const std::string& text : broken) {
        writeBytes(std::filesystem::path(spansPath(part).native()), text);
        // The size asked for matches the one in the file, so it is the broken content that gets
        // refused. The answer is an empty list, not an exception, the same as for a file that does
        // not exist.
        EXPECT_TRUE(readSpans(part, 100).empty()) << text;
    }
    EXPECT_TRUE(readSpans(Path((dir / L"none.part").native()), 100).empty());
}

TEST(Growth, ConnectionsAreAddedWhileTheRateStillGrows) {
    using Clock = std::chrono::steady_clock;
    Growth growth;
    growth.most = 4;
    GrowthState state;
    const Clock::time_point start = Clock::now();
    // Settling is timed from the last change in the number of connections, so the start counts as
    // one.
    state.changed = start;
    const uint64_t plenty = 100u << 20;
    const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    EXPECT_FALSE(addConnection(growth, state, 1e6, at(1000), plenty));  // not settled yet
    EXPECT_TRUE(addConnection(growth, state, 1e6, at(1600), plenty));   // the first one added
    EXPECT_EQ(state.connections, 2);
    EXPECT_FALSE(addConnection(growth, state, 2e6, at(2000), plenty));  // settling
    EXPECT_TRUE(addConnection(growth, state, 2e6, at(3200), plenty));   // it paid: one more
    EXPECT_EQ(state.connections, 3);
    // From 2e6 to 2.1e6 is a gain of only 5 percent for the third connection, so growth stops at 3
    // although 4 are allowed.
    EXPECT_FALSE(addConnection(growth, state, 2.1e6, at(5000), plenty));  // it did not pay
    EXPECT_TRUE(state.full);
    EXPECT_FALSE(addConnection(growth, state, 9e6, at(9000), plenty));  // full stays full
    EXPECT_EQ(state.connections, 3);

    GrowthState few;
    few.changed = start;
    // One byte short of giving both halves of a split the least amount.
    EXPECT_FALSE(addConnection(growth, few, 1e6, at(2000), 2 * growth.least - 1));  // too little left
    Growth one;
    one.most = 1;
    GrowthState alone;
    alone.changed = start;
    // Time and remaining bytes would both allow another, so only the limit refuses.
    EXPECT_FALSE(addConnection(one, alone, 1e6, at(9000), plenty));  // held to one
}

TEST(Growth, SplitsAtTheEntryNearestTheMiddleOrAtTheMiddle) {
    const uint64_t least = 1000;
    struct Case {
        uint64_t next;
        uint64_t end;
        std::vector<uint64_t> boundaries;
        uint64_t at;
    };
    // A result of 0 means no split. With boundaries 500 and 9500 one side would get only 500
    // bytes, under the least of 1000, so the middle is used. In the last case the middle, 530460,
    // is rounded down to 8 * 65536 = 524288.
    const Case cases[] = {
        {0, 10000, {3000, 4800, 9500}, 4800},     // nearest the middle
        {0, 10000, {5100, 4800}, 5100},           // (boundaries in order)
        {0, 10000, {500, 9500}, 5000},            // none leaves enough each side: the middle
        {0, 1999, {1000}, 0},                     // too short to split
        {0, 1 << 20, {}, 1 << 19},                // the middle, at 64 KiB
        {0, (1 << 20) + 12345, {}, 1 << 19},
    };
    for (const Case& test : cases) {
        std::vector<uint64_t> boundaries = test.boundaries;
        std::sort(boundaries.begin(), boundaries.end());
        EXPECT_EQ(splitPoint(test.next, test.end, boundaries, least), test.at)
            << test.next << " " << test.end;
    }
}

TEST(Growth, SharesShrinkTowardsTheEndAndNeverLeaveLessThanTheLeast) {
    const uint64_t least = 1000;
    struct Case {
        uint64_t next;
        uint64_t end;
        uint64_t unclaimed;
        int connections;
        std::vector<uint64_t> boundaries;
        uint64_t at;
    };
    // The target is the unclaimed bytes divided by twice the connections: 100000 / 4 = 25000. For
    // 1500 bytes that is 375, raised to 1000, but 500 would remain, so the share takes everything.
    // For 1 MiB and three connections, 174762 rounds down to 131072.
    const Case cases[] = {
        {0, 100000, 100000, 2, {}, 25000},             // half an equal share
        {0, 100000, 100000, 5, {}, 10000},
        {0, 100000, 100000, 2, {24000, 31000}, 24000},  // the entry nearest it
        {50000, 100000, 400000, 2, {}, 100000},       // a share of more than the span: all of it
        {0, 100000, 4000, 2, {}, 1000},                // never below the least
        {0, 1500, 1500, 2, {}, 1500},                  // less than the least would be left
        {0, 1 << 20, 1 << 20, 3, {}, 0x20000},         // rounded down to 64 KiB
        {7, 7, 0, 2, {}, 7},                           // an empty span
    };
    for (const Case& test : cases) {
        EXPECT_EQ(shareEnd(test.next, test.end, test.unclaimed, test.connections, test.boundaries,
                           least),
                  test.at)
            << test.next << " " << test.end << " " << test.unclaimed;
    }
    // Shared out among three connections, the last shares are the smallest
    // and every byte is asked for once.
    uint64_t next = 0;
    std::vector<uint64_t> shares;
    while (next < 1000000) {
        const uint64_t end = shareEnd(next, 1000000, 1000000 - next, 3, {}, least);
        // Must end the test at once: a share of no bytes would keep the loop running for ever.
        ASSERT_GT(end, next);
        shares.push_back(end - next);
        next = end;
    }
    EXPECT_EQ(next, 1000000u);
    EXPECT_GT(shares.front(), 10 * shares.back());
}

}  // namespace
