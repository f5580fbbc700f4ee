// The owner template for Win32 handles and the owners that both programs
// use, so that every path out of a function releases what it opened.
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
    // The out-parameter of a call that opens or allocates; releases what was
    // held first.
    T* put() {
        reset();
        return &value_;
    }

private:
    T value_ = Closer::none();
};

// Kernel handles: files, processes, snapshots. Both null and
// INVALID_HANDLE_VALUE mean "nothing open", since different calls report
// failure with different values.
struct KernelHandleCloser {
    static HANDLE none() { return nullptr; }
    static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { CloseHandle(h); }
};
using Handle = Owned<HANDLE, KernelHandleCloser>;

// Text that the shell hands back for CoTaskMemFree: known folders, the
// folder picker's choice.
struct TaskMemoryCloser {
    static wchar_t* none() { return nullptr; }
    static bool valid(wchar_t* p) { return p != nullptr; }
    static void close(wchar_t* p) { CoTaskMemFree(p); }
};
using TaskText = Owned<wchar_t*, TaskMemoryCloser>;
