// Progress reporting against real controls; needs a display (the test
// harness runs these under Xvfb).
#include "windowProgress.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace {

// Builds an unshown top-level frame holding a real progress bar and a static status line, owned by
// the thread that runs the test. The tests hand the handles to progress and read the result back
// from the controls themselves.
class Controls : public ::testing::Test {
protected:
    HWND frame = nullptr;
    HWND bar = nullptr;
    HWND status = nullptr;

    void SetUp() override {
        // The progress bar class must be registered before a window of it can be created.
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
        InitCommonControlsEx(&controls);
        frame = CreateWindowExW(0, L"STATIC", L"frame", WS_OVERLAPPEDWINDOW, 0, 0, 400, 200,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(frame, nullptr) << "no display? " << GetLastError();
        bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 10, 10, 300, 20,
                              frame, nullptr, GetModuleHandleW(nullptr), nullptr);
        status = CreateWindowExW(0, L"STATIC", L"ready", WS_CHILD | WS_VISIBLE, 10, 40, 300, 20,
                                 frame, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(bar, nullptr);
        ASSERT_NE(status, nullptr);
    }

    void TearDown() override {
        // Destroying the frame destroys its children too. The check is needed because TearDown
        // also runs when SetUp stopped at an ASSERT.
        if (frame) DestroyWindow(frame);
    }

    int position() { return static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)); }
    int upper() { return static_cast<int>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0)); }
    std::wstring text() {
        wchar_t buffer[256] = {};
        GetWindowTextW(status, buffer, 256);
        return buffer;
    }
};

TEST_F(Controls, PositionAndStatusFollowTheFraction) {
    struct Case {
        uint64_t done;
        uint64_t total;
        int position;
        const wchar_t* text;
    };
    // Position and percentage are both cut off, not rounded: 2/3 gives 20000 and 66%. A total of 0
    // leaves the bar at 0 and the text without a percentage. In the last case 2147483647 * 30000 /
    // 2147483648 is just under 30000, hence 29999.
    const Case cases[] = {
        {0, 0, 0, L"Загрузка Tarnwick Launcher"},
        {5, 0, 0, L"Загрузка Tarnwick Launcher"},
        {1, 3, 10000, L"Загрузка Tarnwick Launcher: 33%"},
        {2, 3, 20000, L"Загрузка Tarnwick Launcher: 66%"},
        {1, 1, 30000, L"Загрузка Tarnwick Launcher: 100%"},
        {0, 2147483648ull, 0, L"Загрузка Tarnwick Launcher: 0%"},
        // a 2 GiB package: no overflow in the 64-bit products
        {2147483647ull, 2147483648ull, 29999, L"Загрузка Tarnwick Launcher: 99%"},
    };
    for (const Case& c : cases) {
        progress(c.done, c.total, bar, status);
        // A new progress bar runs from 0 to 100, so progress must have set this range itself.
        EXPECT_EQ(upper(), 30000);
        EXPECT_EQ(position(), c.position) << c.done << "/" << c.total;
        EXPECT_EQ(text(), c.text) << c.done << "/" << c.total;
    }
}

TEST_F(Controls, NothingIsCapped) {
    progress(3, 2, bar, status);
    EXPECT_EQ(text(), L"Загрузка Tarnwick Launcher: 150%");
    // The bar itself keeps its position inside its range.
    EXPECT_LE(position(), 30000);
}

TEST_F(Controls, NullHandlesSendNothing) {
    // Leaves a known half-way state; the calls after it may change just the control whose handle
    // they are given.
    progress(1, 2, bar, status);
    progress(1, 1, nullptr, nullptr);
    EXPECT_EQ(position(), 15000);
    EXPECT_EQ(text(), L"Загрузка Tarnwick Launcher: 50%");
    progress(1, 1, nullptr, status);
    EXPECT_EQ(position(), 15000);
    EXPECT_EQ(text(), L"Загрузка Tarnwick Launcher: 100%");
}

