// A DLL that an attacker might plant beside a program: when a process loads
// it, it notes that in "<its own path>.loaded" (the process's image on a
// line), then does nothing. The end-to-end tests copy it under the names of
// the DLLs the setup and the uninstaller use (tests/e2e/test_dllPlanting.py);
// no such file may ever appear.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t path[MAX_PATH + 16] = {};
    const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return TRUE;
    lstrcatW(path, L".loaded");
    const HANDLE note = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (note == INVALID_HANDLE_VALUE) return TRUE;
    wchar_t image[MAX_PATH] = {};
    const DWORD imageLength = GetModuleFileNameW(nullptr, image, MAX_PATH);
    char line[MAX_PATH * 3 + 2] = {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, image, static_cast<int>(imageLength), line,
                                          MAX_PATH * 3, nullptr, nullptr);
    line[bytes] = '\n';
    DWORD written = 0;
    WriteFile(note, line, static_cast<DWORD>(bytes + 1), &written, nullptr);
    CloseHandle(note);
    return TRUE;
}
