// Removes a Tarnwick Launcher installation for the current user.
//
// Command line (switches in any letter case, in any order):
//   Uninstall.exe [/S] [/QA]
//     /S   silent: no message box at all, no question
//     /QA  leave the registry and the shortcuts alone: a QA install never
//          wrote them
//
// The installation is the directory that Uninstall.exe lives in, whatever
// the registration says: an uninstaller removes the installation it came
// with, never one that it merely reads about. The registration (the
// uninstall entry, the "tarnwick" URL protocol and the shortcuts) is
// removed only when its "InstallLocation" names that directory, or is
// missing or empty; when it names another directory it belongs to another
// installation and stays.
//
// Removed from the directory are the fixed file names of an installation
// and nothing else; the directory goes only when that leaves it empty. The
// registration goes after the files and only when every one of them is
// gone, the uninstall entry last of all after the shortcuts and the
// protocol, so that an incomplete uninstall can be run again from the list
// of installed programs.
//
// Exit codes:
//    0  done; for Uninstall.exe itself: the copy that does the removal was
//       started (see handover.h)
//    1  removal incomplete: a file, shortcut or key of ours stayed
//    2  cancelled: the question was not answered "Yes" (a message box that
//       cannot be shown, as without a display, is no "Yes")
//    3  refused: a launcher from the installation directory is running
//    4  the copy in the temporary directory could not be made or started
//    5  unsafe directory: a reparse point on the path, a root, or a path
//       of an unsupported form; nothing is removed
//   64  unknown switch or malformed command line; nothing is removed
#include <windows.h>

#include "handover.h"
#include "paths.h"
#include "removal.h"
#include "text.h"

namespace {

enum : int {
    exitSuccess = 0,
    exitIncomplete = 1,
    exitCancelled = 2,
    exitLauncherRunning = 3,
    exitHandoverFailed = 4,
    exitUnsafeDirectory = 5,
    exitUsage = 64,
};

const wchar_t* const caption = L"Tarnwick Launcher";
const wchar_t* const questionText = L"Удалить Tarnwick Launcher?";
const wchar_t* const launcherRunningText = L"Close Tarnwick Launcher and try again.";
const wchar_t* const removedText = L"Tarnwick Launcher удалён.";
const wchar_t* const incompleteText =
    L"Не все файлы Tarnwick Launcher удалось удалить. Закройте программы, которые могут "
    L"их использовать, и запустите удаление ещё раз.";
const wchar_t* const unsafeText =
    L"Удаление отменено: путь к папке Tarnwick Launcher ведёт через ссылку на другое место "
    L"или не подходит для удаления.";
const wchar_t* const handoverFailedText =
    L"Не удалось начать удаление Tarnwick Launcher. Попробуйте ещё раз.";

struct Switches {
    bool silent = false;
    bool qa = false;
};

bool parseSwitches(wchar_t** args, int count, Switches& switches) {
    for (int i = 0; i < count; ++i) {
        if (sameIgnoringCase(args[i], L"/S"))
            switches.silent = true;
        else if (sameIgnoringCase(args[i], L"/QA"))
            switches.qa = true;
        else
            return false;
    }
    return true;
}

void tell(const Switches& switches, const wchar_t* text) {
    if (!switches.silent) MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONWARNING);
}

bool safeDirectory(const Text& directory) {
    return !directory.empty() && !isRoot(directory) && !reparseBelowRoot(directory);
}

// The two refusals, as an exit code (exitSuccess: go on): a directory that
// is not safe to remove from, and a launcher that runs from it.
int refusal(const Text& directory, const Switches& switches) {
    if (!safeDirectory(directory)) {
        tell(switches, unsafeText);
        return exitUnsafeDirectory;
    }
    if (launcherRunsFrom(directory)) {
        tell(switches, launcherRunningText);
        return exitLauncherRunning;
    }
    return exitSuccess;
}

int removeInstallation(const Text& directory, const Switches& switches) {
    // Checked again after the wait: the copy removes files only from a
    // directory that is safe at that moment, and a launcher may have been
    // started while the question was on the screen.
    if (const int refused = refusal(directory, switches); refused != exitSuccess) return refused;
    const ULONGLONG deadline = GetTickCount64() + 5000;
    const bool filesGone = removeInstalledFiles(directory, deadline);
    bool registrationGone = true;
    if (filesGone && !switches.qa && registrationBelongsTo(directory))
        registrationGone = removeShortcuts() && removeRegistration();
    const bool directoryDone = filesGone && removeEmptyDirectory(directory, deadline);
    const bool complete = filesGone && registrationGone && directoryDone;
    tell(switches, complete ? removedText : incompleteText);
    return complete ? exitSuccess : exitIncomplete;
}

// The copy in the temporary directory: "/HANDOVER <handle> <directory>"
// and the switches. The directory must already be in normal form, so the
// copy works on exactly what the original checked; it deletes nothing but
// the fixed names there, as an uninstaller placed in that directory would.
// A command line that is wrong is refused before the copy waits on
// whatever its handle number stands for.
int handedCopy(wchar_t** args, int count) {
    const Text self = modulePath();
    int code = exitUsage;
    HANDLE original = nullptr;
    Switches switches;
    if (count >= 3 && parseHandle(args[1], original) && parseSwitches(args + 3, count - 3, switches)) {
        const Text directory = args[2];
        if (directory.empty() || normalised(directory) != directory) {
            code = exitUsage;
        } else if (!safeDirectory(directory)) {
            tell(switches, unsafeText);
            code = exitUnsafeDirectory;
        } else {
            waitForOriginal(original);
            code = removeInstallation(directory, switches);
        }
    }
    if (!self.empty() && isHandedCopy(self)) removeSelfLater(self);
    return code;
}

int firstStage(wchar_t** args, int count) {
    Switches switches;
    if (!parseSwitches(args, count, switches)) return exitUsage;
    const Text self = modulePath();
    const Text directory = self.empty() ? Text() : normalised(parentOf(self));
    if (const int refused = refusal(directory, switches); refused != exitSuccess) return refused;
    if (!switches.silent &&
        MessageBoxW(nullptr, questionText, caption, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
        return exitCancelled;
    if (!startCopy(self, directory, switches.silent, switches.qa)) {
        tell(switches, handoverFailedText);
        return exitHandoverFailed;
    }
    return exitSuccess;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // The uninstaller runs beside the installation and from the temporary
    // directory: a DLL that the system loads by name later is looked for in
    // System32 only, never beside it.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (argc >= 2 && sameIgnoringCase(argv[1], handoverSwitch)) return handedCopy(argv + 1, argc - 1);
    return firstStage(argv + 1, argc - 1);
}
