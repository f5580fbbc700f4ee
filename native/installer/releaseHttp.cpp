// The HTTPS client over WinHTTP and its URL and redirect policy.
#include "releaseHttp.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr DWORD bodyChunk = 16384;

// The address each request in flight has reached, by request handle:
// the requested URL, then every redirect that WinHTTP reports through the
// status callback while the request is sent. It only matters where the
// platform cannot tell the effective URL itself.
std::mutex redirectMutex;
std::map<HINTERNET, std::wstring> redirects;

// Wine reports the Location header as sent, which may be relative.
std::wstring resolveAgainst(const std::wstring& base, const std::wstring& location) {
    if (location.find(L"://") != std::wstring::npos) return location;
    const size_t schemeEnd = base.find(L"://");
    if (schemeEnd == std::wstring::npos) return location;
    if (location.rfind(L"//", 0) == 0) return base.substr(0, schemeEnd + 1) + location;
    const size_t pathStart = base.find(L'/', schemeEnd + 3);
    const std::wstring origin = pathStart == std::wstring::npos ? base : base.substr(0, pathStart);
    if (location.rfind(L"/", 0) == 0) return origin + location;
    std::wstring directory = pathStart == std::wstring::npos ? L"/" : base.substr(pathStart);
    directory = directory.substr(0, directory.find_first_of(L"?#"));
    directory = directory.substr(0, directory.rfind(L'/') + 1);
    return origin + directory + location;
}

void CALLBACK onStatus(HINTERNET request, DWORD_PTR, DWORD status, LPVOID info, DWORD length) {
    if (status != WINHTTP_CALLBACK_STATUS_REDIRECT || info == nullptr) return;
    std::wstring url(static_cast<const wchar_t*>(info), length);
    const size_t end = url.find(L'\0');
    if (end != std::wstring::npos) url.resize(end);
    std::lock_guard<std::mutex> lock(redirectMutex);
    std::wstring& reached = redirects[request];
    reached = resolveAgainst(reached, url);
}

void watchRedirects(HINTERNET request, const std::wstring& url) {
    std::lock_guard<std::mutex> lock(redirectMutex);
    redirects[request] = url;
}

void forgetRedirects(HINTERNET request) {
    std::lock_guard<std::mutex> lock(redirectMutex);
    redirects.erase(request);
}

// The address of the final answer, asked of the platform first. Wine's
// WinHTTP does not implement the option on request handles; there the last
// redirect the request reported, or the requested address, is the answer.
std::wstring effectiveUrl(HINTERNET request, const std::wstring& requested) {
    DWORD size = 0;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_URL, nullptr, &size)) {
        const DWORD error = GetLastError();
        const bool unsupported = error == ERROR_WINHTTP_INVALID_OPTION ||
                                 (error == ERROR_INVALID_PARAMETER && size == 0);
        if (unsupported) {
            std::lock_guard<std::mutex> lock(redirectMutex);
            const auto found = redirects.find(request);
            return found == redirects.end() ? requested : found->second;
        }
    }
    require(size >= 16 && size <= 32767, codeNetwork, "effective HTTP URL unavailable");
    std::wstring url(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bufferSize = size;
    require(WinHttpQueryOption(request, WINHTTP_OPTION_URL, url.data(), &bufferSize) != FALSE,
            codeNetwork, "effective HTTP URL unavailable");
    url.resize(std::min(url.find(L'\0'), url.size()));  // the text ends at its first zero
    return url;
}

DWORD timeoutOf(HINTERNET request, DWORD option) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (!WinHttpQueryOption(request, option, &value, &size) || value == 0) return 60000;
    return value;
}

