// Whether a name holds a plain file of its own, for both programs: before
// either deletes, moves, truncates or appends to what stands at one of its
// names. Windows shows a link as a reparse point and a shared file by its
// link count. Wine shows a host symbolic link to a file as a plain file and
// follows it in every call, so there the handle is asked where it lies: a
// handle opened at a link has the target's name.
#pragma once

#include <windows.h>

#include "owned.h"

// The platform's "not found", for a file or for a folder on its way.
inline bool missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

namespace ownFileDetail {

// What the kernel calls an open file or folder: the name under which it was
// opened, a link resolved. NtQueryObject rather than GetFinalPathNameByHandle,
// which under Wine fails for names beyond 260 characters.
class ObjectName {
public:
    explicit ObjectName(HANDLE handle)
        : storage_(HeapAlloc(GetProcessHeap(), 0, bytes)) {
        using Query = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
        const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
        ULONG returned = 0;
        constexpr int objectNameInformation = 1;
        if (storage_ == nullptr || query == nullptr ||
            query(handle, objectNameInformation, storage_, bytes, &returned) < 0)
            return;
        const auto* name = static_cast<const Counted*>(storage_);
        text_ = name->buffer;
        length_ = name->length / sizeof(wchar_t);
    }
    ObjectName(const ObjectName&) = delete;
    ObjectName& operator=(const ObjectName&) = delete;
    ~ObjectName() {
        if (storage_ != nullptr) HeapFree(GetProcessHeap(), 0, storage_);
    }
    const wchar_t* text() const { return text_; }
    size_t length() const { return text_ != nullptr ? length_ : 0; }

private:
    struct Counted {
        USHORT length;
        USHORT maximumLength;
        const wchar_t* buffer;
    };
    static constexpr ULONG bytes = 70000;  // the longest name the kernel has, and its header
    void* storage_;
    const wchar_t* text_ = nullptr;
    size_t length_ = 0;
};

inline bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

inline bool sameText(const wchar_t* left, const wchar_t* right, size_t length) {
    return CompareStringOrdinal(left, static_cast<int>(length), right, static_cast<int>(length),
                                TRUE) == CSTR_EQUAL;
}

}  // namespace ownFileDetail

// True when the handle, opened at name (an absolute path), lies at that very
// name: the kernel's name for it is its folder's name followed by its own
// last name. A link, or a name that lies beyond one, answers false.
inline bool opensItself(HANDLE file, const wchar_t* name) {
    using namespace ownFileDetail;
    const size_t length = lstrlenW(name);
    size_t leaf = length;
    while (leaf > 0 && !isSeparator(name[leaf - 1])) --leaf;
    if (leaf == 0 || leaf == length) return false;
    // The folder with its separator, so that a root stays a root.
    wchar_t* folderName = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, (leaf + 1) * sizeof(wchar_t)));
    if (folderName == nullptr) return false;
    for (size_t i = 0; i < leaf; ++i) folderName[i] = name[i];
    folderName[leaf] = L'\0';
    const Handle folder(CreateFileW(folderName, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    HeapFree(GetProcessHeap(), 0, folderName);
    if (!folder) return false;
    const ObjectName folderObject(folder.get());
    const ObjectName fileObject(file);
    size_t folderLength = folderObject.length();
    if (folderLength == 0 || fileObject.length() == 0) return false;
    const bool separated = isSeparator(folderObject.text()[folderLength - 1]);
    const size_t leafLength = length - leaf;
    const size_t expected = folderLength + (separated ? 0 : 1) + leafLength;
    if (fileObject.length() != expected) return false;
    if (!separated && !isSeparator(fileObject.text()[folderLength])) return false;
    // Names compare as the file system compares them: without regard to case.
    return sameText(folderObject.text(), fileObject.text(), folderLength) &&
           sameText(name + leaf, fileObject.text() + expected - leafLength, leafLength);
}

// Deletes the file through its handle (opened with DELETE and
// FILE_WRITE_ATTRIBUTES), a read-only one too: for a file that opensItself
// has shown to lie at its name, so that nothing else is deleted.
inline bool deleteThrough(HANDLE file, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
           FALSE;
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
