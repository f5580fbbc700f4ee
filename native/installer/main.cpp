#include "entry.h"

#include <windows.h>

#include <cstdlib>

namespace __gnu_cxx {

// Replaces libstdc++'s default terminate handler, which writes the pending
// exception's demangled type to standard error (a GUI program has none)
// and then aborts; its demangler alone is a twentieth of the setup. The
// abort, and so the process's end, stay as they were.
void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx

int wmain(int argc, wchar_t** argv) {
    // Before anything can load a DLL: Windows searches System32 only, never
    // the folder the setup was downloaded to (any web page can drop a file
    // there). Every DLL that is not a KnownDLL is delay-loaded, so none is
    // loaded before this line.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    return setupMain(argc, argv);
}
