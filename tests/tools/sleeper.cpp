// Stands in for a running launcher in the uninstaller's end-to-end tests
// (tests/e2e/test_uninstaller.py), copied there under a launcher's name.
//   sleeper.exe SECONDS [READY-FILE]
// Creates READY-FILE once it runs, so that the test knows the process is
// in the process list, then sleeps and exits by itself: a test that fails
// to stop it does not leave it running for long.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 64;
    const unsigned long seconds = std::wcstoul(argv[1], nullptr, 10);
    if (argc >= 3) {
        HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
        if (ready == INVALID_HANDLE_VALUE) return 1;
        CloseHandle(ready);
    }
    Sleep(seconds * 1000);
    return 0;
}
