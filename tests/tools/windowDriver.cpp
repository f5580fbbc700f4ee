// windowDriver COMMAND [ARGS]: looks at and presses the setup window from
// another process in the same Wine prefix, the way a user would, and prints
// what it saw as one line of JSON (ASCII only: other characters as \uXXXX).
//
//   state                      the setup window (the control that has the
//                              keyboard), its controls, open message
//                              boxes and other
//                              windows the setup owns. A control's "text" is
//                              what it shows ("&" marks taken out), "raw"
//                              what it holds, "mnemonic" the letter of its
//                              "&".
//   measure                    the window's DPI and DPI awareness, and every
//                              control's text measured with the font the
//                              control draws with, as the setup's own
//                              process sees them (windowMeasure.dll,
//                              beside this program)
//   wait MS CONDITION [ARGS]   polls until CONDITION holds or MS pass; exit
//                              code 0 when it held, 2 when the time ran out
//       window | gone | messagebox | dialog
//       text ID TEXT | prefix ID TEXT  (the text as shown)
//       visible ID | hidden ID | enabled ID | disabled ID | focus ID
//       progress MIN           progress bar position at least MIN
//   ID is a control identifier, or @N for the Nth control in the order
//   of creation (the labels, the status line and the progress bar have 0).
//   click ID                   posts BM_CLICK to the control ID
//   command ID                 posts WM_COMMAND ID to the window, as Enter
//                              and Escape deliver 1 and 2
//   key return|escape          posts the key to the focused control
//   type KEY...                types the keys as the keyboard does (input
//                              to the setup window, brought to the front):
//                              tab, shift+tab, return, escape, space
//   alt LETTER                 Alt and the letter, as a Russian keyboard
//                              gives it to the window: WM_SYSCHAR
//   close                      the close box: WM_SYSCOMMAND SC_CLOSE
//   settext ID TEXT            sets the text of the control ID
//   dismiss                    presses OK on the message box
//   terminate                  ends the process of the setup window
//   choose-in-dialog TEXT      types TEXT as the name in the dialog the
//                              setup owns (the folder picker) and presses OK
//   cancel-dialog              presses Cancel on the dialog the setup owns
//
// Everything that goes to the setup is posted or sent with a time-out, so a
// busy or modal setup never blocks the driver. TEXT arguments may spell any
// character as \uXXXX, since Wine's argument conversion is only safe for
// ASCII.
#include <windows.h>
#include <commctrl.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

constexpr wchar_t setupClass[] = L"TarnwickSetupS3";
constexpr wchar_t boxCaption[] = L"Tarnwick Launcher";

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes,
                        nullptr, nullptr);
    return out;
}

std::wstring unescape(const std::wstring& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, L"\\u") == 0 && i + 6 <= text.size()) {
            const std::wstring digits = text.substr(i + 2, 4);
            if (digits.find_first_not_of(L"0123456789abcdefABCDEF") == std::wstring::npos) {
                out += static_cast<wchar_t>(std::wcstoul(digits.c_str(), nullptr, 16));
                i += 5;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

LRESULT sendBounded(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, 2000, &result))
        return 0;
    return static_cast<LRESULT>(result);
}

std::wstring textOf(HWND window) {
    const LRESULT length = sendBounded(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const LRESULT copied = sendBounded(window, WM_GETTEXT, text.size(),
                                       reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(copied));
    return text;
}

std::wstring classOf(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

// Buttons and labels draw "&x" as an underlined x and "&&" as "&"; edit
// fields and labels with SS_NOPREFIX draw the text as it is.
bool drawsPrefixes(HWND control) {
    const std::wstring name = classOf(control);
    if (lstrcmpiW(name.c_str(), L"Edit") == 0) return false;
    if (lstrcmpiW(name.c_str(), L"Static") == 0)
        return (GetWindowLongW(control, GWL_STYLE) & SS_NOPREFIX) == 0;
    return true;
}

struct Shown {
    std::wstring text;
    std::wstring mnemonic;
};

Shown shownOf(HWND control, const std::wstring& raw) {
    if (!drawsPrefixes(control)) return {raw, L""};
    Shown shown;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != L'&') {
            shown.text += raw[i];
        } else if (i + 1 < raw.size()) {
            ++i;
            if (raw[i] != L'&' && shown.mnemonic.empty()) shown.mnemonic = raw.substr(i, 1);
            shown.text += raw[i];
        }
    }
    return shown;
}

