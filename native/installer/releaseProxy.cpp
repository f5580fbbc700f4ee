#include "releaseProxy.h"

#include "entryLog.h"
#include "entryText.h"
#include "handles.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cwctype>
#include <vector>

namespace {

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

std::wstring textOf(const GlobalText& text) {
    return text ? std::wstring(text.get()) : std::wstring();
}

bool isSeparator(wchar_t c) {
    return c == L';' || c == L',' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

std::vector<std::wstring> entriesOf(const std::wstring& list) {
    std::vector<std::wstring> entries;
    std::wstring current;
    for (wchar_t c : list + L";") {
        if (!isSeparator(c)) {
            current += c;
        } else if (!current.empty()) {
            entries.push_back(current);
            current.clear();
        }
    }
    return entries;
}

// "*" matches any run of characters.
bool matches(const std::wstring& pattern, const std::wstring& text) {
    size_t p = 0, t = 0, star = std::wstring::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::wstring::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

std::wstring proxyOfInfo(const WINHTTP_PROXY_INFO& info) {
    return info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr
               ? std::wstring(info.lpszProxy)
               : std::wstring();
}

// Asks the proxy script, or automatic detection, for the URL's route.
// False when it gives no answer.
bool scriptRoute(ProxyRoutes& routes, HINTERNET mainSession, const std::wstring& url, bool secure,
                 std::wstring& proxy) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!routes.settings.scriptUrl.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = routes.settings.scriptUrl.c_str();
    } else if (routes.settings.autoDetect && !routes.detectionFailed) {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
        return false;
    }
    // A script behind a Windows-integrated proxy may need the user's own
    // logon; never a stored password.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(mainSession, url.c_str(), &options, &info)) {
        const DWORD error = GetLastError();
        logEvent("proxy " + std::string(routes.settings.scriptUrl.empty() ? "detection"
                                                                         : "script") +
                 " gave no answer for " + utf8Replacing(url) + ": error " + std::to_string(error));
        if (routes.settings.scriptUrl.empty()) routes.detectionFailed = true;
        return false;
    }
    const GlobalText named(info.lpszProxy);
    const GlobalText bypass(info.lpszProxyBypass);
    proxy = proxyForScheme(proxyOfInfo(info), secure);
    return true;
}

void copyTimeouts(HINTERNET from, HINTERNET to) {
    DWORD values[4] = {60000, 60000, 60000, 60000};
    const DWORD options[4] = {WINHTTP_OPTION_RESOLVE_TIMEOUT, WINHTTP_OPTION_CONNECT_TIMEOUT,
                              WINHTTP_OPTION_SEND_TIMEOUT, WINHTTP_OPTION_RECEIVE_TIMEOUT};
    for (int i = 0; i < 4; ++i) {
        DWORD size = sizeof(values[i]);
        WinHttpQueryOption(from, options[i], &values[i], &size);
    }
    WinHttpSetTimeouts(to, static_cast<int>(values[0]), static_cast<int>(values[1]),
                       static_cast<int>(values[2]), static_cast<int>(values[3]));
}

}  // namespace

ProxySettings readProxySettings() {
    ProxySettings settings;
    WINHTTP_PROXY_INFO machine{};
    if (WinHttpGetDefaultProxyConfiguration(&machine)) {
        const GlobalText proxy(machine.lpszProxy);
        const GlobalText bypass(machine.lpszProxyBypass);
        settings.machineWide = !proxyOfInfo(machine).empty();
    }
    if (settings.machineWide) return settings;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return settings;
    const GlobalText script(user.lpszAutoConfigUrl);
    const GlobalText proxy(user.lpszProxy);
    const GlobalText bypass(user.lpszProxyBypass);
    settings.autoDetect = user.fAutoDetect != FALSE;
    settings.scriptUrl = textOf(script);
    settings.fixedProxy = textOf(proxy);
    settings.fixedBypass = textOf(bypass);
    return settings;
}

std::string describeProxySettings(const ProxySettings& settings) {
    if (settings.machineWide) return "proxy: the machine-wide WinHTTP proxy";
    std::string text = "proxy settings of the user:";
    if (settings.autoDetect) text += " automatic detection;";
    if (!settings.scriptUrl.empty()) text += " script " + utf8Replacing(settings.scriptUrl) + ";";
    if (!settings.fixedProxy.empty())
        text += " proxy " + utf8Replacing(settings.fixedProxy) + ", bypass \"" +
                utf8Replacing(settings.fixedBypass) + "\";";
    if (text.back() == ':') text += " none";
    else text.pop_back();
    return text;
}

