/*
 * Builds the setup window with its controls and runs the message loop, whose end gives the exit
 * code. One UI record on runWindow's stack is shared by the window, which gets its address at
 * creation, by the control functions and by the worker thread. Window and worker must therefore
 * both be done with it before runWindow returns, also when an exception ends the run early. The
 * order is fixed: window class, window, controls, then the message loop, with an update begun just
 * before the loop.
 */
#include "window.h"

#include "entryFailure.h"
#include "installation.h"
#include "windowProc.h"

#include <commctrl.h>

// ui.window must already be set, as it becomes the parent. For a child window the menu argument
// carries the control's identifier.
HWND control(UI& ui, const wchar_t* className, const wchar_t* text, DWORD style, int x, int y,
             int width, int height, int id) {
    HWND handle = CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, x, y, width,
                                  height, ui.window,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                  GetModuleHandleW(nullptr), nullptr);
    // Without this message a control draws its text in the old system font.
    SendMessageW(handle, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                 TRUE);
    return handle;
}

namespace {

constexpr wchar_t windowClass[] = L"TarnwickSetupS3";

// Either file name, current or old, counts as installed; the check asks for existence and does not
// open the file.
bool launcherInstalled(const Path& dir) {
    for (const wchar_t* name : {launcherFileName, oldLauncherFileName})
        if (GetFileAttributesW((dir / name).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    return false;
}

void registerWindowClass(HINSTANCE instance) {
    WNDCLASSW windowClassRecord{};
    windowClassRecord.style = 0;
    windowClassRecord.lpfnWndProc = windowProc;
    windowClassRecord.hInstance = instance;
    windowClassRecord.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    windowClassRecord.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour used as a class brush is given as its index plus one, so that index 0 is not
    // mistaken for no brush.
    windowClassRecord.hbrBackground =
        reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    windowClassRecord.lpszClassName = windowClass;
    // Registering a class name twice in one process fails, so a second runWindow in the same
    // process would end here.
    requireWindows(RegisterClassW(&windowClassRecord) != 0, codeLocal,
                   "cannot register setup window");
}

void createControls(UI& ui) {
    control(ui, L"STATIC", L"Tarnwick Launcher", 0, 24, 22, 520, 28, 0);
    control(ui, L"STATIC", L"Установщик скачает актуальную версию и проверит подпись пакета.", 0,
            24, 56, 520, 40, 0);
    control(ui, L"STATIC", L"Папка установки:", 0, 24, 100, 520, 20, 0);
    ui.dirEdit = control(ui, L"EDIT", ui.options.dir.c_str(),
                         WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 24, 122, 420, 24, idDirEdit);
    ui.browseButton = control(ui, L"BUTTON", L"Обзор…", WS_TABSTOP, 455, 122, 90, 24, idBrowse);
    ui.statusText = control(ui, L"STATIC", L"Готов к установке.", 0, 24, 161, 520, 38, 0);
    ui.progressBar = control(ui, PROGRESS_CLASSW, L"", 0, 24, 202, 520, 18, 0);
    ui.launchCheck = control(ui, L"BUTTON", L"Запустить Tarnwick Launcher",
                             WS_TABSTOP | BS_AUTOCHECKBOX, 24, 232, 270, 24, idLaunchCheck);
    // Starting the launcher is offered only after a successful install.
    SendMessageW(ui.launchCheck, BM_SETCHECK, BST_CHECKED, 0);
    ShowWindow(ui.launchCheck, SW_HIDE);
    ui.openButton = control(ui, L"BUTTON", L"Открыть", WS_TABSTOP, 24, 266, 95, 28, idOpen);
    ui.removeButton = control(ui, L"BUTTON", L"Удалить", WS_TABSTOP, 127, 266, 95, 28, idRemove);

    const bool installed = launcherInstalled(ui.options.dir);
    // The two buttons are hidden rather than left out, so their handles exist and they can be
    // shown later.
    if (!installed) {
        ShowWindow(ui.openButton, SW_HIDE);
        ShowWindow(ui.removeButton, SW_HIDE);
    }
    ui.installButton = control(ui, L"BUTTON", installed ? L"Переустановить" : L"Установить",
                               WS_TABSTOP | BS_DEFPUSHBUTTON, 303, 266, 140, 28, idInstall);
    ui.cancelButton = control(ui, L"BUTTON", L"Отмена", WS_TABSTOP, 452, 266, 92, 28, idCancel);
}

// A window run that ends before its message loop (an update whose begin
// refuses the folder) must not leave the window pointing at a record that
// is going away, nor a thread running against it.
struct WindowGuard {
    UI& ui;
    ~WindowGuard() {
        if (ui.window != nullptr && IsWindow(ui.window)) {
            // The record is detached before the window is destroyed, because DestroyWindow sends
            // messages of its own and their handler must not find the record any more.
            SetWindowLongPtrW(ui.window, GWLP_USERDATA, 0);
            DestroyWindow(ui.window);
        }
        // Destroying a std::thread that is still joinable ends the process, so the worker is
        // waited for here.
        if (ui.worker.joinable()) ui.worker.join();
    }
};

}  // namespace

int runWindow(const Options& options) {
    // Only a window run draws a progress bar: the other runs do not load
    // the common controls at all.
    INITCOMMONCONTROLSEX controls{8, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    UI ui;
    ui.options = options;
    // Declared after ui and so destroyed before it: the guard still finds a live record on every
    // way out.
    WindowGuard guard{ui};

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    registerWindowClass(instance);
    // The style has neither a sizing border nor a maximize box, which is why the controls can keep
    // fixed coordinates.
    const HWND window = CreateWindowExW(
        WS_EX_DLGMODALFRAME, windowClass, L"Установка Tarnwick Launcher",
        WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT, CW_USEDEFAULT, 580, 345, nullptr,
        nullptr, instance, &ui);
    require(window != nullptr, codeLocal, "cannot create setup window");

    createControls(ui);
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    // The update starts only now, when the controls exist and the window has been painted.
    if (ui.options.update) begin(ui);

    MSG message{};
    BOOL got = 0;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        // IsDialogMessageW gives the window Tab navigation and Enter for the default button. What
        // it has handled must not be dispatched a second time.
        if (!IsDialogMessageW(window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    if (ui.worker.joinable()) ui.worker.join();
    // GetMessageW returns 0 for WM_QUIT, whose wParam is the exit code, and -1 for an error, which
    // becomes codeLocal.
    return got == 0 ? static_cast<int>(message.wParam) : codeLocal;
}