TEST_F(Controls, ADestroyedStatusLineOnlySkipsItsUpdate) {
    // Keeps the old handle value for the call below, while the member is cleared so that it no
    // longer names a destroyed window.
    HWND gone = status;
    DestroyWindow(status);
    status = nullptr;
    ASSERT_FALSE(IsWindow(gone));
    progress(1, 4, bar, gone);
    EXPECT_EQ(position(), 7500);
}

TEST_F(Controls, ReportsFromAnotherThreadReachTheControls) {
    // As in a window run: the worker's thread reports while the window's
    // thread pumps messages.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        progress(3, 4, bar, status);
        done = true;
    });
    const DWORD deadline = GetTickCount() + 10000;
    // A message sent to a window of another thread is handled when the owning thread looks for
    // messages, and the sender waits until then. Joining a sending worker without pumping first
    // would block both threads.
    while (!done && GetTickCount() < deadline) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(5);
    }
    worker.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(position(), 22500);
    EXPECT_EQ(text(), L"Загрузка Tarnwick Launcher: 75%");
}

// ---- the detail line ------------------------------------------------------------

// A status line and its detail line, siblings in one frame as in the setup
// window.
class DetailLine : public Controls {
protected:
    HWND detail = nullptr;

    void SetUp() override {
        Controls::SetUp();
        detail = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 10, 70, 300, 20, frame,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(8)),
                                 GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(detail, nullptr);
    }

    std::wstring detailText() {
        wchar_t buffer[256] = {};
        GetWindowTextW(detail, buffer, 256);
        return buffer;
    }
};

TEST_F(DetailLine, ADownloadShowsItsBytesTheStatusLineKeepsItsText) {
    const uint64_t total = 175112192;  // 167,0 МБ
    progress(73819750, total, bar, status);
    EXPECT_EQ(text(), L"Загрузка Tarnwick Launcher: 42%");
    // One report: no rate yet.
    EXPECT_EQ(detailText(), L"70,4 из 167,0 МБ");
}

TEST_F(DetailLine, TheWorkersLastReportAndASilentRunLeaveItAlone) {
    progress(1048576, 3145728, bar, status);
    EXPECT_EQ(detailText(), L"1,0 из 3,0 МБ");
    // The worker's own end: 1 of 1, not bytes.
    progress(1, 1, bar, status);
    EXPECT_EQ(text(), L"Загрузка Tarnwick Launcher: 100%");
    EXPECT_EQ(detailText(), L"1,0 из 3,0 МБ");
    // A status line without a detail line beside it (and no window at all).
    progress(2097152, 3145728, nullptr, nullptr);
    EXPECT_EQ(detailText(), L"1,0 из 3,0 МБ");
}

