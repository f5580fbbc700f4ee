#include "entryLog.h"

#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "workerFiles.h"

#include <windows.h>

#include <mutex>

namespace {

constexpr uint64_t logLimit = 1 << 20;

// The window's two threads write to one log.
std::mutex logMutex;
Path logFile;
Handle logHandle;

std::string digits(unsigned value, int width) {
    std::string text = std::to_string(value);
    return std::string(width > static_cast<int>(text.size()) ? width - text.size() : 0, '0') + text;
}

std::string timestamp() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return digits(now.wYear, 4) + "-" + digits(now.wMonth, 2) + "-" + digits(now.wDay, 2) + "T" +
           digits(now.wHour, 2) + ":" + digits(now.wMinute, 2) + ":" + digits(now.wSecond, 2) +
           "." + digits(now.wMilliseconds, 3) + "Z";
}

// The log is appended to only when it is a plain file of its own: a hard
// link there (to a file elsewhere) is replaced by a new log, not written
// through.
Handle openForAppending(const Path& path) {
    Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (file && GetFileInformationByHandle(file.get(), &information) &&
        information.nNumberOfLinks == 1 &&
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0)
        return file;
    file.reset();
    DeleteFileW(path.c_str());
    return Handle(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

uint64_t sizeOf(HANDLE file) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(file, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
}

// At the cap the lines so far become setup.old.log (replacing an older
// one) and the log starts again; where the old name cannot be taken, the
// full log gives way to this run's lines, so that the cap holds.
void rotateIfFull(size_t adding) {
    if (!logHandle || sizeOf(logHandle.get()) + adding <= logLimit) return;
    logHandle.reset();
    Path old = logFile;
    old.replace_filename(L"setup.old.log");
    if (!moveIntoPlace(logFile, old)) DeleteFileW(logFile.c_str());
    logHandle = openForAppending(logFile);
    if (logHandle && sizeOf(logHandle.get()) + adding > logLimit) logHandle.reset();
}

void openLog(const Path& file) {
    std::lock_guard<std::mutex> lock(logMutex);
    logFile = file;
    logHandle = openForAppending(file);
    if (!logHandle) logFile.clear();
}

}  // namespace

Path downloadFolder() {
    const DWORD needed = GetTempPathW(0, nullptr);
    require(needed >= 1 && needed <= 32767, codeLocal, "temp directory unavailable");
    std::wstring buffer(needed, L'\0');
    const DWORD length = GetTempPathW(needed, buffer.data());
    require(length > 0 && length < needed, codeLocal, "temp directory unavailable");
    buffer.resize(length);
    return Path(buffer) / L"tarnwick-setup";
}

void startLog() {
    try {
        const Path folder = downloadFolder();
        createDirectories(folder);
        openLog(folder / L"setup.log");
    } catch (const std::exception&) {
        // No log is no failure.
    }
}

void startLogAt(const Path& file) {
    openLog(file);
}

void stopLog() {
    std::lock_guard<std::mutex> lock(logMutex);
    logHandle.reset();
    logFile.clear();
}

void logEvent(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (!logHandle) return;
    std::string line = timestamp() + " [" + std::to_string(GetCurrentProcessId()) + "] " + text;
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    line += "\n";
    rotateIfFull(line.size());
    if (logHandle) writeAll(logHandle.get(), line.data(), line.size());
}

void logFailure(const std::string& where, const std::exception& error) {
    const auto* failure = dynamic_cast<const Failure*>(&error);
    std::string text = where + " failed: code " +
                       std::to_string(failure != nullptr ? failure->code : codeLocal) + ", " +
                       utf8Replacing(utf16Replacing(error.what()));
    if (failure != nullptr && failure->lastError != 0)
        text += "; last Windows error " + std::to_string(failure->lastError) + ": " +
                systemMessage(failure->lastError);
    logEvent(text);
}

void logFreeSpace(const Path& folder, uint64_t available, uint64_t needed) {
    logEvent("free space in " + utf8Replacing(folder.wstring()) + ": " +
             (available == UINT64_MAX ? std::string("unknown") : std::to_string(available) + " bytes") +
             ", " + std::to_string(needed) + " needed");
}

Path logPath() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logFile;
}

uint64_t tick() {
    return GetTickCount64();
}

uint64_t millisecondsSince(uint64_t startTick) {
    return GetTickCount64() - startTick;
}
