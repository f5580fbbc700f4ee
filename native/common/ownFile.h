// Whether a name holds a plain file of its own, for both programs: before
// either deletes, moves, truncates or appends to what stands at one of its
// names. Windows shows a link as a reparse point and a shared file by its
// link count. Wine shows a host symbolic link to a file as a plain file and
// follows it in every call, so there the handle is asked where it lies: a
// handle opened at a link reports the target's path.
#pragma once

#include <windows.h>

#include "owned.h"

// The platform's "not found", for a file or for a folder on its way.
inline bool missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

namespace ownFileDetail {

// A path-sized buffer on the process heap: the uninstaller does without the
// C++ library's containers.
class PathBuffer {
public:
    static constexpr DWORD capacity = 32768;
    PathBuffer()
        : text_(static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                                capacity * sizeof(wchar_t)))) {}
    PathBuffer(const PathBuffer&) = delete;
    PathBuffer& operator=(const PathBuffer&) = delete;
    ~PathBuffer() {
        if (text_ != nullptr) HeapFree(GetProcessHeap(), 0, text_);
    }
    wchar_t* get() const { return text_; }

private:
    wchar_t* text_;
};

inline DWORD finalPath(HANDLE handle, const PathBuffer& into) {
    if (into.get() == nullptr) return 0;
    const DWORD length = GetFinalPathNameByHandleW(handle, into.get(), PathBuffer::capacity,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return length < PathBuffer::capacity ? length : 0;
}

inline bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace ownFileDetail

// True when the handle, opened at name (an absolute path), lies at that very
// name: its final path is its folder's final path followed by its own last
// name. A link, or a name that lies beyond one, answers false.
inline bool opensItself(HANDLE file, const wchar_t* name) {
    using namespace ownFileDetail;
    size_t length = lstrlenW(name);
    size_t leaf = length;
    while (leaf > 0 && !isSeparator(name[leaf - 1])) --leaf;
    if (leaf == 0 || leaf == length) return false;
    PathBuffer folderName;
    if (folderName.get() == nullptr || leaf > PathBuffer::capacity - 2) return false;
    for (size_t i = 0; i < leaf; ++i) folderName.get()[i] = name[i];
    folderName.get()[leaf] = L'\0';  // the folder with its separator: a root stays a root
    const Handle folder(CreateFileW(folderName.get(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    PathBuffer folderFinal;
    PathBuffer fileFinal;
    DWORD folderLength = folder ? finalPath(folder.get(), folderFinal) : 0;
    const DWORD fileLength = finalPath(file, fileFinal);
    if (folderLength == 0 || fileLength == 0) return false;
    if (!isSeparator(folderFinal.get()[folderLength - 1])) {
        if (folderLength + 1 >= PathBuffer::capacity) return false;
        folderFinal.get()[folderLength++] = L'\\';
    }
    const size_t leafLength = length - leaf;
    if (folderLength + leafLength != fileLength) return false;
    // Names compare as the file system compares them: without regard to case.
    return CompareStringOrdinal(folderFinal.get(), static_cast<int>(folderLength), fileFinal.get(),
                                static_cast<int>(folderLength), TRUE) == CSTR_EQUAL &&
           CompareStringOrdinal(name + leaf, static_cast<int>(leafLength),
                                fileFinal.get() + folderLength, static_cast<int>(leafLength),
                                TRUE) == CSTR_EQUAL;
}

// A plain file of its own at name: one link, no reparse point, not a
// folder, and lying at the name itself. Only such a file is written to,
// cut or appended to where it stands.
inline bool isOwnPlainFile(HANDLE file, const wchar_t* name) {
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileInformationByHandle(file, &information) && information.nNumberOfLinks == 1 &&
           (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ==
               0 &&
           opensItself(file, name);
}
