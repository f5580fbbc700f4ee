// The window's layout at other DPIs, and the move to a monitor of another
// DPI as Windows reports it; needs a display (the test harness runs these
// under Xvfb).
#include "windowLayout.h"

#include "windowProc.h"
#include "windowUi.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

constexpr wchar_t testClass[] = L"TarnwickLayoutTest";

RECT childRect(HWND child) {
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

LONG fontHeight(HWND control) {
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font,
               &font);
    return font.lfHeight < 0 ? -font.lfHeight : font.lfHeight;
}

// A window of the setup's own window procedure, with two controls of its
// layout: the one at the right edge of the folder row and one that touches
// the row under it.
class Layout : public ::testing::Test {
protected:
    UI ui;
    HWND browse = nullptr;
    HWND status = nullptr;
    HWND detail = nullptr;

    void SetUp() override {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = windowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = testClass;
        RegisterClassW(&windowClass);
        const SIZE size = windowSizeFor(96);
        CreateWindowExW(windowExStyle, testClass, L"layout", windowStyle, 0, 0, size.cx, size.cy,
                        nullptr, nullptr, GetModuleHandleW(nullptr), &ui);
        ASSERT_NE(ui.window, nullptr) << "no display? " << GetLastError();
        useFontFor(ui, 96);
        browse = control(ui, L"BUTTON", L"&Обзор…", WS_TABSTOP, {455, 122, 90, 24}, 3);
        status = control(ui, L"STATIC", L"Готов к установке.", 0, {24, 161, 520, 36}, 0);
        detail = control(ui, L"STATIC", L"", 0, {24, 197, 520, 20}, 8);
    }

    void TearDown() override {
        if (ui.window != nullptr) {
            SetWindowLongPtrW(ui.window, GWLP_USERDATA, 0);
            DestroyWindow(ui.window);
        }
    }
};

TEST_F(Layout, EveryEdgeScalesAndTouchingControlsStayApart) {
    const struct {
        UINT dpi;
        RECT browse;
        LONG statusBottom;
    } cases[] = {
        {96, {455, 122, 545, 146}, 197},
        {120, {569, 153, 681, 183}, 246},
        {144, {683, 183, 818, 219}, 296},
        {192, {910, 244, 1090, 292}, 394},
    };
    for (const auto& c : cases) {
        layoutFor(ui, c.dpi);
        const RECT seen = childRect(browse);
        EXPECT_EQ(seen.left, c.browse.left) << c.dpi;
        EXPECT_EQ(seen.top, c.browse.top) << c.dpi;
        EXPECT_EQ(seen.right, c.browse.right) << c.dpi;
        EXPECT_EQ(seen.bottom, c.browse.bottom) << c.dpi;
        // The status line and the detail line under it touch, never overlap.
        EXPECT_EQ(childRect(status).bottom, c.statusBottom) << c.dpi;
        EXPECT_EQ(childRect(detail).top, c.statusBottom) << c.dpi;
        EXPECT_EQ(ui.dpi, c.dpi);
    }
}

TEST_F(Layout, TheFontAndTheWindowGrowWithTheDpi) {
    layoutFor(ui, 96);
    const LONG at96 = fontHeight(status);
    ASSERT_GT(at96, 0);
    layoutFor(ui, 192);
    EXPECT_NEAR(fontHeight(status), 2 * at96, 1);
    EXPECT_EQ(fontHeight(browse), fontHeight(status));  // one font for all

    const SIZE small = windowSizeFor(96);
    EXPECT_EQ(small.cx, 580);
    EXPECT_EQ(small.cy, 365);
    const SIZE large = windowSizeFor(192);
    EXPECT_GT(large.cx, 2 * small.cx - 20);
    EXPECT_GT(large.cy, 2 * small.cy - 40);
}

TEST_F(Layout, AMoveToAMonitorOfAnotherDpiTakesWindowsSuggestion) {
    SIZE asked{};
    ASSERT_TRUE(SendMessageW(ui.window, WM_GETDPISCALEDSIZE, 144, reinterpret_cast<LPARAM>(&asked)));
    EXPECT_EQ(asked.cx, windowSizeFor(144).cx);
    EXPECT_EQ(asked.cy, windowSizeFor(144).cy);

    RECT suggested{100, 50, 100 + asked.cx, 50 + asked.cy};
    SendMessageW(ui.window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT window{};
    GetWindowRect(ui.window, &window);
    EXPECT_EQ(window.left, 100);
    EXPECT_EQ(window.top, 50);
    EXPECT_EQ(window.right - window.left, asked.cx);
    EXPECT_EQ(window.bottom - window.top, asked.cy);
    EXPECT_EQ(ui.dpi, 144u);
    EXPECT_EQ(childRect(browse).left, 683);
    EXPECT_EQ(childRect(detail).top, 296);
}

}  // namespace
