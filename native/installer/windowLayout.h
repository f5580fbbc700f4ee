// The setup window's layout: every control's place on a 96-DPI screen,
// scaled with the font and the window's frame to the DPI of the monitor the
// window is on.
#pragma once

#include "windowUi.h"

#include <windows.h>

constexpr DWORD windowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD windowExStyle = WS_EX_DLGMODALFRAME;

// One child control of the setup window at its place (96-DPI pixels, scaled
// to the window's DPI) in the window's font; remembered for the layout.
HWND control(UI& ui, const wchar_t* className, const wchar_t* text, DWORD style, Box place,
             int id);

// The DPI of the monitor the window is on (the system's where Windows
// cannot tell one monitor from another).
UINT windowDpi(HWND window);

// The window's outer size at a DPI: the client area of the 96-DPI layout
// (580 by 365 pixels with the frame) scaled, with the frame that Windows
// draws at that DPI.
SIZE windowSizeFor(UINT dpi);

// The font for the DPI, made before the first control.
void useFontFor(UI& ui, UINT dpi);

// Scales the font, every control and their margins to the DPI; the window
// itself is sized by the caller (at start, or to Windows' suggestion when
// it moves to a monitor of another DPI).
void layoutFor(UI& ui, UINT dpi);

// Sizes the window for its DPI, moved into the monitor's work area where
// that size would reach past it.
void placeWindow(HWND window, UINT dpi);
