// What the setup window does with its buttons: the folder picker, the start
// of an install on a background thread, and the outcome when that thread
// reports back.
#include "windowProc.h"

#include "entryFailure.h"
#include "entryInstall.h"
#include "entryLaunch.h"
#include "entryText.h"
#include "handles.h"
#include "owned.h"
#include "windowLayout.h"
#include "workerStaging.h"

#include <objbase.h>
#include <shobjidl.h>

#include <string>

namespace {

void warn(HWND owner, const std::wstring& text) {
    MessageBoxW(owner, text.c_str(), messageCaption, MB_ICONWARNING);
}

void pickFolder(UI& ui) {
    ComPtr<IFileDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileDialog, dialog.putVoid())))
        return;
    FILEOPENDIALOGOPTIONS flags = 0;
    dialog->GetOptions(&flags);
    dialog->SetOptions(flags | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
    if (FAILED(dialog->Show(ui.window))) return;

    ComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(item.put()))) return;
    TaskText path;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, path.put()))) return;
    // Only shown: the folder is checked when the install starts.
    SetWindowTextW(ui.dirEdit, path.get());
}

void backgroundInstall(UI* ui) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int code = codeLocal;
    try {
        code = install(ui->options, ui->progressBar, ui->statusText, &ui->launcherClosed);
    } catch (...) {
        // Whatever the orchestration raised, the window reports it as a
        // local failure.
        code = codeLocal;
    }
    ui->result = code;
    CoUninitialize();
    PostMessageW(ui->window, completionMessage, 0, 0);
}

void complete(UI& ui) {
    if (ui.worker.joinable()) ui.worker.join();
    ui.busy.exchange(false);
    ui.done = true;

    if (!ui.options.update) {
        const std::wstring status =
            ui.result == codeSuccess
                ? std::wstring(L"Tarnwick Launcher установлен. Данные пользователя сохранены.")
                : utf16(s3Error(ui.result));
        SetWindowTextW(ui.statusText, status.c_str());
        SetWindowTextW(ui.detailText, L"");
        EnableWindow(ui.installButton, TRUE);
        SetWindowTextW(ui.installButton, L"&Готово");
        ShowWindow(ui.launchCheck, ui.result == codeSuccess ? SW_SHOW : SW_HIDE);
        // Enter, Tab and Space go on from the one button left to press.
        SetFocus(ui.installButton);
        return;
    }

    // An update closes by itself; the launcher it closed comes back even when
    // the update failed, but one that it never closed (another setup holds
    // the folder and may be in the middle of its swap) is left alone.
    if (ui.launcherClosed) restartLauncherAfterUpdate(ui.options);
    if (ui.result != codeSuccess) warn(ui.window, utf16(s3Error(ui.result)));
    DestroyWindow(ui.window);
}

// Every control is disabled while an install runs, but Enter and Escape
// still arrive as commands 1 and 2 through the dialog navigation, and
// nothing may change what the background thread reads.
void command(UI& ui, int id) {
    if (ui.busy.load()) return;
    switch (id) {
    case idInstall:
        if (!ui.done) {
            begin(ui);
            return;
        }
        if (ui.result == codeSuccess &&
            SendMessageW(ui.launchCheck, BM_GETCHECK, 0, 0) == BST_CHECKED)
            startLauncher(ui.options);
        DestroyWindow(ui.window);
        return;
    case idCancel:
        DestroyWindow(ui.window);
        return;
    case idBrowse:
        pickFolder(ui);
        return;
    case idOpen:
        startLauncher(ui.options);
        DestroyWindow(ui.window);
        return;
    case idRemove:
        uninstall(ui.options);
        DestroyWindow(ui.window);
        return;
    }
}

// A plain window gives the keyboard to itself when it is activated again;
// the setup gives it back to the control that had it.
void keepFocus(UI& ui, bool active) {
    if (!active) {
        const HWND focus = GetFocus();
        ui.lastFocus = focus != nullptr && IsChild(ui.window, focus) ? focus : nullptr;
        return;
    }
    if (ui.lastFocus != nullptr && IsWindowEnabled(ui.lastFocus) && IsWindowVisible(ui.lastFocus))
        SetFocus(ui.lastFocus);
}

// As a dialog moves the keyboard: an edit field's text selected whole.
void moveFocus(UI& ui, HWND target) {
    if (target == nullptr || !IsChild(ui.window, target)) return;
    SetFocus(target);
    if (SendMessageW(target, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
        SendMessageW(target, EM_SETSEL, 0, -1);
}

}  // namespace

void begin(UI& ui) {
    std::wstring text(32768, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(ui.dirEdit, text.data(), 32768)));
    // A refused text leaves the directory of the run as it was: "Открыть"
    // and "Удалить" still work on it.
    const auto normal = normalInstallDirectory(Path(text));
    require(normal.has_value(), codeUsage, "choose a valid installation directory");
    rejectReparse(*normal);
    ui.options.dir = *normal;

    ui.busy.exchange(true);
    for (HWND control : {ui.installButton, ui.browseButton, ui.dirEdit, ui.cancelButton,
                         ui.openButton, ui.removeButton})
        EnableWindow(control, FALSE);
    SetWindowTextW(ui.statusText, L"Закрытие лаунчера и загрузка подписанного пакета…");
    ui.worker = std::thread(backgroundInstall, &ui);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    UI* ui = reinterpret_cast<UI*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
        ui = static_cast<UI*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        ui->window = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(ui));
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (ui == nullptr) return DefWindowProcW(window, message, wParam, lParam);

    try {
        switch (message) {
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            if (id < idInstall || id > idRemove) break;
            command(*ui, id);
            return 0;
        }
        case completionMessage:
            complete(*ui);
            return 0;
        case WM_CLOSE:
            if (!ui->busy.load()) DestroyWindow(window);
            return 0;
        case DM_GETDEFID:
            // Enter in the dialog navigation: the install button, whichever
            // control has the keyboard (but another push button).
            return MAKELRESULT(idInstall, DC_HASDEFID);
        case WM_ACTIVATE:
            keepFocus(*ui, LOWORD(wParam) != WA_INACTIVE);
            return 0;
        case WM_NEXTDLGCTL:
            // The dialog navigation takes a label's Alt letter to the field
            // after the label with this message, which only dialogs answer.
            moveFocus(*ui, LOWORD(lParam) != 0 ? reinterpret_cast<HWND>(wParam)
                                               : GetNextDlgTabItem(window, GetFocus(), wParam != 0));
            return 0;
        case WM_GETDPISCALEDSIZE: {
            const SIZE size = windowSizeFor(static_cast<UINT>(wParam));
            *reinterpret_cast<SIZE*>(lParam) = size;
            return TRUE;
        }
        case WM_DPICHANGED: {
            // Moved to a monitor of another DPI: Windows suggests the
            // rectangle, sized by WM_GETDPISCALEDSIZE above.
            layoutFor(*ui, HIWORD(wParam));
            const RECT& suggested = *reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(window, nullptr, suggested.left, suggested.top,
                         suggested.right - suggested.left, suggested.bottom - suggested.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_DESTROY:
            PostQuitMessage(ui->result);
            return 0;
        case WM_CTLCOLORSTATIC:
            // Labels and the check box sit on the window's own colour rather
            // than in grey bands; the edit field keeps its grey when disabled.
            if (reinterpret_cast<HWND>(lParam) == ui->dirEdit) break;
            SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
            SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        }
    } catch (const std::exception& error) {
        // A file-system error may carry a path in another encoding, and the
        // window procedure must not throw while it reports a failure.
        warn(window, utf16Replacing(error.what()));
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
