// Looks at an installation from outside, in the same Wine prefix, for the
// end-to-end tests. Each command prints one JSON line on standard output
// and exits with 0; a failure prints {"error": ..., "lastError": ...} and
// exits with 1.
//   shortcut LNK                   what a shell link holds
//   make-shortcut LNK TARGET DIR [DESCRIPTION [ARGUMENTS]]
//   known-folder programs|desktop|localappdata
//   processes                      every process with its image path
//   kill PID                       ends that process and waits for it
//   armed-kill PID                 opens that process at once, prints
//                                  {"armed": PID}, and ends it when a line
//                                  arrives on standard input: a kill whose
//                                  moment a test picks to the millisecond,
//                                  without a Wine start-up in between;
//                                  "killed" says whether it was still running
//   wait PID MS                    waits up to MS for that process to end
//   close PID                      posts WM_CLOSE to its top-level windows
//   end-session PID                asks its windows to end the session, as
//                                  a shutdown does: WM_QUERYENDSESSION,
//                                  then WM_ENDSESSION with the answer
//   reg SUBKEY                     the values and subkeys of HKCU\SUBKEY
//   hold PATH MS                   opens the file or folder as a program that
//                                  keeps it open does (read, no delete
//                                  sharing), prints {"held": ...} at once and
//                                  keeps it MS milliseconds
#include "toolSupport.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Carries the Windows error code beside the message up to wmain, which prints both. The code is
// stored when the error is thrown, so cleanup during unwinding cannot change what is reported.
struct ToolError : std::runtime_error {
    DWORD lastError;
    ToolError(const std::string& message, DWORD error)
        : std::runtime_error(message), lastError(error) {}
};

// The default argument is evaluated at each call, so it reads the thread's last error at that
// point. Callers whose API returns its error directly, as the registry and COM functions do, must
// pass that code themselves.
[[noreturn]] void fail(const std::string& message, DWORD error = GetLastError()) {
    throw ToolError(message, error);
}

// Success codes other than S_OK, such as S_FALSE, pass. A failure is reported as the whole
// HRESULT, unsigned: 0x80070002 appears as 2147942402, not as 2.
void check(HRESULT result, const char* step) {
    if (FAILED(result)) fail(step, static_cast<DWORD>(result));
}

DWORD numberArgument(const wchar_t* text) {
    wchar_t* end = nullptr;
    const unsigned long value = wcstoul(text, &end, 10);
    // Something must have been read and nothing may follow it: "250" passes, while "250ms" stops
    // at the "m" and fails.
    if (end == text || *end != L'\0') fail("not a number", ERROR_INVALID_PARAMETER);
    return value;
}

// Declare it before any COM pointer in a function: locals are destroyed in reverse order, so the
// pointers go while the apartment still exists. Copying is ruled out because each copy would call
// CoUninitialize once more.
struct ComApartment {
    ComApartment() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComApartment() { CoUninitialize(); }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
};

ComPtr<IShellLinkW> newShellLink() {
    ComPtr<IShellLinkW> link;
    check(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                           link.putVoid()),
          "CoCreateInstance(CLSID_ShellLink)");
    return link;
}

// Asks the same link object for its file interface, through which it is loaded and saved; the
// fields themselves are reached through IShellLinkW.
ComPtr<IPersistFile> persistFile(IShellLinkW* link) {
    ComPtr<IPersistFile> file;
    check(link->QueryInterface(IID_IPersistFile, file.putVoid()), "QueryInterface(IPersistFile)");
    return file;
}

