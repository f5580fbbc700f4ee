// Asks the Restart Manager to shut down the given processes, the way the
// setup closes a running launcher, and prints what each step returned as
// one JSON line. A diagnostic: it tells what the platform (Wine, in the
// tests) does with such a request.
//   rmProbe [--flags=N] [--wait=MS] PID...
// Flags go to RmShutdown unchanged (default 0: ask, never force); each
// process is then waited for up to MS milliseconds (default 5000).
#include "toolSupport.h"

#include <restartmanager.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Ends the Restart Manager session on every way out of runProbe, including an exception while the
// JSON is built. `open` is kept apart from `handle` so that a failed start never leads to
// RmEndSession.
struct Session {
    DWORD handle = 0;
    bool open = false;
    ~Session() {
        if (open) RmEndSession(handle);
    }
};

// Throws when the text has no leading digits or the value doesn't fit, which wmain turns into the
// usage message. Parsing is decimal and stops at the first other character, so "12x" gives 12.
unsigned long number(const std::wstring& text) {
    return std::stoul(text);
}

json runProbe(const std::vector<DWORD>& pids, ULONG flags, DWORD waitMilliseconds) {
    json result = {{"flags", flags}};
    std::vector<Handle> handles;
    std::vector<RM_UNIQUE_PROCESS> processes;
    json opened = json::array();
    for (DWORD pid : pids) {
        // SYNCHRONIZE is for the wait at the end, the query right for GetProcessTimes. Holding the
        // handle from before the shutdown means the wait concerns this very process, even if its
        // id is reused later.
        Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        FILETIME created{}, exited{}, kernel{}, user{};
        const bool timed =
            process && GetProcessTimes(process.get(), &created, &exited, &kernel, &user);
        opened.push_back({{"pid", pid}, {"opened", static_cast<bool>(process)}, {"times", timed}});
        // A process that can't be opened or timed still shows in "processes", but is neither
        // registered nor waited for.
        if (!timed) continue;
        // The Restart Manager identifies a process by id and creation time together. Both vectors
        // grow in step, so index i means the same process in each; the wait loop relies on that.
        processes.push_back({pid, created});
        handles.push_back(std::move(process));
    }
    result["processes"] = opened;

    Session session;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    const DWORD started = RmStartSession(&session.handle, 0, key);
    session.open = started == ERROR_SUCCESS;
    result["startSession"] = started;
    result["session"] = session.handle;
    result["sessionKey"] = toolUtf8(key);
    if (!session.open) return result;

    const DWORD registered = RmRegisterResources(session.handle, 0, nullptr,
                                                 static_cast<UINT>(processes.size()),
                                                 processes.data(), 0, nullptr);
    result["registerResources"] = registered;

    UINT needed = 0, count = 0;
    DWORD reasons = 0;
    // With room for no entries this call only asks for the size: ERROR_MORE_DATA means `needed`
    // holds the count to allocate, while success means nothing is affected. If the list grows
    // before the second call, that call's code is reported and "applications" stays empty.
    DWORD listed = RmGetList(session.handle, &needed, &count, nullptr, &reasons);
    std::vector<RM_PROCESS_INFO> infos(needed);
    if (listed == ERROR_MORE_DATA) {
        count = needed;
        listed = RmGetList(session.handle, &needed, &count, infos.data(), &reasons);
    }
    json applications = json::array();
    for (UINT i = 0; listed == ERROR_SUCCESS && i < count && i < infos.size(); ++i)
        applications.push_back({{"pid", infos[i].Process.dwProcessId},
                                {"appName", toolUtf8(infos[i].strAppName)},
                                {"type", infos[i].ApplicationType},
                                {"status", infos[i].AppStatus},
                                {"restartable", infos[i].bRestartable != FALSE}});
    result["getList"] = {{"code", listed}, {"needed", needed}, {"rebootReasons", reasons},
                         {"applications", applications}};

    // A failed list doesn't prevent the shutdown; only a failed registration does, and then both
    // shutdown fields are absent.
    if (registered == ERROR_SUCCESS) {
        const ULONGLONG before = GetTickCount64();
        result["shutdown"] = RmShutdown(session.handle, flags, nullptr);
        result["shutdownMilliseconds"] = GetTickCount64() - before;
    }
    result["endSession"] = RmEndSession(session.handle);
    // Keeps the destructor from ending the session a second time.
    session.open = false;

    json waits = json::array();
    // The waits run one after another, each with the full timeout: three processes that stay take
    // about 15 seconds at the default 5000.
    for (size_t i = 0; i < handles.size(); ++i) {
        const DWORD waited = WaitForSingleObject(handles[i].get(), waitMilliseconds);
        waits.push_back({{"pid", processes[i].dwProcessId},
                         {"ended", waited == WAIT_OBJECT_0},
                         {"wait", waited}});
    }
    result["waits"] = waits;
    return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Text mode would turn the "\n" that ends the JSON line into "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    ULONG flags = 0;
    DWORD waitMilliseconds = 5000;
    std::vector<DWORD> pids;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::wstring argument = argv[i];
            // rfind from position 0 is a prefix test; "--flags=1" leaves "1" after its 8
            // characters. An unknown option falls through to number() as a process id and fails
            // there.
            if (argument.rfind(L"--flags=", 0) == 0)
                flags = number(argument.substr(8));
            else if (argument.rfind(L"--wait=", 0) == 0)
                waitMilliseconds = number(argument.substr(7));
            else
                pids.push_back(number(argument));
        }
    } catch (const std::exception&) {
        // Drops ids already read, so one bad argument leads to the usage message instead of a
        // partial run.
        pids.clear();
    }
    if (pids.empty()) {
        fputs("usage: rmProbe [--flags=N] [--wait=MS] PID...\n", stderr);
        return 64;
    }
    const std::string text = jsonLine(runProbe(pids, flags, waitMilliseconds));
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    // Zero means only that the probe ran; failures of the single steps are in the JSON.
    return 0;
}
