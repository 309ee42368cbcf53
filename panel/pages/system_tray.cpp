#include "panel/pages/system_tray.h"

#include <algorithm>

#include "panel/markup/zml_controller.h"
#include "panel/pages/handler.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/message_box_handler.h"
#include "panel/pages/ui_dialog.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_menu.h"
#include "platform/mfc/win_app.h"
#include "platform/win32user/winuser.h"

namespace {

constexpr UINT kDialogTemplate = 201;
// The popup keeps this far from the icon and from the screen's edges.
constexpr int kPopupGap = 2;

// The icon's menu: its markup in the skin folder, and the main window's command of each item.
constexpr const char16_t* kIconMenuPage = u"MenuTrayIcon";
const struct {
    const char16_t* item;
    UINT command;
} kIconMenuCommands[] = {{u"Configuration", kCommandRestore}, {u"Exit", kCommandExit}};

// The popup: a right click anywhere on it, once its controls have had the click, opens the
// page's shortcut menu at the pointer.
class CSystemTrayPopup : public CxSkinDialog {
public:
    using CxSkinDialog::CxSkinDialog;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        const LRESULT result = CxSkinDialog::WindowProc(message, wParam, lParam);
        if (message == WM_RBUTTONUP) {
            if (auto* page = dynamic_cast<CSystemTrayHandler*>(attachedHandler)) {
                POINT at = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
                CWnd::ClientToScreen(&at);
                page->ShowShortcutMenu(at);
            }
        }
        return result;
    }
    // Escape puts the popup away.
    bool OnDialogKey(UINT key) override {
        if (key != VK_ESCAPE)
            return CxSkinDialog::OnDialogKey(key);
        CWnd::ShowWindow(SW_HIDE);
        return true;
    }
};

}  // namespace

CSystemTray::CSystemTray() = default;

CSystemTray::~CSystemTray() {
    if (enabled && !hidden)
        Shell_NotifyIconW(NIM_DELETE, &iconData);
    ClosePopup();
    delete menu;
    menu = nullptr;
    if (m_hWnd != nullptr)
        DestroyWindow();
}

bool CSystemTray::Create(CWnd*, UINT callbackMessage, const std::u16string& tip, HICON icon) {
    if (!CreateEx(0, AfxRegisterWndClass(0), u"", WS_POPUP, 0, 0, 10, 10, nullptr, 0))
        return false;
    iconData = {};
    iconData.cbSize = sizeof(iconData);
    iconData.hWnd = m_hWnd;
    iconData.uID = kIconId;
    iconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    iconData.uCallbackMessage = callbackMessage;
    iconData.hIcon = icon;
    productTip = tip;
    SetTip(tip);
    taskbarCreated = RegisterWindowMessageW(u"TaskbarCreated");
    enabled = Shell_NotifyIconW(NIM_ADD, &iconData) ? 1 : 0;
    return enabled != 0;
}

void CSystemTray::SetTip(const std::u16string& text) {
    const size_t n = std::min<size_t>(text.size(), 127);
    std::copy(text.begin(), text.begin() + ptrdiff_t(n), iconData.szTip);
    iconData.szTip[n] = 0;
}

void CSystemTray::ShowConnectionLost(bool lost) {
    if (lost == connectionLost)
        return;
    connectionLost = lost;
    ShowTip();
    RefreshPopup();
}

void CSystemTray::ApplyLanguage(const std::u16string& productName) {
    productTip = productName;
    ShowTip();
}

void CSystemTray::ShowTip() {
    // The main window's line under the program's name; a hidden icon takes the tip when it is
    // added again.
    SetTip(connectionLost ? productTip + u"\n" + LocalizeText(u"ml_Main_ConnectionLost")
                          : productTip);
    if (enabled && !hidden)
        Shell_NotifyIconW(NIM_MODIFY, &iconData);
}

