// The record that the setup window shares with its background install, the
// control identifiers and the completion message between the two threads.
#pragma once

#include "entryOptions.h"

#include <windows.h>

#include <atomic>
#include <thread>

// The window run's record, shared by the window procedure and the
// background install. The main thread owns everything except result and
// launcherClosed, which the background thread writes; the join on the
// completion message orders those writes before every read.
struct UI {
    Options options;
    HWND window = nullptr;
    HWND dirEdit = nullptr;
    HWND statusText = nullptr;
    HWND progressBar = nullptr;
    HWND installButton = nullptr;
    HWND browseButton = nullptr;
    HWND cancelButton = nullptr;
    HWND openButton = nullptr;
    HWND removeButton = nullptr;
    HWND launchCheck = nullptr;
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
};