std::wstring shownText(HWND control) { return shownOf(control, textOf(control)).text; }

json rectOf(HWND window, HWND parent) {
    RECT rect{};
    GetWindowRect(window, &rect);
    if (parent != nullptr) MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

// A window on its way out lingers for a moment without being visible.
HWND setupWindow() {
    HWND window = FindWindowW(setupClass, nullptr);
    return window != nullptr && IsWindowVisible(window) ? window : nullptr;
}

// How much room the text needs in the stock GUI font that the setup gives
// its controls: on one line, and wrapped at the given width. Font handles
// are private to a process under Wine, so the driver measures with its own
// copy of the same stock font.
json textRoom(const std::wstring& text, int width) {
    HDC screen = GetDC(nullptr);
    const HGDIOBJ previous = SelectObject(screen, GetStockObject(DEFAULT_GUI_FONT));
    RECT line{0, 0, 0, 0};
    DrawTextW(screen, text.c_str(), -1, &line, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    RECT wrapped{0, 0, width, 0};
    DrawTextW(screen, text.c_str(), -1, &wrapped, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(screen, previous);
    ReleaseDC(nullptr, screen);
    return {{"line", {line.right - line.left, line.bottom - line.top}},
            {"wrapped", {wrapped.right - wrapped.left, wrapped.bottom - wrapped.top}}};
}

json controlState(HWND control, HWND parent) {
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    const std::wstring className = classOf(control);
    const std::wstring raw = textOf(control);
    const Shown shown = shownOf(control, raw);
    RECT client{};
    GetClientRect(control, &client);
    json state = {
        {"class", narrow(className)},
        {"id", GetDlgCtrlID(control)},
        {"text", narrow(shown.text)},
        {"raw", narrow(raw)},
        {"mnemonic", narrow(shown.mnemonic)},
        {"textRoom", textRoom(shown.text, client.right - client.left)},
        {"style", static_cast<unsigned long>(style)},
        {"exStyle", static_cast<unsigned long>(GetWindowLongW(control, GWL_EXSTYLE))},
        {"visible", (style & WS_VISIBLE) != 0},
        {"enabled", IsWindowEnabled(control) != FALSE},
        {"rect", rectOf(control, parent)},
    };
    if (lstrcmpiW(className.c_str(), L"Button") == 0)
        state["checked"] = sendBounded(control, BM_GETCHECK, 0, 0);
    if (lstrcmpiW(className.c_str(), PROGRESS_CLASSW) == 0) {
        state["position"] = sendBounded(control, PBM_GETPOS, 0, 0);
        state["upper"] = sendBounded(control, PBM_GETRANGE, FALSE, 0);
    }
    return state;
}

struct TopLevel {
    HWND setup;
    std::vector<HWND> boxes;    // message boxes with the system's caption
    std::vector<HWND> dialogs;  // any other window the setup owns
};

BOOL CALLBACK collectTopLevel(HWND window, LPARAM context) {
    TopLevel& found = *reinterpret_cast<TopLevel*>(context);
    if (!IsWindowVisible(window) || window == found.setup) return TRUE;
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    if (classOf(window) == L"#32770" && std::wcscmp(title, boxCaption) == 0) {
        found.boxes.push_back(window);
    } else if (found.setup != nullptr && GetWindow(window, GW_OWNER) == found.setup) {
        found.dialogs.push_back(window);
    }
    return TRUE;
}

TopLevel topLevel() {
    TopLevel found{setupWindow(), {}, {}};
    EnumWindows(collectTopLevel, reinterpret_cast<LPARAM>(&found));
    return found;
}

BOOL CALLBACK collectChild(HWND child, LPARAM context) {
    auto& children = *reinterpret_cast<std::vector<HWND>*>(context);
    children.push_back(child);
    return TRUE;
}

// Direct children only, in creation order.
std::vector<HWND> childrenOf(HWND window) {
    std::vector<HWND> all;
    EnumChildWindows(window, collectChild, reinterpret_cast<LPARAM>(&all));
    std::vector<HWND> direct;
    for (HWND child : all)
        if (GetParent(child) == window) direct.push_back(child);
    return direct;
}

json boxState(HWND box, HWND setup) {
    json texts = json::array();
    json buttons = json::array();
    for (HWND child : childrenOf(box)) {
        const std::wstring className = classOf(child);
        const std::wstring text = textOf(child);
        if (lstrcmpiW(className.c_str(), L"Button") == 0) {
            buttons.push_back(narrow(text));
        } else if (lstrcmpiW(className.c_str(), L"Static") == 0 && !text.empty()) {
            texts.push_back(narrow(text));
        }
    }
    // The warning icon is a static of its own without text.
    bool icon = false;
    for (HWND child : childrenOf(box))
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) icon = true;
    return {
        {"title", narrow(textOf(box))},
        {"texts", texts},
        {"buttons", buttons},
        {"icon", icon},
        {"ownedBySetup", setup != nullptr && GetWindow(box, GW_OWNER) == setup},
        {"rect", rectOf(box, nullptr)},
    };
}

json dialogState(HWND dialog) {
    return {{"title", narrow(textOf(dialog))},
            {"class", narrow(classOf(dialog))},
            {"rect", rectOf(dialog, nullptr)}};
}

// The control that has the keyboard: its place in the order of creation,
// its identifier, and whether it shows that it has it (no UISF_HIDEFOCUS).
json focusState(HWND setup) {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(setup, nullptr), &info) ||
        info.hwndFocus == nullptr)
        return nullptr;
    const std::vector<HWND> children = childrenOf(setup);
    for (size_t index = 0; index < children.size(); ++index) {
        if (children[index] != info.hwndFocus) continue;
        const LRESULT ui = sendBounded(info.hwndFocus, WM_QUERYUISTATE, 0, 0);
        return {{"index", index},
                {"id", GetDlgCtrlID(info.hwndFocus)},
                {"shown", (ui & UISF_HIDEFOCUS) == 0}};
    }
    return {{"index", nullptr}, {"id", nullptr}, {"shown", false}};
}

