#include "releaseProxy.h"

#include "childHandles.h"
#include "entryLog.h"
#include "entryText.h"
#include "handles.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <cwctype>
#include <vector>

namespace {

std::wstring textOf(const GlobalText& text) {
    return text ? std::wstring(text.get()) : std::wstring();
}

bool isSeparator(wchar_t c) {
    return c == L';' || c == L',' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// Splits a proxy or bypass list into its entries. The ";" added to the list flushes the last
// entry, and a run of separators yields no empty ones: "a:80; b:81" gives "a:80" and "b:81".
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
    // star is the place of the last "*" met, resume the text position its run currently ends at.
    // On a mismatch the run grows by one character and matching restarts just after the star. For
    // "*.a.b" against "x.a.a.b", the first try fails at the second "a", the run grows to "x.a",
    // and the rest then fits. Going back to the last star is enough, since an earlier one gains
    // nothing by taking more.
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
    // The text is used up, so the pattern fits when nothing but stars was left of it: "ab*"
    // matches "ab", "abc" does not.
    return p == pattern.size();
}

// Empty stands for no proxy, also when the access type names one but the string is null. Reads the
// string without taking ownership, so call it while the GlobalText that holds it is alive.
std::wstring proxyOfInfo(const WINHTTP_PROXY_INFO& info) {
    return info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr
               ? std::wstring(info.lpszProxy)
               : std::wstring();
}

// A child process of the setup that runs one proxy look-up, in a job that
// ends it with the setup and bounds its memory, with its standard output
// on a pipe.
struct LookupChild {
    // The job kills its processes when its last handle closes, so a look-up still running ends
    // when this struct is destroyed.
    Handle job;
    Handle process;
    Handle output;
};

// Both sides use this limit: proxyLookupMain cuts its text to it, and lookupAnswer gives up on an
// answer that grows beyond it.
constexpr size_t lookupAnswerLimit = 65536;
constexpr SIZE_T lookupMemoryLimit = 256u << 20;

// An empty handle when the job cannot be created; startLookup then runs the child without one, and
// the deadline in lookupAnswer still ends it.
Handle lookupJob() {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                              JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
                                              JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = lookupMemoryLimit;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    return job;
}

// Starts this same executable with the arguments "proxy-lookup", how and the URL. On true the
// child is running and its process and output handles are in child; on false nothing was left
// running. Quotes and blanks in the URL are refused because they would change how the command line
// splits into arguments.
bool startLookup(const std::wstring& how, const std::wstring& url, LookupChild& child) {
    // The address goes on the command line between quotes.
    if (url.find_first_of(L"\" \t\r\n") != std::wstring::npos) return false;
    wchar_t self[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    // On a path too long for the buffer the call returns the buffer's size, MAX_PATH + 1, with the
    // name cut off; the second test catches that.
    if (length == 0 || length > MAX_PATH) return false;
    // Only the child's end is ever inheritable.
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return false;
    child.output.reset(readEnd);
    // This copy of the write end has to close when the function returns. Were it kept open, the
    // pipe would not report its end after the child exits, and lookupAnswer would wait out the
    // whole deadline each time.
    const Handle childEnd(writeEnd);
    if (!SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return false;
    const std::wstring commandLine =
        L"\"" + std::wstring(self) + L"\" proxy-lookup " + how + L" \"" + url + L"\"";
    PROCESS_INFORMATION started{};
    if (!startWithOnlyOutput(self, commandLine, childEnd.get(), started)) return false;
    child.process.reset(started.hProcess);
    const Handle thread(started.hThread);
    // The child is still suspended here, so it joins the job before it runs any code of its own.
    // Resuming it first would leave a stretch without the memory limit and the kill on close.
    child.job = lookupJob();
    if (child.job) AssignProcessToJobObject(child.job.get(), started.hProcess);
    ResumeThread(thread.get());
    return true;
}

// Reads the child's answer until it ends or the deadline passes; empty
// with why when there is no usable answer.
std::string lookupAnswer(LookupChild& child, std::string& why) {
    std::string answer;
    const uint64_t started = tick();
    bool written = false;
    while (millisecondsSince(started) < proxyLookupDeadline) {
        DWORD available = 0;
        // A peek does not block, unlike a read on an empty pipe. It goes on succeeding while bytes
        // are buffered, even after the child has closed its end, so a failure also means that
        // everything written has been read.
        if (!written &&
            !PeekNamedPipe(child.output.get(), nullptr, 0, nullptr, &available, nullptr))
            written = true;  // the child closed its end
        if (available > 0) {
            char buffer[4096];
            DWORD read = 0;
            // Asks for no more than the peek reported, so the read returns at once and cannot hold
            // the loop past its deadline.
            if (ReadFile(child.output.get(), buffer, std::min<DWORD>(available, sizeof(buffer)),
                         &read, nullptr))
                answer.append(buffer, read);
            if (answer.size() > lookupAnswerLimit) {
                why = "an answer over 64 KiB";
                return {};
            }
            continue;
        }
        // The 20 ms wait also paces the polling when the pipe is empty. Leaving early takes both
        // signs, process ended and pipe drained; the exit alone could come with answer bytes still
        // unread.
        if (WaitForSingleObject(child.process.get(), 20) == WAIT_OBJECT_0 && written) break;
    }
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(child.process.get(), &code);
    // Still running after the deadline: the child is ended, and whatever it wrote so far is
    // dropped, since it may be half an answer.
    if (code == STILL_ACTIVE) {
        TerminateProcess(child.process.get(), 1);
        why = "no answer within " + std::to_string(proxyLookupDeadline / 1000) + " s";
        return {};
    }
    if (code != 0) {
        char hex[16];
        // In hex a crash is easy to recognise: an access violation reads 0xC0000005. An answer
        // starting with "error " comes from proxyLookupMain itself and says more, so it is
        // preferred to the bare code.
        wsprintfA(hex, "0x%08lX", code);
        why =
            answer.rfind("error ", 0) == 0 ? answer : "the look-up ended with " + std::string(hex);
        return {};
    }
    return answer;
}

// Asks the proxy script, or automatic detection, for the URL's route in a
// child process, once for its origin. False when it gives no usable
// answer; a script or detection that failed once is not asked again in
// this run.
bool scriptRoute(ProxyRoutes& routes, const std::wstring& url, const std::wstring& origin,
                 bool secure, std::wstring& proxy) {
    const auto known = routes.scripted.find(origin);
    if (known != routes.scripted.end()) {
        proxy = known->second;
        return true;
    }
    const bool script = !routes.settings.scriptUrl.empty();
    if (script ? routes.scriptFailed : !routes.settings.autoDetect || routes.detectionFailed)
        return false;
    const char* what = script ? "script" : "detection";
    LookupChild child;
    std::string why = "the look-up could not be started";
    std::string answer;
    if (startLookup(script ? L"script" : L"detect", url, child)) answer = lookupAnswer(child, why);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    if (answer == "direct" || answer.rfind("proxy ", 0) == 0) {
        proxy = answer == "direct" ? std::wstring()
                                   : proxyForScheme(utf16Replacing(answer.substr(6)), secure);
        routes.scripted[origin] = proxy;
        return true;
    }
    if (!answer.empty()) why = "a malformed answer";
    for (char& c : why)
        if (c == '\r' || c == '\n') c = ' ';
    while (!why.empty() && why.back() == ' ') why.pop_back();
    logEvent("proxy " + std::string(what) + " gave no answer for " + utf8Replacing(url) + ": " +
             why + "; not asked again in this run");
    (script ? routes.scriptFailed : routes.detectionFailed) = true;
    return false;
}

// The stored value of connection settings, or empty when there is none.
std::string registryBinary(HKEY root, const wchar_t* name) {
    const wchar_t* key =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    DWORD size = 0;
    if (RegGetValueW(root, key, name, RRF_RT_REG_BINARY, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return {};
    std::string value(size, '\0');
    if (RegGetValueW(root, key, name, RRF_RT_REG_BINARY, nullptr, value.data(), &size) !=
        ERROR_SUCCESS)
        return {};
    value.resize(size);
    return value;
}

// An absent value counts as well formed. One malformed value, of the machine or of the user,
// rejects both, and readProxySettings then returns its defaults. The machine's value is checked
// for two texts, the user's for three.
bool storedSettingsWellFormed() {
    const std::string machine = registryBinary(HKEY_LOCAL_MACHINE, L"WinHttpSettings");
    const std::string user = registryBinary(HKEY_CURRENT_USER, L"DefaultConnectionSettings");
    const bool wellFormed = (machine.empty() || connectionSettingsWellFormed(machine, 2)) &&
                            (user.empty() || connectionSettingsWellFormed(user, 3));
    if (!wellFormed) logEvent("proxy settings malformed (a length beyond the value): ignored");
    return wellFormed;
}

void copyTimeouts(HINTERNET from, HINTERNET to) {
    // A time-out that cannot be queried keeps the 60 seconds set here.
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

// Creates the process suspended; the caller must resume it and close both handles in started. The
// command line is taken by value because CreateProcessW may write into the buffer it is given.
bool startWithOnlyOutput(const std::wstring& program, std::wstring commandLine, HANDLE output,
                         PROCESS_INFORMATION& started) {
    // The attribute list refers to this variable rather than holding a copy of the handle, so it
    // has to outlive the list and is declared before it.
    HANDLE inherited = output;
    const AttributeList attributes = inheritOnly(&inherited);
    if (!attributes) return false;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = output;
    startup.lpAttributeList = attributes.get();
    // Inheritance must be on for the handle list to work, and the list then narrows it to that one
    // handle. Without the extended flag the list would be ignored, and every inheritable handle of
    // the process would pass to the child.
    return CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &startup.StartupInfo, &started) != FALSE;
}

ProxySettings readProxySettings() {
    ProxySettings settings;
    // Comes before the WinHTTP calls below, so that they are not made on a stored value whose
    // lengths run past its end.
    if (!storedSettingsWellFormed()) return settings;
    WINHTTP_PROXY_INFO machine{};
    if (WinHttpGetDefaultProxyConfiguration(&machine)) {
        const GlobalText proxy(machine.lpszProxy);
        // WinHTTP leaves freeing these strings to the caller. The bypass list is not used here,
        // but still needs an owner.
        const GlobalText bypass(machine.lpszProxyBypass);
        settings.machineWide = !proxyOfInfo(machine).empty();
    }
    // A machine-wide proxy wins over the user's settings, which are then not even read. routeFor
    // and routeSession leave such requests to the main session.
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
        text += " proxy " + proxyForLog(settings.fixedProxy) + ", bypass \"" +
                utf8Replacing(settings.fixedBypass) + "\";";
    // A colon at the end means that nothing was added. Otherwise the last character is the
    // semicolon of the last part, which is dropped.
    if (text.back() == ':') text += " none";
    else text.pop_back();
    return text;
}

// An entry for the URL's scheme wins wherever it stands; the first entry without a scheme is the
// fallback. With "http=a:80;b:81" a secure URL gets b:81 and a plain one a:80. With "http=a:80"
// alone a secure URL gets an empty string, meaning no proxy.
std::wstring proxyForScheme(const std::wstring& proxyList, bool secure) {
    std::wstring plain;
    for (const std::wstring& entry : entriesOf(proxyList)) {
        const size_t equals = entry.find(L'=');
        if (equals == std::wstring::npos) {
            if (plain.empty()) plain = entry;
            continue;
        }
        const std::wstring scheme = lower(entry.substr(0, equals));
        if (scheme == (secure ? L"https" : L"http")) return proxyAddress(entry.substr(equals + 1));
    }
    return proxyAddress(plain);
}

std::wstring proxyAddress(const std::wstring& entry) {
    // "http://host:port" names the proxy's own scheme, not the URL's.
    const size_t scheme = entry.find(L"://");
    std::wstring address = scheme == std::wstring::npos ? entry : entry.substr(scheme + 3);
    const size_t credentials = address.rfind(L'@');
    if (credentials != std::wstring::npos) address.erase(0, credentials + 1);
    while (!address.empty() && address.back() == L'/') address.pop_back();
    return address;
}

// Replaces what stands before an entry's last "@" with "***", keeping a scheme or "https=" in
// front: "https=u:p@host:8080" is shown as "https=***@host:8080". Each separator is copied back,
// so the rest of the list reads as it was stored.
std::string proxyForLog(const std::wstring& list) {
    std::wstring shown;
    for (size_t at = 0; at < list.size();) {
        const size_t end = std::min(list.find_first_of(L"; \t\r\n,", at), list.size());
        std::wstring entry = list.substr(at, end - at);
        const size_t credentials = entry.rfind(L'@');
        if (credentials != std::wstring::npos) {
            const size_t scheme = entry.find(L"://");
            const size_t equals = entry.find(L'=');
            size_t from = scheme != std::wstring::npos && scheme < credentials   ? scheme + 3
                          : equals != std::wstring::npos && equals < credentials ? equals + 1
                                                                                 : 0;
            entry.replace(from, credentials - from, L"***");
        }
        shown += entry + (end < list.size() ? std::wstring(1, list[end]) : std::wstring());
        at = end + 1;
    }
    return utf8Replacing(shown);
}

// Walks the texts, each a 4-byte length followed by that many bytes, after a 12-byte head. For 24
// bytes and two texts: a length of 4 at offset 12 moves on to 20, a length of 0 there moves on to
// 24, and the value passes. Bytes after the last text are accepted.
bool connectionSettingsWellFormed(const std::string& value, int texts) {
    size_t at = 12;  // version, counter, flags
    if (value.size() < at) return false;
    for (int i = 0; i < texts; ++i) {
        if (value.size() - at < 4) return false;
        uint32_t length = 0;
        std::memcpy(&length, value.data() + at, 4);
        at += 4;
        // Compares with what is left instead of adding length to at, because a huge length could
        // wrap the sum in a 32-bit build. at stays within the value, so the subtraction cannot go
        // below zero.
        if (length > value.size() - at) return false;
        at += length;
    }
    return true;
}

// Whether the fixed proxy is to be skipped for host, ignoring case. "<local>" covers names without
// a dot, such as "intranet". A scheme in front of an entry is cut off, since the comparison is
// with the host alone.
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

// With a machine-wide proxy, or with no user settings, the route does not depend on the URL.
bool routesEachUrl(const ProxySettings& settings) {
    return !settings.machineWide &&
           (!settings.fixedProxy.empty() || !settings.scriptUrl.empty() || settings.autoDetect);
}

std::wstring originOf(const std::wstring& host, uint16_t port, bool secure) {
    return (secure ? L"https://" : L"http://") + lower(host) + L":" + decimal(port);
}

std::wstring routeFor(ProxyRoutes& routes, const std::wstring& url, const std::wstring& host,
                      uint16_t port, bool secure) {
    if (routes.settings.machineWide) return {};
    // The first request to an origin asks its look-up; one beside it on
    // another thread waits for that answer rather than asking again.
    const std::lock_guard<std::recursive_mutex> lock(routes.mutex);
    std::wstring proxy;
    if (!scriptRoute(routes, url, originOf(host, port, secure), secure, proxy) &&
        !routes.settings.fixedProxy.empty() &&
        !bypassed(routes.settings.fixedBypass, host))
        proxy = proxyForScheme(routes.settings.fixedProxy, secure);
    return routes.unreachable.count(proxy) != 0 ? std::wstring() : proxy;
}

void goAround(ProxyRoutes& routes, const std::wstring& proxy) {
    const std::lock_guard<std::recursive_mutex> lock(routes.mutex);
    routes.unreachable.insert(proxy);
}

HINTERNET routeSession(ProxyRoutes& routes, HINTERNET mainSession, const std::wstring& proxy) {
    if (routes.settings.machineWide) return mainSession;
    const std::lock_guard<std::recursive_mutex> lock(routes.mutex);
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

namespace {

// "host:port" or "[v6]:port"; port 80 when none is named.
void splitProxy(const std::wstring& proxy, std::wstring& host, std::wstring& port) {
    const size_t close = proxy.rfind(L']');
    const size_t colon = proxy.rfind(L':');
    const bool hasPort =
        colon != std::wstring::npos && (close == std::wstring::npos || colon > close);
    host = hasPort ? proxy.substr(0, colon) : proxy;
    port = hasPort ? proxy.substr(colon + 1) : L"80";
    if (host.size() >= 2 && host.front() == L'[' && host.back() == L']')
        host = host.substr(1, host.size() - 2);
}

// Winsock counts its start-ups, so each successful one is paired with a clean-up here, and other
// users of Winsock in the process are not affected. Declare it before sockets and address lists,
// so that it is destroyed after them.
struct Winsock {
    bool ready = false;
    Winsock() {
        WSADATA data{};
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (ready) WSACleanup();
    }
};

// Waits for what remains of timeout since started, so several waits can share one budget. With 500
// ms of 3000 spent, 2500 are left: 2 seconds and 500000 microseconds.
bool waitFor(SOCKET s, bool writable, uint64_t started, unsigned long timeout) {
    const uint64_t spent = millisecondsSince(started);
    if (spent >= timeout) return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set failed = set;
    const unsigned long left = timeout - static_cast<unsigned long>(spent);
    timeval wait{static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
    // Windows reports a failed connection attempt in the exception set, not as writable. Without
    // that set a refused connection would look like a wait that ran out. The first argument is
    // ignored on Windows.
    const int ready = select(0, writable ? nullptr : &set, writable ? &set : nullptr,
                             writable ? &failed : nullptr, &wait);
    return ready > 0 && FD_ISSET(s, &set) && !(writable && FD_ISSET(s, &failed));
}

// Connects within the time-out: a proxy whose connection attempts are
// dropped would otherwise hold a blocking connect for minutes.
bool connectWithin(SOCKET s, const ADDRINFOW& address, unsigned long timeout) {
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return false;
    const uint64_t started = tick();
    // WSAEWOULDBLOCK is the normal result here: the attempt goes on and waitFor sees how it ends.
    // The socket stays non-blocking afterwards, so later sends and receives need a wait of their
    // own.
    if (connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
        return false;
    return waitFor(s, true, started, timeout);
}

// The answer's head up to its blank line, or empty when it does not end
// within 16 KiB and the time-out: a proxy whose answer trickles or never
// ends does not answer as a proxy.
std::string answerHead(SOCKET s, unsigned long timeout) {
    std::string answer;
    // Taken once for all reads, so a proxy that sends a byte at a time gets no fresh time-out with
    // each byte.
    const uint64_t started = tick();
    while (answer.size() < 16384 && waitFor(s, false, started, timeout)) {
        char buffer[4096];
        const int got = recv(s, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        answer.append(buffer, got);
        const size_t end = answer.find("\r\n\r\n");
        if (end != std::string::npos) return answer.substr(0, end + 2);
    }
    return {};
}

// The status of an answer, or 0 when it is not an HTTP status line with a code from 100 to 599. It
// expects a version of three characters, which puts the space at index 8 and the digits at 9 to
// 11; 407 builds up as 4, 40, 407.
int statusOf(const std::string& answer) {
    // "HTTP/1.1 407 ..."
    if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0 || answer[8] != ' ') return 0;
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (answer[i] < '0' || answer[i] > '9') return 0;
        status = status * 10 + (answer[i] - '0');
    }
    return status >= 100 && status <= 599 ? status : 0;
}

// Compares family, port and address, not the whole structures, whose other fields may differ for
// the same endpoint. Families other than IPv4 and IPv6 do not match.
bool sameAddress(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family != AF_INET6) return false;
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
}

}  // namespace

// Asks the proxy for a tunnel to host and port and reports the status it answers with. Connecting,
// sending and reading the answer each get the full timeout, so the call can take about three times
// as long, plus the name look-up. Only the first address of the proxy's name is tried.
ProxyProbe tunnelStatus(const std::wstring& proxy, const std::wstring& host, uint16_t port,
                        unsigned long timeout) {
    ProxyProbe probe;
    std::wstring proxyHost, proxyPort;
    splitProxy(proxy, proxyHost, proxyPort);
    const Winsock winsock;
    if (!winsock.ready) return probe;
    ADDRINFOW hints{};
    hints.ai_socktype = SOCK_STREAM;
    Addresses addresses;
    if (GetAddrInfoW(proxyHost.c_str(), proxyPort.c_str(), &hints, addresses.put()) != 0)
        return probe;
    Socket connection(socket(addresses.get()->ai_family, SOCK_STREAM, IPPROTO_TCP));
    if (!connection || !connectWithin(connection.get(), *addresses.get(), timeout)) return probe;
    // Set as soon as the connection stands. A caller can thus tell a proxy that cannot be reached
    // from one that accepts but gives no valid HTTP answer, where the status is 0.
    probe.reached = true;
    const std::string target = utf8Replacing(host) + ":" + std::to_string(port);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (!waitFor(connection.get(), true, tick(), timeout) ||
        send(connection.get(), request.data(), static_cast<int>(request.size()), 0) <= 0)
        return probe;
    probe.status = statusOf(answerHead(connection.get(), timeout));
    return probe;
}

void cutConnection(const sockaddr_storage& local) {
    const Winsock winsock;
    if (!winsock.ready) return;
    // WinHTTP's sockets are among the process's first handles; a value
    // that is not a connected socket is refused by getpeername. A local
    // address belongs to one connected socket at a time.
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        const SOCKET candidate = static_cast<SOCKET>(value);
        sockaddr_storage peer{};
        int size = sizeof(peer);
        if (getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
        sockaddr_storage own{};
        size = sizeof(own);
        if (getsockname(candidate, reinterpret_cast<sockaddr*>(&own), &size) != 0 ||
            !sameAddress(reinterpret_cast<const sockaddr*>(&own),
                         reinterpret_cast<const sockaddr*>(&local)))
            continue;
        shutdown(candidate, SD_BOTH);
        return;
    }
}

// The child's side of a look-up. It returns 0 with "direct" or "proxy ..." on standard output, 3
// when WinHTTP fails, and 64 for a URL or mode it cannot use.
int proxyLookupMain(const std::wstring& how, const std::wstring& url) {
    // A script that crashes WinHTTP ends this process at once, without a
    // crash dialog or debugger that would outlive the deadline.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const std::wstring scheme = lower(url.substr(0, url.find(L"://")));
    if (url.find(L"://") == std::wstring::npos || (scheme != L"https" && scheme != L"http"))
        return 64;
    const InternetHandle session(WinHttpOpen(L"TarnwickSetup/native", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return 3;
    WinHttpSetTimeouts(session.get(), 5000, 5000, 5000, 5000);
    // The settings are read afresh rather than passed on the command line. If the script or
    // detection has been switched off in the meantime, the branches below end in 64.
    const ProxySettings settings = readProxySettings();
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (how == L"script" && !settings.scriptUrl.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = settings.scriptUrl.c_str();
    } else if (how == L"detect" && settings.autoDetect) {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
        return 64;
    }
    // A script behind a Windows-integrated proxy may need the user's own
    // logon; never a stored password.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    std::string answer;
    int code = 0;
    if (!WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info)) {
        const DWORD error = GetLastError();
        answer = "error " + std::to_string(error) + ": " + systemMessage(error);
        code = 3;
    } else {
        const GlobalText named(info.lpszProxy);
        const GlobalText bypass(info.lpszProxyBypass);
        const std::wstring proxy = proxyOfInfo(info);
        answer = proxy.empty() ? "direct" : "proxy " + utf8Replacing(proxy);
    }
    answer.resize(std::min<size_t>(answer.size(), lookupAnswerLimit));
    // Line breaks in a system message or a proxy list become blanks, so the answer stays one line,
    // closed by the newline added after this.
    for (char& c : answer)
        if (c == '\r' || c == '\n') c = ' ';
    answer += "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), answer.data(), static_cast<DWORD>(answer.size()),
              &written, nullptr);
    return code;
}
