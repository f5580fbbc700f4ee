#include "removal.h"

#include <tlhelp32.h>

#include "installation.h"
#include "ownFile.h"
#include "owned.h"
#include "paths.h"

namespace {

const wchar_t* const launcherImages[] = {launcherFileName, oldLauncherFileName};

const wchar_t* const installedFiles[] = {
    launcherFileName, oldLauncherFileName, L"Tarnwick Launcher.exe.old",
    setupFileName,    L"updater.exe",      L"updater.exe.sha256",
    uninstallerFileName,
};

// The two known folders, spelt out so that the program does not link the
// import library that holds every GUID of the system.
const KNOWNFOLDERID desktopFolder = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
const KNOWNFOLDERID programsFolder = {0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}};

const wchar_t* const desktopShortcuts[] = {shortcutFileName, L"TarnwickLauncher.lnk"};

struct MenuShortcut {
    const wchar_t* folder;
    const wchar_t* link;
};
const MenuShortcut menuShortcuts[] = {
    {menuFolderName, shortcutFileName},
    {L"TarnwickLauncher", L"TarnwickLauncher.lnk"},
};

bool isLauncherImage(const wchar_t* name) {
    for (const wchar_t* image : launcherImages)
        if (sameIgnoringCase(name, image)) return true;
    return false;
}

// A launcher that has just exited, or the first stage of this uninstaller,
// may hold its file for a moment longer.
bool inUse(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }

// Deletes one plain file, through a handle that lies at the name itself. A
// directory, a reparse point or a link under one of our names is not what
// the setup put there, so it is left alone: Wine shows a host link to a
// file as a plain file, and deleting it by name would delete its target.
bool removeFile(const Text& path, ULONGLONG deadline) {
    for (;;) {
        Handle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr));
        BY_HANDLE_FILE_INFORMATION information{};
        if (file && GetFileInformationByHandle(file.get(), &information)) {
            const DWORD attributes = information.dwFileAttributes;
            if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
                !opensItself(file.get(), path.c_str()))
                return false;
            if (deleteThrough(file.get(), attributes)) return true;
        }
        const DWORD error = GetLastError();
        if (missing(error)) return true;
        if (!inUse(error) || GetTickCount64() >= deadline) return false;
        Sleep(250);
    }
}

// Removes an empty directory; one that still holds something stays and is
// no failure.
bool removeDirectory(const Text& path, ULONGLONG deadline) {
    for (;;) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return missing(GetLastError());
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return false;
        if (RemoveDirectoryW(path.c_str())) return true;
        const DWORD error = GetLastError();
        if (error == ERROR_DIR_NOT_EMPTY || missing(error)) return true;
        if (!inUse(error) || GetTickCount64() >= deadline) return false;
        Sleep(250);
    }
}

// A known folder is wherever the shell says it is, a redirected one
// included; only what lies below it has to be ours.
bool removeBelow(const Text& folder, const Text& path, ULONGLONG deadline) {
    if (reparseOnPath(path, folder.size())) return false;
    return removeFile(path, deadline);
}

// Removing a shortcut or a folder that is missing is no failure, and a
// profile without such a folder has none of our shortcuts in it.
bool folderOrNothing(REFKNOWNFOLDERID id, Text& folder, bool& complete) {
    const HRESULT result = knownFolder(id, folder);
    if (SUCCEEDED(result)) return true;
    if (result != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) &&
        result != HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND))
        complete = false;
    return false;
}

bool deleteKeyTree(const wchar_t* key) {
    const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, key);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

}  // namespace

bool launcherRunsFrom(const Text& directory) {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return true;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    Text image;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (!isLauncherImage(entry.szExeFile)) continue;
        Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process) {
            // Gone since the snapshot was taken.
            if (GetLastError() == ERROR_INVALID_PARAMETER) continue;
            return true;
        }
        image.resize(32768);
        DWORD length = static_cast<DWORD>(image.size());
        if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &length)) return true;
        image.resize(length);
        const Text parent = normalised(parentOf(image));
        if (parent.empty() || sameIgnoringCase(parent, directory)) return true;
    }
    return false;
}

bool registrationBelongsTo(const Text& directory) {
    DWORD bytes = 0;
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, uninstallKey, L"InstallLocation", RRF_RT_REG_SZ,
                                  nullptr, nullptr, &bytes);
    // A value of another type is no location, as for the setup, which
    // accepts only a string there.
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_UNSUPPORTED_TYPE) return true;
    if (status != ERROR_SUCCESS) return false;
    Text location;
    location.resize(bytes / sizeof(wchar_t) + 1);
    bytes = static_cast<DWORD>(location.size() * sizeof(wchar_t));
    status = RegGetValueW(HKEY_CURRENT_USER, uninstallKey, L"InstallLocation", RRF_RT_REG_SZ, nullptr,
                          location.data(), &bytes);
    if (status != ERROR_SUCCESS) return false;
    size_t length = 0;
    while (length < location.size() && location[length] != L'\0') ++length;
    location.resize(length);
    if (location.empty()) return true;
    const Text registered = normalised(location);
    return !registered.empty() && sameIgnoringCase(registered, directory);
}

bool removeInstalledFiles(const Text& directory, ULONGLONG deadline) {
    bool complete = true;
    for (const wchar_t* name : installedFiles)
        if (!removeFile(join(directory, name), deadline)) complete = false;
    return complete;
}

bool removeShortcuts() {
    // Shortcut files are never held open for long: no waiting.
    const ULONGLONG now = GetTickCount64();
    bool complete = true;
    Text desktop;
    if (folderOrNothing(desktopFolder, desktop, complete)) {
        for (const wchar_t* link : desktopShortcuts)
            if (!removeBelow(desktop, join(desktop, link), now)) complete = false;
    }
    Text programs;
    if (folderOrNothing(programsFolder, programs, complete)) {
        for (const MenuShortcut& shortcut : menuShortcuts) {
            const Text folder = join(programs, shortcut.folder);
            if (!removeBelow(programs, join(folder, shortcut.link), now)) {
                complete = false;
                continue;
            }
            if (!removeDirectory(folder, now)) complete = false;
        }
    }
    return complete;
}

bool removeRegistration() {
    // The uninstall entry goes last: while anything else is left, the list
    // of installed programs still offers to run the uninstall again.
    const bool protocolGone = deleteKeyTree(protocolKey);
    return protocolGone && deleteKeyTree(uninstallKey);
}

bool removeEmptyDirectory(const Text& directory, ULONGLONG deadline) {
    return removeDirectory(directory, deadline);
}