json readShortcut(const wchar_t* path) {
    ComApartment apartment;
    ComPtr<IShellLinkW> link = newShellLink();
    ComPtr<IPersistFile> file = persistFile(link.get());
    check(file.get()->Load(path, STGM_READ), "IPersistFile::Load");

    // One buffer serves all the text fields in turn. Its first character is cleared before each
    // getter, so that a getter that succeeds without writing yields an empty text, not the
    // previous field's.
    std::vector<wchar_t> buffer(32768, L'\0');
    const int size = static_cast<int>(buffer.size());
    // The getter is called as this function's argument and has therefore already filled the buffer
    // when the body checks the result and converts the text. Keep the call in the argument, or the
    // conversion would read stale contents.
    auto text = [&](HRESULT result, const char* step) {
        check(result, step);
        return toolUtf8(buffer.data());
    };
    json result;
    buffer[0] = L'\0';
    // SLGP_RAWPATH asks for the path as stored, with environment variables left unexpanded.
    result["target"] = text(link.get()->GetPath(buffer.data(), size, nullptr, SLGP_RAWPATH),
                            "IShellLinkW::GetPath");
    // The path as stored may have passed through the ANSI code page; the
    // item list keeps the full Unicode name.
    buffer[0] = L'\0';
    PIDLIST_ABSOLUTE idList = nullptr;
    // A link without an item list is no error here. The list belongs to the caller, so it is freed
    // whether or not it could be turned into a path.
    if (SUCCEEDED(link.get()->GetIDList(&idList)) && idList != nullptr) {
        if (SHGetPathFromIDListW(idList, buffer.data())) result["idListPath"] = toolUtf8(buffer.data());
        CoTaskMemFree(idList);
    }
    // Keeps the key present in every result: a reader finds null when the item list gave no file
    // system path.
    if (!result.contains("idListPath")) result["idListPath"] = nullptr;
    buffer[0] = L'\0';
    result["workingDirectory"] =
        text(link.get()->GetWorkingDirectory(buffer.data(), size), "GetWorkingDirectory");
    buffer[0] = L'\0';
    result["arguments"] = text(link.get()->GetArguments(buffer.data(), size), "GetArguments");
    buffer[0] = L'\0';
    result["description"] =
        text(link.get()->GetDescription(buffer.data(), size), "GetDescription");
    int iconIndex = 0;
    buffer[0] = L'\0';
    result["iconLocation"] =
        text(link.get()->GetIconLocation(buffer.data(), size, &iconIndex), "GetIconLocation");
    result["iconIndex"] = iconIndex;
    int showCommand = 0;
    check(link.get()->GetShowCmd(&showCommand), "GetShowCmd");
    result["showCommand"] = showCommand;
    WORD hotKey = 0;
    check(link.get()->GetHotkey(&hotKey), "GetHotkey");
    result["hotKey"] = hotKey;
    return result;
}

// Relies on run having checked that there are five to seven arguments: LNK, TARGET and DIR are
// argv[2] to argv[4], and the optional description and arguments follow. The file is written last,
// once every field has been set, so a failing setter leaves no file from this call.
json makeShortcut(int argc, wchar_t** argv) {
    ComApartment apartment;
    ComPtr<IShellLinkW> link = newShellLink();
    check(link.get()->SetPath(argv[3]), "IShellLinkW::SetPath");
    check(link.get()->SetWorkingDirectory(argv[4]), "SetWorkingDirectory");
    if (argc > 5) check(link.get()->SetDescription(argv[5]), "SetDescription");
    if (argc > 6) check(link.get()->SetArguments(argv[6]), "SetArguments");
    ComPtr<IPersistFile> file = persistFile(link.get());
    check(file.get()->Save(argv[2], TRUE), "IPersistFile::Save");
    return {{"path", toolUtf8(argv[2])}};
}

json knownFolder(const std::wstring& name) {
    // Names are matched exactly, in lower case; anything else leaves the pointer null and ends in
    // an error before COM is started.
    const KNOWNFOLDERID* id = name == L"programs"       ? &FOLDERID_Programs
                              : name == L"desktop"      ? &FOLDERID_Desktop
                              : name == L"localappdata" ? &FOLDERID_LocalAppData
                                                        : nullptr;
    if (id == nullptr) fail("unknown folder name", ERROR_INVALID_PARAMETER);
    ComApartment apartment;
    TaskText path;
    const HRESULT result = SHGetKnownFolderPath(*id, 0, nullptr, path.put());
    check(result, "SHGetKnownFolderPath");
    return {{"path", toolUtf8(path.get())}};
}

// Gives null when the process cannot be opened or queried, for instance because it has just ended
// or access is denied. One such process therefore does not spoil the whole listing.
json imagePath(DWORD pid) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return nullptr;
    std::vector<wchar_t> buffer(32768, L'\0');
    // Goes in as the buffer's capacity and comes back as the number of characters written, without
    // the terminating zero.
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length)) return nullptr;
    return toolUtf8(std::wstring(buffer.data(), length));
}

