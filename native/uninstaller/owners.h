// Owners for what only the uninstaller opens, so that every way out of a
// function gives it back; the owner template, the kernel-handle owner and
// the shell's text owner are shared with the setup.
#pragma once

#include <windows.h>

#include "owned.h"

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
