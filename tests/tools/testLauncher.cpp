// Stands in for the launcher in the end-to-end tests. The tests copy it into
// packages and install directories under the launcher's names (or as the
// uninstaller), so that whatever the setup starts leaves a trace: on start
// it appends one JSON line to a record file with its image path, process
// id, parent, working directory, command line and environment.
//
// Record file: TARNWICK_TEST_RECORD if set, else "launcher-starts.jsonl"
// beside the executable. Every line is one WriteFile of an append-only
// handle under a lock of the whole file, so lines of processes that start
// together do not mix.
//
// What it does after that, the first that applies:
//   arguments  --exit | --stay | --exit-after=MS   (the last one counts)
//   the file "launcher-behaviour.txt" beside the executable, words
//              exit | stay | exit-after=MS, optionally close-on-request
//   otherwise  exit at once
// While it stays it runs a message loop with a hidden top-level window, the
// way the real launcher sits in the tray, so that a shutdown request can
// reach it (without a display driver Wine allows no window: the start line
// then says "window": {"error": N} and it stays without one). Every WM_QUERYENDSESSION, WM_ENDSESSION and WM_CLOSE is recorded
// as a further line. It agrees to end and ends on WM_CLOSE or
// WM_ENDSESSION(TRUE) only with close-on-request (in the file, or the
// argument --close-on-request); otherwise it refuses and stays.
#include "toolSupport.h"

#include <tlhelp32.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

enum class Mode { exit, stay, exitAfter };

struct Behaviour {
    Mode mode = Mode::exit;
    unsigned long milliseconds = 0;
    bool closeOnRequest = false;
    std::string source = "default";
    std::vector<std::string> ignored;
};

Behaviour behaviour;
std::wstring record;

std::wstring envValue(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(length < size ? length : 0);
    return value;
}

void append(json line) {
    line["pid"] = GetCurrentProcessId();
    const std::string text = jsonLine(line);
    Handle file(CreateFileW(record.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    // Wine appends at the end it finds when the write begins, and a long
    // line of another process may be half-written there: a lock over the
    // whole file makes the appends take turns.
    OVERLAPPED whole{};
    const bool locked =
        LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != FALSE;
    DWORD written = 0;
    WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    if (locked) UnlockFileEx(file.get(), 0, MAXDWORD, MAXDWORD, &whole);
}

json environmentObject() {
    json result = json::object();
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return result;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring text(entry);
        // Names may start with "=" (the per-drive directories "=C:=...").
        const size_t equals = text.find(L'=', 1);
        if (equals == std::wstring::npos)
            result[toolUtf8(text)] = "";
        else
            result[toolUtf8(text.substr(0, equals))] = toolUtf8(text.substr(equals + 1));
    }
    FreeEnvironmentStringsW(block);
    return result;
}

json parentProcess() {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return nullptr;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry))
        if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
    return nullptr;
}

std::wstring currentDirectory() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(size, L'\0');
    const DWORD length = GetCurrentDirectoryW(size, buffer.data());
    buffer.resize(length < size ? length : 0);
    return buffer;
}

// One word of the file or one argument without its "--"; false when the
// word means nothing here.
bool applyWord(const std::string& word, Behaviour& into) {
    if (word == "exit") {
        into.mode = Mode::exit;
    } else if (word == "stay") {
        into.mode = Mode::stay;
    } else if (word.rfind("exit-after=", 0) == 0 && word.size() > 11 &&
               word.find_first_not_of("0123456789", 11) == std::string::npos) {
        into.mode = Mode::exitAfter;
        into.milliseconds = std::stoul(word.substr(11));
    } else if (word == "close-on-request") {
        into.closeOnRequest = true;
    } else {
        return false;
    }
    return true;
}

std::string readSmallFile(const std::wstring& path, bool& found) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    found = static_cast<bool>(file);
    if (!found) return {};
    char buffer[4096];
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) return {};
    return std::string(buffer, read);
}