// How long the request may take until its answer's headers have arrived:
// the connection, the sending and the answer's own time-outs. The wait for
// the headers gets the receive time-out, which WinHTTP would otherwise
// replace by its own 90 seconds for them (and Wine by none at all).
std::chrono::milliseconds answerDeadline(HINTERNET request) {
    DWORD receive = timeoutOf(request, WINHTTP_OPTION_RECEIVE_TIMEOUT);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof(receive));
    return std::chrono::milliseconds(uint64_t(timeoutOf(request, WINHTTP_OPTION_CONNECT_TIMEOUT)) +
                                     timeoutOf(request, WINHTTP_OPTION_SEND_TIMEOUT) + receive);
}

// One request's send and answer, shared by the caller and the thread that
// waits for the answer.
struct Exchange {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    bool answered = false;
    bool abandoned = false;
    DWORD error = ERROR_SUCCESS;
    InternetHandle connect;  // the handles, once the caller has given up
    InternetHandle request;
};

// Sends the request and receives the answer's headers on a thread of its
// own, and waits for that at most until the deadline. A server that
// trickles its headers a byte at a time stays within every per-read
// time-out, and closing the handle does not wake a blocked call under
// Wine: past the deadline the thread gets the handles, closes them once
// its call returns, and the request has failed.
bool exchange(HTTP::Response& response, const std::wstring& headers,
              std::chrono::milliseconds deadline, DWORD& error) {
    auto shared = std::make_shared<Exchange>();
    const HINTERNET request = response.request.get();
    std::thread([shared, request, headers] {
        const bool answered = WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1),
                                                 WINHTTP_NO_REQUEST_DATA, 0, 0, 0) != FALSE &&
                              WinHttpReceiveResponse(request, nullptr) != FALSE;
        const DWORD failure = answered ? ERROR_SUCCESS : GetLastError();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->finished = true;
        shared->answered = answered;
        shared->error = failure;
        if (shared->abandoned) {
            forgetRedirects(request);
            shared->request.reset();
            shared->connect.reset();
        }
        shared->ended.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(shared->mutex);
    if (shared->ended.wait_for(lock, deadline, [&] { return shared->finished; })) {
        error = shared->error;
        return shared->answered;
    }
    error = ERROR_WINHTTP_TIMEOUT;
    shared->abandoned = true;
    shared->request = std::move(response.request);
    shared->connect = std::move(response.connect);
    return false;
}

}  // namespace

UrlParts parseUrl(const std::wstring& url, bool allowHttp) {
    URL_COMPONENTS parts{};
    static_assert(sizeof(URL_COMPONENTS) == 60, "the 32-bit layout WinHTTP expects");
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    require(WinHttpCrackUrl(url.c_str(), 0, 0, &parts) != FALSE &&
                (parts.nScheme == INTERNET_SCHEME_HTTPS || parts.nScheme == INTERNET_SCHEME_HTTP),
            codeIntegrity, "invalid URL");

    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    require(secure || (allowHttp && env(L"TARNWICK_QA_ALLOW_HTTP") == L"1"), codeIntegrity,
            "HTTP URL forbidden");
    require(parts.lpszHostName != nullptr && parts.dwHostNameLength > 0, codeIntegrity,
            "URL host missing");

    UrlParts result;
    result.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    if (parts.lpszUrlPath != nullptr) result.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr)
        result.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (result.path.empty()) result.path = L"/";
    result.port = parts.nPort;
    result.secure = secure;
    return result;
}

InternetHandle openSession() {
    InternetHandle session(WinHttpOpen(L"TarnwickSetup/native", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    require(static_cast<bool>(session), codeNetwork, "WinHTTP initialization failed");
    setTimeouts(session.get(), 20000, 20000, 60000, 60000);
    return session;
}

void setTimeouts(HINTERNET session, int resolve, int connect, int send, int receive) {
    require(WinHttpSetTimeouts(session, resolve, connect, send, receive) != FALSE, codeNetwork,
            "WinHTTP timeout setup failed");
}

HTTP::Response& HTTP::Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        if (request) forgetRedirects(request.get());
        request = std::move(other.request);
        connect = std::move(other.connect);
        status = other.status;
    }
    return *this;
}

HTTP::Response::~Response() {
    if (request) forgetRedirects(request.get());
    request.reset();
    connect.reset();
}

