// The panel's main window and its message hub. The application object runs it modally; its
// modal loop is the program's main message loop, and every other dialog of the panel nests its
// own loop on the same thread. It builds the "MainWindow" page with the main page handler,
// registers the callbacks of the outside libraries (which only post its private messages, from
// whatever thread they run on), keeps the list of open child dialogs, runs the refresh and
// balance timers and carries out the window commands (hide, minimise, restore, exit).
#pragma once

#include <string>
#include <vector>

#include "outside/qzhid/qzhid.h"
#include "panel/pages/ui_dialog.h"
#include "platform/win32user/mmsystem.h"

class CMainHandler;
class CSystemTray;

// The main dialog's private messages.
constexpr UINT kMsgVolumeEvent = 1074;
constexpr UINT kMsgShowSettingPage = 1124;
constexpr UINT kMsgDeviceRemoval = 1127;
constexpr UINT kMsgDeviceArrival = 1128;
constexpr UINT kMsgDefaultDeviceChanged = 1129;
constexpr UINT kMsgDeviceState = 1130;
constexpr UINT kMsgRefreshVolumePages = 1131;
constexpr UINT kMsgToneEnded = 1134;
constexpr UINT kMsgReshow = 1135;
constexpr UINT kMsgCloseTrayPopups = 1136;
constexpr UINT kMsgDeviceEvent512 = 1137;
constexpr UINT kMsgDeviceEvent1024 = 1138;
constexpr UINT kMsgDeviceEvent256 = 1139;
constexpr UINT kMsgDeviceEvent0 = 1140;
constexpr UINT kMsgIgnored = 1141;
// A headset button was handled on the button library's thread; the page refresh and the
// change report follow here.
constexpr UINT kMsgHidButtonHandled = 1142;
// The configuration library lost (wParam 0) or regained (1) its road to the driver.
constexpr UINT kMsgConnectionChanged = 1143;
// The skin's files had problems the user has not been told of yet (see
// CMainHandler::TellSkinProblems).
constexpr UINT kMsgSkinProblems = 1144;
constexpr UINT kMsgAppBar = 1174;

// {6994AD04-93EF-11D0-A3CC-00A0C9223196}: the system's class of audio device interfaces, whose
// device-change broadcasts tell the window of the headset's filters coming and going.
constexpr GUID kAudioInterfaceClass = {
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Its timers.
constexpr UINT_PTR kBalanceTimer = 1000;
constexpr UINT_PTR kRefreshTimer = 1234;
// The pause between a device arrival and its handling, as a timer so the window keeps running.
constexpr UINT_PTR kArrivalTimer = 1235;
// A quit asked while a box is open over the tray's popup waits for the box's loop to end.
constexpr UINT_PTR kQuitRetryTimer = 1236;
constexpr UINT kQuitRetryMs = 50;

class CLumivetDlg : public CUIDialog {
public:
    static constexpr UINT kTemplate = 102;
    // The program icon's resource id.
    static constexpr UINT kAppIconResource = 128;

    CLumivetDlg();
    ~CLumivetDlg() override;

    // The configuration library's device callback; any thread.
    static void OnDriverEvent(void* ignored, void* reserved, int type, int kind);
    // The button library's callback; its thread.
    static void OnHidButton(HidButtonRecord* record);

    // Posts the message unless a copy of it is already waiting for this window; any thread.
    void PostCoalesced(UINT message, WPARAM wParam);
    void ApplyStartFlags(int flags);
    void ShowTrayIcon(bool show);
    // After a language switch: the tray icon's tip in the new language.
    void ApplyLanguageToTray();
    bool IsDialogOpen(const std::u16string& dialogName);
    void CloseChildDialogs();
    void CloseAsioWindows();
    void Quit();
    void OnDeviceArrivalOrRemoval(bool arrival);
    void Reshow() override;

    void AddOpenDialog(CUIDialog* dialog) override;
    void RemoveOpenDialog(CUIDialog* dialog) override;

    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnCancel() override;
    // The main window keeps Enter and Escape for its controls: neither closes it.
    bool OnDialogKey(UINT key) override { return CxSkinDialog::OnDialogKey(key); }

    // The attached main page handler; null when none.
    CMainHandler* MainHandler();

    // Whether the tray icon is there to bring a hidden window back.
    bool TrayIconShown() const;

    // Systems before Vista tell volume changes only through the mixer and the headset's audio
    // interfaces only to windows registered for them: mixer 0 is (re)opened with this window as
    // its callback window, and this window registered for audio device interfaces. False, and a
    // plain box for a registration, when that fails.
    bool OpenMixerNotifications();
    bool RegisterAudioInterfaceNotification();

    std::vector<CUIDialog*> openDialogs;
    HICON appIcon = nullptr;
    UINT trayMessage = 0;
    HICON trayIcon = nullptr;
    HMIXER mixer = nullptr;                   // open only before Vista
    HDEVNOTIFY deviceNotification = nullptr;  // only before Vista
    CSystemTray* tray = nullptr;
    UINT_PTR refreshTimer = 0;
    UINT_PTR balanceTimer = 0;
    DWORD lastVolumeEventTick = 0;
    int32_t fullScreenActive = 0;

private:
    // Handles one of the private messages or commands; false when it is not one.
    bool OnPrivateMessage(UINT message, WPARAM wParam);
    bool OnWindowCommand(UINT command);
    // Tells the user when the shell could not start a program a shortcut names.
    void SayWhenNotLaunched(HINSTANCE result);
    void OnActivateMessage(WPARAM flags);
    // The main handler, status panel and profile panel read the device again.
    void RefreshSidePanels(bool redraw);
    void HideToTray();
    // Minimises the window where the display keeps it (a window manager's task bar); where
    // nothing does, it goes to the tray when one holds the icon, else it stays shown.
    void Minimize();
    // A window hidden to a notification area that has ended since is shown: nothing is left to
    // click to bring it back.
    void ShowWhenTrayIsGone();
    // Hides to the tray when the settings keep a tray icon and one is there, else ends.
    void CloseOrHide();
    // The mixer and the registration go with the window; each is let go once.
    void CloseMixerNotifications();
};

// The panel's process-wide state of the main dialog: set once Quit starts; device events are
// ignored from then on.
bool IsPanelQuitting();
