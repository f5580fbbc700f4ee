// One install around the worker: the directory lock, closing the launcher,
// the worker itself, then what belongs to the installation as a whole (the
// setup copy, the uninstaller, the registration).
#include "entryInstall.h"

#include "entryFailure.h"
#include "entryText.h"
#include "installation.h"
#include "integrationClose.h"
#include "integrationRegister.h"
#include "owned.h"
#include "workerArgs.h"
#include "workerFlow.h"
#include "workerStaging.h"

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;

fs::path selfPath() {
    std::vector<wchar_t> buffer(32768);
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    require(length != 0 && length != buffer.size(), codeLocal,
            "setup executable path unavailable");
    return fs::path(std::wstring(buffer.data(), length));
}

namespace {

// Held for the whole install: a second setup on the same directory fails at
// once. A lock left by a killed process is simply opened again.
class DirectoryLock {
public:
    explicit DirectoryLock(const fs::path& path) : path_(path) {
        rejectReparse(path_);
        file_.reset(CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        require(static_cast<bool>(file_), codeLocal, "another installer is using this directory");
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock() {
        file_.reset();
        DeleteFileW(path_.c_str());
    }

private:
    fs::path path_;
    Handle file_;
};

// Plain file handles rather than iostreams: the C++ streams would add more
// than half a megabyte to a program that every new player downloads.
Handle openForReading(const fs::path& path) {
    return Handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

Handle createForWriting(const fs::path& path) {
    return Handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool writeAll(HANDLE file, const char* bytes, size_t count) {
    while (count > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count, 1 << 20));
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr) || written != chunk) return false;
        bytes += chunk;
        count -= chunk;
    }
    return true;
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

// Closes the file and reports whether everything written reached it.
bool closeWritten(Handle& file) {
    const bool flushed = FlushFileBuffers(file.get()) != FALSE;
    return CloseHandle(file.release()) != FALSE && flushed;
}

std::wstring installedVersion(const fs::path& resultPath) {
    wchar_t version[128] = {};
    GetPrivateProfileStringW(L"result", L"version", L"", version, 128, resultPath.c_str());
    return version;
}

void copySetup(const fs::path& dir) {
    const fs::path target = dir / setupFileName;
    fs::path temporary = target;
    temporary += L".tmp";
    rejectReparse(target);
    rejectReparse(temporary);
    const fs::path self = selfPath();
    // An update started from the installed copy must not copy it onto itself.
    if (lower(target.lexically_normal().wstring()) == lower(self.lexically_normal().wstring()))
        return;

    Handle in = openForReading(self);
    require(static_cast<bool>(in), codeLocal, "cannot open setup for copy");
    Handle out = createForWriting(temporary);
    require(static_cast<bool>(out), codeLocal, "cannot create setup copy");
    const bool copied = copyAll(in.get(), out.get());
    require(closeWritten(out) && copied, codeLocal, "setup copy failed");

    DeleteFileW(target.c_str());
    fs::rename(temporary, target);
}

void writeUninstaller(const fs::path& dir) {
    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(101), RT_RCDATA);
    require(found != nullptr, codeLocal, "uninstaller resource missing");
    const HGLOBAL loaded = LoadResource(nullptr, found);
    const DWORD size = SizeofResource(nullptr, found);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    require(bytes != nullptr && size != 0, codeLocal, "uninstaller resource invalid");

    const fs::path target = dir / uninstallerFileName;
    fs::path temporary = target;
    temporary += L".tmp";
    rejectReparse(target);
    rejectReparse(temporary);
    Handle out = createForWriting(temporary);
    const bool written =
        out && writeAll(out.get(), static_cast<const char*>(bytes), size) && closeWritten(out);
    require(written, codeLocal, "cannot write uninstaller");
    require(MoveFileExW(temporary.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE,
            codeLocal, "cannot replace uninstaller");
}

}  // namespace

int install(const Options& options, HWND progressWindow, HWND statusWindow) {
    const fs::path& dir = options.dir;
    rejectReparse(dir);
    fs::create_directories(dir);

    DirectoryLock lock(dir / L".setup.lock");
    gracefulClose(dir);
    const fs::path resultPath = dir / L".setup-result.ini";
    rejectReparse(resultPath);

    Args args;
    args.values[L"-dir"] = dir.wstring();
    args.values[L"-self"] = selfPath().wstring();
    args.values[L"-result"] = resultPath.wstring();
    args.values[L"-progress"] = windowArg(progressWindow);
    args.values[L"-status"] = windowArg(statusWindow);
    args.qaSwitch = options.qa;
    const int code = runInstall(args);
    if (code != codeSuccess) return code;

    const std::wstring version = installedVersion(resultPath);
    copySetup(dir);
    writeUninstaller(dir);
    if (!options.qa) registerInstall(options, version);

    DeleteFileW(resultPath.c_str());
    DeleteFileW((dir / oldLauncherFileName).c_str());
    return codeSuccess;
}
