#include "workerFiles.h"

#include "entryFailure.h"
#include "entryText.h"
#include "handles.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

Handle createNewFile(const Path& path, DWORD share) {
    DeleteFileW(path.c_str());
    return Handle(CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW,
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

bool rewriteInPlace(const Path& path, const void* bytes, size_t count) {
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file || !GetFileInformationByHandle(file.get(), &information) ||
        information.nNumberOfLinks != 1 ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return false;
    return writeAll(file.get(), bytes, count) && SetEndOfFile(file.get()) && closeWritten(file);
}

std::wstring longPath(const Path& path) {
    const std::wstring& text = path.native();
    const bool drivePath = text.size() >= 3 && text[1] == L':' && (text[2] == L'\\' || text[2] == L'/');
    if (!drivePath) return text;
    std::wstring result = L"\\\\?\\" + text;
    for (wchar_t& c : result)
        if (c == L'/') c = L'\\';
    return result;
}

namespace {

bool missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Deletes a link through a handle of its own. The handle is asked what it
// opened: only when that is the link (its reparse attribute) is it deleted,
// so a platform that follows the link never deletes what it points to.
bool removeLink(const std::wstring& path) {
    Handle link(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr));
    FILE_ATTRIBUTE_TAG_INFO opened{};
    if (!link || !GetFileInformationByHandleEx(link.get(), FileAttributeTagInfo, &opened,
                                               sizeof opened) ||
        (opened.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return false;
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(link.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition) != FALSE;
}

bool removeFile(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(path.c_str()) != FALSE || missing(GetLastError());
}

bool removeOne(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return removeLink(path);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return RemoveDirectoryW(path.c_str()) != FALSE || missing(GetLastError());
    return removeFile(path, attributes);
}

}  // namespace

bool removeEntry(const Path& path) {
    const std::wstring name = longPath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return missing(GetLastError());
    return removeOne(name, attributes);
}

bool removeTree(const Path& path) {
    // Depth first without recursion: a tree left by an older setup may be
    // thousands of folders deep.
    struct Pending {
        std::wstring path;
        bool opened;
    };
    std::vector<Pending> pending{{longPath(path), false}};
    bool complete = true;
    while (!pending.empty()) {
        if (pending.back().opened) {
            const std::wstring folder = std::move(pending.back().path);
            pending.pop_back();
            complete = (RemoveDirectoryW(folder.c_str()) != FALSE || missing(GetLastError())) &&
                       complete;
            continue;
        }
        const std::wstring current = pending.back().path;
        const DWORD attributes = GetFileAttributesW(current.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            complete = missing(GetLastError()) && complete;
            pending.pop_back();
            continue;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            complete = removeOne(current, attributes) && complete;
            pending.pop_back();
            continue;
        }
        pending.back().opened = true;
        forEachChild(current, [&](const WIN32_FIND_DATAW& found) {
            pending.push_back({current + L"\\" + found.cFileName, false});
        });
    }
    return complete;
}

void forEachChild(const std::wstring& folder,
                  const std::function<void(const WIN32_FIND_DATAW& found)>& visit) {
    WIN32_FIND_DATAW found{};
    const SearchHandle search(FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                               FindExSearchNameMatch, nullptr, 0));
    if (!search) return;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") visit(found);
    } while (FindNextFileW(search.get(), &found));
}

bool pathExists(const Path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES || !missing(GetLastError());
}

namespace {

bool isFolder(const Path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

[[noreturn]] void cannotCreate(const Path& path, DWORD error) {
    throw std::runtime_error("cannot create folder " + utf8Replacing(path.native()) + ": " +
                             systemMessage(error));
}

}  // namespace

bool createDirectory(const Path& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && isFolder(path)) return false;
    cannotCreate(path, error);
}

void createDirectories(const Path& path) {
    // A final separator names the folder before it.
    const Path folder = path.has_filename() || !path.has_relative_path() ? path : path.parent_path();
    if (!folder.has_relative_path() || isFolder(folder)) return;
    createDirectories(folder.parent_path());
    createDirectory(folder);
}

uint64_t requireFreeSpace(const Path& folder, uint64_t needed) {
    Path existing = folder;
    while (GetFileAttributesW(longPath(existing).c_str()) == INVALID_FILE_ATTRIBUTES &&
           existing.has_relative_path())
        existing = existing.parent_path();
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(existing.c_str(), &available, nullptr, nullptr)) return UINT64_MAX;
    require(available.QuadPart >= needed, codeLocal,
            "not enough disk space in " + utf8(folder.wstring()) + ": " + std::to_string(needed) +
                " bytes needed, " + std::to_string(available.QuadPart) + " free");
    return available.QuadPart;
}

void requireDiskSpace(DWORD writeError, const Path& folder) {
    if (writeError != ERROR_DISK_FULL && writeError != ERROR_HANDLE_DISK_FULL) return;
    throw Failure(codeLocal, "not enough disk space in " + utf8(folder.wstring()));
}

bool moveIntoPlace(const Path& from, const Path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
           FALSE;
}
