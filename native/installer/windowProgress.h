// Progress reporting: how far the install is, on the window's progress bar
// and status line, from whichever thread runs the worker; and, on the line
// under the status line, the bytes of a download, its rate and the time
// left.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Shows how far the install is on the two controls; null or dead handles are
// skipped, and a hung window costs at most two seconds a message. A byte
// count (a total above 1: the worker's own last report is 1 of 1) also goes
// to the detail line beside the status line, with the rate and the time
// left that the reports show.
void progress(uint64_t done, uint64_t total, HWND progressWindow, HWND statusWindow);

// The rate of a transfer over its last few seconds, from the reports of
// its bytes as they come: whatever the reports' pace, and without a jump
// when a transfer starts over (fewer bytes done than before, or another
// total).
struct TransferRate {
    struct Sample {
        uint64_t milliseconds = 0;
        uint64_t done = 0;
    };
    uint64_t total = 0;
    // Oldest first: every report of the last rateWindow, and the one before.
    std::vector<Sample> samples;
};

// How far back the rate looks, and the part of that span whose own rate
// must agree with it before a time left is promised.
constexpr uint64_t rateWindowMs = 3000;
constexpr uint64_t rateCheckMs = 1500;

void addSample(TransferRate& rate, uint64_t milliseconds, uint64_t done, uint64_t total);

// Bytes a second over the last rateWindow, once the reports span a second.
std::optional<double> bytesPerSecond(const TransferRate& rate);

// The rate has held for the whole window: its latest part agrees with the
// whole within a quarter.
bool steady(const TransferRate& rate);

// "70,4 из 167,0 МБ · 11,8 МБ/с · осталось 9 секунд": the bytes, then the
// rate when there is one, then the time left when the rate is steady and
// bytes remain.
std::wstring progressDetail(uint64_t done, uint64_t total, std::optional<double> bytesPerSecond,
                            bool steady);