json processes() {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) fail("CreateToolhelp32Snapshot");
    json list = json::array();
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        // The snapshot holds ids and file names only, so each image path is looked up live and may
        // be null for a process that ended after the snapshot.
        list.push_back({{"pid", entry.th32ProcessID},
                        {"parentPid", entry.th32ParentProcessID},
                        {"exe", toolUtf8(entry.szExeFile)},
                        {"image", imagePath(entry.th32ProcessID)}});
    }
    return {{"processes", list}};
}

json kill(DWORD pid) {
    Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process) fail("OpenProcess");
    if (!TerminateProcess(process.get(), 1)) fail("TerminateProcess");
    // TerminateProcess only starts the end of the process. Waiting, which needs the SYNCHRONIZE
    // right, lets the caller rely on "ended": true; after ten seconds without an end it is false,
    // and the command still succeeds.
    const bool ended = WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0;
    return {{"pid", pid}, {"ended", ended}};
}

json waitFor(DWORD pid, DWORD milliseconds) {
    Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        // An id that names no process any more: it has ended long ago.
        if (GetLastError() == ERROR_INVALID_PARAMETER)
            return {{"pid", pid}, {"ended", true}, {"exitCode", nullptr}};
        fail("OpenProcess");
    }
    // A time of 0 only tests the present state. Running out of time is an answer, "ended": false,
    // and not a failure.
    const bool ended = WaitForSingleObject(process.get(), milliseconds) == WAIT_OBJECT_0;
    json result = {{"pid", pid}, {"ended", ended}, {"exitCode", nullptr}};
    DWORD code = 0;
    // The code is read only after the end, because a process that is still running would report
    // STILL_ACTIVE (259) as if it were its exit code.
    if (ended && GetExitCodeProcess(process.get(), &code)) result["exitCode"] = code;
    return result;
}

struct WindowSearch {
    DWORD pid;
    std::vector<HWND> found;
};

// Called by EnumWindows once for each top-level window, hidden ones included. Returning TRUE keeps
// the enumeration going, so all windows of the process are gathered and not just the first.
BOOL CALLBACK collectWindow(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<WindowSearch*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->pid) search->found.push_back(window);
    return TRUE;
}

// The search can live on the stack because EnumWindows calls back before it returns. Callers get a
// finished list and act on it afterwards, so windows that close in response do not disturb the
// enumeration.
std::vector<HWND> topLevelWindows(DWORD pid) {
    WindowSearch search{pid, {}};
    EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The array starts zeroed, so a window that is already gone gives an empty name.
std::string className(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return toolUtf8(name);
}

json postClose(DWORD pid) {
    json posted = json::array();
    for (HWND window : topLevelWindows(pid)) {
        // Posting does not wait: "posted" tells that the message was queued, not that the window
        // handled it or closed.
        const bool sent = PostMessageW(window, WM_CLOSE, 0, 0) != 0;
        posted.push_back({{"class", className(window)}, {"posted", sent}});
    }
    return {{"pid", pid}, {"windows", posted}};
}

// Sends, and does not post, because the answer to the first message decides the second. Each
// window is asked and told before the next one's turn, and each message may take up to five
// seconds.
json endSession(DWORD pid) {
    json answers = json::array();
    for (HWND window : topLevelWindows(pid)) {
        DWORD_PTR answer = 0;
        const bool asked = SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP,
                                               SMTO_ABORTIFHUNG, 5000, &answer) != 0;
        DWORD_PTR ignored = 0;
        // Only an answered, nonzero query counts as consent. A window that timed out has asked
        // false, so it is told FALSE, that the session does not end, and its "answer" is false.
        const bool told =
            SendMessageTimeoutW(window, WM_ENDSESSION, asked && answer ? TRUE : FALSE,
                                ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 5000, &ignored) != 0;
        answers.push_back({{"class", className(window)},
                           {"asked", asked}, {"answer", asked && answer != 0}, {"told", told}});
    }
    return {{"pid", pid}, {"windows", answers}};
}

const char* typeName(DWORD type) {
    switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "unknown";
    }
}

