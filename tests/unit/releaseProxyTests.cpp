// The proxy rules of the user's settings; the requests through real
// proxies are tested end to end (tests/e2e/test_proxy.py).
#include "releaseProxy.h"

#include "entryText.h"
#include "handles.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

namespace {

// An entry named for the URL's scheme wins over a plain one, and a plain one serves either scheme.
// From the chosen entry only host and port come back: the scheme prefix, a trailing slash and
// credentials are dropped. In "user:p@ss@secure:443" the cut is at the last @, since the password
// holds one too. An empty result means no proxy.
TEST(ProxyLists, TheEntryForTheUrlsScheme) {
    const std::tuple<const wchar_t*, bool, const wchar_t*> cases[] = {
        {L"127.0.0.1:8080", true, L"127.0.0.1:8080"},
        {L"http=proxy:80;https=secure:443", true, L"secure:443"},
        {L"http=proxy:80;https=secure:443", false, L"proxy:80"},
        {L"http=proxy:80", true, L""},  // nothing serves https
        {L"HTTPS=secure:443 plain:3128", true, L"secure:443"},
        {L"plain:3128;ftp=other:21", true, L"plain:3128"},
        {L"http://proxy.corp:8080", true, L"proxy.corp:8080"},
        {L"https=http://secure:3128", true, L"secure:3128"},
        {L"http=http://plain:80;https=https://secure:443/", true, L"secure:443"},
        {L"[::1]:3128", true, L"[::1]:3128"},
        {L"https=[fe80::1]:8080", true, L"[fe80::1]:8080"},
        {L"user:secret@proxy:3128", true, L"proxy:3128"},
        {L"https=http://user:p@ss@secure:443", true, L"secure:443"},
        {L"", true, L""},
    };
    for (const auto& [list, secure, expected] : cases)
        EXPECT_EQ(proxyForScheme(list, secure), expected) << utf8(list) << " " << secure;
}

// The mask replaces the credentials up to the @ and leaves keys, scheme prefixes, hosts and
// separators as they were, so a logged list can still be compared with the setting. A list without
// credentials comes back unchanged.
TEST(ProxyLists, CredentialsInAListAreNeverLogged) {
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"user:secret@proxy:3128", "***@proxy:3128"},
        {L"http=http://u:s@plain:80;https=v:w@secure:443",
         "http=http://***@plain:80;https=***@secure:443"},
        {L"proxy:3128 [::1]:8080", "proxy:3128 [::1]:8080"},
    };
    for (const auto& [list, expected] : cases) EXPECT_EQ(proxyForLog(list), expected) << utf8(list);
}

TEST(ProxySettingsValues, TextLengthsMustStayWithinTheValue) {
    // Lays out 12 leading bytes, then for each text a 4-byte length and its characters, then 32
    // zero bytes. At most textBytes characters are written, so a huge length claims more than the
    // value holds without the test allocating it.
    const auto value = [](std::initializer_list<uint32_t> lengths, size_t textBytes) {
        std::string data(12, '\0');
        for (uint32_t length : lengths) {
            data.append(reinterpret_cast<const char*>(&length), 4);
            data.append(std::min<size_t>(length, textBytes), 'x');
        }
        // The zero tail also reads as lengths of 0, so in the case with one length and three texts
        // the refusal comes from that length and not from the two left out.
        return data + std::string(32, '\0');
    };
    EXPECT_TRUE(connectionSettingsWellFormed(value({14, 0, 0}, 14), 3));
    EXPECT_TRUE(connectionSettingsWellFormed(value({0, 0}, 0), 2));
    // Only 50 bytes follow the second length here: 14 characters, the third length and the tail.
    EXPECT_FALSE(connectionSettingsWellFormed(value({14, 0x7FFFFFFF, 0}, 14), 3));
    EXPECT_FALSE(connectionSettingsWellFormed(value({0, 0, 0x10000000}, 0), 3));
    // Added to an offset of 16 in 32 bits, this length would wrap to 15 and seem to fit, so it has
    // to be refused without such a sum.
    EXPECT_FALSE(connectionSettingsWellFormed(value({0xFFFFFFFF}, 0), 3));
    EXPECT_FALSE(connectionSettingsWellFormed(std::string(8, '\0'), 3));
}

TEST(ProxyLists, BypassListsMatchLikeABrowsers) {
    const std::tuple<const wchar_t*, const wchar_t*, bool> cases[] = {
        {L"localhost", L"localhost", true},
        {L"LOCALHOST", L"localhost", true},
        {L"*.corp.example;localhost", L"api.corp.example", true},
        {L"*.corp.example", L"corp.example", false},
        {L"<local>", L"intranet", true},
        {L"<local>", L"api.tarnwick.example", false},
        {L"10.*", L"10.1.2.3", true},
        {L"10.*", L"110.1.2.3", false},
        {L"api.tarnwick.example, other", L"other", true},
        {L"http://downloads.example", L"downloads.example", true},
        {L"", L"localhost", false},
    };
    for (const auto& [list, host, expected] : cases)
        EXPECT_EQ(bypassed(list, host), expected) << utf8(list) << " " << utf8(host);
}

