// What the setup window does with its messages: the buttons, the folder
// picker, the start of an install on a background thread, and its outcome.
#pragma once

#include "windowUi.h"

#include <windows.h>

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Starts the install with the folder of the edit field: raises Failure 64 or
// 5 for a folder it refuses, before anything is disabled or started.
void begin(UI& ui);