namespace {

// Opens the request on the session and waits for its answer's headers;
// false with the platform's error when sending or receiving failed.
bool send(HTTP::Response& response, HINTERNET session, const UrlParts& parts,
          const std::wstring& url, uint64_t offset, uint64_t length, bool followsItself,
          DWORD& error) {
    response.connect.reset(WinHttpConnect(session, parts.host.c_str(), parts.port, 0));
    require(static_cast<bool>(response.connect), codeNetwork, "WinHTTP connect failed");

    response.request.reset(WinHttpOpenRequest(response.connect.get(), L"GET", parts.path.c_str(),
                                              nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              parts.secure ? WINHTTP_FLAG_SECURE : 0));
    require(static_cast<bool>(response.request), codeNetwork, "WinHTTP request failed");

    DWORD policy = followsItself ? WINHTTP_OPTION_REDIRECT_POLICY_NEVER
                                 : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    require(WinHttpSetOption(response.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                             sizeof(policy)) != FALSE,
            codeNetwork, "WinHTTP redirect policy failed");
    // A Windows-integrated proxy may have the logged-on user's own logon;
    // at this level it goes to proxies and intranet servers only, never to a
    // server on the internet that asks for it. No password is ever stored.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM;
    WinHttpSetOption(response.request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof(logon));
    watchRedirects(response.request.get(), url);
    WinHttpSetStatusCallback(response.request.get(), onStatus, WINHTTP_CALLBACK_FLAG_REDIRECT, 0);

    std::wstring headers = L"Accept: application/json\r\n";
    if (offset != 0 || length != 0)
        headers += L"Range: bytes=" + std::to_wstring(offset) + L"-" +
                   (length != 0 ? std::to_wstring(offset + length - 1) : L"") + L"\r\n";
    return exchange(response, headers, answerDeadline(response.request.get()), error);
}

constexpr int maxRedirects = 10;  // WinHTTP's own limit

bool isRedirect(uint32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::wstring locationOf(HINTERNET request) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0 || size > 65536) return {};
    std::wstring location(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                             location.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    location.resize(size / sizeof(wchar_t));
    return location;
}

std::string via(const std::wstring& proxy) {
    return proxy.empty() ? "direct" : "via proxy " + utf8Replacing(proxy);
}

// Why a request through a proxy failed: the proxy itself is asked for a
// tunnel to the server. False when it cannot be reached at all.
bool proxyReachable(const std::wstring& proxy, const UrlParts& parts) {
    const int status = tunnelStatus(proxy, parts.host, parts.port);
    if (status == 0) return false;
    require(status != 407, codeNetwork, "proxy authentication required");
    require(status >= 200 && status <= 299, codeNetwork, "proxy refused the connection");
    return true;
}

// One request of url on its route: a user's proxy that cannot be reached
// at all gets one direct attempt, as browsers do.
HTTP::Response attempt(const HTTP& http, const std::wstring& url, uint64_t offset,
                       uint64_t length, bool followsItself) {
    const bool qa = http.qa;
    ProxyRoutes* const routes = http.routes;
    const HINTERNET session = http.session;
    const UrlParts parts = parseUrl(url, qa);
    const bool userProxies = routes != nullptr && !routes->settings.machineWide;
    std::wstring proxy =
        userProxies ? routeFor(*routes, session, url, parts.host, parts.secure) : L"";
    for (;;) {
        HTTP::Response response;
        DWORD error = 0;
        const uint64_t started = tick();
        const HINTERNET through = userProxies ? routeSession(*routes, session, proxy) : session;
        if (!send(response, through, parts, url, offset, length, followsItself, error)) {
            logEvent("GET " + utf8Replacing(url) + " " + via(proxy) + " failed after " +
                     std::to_string(millisecondsSince(started)) + " ms: error " +
                     std::to_string(error) + ": " + systemMessage(error));
            if (!proxy.empty() && !proxyReachable(proxy, parts)) {
                logEvent("proxy " + utf8Replacing(proxy) + " cannot be reached: going direct");
                routes->unreachable.insert(proxy);
                proxy.clear();
                continue;
            }
            throw Failure(codeNetwork, "HTTP request failed");
        }

        const std::wstring finalUrl = effectiveUrl(response.request.get(), url);
        if (parts.secure) parseUrl(finalUrl, false);

        DWORD status = 0;
        DWORD statusSize = sizeof(status);
        require(WinHttpQueryHeaders(response.request.get(),
                                    WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                    WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                                    WINHTTP_NO_HEADER_INDEX) != FALSE,
                codeNetwork, "HTTP status missing");
        response.status = status;
        logEvent("GET " + utf8Replacing(url) + (offset != 0 ? " from " + std::to_string(offset) : "") +
                 (length != 0 ? ", " + std::to_string(length) + " bytes" : "") +
                 " " + via(proxy) + ": status " + std::to_string(status) + " after " +
                 std::to_string(millisecondsSince(started)) + " ms");
        require(status != 407, codeNetwork, "proxy authentication required");
        return response;
    }
}

}  // namespace

