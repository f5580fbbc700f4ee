// Small owners for what the uninstaller opens or is handed by Windows, so
// that every way out of a function gives it back. The uninstaller is a
// program of its own and does not share the setup's headers.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

template <typename T, typename Closer>
class Owned {
public:
    Owned() = default;
    explicit Owned(T value) : value_(value) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : value_(std::exchange(other.value_, Closer::none())) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, Closer::none()));
        return *this;
    }
    ~Owned() { reset(); }

    T get() const { return value_; }
    explicit operator bool() const { return Closer::valid(value_); }
    void reset(T value = Closer::none()) {
        if (Closer::valid(value_)) Closer::close(value_);
        value_ = value;
    }
    T release() { return std::exchange(value_, Closer::none()); }

private:
    T value_ = Closer::none();
};

// Kernel handles. Both null and INVALID_HANDLE_VALUE mean "nothing open",
// since different calls report failure with different values.
struct KernelHandleCloser {
    static HANDLE none() { return nullptr; }
    static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { CloseHandle(h); }
};
using Handle = Owned<HANDLE, KernelHandleCloser>;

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
