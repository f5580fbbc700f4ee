// Small owners for Win32 handles, so that every path out of a function
// releases what it opened.
#pragma once

#include <windows.h>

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

// Kernel handles: files, processes, snapshots. Both null and
// INVALID_HANDLE_VALUE mean "nothing open", since different calls report
// failure with different values.
struct KernelHandleCloser {
    static HANDLE none() { return nullptr; }
    static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { CloseHandle(h); }
};
using Handle = Owned<HANDLE, KernelHandleCloser>;

#include <bcrypt.h>

struct AlgorithmCloser {
    static BCRYPT_ALG_HANDLE none() { return nullptr; }
    static bool valid(BCRYPT_ALG_HANDLE h) { return h != nullptr; }
    static void close(BCRYPT_ALG_HANDLE h) { BCryptCloseAlgorithmProvider(h, 0); }
};
using AlgorithmHandle = Owned<BCRYPT_ALG_HANDLE, AlgorithmCloser>;

struct HashCloser {
    static BCRYPT_HASH_HANDLE none() { return nullptr; }
    static bool valid(BCRYPT_HASH_HANDLE h) { return h != nullptr; }
    static void close(BCRYPT_HASH_HANDLE h) { BCryptDestroyHash(h); }
};
using HashHandle = Owned<BCRYPT_HASH_HANDLE, HashCloser>;

#include <winhttp.h>

// WinHTTP session, connection and request handles.
struct InternetCloser {
    static HINTERNET none() { return nullptr; }
    static bool valid(HINTERNET h) { return h != nullptr; }
    static void close(HINTERNET h) { WinHttpCloseHandle(h); }
};
using InternetHandle = Owned<HINTERNET, InternetCloser>;

// COM interface pointers, released once.
template <typename T>
struct ComCloser {
    static T* none() { return nullptr; }
    static bool valid(T* p) { return p != nullptr; }
    static void close(T* p) { p->Release(); }
};
template <typename T>
using ComPtr = Owned<T*, ComCloser<T>>;
