#include "entry.h"

#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    // Before anything can load a DLL: Windows searches System32 only, never
    // the folder the setup was downloaded to (any web page can drop a file
    // there). Every DLL that is not a KnownDLL is delay-loaded, so none is
    // loaded before this line.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    return setupMain(argc, argv);
}
