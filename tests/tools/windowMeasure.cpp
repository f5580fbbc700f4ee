// Measures the setup window's texts inside the setup's own process, with
// the font each control draws with: font handles are private to a process,
// so windowDriver (tests/tools/windowDriver.cpp) hooks this DLL into the
// setup window's thread and asks for the measurement with a registered
// message; the answer goes back through a named file mapping of the
// driver's.
//
// The first line is the window's own DPI and DPI awareness (0 unaware,
// 1 system, 2 per monitor) as the setup's process sees them; then one line
// per direct child of the window, in the order of creation, fields
// separated by tabs:
//   line width, line height      DrawTextW DT_CALCRECT on one line
//   wrapped width, wrapped height  the same, wrapped at the control's
//                                client width (DT_WORDBREAK)
//   font height                  the font's character height (tmHeight)
//   face                         the font's face name
// Prefix characters ("&") are measured as the control draws them: hidden,
// except in an edit field and in a static with SS_NOPREFIX.
#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr wchar_t requestName[] = L"TarnwickMeasureControls";
constexpr DWORD answerBytes = 64 * 1024;

BOOL CALLBACK collect(HWND child, LPARAM context) {
    reinterpret_cast<std::vector<HWND>*>(context)->push_back(child);
    return TRUE;
}

bool drawsPrefixes(HWND control) {
    wchar_t name[64] = {};
    GetClassNameW(control, name, 64);
    if (lstrcmpiW(name, L"Edit") == 0) return false;
    if (lstrcmpiW(name, L"Static") == 0)
        return (GetWindowLongW(control, GWL_STYLE) & SS_NOPREFIX) == 0;
    return true;
}

std::wstring measured(HWND control) {
    const int length = GetWindowTextLengthW(control);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(control, text.data(), length + 1)));
    RECT client{};
    GetClientRect(control, &client);

    HDC dc = GetDC(control);
    const HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0));
    const HGDIOBJ previous =
        SelectObject(dc, font != nullptr ? font : GetStockObject(SYSTEM_FONT));
    const UINT prefix = drawsPrefixes(control) ? 0 : DT_NOPREFIX;
    RECT line{0, 0, 0, 0};
    DrawTextW(dc, text.c_str(), -1, &line, DT_CALCRECT | DT_SINGLELINE | prefix);
    RECT wrapped{0, 0, client.right - client.left, 0};
    DrawTextW(dc, text.c_str(), -1, &wrapped, DT_CALCRECT | DT_WORDBREAK | prefix);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    SelectObject(dc, previous);
    ReleaseDC(control, dc);

    return std::to_wstring(line.right - line.left) + L"\t" +
           std::to_wstring(line.bottom - line.top) + L"\t" +
           std::to_wstring(wrapped.right - wrapped.left) + L"\t" +
           std::to_wstring(wrapped.bottom - wrapped.top) + L"\t" +
           std::to_wstring(metrics.tmHeight) + L"\t" + face + L"\n";
}

void answer(HWND window, DWORD driver) {
    const std::wstring name = L"Local\\TarnwickWindowMeasure-" + std::to_wstring(driver);
    HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name.c_str());
    if (mapping == nullptr) return;
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, answerBytes);
    if (view != nullptr) {
        std::vector<HWND> all;
        EnumChildWindows(window, collect, reinterpret_cast<LPARAM>(&all));
        std::wstring lines =
            std::to_wstring(GetDpiForWindow(window)) + L"\t" +
            std::to_wstring(static_cast<int>(GetAwarenessFromDpiAwarenessContext(
                GetWindowDpiAwarenessContext(window)))) +
            L"\n";
        for (HWND child : all)
            if (GetParent(child) == window) lines += measured(child);
        const size_t room = answerBytes / sizeof(wchar_t) - 1;
        if (lines.size() > room) lines.resize(room);
        lines.push_back(L'\0');
        CopyMemory(view, lines.data(), lines.size() * sizeof(wchar_t));
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK measureHook(int code, WPARAM wParam,
                                                              LPARAM lParam) {
    static const UINT request = RegisterWindowMessageW(requestName);
    if (code == HC_ACTION) {
        const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
        if (sent->message == request) answer(sent->hwnd, static_cast<DWORD>(sent->wParam));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
