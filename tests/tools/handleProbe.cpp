// Tells its parent whether a handle value of the parent's reached it
// (tests/unit/releaseProxyTests.cpp).
//   handleProbe.exe VALUE
// Signals the event that the parent's handle VALUE names, if this process
// inherited it: the parent then sees its own event set. Writes "probed" to
// its standard output, so that the parent also sees the one handle it did
// hand down arrive.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 64;
    const auto value = static_cast<ULONG_PTR>(std::wcstoull(argv[1], nullptr, 10));
    SetEvent(reinterpret_cast<HANDLE>(value));
    const char line[] = "probed\n";
    DWORD written = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &written, nullptr) ? 0 : 1;
}
