// The HTTPS client over WinHTTP: the URL policy, the GET with its redirect
// check, and the bounded read of a small body.
#pragma once

#include "handles.h"

#include <cstdint>
#include <string>

struct UrlParts {
    std::wstring host;
    std::wstring path;  // path and query as written; "/" when both are empty
    uint16_t port;
    bool secure;
};

// The URL policy: https only, plain http only when allowHttp is set and
// TARNWICK_QA_ALLOW_HTTP is "1". Failures are code 4.
UrlParts parseUrl(const std::wstring& url, bool allowHttp);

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

    // GET of url, from the byte offset when it is not 0.
    Response get(const std::wstring& url, uint64_t offset) const;
};

// The whole body of a small answer, at most limit bytes.
std::string readBody(HINTERNET request, uint32_t limit);
