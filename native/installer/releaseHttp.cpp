// The HTTPS client over WinHTTP and its URL and redirect policy.
#include "releaseHttp.h"

#include "entryFailure.h"
#include "entryText.h"

#include <algorithm>
#include <map>
#include <mutex>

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

HTTP::Response HTTP::get(const std::wstring& url, uint64_t offset) const {
    const UrlParts parts = parseUrl(url, qa);
    Response response;

    response.connect.reset(WinHttpConnect(session, parts.host.c_str(), parts.port, 0));
    require(static_cast<bool>(response.connect), codeNetwork, "WinHTTP connect failed");

    response.request.reset(WinHttpOpenRequest(response.connect.get(), L"GET", parts.path.c_str(),
                                              nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              parts.secure ? WINHTTP_FLAG_SECURE : 0));
    require(static_cast<bool>(response.request), codeNetwork, "WinHTTP request failed");

    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    require(WinHttpSetOption(response.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                             sizeof(policy)) != FALSE,
            codeNetwork, "WinHTTP redirect policy failed");
    watchRedirects(response.request.get(), url);
    WinHttpSetStatusCallback(response.request.get(), onStatus, WINHTTP_CALLBACK_FLAG_REDIRECT, 0);

    std::wstring headers = L"Accept: application/json\r\n";
    if (offset != 0) headers += L"Range: bytes=" + std::to_wstring(offset) + L"-\r\n";
    require(WinHttpSendRequest(response.request.get(), headers.c_str(), static_cast<DWORD>(-1),
                               WINHTTP_NO_REQUEST_DATA, 0, 0, 0) != FALSE &&
                WinHttpReceiveResponse(response.request.get(), nullptr) != FALSE,
            codeNetwork, "HTTP request failed");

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
    return response;
}

std::string readBody(HINTERNET request, uint32_t limit) {
    std::string body;
    std::string buffer(bodyChunk, '\0');
    for (;;) {
        DWORD read = 0;
        require(WinHttpReadData(request, buffer.data(), bodyChunk, &read) != FALSE, codeNetwork,
                "HTTP read failed");
        if (read == 0) return body;
        require(static_cast<uint64_t>(body.size()) + read <= limit, codeIntegrity,
                "metadata too large");
        body.append(buffer.data(), read);
    }
}
