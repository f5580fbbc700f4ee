/*
 * Creates, writes, replaces and deletes files and folders through Win32 calls, with care that a
 * link at a name is handled as the link and not as its target. A new file starts in createNewFile,
 * is filled by writeFully or writeAt and ends in closeWritten. The names made by runOwnName have
 * the shape that isTemporaryOf recognises, so the two must change together. Deletions by name meet
 * in removeOne, which picks the way from the entry's attributes. Functions that return a bool or a
 * handle mostly leave the reason in the thread's last error, while folder creation and the space
 * checks throw.
 */
#include "workerFiles.h"

#include "entryFailure.h"
#include "entryText.h"
#include "handles.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

// The process id keeps concurrent processes apart and the atomic counter keeps calls within one
// process apart: a.dll in process 1234 becomes a.dll.1234-1.tmp, then a.dll.1234-2.tmp. The name
// stays in the same folder, so a later rename onto the path stays on one volume.
Path runOwnName(const Path& path) {
    static std::atomic<unsigned> counter{0};
    Path name = path;
    name += L"." + decimal(GetCurrentProcessId()) + L"-" + decimal(++counter) +
            L".tmp";
    return name;
}

namespace {

// Whether name is fixed + ".<digits>-<digits>.tmp".
bool isTemporaryOf(const std::wstring& name, const std::wstring& fixed) {
    const std::wstring suffix = L".tmp";
    // The 4 is the shortest middle part, a dot, a digit, a dash and a digit: for a.dll the
    // shortest match is a.dll.1-2.tmp, 5 + 4 + 4 = 13 characters. The length is tested first
    // because the index and the substrings after it rely on it.
    if (name.size() < fixed.size() + 4 + suffix.size() || lower(name.substr(0, fixed.size())) != lower(fixed) ||
        name[fixed.size()] != L'.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::wstring middle = name.substr(fixed.size() + 1, name.size() - fixed.size() - 1 - suffix.size());
    // Splits at the first dash, so a second one falls into the right part and fails the digit
    // test: 12-3-4 gives 12 and 3-4, and the name is refused.
    const size_t dash = middle.find(L'-');
    const auto digits = [](const std::wstring& text) {
        return !text.empty() && text.find_first_not_of(L"0123456789") == std::wstring::npos;
    };
    return dash != std::wstring::npos && digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

}  // namespace

// Matches are gathered first and deleted afterwards, so the folder does not change while it is
// being listed. A leftover that cannot be deleted is passed over without an error.
void removeLeftoverTemporaries(const Path& path) {
    const Path folder = path.parent_path();
    const std::wstring fixed = path.filename().native();
    std::vector<Path> found;
    forEachChild(longPath(folder), [&](const WIN32_FIND_DATAW& child) {
        if (isTemporaryOf(child.cFileName, fixed)) found.push_back(folder / child.cFileName);
    });
    for (const Path& leftover : found) removeFileEntry(leftover);
}

namespace {

// CREATE_NEW fails on a taken name instead of opening what is there. The DELETE right is what lets
// renameOnto and deleteOnClose work on the same handle later.
Handle createOnly(const Path& path, DWORD share) {
    return Handle(CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, share, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Renames the open file onto the name, replacing what stands there as an
// entry of its own (a link as a link).
bool renameOnto(HANDLE file, const Path& name) {
    const std::wstring& text = name.native();
    // The structure ends in a one-character array and the name runs on past it, so both share one
    // zero-filled allocation, with room for a terminator.
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (text.size() + 1) * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    // Counted in bytes and without the terminator: a name of 10 characters gives 20.
    rename->FileNameLength = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    std::copy(text.begin(), text.end(), rename->FileName);
    return SetFileInformationByHandle(file, FileRenameInfo, rename,
                                      static_cast<DWORD>(buffer.size())) != FALSE;
}

}  // namespace

// A free name is taken directly. A taken one is replaced by creating a file under a name of this
// run and renaming it over the old entry, whose content is never opened. Either way the returned
// handle belongs to the file now at path; an empty handle leaves the cause in the last error.
Handle createNewFile(const Path& path, DWORD share) {
    Handle file = createOnly(path, share);
    const DWORD error = file ? ERROR_SUCCESS : GetLastError();
    if (file || (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)) return file;
    file = createOnly(runOwnName(path), share);
    if (!file || renameOnto(file.get(), path)) return file;
    // The rename's error tells why the name could not be taken (in use by
    // another process, a folder).
    const DWORD refused = GetLastError();
    // The file still has its temporary name here, and it disappears when the reset closes the
    // handle. Both calls can change the last error, which is why the rename's error is saved
    // before them and restored after.
    deleteOnClose(file.get());
    file.reset();
    SetLastError(refused);
    return {};
}

// Not shared with other opens, and deleted by the system when its handle closes, which also
// happens when the process ends.
Handle createRunFile(const Path& beside) {
    return Handle(CreateFileW(runOwnName(beside).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                              nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
}

// Puts an empty file in place of whatever holds the name, then marks that file for deletion. The
// name becomes free when the local handle closes on return.
bool clearName(const Path& path) {
    Handle file = createNewFile(path);
    return file && deleteOnClose(file.get());
}

// The handle must have been opened with the DELETE right, and the name stays taken until it
// closes.
bool deleteOnClose(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != FALSE;
}

DWORD writeFully(HANDLE file, const void* bytes, size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 MiB: 2.5 MiB
        // takes writes of 1, 1 and 0.5. A count of zero writes nothing and succeeds.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count, 1 << 20));
        DWORD written = 0;
        if (!WriteFile(file, next, chunk, &written, nullptr)) return GetLastError();
        // A write that succeeds without taking a byte would otherwise repeat this loop forever.
        if (written == 0) return ERROR_WRITE_FAULT;
        next += written;
        count -= written;
    }
    return ERROR_SUCCESS;
}

namespace {

// Splits the offset into two 32-bit halves: 0x100000005 becomes OffsetHigh 1 and Offset 5.
OVERLAPPED at(uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

}  // namespace

// Reads at the given offset whatever the file pointer says. Zero stands for a failure as well as
// for the end of the file, and a shorter count is possible, so callers must compare the result
// with what they asked for. The count has to fit in 32 bits.
size_t readAt(HANDLE file, uint64_t offset, void* buffer, size_t count) {
    OVERLAPPED position = at(offset);
    DWORD read = 0;
    return ReadFile(file, buffer, static_cast<DWORD>(count), &read, &position) ? read : 0;
}

// Makes a single attempt, unlike writeFully: a short write comes back as a smaller count, a
// failure as 0.
size_t writeAt(HANDLE file, uint64_t offset, const void* buffer, size_t count) {
    OVERLAPPED position = at(offset);
    DWORD written = 0;
    return WriteFile(file, buffer, static_cast<DWORD>(count), &written, &position) ? written : 0;
}

bool writeAll(HANDLE file, const void* bytes, size_t count) {
    return writeFully(file, bytes, count) == ERROR_SUCCESS;
}

bool closeWritten(Handle& file) {
    const bool flushed = FlushFileBuffers(file.get()) != FALSE;
    // release gives up ownership first, so the Handle's destructor does not close it a second
    // time. CloseHandle stands left of the && so that it runs even when the flush failed.
    return CloseHandle(file.release()) != FALSE && flushed;
}

bool rewriteInPlace(const Path& path, const void* bytes, size_t count) {
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // The link itself was opened, not its target, so this check judges the entry at the name
    // before a byte is changed.
    if (!file || !isOwnPlainFile(file.get(), path.c_str())) return false;
    // SetEndOfFile cuts what remains of a longer old file: 10 bytes written over 25 leave a file
    // of 10.
    return writeAll(file.get(), bytes, count) && SetEndOfFile(file.get()) && closeWritten(file);
}

// The long form lifts the usual path length limit but also turns off the system's conversion of
// slashes, so they are converted here first. C:/games/a becomes \\?\C:\games\a, and
// \\server\share\a becomes \\?\UNC\server\share\a. Relative paths and those already in the long
// form come back unchanged.
std::wstring longPath(const Path& path) {
    std::wstring text = path.native();
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    const bool drivePath = text.size() >= 3 && text[1] == L':' && text[2] == L'\\';
    if (drivePath) return L"\\\\?\\" + text;
    // A share (\\server\share\...), not a path in the long form already or a
    // device's.
    const bool sharePath = text.size() > 2 && text.compare(0, 2, L"\\\\") == 0 && text[2] != L'?' &&
                           text[2] != L'.' && text[2] != L'\\';
    if (sharePath) return L"\\\\?\\UNC\\" + text.substr(2);
    return path.native();
}

namespace {

// Deletes a link through a handle of its own. The handle is asked what it
// opened: only when that is the link (its reparse attribute) is it deleted,
// so a platform that follows the link never deletes what it points to.
bool removeLink(const std::wstring& path) {
    // Backup semantics are needed to open a link that is a folder; the reparse flag keeps the open
    // at the link.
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

// Through a handle that lies at the name: a host link under Wine looks
// like a plain file there, and deleting it by name would delete its target.
bool removeFile(const std::wstring& path, DWORD attributes) {
    Handle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return missing(GetLastError());
    return opensItself(file.get(), path.c_str()) && deleteThrough(file.get(), attributes);
}

bool removeOne(const std::wstring& path, DWORD attributes) {
    // Tested before the directory bit because a link to a folder carries both attributes.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return removeLink(path);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return RemoveDirectoryW(path.c_str()) != FALSE || missing(GetLastError());
    return removeFile(path, attributes);
}

}  // namespace

// The attributes are those of the entry itself, so a link whose target is gone is still found and
// removed. A folder goes only when it is empty.
bool removeEntry(const Path& path) {
    const std::wstring name = longPath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return missing(GetLastError());
    return removeOne(name, attributes);
}

bool removeFileEntry(const Path& path) {
    const std::wstring name = longPath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return missing(GetLastError());
    // A link to a folder has the directory attribute too, so it is refused here like a folder.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && removeOne(name, attributes);
}

bool removeTree(const Path& path) {
    // Depth first without recursion: a tree left by an older setup may be
    // thousands of folders deep.
    struct Pending {
        std::wstring path;
        // Set once the folder's children are on the stack; when it is on top again they have been
        // dealt with and the folder itself can go.
        bool opened;
    };
    std::vector<Pending> pending{{longPath(path), false}};
    bool complete = true;
    // Folder a holding file b runs through the stack as [a], [a opened, a\b], [a opened], []. A
    // failed deletion does not stop the walk, it only makes the result false.
    while (!pending.empty()) {
        if (pending.back().opened) {
            const std::wstring folder = std::move(pending.back().path);
            pending.pop_back();
            // The removal stands before complete in the condition so that an earlier failure does
            // not skip it.
            complete = (RemoveDirectoryW(folder.c_str()) != FALSE || missing(GetLastError())) &&
                       complete;
            continue;
        }
        // A copy, because the push_back below may move the vector's elements while the path is
        // still in use.
        const std::wstring current = pending.back().path;
        const DWORD attributes = GetFileAttributesW(current.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            complete = missing(GetLastError()) && complete;
            pending.pop_back();
            continue;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // Links end here and are never listed, so the walk does not enter the folder a link
            // points to.
            complete = removeOne(current, attributes) && complete;
            pending.pop_back();
            continue;
        }
        // Must come before the children are pushed, since back() then names one of them.
        pending.back().opened = true;
        forEachChild(current, [&](const WIN32_FIND_DATAW& found) {
            pending.push_back({current + L"\\" + found.cFileName, false});
        });
    }
    return complete;
}

// A folder that cannot be listed gives no visits and no error; removeTree notices when removing it
// fails. The found data is overwritten for the next child, so a visitor must copy what it keeps.
void forEachChild(const std::wstring& folder,
                  const std::function<void(const WIN32_FIND_DATAW& found)>& visit) {
    WIN32_FIND_DATAW found{};
    const SearchHandle search(FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                               FindExSearchNameMatch, nullptr, 0));
    if (!search) return;
    do {
        const std::wstring name = found.cFileName;
        // These two name the folder itself and its parent; following them would lead removeTree
        // out of its tree.
        if (name != L"." && name != L"..") visit(found);
    } while (FindNextFileW(search.get(), &found));
}

namespace {

std::wstring comparable(const Path& path) {
    Path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return lower(normal.wstring());
}

// Opened without the reparse flag, so links are followed and two routes to one folder give the
// same text. Empty when the folder cannot be opened or resolved.
std::wstring finalPathOf(const Path& folder) {
    const Handle handle(CreateFileW(longPath(folder).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return {};
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetFinalPathNameByHandleW(handle.get(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= buffer.size()) return {};
    return lower(std::wstring(buffer.data(), length));
}

}  // namespace

bool sameFolder(const Path& left, const Path& right) {
    // The text comparison also serves folders that do not exist yet, which have no final path.
    if (comparable(left) == comparable(right)) return true;
    const std::wstring leftFinal = finalPathOf(left);
    // Without the empty test, two folders that both fail to open would count as the same.
    return !leftFinal.empty() && leftFinal == finalPathOf(right);
}

bool liesElsewhere(const Path& path) {
    const Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file && !opensItself(file.get(), path.c_str());
}

// Errors other than a missing entry, such as denied access, count as existing.
bool pathExists(const Path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES || !missing(GetLastError());
}

namespace {

bool isFolder(const Path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

[[noreturn]] void cannotCreate(const Path& path, DWORD error) {
    throw folderFailure(path, error);
}

}  // namespace

std::runtime_error folderFailure(const Path& path, DWORD error) {
    return std::runtime_error("cannot create folder " + utf8Replacing(path.native()) + ": " +
                              systemMessage(error));
}

// True when this call made the folder, false when it was already there; a file at the name throws.
// Creating first and asking afterwards copes with another process making the folder in between.
bool createDirectory(const Path& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && isFolder(path)) return false;
    cannotCreate(path, error);
}

void createDirectories(const Path& path) {
    // A final separator names the folder before it.
    const Path folder = path.has_filename() || !path.has_relative_path() ? path : path.parent_path();
    // The recursion ends at a root or at the first folder that exists; parents are then made
    // before their children, as CreateDirectoryW makes only the last level.
    if (!folder.has_relative_path() || isFolder(folder)) return;
    createDirectories(folder.parent_path());
    createDirectory(folder);
}

uint64_t requireFreeSpace(const Path& folder, uint64_t needed) {
    Path existing = folder;
    // The folder may not exist yet, so the nearest existing parent is asked: for D:\a\b with
    // neither made, that is D:\.
    while (GetFileAttributesW(longPath(existing).c_str()) == INVALID_FILE_ATTRIBUTES &&
           existing.has_relative_path())
        existing = existing.parent_path();
    ULARGE_INTEGER available{};
    // When the free space cannot be learned, the largest value is returned and the install is not
    // held up.
    if (!GetDiskFreeSpaceExW(existing.c_str(), &available, nullptr, nullptr)) return UINT64_MAX;
    require(available.QuadPart >= needed, codeLocal,
            "not enough disk space in " + utf8Replacing(folder.wstring()) + ": " + std::to_string(needed) +
                " bytes needed, " + std::to_string(available.QuadPart) + " free");
    return available.QuadPart;
}

// Throws only for the two disk-full errors; with any other it returns, and the caller still has to
// report the failure.
void requireDiskSpace(DWORD writeError, const Path& folder) {
    if (writeError != ERROR_DISK_FULL && writeError != ERROR_HANDLE_DISK_FULL) return;
    throw Failure(codeLocal, "not enough disk space in " + utf8Replacing(folder.wstring()));
}

// Copying is not allowed by these flags, so both paths must be on one volume. The write-through
// flag makes the call wait until the move has reached the disk.
bool moveIntoPlace(const Path& from, const Path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
           FALSE;
}
