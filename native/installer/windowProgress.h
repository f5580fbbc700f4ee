// Progress reporting: how far the install is, on the window's progress bar
// and status line, from whichever thread runs the worker.
#pragma once

#include <windows.h>

#include <cstdint>

// Shows how far the install is on the two controls; null or dead handles are
// skipped, and a hung window costs at most two seconds a message.
void progress(uint64_t done, uint64_t total, HWND progressWindow, HWND statusWindow);
