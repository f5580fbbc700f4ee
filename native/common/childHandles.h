// What a child process of either program inherits: only the handles named
// for it, so that pipes and files another thread has made inheritable at
// that moment stay with their owner.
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

// The attribute list that restricts a child's inheritance to the one
// (inheritable) handle, for EXTENDED_STARTUPINFO_PRESENT; null when the
// system cannot make it. The list points at *handle, which must outlive it.
inline AttributeList inheritOnly(HANDLE* handle) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return {};
    auto* memory = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (memory == nullptr) return {};
    if (!InitializeProcThreadAttributeList(memory, 1, 0, &size)) {
        HeapFree(GetProcessHeap(), 0, memory);
        return {};
    }
    AttributeList list(memory);
    if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle,
                                   sizeof *handle, nullptr, nullptr))
        return {};
    return list;
}
