// The per-user registration: the uninstall entry that lists the launcher
// among the installed programs (and tells a later setup where it lives),
// the "tarnwick" URL protocol, and the two shortcuts.
#include "integrationRegister.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "handles.h"
#include "installation.h"
#include "owned.h"
#include "releaseVersion.h"
#include "workerFiles.h"

#include <objbase.h>
#include <shobjidl.h>

#include <vector>

// Asks for the size first, with no buffer, then allocates and reads. A value that grows between
// the two calls no longer fits, so the second call fails and the result is empty, just as for a
// missing value.
std::wstring registeredText(const wchar_t* valueName) {
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, uninstallKey, valueName, RRF_RT_REG_SZ, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS ||
        bytes == 0)
        return {};
    // One element more than the reported size, and the second call is told of one fewer than there
    // are, so the last element stays NUL whatever is read. A value of 8 bytes gets 5 elements, of
    // which 4 may be written.
    std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD read = static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, uninstallKey, valueName, RRF_RT_REG_SZ, nullptr,
                     text.data(), &read) != ERROR_SUCCESS)
        return {};
    return std::wstring(text.data());  // up to the first NUL
}

// An empty result covers three cases the caller cannot tell apart: nothing registered, another
// folder registered, or an unusable version. Only the last is logged.
std::wstring registeredVersion(const Path& installDirectory) {
    const std::wstring location = registeredText(L"InstallLocation");
    if (location.empty() || !sameFolder(location, installDirectory)) return {};
    const std::wstring version = registeredText(L"DisplayVersion");
    // The check runs on a normalized copy, but the text is returned as the registry holds it. The
    // replacing conversion keeps a lone surrogate in the value from raising a failure here.
    if (version.empty() || validVersion(normalizeVersion(utf8Replacing(version)))) return version;
    logEvent("the registered DisplayVersion " + utf8Replacing(version) +
             " is not a version: no floor");
    return {};
}

void regSet(const std::wstring& subKey, const std::wstring& valueName, const std::wstring& data) {
    // The size is in bytes and includes the final NUL, as REG_SZ data requires: "Tarnwick" is 8
    // characters, so 18 bytes. Empty data still writes the 2 bytes of its NUL.
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    // Creates the key when it is missing and overwrites an existing value, so registering over an
    // earlier installation needs no clean-up first. The error comes back as the result, not
    // through GetLastError.
    const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, subKey.c_str(), valueName.c_str(),
                                           REG_SZ, data.c_str(), bytes);
    require(status == ERROR_SUCCESS, codeLocal, "cannot register per-user installation");
}

void regSetNumber(const std::wstring& subKey, const std::wstring& valueName, unsigned long data) {
    // The call takes the address and size of the data, so the number needs a variable of exactly
    // the registry's type.
    const DWORD value = data;
    const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, subKey.c_str(), valueName.c_str(),
                                           REG_DWORD, &value, sizeof(value));
    require(status == ERROR_SUCCESS, codeLocal, "cannot register per-user installation");
}

