// The panel's icon in the notification area: an invisible window of its own that receives the
// icon's mouse actions. A single left click opens the small skinned popup "SystemTrayLClick"
// beside the icon (after the double-click time has passed without a second click), a double
// click brings the main window back, a right click opens the two-item menu (configuration,
// exit) whose commands go to the main window. Where no notification area takes the icon,
// nothing is shown and `enabled` stays 0, until a notification area starts and takes it.
#pragma once

#include <string>

#include "panel/skin/event_listener_interfaces.h"
#include "platform/mfc/wnd.h"
#include "platform/win32user/shellapi.h"

class CxSkinDialog;
class CxSkinMenu;

class CSystemTray : public CWnd, public IxSkinMenuListener {
public:
    // The icon's id, which is also the id of its menu.
    static constexpr UINT kIconId = 484;
    static constexpr UINT_PTR kPopupTimer = 3456;
    static constexpr UINT kPopupDelayMs = 300;
    // While a box is open over the popup, a close asked of it waits this long to be tried again.
    static constexpr UINT_PTR kCloseRetryTimer = 3457;
    static constexpr UINT kCloseRetryMs = 250;

    CSystemTray();
    // Deletes the icon when it was added, closes the popup and the menu, destroys the window.
    ~CSystemTray() override;

    // Creates the invisible window and adds the icon; the result is whether the notification
    // area took it (the owner is not used: the icon's window has none).
    bool Create(CWnd* owner, UINT callbackMessage, const std::u16string& tip, HICON icon);
    // Deletes the icon from the notification area (hidden = 1) or adds it again.
    void HideIcon();
    void ShowIcon();
    // Whether a notification area holds the shown icon now, where a user can click it (the one
    // that took it may have ended since).
    bool InNotificationArea();

    // The icon's callback: id and mouse message; 1 when handled.
    LRESULT OnTrayNotify(UINT id, UINT mouseMessage);
    void ShowPopup();
    // The open popup shows the device's state again (a volume or mute changed anywhere).
    void RefreshPopup();
    // While the configuration library cannot reach the headset's driver (it tries again by
    // itself), the icon's tip says so under the program's name and the popup says it in place of
    // the speaker's state; once the driver is back both are as before.
    void ShowConnectionLost(bool lost);
    // The language changed: the tip is the program's name in it (and, while the driver is out of
    // reach, the line that says so).
    void ApplyLanguage(const std::u16string& productName);
    // Where the icon is, and the edge of the screen the tray sits on: 0 left, 1 top, 2 bottom,
    // 3 right. False when the notification area does not say where its icon is.
    bool FindTrayIconRect(RECT* rect, int* edge);
    // A message box is open over the popup (its page asked something): the box's loop runs inside
    // the popup's page, so the popup stays until the box is answered or closed.
    bool PopupInUse() const;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // IxSkinMenuListener: the menu's command goes to the main window.
    void OnMenuShow(const std::u16string&, int) override {}
    void OnMenuCommand(const std::u16string& menuName, int itemId,
                       const std::u16string& itemName) override;

    int32_t enabled = 0;
    int32_t hidden = 0;
    NOTIFYICONDATAW iconData = {};
    UINT_PTR popupTimer = 0;
    int32_t clickArmed = 0;
    int32_t defaultItem = 0;
    int32_t defaultByPosition = 1;
    CxSkinDialog* popup = nullptr;
    int32_t busy = 0;
    RECT iconRect = {};
    int32_t taskbarEdge = 3;
    // The tip the icon was created with: the program's name.
    std::u16string productTip;
    // The right-click menu while it is open.
    CxSkinMenu* menu = nullptr;
    bool connectionLost = false;
    // The shell's message that a notification area (re)started and holds no icon of ours.
    UINT taskbarCreated = 0;

private:
    // Puts the text into iconData's tip, cut to what the shell keeps.
    void SetTip(const std::u16string& text);
    // The tip as the connection stands, given to the shell where the icon is shown.
    void ShowTip();
    void ClosePopup();
    void ShowMenu();
};
