#include "windowLayout.h"

#include <algorithm>
#include <utility>

namespace {

// The outer size on a 96-DPI screen; the client area inside it is what
// scales.
constexpr SIZE designSize{580, 365};
constexpr UINT designDpi = USER_DEFAULT_SCREEN_DPI;

// The per-monitor DPI calls came with Windows 10 1607: looked up, so that
// an older system starts the setup all the same and lays it out for the
// system's DPI.
template <typename Function>
Function user32Function(const char* name) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

UINT screenDpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : designDpi;
}

// The DPI that the stock GUI font was made for.
UINT systemDpi() {
    static const auto forSystem = user32Function<UINT(WINAPI*)()>("GetDpiForSystem");
    const UINT dpi = forSystem != nullptr ? forSystem() : 0;
    return dpi != 0 ? dpi : screenDpi();
}

SIZE frameFor(UINT dpi) {
    static const auto adjustForDpi =
        user32Function<BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT)>("AdjustWindowRectExForDpi");
    RECT frame{0, 0, 0, 0};
    if (adjustForDpi == nullptr || !adjustForDpi(&frame, windowStyle, FALSE, windowExStyle, dpi))
        AdjustWindowRectEx(&frame, windowStyle, FALSE, windowExStyle);
    return {frame.right - frame.left, frame.bottom - frame.top};
}

int scaled(int value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), designDpi); }

// Edges, not sizes, are scaled, so that controls that touch at 96 DPI
// still touch and never overlap after rounding.
RECT scaledBox(const Box& box, UINT dpi) {
    return {scaled(box.x, dpi), scaled(box.y, dpi), scaled(box.x + box.width, dpi),
            scaled(box.y + box.height, dpi)};
}

// The stock GUI font, which Windows makes for the system's DPI, at the
// window's DPI.
FontHandle guiFontFor(UINT dpi) {
    LOGFONTW font{};
    if (GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font) != sizeof font)
        return FontHandle();
    font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi), static_cast<int>(systemDpi()));
    return FontHandle(CreateFontIndirectW(&font));
}

HFONT fontOf(const UI& ui) {
    return ui.font ? ui.font.get() : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace

HWND control(UI& ui, const wchar_t* className, const wchar_t* text, DWORD style, Box place,
             int id) {
    const RECT at = scaledBox(place, ui.dpi);
    HWND handle = CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, at.left,
                                  at.top, at.right - at.left, at.bottom - at.top, ui.window,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                  GetModuleHandleW(nullptr), nullptr);
    SendMessageW(handle, WM_SETFONT, reinterpret_cast<WPARAM>(fontOf(ui)), TRUE);
    ui.placed.emplace_back(handle, place);
    return handle;
}

UINT windowDpi(HWND window) {
    static const auto forWindow = user32Function<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
    const UINT dpi = forWindow != nullptr ? forWindow(window) : 0;
    return dpi != 0 ? dpi : screenDpi();
}

SIZE windowSizeFor(UINT dpi) {
    const SIZE designFrame = frameFor(designDpi);
    const SIZE frame = frameFor(dpi);
    return {scaled(designSize.cx - designFrame.cx, dpi) + frame.cx,
            scaled(designSize.cy - designFrame.cy, dpi) + frame.cy};
}

void useFontFor(UI& ui, UINT dpi) {
    ui.dpi = dpi;
    ui.font = guiFontFor(dpi);
}

void layoutFor(UI& ui, UINT dpi) {
    ui.dpi = dpi;
    FontHandle font = guiFontFor(dpi);
    const HFONT shared =
        font ? font.get() : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    for (const auto& [handle, place] : ui.placed) {
        const RECT at = scaledBox(place, dpi);
        SetWindowPos(handle, nullptr, at.left, at.top, at.right - at.left, at.bottom - at.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        SendMessageW(handle, WM_SETFONT, reinterpret_cast<WPARAM>(shared), TRUE);
    }
    // The controls have let go of the font they drew with before.
    ui.font = std::move(font);
}

void placeWindow(HWND window, UINT dpi) {
    const SIZE size = windowSizeFor(dpi);
    RECT now{};
    GetWindowRect(window, &now);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    LONG left = now.left;
    LONG top = now.top;
    if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) {
        const RECT& work = monitor.rcWork;
        left = std::max(work.left, std::min(left, work.right - size.cx));
        top = std::max(work.top, std::min(top, work.bottom - size.cy));
    }
    SetWindowPos(window, nullptr, left, top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}