namespace {

// Size in bytes, or 0 for a file that is missing, unreadable or a directory: the figure is only
// for display, so a gap in it must not stop the registration.
uint64_t fileSize(const Path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

unsigned long installedKiB(const Path& installDirectory, uint64_t packageBytes) {
    const uint64_t bytes = packageBytes + fileSize(installDirectory / setupFileName) +
                           fileSize(installDirectory / uninstallerFileName);
    // Adding 1023 before the division rounds up: 1025 bytes become 2048 / 1024 = 2 KiB, while 0
    // stays 0.
    const uint64_t kib = (bytes + 1023) / 1024;
    // The result goes into a REG_DWORD, so a larger size is capped at the maximum; a plain cast
    // would wrap round to a small number.
    return kib > 0xFFFFFFFFull ? 0xFFFFFFFFul : static_cast<unsigned long>(kib);
}

Path knownFolder(REFKNOWNFOLDERID folderId) {
    TaskText text;  // owed to CoTaskMemFree after a failure too
    const HRESULT result = SHGetKnownFolderPath(folderId, 0, nullptr, text.put());
    // Stays empty unless the call succeeded and gave text, so the one check below catches both
    // kinds of failure.
    Path folder;
    if (SUCCEEDED(result) && text) folder = Path(text.get());
    require(SUCCEEDED(result) && !folder.empty(), codeLocal,
            "Windows profile directory unavailable");
    return folder;
}

// Needs COM initialized on the calling thread. Each step runs only if the one before succeeded, so
// the first error code reaches the check at the end and no method is called on a null pointer.
void shortcut(const Path& linkPath, const Path& targetPath,
              const Path& workingDirectory) {
    ComPtr<IShellLinkW> link;
    ComPtr<IPersistFile> file;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IShellLinkW, link.putVoid());
    if (SUCCEEDED(result)) result = link->SetPath(targetPath.c_str());
    if (SUCCEEDED(result)) result = link->SetWorkingDirectory(workingDirectory.c_str());
    if (SUCCEEDED(result)) result = link->SetDescription(L"Tarnwick Launcher");
    // The link object itself writes the .lnk file, through its second interface; the target and
    // folder must be set before Save.
    if (SUCCEEDED(result)) result = link->QueryInterface(IID_IPersistFile, file.putVoid());
    if (SUCCEEDED(result)) result = file->Save(linkPath.c_str(), TRUE);
    require(SUCCEEDED(result), codeLocal, "cannot create launcher shortcut");
}

namespace {

// Without the quotes, a space in the install path would split the command line at that point.
std::wstring quoted(const Path& path) { return L"\"" + path.wstring() + L"\""; }

}  // namespace

// Any step that fails raises and skips the rest. The shortcuts come last, after all the registry
// values.
void registerInstall(const Options& options, const std::wstring& version, uint64_t packageBytes) {
    const Path& dir = options.dir;
    const Path launcher = dir / launcherFileName;
    const Path setup = dir / setupFileName;

    regSet(uninstallKey, L"DisplayName", L"Tarnwick Launcher");
    regSet(uninstallKey, L"Publisher", L"Tarnwick");
    regSet(uninstallKey, L"InstallLocation", dir.wstring());
    regSet(uninstallKey, L"DisplayIcon", launcher.wstring());
    regSet(uninstallKey, L"SetupVersion", utf16(setupGeneration));
    regSet(uninstallKey, L"DisplayVersion", version);
    // The setup copy in the install directory does the uninstalling, so it has to stay at this
    // path for these commands to work.
    regSet(uninstallKey, L"UninstallString", quoted(setup) + L" /UNINSTALL");
    regSet(uninstallKey, L"QuietUninstallString", quoted(setup) + L" /UNINSTALL /S");
    regSet(uninstallKey, L"ModifyPath", quoted(setup));
    // Windows' list of installed programs shows the size, and offers no
    // repair for an installation that a setup rewrites whole anyway.
    regSetNumber(uninstallKey, L"EstimatedSize", installedKiB(dir, packageBytes));
    regSetNumber(uninstallKey, L"NoRepair", 1);

    const std::wstring protocol = protocolKey;
    regSet(protocol, L"", L"URL:Tarnwick Protocol");
    // The presence of this value, empty as it is, marks the key as a URL protocol for Windows.
    regSet(protocol, L"URL Protocol", L"");
    regSet(protocol + L"\\DefaultIcon", L"", launcher.wstring() + L",0");
    // The shell puts the clicked URL in place of %1; the quotes keep it a single argument.
    regSet(protocol + L"\\shell\\open\\command", L"", quoted(launcher) + L" \"%1\"");

    const Path programs = knownFolder(FOLDERID_Programs) / menuFolderName;
    // The link file cannot be saved into a folder that does not exist, so the menu folder is made
    // first.
    createDirectories(programs);
    shortcut(programs / shortcutFileName, launcher, dir);
    shortcut(knownFolder(FOLDERID_Desktop) / shortcutFileName, launcher, dir);
}
