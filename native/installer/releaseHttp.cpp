// The HTTPS client over WinHTTP and its URL and redirect policy.
#include "releaseHttp.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"

#include <psapi.h>

#include <algorithm>
#include <cwctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr DWORD bodyChunk = 16384;

// What each request in flight has reported through the status callback,
// by request handle: the address it has reached (the requested URL, then
// every redirect WinHTTP follows) and the local address of its connection
// once it goes out. The address only matters where the platform cannot
// tell the effective URL itself; the connection, where it cannot tell it
// while the request's call is blocked.
//
// A thread given up on past its deadline may still report a redirect or
// forget its request while the process exits: the map and its lock are
// made once and never destroyed, so no static destructor runs before it.
struct Watched {
    std::wstring reached;
    sockaddr_storage local{};
    bool connected = false;
};

struct RequestTable {
    std::mutex mutex;
    std::map<HINTERNET, Watched> watched;
};

RequestTable& requestTable() {
    static RequestTable* const table = new RequestTable;
    return *table;
}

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

// The local address of the connection that carries the request: the one
// socket of this process whose own address it is.
bool connectionOf(HINTERNET request, sockaddr_storage& local) {
    WINHTTP_CONNECTION_INFO info{};
    info.cbSize = sizeof(info);
    DWORD size = sizeof(info);
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) return false;
    local = info.LocalAddress;
    return true;
}

void noteRedirect(HINTERNET request, const wchar_t* info, DWORD length) {
    std::wstring url(info, length);
    const size_t end = url.find(L'\0');
    if (end != std::wstring::npos) url.resize(end);
    RequestTable& table = requestTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::wstring& reached = table.watched[request].reached;
    reached = resolveAgainst(reached, url);
}

void noteConnection(HINTERNET request) {
    sockaddr_storage local{};
    if (!connectionOf(request, local)) return;
    RequestTable& table = requestTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    Watched& watched = table.watched[request];
    watched.local = local;
    watched.connected = true;
}

void CALLBACK onStatus(HINTERNET request, DWORD_PTR, DWORD status, LPVOID info, DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_REDIRECT && info != nullptr)
        noteRedirect(request, static_cast<const wchar_t*>(info), length);
    else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST ||
             status == WINHTTP_CALLBACK_STATUS_REQUEST_SENT)
        noteConnection(request);
}

void watchRequest(HINTERNET request, const std::wstring& url) {
    RequestTable& table = requestTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.watched[request] = Watched{url};
}

void forgetRequest(HINTERNET request) {
    RequestTable& table = requestTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.watched.erase(request);
}

// The request's own connection while its call is blocked, asked of the
// platform first (Wine answers from the moment the socket is connected,
// also while a proxy's answer to the tunnel request is still coming); else
// the one it reported as it went out.
bool ownConnection(HINTERNET request, sockaddr_storage& local) {
    if (connectionOf(request, local)) return true;
    RequestTable& table = requestTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.watched.find(request);
    if (found == table.watched.end() || !found->second.connected) return false;
    local = found->second.local;
    return true;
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
            RequestTable& table = requestTable();
            std::lock_guard<std::mutex> lock(table.mutex);
            const auto found = table.watched.find(request);
            return found == table.watched.end() ? requested : found->second.reached;
        }
    }
    require(size >= 16 && size <= 32767, codeNetwork, "effective HTTP URL unavailable");
    std::wstring url(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bufferSize = size;
    requireWindows(
        WinHttpQueryOption(request, WINHTTP_OPTION_URL, url.data(), &bufferSize) != FALSE,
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

// What an answer's headers may make the process take before the attempt
// is given up: WinHTTP bounds them by WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE,
// which Wine's WinHTTP ignores, keeping every header line that comes.
constexpr SIZE_T headerMemoryLimit = 64u << 20;

SIZE_T memoryInUse() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
    return counters.WorkingSetSize;
}

HeaderBaseline& givenUpCalls() {
    static HeaderBaseline* const baseline = new HeaderBaseline;  // never destroyed, as above
    return *baseline;
}

// Sends the request and receives the answer's headers on a thread of its
// own, and waits for that at most until the deadline, or until the answer's
// headers have taken headerMemoryLimit. A server that trickles its headers
// a byte at a time stays within every per-read time-out; one that sends
// header lines without end fills the memory. Closing the handle does not
// wake a blocked call under Wine: when the attempt is given up, its own
// connection (and no other, whatever its peer) is cut under the call, and
// the thread, which owns the handles from then on, closes them once the
// call returns.
bool exchange(HTTP::Response& response, const std::wstring& headers,
              std::chrono::milliseconds deadline, DWORD& error) {
    auto shared = std::make_shared<Exchange>();
    const HINTERNET request = response.request.get();
    std::thread([shared, request, headers] {
        const bool answered = WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1),
                                                 WINHTTP_NO_REQUEST_DATA, 0, 0, 0) != FALSE &&
                              WinHttpReceiveResponse(request, nullptr) != FALSE;
        const DWORD failure = answered ? ERROR_SUCCESS : GetLastError();
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->finished = true;
        shared->answered = answered;
        shared->error = failure;
        const bool abandoned = shared->abandoned;
        if (abandoned) {
            forgetRequest(request);
            shared->request.reset();
            shared->connect.reset();
        }
        shared->ended.notify_all();
        lock.unlock();
        if (abandoned) releaseGivenUp(givenUpCalls());
    }).detach();

    const SIZE_T before = measureFrom(givenUpCalls(), memoryInUse());
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        if (shared->ended.wait_for(lock, std::chrono::milliseconds(100),
                                   [&] { return shared->finished; })) {
            error = shared->error;
            return shared->answered;
        }
        if (std::chrono::steady_clock::now() >= until) {
            error = ERROR_WINHTTP_TIMEOUT;
            break;
        }
        if (memoryInUse() > before + headerMemoryLimit) {
            error = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
            break;
        }
    }
    sockaddr_storage own{};
    const bool connected = ownConnection(request, own);
    holdWhileGivenUp(givenUpCalls(), before);
    shared->abandoned = true;
    shared->request = std::move(response.request);
    shared->connect = std::move(response.connect);
    lock.unlock();
    if (connected) cutConnection(own);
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

