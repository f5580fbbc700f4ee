// The launcher of the demo release (scripts/demo.py packs it as
// "Tarnwick Launcher.exe"): it only proves that the setup started it, and
// how. On every start it appends one JSON line to "launcher-starts.jsonl"
// beside itself: its image, process id, working directory, command line,
// arguments, and every TARNWICK_* variable it inherited. Then it exits.
#include "owned.h"

#include <nlohmann/json.hpp>

#include <cwctype>
#include <string>

namespace {

using nlohmann::json;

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

std::wstring modulePath() {
    std::wstring buffer(260, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return buffer.substr(0, length);
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring currentDirectory() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(size, L'\0');
    const DWORD length = GetCurrentDirectoryW(size, buffer.data());
    buffer.resize(length < size ? length : 0);
    return buffer;
}

// Names compare without case, as Windows compares variable names.
json tarnwickVariables() {
    json found = json::object();
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return found;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring text(entry);
        const size_t equals = text.find(L'=', 1);
        std::wstring name = text.substr(0, equals);
        std::wstring upper = name;
        for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
        if (upper.rfind(L"TARNWICK_", 0) != 0) continue;
        found[utf8(name)] = equals == std::wstring::npos ? "" : utf8(text.substr(equals + 1));
    }
    FreeEnvironmentStringsW(block);
    return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring image = modulePath();
    const std::wstring record = image.substr(0, image.find_last_of(L"\\/") + 1) +
                                L"launcher-starts.jsonl";
    json arguments = json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(utf8(argv[i]));
    const json line = {{"event", "start"},
                       {"image", utf8(image)},
                       {"pid", GetCurrentProcessId()},
                       {"cwd", utf8(currentDirectory())},
                       {"commandLine", utf8(GetCommandLineW())},
                       {"arguments", arguments},
                       {"tarnwickVariables", tarnwickVariables()}};
    const std::string text =
        line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // One write on an append handle: lines of two starts never mix.
    Handle file(CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 1;
    DWORD written = 0;
    return WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                   written == text.size()
               ? 0
               : 1;
}