TEST(ProxyRoutes, AFixedProxyServesWhatItsBypassListDoesNotExemptUntilFoundUnreachable) {
    ProxyRoutes routes;
    routes.settings.fixedProxy = L"http=plain:80;https=secure:443";
    routes.settings.fixedBypass = L"<local>;*.lan";
    // Holds routes by reference, so each call sees the changes made to the settings and the
    // unreachable set in between. An empty route means a direct connection.
    const auto route = [&](const wchar_t* url, const wchar_t* host, bool secure) {
        return routeFor(routes, url, host, secure ? 443 : 80, secure);
    };
    EXPECT_EQ(route(L"https://api.example/u", L"api.example", true), L"secure:443");
    EXPECT_EQ(route(L"http://api.example/u", L"api.example", false), L"plain:80");
    EXPECT_EQ(route(L"https://intranet/u", L"intranet", true), L"");
    EXPECT_EQ(route(L"https://files.lan/u", L"files.lan", true), L"");
    // The key is the proxy as routeFor returns it, not the whole list, so http requests keep their
    // own proxy while https goes direct.
    routes.unreachable.insert(L"secure:443");
    EXPECT_EQ(route(L"https://api.example/u", L"api.example", true), L"");
    EXPECT_EQ(route(L"http://api.example/u", L"api.example", false), L"plain:80");
    routes.settings.machineWide = true;  // WinHTTP applies that one itself
    EXPECT_EQ(route(L"http://api.example/u", L"api.example", false), L"");
    EXPECT_FALSE(routesEachUrl(routes.settings));
}

// The host is lower-cased and the port is written even when it is the scheme's default. Equal
// origins therefore give equal keys, and a change of scheme or port alone gives another one.
TEST(ProxyRoutes, AnOriginIsItsSchemeHostAndPort) {
    EXPECT_EQ(originOf(L"API.Example", 443, true), L"https://api.example:443");
    EXPECT_EQ(originOf(L"api.example", 8080, false), L"http://api.example:8080");
    EXPECT_NE(originOf(L"api.example", 443, true), originOf(L"api.example", 443, false));
    EXPECT_NE(originOf(L"api.example", 443, true), originOf(L"api.example", 8443, true));
}

TEST(ProxyRoutes, AScriptsRouteServesEveryLaterRequestToItsOrigin) {
    ProxyRoutes routes;
    routes.settings.scriptUrl = L"http://wpad.example/proxy.pac";
    routes.settings.fixedProxy = L"fixed:3128";
    // A look-up now would fail (and start no child): what comes from the
    // script here is what it answered earlier in the run.
    routes.scriptFailed = true;
    // Keys are made with originOf, as a differently cased host in a later URL must find the same
    // entry.
    routes.scripted[originOf(L"api.example", 443, true)] = L"scripted:8080";
    // An empty entry is an answer too: the script said direct, and the fixed proxy must not step
    // in.
    routes.scripted[originOf(L"cdn.example", 443, true)] = L"";
    const auto route = [&](const wchar_t* url, const wchar_t* host, uint16_t port) {
        return routeFor(routes, url, host, port, true);
    };
    EXPECT_EQ(route(L"https://api.example/updates/latest", L"api.example", 443), L"scripted:8080");
    EXPECT_EQ(route(L"https://API.example/packages/x.zip", L"API.example", 443), L"scripted:8080");
    EXPECT_EQ(route(L"https://cdn.example/x.zip", L"cdn.example", 443), L"");  // direct
    // Another port is another origin, never asked: the fixed proxy.
    EXPECT_EQ(route(L"https://api.example:8443/x", L"api.example", 8443), L"fixed:3128");
    // Once the script's proxy is unreachable the origin goes direct; it does not fall back to
    // fixed:3128, though that one is not marked.
    routes.unreachable.insert(L"scripted:8080");
    EXPECT_EQ(route(L"https://api.example/x", L"api.example", 443), L"");
}

