// Setup window: the window run and the progress reporting.
#pragma once

#include <windows.h>

#include <cstdint>

// Shows how far the install is on the two controls; null or dead handles are
// skipped, and a hung window costs at most two seconds a message.
void progress(uint64_t done, uint64_t total, HWND progressWindow, HWND statusWindow);

struct Options;

// The window run: the setup window and its message loop; returns the
// process exit code.
int runWindow(const Options& options);
