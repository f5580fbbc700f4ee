// Setup window: the window with its controls and the message loop of a
// window run.
#pragma once

#include "entryOptions.h"
#include "windowUi.h"

#include <windows.h>

// One child control of the setup window in the default GUI font.
HWND control(UI& ui, const wchar_t* className, const wchar_t* text, DWORD style, int x, int y,
             int width, int height, int id);

// The window run: the setup window and its message loop; returns the
// process exit code.
int runWindow(const Options& options);