JoinedThreads warmTrustStore() {
    JoinedThreads warm;
    try {
        warm.threads.emplace_back([] { CertStore root(CertOpenSystemStoreW(0, L"ROOT")); });
    } catch (const std::system_error&) {
        // No thread: the first handshake opens the store itself.
    }
    return warm;
}

InternetHandle openSession() {
    InternetHandle session(WinHttpOpen(L"TarnwickSetup/native", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    requireWindows(static_cast<bool>(session), codeNetwork, "WinHTTP initialization failed");
    setTimeouts(session.get(), 20000, 20000, 60000, 60000);
    return session;
}

void setTimeouts(HINTERNET session, int resolve, int connect, int send, int receive) {
    requireWindows(WinHttpSetTimeouts(session, resolve, connect, send, receive) != FALSE,
                   codeNetwork, "WinHTTP timeout setup failed");
}

SIZE_T measureFrom(HeaderBaseline& baseline, SIZE_T inUse) {
    std::lock_guard<std::mutex> lock(baseline.mutex);
    return baseline.givenUp == 0 ? inUse : std::min(inUse, baseline.lowest);
}

void holdWhileGivenUp(HeaderBaseline& baseline, SIZE_T from) {
    std::lock_guard<std::mutex> lock(baseline.mutex);
    baseline.lowest = baseline.givenUp++ == 0 ? from : std::min(baseline.lowest, from);
}

void releaseGivenUp(HeaderBaseline& baseline) {
    std::lock_guard<std::mutex> lock(baseline.mutex);
    if (baseline.givenUp > 0) --baseline.givenUp;
}

HTTP::Response& HTTP::Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        if (request) forgetRequest(request.get());
        request = std::move(other.request);
        connect = std::move(other.connect);
        status = other.status;
    }
    return *this;
}

