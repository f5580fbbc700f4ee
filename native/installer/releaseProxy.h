// Which proxy the setup's requests go through. The machine-wide WinHTTP
// proxy (set with netsh) comes first: when it names one, WinHTTP applies
// it to the session. When it names none, the current user's own settings
// count, as a browser reads them: a proxy script or automatic detection,
// resolved for each URL; else a fixed proxy with its bypass list.
//
// A route is a proxy ("host:port") or direct (empty). Each route has a
// session of its own: WinHTTP takes the proxy of a session, while a proxy
// set on a single request is ignored by Wine's WinHTTP.
#pragma once

#include "handles.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

struct ProxySettings {
    bool machineWide = false;     // the default WinHTTP configuration names a proxy
    std::wstring fixedProxy;      // the user's fixed proxy list
    std::wstring fixedBypass;     // and the hosts that go around it
    std::wstring scriptUrl;       // a proxy script (PAC) address
    bool autoDetect = false;      // automatic detection (WPAD)
};

// The proxies of one run: the settings, read once, and a session per route.
struct ProxyRoutes {
    ProxySettings settings;
    bool detectionFailed = false;  // automatic detection is not tried again
    std::set<std::wstring> unreachable;  // proxies that the run goes around
    std::map<std::wstring, InternetHandle> sessions;
};

ProxySettings readProxySettings();

// The settings as a line of the setup log.
std::string describeProxySettings(const ProxySettings& settings);

// The entry of a WinHTTP proxy list that serves an https (or http) URL:
// "https=host:port" or a plain "host:port"; empty when none does.
std::wstring proxyForScheme(const std::wstring& proxyList, bool secure);

// Whether a host goes around the proxy by a bypass list: entries separated
// by ";", "," or blanks, "*" matching any run of characters, letter case
// ignored, "<local>" meaning every host name without a dot.
bool bypassed(const std::wstring& bypassList, const std::wstring& host);

// Whether the user's settings name a proxy that may route one URL
// differently from another: a fixed proxy, a script or detection.
bool routesEachUrl(const ProxySettings& settings);

// The route of a URL: the proxy it goes through, or empty for direct (also
// for a proxy found unreachable earlier in the run).
std::wstring routeFor(ProxyRoutes& routes, HINTERNET mainSession, const std::wstring& url,
                      const std::wstring& host, bool secure);

// The session of a route, made on first use with the main session's
// time-outs; the main session itself when the machine-wide proxy rules.
HINTERNET routeSession(ProxyRoutes& routes, HINTERNET mainSession, const std::wstring& proxy);

// What a proxy answers to a tunnel request for host:port: its HTTP status,
// or 0 when it cannot be reached or does not answer. Asked only to tell
// why a request through the proxy failed.
int tunnelStatus(const std::wstring& proxy, const std::wstring& host, uint16_t port);
