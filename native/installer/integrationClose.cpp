// Closing a launcher that runs from the install directory: its files can be
// neither replaced nor removed while it runs. Launchers of other
// installations are left alone, and nothing is ever killed.
#include "integrationClose.h"

#include "entryFailure.h"
#include "entryText.h"
#include "installation.h"
#include "owned.h"

#include <windows.h>

#include <restartmanager.h>
#include <tlhelp32.h>

#include <vector>

bool isLauncherImage(const std::wstring& exeFileName) {
    const std::wstring name = lower(exeFileName);
    return name == lower(launcherFileName) || name == lower(oldLauncherFileName);
}

namespace {

std::wstring comparable(const Path& directory) {
    return lower(directory.lexically_normal().wstring());
}

// Ends the Restart Manager session on every path.
struct RestartSession {
    DWORD handle = 0;
    bool started = false;
    ~RestartSession() {
        if (started) RmEndSession(handle);
    }
};

// A process that has ended since the snapshot is not running: a launcher
// that updates itself exits exactly then.
bool ended(HANDLE process) {
    return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// Adds the process to the lists when it runs from the directory; raises
// when it cannot be told whether it does.
void consider(DWORD processId, const std::wstring& directory,
              std::vector<RM_UNIQUE_PROCESS>& processes, std::vector<Handle>& handles) {
    Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process && GetLastError() == ERROR_INVALID_PARAMETER) return;  // gone
    requireWindows(static_cast<bool>(process), codeLocal,
                   "cannot inspect running launcher; close it manually");
    std::vector<wchar_t> image(32768);
    DWORD length = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &length)) {
        if (ended(process.get())) return;
        throw Failure(codeLocal, "cannot identify running launcher; close it manually");
    }
    const Path imagePath(std::wstring(image.data(), length));
    if (comparable(imagePath.parent_path()) != directory) return;

    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        if (ended(process.get())) return;
        throw Failure(codeLocal, "cannot identify launcher start time");
    }
    processes.push_back(RM_UNIQUE_PROCESS{processId, created});
    handles.push_back(std::move(process));
}

}  // namespace

void gracefulClose(const Path& installDirectory) {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    requireWindows(static_cast<bool>(snapshot), codeLocal, "process snapshot failed");
    std::vector<DWORD> launchers;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry))
        if (isLauncherImage(entry.szExeFile)) launchers.push_back(entry.th32ProcessID);
    closeLaunchers(installDirectory, launchers);
}

void closeLaunchers(const Path& installDirectory, const std::vector<DWORD>& processIds) {
    const std::wstring directory = comparable(absolutePath(installDirectory));
    std::vector<RM_UNIQUE_PROCESS> processes;
    std::vector<Handle> handles;
    for (DWORD processId : processIds) consider(processId, directory, processes, handles);
    if (handles.empty()) return;

    DWORD result = ERROR_SUCCESS;
    {
        RestartSession session;
        WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
        const DWORD started = RmStartSession(&session.handle, 0, key);
        if (started != ERROR_SUCCESS)
            throw Failure(codeLocal, "Windows Restart Manager unavailable; close launcher manually",
                          started);
        session.started = true;
        result = RmRegisterResources(session.handle, 0, nullptr,
                                     static_cast<UINT>(processes.size()), processes.data(), 0,
                                     nullptr);
        if (result == ERROR_SUCCESS) result = RmShutdown(session.handle, 0, nullptr);
    }

    bool allEnded = true;
    for (const Handle& process : handles)
        if (WaitForSingleObject(process.get(), 5000) != WAIT_OBJECT_0) allEnded = false;
    handles.clear();
    require(result == ERROR_SUCCESS && allEnded, codeLocal,
            "launcher did not consent to close; close it manually and retry");
}
