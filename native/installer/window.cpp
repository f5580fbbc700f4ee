#include "window.h"

#include "entryFailure.h"
#include "installation.h"
#include "windowLayout.h"
#include "windowProc.h"

#include <commctrl.h>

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

// The window's texts as players know them; "&" marks the letter that Alt takes to the
// control (the labels' letter to the field after them), chosen so that no
// two controls shown at once share one.
void createControls(UI& ui) {
    control(ui, L"STATIC", L"Tarnwick Launcher", SS_NOPREFIX, {24, 22, 520, 28}, 0);
    control(ui, L"STATIC", L"Установщик скачает актуальную версию и проверит подпись пакета.",
            SS_NOPREFIX, {24, 56, 520, 40}, 0);
    control(ui, L"STATIC", L"&Папка установки:", 0, {24, 100, 520, 20}, 0);
    ui.dirEdit = control(ui, L"EDIT", ui.options.dir.c_str(),
                         WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, {24, 122, 420, 24}, idDirEdit);
    ui.browseButton = control(ui, L"BUTTON", L"&Обзор…", WS_TABSTOP, {455, 122, 90, 24}, idBrowse);
    ui.statusText =
        control(ui, L"STATIC", L"Готов к установке.", SS_NOPREFIX, {24, 161, 520, 36}, 0);
    ui.detailText =
        control(ui, L"STATIC", L"", SS_NOPREFIX, {24, 197, 520, 20}, idProgressDetail);
    ui.progressBar = control(ui, PROGRESS_CLASSW, L"", 0, {24, 222, 520, 18}, 0);
    ui.launchCheck = control(ui, L"BUTTON", L"&Запустить Tarnwick Launcher",
                             WS_TABSTOP | BS_AUTOCHECKBOX, {24, 252, 270, 24}, idLaunchCheck);
    // Starting the launcher is offered only after a successful install.
    SendMessageW(ui.launchCheck, BM_SETCHECK, BST_CHECKED, 0);
    ShowWindow(ui.launchCheck, SW_HIDE);
    ui.openButton = control(ui, L"BUTTON", L"От&крыть", WS_TABSTOP, {24, 286, 95, 28}, idOpen);
    ui.removeButton =
        control(ui, L"BUTTON", L"У&далить", WS_TABSTOP, {127, 286, 95, 28}, idRemove);

    const bool installed = launcherInstalled(ui.options.dir);
    if (!installed) {
        ShowWindow(ui.openButton, SW_HIDE);
        ShowWindow(ui.removeButton, SW_HIDE);
    }
    ui.installButton =
        control(ui, L"BUTTON", installed ? L"Пере&установить" : L"&Установить",
                WS_TABSTOP | BS_DEFPUSHBUTTON, {303, 286, 140, 28}, idInstall);
    ui.cancelButton =
        control(ui, L"BUTTON", L"О&тмена", WS_TABSTOP, {452, 286, 92, 28}, idCancel);
}

wchar_t upperCase(wchar_t letter) {
    return static_cast<wchar_t>(
        reinterpret_cast<ULONG_PTR>(CharUpperW(reinterpret_cast<LPWSTR>(letter))));
}

// An Alt letter as the control whose "&" it is spells it. The dialog
// navigation compares the two through the runtime's towupper, which under
// Wine changes Latin letters only: "п" would never find "&Папка", nor "Т"
// "О&тмена".
WPARAM spelledLetter(const UI& ui, WPARAM typed) {
    const wchar_t wanted = upperCase(static_cast<wchar_t>(typed));
    wchar_t text[64];
    for (const auto& [handle, place] : ui.placed) {
        const int length = GetWindowTextW(handle, text, 64);
        for (int i = 0; i + 1 < length; ++i) {
            if (text[i] != L'&') continue;
            if (text[i + 1] != L'&' && upperCase(text[i + 1]) == wanted) return text[i + 1];
            ++i;  // "&&" is a plain "&"
        }
    }
    return typed;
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
    WindowGuard guard{ui};

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    registerWindowClass(instance);
    // Created at its 96-DPI size, then sized for the DPI of the monitor
    // Windows put it on.
    const SIZE start = windowSizeFor(USER_DEFAULT_SCREEN_DPI);
    const HWND window = CreateWindowExW(windowExStyle, windowClass, L"Установка Tarnwick Launcher",
                                        windowStyle, CW_USEDEFAULT, CW_USEDEFAULT, start.cx,
                                        start.cy, nullptr, nullptr, instance, &ui);
    require(window != nullptr, codeLocal, "cannot create setup window");

    useFontFor(ui, windowDpi(window));
    createControls(ui);
    placeWindow(window, ui.dpi);
    // The keyboard's place is always shown, not only after a first Tab.
    SendMessageW(window, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
    ShowWindow(window, SW_SHOWNORMAL);
    SetFocus(ui.dirEdit);
    UpdateWindow(window);
    if (ui.options.update) begin(ui);

    MSG message{};
    BOOL got = 0;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        if (message.message == WM_SYSCHAR) message.wParam = spelledLetter(ui, message.wParam);
        if (!IsDialogMessageW(window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    if (ui.worker.joinable()) ui.worker.join();
    return got == 0 ? static_cast<int>(message.wParam) : codeLocal;
}
