#include "entry.h"

#include "entryCommandLine.h"
#include "entryFailure.h"
#include "entryInstall.h"
#include "entryLog.h"
#include "entryLaunch.h"
#include "entryText.h"
#include "installation.h"
#include "releaseProxy.h"
#include "releaseVersion.h"
#include "window.h"
#include "workerStaging.h"

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <string>
#include <vector>

void archContract() {
    struct Contract {
        const char* name;
        uint16_t nativeMachine;
        uint32_t build;
        std::vector<std::string> expected;
    };
    const Contract contracts[] = {
        {"AMD64 contract", IMAGE_FILE_MACHINE_AMD64, 19045, {"amd64"}},
        {"Windows 10 ARM64 contract", IMAGE_FILE_MACHINE_ARM64, 21999, {"arm64"}},
        {"Windows 11 ARM64 contract", IMAGE_FILE_MACHINE_ARM64, 22000, {"arm64", "amd64"}},
    };
    for (const Contract& contract : contracts) {
        std::vector<std::string> actual;
        try {
            actual = hostArchesFor(contract.nativeMachine, contract.build);
        } catch (const Failure&) {
            // A rule that refuses a supported reference host breaks its
            // contract just as a wrong list does.
        }
        if (actual != contract.expected) throw Failure(codeLocal, contract.name);
    }
}

namespace {

void showMessage(const std::string& text) {
    MessageBoxW(nullptr, utf16(text).c_str(), messageCaption, MB_ICONWARNING);
}

// The raw bytes go straight to the standard output handle: the C runtime's
// text mode would turn the line feed into CR LF.
void writeStandardOutput(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int silentInstall(const Options& options) {
    bool launcherClosed = false;
    int code = codeLocal;
    try {
        code = install(options, nullptr, nullptr, &launcherClosed);
    } catch (...) {
        // A failure after the launcher was closed for the update brings it
        // back as a returned code does; one before (the lock) leaves alone a
        // launcher that another setup may be updating.
        if (options.update && launcherClosed) restartLauncherAfterUpdate(options);
        throw;
    }
    if (code == codeSuccess) {
        startLauncher(options);
        return codeSuccess;
    }
    if (options.update) restartLauncherAfterUpdate(options);
    return code;
}

std::string modeOf(const Options& options) {
    if (options.uninstallMode) return "uninstall";
    std::string mode = options.silent ? "silent" : "window";
    if (options.update) mode += " update";
    if (options.qa) mode += " qa";
    return mode;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

int runCommandLine(int argc, wchar_t** argv, bool& silentTakesEffect) {
    if (argc == 2 && std::wstring(argv[1]) == L"arch-contract") {
        archContract();
        return codeSuccess;
    }
    if (argc == 2 && std::wstring(argv[1]) == L"version") {
        writeStandardOutput(std::string(setupGeneration) + "\n");
        return codeSuccess;
    }
    // The setup's own child for a proxy look-up (releaseProxy): it prints
    // one route and changes nothing.
    if (argc == 4 && std::wstring(argv[1]) == L"proxy-lookup")
        return proxyLookupMain(argv[2], argv[3]);
    startLog();
    logEvent(std::string("start: setup ") + setupGeneration + ", command line " +
             utf8Replacing(GetCommandLineW()));

    Options options;
    options.dir = defaultInstallDirectory();
    parseSwitches(std::vector<std::wstring>(argv + 1, argv + argc), GetCommandLineW(), options);
    options.dir = checkedInstallDirectory(options.dir);
    rejectReparse(options.dir);
    cleanEnvironment(options);
    silentTakesEffect = options.silent;
    // A host the setup does not support ends the run here, before anything
    // is changed.
    const std::vector<std::string> arches = hostArches();

    logEvent("mode " + modeOf(options) + ", directory " + utf8Replacing(options.dir.wstring()) +
             ", host " + joined(arches) + ", Windows " + windowsVersion());
    if (options.uninstallMode) {
        uninstall(options);
        return codeSuccess;
    }
    if (options.silent) return silentInstall(options);
    return runWindow(options);
}

}  // namespace

int setupMain(int argc, wchar_t** argv) {
    const uint64_t started = tick();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    const int exitCode = failureBoundary(
        [&](bool& silentTakesEffect) { return runCommandLine(argc, argv, silentTakesEffect); },
        showMessage);
    CoUninitialize();
    logEvent("end: exit code " + std::to_string(exitCode) + " after " +
             std::to_string(millisecondsSince(started)) + " ms");
    stopLog();
    return exitCode;
}

int failureBoundary(const std::function<int(bool& silentTakesEffect)>& run,
                    const std::function<void(const std::string& text)>& show) {
    // Silent mode takes effect for message boxes only once start-up is done;
    // until then every failure is shown.
    bool silentTakesEffect = false;
    try {
        return run(silentTakesEffect);
    } catch (const Failure& failure) {
        logFailure("run", failure);
        if (!silentTakesEffect) show(s3Error(failure.code));
        return failure.code;
    } catch (const std::exception& error) {
        logFailure("run", error);
        if (!silentTakesEffect) show(genericFailureText);
        return codeLocal;
    }
}
