#include "integrationClose.h"

#include "entryText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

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

}  // namespace
