// Progress reporting against real controls; needs a display (the test
// harness runs these under Xvfb).
#include "windowProgress.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <atomic>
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

}  // namespace