void CSystemTray::HideIcon() {
    if (hidden)
        return;
    // Not wanted either where no notification area took it: one that starts meanwhile does not
    // get it.
    if (enabled)
        Shell_NotifyIconW(NIM_DELETE, &iconData);
    hidden = 1;
}

void CSystemTray::ShowIcon() {
    if (!hidden)
        return;
    hidden = 0;
    enabled = Shell_NotifyIconW(NIM_ADD, &iconData) ? 1 : 0;
}

bool CSystemTray::InNotificationArea() {
    if (!enabled || hidden)
        return false;
    NOTIFYICONIDENTIFIER identifier = {};
    identifier.cbSize = sizeof(identifier);
    identifier.hWnd = m_hWnd;
    identifier.uID = kIconId;
    RECT at;
    return Shell_NotifyIconGetRect(&identifier, &at) == S_OK;
}

LRESULT CSystemTray::OnTrayNotify(UINT id, UINT mouseMessage) {
    if (id != kIconId)
        return 0;
    if (busy)
        return 1;
    busy = 1;
    switch (mouseMessage) {
        case WM_LBUTTONDOWN:
            clickArmed = 1;
            break;
        case WM_LBUTTONDBLCLK:
            if (popupTimer != 0) {
                KillTimer(kPopupTimer);
                popupTimer = 0;
            }
            clickArmed = 0;
            if (CWnd* main = AfxGetMainWnd()) {
                main->SendMessage(WM_COMMAND, kCommandRestore, 0);
                main->SetForegroundWindow();
            }
            break;
        case WM_LBUTTONUP:
            if (clickArmed) {
                clickArmed = 0;
                FindTrayIconRect(&iconRect, &taskbarEdge);
                popupTimer = SetTimer(kPopupTimer, kPopupDelayMs);
            }
            break;
        case WM_RBUTTONUP:
            ShowMenu();
            break;
        default:
            break;
    }
    busy = 0;
    return 1;
}

void CSystemTray::ShowMenu() {
    CWnd* main = AfxGetMainWnd();
    IZmlController* controller = GetPanelMarkupController();
    if (main == nullptr || controller == nullptr)
        return;
    delete menu;
    menu = new CxSkinMenu;
    menu->SetName(u"SystemTrayMenu");
    menu->listener = this;
    if (!menu->Create(kDialogTemplate, main)) {
        delete menu;
        menu = nullptr;
        return;
    }
    // A skin without the menu leaves it empty, and it does not open; the markup controller has
    // said why. Each item gives the main window the command it is named after.
    controller->LoadInto(SkinPagePath(kIconMenuPage), menu, nullptr);
    for (CxSkinMenuItem* item : menu->items)
        for (const auto& entry : kIconMenuCommands)
            if (item->name == entry.item)
                item->SetId(int(entry.command));
    main->SetForegroundWindow();
    POINT at = {};
    GetCursorPos(&at);
    FindTrayIconRect(&iconRect, &taskbarEdge);
    menu->SetTrackingAlign(taskbarEdge == 1 ? 2 : 1);
    menu->TrackPopup(at.x, at.y);
}

void CSystemTray::OnMenuCommand(const std::u16string&, int, const std::u16string& itemName) {
    // Only the commands the items are named after reach the main window: an item a skin adds
    // gives none.
    CWnd* main = AfxGetMainWnd();
    for (const auto& entry : kIconMenuCommands)
        if (itemName == entry.item && main != nullptr)
            main->PostMessage(WM_COMMAND, WPARAM(entry.command), 0);
}

void CSystemTray::ClosePopup() {
    if (popup == nullptr)
        return;
    CxSkinDialog* closing = popup;
    popup = nullptr;
    if (closing->m_hWnd != nullptr)
        closing->DestroyWindow();
    delete closing;
}

bool CSystemTray::PopupInUse() const {
    return popup != nullptr && popup->m_hWnd != nullptr && !::IsWindowEnabled(popup->m_hWnd);
}