HTTP::Response HTTP::get(const std::wstring& url, uint64_t offset, uint64_t length) const {
    // With a proxy of the user's, each redirect is a request of its own, so
    // that its address gets its own route (a bypass list or a proxy script
    // may send it elsewhere); WinHTTP would keep the first request's.
    const bool followsItself = routes != nullptr && routesEachUrl(routes->settings);
    std::wstring current = url;
    for (int redirect = 0;; ++redirect) {
        Response response = attempt(*this, current, offset, length, followsItself);
        if (!followsItself || !isRedirect(response.status)) return response;
        const std::wstring location = locationOf(response.request.get());
        if (location.empty()) return response;
        const std::wstring next = resolveAgainst(current, location);
        // The redirects WinHTTP's own policy would not follow fail as they
        // fail there: too many, or from https to plain http.
        const bool downgrade = parseUrl(current, qa).secure && next.rfind(L"https://", 0) != 0;
        if (downgrade || redirect == maxRedirects) {
            logEvent("redirect to " + utf8Replacing(next) + " not followed: " +
                     (downgrade ? "https to http" : "too many redirects"));
            throw Failure(codeNetwork, "HTTP request failed");
        }
        logEvent("redirected to " + utf8Replacing(next));
        current = next;
    }
}

TransferFloor transferFloor(std::chrono::steady_clock::time_point start) {
    TransferFloor floor;
    floor.start = start;
    return floor;
}

bool keepsUp(TransferFloor& floor, uint64_t bytes, std::chrono::steady_clock::time_point now) {
    floor.recent.emplace_back(now, bytes);
    floor.recentBytes += bytes;
    while (!floor.recent.empty() && now - floor.recent.front().first > floor.window) {
        floor.recentBytes -= floor.recent.front().second;
        floor.recent.pop_front();
    }
    return now - floor.start < floor.window || floor.recentBytes >= floor.minimumBytes;
}

bool readArrived(HINTERNET request, char* buffer, DWORD capacity, DWORD& read) {
    read = 0;
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return false;
    if (available == 0) return true;
    return WinHttpReadData(request, buffer, std::min(available, capacity), &read) != FALSE;
}

std::string readBody(HINTERNET request, uint32_t limit) {
    std::string body;
    std::string buffer(bodyChunk, '\0');
    TransferFloor floor = transferFloor(std::chrono::steady_clock::now());
    for (;;) {
        DWORD read = 0;
        require(readArrived(request, buffer.data(), bodyChunk, read), codeNetwork,
                "HTTP read failed");
        if (read == 0) return body;
        require(keepsUp(floor, read, std::chrono::steady_clock::now()), codeNetwork,
                "HTTP read too slow");
        require(static_cast<uint64_t>(body.size()) + read <= limit, codeIntegrity,
                "metadata too large");
        body.append(buffer.data(), read);
    }
}