std::wstring proxyForScheme(const std::wstring& proxyList, bool secure) {
    std::wstring plain;
    for (const std::wstring& entry : entriesOf(proxyList)) {
        const size_t equals = entry.find(L'=');
        if (equals == std::wstring::npos) {
            if (plain.empty()) plain = entry;
            continue;
        }
        const std::wstring scheme = lower(entry.substr(0, equals));
        if (scheme == (secure ? L"https" : L"http")) return entry.substr(equals + 1);
    }
    // "http://host:port" names the proxy's own scheme, not the URL's.
    const size_t scheme = plain.find(L"://");
    return scheme == std::wstring::npos ? plain : plain.substr(scheme + 3);
}

bool bypassed(const std::wstring& bypassList, const std::wstring& host) {
    const std::wstring name = lower(host);
    for (std::wstring entry : entriesOf(bypassList)) {
        entry = lower(entry);
        if (entry == L"<local>") {
            if (name.find(L'.') == std::wstring::npos) return true;
            continue;
        }
        const size_t scheme = entry.find(L"://");
        if (scheme != std::wstring::npos) entry = entry.substr(scheme + 3);
        if (matches(entry, name)) return true;
    }
    return false;
}

bool routesEachUrl(const ProxySettings& settings) {
    return !settings.machineWide &&
           (!settings.fixedProxy.empty() || !settings.scriptUrl.empty() || settings.autoDetect);
}

std::wstring routeFor(ProxyRoutes& routes, HINTERNET mainSession, const std::wstring& url,
                      const std::wstring& host, bool secure) {
    if (routes.settings.machineWide) return {};
    std::wstring proxy;
    if (!scriptRoute(routes, mainSession, url, secure, proxy) &&
        !routes.settings.fixedProxy.empty() && !bypassed(routes.settings.fixedBypass, host))
        proxy = proxyForScheme(routes.settings.fixedProxy, secure);
    return routes.unreachable.count(proxy) != 0 ? std::wstring() : proxy;
}

HINTERNET routeSession(ProxyRoutes& routes, HINTERNET mainSession, const std::wstring& proxy) {
    if (routes.settings.machineWide) return mainSession;
    InternetHandle& session = routes.sessions[proxy];
    if (!session) {
        session.reset(WinHttpOpen(L"TarnwickSetup/native",
                                  proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                                : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                  proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                                  WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) return mainSession;
    }
    copyTimeouts(mainSession, session.get());
    return session.get();
}

int tunnelStatus(const std::wstring& proxy, const std::wstring& host, uint16_t port) {
    const size_t colon = proxy.rfind(L':');
    const std::wstring proxyHost = colon == std::wstring::npos ? proxy : proxy.substr(0, colon);
    const std::wstring proxyPort = colon == std::wstring::npos ? L"80" : proxy.substr(colon + 1);
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
    struct Cleanup {
        ~Cleanup() { WSACleanup(); }
    } cleanup;
    ADDRINFOW hints{};
    hints.ai_socktype = SOCK_STREAM;
    Addresses addresses;
    if (GetAddrInfoW(proxyHost.c_str(), proxyPort.c_str(), &hints, addresses.put()) != 0) return 0;
    Socket connection(socket(addresses.get()->ai_family, SOCK_STREAM, IPPROTO_TCP));
    if (!connection) return 0;
    const DWORD timeout = 5000;
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));
    setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));
    if (connect(connection.get(), addresses.get()->ai_addr,
                static_cast<int>(addresses.get()->ai_addrlen)) != 0)
        return 0;
    const std::string target = utf8Replacing(host) + ":" + std::to_string(port);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (send(connection.get(), request.data(), static_cast<int>(request.size()), 0) <= 0) return 0;
    char answer[64] = {};
    const int got = recv(connection.get(), answer, sizeof(answer) - 1, 0);
    // "HTTP/1.1 407 ..."
    if (got < 12 || std::string(answer, 5) != "HTTP/") return 0;
    const char* status = answer + 9;
    if (status[0] < '1' || status[0] > '5') return 0;
    return (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
}