json state() {
    const TopLevel found = topLevel();
    json result = {{"window", nullptr}, {"controls", json::array()},
                   {"messageBoxes", json::array()}, {"dialogs", json::array()}};
    if (found.setup != nullptr) {
        RECT client{};
        GetClientRect(found.setup, &client);
        DWORD processId = 0;
        GetWindowThreadProcessId(found.setup, &processId);
        result["window"] = {
            {"title", narrow(textOf(found.setup))},
            {"processId", processId},
            {"focus", focusState(found.setup)},
            {"style", static_cast<unsigned long>(GetWindowLongW(found.setup, GWL_STYLE))},
            {"exStyle", static_cast<unsigned long>(GetWindowLongW(found.setup, GWL_EXSTYLE))},
            {"visible", IsWindowVisible(found.setup) != FALSE},
            {"enabled", IsWindowEnabled(found.setup) != FALSE},
            {"rect", rectOf(found.setup, nullptr)},
            {"client", {client.right - client.left, client.bottom - client.top}},
        };
        for (HWND child : childrenOf(found.setup))
            result["controls"].push_back(controlState(child, found.setup));
    }
    for (HWND box : found.boxes) result["messageBoxes"].push_back(boxState(box, found.setup));
    for (HWND dialog : found.dialogs) result["dialogs"].push_back(dialogState(dialog));
    return result;
}

