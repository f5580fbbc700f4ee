// Stands in for the installed launcher and the uninstaller in the window
// tests: each start appends one line with its own command line (UTF-8) to
// "<its own path>.started", so that a test can tell that, how often and with
// which parameters the setup started it. A GUI program, so that starting it
// opens no console.
#include <windows.h>

#include <string>

int wmain() {
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return 1;
    const std::wstring markerPath = std::wstring(self, length) + L".started";

    const std::wstring line = std::wstring(GetCommandLineW()) + L"\n";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), bytes,
                        nullptr, nullptr);

    HANDLE marker = CreateFileW(markerPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(marker, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(marker);
    return ok && written == text.size() ? 0 : 1;
}