TEST(ProgressDetail, ShowsBytesRateAndTimeLeftInRussian) {
    const uint64_t mib = 1024 * 1024;
    struct Case {
        uint64_t done;
        uint64_t total;
        std::optional<double> rate;
        bool steady;
        const wchar_t* text;
    };
    const Case cases[] = {
        {73819750, 175112192, std::nullopt, false, L"70,4 из 167,0 МБ"},
        {73819750, 175112192, 11.8 * mib, false, L"70,4 из 167,0 МБ · 11,8 МБ/с"},
        {167 * mib - 9 * 11 * mib, 167 * mib, 11.0 * mib, true,
         L"68,0 из 167,0 МБ · 11,0 МБ/с · осталось 9 секунд"},
        {0, 0, std::nullopt, false, L"0,0 из 0,0 МБ"},
        {52429, 1048576, 512.0 * 1024, false, L"0,1 из 1,0 МБ · 512 КБ/с"},  // half a tenth up
        // Rounded to the nearest tenth and KiB; the time left rounded up.
        {0, 10 * mib, 1023.4 * 1024, true, L"0,0 из 10,0 МБ · 1023 КБ/с · осталось 11 секунд"},
        {0, 1024 * 1024, 1024.0 * 1024, true, L"0,0 из 1,0 МБ · 1,0 МБ/с · осталась 1 секунда"},
        {0, 2 * mib, 1.0 * mib, true, L"0,0 из 2,0 МБ · 1,0 МБ/с · осталось 2 секунды"},
        {0, 21 * mib, 1.0 * mib, true, L"0,0 из 21,0 МБ · 1,0 МБ/с · осталась 21 секунда"},
        {0, 12 * mib, 1.0 * mib, true, L"0,0 из 12,0 МБ · 1,0 МБ/с · осталось 12 секунд"},
        {0, 60 * mib, 1.0 * mib, true, L"0,0 из 60,0 МБ · 1,0 МБ/с · осталась 1 минута"},
        {0, 125 * mib, 1.0 * mib, true,
         L"0,0 из 125,0 МБ · 1,0 МБ/с · осталось 2 минуты 5 секунд"},
        {0, 331 * mib, 1.0 * mib, true,
         L"0,0 из 331,0 МБ · 1,0 МБ/с · осталось 5 минут 31 секунда"},
        // From ten minutes on, whole minutes rounded up.
        {0, 601 * mib, 1.0 * mib, true, L"0,0 из 601,0 МБ · 1,0 МБ/с · осталось 11 минут"},
        {0, 1260 * mib, 1.0 * mib, true, L"0,0 из 1260,0 МБ · 1,0 МБ/с · осталась 21 минута"},
        // Nothing left, or no rate to go by: no time left.
        {5 * mib, 5 * mib, 1.0 * mib, true, L"5,0 из 5,0 МБ · 1,0 МБ/с"},
        {0, 5 * mib, 0.0, true, L"0,0 из 5,0 МБ · 0 КБ/с"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progressDetail(c.done, c.total, c.rate, c.steady), c.text) << c.done;
}

TEST(TransferRates, TheRateIsTheLastSecondsOnly) {
    TransferRate rate;
    addSample(rate, 0, 0, 100000);
    EXPECT_FALSE(bytesPerSecond(rate));  // one report
    addSample(rate, 900, 900, 100000);
    EXPECT_FALSE(bytesPerSecond(rate));  // under a second
    addSample(rate, 1000, 1000, 100000);
    EXPECT_DOUBLE_EQ(*bytesPerSecond(rate), 1000.0);
    // A fast start no longer counts once it is more than a window back.
    for (uint64_t at = 1150; at <= 6000; at += 150)
        addSample(rate, at, 1000 + (at - 1000) * 4, 100000);
    EXPECT_NEAR(*bytesPerSecond(rate), 4000.0, 1.0);
}

TEST(TransferRates, SteadyOnlyOnceTheRateHasHeldForTheWholeWindow) {
    TransferRate rate;
    uint64_t at = 0;
    for (; at < rateWindowMs; at += 150) {
        addSample(rate, at, at * 10, 1000000);
        EXPECT_FALSE(steady(rate)) << at;
    }
    addSample(rate, at, at * 10, 1000000);
    EXPECT_TRUE(steady(rate));
    // A burst: the latest stretch runs at five times the window's rate.
    uint64_t done = at * 10;
    for (int i = 0; i < 10; ++i) {
        at += 150;
        done += 150 * 50;
        addSample(rate, at, done, 1000000);
    }
    EXPECT_FALSE(steady(rate));
    // A stall: nothing arrives for the latest stretch.
    TransferRate stalled;
    for (uint64_t t = 0; t <= 3000; t += 150) addSample(stalled, t, t * 10, 1000000);
    for (uint64_t t = 3150; t <= 4500; t += 150) addSample(stalled, t, 30000, 1000000);
    EXPECT_FALSE(steady(stalled));
}

TEST(TransferRates, ATransferThatStartsOverStartsItsRateOver) {
    TransferRate rate;
    for (uint64_t at = 0; at <= 3000; at += 150) addSample(rate, at, at * 10, 1000000);
    EXPECT_TRUE(steady(rate));
    // A new attempt from fewer bytes, or another transfer with its own total.
    addSample(rate, 3150, 500, 1000000);
    EXPECT_FALSE(bytesPerSecond(rate));
    EXPECT_FALSE(steady(rate));
    for (uint64_t at = 3300; at <= 6300; at += 150)
        addSample(rate, at, 500 + (at - 3150) * 10, 1000000);
    EXPECT_TRUE(steady(rate));
    addSample(rate, 6450, 64500, 2000000);
    EXPECT_FALSE(bytesPerSecond(rate));
}

}  // namespace
