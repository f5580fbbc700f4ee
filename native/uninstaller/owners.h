// Owners for what the uninstaller opens or is handed by Windows, so that
// every way out of a function gives it back; the owner template and the
// kernel-handle owner are the setup's own.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "owned.h"

// Text that a shell call hands back for CoTaskMemFree (known folders).
struct TaskMemoryCloser {
    static wchar_t* none() { return nullptr; }
    static bool valid(wchar_t* p) { return p != nullptr; }
    static void close(wchar_t* p) { CoTaskMemFree(p); }
};
using TaskText = Owned<wchar_t*, TaskMemoryCloser>;

// A process-and-thread attribute list in heap memory of its own.
struct AttributeListCloser {
    static LPPROC_THREAD_ATTRIBUTE_LIST none() { return nullptr; }
    static bool valid(LPPROC_THREAD_ATTRIBUTE_LIST p) { return p != nullptr; }
    static void close(LPPROC_THREAD_ATTRIBUTE_LIST p) {
        DeleteProcThreadAttributeList(p);
        HeapFree(GetProcessHeap(), 0, p);
    }
};
using AttributeList = Owned<LPPROC_THREAD_ATTRIBUTE_LIST, AttributeListCloser>;
