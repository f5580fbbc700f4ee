#include "handover.h"

#include "childHandles.h"
#include "paths.h"

const wchar_t* const handoverSwitch = L"/HANDOVER";

namespace {

const wchar_t* const copyPrefix = L"TarnwickUninstall-";

// The copy lands in a name nobody else uses: CopyFileW refuses to
// overwrite, so a file or link planted under the name is never written
// through.
Text copyInto(const Text& directory, const Text& self) {
    const Text stem = copyPrefix + hexadecimal(GetCurrentProcessId()) + L'-' + hexadecimal(GetTickCount()) + L'-';
    for (unsigned long attempt = 0; attempt < 100; ++attempt) {
        const Text candidate = join(directory, stem + decimal(attempt) + L".exe");
        if (CopyFileW(self.c_str(), candidate.c_str(), TRUE)) return candidate;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    return {};
}

bool isCopyNameCharacter(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'-' ||
           c == L'.';
}

}  // namespace

bool startCopy(const Text& self, const Text& directory, bool silent, bool qa) {
    const Text temporary = temporaryDirectory();
    if (temporary.empty() || isRoot(temporary) || reparseBelowRoot(temporary)) return false;
    const Text copy = copyInto(temporary, self);
    if (copy.empty()) return false;

    HANDLE inheritable = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &inheritable,
                         SYNCHRONIZE, TRUE, 0)) {
        DeleteFileW(copy.c_str());
        return false;
    }
    Handle original(inheritable);

    // The directory is in normal form and no root, so it does not end in a
    // backslash that would escape the closing quote; Windows names cannot
    // contain a quote.
    Text command = L"\"" + copy + L"\" " + handoverSwitch + L' ' +
                           decimal(static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(inheritable))) +
                           L" \"" + directory + L"\"";
    if (silent) command += L" /S";
    if (qa) command += L" /QA";

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    DWORD flags = 0;
    // Only the one handle is inherited, so that the copy does not keep pipes
    // or files of the caller open. When the system cannot restrict the
    // inheritance, every inheritable handle goes through.
    AttributeList attributes = inheritOnly(&inheritable);
    if (attributes) {
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = attributes.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION started{};
    // The copy works from the temporary directory, so that no process keeps
    // the installation directory as its current one.
    if (!CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        temporary.c_str(), &startup.StartupInfo, &started)) {
        DeleteFileW(copy.c_str());
        return false;
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}

bool parseHandle(const Text& text, HANDLE& handle) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    if (value > 0xFFFFFFFFull) return false;
    handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
    return true;
}

void waitForOriginal(HANDLE original) {
    if (WaitForSingleObject(original, 60000) != WAIT_FAILED) CloseHandle(original);
}

bool isHandedCopy(const Text& self) {
    const Text name = fileNameOf(self);
    const Text prefix = copyPrefix;
    if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - 4) != L".exe")
        return false;
    for (wchar_t c : name)
        if (!isCopyNameCharacter(c)) return false;
    const Text temporary = temporaryDirectory();
    return !temporary.empty() && sameIgnoringCase(normalised(parentOf(self)), temporary);
}

void removeSelfLater(const Text& self) {
    // The command interpreter waits a second between tries (ping is the one
    // sleep that every Windows and Wine has), deletes the copy by its bare
    // name from its own directory, and stops once the file is gone. The
    // name is ours and holds no character that the interpreter treats
    // specially.
    const Text name = fileNameOf(self);
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    bool started = false;
    if (length != 0 && length < MAX_PATH) {
        const Text interpreter = join(Text(system, length), L"cmd.exe");
        const Text ping = join(Text(system, length), L"PING.EXE");
        Text command = L"\"" + interpreter + L"\" /d /q /v:off /c for /l %i in (1,1,30) do @(\"" + ping +
                               L"\" -n 2 127.0.0.1 >nul & del /f /q \"" + name + L"\" 2>nul & if not exist \"" +
                               name + L"\" exit /b 0)";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        PROCESS_INFORMATION process{};
        const Text directory = parentOf(self);
        started = CreateProcessW(interpreter.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                 nullptr, directory.c_str(), &startup, &process) != FALSE;
        if (started) {
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
    }
    // Works only with administrator rights, but costs nothing to ask.
    if (!started) MoveFileExW(self.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}
