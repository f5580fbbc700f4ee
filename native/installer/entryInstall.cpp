// One install around the worker: the directory lock, closing the launcher,
// the worker itself, then what belongs to the installation as a whole (the
// setup copy, the uninstaller, the registration).
#include "entryInstall.h"

#include "entryCommandLine.h"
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

#include <zlib.h>

#include <cwchar>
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
// once. The lock is a new file of this run's own, put onto the name in one
// rename: a lock left by a killed process, a link or a dangling link there
// gives way (a link as a link, what it points to untouched), while a lock
// that another setup holds open cannot be replaced. Nothing ever waits on
// the name, and the lock goes through its own handle at the end.
class DirectoryLock {
public:
    explicit DirectoryLock(const Path& path) : file_(createNewFile(path)) {
        requireWindows(static_cast<bool>(file_), codeLocal, "another installer is using this directory");
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock() { deleteOnClose(file_.get()); }

private:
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
    uint64_t packageBytes = 0;
};

std::wstring resultValue(const Path& resultPath, const wchar_t* key) {
    wchar_t value[128] = {};
    GetPrivateProfileStringW(L"result", key, L"", value, 128, resultPath.c_str());
    return value;
}

Installed installedRelease(const Path& resultPath) {
    return {utf8Replacing(resultValue(resultPath, L"version")),
            utf8Replacing(resultValue(resultPath, L"arch")),
            std::wcstoull(resultValue(resultPath, L"bytes").c_str(), nullptr, 10)};
}

// The temporary goes when it cannot take the target's place.
void placeTemporary(const Path& temporary, const Path& target, const char* failure) {
    if (moveIntoPlace(temporary, target)) return;
    const unsigned long error = GetLastError();
    removeFileEntry(temporary);
    throw Failure(codeLocal, failure, error);
}

void copySetup(const Path& dir) {
    const Path target = dir / setupFileName;
    const Path temporary = runOwnName(target);
    rejectReparse(target);
    const Path self = selfPath();
    // An update started from the installed copy must not copy it onto itself.
    if (lower(target.lexically_normal().wstring()) == lower(self.lexically_normal().wstring()))
        return;

    Handle in = openForReading(self);
    requireWindows(static_cast<bool>(in), codeLocal, "cannot open setup for copy");
    Handle out = createNewFile(temporary);
    requireWindows(static_cast<bool>(out), codeLocal, "cannot create setup copy");
    const bool copied = copyAll(in.get(), out.get());
    if (!copied) deleteOnClose(out.get());
    const bool closed = closeWritten(out);
    if (!closed) removeFileEntry(temporary);
    require(closed && copied, codeLocal, "setup copy failed");
    // One move: the installed setup, which the registration names, is there
    // at every moment.
    placeTemporary(temporary, target, "cannot replace setup copy");
}

// The setup carries the uninstaller as one zlib stream of the file as it was
// built and signed; anything else there (a cut or damaged stream, bytes
// after its end) is refused rather than written.
std::string inflated(const void* packed, DWORD size) {
    z_stream stream{};
    require(inflateInit(&stream) == Z_OK, codeLocal, "uninstaller resource invalid");
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(packed));
    stream.avail_in = size;
    std::string bytes;
    char chunk[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        bytes.append(chunk, sizeof chunk - stream.avail_out);
    }
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    require(whole, codeLocal, "uninstaller resource invalid");
    return bytes;
}

void writeUninstaller(const Path& dir) {
    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(101), RT_RCDATA);
    require(found != nullptr, codeLocal, "uninstaller resource missing");
    const HGLOBAL loaded = LoadResource(nullptr, found);
    const DWORD size = SizeofResource(nullptr, found);
    const void* packed = loaded != nullptr ? LockResource(loaded) : nullptr;
    require(packed != nullptr && size != 0, codeLocal, "uninstaller resource invalid");
    const std::string bytes = inflated(packed, size);

    const Path target = dir / uninstallerFileName;
    const Path temporary = runOwnName(target);
    rejectReparse(target);
    Handle out = createNewFile(temporary);
    const bool written = out && writeAll(out.get(), bytes.data(), bytes.size());
    if (out && !written) deleteOnClose(out.get());
    const bool closed = out && closeWritten(out);
    if (written && !closed) removeFileEntry(temporary);
    require(written && closed, codeLocal, "cannot write uninstaller");
    placeTemporary(temporary, target, "cannot replace uninstaller");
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
    registerInstall(options, utf16(installed.version), installed.packageBytes);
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
    // With the lock held no other run writes temporaries here: what is left
    // of them is a killed run's.
    for (const Path& fixed : {dir / L".setup.lock", resultPath, dir / setupFileName, dir / uninstallerFileName})
        removeLeftoverTemporaries(fixed);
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
        // The installed version is the floor whenever the registration
        // belongs to this folder; only the explicit QA mode goes below it.
        if (!qaMode(options)) args.values[L"-installed"] = registeredVersion(dir);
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
    removeFileEntry(resultPath);
    removeFileEntry(dir / oldLauncherFileName);
    return codeSuccess;
}
