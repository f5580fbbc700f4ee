// Keeps the Wine prefix's desktop process alive for a whole test run. The
// desktop exits once no program has a window on it, and every later
// program then starts it again, which costs up to ten seconds each time
// when no display driver can be loaded. One hidden window is enough; the
// program runs until the prefix's wineserver is stopped.
#include <windows.h>

int wmain() {
    HWND window = CreateWindowExW(0, L"STATIC", L"holdDesktop", WS_POPUP, 0, 0, 1, 1, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return window != nullptr ? 0 : 1;
}