Behaviour chooseBehaviour(int argc, wchar_t** argv, const std::wstring& directory) {
    Behaviour chosen;
    bool found = false;
    const std::string text = readSmallFile(directory + L"\\launcher-behaviour.txt", found);
    if (found) {
        chosen.source = "file";
        bool modeGiven = false;
        size_t at = 0;
        while (at < text.size()) {
            const size_t start = text.find_first_not_of(" \t\r\n", at);
            if (start == std::string::npos) break;
            const size_t end = text.find_first_of(" \t\r\n", start);
            const std::string word = text.substr(start, end - start);
            if (!applyWord(word, chosen))
                chosen.ignored.push_back(word);
            else if (word != "close-on-request")
                modeGiven = true;
            at = end == std::string::npos ? text.size() : end;
        }
        // Closing on request only means something while it stays.
        if (!modeGiven && chosen.closeOnRequest) chosen.mode = Mode::stay;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = toolUtf8(argv[i]);
        if (argument.rfind("--", 0) != 0) continue;
        Behaviour fromArgument = chosen;
        if (!applyWord(argument.substr(2), fromArgument)) continue;
        if (argument != "--close-on-request") fromArgument.source = "arguments";
        chosen = fromArgument;
    }
    return chosen;
}

const char* modeName(Mode mode) {
    switch (mode) {
    case Mode::stay: return "stay";
    case Mode::exitAfter: return "exit-after";
    default: return "exit";
    }
}

void recordMessage(const char* name, WPARAM wParam, LPARAM lParam, json extra = json::object()) {
    json line = {{"event", "message"},
                 {"message", name},
                 {"wParam", static_cast<unsigned long long>(wParam)},
                 {"lParam", static_cast<unsigned long long>(static_cast<ULONG_PTR>(lParam))}};
    line.update(extra);
    append(line);
}

void leave(HWND window, const char* reason) {
    append({{"event", "exit"}, {"reason", reason}});
    DestroyWindow(window);
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        recordMessage("WM_QUERYENDSESSION", wParam, lParam,
                      {{"answer", behaviour.closeOnRequest}});
        return behaviour.closeOnRequest ? TRUE : FALSE;
    case WM_ENDSESSION:
        recordMessage("WM_ENDSESSION", wParam, lParam);
        if (wParam && behaviour.closeOnRequest) leave(window, "WM_ENDSESSION");
        return 0;
    case WM_CLOSE:
        recordMessage("WM_CLOSE", wParam, lParam);
        if (behaviour.closeOnRequest) leave(window, "WM_CLOSE");
        return 0;
    case WM_TIMER:
        KillTimer(window, wParam);
        leave(window, "timer");
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// A hidden top-level window, or null when the prefix has no display driver
// (Wine then refuses every window); the launcher stays all the same.
HWND createListener() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"TarnwickTestLauncher";
    RegisterClassExW(&windowClass);
    return CreateWindowExW(0, windowClass.lpszClassName, L"Tarnwick Launcher", WS_OVERLAPPEDWINDOW,
                           CW_USEDEFAULT, CW_USEDEFAULT, 200, 100, nullptr, nullptr, instance,
                           nullptr);
}

void stayAndListen(HWND window) {
    if (behaviour.mode == Mode::exitAfter) SetTimer(window, 1, behaviour.milliseconds, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.hwnd == nullptr && message.message == WM_TIMER) {
            append({{"event", "exit"}, {"reason", "timer"}});
            return;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring image = modulePath();
    const std::wstring directory = parentDirectory(image);
    record = envValue(L"TARNWICK_TEST_RECORD");
    if (record.empty()) record = directory + L"\\launcher-starts.jsonl";
    behaviour = chooseBehaviour(argc, argv, directory);

    json arguments = json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(toolUtf8(argv[i]));
    json chosen = {{"mode", modeName(behaviour.mode)},
                   {"closeOnRequest", behaviour.closeOnRequest},
                   {"source", behaviour.source},
                   {"ignored", behaviour.ignored}};
    if (behaviour.mode == Mode::exitAfter) chosen["milliseconds"] = behaviour.milliseconds;
    HWND window = nullptr;
    json windowState = false;
    if (behaviour.mode != Mode::exit) {
        window = createListener();
        if (window != nullptr)
            windowState = true;
        else
            windowState = {{"error", GetLastError()}};
    }
    append({{"event", "start"},
            {"image", toolUtf8(image)},
            {"parentPid", parentProcess()},
            {"cwd", toolUtf8(currentDirectory())},
            {"commandLine", toolUtf8(GetCommandLineW())},
            {"argv0", argc > 0 ? toolUtf8(argv[0]) : ""},
            {"arguments", arguments},
            {"environment", environmentObject()},
            {"behaviour", chosen},
            {"window", windowState}});

    if (behaviour.mode == Mode::exit)
        append({{"event", "exit"}, {"reason", "exit"}});
    else
        stayAndListen(window);
    return 0;
}
