#include "windowProgress.h"

#include "entryText.h"

#include <commctrl.h>

#include <string>

namespace {

constexpr uint64_t barRange = 30000;

// The controls belong to the window's thread: a bounded send, abandoned at
// once when that thread hangs, so the worker never waits on the window long.
void sendBounded(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, 2000, &ignored);
}

}  // namespace

void progress(uint64_t done, uint64_t total, HWND progressWindow, HWND statusWindow) {
    if (progressWindow != nullptr && IsWindow(progressWindow)) {
        sendBounded(progressWindow, PBM_SETRANGE32, 0, static_cast<LPARAM>(barRange));
        const uint64_t position = total == 0 ? 0 : done * barRange / total;
        sendBounded(progressWindow, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    }
    if (statusWindow != nullptr && IsWindow(statusWindow)) {
        std::wstring text = L"Загрузка Tarnwick Launcher";
        if (total != 0) text += L": " + decimal(done * 100 / total) + L"%";
        sendBounded(statusWindow, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
}