void print(const json& value) {
    const std::string text = value.dump(-1, ' ', true) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The setup's texts measured in its own process (windowMeasure.cpp): a hook
// of that DLL on the window's thread answers a registered message by
// writing into a mapping named after this process.
json measure(HWND setup) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dllPath(self);
    dllPath = dllPath.substr(0, dllPath.find_last_of(L"\\/") + 1) + L"windowMeasure.dll";
    HMODULE dll = LoadLibraryW(dllPath.c_str());
    if (dll == nullptr) throw std::runtime_error("windowMeasure.dll cannot be loaded");
    const auto hookProc = reinterpret_cast<HOOKPROC>(
        reinterpret_cast<void*>(GetProcAddress(dll, "measureHook")));
    const DWORD answerBytes = 64 * 1024;
    const std::wstring name =
        L"Local\\TarnwickWindowMeasure-" + std::to_wstring(GetCurrentProcessId());
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        answerBytes, name.c_str());
    HHOOK hook = hookProc != nullptr
                     ? SetWindowsHookExW(WH_CALLWNDPROC, hookProc, dll,
                                         GetWindowThreadProcessId(setup, nullptr))
                     : nullptr;
    json controls = json::array();
    json window = nullptr;
    if (mapping != nullptr && hook != nullptr) {
        sendBounded(setup, RegisterWindowMessageW(L"TarnwickMeasureControls"),
                    GetCurrentProcessId(), 0);
        const auto* text = static_cast<const wchar_t*>(
            MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, answerBytes));
        std::wstring lines = text != nullptr ? std::wstring(text) : std::wstring();
        if (text != nullptr) UnmapViewOfFile(text);
        size_t start = 0;
        while (start < lines.size()) {
            const size_t end = lines.find(L'\n', start);
            std::vector<std::wstring> fields;
            size_t field = start;
            for (;;) {
                const size_t tab = lines.find(L'\t', field);
                if (tab == std::wstring::npos || tab > end) {
                    fields.push_back(lines.substr(field, end - field));
                    break;
                }
                fields.push_back(lines.substr(field, tab - field));
                field = tab + 1;
            }
            if (fields.size() == 2 && window.is_null())
                window = {{"dpi", std::stoi(fields[0])}, {"awareness", std::stoi(fields[1])}};
            else if (fields.size() == 6)
                controls.push_back({{"line", {std::stoi(fields[0]), std::stoi(fields[1])}},
                                    {"wrapped", {std::stoi(fields[2]), std::stoi(fields[3])}},
                                    {"fontHeight", std::stoi(fields[4])},
                                    {"face", narrow(fields[5])}});
            start = end == std::wstring::npos ? lines.size() : end + 1;
        }
    }
    if (hook != nullptr) UnhookWindowsHookEx(hook);
    if (mapping != nullptr) CloseHandle(mapping);
    FreeLibrary(dll);
    if (controls.empty()) throw std::runtime_error("the setup did not answer the measurement");
    return {{"window", window}, {"controls", controls}};
}

// One key as the keyboard gives it, to the setup window brought to the
// front.
bool typeKey(HWND setup, const std::wstring& key) {
    const bool shift = key.rfind(L"shift+", 0) == 0;
    const std::wstring name = shift ? key.substr(6) : key;
    const WORD code = name == L"tab"      ? VK_TAB
                      : name == L"return" ? VK_RETURN
                      : name == L"escape" ? VK_ESCAPE
                      : name == L"space"  ? VK_SPACE
                                          : 0;
    if (code == 0) return false;
    SetForegroundWindow(setup);
    std::vector<INPUT> inputs;
    auto add = [&](WORD vk, bool up) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = vk;
        input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        inputs.push_back(input);
    };
    if (shift) add(VK_SHIFT, false);
    add(code, false);
    add(code, true);
    if (shift) add(VK_SHIFT, true);
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    // The setup takes each key before the next one comes.
    Sleep(150);
    return true;
}

int usage() {
    std::fprintf(stderr, "windowDriver: see the head of windowDriver.cpp for the commands\n");
    return 64;
}