HTTP::Response::~Response() {
    if (request) forgetRequest(request.get());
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
    requireWindows(static_cast<bool>(response.connect), codeNetwork, "WinHTTP connect failed");

    response.request.reset(WinHttpOpenRequest(response.connect.get(), L"GET", parts.path.c_str(),
                                              nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              parts.secure ? WINHTTP_FLAG_SECURE : 0));
    requireWindows(static_cast<bool>(response.request), codeNetwork, "WinHTTP request failed");

    DWORD policy = followsItself ? WINHTTP_OPTION_REDIRECT_POLICY_NEVER
                                 : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    requireWindows(WinHttpSetOption(response.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                                    sizeof(policy)) != FALSE,
                   codeNetwork, "WinHTTP redirect policy failed");
    // A Windows-integrated proxy may have the logged-on user's own logon;
    // at this level it goes to proxies and intranet servers only, never to a
    // server on the internet that asks for it. No password is ever stored.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM;
    WinHttpSetOption(response.request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof(logon));
    DWORD headerLimit = 65536;  // the answers the setup reads have a few short headers
    WinHttpSetOption(response.request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit,
                     sizeof(headerLimit));
    watchRequest(response.request.get(), url);
    const DWORD reported = WINHTTP_CALLBACK_FLAG_REDIRECT | WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
    WinHttpSetStatusCallback(response.request.get(), onStatus, reported, 0);

    std::wstring headers = L"Accept: application/json\r\n";
    if (offset != 0 || length != 0)
        headers += L"Range: bytes=" + decimal(offset) + L"-" +
                   (length != 0 ? decimal(offset + length - 1) : L"") + L"\r\n";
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

// Why a redirect is not followed, or empty when it is. The redirects that
// WinHTTP's own policy would not follow fail as they fail there: from https
// to plain http (schemes compare without regard to case), or to an address
// that is none. Either is the server's fault, never the package's.
std::string redirectRefusal(const std::wstring& from, const std::wstring& to, bool qa) {
    std::wstring scheme = to.substr(0, std::min(to.find(L"://"), to.size()));
    for (wchar_t& c : scheme) c = static_cast<wchar_t>(std::towlower(c));
    if (parseUrl(from, qa).secure && scheme != L"https") return "https to http";
    try {
        parseUrl(to, qa);
    } catch (const Failure& failure) {
        return std::string("not a valid address (") + failure.what() + ")";
    }
    return {};
}

std::string via(const std::wstring& proxy) {
    return proxy.empty() ? "direct" : "via proxy " + utf8Replacing(proxy);
}

// Why a request through a proxy failed: the proxy itself is asked for a
// tunnel to the server. False when the run is to go around it: it cannot
// be reached at all, or it takes the connection but does not answer as a
// proxy (nothing, garbage, a close, a trickle). A proxy that answers as one
// and still failed the request is the server's failure.
bool proxyUsable(const std::wstring& proxy, const UrlParts& parts, HINTERNET session, DWORD error) {
    const DWORD timeout = timeoutOf(session, WINHTTP_OPTION_CONNECT_TIMEOUT);
    const ProxyProbe probe = tunnelStatus(proxy, parts.host, parts.port, timeout);
    if (!probe.reached || probe.status == 0) {
        logEvent("proxy " + utf8Replacing(proxy) +
                 (probe.reached ? " does not answer as a proxy: going direct"
                                : " cannot be reached: going direct"));
        return false;
    }
    require(probe.status != 407, codeNetwork, "proxy authentication required");
    require(probe.status >= 200 && probe.status <= 299, codeNetwork,
            "proxy refused the connection");
    // Wine's WinHTTP reads a proxy's address up to its first colon, so an
    // IPv6 address ("[::1]:3128") names no host there, although the proxy
    // answers.
    if (error == ERROR_WINHTTP_NAME_NOT_RESOLVED) {
        logEvent("proxy " + utf8Replacing(proxy) +
                 " answers, but WinHTTP cannot resolve its address: going direct");
        return false;
    }
    return true;
}

// One request of url on its route: a user's proxy that cannot be reached,
// or does not answer as a proxy, gets one direct attempt, as browsers do.
HTTP::Response attempt(const HTTP& http, const std::wstring& url, uint64_t offset,
                       uint64_t length, bool followsItself) {
    const bool qa = http.qa;
    ProxyRoutes* const routes = http.routes;
    const HINTERNET session = http.session;
    const UrlParts parts = parseUrl(url, qa);
    const bool userProxies = routes != nullptr && !routes->settings.machineWide;
    std::wstring proxy =
        userProxies ? routeFor(*routes, url, parts.host, parts.port, parts.secure) : L"";
    for (;;) {
        HTTP::Response response;
        DWORD error = 0;
        const uint64_t started = tick();
        const HINTERNET through = userProxies ? routeSession(*routes, session, proxy) : session;
        if (!send(response, through, parts, url, offset, length, followsItself, error)) {
            logEvent("GET " + utf8Replacing(url) + " " + via(proxy) + " failed after " +
                     std::to_string(millisecondsSince(started)) + " ms: error " +
                     std::to_string(error) + ": " + systemMessage(error));
            if (!proxy.empty() && !proxyUsable(proxy, parts, through, error)) {
                goAround(*routes, proxy);
                proxy.clear();
                continue;
            }
            throw Failure(codeNetwork, "HTTP request failed", error);
        }

        const std::wstring finalUrl = effectiveUrl(response.request.get(), url);
        if (parts.secure) parseUrl(finalUrl, false);

        DWORD status = 0;
        DWORD statusSize = sizeof(status);
        requireWindows(WinHttpQueryHeaders(response.request.get(),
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
        const std::string refused =
            redirect == maxRedirects ? "too many redirects" : redirectRefusal(current, next, qa);
        if (!refused.empty()) {
            logEvent("redirect to " + utf8Replacing(next) + " not followed: " + refused);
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
        requireWindows(readArrived(request, buffer.data(), bodyChunk, read), codeNetwork,
                       "HTTP read failed");
        if (read == 0) return body;
        require(keepsUp(floor, read, std::chrono::steady_clock::now()), codeNetwork,
                "HTTP read too slow");
        require(static_cast<uint64_t>(body.size()) + read <= limit, codeIntegrity,
                "metadata too large");
        body.append(buffer.data(), read);
    }
}

void cutConnectionOf(HINTERNET request) {
    sockaddr_storage local{};
    if (request != nullptr && ownConnection(request, local)) cutConnection(local);
}
