// Owners for the CNG, WinHTTP and COM handles that only the setup opens, for
// views of mapped files, on top of the owner
// template it shares with the uninstaller, and for the threads it starts
// for a scope.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "owned.h"

#include <bcrypt.h>

// Text that the system allocates for LocalFree (FormatMessageW).
struct LocalMemoryCloser {
    static wchar_t* none() { return nullptr; }
    static bool valid(wchar_t* p) { return p != nullptr; }
    static void close(wchar_t* p) { LocalFree(p); }
};
using LocalText = Owned<wchar_t*, LocalMemoryCloser>;

// Text that WinHTTP hands back for GlobalFree (proxy settings and routes).
struct GlobalMemoryCloser {
    static wchar_t* none() { return nullptr; }
    static bool valid(wchar_t* p) { return p != nullptr; }
    static void close(wchar_t* p) { GlobalFree(p); }
};
using GlobalText = Owned<wchar_t*, GlobalMemoryCloser>;

// A mapped view of a file (MapViewOfFile).
struct ViewCloser {
    static void* none() { return nullptr; }
    static bool valid(void* p) { return p != nullptr; }
    static void close(void* p) { UnmapViewOfFile(p); }
};
using MappedView = Owned<void*, ViewCloser>;

// Directory searches (FindFirstFileExW).
struct SearchCloser {
    static HANDLE none() { return INVALID_HANDLE_VALUE; }
    static bool valid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    static void close(HANDLE h) { FindClose(h); }
};
using SearchHandle = Owned<HANDLE, SearchCloser>;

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

#include <wincrypt.h>

// Certificate stores.
struct CertStoreCloser {
    static HCERTSTORE none() { return nullptr; }
    static bool valid(HCERTSTORE h) { return h != nullptr; }
    static void close(HCERTSTORE h) { CertCloseStore(h, 0); }
};
using CertStore = Owned<HCERTSTORE, CertStoreCloser>;

// Sockets and the address lists of a name look-up.
struct SocketCloser {
    static SOCKET none() { return INVALID_SOCKET; }
    static bool valid(SOCKET s) { return s != INVALID_SOCKET; }
    static void close(SOCKET s) { closesocket(s); }
};
using Socket = Owned<SOCKET, SocketCloser>;

struct AddressCloser {
    static ADDRINFOW* none() { return nullptr; }
    static bool valid(ADDRINFOW* p) { return p != nullptr; }
    static void close(ADDRINFOW* p) { FreeAddrInfoW(p); }
};
using Addresses = Owned<ADDRINFOW*, AddressCloser>;

// COM interface pointers, released once.
template <typename T>
struct ComCloser {
    static T* none() { return nullptr; }
    static bool valid(T* p) { return p != nullptr; }
    static void close(T* p) { p->Release(); }
};
template <typename T>
class ComPtr : public Owned<T*, ComCloser<T>> {
public:
    using Owned<T*, ComCloser<T>>::Owned;
    T* operator->() const { return this->get(); }
    // The out-parameter of CoCreateInstance and QueryInterface.
    void** putVoid() { return reinterpret_cast<void**>(this->put()); }
};

#include <thread>
#include <vector>

// Threads that each join when their owner goes, whichever way its scope
// ends.
struct JoinedThreads {
    std::vector<std::thread> threads;
    JoinedThreads() = default;
    JoinedThreads(JoinedThreads&&) = default;
    JoinedThreads& operator=(JoinedThreads&&) = delete;
    ~JoinedThreads() {
        for (std::thread& thread : threads)
            if (thread.joinable()) thread.join();
    }
};
