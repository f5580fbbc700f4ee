// Drives the setup window for the demo's window run (scripts/demo.py
// --window), from another process of the same prefix:
//   windowPilot state MS    waits up to MS milliseconds for the shown setup
//                           window (class "TarnwickSetupS3") or for a
//                           message box of the setup ("Tarnwick Launcher"),
//                           and describes what it found
//   windowPilot press WHAT  clicks the enabled button "Установить" (or
//                           "Переустановить") for WHAT = install, "Готово"
//                           for WHAT = done: BM_CLICK, as a user's click
//   windowPilot wait-done MS  waits until the install has finished (the
//                           button reads "Готово"), then describes the window
//   windowPilot dismiss     presses OK in the setup's message box
// Output is UTF-8 text (the line of the window or box ends in its place on
// the screen, rect=LEFT,TOP,WIDTH,HEIGHT); the exit code says what was
// found: 0 the window (or the action done), 3 a message box instead of the
// window, 4 nothing within the time, 1 the button or box is not there, 64
// wrong usage.
#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

const wchar_t* const setupClass = L"TarnwickSetupS3";
const wchar_t* const boxCaption = L"Tarnwick Launcher";

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                            size, nullptr, nullptr);
    return result;
}

void print(const std::wstring& line) {
    const std::string text = utf8(line) + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

std::wstring windowText(HWND window) {
    // Another process's text: WM_GETTEXT is answered across processes.
    wchar_t buffer[1024] = {};
    GetWindowTextW(window, buffer, 1024);
    return buffer;
}

// A button's text as it shows it: "&" marks the letter that Alt takes to it.
std::wstring shownText(HWND control) {
    std::wstring shown;
    const std::wstring text = windowText(control);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'&' && i + 1 < text.size()) ++i;  // "&x" shows x, "&&" shows &
        shown += text[i];
    }
    return shown;
}

std::wstring className(HWND window) {
    wchar_t buffer[256] = {};
    GetClassNameW(window, buffer, 256);
    return buffer;
}

BOOL CALLBACK collectChild(HWND child, LPARAM into) {
    reinterpret_cast<std::vector<HWND>*>(into)->push_back(child);
    return TRUE;
}

std::vector<HWND> children(HWND parent) {
    std::vector<HWND> found;
    EnumChildWindows(parent, collectChild, reinterpret_cast<LPARAM>(&found));
    return found;
}

HWND setupWindow() {
    HWND window = FindWindowW(setupClass, nullptr);
    return window != nullptr && IsWindowVisible(window) ? window : nullptr;
}

// The setup's message boxes are top-level dialogs with its caption.
HWND setupBox() {
    HWND box = FindWindowW(L"#32770", boxCaption);
    return box != nullptr && IsWindowVisible(box) ? box : nullptr;
}

std::wstring quoted(const std::wstring& text) {
    std::wstring out = L"\"";
    for (wchar_t c : text) {
        if (c == L'\n')
            out += L"\\n";
        else if (c != L'\r')
            out += c;
    }
    return out + L"\"";
}

// Where a top-level window is on the screen, its frame included, for the
// screenshot: "rect=LEFT,TOP,WIDTH,HEIGHT".
std::wstring placement(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return L"rect=" + std::to_wstring(rect.left) + L"," + std::to_wstring(rect.top) + L"," +
           std::to_wstring(rect.right - rect.left) + L"," +
           std::to_wstring(rect.bottom - rect.top);
}

void describeWindow(HWND window) {
    print(L"window " + quoted(windowText(window)) + L" " + placement(window));
    for (HWND child : children(window)) {
        if (!IsWindowVisible(child)) continue;
        std::wstring line = L"  " + className(child) + L" id=" +
                            std::to_wstring(GetDlgCtrlID(child)) + L" " + quoted(shownText(child));
        if (!IsWindowEnabled(child)) line += L" (disabled)";
        print(line);
    }
}

void describeBox(HWND box) {
    std::wstring text;
    for (HWND child : children(box))
        if (_wcsicmp(className(child).c_str(), L"Static") == 0 &&
            windowText(child).size() > text.size())
            text = windowText(child);
    print(L"message-box " + quoted(windowText(box)) + L" " + quoted(text) + L" " +
          placement(box));
}

HWND enabledButton(HWND window, std::initializer_list<const wchar_t*> texts) {
    for (HWND child : children(window)) {
        if (_wcsicmp(className(child).c_str(), L"Button") != 0 || !IsWindowVisible(child) ||
            !IsWindowEnabled(child))
            continue;
        const std::wstring text = shownText(child);
        for (const wchar_t* wanted : texts)
            if (text == wanted) return child;
    }
    return nullptr;
}

int state(DWORD milliseconds) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        if (HWND window = setupWindow()) {
            describeWindow(window);
            return 0;
        }
        if (HWND box = setupBox()) {
            describeBox(box);
            return 3;
        }
        if (GetTickCount64() >= deadline) break;
        Sleep(100);
    }
    print(L"none");
    return 4;
}

int press(const std::wstring& what) {
    HWND window = setupWindow();
    if (window == nullptr) {
        print(L"no setup window");
        return 1;
    }
    HWND button = what == L"install" ? enabledButton(window, {L"Установить", L"Переустановить"})
                  : what == L"done"  ? enabledButton(window, {L"Готово"})
                                     : nullptr;
    if (button == nullptr) {
        print(L"no enabled button for " + what);
        return 1;
    }
    print(L"pressing " + quoted(shownText(button)));
    PostMessageW(button, BM_CLICK, 0, 0);
    return 0;
}

int waitDone(DWORD milliseconds) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        HWND window = setupWindow();
        if (window == nullptr) {
            print(L"the setup window is gone");
            return 1;
        }
        if (enabledButton(window, {L"Готово"}) != nullptr) {
            describeWindow(window);
            return 0;
        }
        if (GetTickCount64() >= deadline) {
            describeWindow(window);
            return 4;
        }
        Sleep(100);
    }
}

int dismiss() {
    HWND box = setupBox();
    if (box == nullptr) {
        print(L"no message box");
        return 1;
    }
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (argc == 3 && command == L"state") return state(wcstoul(argv[2], nullptr, 10));
    if (argc == 3 && command == L"press") return press(argv[2]);
    if (argc == 3 && command == L"wait-done") return waitDone(wcstoul(argv[2], nullptr, 10));
    if (argc == 2 && command == L"dismiss") return dismiss();
    print(L"usage: windowPilot state MS | press install|done | wait-done MS | dismiss");
    return 64;
}
