// Handing control to the installed launcher or the installed uninstaller;
// neither is waited for.
#include "entryLaunch.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "installation.h"
#include "integrationClose.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

bool present(const Path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool execute(const Path& program, const std::wstring& parameters, const Path& dir) {
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", program.c_str(),
                                           parameters.empty() ? nullptr : parameters.c_str(),
                                           dir.c_str(), SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace

void startLauncher(const Options& options) {
    if (options.qa && env(L"TARNWICK_SETUP_NO_LAUNCH") == L"1") return;
    // The launcher must not take a handed package or an API override for
    // its own.
    unsetEnvironment({L"TARNWICK_SETUP_PAYLOAD", L"TARNWICK_SETUP_SIG", L"TARNWICK_SETUP_VERSION",
                      L"TARNWICK_SETUP_ARCH", L"TARNWICK_SETUP_API"});

    Path launcher = options.dir / launcherFileName;
    if (!present(launcher)) launcher = options.dir / oldLauncherFileName;
    require(present(launcher), codeLocal, "installed launcher missing");
    require(execute(launcher, L"", options.dir), codeLocal, "cannot start installed launcher");
    logEvent("launcher started: " + utf8Replacing(launcher.wstring()));
}

void restartLauncherAfterUpdate(const Options& options) {
    if (!present(options.dir / launcherFileName)) return;
    try {
        startLauncher(options);
    } catch (...) {
        // The update's own outcome is what the run reports.
    }
}

void uninstall(const Options& options) {
    gracefulClose(options.dir);
    const Path uninstaller = options.dir / uninstallerFileName;
    require(present(uninstaller), codeLocal, "uninstaller missing");
    std::wstring parameters = options.silent ? L"/S" : L"";
    if (options.qa) parameters += L" /QA";
    require(execute(uninstaller, parameters, options.dir), codeLocal, "cannot start uninstaller");
    logEvent("uninstaller started: " + utf8Replacing(uninstaller.wstring()) + " " +
             utf8Replacing(parameters));
}
