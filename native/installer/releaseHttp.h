// The HTTPS client over WinHTTP: the URL policy, the GET with its redirect
// check, and the bounded read of a small body.
#pragma once

#include "handles.h"
#include "releaseProxy.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

struct UrlParts {
    std::wstring host;
    std::wstring path;  // path and query as written; "/" when both are empty
    uint16_t port;
    bool secure;
};

// The URL policy: https only, plain http only when allowHttp is set and
// TARNWICK_QA_ALLOW_HTTP is "1". Failures are code 4.
UrlParts parseUrl(const std::wstring& url, bool allowHttp);

// The system's root certificate store, opened on a thread of its own while
// the run takes its first steps (the proxy look-up above all): the first
// handshake's chain check needs it, and under Wine building it from every
// certificate of the host is most of that handshake's time. The thread is
// joined when its owner goes; none when no thread can be made (the first
// handshake then opens the store itself).
JoinedThreads warmTrustStore();

// The worker's WinHTTP session with its user agent and default time-outs.
InternetHandle openSession();
void setTimeouts(HINTERNET session, int resolve, int connect, int send, int receive);

struct HTTP {
    // One open request: headers received, body unread. Move-only; closes
    // the request and then the connection, each exactly once.
    struct Response {
        InternetHandle connect;
        InternetHandle request;
        uint32_t status = 0;

        Response() = default;
        Response(Response&&) noexcept = default;
        Response& operator=(Response&& other) noexcept;
        ~Response();
    };

    HINTERNET session;
    bool qa;
    // The user's proxies, when the run found its proxy settings; without
    // them every request goes through the session as WinHTTP has it.
    ProxyRoutes* routes = nullptr;

    // GET of url, from the byte offset when it is not 0; with a length, of
    // that many bytes from the offset only (one range).
    Response get(const std::wstring& url, uint64_t offset, uint64_t length = 0) const;
};

// The point from which a request's wait for its answer's headers measures
// the memory they take. A call given up on goes on taking header lines
// until its cut connection ends it; while any such call has not returned,
// a later wait measures from the point the earliest of them measured from,
// so that what they still take counts against it too: a given-up call
// never raises the point that later waits measure from, and the process
// stays within one bound however many attempts are given up.
struct HeaderBaseline {
    std::mutex mutex;
    unsigned givenUp = 0;  // given-up calls that have not returned
    SIZE_T lowest = 0;     // the point the earliest of them measured from
};

// The point a wait that starts with inUse bytes in use measures from.
SIZE_T measureFrom(HeaderBaseline& baseline, SIZE_T inUse);
// A wait that measured from `from` gives up on its call, which has not
// returned yet; and that call's return.
void holdWhileGivenUp(HeaderBaseline& baseline, SIZE_T from);
void releaseGivenUp(HeaderBaseline& baseline);

// The least a transfer must bring: 16 KiB in every 30 seconds, over a
// sliding window once it has run that long. A server that trickles its
// answer (a byte every few seconds stays within every per-read time-out)
// falls below it, and the transfer ends as a network failure.
struct TransferFloor {
    uint64_t minimumBytes = 16384;
    std::chrono::milliseconds window{30000};
    std::chrono::steady_clock::time_point start;
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> recent;
    uint64_t recentBytes = 0;
};

TransferFloor transferFloor(std::chrono::steady_clock::time_point start);

// Counts a read of bytes that returned at now; false when the window up to
// now brought less than the floor.
bool keepsUp(TransferFloor& floor, uint64_t bytes, std::chrono::steady_clock::time_point now);

// Ends a read of the request's body that another thread is blocked in, by
// cutting the request's own connection (and no other): the read then fails.
void cutConnectionOf(HINTERNET request);

// Reads what has arrived of the body, at most capacity bytes, once there is
// something: false when the read failed, read 0 at the end of the body.
// Asking what is there first makes every read return as soon as bytes come
// (Wine's WinHTTP would otherwise fill the whole buffer, at whatever pace
// the server sends).
bool readArrived(HINTERNET request, char* buffer, DWORD capacity, DWORD& read);

// The whole body of a small answer, at most limit bytes.
std::string readBody(HINTERNET request, uint32_t limit);
