// One install around the worker: the directory lock, closing the launcher,
// the worker itself, then what belongs to the installation as a whole (the
// setup copy, the uninstaller, the registration).
#include "entryInstall.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "installation.h"
#include "integrationClose.h"
#include "integrationRegister.h"
#include "owned.h"
#include "workerArgs.h"
#include "workerFiles.h"
#include "workerFlow.h"
#include "workerStaging.h"

#include <string>
#include <vector>

Path selfPath() {
    std::vector<wchar_t> buffer(32768);
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    require(length != 0 && length != buffer.size(), codeLocal,
            "setup executable path unavailable");
    return Path(std::wstring(buffer.data(), length));
}

namespace {

// Held for the whole install: a second setup on the same directory fails at
// once. A lock left by a killed process is simply opened again.
class DirectoryLock {
public:
    explicit DirectoryLock(const Path& path) : path_(path) {
        rejectReparse(path_);
        file_.reset(CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        requireWindows(static_cast<bool>(file_), codeLocal,
                       "another installer is using this directory");
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock() {
        file_.reset();
        DeleteFileW(path_.c_str());
    }

private:
    Path path_;
    Handle file_;
};

// Plain file handles rather than iostreams: the C++ streams would add more
// than half a megabyte to a program that every new player downloads.
Handle openForReading(const Path& path) {
    return Handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool copyAll(HANDLE from, HANDLE to) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            return false;
        if (read == 0) return true;
        if (!writeAll(to, buffer.data(), read)) return false;
    }
}

// What the worker's result file says of the installed release.
struct Installed {
    std::string version;
    std::string arch;
};

std::wstring resultValue(const Path& resultPath, const wchar_t* key) {
    wchar_t value[128] = {};
    GetPrivateProfileStringW(L"result", key, L"", value, 128, resultPath.c_str());
    return value;
}

Installed installedRelease(const Path& resultPath) {
    return {utf8(resultValue(resultPath, L"version")), utf8(resultValue(resultPath, L"arch"))};
}

void copySetup(const Path& dir) {
    const Path target = dir / setupFileName;
    Path temporary = target;
    temporary += L".tmp";
    rejectReparse(target);
    rejectReparse(temporary);
    const Path self = selfPath();
    // An update started from the installed copy must not copy it onto itself.
    if (lower(target.lexically_normal().wstring()) == lower(self.lexically_normal().wstring()))
        return;

    Handle in = openForReading(self);
    requireWindows(static_cast<bool>(in), codeLocal, "cannot open setup for copy");
    Handle out = createNewFile(temporary);
    requireWindows(static_cast<bool>(out), codeLocal, "cannot create setup copy");
    const bool copied = copyAll(in.get(), out.get());
    require(closeWritten(out) && copied, codeLocal, "setup copy failed");
    // One move: the installed setup, which the registration names, is there
    // at every moment.
    requireWindows(moveIntoPlace(temporary, target), codeLocal, "cannot replace setup copy");
}

void writeUninstaller(const Path& dir) {
    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(101), RT_RCDATA);
    require(found != nullptr, codeLocal, "uninstaller resource missing");
    const HGLOBAL loaded = LoadResource(nullptr, found);
    const DWORD size = SizeofResource(nullptr, found);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    require(bytes != nullptr && size != 0, codeLocal, "uninstaller resource invalid");

    const Path target = dir / uninstallerFileName;
    Path temporary = target;
    temporary += L".tmp";
    rejectReparse(target);
    rejectReparse(temporary);
    Handle out = createNewFile(temporary);
    const bool written = out && writeAll(out.get(), bytes, size) && closeWritten(out);
    require(written, codeLocal, "cannot write uninstaller");
    requireWindows(moveIntoPlace(temporary, target), codeLocal, "cannot replace uninstaller");
}

// The result file holds the outcome of the whole run: a failure after the
// worker replaces the worker's success.
void recordFailure(const Path& resultPath, const Installed& installed, int code,
                   const char* detail) {
    writeResult(resultPath, installed.version, installed.arch, code, workerError(code), detail);
}

// What the installation needs as a whole once the worker has put the
// package in place; installed is what the result file says of it.
void finishInstall(const Options& options, const Path& resultPath, Installed& installed) {
    installed = installedRelease(resultPath);
    copySetup(options.dir);
    writeUninstaller(options.dir);
    logEvent("setup copy and uninstaller in place");
    if (options.qa) return;
    registerInstall(options, utf16(installed.version));
    logEvent("registered " + installed.version + ": uninstall entry, tarnwick: protocol, "
             "2 shortcuts");
}

}  // namespace

int install(const Options& options, HWND progressWindow, HWND statusWindow, bool* launcherClosed) {
    const Path& dir = options.dir;
    rejectReparse(dir);
    createDirectories(dir);

    DirectoryLock lock(dir / L".setup.lock");
    logEvent("lock taken in " + utf8Replacing(dir.wstring()));
    const Path resultPath = dir / L".setup-result.ini";
    rejectReparse(resultPath);
    Installed installed;
    try {
        gracefulClose(dir);
        if (launcherClosed != nullptr) *launcherClosed = true;
        logEvent("no launcher runs from the directory");

        Args args;
        args.values[L"-dir"] = dir.wstring();
        args.values[L"-self"] = selfPath().wstring();
        args.values[L"-result"] = resultPath.wstring();
        args.values[L"-progress"] = windowArg(progressWindow);
        args.values[L"-status"] = windowArg(statusWindow);
        // QA runs register nothing, so they have no installed version.
        if (!options.qa) args.values[L"-installed"] = registeredVersion(dir);
        args.qaSwitch = options.qa;
        const int code = runInstall(args);
        if (code != codeSuccess) return code;

        finishInstall(options, resultPath, installed);
    } catch (const Failure& failure) {
        logFailure("install", failure);
        recordFailure(resultPath, installed, failure.code, failure.what());
        throw;
    } catch (const std::exception& error) {
        logFailure("install", error);
        recordFailure(resultPath, installed, codeLocal, error.what());
        throw;
    }
    DeleteFileW(resultPath.c_str());
    DeleteFileW((dir / oldLauncherFileName).c_str());
    return codeSuccess;
}