// Two connections from here to one listener: the one whose local address
// is named is shut down (its peer reads the end), the other carries on.
TEST(CutConnection, OnlyTheSocketWithThatLocalAddress) {
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(listener.get(), 2), 0);
    // The bind left the port at 0, so the system chose one; this reads it back into address, which
    // the connects below use.
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    Socket clients[2];
    Socket served[2];
    // Connecting and accepting in turn makes clients[i] and served[i] the two ends of one
    // connection. The connect can finish before the accept on this single thread because the
    // listener's backlog takes it.
    for (int i = 0; i < 2; ++i) {
        clients[i].reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        ASSERT_EQ(connect(clients[i].get(), reinterpret_cast<sockaddr*>(&address), size), 0);
        served[i].reset(accept(listener.get(), nullptr, nullptr));
        ASSERT_TRUE(static_cast<bool>(served[i]));
    }
    // Both clients have the loopback address, so it is the local port in here that tells them
    // apart.
    sockaddr_storage local{};
    int localSize = sizeof(local);
    ASSERT_EQ(getsockname(clients[0].get(), reinterpret_cast<sockaddr*>(&local), &localSize), 0);

    cutConnection(local);

    // Gives the byte count, 0 for an orderly end, -1 for a socket error, or -2 when nothing became
    // readable within ten seconds, so a connection that was not cut fails the test instead of
    // hanging it.
    const auto readsWithin = [](SOCKET s, char* buffer, int capacity) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval wait{10, 0};
        return select(0, &set, nullptr, nullptr, &wait) == 1 ? recv(s, buffer, capacity, 0) : -2;
    };
    char buffer[8];
    EXPECT_EQ(readsWithin(served[0].get(), buffer, sizeof(buffer)), 0) << "not cut";
    EXPECT_EQ(send(clients[1].get(), "beside", 6, 0), 6);
    EXPECT_EQ(readsWithin(served[1].get(), buffer, sizeof(buffer)), 6) << "cut as well";
    // The spared connection is tried in both directions, since a shutdown can close just one of
    // them.
    EXPECT_EQ(send(served[1].get(), "back", 4, 0), 4);
    EXPECT_EQ(readsWithin(clients[1].get(), buffer, sizeof(buffer)), 4) << "cut as well";
    // The sockets are closed by hand because their destructors would run only after WSACleanup.
    for (Socket& s : clients) s.reset();
    for (Socket& s : served) s.reset();
    listener.reset();
    WSACleanup();
}

TEST(ProxyLists, TheSettingsAreDescribedForTheLog) {
    ProxySettings settings;
    EXPECT_EQ(describeProxySettings(settings), "proxy settings of the user: none");
    settings.autoDetect = true;
    settings.fixedProxy = L"127.0.0.1:3128";
    settings.fixedBypass = L"<local>";
    EXPECT_EQ(describeProxySettings(settings),
              "proxy settings of the user: automatic detection; proxy 127.0.0.1:3128, bypass "
              "\"<local>\"");
    // The fixed proxy and detection are still set here, but the machine-wide proxy replaces them
    // in the text as it does in routing.
    settings.machineWide = true;
    EXPECT_EQ(describeProxySettings(settings), "proxy: the machine-wide WinHTTP proxy");
}

// What the probe did when started with the value of a fresh inheritable
// event that is none of its standard handles: whether the event is set
// afterwards, and what the probe wrote to its standard output.
struct Probed {
    bool eventSet = false;
    std::string output;
};

// Starts the probe either through startWithOnlyOutput or with plain inheritance, then collects its
// output and the event's state. A failed start is recorded as a test failure and gives an empty
// result.
Probed probeInheritance(bool asTheLookUp) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    // Manual reset keeps the event set until it is read at the end; it starts unset.
    const Handle event(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!event || !CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        ADD_FAILURE() << "no event or pipe: " << GetLastError();
        return {};
    }
    const Handle reading(readEnd);
    Handle writing(writeEnd);
    // The read end is for this process alone, so it is taken out of inheritance before either kind
    // of start.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const std::wstring probe = TARNWICK_HANDLE_PROBE_EXE;
    // An inherited handle has the same value in the child, so the number is enough for the probe
    // to try it.
    std::wstring commandLine = L"\"" + probe + L"\" " +
                               std::to_wstring(reinterpret_cast<ULONG_PTR>(event.get()));
    PROCESS_INFORMATION started{};
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writing.get();
    const bool ok = asTheLookUp ? startWithOnlyOutput(probe, commandLine, writing.get(), started)
                                : CreateProcessW(probe.c_str(), commandLine.data(), nullptr,
                                                 nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                                                 nullptr, nullptr, &startup, &started) != FALSE;
    if (!ok) {
        ADD_FAILURE() << "the probe did not start: " << GetLastError();
        return {};
    }
    const Handle process(started.hProcess);
    const Handle thread(started.hThread);
    // This copy must go before the reading starts: while a write end is open here, ReadFile would
    // wait for more instead of reporting the end.
    writing.reset();  // the probe's end of the pipe closes with the probe
    ResumeThread(thread.get());
    Probed probed;
    char buffer[256];
    DWORD read = 0;
    while (ReadFile(reading.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
        probed.output.append(buffer, read);
    EXPECT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    // Read after the probe has exited, so whatever it did to the event is done; the zero timeout
    // only polls.
    probed.eventSet = WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
    return probed;
}

TEST(ProxyLookupChild, InheritsItsOutputAndNoOtherHandle) {
    // Plain inheritance hands the event down: the probe does see a leak.
    const Probed everything = probeInheritance(false);
    EXPECT_EQ(everything.output, "probed\n");
    EXPECT_TRUE(everything.eventSet);

    const Probed lookUp = probeInheritance(true);
    // The output proves that the probe ran, so the unset event below is not merely a probe that
    // never got that far.
    EXPECT_EQ(lookUp.output, "probed\n");
    EXPECT_FALSE(lookUp.eventSet) << "a handle outside the list reached the child";
}

}  // namespace
