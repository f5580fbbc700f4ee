/*
 * Checks which executable names count as the launcher and that closing launchers ends without an
 * error when none is left to close. The second close test starts a real process, lets it end and
 * passes its stale identifier on, as if the launcher had exited after being listed.
 */
#include "integrationClose.h"

#include "entryText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

TEST(LauncherImages, NamesCompareInAnyLetterCase) {
    for (const wchar_t* name : {L"Tarnwick Launcher.exe", L"TARNWICK LAUNCHER.EXE",
                                L"tarnwicklauncher.exe", L"TarnwickLauncher.EXE"})
        EXPECT_TRUE(isLauncherImage(name)) << utf8(name);
    for (const wchar_t* name : {L"Tarnwick Launcher.exe.old", L"TarnwickSetup.exe",
                                L"Tarnwick  Launcher.exe", L"launcher.exe", L""})
        EXPECT_FALSE(isLauncherImage(name)) << utf8(name);
}

TEST(GracefulClose, NoLauncherRunningReturnsAtOnce) {
    ScratchDir scratch;
    EXPECT_NO_THROW(gracefulClose(scratch.path()));
}

// The identifier of a process that has run and ended: what the snapshot
// lists for a launcher that exits before it is looked at.
DWORD endedProcessId() {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    // The command is a std::wstring because CreateProcessW may write into the command line it is
    // given, so a literal would not do.
    std::wstring command = L"\"" + std::wstring(system, length) + L"\\cmd.exe\" /c exit 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Zero stands for a failed start, and the caller asserts against it before using the
    // identifier.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process))
        return 0;
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return process.dwProcessId;
}

TEST(GracefulClose, ALauncherThatHasEndedSinceTheSnapshotIsNotRunning) {
    ScratchDir scratch;
    const DWORD gone = endedProcessId();
    ASSERT_NE(gone, 0u);
    EXPECT_NO_THROW(closeLaunchers(scratch.path(), {gone}));
}

}  // namespace