// A control by its identifier, or as "@N" by its place in the order of
// creation (the labels, the status line and the progress bar share id 0).
HWND controlOf(const std::wstring& id) {
    HWND setup = setupWindow();
    if (setup == nullptr) return nullptr;
    if (!id.empty() && id[0] == L'@') {
        const std::vector<HWND> children = childrenOf(setup);
        const size_t index = std::stoul(id.substr(1));
        return index < children.size() ? children[index] : nullptr;
    }
    return GetDlgItem(setup, std::stoi(id));
}

// One condition of "wait", checked against a fresh look at the windows.
bool holds(const std::vector<std::wstring>& condition) {
    const std::wstring& name = condition[0];
    if (name == L"window") return setupWindow() != nullptr && IsWindowVisible(setupWindow());
    if (name == L"gone") return setupWindow() == nullptr;
    if (name == L"messagebox") return !topLevel().boxes.empty();
    if (name == L"dialog") return !topLevel().dialogs.empty();
    if (condition.size() < 2) throw std::invalid_argument("condition needs a control id");
    HWND control = controlOf(condition[1]);
    if (control == nullptr) return false;
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    if (name == L"visible") return (style & WS_VISIBLE) != 0;
    if (name == L"hidden") return (style & WS_VISIBLE) == 0;
    if (name == L"enabled") return IsWindowEnabled(control) != FALSE;
    if (name == L"disabled") return IsWindowEnabled(control) == FALSE;
    if (name == L"focus") {
        GUITHREADINFO info{};
        info.cbSize = sizeof(info);
        return GetGUIThreadInfo(GetWindowThreadProcessId(control, nullptr), &info) &&
               info.hwndFocus == control;
    }
    if (condition.size() < 3) throw std::invalid_argument("condition needs a value");
    if (name == L"progress")
        return sendBounded(control, PBM_GETPOS, 0, 0) >= std::stol(condition[2]);
    const std::wstring text = shownText(control);
    const std::wstring wanted = unescape(condition[2]);
    if (name == L"text") return text == wanted;
    if (name == L"prefix") return text.compare(0, wanted.size(), wanted) == 0;
    throw std::invalid_argument("unknown condition");
}

