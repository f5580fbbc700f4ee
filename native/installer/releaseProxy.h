// Which proxy the setup's requests go through. The machine-wide WinHTTP
// proxy (set with netsh) comes first: when it names one, WinHTTP applies
// it to the session. When it names none, the current user's own settings
// count, as a browser reads them: a proxy script or automatic detection,
// resolved for each URL; else a fixed proxy with its bypass list.
//
// A route is a proxy ("host:port") or direct (empty). Each route has a
// session of its own: WinHTTP takes the proxy of a session, while a proxy
// set on a single request is ignored by Wine's WinHTTP.
//
// A proxy script runs in a child process of the setup ("proxy-lookup"),
// which prints the route and nothing else: an endless loop, a script that
// never comes, or one that crashes WinHTTP costs the run at most
// proxyLookupDeadline and never the setup's own process.
#pragma once

#include "handles.h"

#include <cstdint>
#include <map>
#include <mutex>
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
    bool scriptFailed = false;     // nor a script that failed once
    // The route a script or detection gave each origin (originOf), asked
    // once in the run: every later request there takes it.
    std::map<std::wstring, std::wstring> scripted;
    std::set<std::wstring> unreachable;  // proxies that the run goes around
    std::map<std::wstring, InternetHandle> sessions;
    // Requests run on several threads at once (a download's connections):
    // what they learn and open is under this lock.
    std::recursive_mutex mutex;
};

// Marks a proxy as one the run goes around.
void goAround(ProxyRoutes& routes, const std::wstring& proxy);

// A URL's origin as the run's look-ups know it: "https://host:port", the
// host in lower case.
std::wstring originOf(const std::wstring& host, uint16_t port, bool secure);

// The settings as WinHTTP reads them; none when their stored form is
// malformed (a length beyond the value's end), which WinHTTP itself would
// read past.
ProxySettings readProxySettings();

// Whether a binary value of connection settings (DefaultConnectionSettings,
// WinHttpSettings) holds its texts within its own bytes: three DWORDs, then
// `texts` texts, each a DWORD length and that many bytes.
bool connectionSettingsWellFormed(const std::string& value, int texts);

constexpr unsigned long proxyLookupDeadline = 15000;  // milliseconds

// The child's side of a look-up: `how` is "script" or "detect", `url` the
// address to route. Prints "direct" or "proxy <list>" to the standard
// output; the process's exit code.
int proxyLookupMain(const std::wstring& how, const std::wstring& url);

// Starts the program suspended and without a window, with output (an
// inheritable handle) as its standard output and as the one handle it
// inherits: whatever else this process has made inheritable at the moment,
// on any thread, stays here. The caller owns what `started` holds.
bool startWithOnlyOutput(const std::wstring& program, std::wstring commandLine, HANDLE output,
                         PROCESS_INFORMATION& started);

// A proxy entry as WinHTTP takes it: "host:port" (or "[v6]:port"), without
// the proxy's own scheme ("http://") and without a user name and password,
// which are never sent.
std::wstring proxyAddress(const std::wstring& entry);

// A proxy list for the log: any user name and password shown as "***".
std::string proxyForLog(const std::wstring& list);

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

// The route of a URL on host:port: the proxy it goes through, or empty for
// direct (also for a proxy found unreachable earlier in the run). A proxy
// script or detection is asked once per origin in the run, in a child
// process that fetches the script anew each time.
std::wstring routeFor(ProxyRoutes& routes, const std::wstring& url, const std::wstring& host,
                      uint16_t port, bool secure);

// The session of a route, made on first use with the main session's
// time-outs; the main session itself when the machine-wide proxy rules.
HINTERNET routeSession(ProxyRoutes& routes, HINTERNET mainSession, const std::wstring& proxy);

// What a proxy answers to a tunnel request for host:port within timeout
// milliseconds for the connection and as long again for the answer:
// whether it took the connection at all, and its HTTP status (0 when it
// said nothing that reads as an answer's head, complete within 16 KiB). Asked only to tell why a
// request through the proxy failed.
struct ProxyProbe {
    bool reached = false;
    int status = 0;
};
ProxyProbe tunnelStatus(const std::wstring& proxy, const std::wstring& host, uint16_t port,
                        unsigned long timeout);

// Shuts down the one socket of this process whose local address is
// `local` (a request's own connection, whatever its peer: the server, a
// proxy named by the user, or the machine-wide one), so that a WinHTTP call
// blocked on it returns: Wine's WinHTTP neither bounds an answer's headers
// nor lets a closed handle end a call in flight. Every other connection,
// to the same peer or not, stays.
void cutConnection(const sockaddr_storage& local);
