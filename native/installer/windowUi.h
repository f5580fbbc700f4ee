// The record that the setup window shares with its background install, the
// control identifiers and the completion message between the two threads.
#pragma once

#include "entryOptions.h"
#include "owned.h"

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

// Fonts the window makes for its DPI.
struct FontCloser {
    static HFONT none() { return nullptr; }
    static bool valid(HFONT font) { return font != nullptr; }
    static void close(HFONT font) { DeleteObject(font); }
};
using FontHandle = Owned<HFONT, FontCloser>;

// A control's place in the layout, in pixels of a 96-DPI screen; the
// window scales it to the DPI of the monitor it is on.
struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The window run's record, shared by the window procedure and the
// background install. The main thread owns everything except result and
// launcherClosed, which the background thread writes; the join on the
// completion message orders those writes before every read.
struct UI {
    Options options;
    HWND window = nullptr;
    HWND dirEdit = nullptr;
    HWND statusText = nullptr;
    HWND detailText = nullptr;
    HWND progressBar = nullptr;
    HWND installButton = nullptr;
    HWND browseButton = nullptr;
    HWND cancelButton = nullptr;
    HWND openButton = nullptr;
    HWND removeButton = nullptr;
    HWND launchCheck = nullptr;
    // Every control with its place, in the order of creation, and the font
    // they share, made for dpi.
    std::vector<std::pair<HWND, Box>> placed;
    FontHandle font;
    UINT dpi = 96;
    // The control that had the keyboard when the window last lost it (to
    // the folder picker, a message box, another program), given it back.
    HWND lastFocus = nullptr;
    std::thread worker;
    std::atomic<bool> busy{false};
    int result = 0;
    // Set once the install has taken the folder's lock and closed the
    // launcher that ran from it.
    bool launcherClosed = false;
    bool done = false;
};

// Posted by the background install to the setup window when it has ended.
constexpr UINT completionMessage = WM_APP + 1;

// Control identifiers; 1 and 2 are what Enter and Escape send.
enum : int {
    idInstall = 1,
    idCancel = 2,
    idBrowse = 3,
    idOpen = 4,
    idRemove = 5,
    idDirEdit = 6,
    idLaunchCheck = 7,
    // The line under the status line that tells the bytes, the rate and
    // the time left of a download (windowProgress finds it by this).
    idProgressDetail = 8,
};
