// Setup window: the window with its controls, the window procedure with the
// background install, and the progress reporting.
#pragma once

#include "entry.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <thread>

// Shows how far the install is on the two controls; null or dead handles are
// skipped, and a hung window costs at most two seconds a message.
void progress(uint64_t done, uint64_t total, HWND progressWindow, HWND statusWindow);

// The window run's record, shared by the window procedure and the
// background install. The main thread owns everything except result, which
// the background thread writes once; the join on the completion message
// orders that write before every read.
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

// One child control of the setup window in the default GUI font.
HWND control(UI& ui, const wchar_t* className, const wchar_t* text, DWORD style, int x, int y,
             int width, int height, int id);

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Starts the install with the folder of the edit field: raises Failure 64 or
// 5 for a folder it refuses, before anything is disabled or started.
void begin(UI& ui);

// The window run: the setup window and its message loop; returns the
// process exit code.
int runWindow(const Options& options);
