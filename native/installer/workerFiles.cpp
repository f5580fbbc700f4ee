#include "workerFiles.h"

#include "entryFailure.h"
#include "entryText.h"

#include <algorithm>

Handle createNewFile(const std::filesystem::path& path) {
    DeleteFileW(path.c_str());
    return Handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

DWORD writeFully(HANDLE file, const void* bytes, size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count, 1 << 20));
        DWORD written = 0;
        if (!WriteFile(file, next, chunk, &written, nullptr)) return GetLastError();
        if (written == 0) return ERROR_WRITE_FAULT;
        next += written;
        count -= written;
    }
    return ERROR_SUCCESS;
}

bool writeAll(HANDLE file, const void* bytes, size_t count) {
    return writeFully(file, bytes, count) == ERROR_SUCCESS;
}

bool closeWritten(Handle& file) {
    const bool flushed = FlushFileBuffers(file.get()) != FALSE;
    return CloseHandle(file.release()) != FALSE && flushed;
}

bool rewriteInPlace(const std::filesystem::path& path, const void* bytes, size_t count) {
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file || !GetFileInformationByHandle(file.get(), &information) ||
        information.nNumberOfLinks != 1 ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return false;
    return writeAll(file.get(), bytes, count) && SetEndOfFile(file.get()) && closeWritten(file);
}

void requireDiskSpace(DWORD writeError, const std::filesystem::path& folder) {
    if (writeError != ERROR_DISK_FULL && writeError != ERROR_HANDLE_DISK_FULL) return;
    throw Failure(codeLocal, "not enough disk space in " + utf8(folder.wstring()));
}

bool moveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
           FALSE;
}