void CSystemTray::RefreshPopup() {
    if (popup != nullptr && popup->attachedHandler != nullptr)
        popup->attachedHandler->Initialize();
}

void CSystemTray::ShowPopup() {
    if (popupTimer != 0) {
        KillTimer(kPopupTimer);
        popupTimer = 0;
    }
    // A click on the icon while the popup waits for an answer leaves it to its box.
    if (PopupInUse())
        return;
    ClosePopup();
    CWnd* main = AfxGetMainWnd();
    IZmlController* controller = GetPanelMarkupController();
    if (main == nullptr || controller == nullptr)
        return;
    auto* dialog = new CSystemTrayPopup(kDialogTemplate, main);
    dialog->modeless = 1;
    if (IHandler* handler = CreateHandlerByName(u"SystemTray")) {
        handler->SetRootPanel(dialog);
        dialog->attachedHandler = handler;
    }
    if (!dialog->Create(kDialogTemplate, main)) {
        delete dialog;
        return;
    }
    if (!controller->LoadInto(SkinPagePath(u"SystemTrayLClick"), dialog, nullptr)) {
        // A popup that cannot be built is dropped without a word.
        dialog->DestroyWindow();
        delete dialog;
        return;
    }
    if (dialog->attachedHandler != nullptr)
        dialog->attachedHandler->Initialize();
    popup = dialog;

    RECT r;
    dialog->CWnd::GetWindowRect(&r);
    const int width = r.right - r.left, height = r.bottom - r.top;
    int left = (iconRect.left + iconRect.right) / 2 - width / 2;
    const int top =
        taskbarEdge == 1 ? iconRect.bottom + kPopupGap : iconRect.top - kPopupGap - height;
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    if (left < 0)
        left = 1;
    else if (left + width > screenWidth)
        left = screenWidth - 1 - width;
    dialog->MoveWindow(left, top, width, height, FALSE);
    dialog->CWnd::ShowWindow(SW_SHOW);
    dialog->CLayerWnd::Invalidate(1);
}

bool CSystemTray::FindTrayIconRect(RECT* rect, int* edge) {
    NOTIFYICONIDENTIFIER identifier = {};
    identifier.cbSize = sizeof(identifier);
    identifier.hWnd = m_hWnd;
    identifier.uID = kIconId;
    RECT found;
    if (Shell_NotifyIconGetRect(&identifier, &found) != S_OK) {
        // The icon's place is not known: a small area at the pointer stands for it.
        POINT at = {};
        GetCursorPos(&at);
        found = RECT{at.x, at.y - 1, at.x + 2, at.y + 1};
    }
    *rect = found;
    // There is no taskbar window to measure here: the tray sits on the screen edge its icon is
    // nearest to (0 left, 1 top, 2 bottom, 3 right).
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    const int distances[4] = {found.left, found.top, height - found.bottom, width - found.right};
    *edge = int(std::min_element(distances, distances + 4) - distances);
    return true;
}

LRESULT CSystemTray::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == iconData.uCallbackMessage && message != 0)
        return OnTrayNotify(UINT(wParam), UINT(lParam));
    if (message == taskbarCreated && message != 0) {
        // A notification area started (a desktop's panel restarted, or started after the
        // program): the icon the panel shows is added to it.
        if (!hidden && Shell_NotifyIconW(NIM_ADD, &iconData))
            enabled = 1;
        return 0;
    }
    switch (message) {
        case kMsgCloseTrayPopups:
            if (PopupInUse())
                SetTimer(kCloseRetryTimer, kCloseRetryMs);
            else
                ClosePopup();
            return 0;
        case WM_TIMER:
            if (wParam == kPopupTimer) {
                ShowPopup();
                return 0;
            }
            if (wParam == kCloseRetryTimer) {
                KillTimer(kCloseRetryTimer);
                PostMessage(kMsgCloseTrayPopups, 0, 0);
                return 0;
            }
            break;
        case WM_DESTROY:
            ClosePopup();
            break;
        default:
            break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}