int run(const std::vector<std::wstring>& args) {
    if (args.empty()) return usage();
    const std::wstring& command = args[0];

    if (command == L"state") {
        const json current = state();
        print(current);
        return current["window"].is_null() ? 1 : 0;
    }
    if (command == L"wait" && args.size() >= 3) {
        const DWORD limit = static_cast<DWORD>(std::stoul(args[1]));
        const std::vector<std::wstring> condition(args.begin() + 2, args.end());
        const DWORD start = GetTickCount();
        bool met = false;
        for (;;) {
            met = holds(condition);
            if (met || GetTickCount() - start >= limit) break;
            Sleep(50);
        }
        print({{"met", met}, {"elapsedMs", GetTickCount() - start}, {"state", state()}});
        return met ? 0 : 2;
    }
    if (command == L"terminate") {
        // Clean-up after a test that failed half-way: ends the process that
        // owns the setup window, by its id.
        HWND setup = FindWindowW(setupClass, nullptr);
        if (setup == nullptr) return 1;
        DWORD processId = 0;
        GetWindowThreadProcessId(setup, &processId);
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, processId);
        if (process == nullptr) return 1;
        const BOOL ended = TerminateProcess(process, 99);
        CloseHandle(process);
        print({{"terminated", processId}});
        return ended ? 0 : 1;
    }
    if (command == L"close") {
        HWND setup = setupWindow();
        if (setup == nullptr) return 1;
        PostMessageW(setup, WM_SYSCOMMAND, SC_CLOSE, 0);
        print({{"posted", "close"}});
        return 0;
    }
    if (command == L"key" && args.size() == 2) {
        HWND setup = setupWindow();
        if (setup == nullptr) return 1;
        const WPARAM key = args[1] == L"return" ? VK_RETURN : args[1] == L"escape" ? VK_ESCAPE : 0;
        if (key == 0) return usage();
        GUITHREADINFO info{};
        info.cbSize = sizeof(info);
        GetGUIThreadInfo(GetWindowThreadProcessId(setup, nullptr), &info);
        HWND target = info.hwndFocus != nullptr ? info.hwndFocus : setup;
        PostMessageW(target, WM_KEYDOWN, key, 1);
        PostMessageW(target, WM_KEYUP, key, 0xC0000001);
        print({{"posted", narrow(args[1])}, {"to", narrow(classOf(target))}});
        return 0;
    }
    if (command == L"measure") {
        HWND setup = setupWindow();
        if (setup == nullptr) return 1;
        print(measure(setup));
        return 0;
    }
    if (command == L"type" && args.size() >= 2) {
        HWND setup = setupWindow();
        if (setup == nullptr) return 1;
        for (size_t i = 1; i < args.size(); ++i)
            if (!typeKey(setup, args[i])) return usage();
        print({{"typed", args.size() - 1}});
        return 0;
    }
    if (command == L"alt" && args.size() == 2) {
        HWND setup = setupWindow();
        const std::wstring letter = unescape(args[1]);
        if (setup == nullptr || letter.size() != 1) return usage();
        GUITHREADINFO info{};
        info.cbSize = sizeof(info);
        GetGUIThreadInfo(GetWindowThreadProcessId(setup, nullptr), &info);
        HWND target = info.hwndFocus != nullptr ? info.hwndFocus : setup;
        // Context code (bit 29): the Alt key is down.
        PostMessageW(target, WM_SYSCHAR, letter[0], 0x20000001);
        print({{"posted", "alt"}, {"to", narrow(classOf(target))}});
        return 0;
    }
    if ((command == L"click" || command == L"command") && args.size() == 2) {
        HWND setup = setupWindow();
        HWND control = controlOf(args[1]);
        if (setup == nullptr || control == nullptr) return 1;
        if (command == L"click") {
            PostMessageW(control, BM_CLICK, 0, 0);
        } else {
            PostMessageW(setup, WM_COMMAND, MAKEWPARAM(std::stoi(args[1]), BN_CLICKED),
                         reinterpret_cast<LPARAM>(control));
        }
        print({{"posted", narrow(command)}, {"id", std::stoi(args[1])}});
        return 0;
    }
    if (command == L"settext" && args.size() == 3) {
        HWND control = controlOf(args[1]);
        if (control == nullptr) return 1;
        const std::wstring text = unescape(args[2]);
        sendBounded(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        print({{"text", narrow(textOf(control))}});
        return 0;
    }
    if (command == L"dismiss") {
        const TopLevel found = topLevel();
        if (found.boxes.empty()) return 1;
        HWND box = found.boxes.front();
        const json seen = boxState(box, found.setup);
        HWND ok = GetDlgItem(box, IDOK);
        if (ok != nullptr) {
            PostMessageW(ok, BM_CLICK, 0, 0);
        } else {
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
        print(seen);
        return 0;
    }
    if (command == L"choose-in-dialog" && args.size() == 2) {
        const TopLevel found = topLevel();
        if (found.dialogs.empty()) return 1;
        HWND dialog = found.dialogs.front();
        std::vector<HWND> all;
        EnumChildWindows(dialog, collectChild, reinterpret_cast<LPARAM>(&all));
        HWND nameEdit = nullptr;
        for (HWND child : all)
            if (lstrcmpiW(classOf(child).c_str(), L"Edit") == 0 && IsWindowVisible(child))
                nameEdit = child;
        if (nameEdit == nullptr) return 1;
        const std::wstring text = unescape(args[1]);
        sendBounded(nameEdit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        const json seen = {{"title", narrow(textOf(dialog))}, {"typed", narrow(textOf(nameEdit))}};
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
        print(seen);
        return 0;
    }
    if (command == L"cancel-dialog") {
        const TopLevel found = topLevel();
        if (found.dialogs.empty()) return 1;
        HWND dialog = found.dialogs.front();
        const json seen = dialogState(dialog);
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        print(seen);
        return 0;
    }
    return usage();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    try {
        return run(std::vector<std::wstring>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "windowDriver: %s\n", error.what());
        return 64;
    }
}