// Turns raw registry bytes into JSON by type: strings as text, multi-strings as an array, numbers
// as numbers and the rest as hexadecimal. For the string types it also adds "terminated" to the
// value's entry, since the registry does not enforce a terminating zero.
json valueData(DWORD type, const std::vector<BYTE>& data, DWORD size, json& value) {
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        // The size is in bytes and a character takes two. A REG_SZ "ab" with its zero has 6 bytes,
        // so 3 characters; the zero is dropped below and "ab" remains.
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / 2);
        const bool terminated = !text.empty() && text.back() == L'\0';
        value["terminated"] = terminated;
        if (terminated) text.pop_back();
        if (type != REG_MULTI_SZ) return toolUtf8(text);
        json strings = json::array();
        size_t at = 0;
        // Takes one string per turn. Data of "a", zero, "b", zero, zero has lost its last zero
        // above; the first turn takes "a" and moves to 2, the second takes "b" and moves to 4, the
        // end of the text.
        while (at < text.size()) {
            const size_t end = text.find(L'\0', at);
            const std::wstring part = text.substr(at, end - at);
            // An empty string right at the end is a surplus terminator and not an entry. Empty
            // strings further inside are kept, so that odd data stays visible.
            if (part.empty() && end != std::wstring::npos && end + 1 == text.size()) break;
            strings.push_back(toolUtf8(part));
            // The last string lacks its own zero; it has been added whole, because substr cuts an
            // overlong length to what is there.
            if (end == std::wstring::npos) break;
            at = end + 1;
        }
        return strings;
    }
    // The size is checked as well as the type, since a value may be stored with a length that does
    // not fit its type. Such a value falls through to the hexadecimal form.
    if (type == REG_DWORD && size == 4) return *reinterpret_cast<const DWORD*>(data.data());
    if (type == REG_QWORD && size == 8)
        return *reinterpret_cast<const unsigned long long*>(data.data());
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two digits, the high half first: the bytes 1f and a0 become "1fa0".
    for (DWORD i = 0; i < size; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

json registry(const std::wstring& subKey) {
    HKEY raw = nullptr;
    const LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, subKey.c_str(), 0, KEY_READ, &raw);
    // Takes the handle over before any check, so that every way out below, exceptions included,
    // passes through its destructor.
    RegistryKey key(raw);
    // A key that does not exist is a valid finding, so it is reported with "exists": false; other
    // errors end the command.
    if (opened == ERROR_FILE_NOT_FOUND) return {{"key", toolUtf8(subKey)}, {"exists", false}};
    if (opened != ERROR_SUCCESS) fail("RegOpenKeyExW", opened);

    DWORD subKeys = 0, longestSubKey = 0, values = 0, longestName = 0, longestData = 0;
    const LONG info = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subKeys,
                                       &longestSubKey, nullptr, &values, &longestName, &longestData,
                                       nullptr, nullptr);
    if (info != ERROR_SUCCESS) fail("RegQueryInfoKeyW", info);

    json valueList = json::array();
    // The reported longest name does not count the terminating zero, which RegEnumValueW writes
    // too. The two spare bytes for the data keep that buffer from being empty when no value holds
    // any.
    std::vector<wchar_t> name(longestName + 1);
    std::vector<BYTE> data(longestData + 2);
    for (DWORD i = 0; i < values; ++i) {
        // Both lengths are reset for each value, because the call overwrites the capacities with
        // the lengths it used. Without that, a short value would leave too little room for a
        // longer one after it.
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(data.size());
        const LONG read = RegEnumValueW(key.get(), i, name.data(), &nameLength, nullptr, &type,
                                        data.data(), &size);
        // The counts and longest lengths were taken beforehand. If another program removes a value
        // or stores a longer one meanwhile, the call can fail, and the command then ends with an
        // error instead of a partial list.
        if (read != ERROR_SUCCESS) fail("RegEnumValueW", read);
        json value = {{"name", toolUtf8(std::wstring(name.data(), nameLength))},
                      {"type", typeName(type)},
                      {"typeCode", type},
                      {"size", size}};
        value["data"] = valueData(type, data, size, value);
        valueList.push_back(value);
    }
    json subKeyList = json::array();
    std::vector<wchar_t> subKeyName(longestSubKey + 1);
    // Lists the names of direct subkeys only; their contents take another call with the longer
    // path.
    for (DWORD i = 0; i < subKeys; ++i) {
        DWORD length = static_cast<DWORD>(subKeyName.size());
        const LONG read = RegEnumKeyExW(key.get(), i, subKeyName.data(), &length, nullptr, nullptr,
                                        nullptr, nullptr);
        if (read != ERROR_SUCCESS) fail("RegEnumKeyExW", read);
        subKeyList.push_back(toolUtf8(std::wstring(subKeyName.data(), length)));
    }
    return {{"key", toolUtf8(subKey)},
            {"exists", true},
            {"values", valueList},
            {"subkeys", subKeyList}};
}

