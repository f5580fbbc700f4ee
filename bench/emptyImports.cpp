// The start-up floor with the setup's imports: nothing but what every run of
// the setup does before it looks at its command line (COM on the main
// thread, the common controls), linked against the same system DLLs.
#include <windows.h>
#include <bcrypt.h>
#include <commctrl.h>
#include <objbase.h>
#include <restartmanager.h>
#include <shellapi.h>
#include <wincrypt.h>
#include <winhttp.h>

// Referenced, never called: the DLLs are loaded as they are for the setup.
extern "C" void* volatile importedFunctions[] = {
    reinterpret_cast<void*>(&BCryptOpenAlgorithmProvider),
    reinterpret_cast<void*>(&CryptStringToBinaryA),
    reinterpret_cast<void*>(&RmStartSession),
    reinterpret_cast<void*>(&ShellExecuteW),
    reinterpret_cast<void*>(&WinHttpOpen),
    reinterpret_cast<void*>(&RegGetValueW),
    reinterpret_cast<void*>(&MessageBoxW),
};

int wmain() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    CoUninitialize();
    return 0;
}
