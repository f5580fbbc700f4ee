// The parts of one download: the spans of the package that the ".part"
// holds, kept beside it while more than one connection writes into it so
// that a later attempt or run resumes every part on its own, and the rules
// by which a download adds a connection and where it splits a part.
#pragma once

#include "entryPath.h"

#include <chrono>
#include <cstdint>
#include <vector>

// A span of the package's bytes, [begin, end).
struct ByteSpan {
    uint64_t begin;
    uint64_t end;
};

// Spans in order, none touching another.
using Spans = std::vector<ByteSpan>;

// Adds a span, merged with those it touches.
void addSpan(Spans& spans, uint64_t begin, uint64_t end);

// Whether every byte of [begin, end) is held.
bool covers(const Spans& spans, uint64_t begin, uint64_t end);

// The end of the held span that begin lies in; begin when it lies in none.
uint64_t heldFrom(const Spans& spans, uint64_t begin);

// The bytes held, and the spans of [0, size) not held.
uint64_t heldBytes(const Spans& spans);
Spans missingSpans(const Spans& spans, uint64_t size);

// The spans file beside the part: "<part>.spans".
Path spansPath(const Path& part);

// What the spans file says of a part of the package's size: the spans
// held, when the file is there and sound (empty otherwise).
Spans readSpans(const Path& part, uint64_t size);

// Writes the spans file in one move of a new file onto its name; false when
// it could not (the download goes on: a later run then resumes less).
bool writeSpans(const Path& part, const Spans& spans, uint64_t size);

// How a download grows its connections. It starts with one; while the rate
// measured over the last seconds rose by at least `gain` since the last
// connection was added (the line is not full yet), it adds one more, up to
// `most`, once `settle` has passed since the last change, and only while a
// part has at least twice `least` bytes still to come.
struct Growth {
    int most = 6;
    double gain = 0.15;
    std::chrono::milliseconds settle{1500};
    uint64_t least = 4u << 20;
};

// The rate before and after the last connection was added.
struct GrowthState {
    int connections = 1;
    double rateBefore = 0;  // bytes a second when the last one was added; 0: none added yet
    std::chrono::steady_clock::time_point changed{};
    bool full = false;  // an added connection did not pay: no more are added
};

// Whether to add a connection now, given the rate measured now; marks the
// line full when the last addition did not pay.
bool addConnection(const Growth& growth, GrowthState& state, double rate,
                   std::chrono::steady_clock::time_point now, uint64_t largestRest);

// Where to split the span [next, end) for a new connection: the boundary of
// an entry (boundaries, in order) nearest its middle that leaves at least
// least bytes on either side, else its middle rounded down to 64 KiB; 0
// when it cannot be split so.
uint64_t splitPoint(uint64_t next, uint64_t end, const std::vector<uint64_t>& boundaries,
                    uint64_t least);

// Where a connection's share of the span [next, end) ends when `connections`
// share the `unclaimed` bytes still to be asked for (this span's among
// them): about half an equal share and at least `least`, at the boundary of
// an entry nearest that where one leaves least bytes on either side, else
// rounded down to 64 KiB; end when less than least would be left. The
// shares shrink as the download nears its end, so that its connections end
// together without a part cut short under one (a connection that stops
// before the end of what it asked for loses what is on its way).
uint64_t shareEnd(uint64_t next, uint64_t end, uint64_t unclaimed, int connections,
                  const std::vector<uint64_t>& boundaries, uint64_t least);