// Declared ahead because armedKill and hold print a first line themselves, before their result
// goes back to wmain.
void print(const json& value);

// The exit code the armed kill gives, unlike any of the setup's own.
constexpr UINT ArmedKillCode = 0xDEAD;

json armedKill(DWORD pid) {
    // All rights needed later are asked for now, so nothing has to be opened at the moment of the
    // kill. The open handle also keeps the process id from being reused meanwhile.
    Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE |
                                   PROCESS_QUERY_LIMITED_INFORMATION,
                               FALSE, pid));
    if (!process) fail("OpenProcess");
    print({{"armed", pid}});
    char line[16];
    // End of input without a line disarms: the process is left alone, so a test that dies does not
    // trigger the kill.
    if (!fgets(line, sizeof line, stdin)) return {{"pid", pid}, {"killed", false}, {"ended", false}};
    // A wait of zero that times out means the process is still running. One that has already ended
    // is not terminated, and its own exit code decides below.
    const bool wasRunning = WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
    if (wasRunning && !TerminateProcess(process.get(), ArmedKillCode)) fail("TerminateProcess");
    const bool ended = WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0;
    DWORD code = 0;
    // The exit code shows who ended the process: one that finished by itself with 0 gives "ended":
    // true and "killed": false.
    const bool killed = ended && GetExitCodeProcess(process.get(), &code) && code == ArmedKillCode;
    return {{"pid", pid}, {"killed", killed}, {"ended", ended}};
}

json hold(const wchar_t* path, DWORD milliseconds) {
    // Leaving out FILE_SHARE_DELETE makes attempts by others to delete or rename the path fail
    // while it is held; reading and writing stay shared. FILE_FLAG_BACKUP_SEMANTICS is what lets
    // CreateFileW open a folder.
    Handle held(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!held) fail("CreateFileW");
    print({{"held", toolUtf8(path)}});
    Sleep(milliseconds);
    // The handle goes out of scope on return, before wmain prints this line.
    return {{"released", toolUtf8(path)}};
}

// The argument count includes the program and the command itself. A known command with the wrong
// count matches no line and ends in the usage error, so the functions called here may index argv
// without checking.
json run(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"shortcut" && argc == 3) return readShortcut(argv[2]);
    if (command == L"make-shortcut" && argc >= 5 && argc <= 7) return makeShortcut(argc, argv);
    if (command == L"known-folder" && argc == 3) return knownFolder(argv[2]);
    if (command == L"processes" && argc == 2) return processes();
    if (command == L"kill" && argc == 3) return kill(numberArgument(argv[2]));
    if (command == L"armed-kill" && argc == 3) return armedKill(numberArgument(argv[2]));
    if (command == L"wait" && argc == 4) return waitFor(numberArgument(argv[2]), numberArgument(argv[3]));
    if (command == L"close" && argc == 3) return postClose(numberArgument(argv[2]));
    if (command == L"end-session" && argc == 3) return endSession(numberArgument(argv[2]));
    if (command == L"reg" && argc == 3) return registry(argv[2]);
    if (command == L"hold" && argc == 4) return hold(argv[2], numberArgument(argv[3]));
    fail("usage: inspect shortcut|make-shortcut|known-folder|processes|kill|armed-kill|wait|"
         "close|end-session|reg ...",
         ERROR_INVALID_PARAMETER);
}

void print(const json& value) {
    const std::string text = jsonLine(value);
    fwrite(text.data(), 1, text.size(), stdout);
    // Standard output to a pipe is buffered. Without the flush, the "armed" and "held" lines would
    // not reach the waiting test until the program ended.
    fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Text mode would turn each line feed into a carriage return and a line feed.
    _setmode(_fileno(stdout), _O_BINARY);
    try {
        print(run(argc, argv));
        return 0;
    } catch (const ToolError& error) {
        // Must stand before the handler for std::exception, from which ToolError derives;
        // otherwise the error code would be lost and reported as 0.
        print({{"error", error.what()}, {"lastError", error.lastError}});
    } catch (const std::exception& error) {
        print({{"error", error.what()}, {"lastError", 0}});
    }
    return 1;
}
