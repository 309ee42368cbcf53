#include "panel/pages/main_dialog.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "panel/markup/zml_controller.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/page_link_interfaces.h"
#include "panel/pages/system_tray.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/channel_balance.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/skin_utilities.h"
#include "platform/common/printf_engine.h"
#include "platform/mfc/win_app.h"
#include "platform/win32/last_error.h"
#include "platform/win32/user_clock.h"
#include "platform/win32user/dbt.h"
#include "platform/win32user/device_notification.h"
#include "platform/win32user/shellapi.h"
#include "platform/win32user/window_registry.h"
#include "platform/win32user/winuser.h"

namespace {

std::atomic<bool> g_quitting{false};
std::atomic<bool> g_pendingRefresh{false};
// The dialog the outside libraries' callbacks post to; null while none runs.
std::atomic<CLumivetDlg*> g_mainDialog{nullptr};
// The start's welcome is posted and not opened yet. The skin's problems wait for it: it closes
// the boxes open under it, and a box closed unseen would leave the user no reason for what is
// missing. They are told once the welcome is closed.
bool g_welcomeComing = false;

// The main window was hidden when the last headset went while no tray icon was there to bring it
// back (no notification area, or the icon turned off): it comes back with the headset.
bool g_hiddenUntilHeadsetReturns = false;
// The button library's notify function, stored by the binding when the button device starts.
void* g_buttonNotify = nullptr;
// The system's message for audio devices that came or went; registered only before Vista.
std::atomic<UINT> g_winmmDeviceChangeMessage{0};

// Which coalesced messages wait in the queue. Callers run on any thread, and a queue can only be
// searched by its own thread, so the mark is kept here and cleared when the message is handled.
std::mutex g_queuedLock;
std::set<UINT> g_queued;

// Property names of headset buttons handled on the button thread, for the window's thread.
std::mutex g_buttonLock;
std::vector<std::u16string> g_buttonNames;

constexpr int kAppBarFullScreen = 2;
constexpr DWORD kBalanceDelayMs = 501;
constexpr UINT kBalanceTimerMs = 500;
constexpr UINT kRefreshTimerMs = 500;
constexpr UINT kArrivalDelayMs = 500;
// How far off the screen a minimised window is put.
constexpr LONG kMinimisedOffset = 10000;

CLumivetApp* App() {
    return GetLumivetApp();
}

// Whether a device-change broadcast names an audio interface of a headset the panel serves: its
// link carries the headset's vendor and product ids as "vid_xxxx" and "pid_xxxx" (in any case). The
// record comes from outside the panel, so its size bounds every read of it.
bool IsHeadsetAudioInterface(LPARAM lParam) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header == nullptr || header->dbch_size < sizeof(DEV_BROADCAST_HDR) ||
        header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return false;
    constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (header->dbch_size < kNameOffset)
        return false;
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    if (!IsEqualGUID(record->dbcc_classguid, kAudioInterfaceClass))
        return false;
    const size_t chars = (header->dbch_size - kNameOffset) / sizeof(WCHAR);
    std::u16string name(record->dbcc_name, chars);
    name.resize(std::char_traits<char16_t>::length(name.c_str()));
    for (char16_t& c : name)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return CDriverInstance::IsServedDeviceText(name);
}

AppSettings* Settings() {
    CLumivetApp* app = App();
    return app ? app->settings.get() : nullptr;
}

bool IsBeforeVista() {
    CLumivetApp* app = App();
    return app != nullptr && app->isVistaOrLater == 0;
}

void ForgetQueued(UINT message) {
    std::lock_guard<std::mutex> hold(g_queuedLock);
    g_queued.erase(message);
}

}  // namespace

bool IsPanelQuitting() {
    return g_quitting.load();
}

CLumivetDlg::CLumivetDlg() : CUIDialog(kTemplate, nullptr) {
    appIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(kAppIconResource));
    const std::u16string trayIconPath = GetSkinFolder() + u"Main\\SystemTray.ico";
    trayIcon = static_cast<HICON>(
        LoadImageW(nullptr, trayIconPath.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE));
    if (trayIcon == nullptr)
        trayIcon = appIcon;
    trayMessage = RegisterWindowMessageW(u"Pelquor tray notification");
}

CLumivetDlg::~CLumivetDlg() {
    CLumivetDlg* self = this;
    g_mainDialog.compare_exchange_strong(self, nullptr);
    g_buttonNotify = nullptr;
    delete tray;
    tray = nullptr;
    if (trayIcon != nullptr && trayIcon != appIcon)
        DestroyIcon(trayIcon);
}

bool CLumivetDlg::TrayIconShown() const {
    return tray != nullptr && tray->enabled && !tray->hidden;
}

bool CLumivetDlg::OpenMixerNotifications() {
    if (mixer != nullptr) {
        mixerClose(mixer);
        mixer = nullptr;
    }
    if (mixerGetNumDevs() == 0)
        return false;
    if (mixerOpen(&mixer, 0, reinterpret_cast<DWORD_PTR>(m_hWnd), 0, CALLBACK_WINDOW) !=
        MMSYSERR_NOERROR) {
        mixer = nullptr;
        return false;
    }
    MIXERCAPSW caps{};
    return mixerGetDevCapsW(reinterpret_cast<UINT_PTR>(mixer), &caps, sizeof(caps)) ==
           MMSYSERR_NOERROR;
}

bool CLumivetDlg::RegisterAudioInterfaceNotification() {
    if (deviceNotification != nullptr) {
        UnregisterDeviceNotification(deviceNotification);
        deviceNotification = nullptr;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kAudioInterfaceClass;
    deviceNotification = RegisterDeviceNotificationW(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (deviceNotification != nullptr)
        return true;
    const std::u16string text =
        plat::FormatWide(u"RegisterDeviceNotification failed: %d\n", int(GetLastError()));
    MessageBoxW(m_hWnd, text.c_str(), u"Registration", MB_OK);
    return false;
}

void CLumivetDlg::CloseMixerNotifications() {
    if (mixer != nullptr)
        mixerClose(mixer);
    mixer = nullptr;
    if (deviceNotification != nullptr)
        UnregisterDeviceNotification(deviceNotification);
    deviceNotification = nullptr;
}

CMainHandler* CLumivetDlg::MainHandler() {
    return dynamic_cast<CMainHandler*>(
        static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(attachedHandler)));
}

void CLumivetDlg::OnDriverEvent(void*, void*, int type, int kind) {
    CLumivetDlg* dialog = g_mainDialog.load();
    if (g_quitting.load() || dialog == nullptr)
        return;
    switch (type) {
        case 0:
        case 1:
        case 2:
            dialog->PostMessage(kMsgVolumeEvent, kMsgRefreshVolumePages, 0);
            return;
        case 5:
        case 14:
            return;
        case 8:
            dialog->PostCoalesced(kMsgToneEnded, 0);
            return;
        case 12:
        case 13:
            dialog->PostCoalesced(kMsgDeviceState, 0);
            g_pendingRefresh = true;
            return;
        case kVornaEventConnection:
            // Posted plainly, so that a loss and a return arrive in their order; the return is
            // followed by a device arrival, which lists the device and reads the pages again.
            dialog->PostMessage(kMsgConnectionChanged, kind == kVornaConnectionRestored ? 1 : 0, 0);
            return;
        default:
            break;
    }
    switch (kind) {
        case 0:
            dialog->PostCoalesced(kMsgDeviceEvent0, 0);
            break;
        case 1:
        case 16:
            dialog->PostCoalesced(kMsgDeviceArrival, 0);
            break;
        case 2:
        case 4:
        case 8:
        case 32: {
            CLumivetApp* app = App();
            const bool win7 = app != nullptr && app->isWin7OrLater != 0;
            dialog->PostCoalesced(kMsgDeviceRemoval, win7 && (kind == 4 || kind == 32) ? 0 : 1);
            break;
        }
        case 64:
            dialog->PostCoalesced(kMsgDefaultDeviceChanged, 0);
            break;
        case 128:
            dialog->PostCoalesced(kMsgDeviceState, 0);
            g_pendingRefresh = true;
            break;
        case 256:
            dialog->PostCoalesced(kMsgDeviceEvent256, 0);
            break;
        case 512:
            dialog->PostCoalesced(kMsgDeviceEvent512, 0);
            break;
        case 1024:
            dialog->PostCoalesced(kMsgDeviceEvent1024, 0);
            break;
        default:
            break;
    }
}

void CLumivetDlg::OnHidButton(HidButtonRecord* record) {
    IDriverInstance* driver = GetDriverInstance();
    CLumivetDlg* dialog = g_mainDialog.load();
    if (record == nullptr || driver == nullptr || dialog == nullptr || g_quitting.load())
        return;
    int32_t type = 0;
    uint32_t flow = 0;
    std::u16string property;
    driver->MapHidButton(record, &type, &flow, &property);
    int32_t state = 0;
    driver->ToggleButtonFeature(type, flow, property, &state, 1);
    if (record->hasState) {
        record->state = state == 1 ? 1 : 0;
        if (auto notify = reinterpret_cast<HidNotifyFunction>(g_buttonNotify))
            notify(record, 0);
    }
    // The pages live on the window's thread: they hear of the change there.
    {
        std::lock_guard<std::mutex> hold(g_buttonLock);
        g_buttonNames.push_back(property);
    }
    dialog->PostMessage(kMsgHidButtonHandled, 0, 0);
}

void CLumivetDlg::PostCoalesced(UINT message, WPARAM wParam) {
    {
        std::lock_guard<std::mutex> hold(g_queuedLock);
        if (!g_queued.insert(message).second)
            return;
    }
    if (m_hWnd == nullptr || !PostMessage(message, wParam, 0))
        ForgetQueued(message);
}

void CLumivetDlg::AddOpenDialog(CUIDialog* dialog) {
    openDialogs.push_back(dialog);
}

void CLumivetDlg::RemoveOpenDialog(CUIDialog* dialog) {
    const auto found = std::find(openDialogs.begin(), openDialogs.end(), dialog);
    if (found != openDialogs.end())
        openDialogs.erase(found);
}

bool CLumivetDlg::IsDialogOpen(const std::u16string& dialogName) {
    if (dialogName.empty())
        return false;
    for (CUIDialog* dialog : openDialogs)
        if (dialog->name == dialogName)
            return true;
    return false;
}

void CLumivetDlg::CloseChildDialogs() {
    const std::vector<CUIDialog*> open = openDialogs;
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if ((*it)->attachedHandler != nullptr)
            (*it)->attachedHandler->OnDeactivate();
        (*it)->SendMessage(WM_COMMAND, IDCANCEL, 0);
    }
    openDialogs.clear();
}

void CLumivetDlg::CloseAsioWindows() {
    for (CUIDialog* dialog : std::vector<CUIDialog*>(openDialogs)) {
        const std::u16string title = dialog->GetWindowText().substr(0, 100);
        if (title.find(u"ASIO") != std::u16string::npos)
            dialog->SendMessage(WM_CLOSE, 0, 0);
    }
}

void CLumivetDlg::ShowTrayIcon(bool show) {
    if (!show) {
        if (tray != nullptr)
            tray->HideIcon();
        return;
    }
    if (tray == nullptr) {
        // Where no notification area takes the icon, the tray window stays without one: the
        // main window then never hides itself where it could not be found again.
        tray = new CSystemTray;
        tray->Create(nullptr, trayMessage, LocalizeText(u"ml_Main_TrayMenu_SystemTray"), trayIcon);
    } else {
        tray->ShowIcon();
    }
}

void CLumivetDlg::ApplyLanguageToTray() {
    if (tray != nullptr)
        tray->ApplyLanguage(LocalizeText(u"ml_Main_TrayMenu_SystemTray"));
}

void CLumivetDlg::Reshow() {
    const std::vector<CUIDialog*> open = openDialogs;
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        (*it)->Reshow();
    CUIDialog::Reshow();
}

void CLumivetDlg::RefreshSidePanels(bool redraw) {
    CMainHandler* main = MainHandler();
    if (main == nullptr)
        return;
    main->Initialize();
    if (main->statusPanel != nullptr)
        main->statusPanel->Initialize();
    if (IProfilePanelLink* profile = main->ProfileLink()) {
        profile->SetRecheckNeeded();
        profile->SelectCurrentProfile(redraw);
    }
}

BOOL CLumivetDlg::OnInitDialog() {
    CUIDialog::OnInitDialog();
    ModifyStyle(0, WS_SYSMENU | WS_MINIMIZEBOX);
    if (appIcon != nullptr) {
        SendMessage(WM_SETICON, ICON_BIG, LPARAM(appIcon));
        SendMessage(WM_SETICON, ICON_SMALL, LPARAM(appIcon));
    }
    AppSettings* settings = Settings();
    SetTransparency(settings ? settings->UITransparent : 0, false);
    g_quitting = false;
    g_hiddenUntilHeadsetReturns = false;
    g_mainDialog = this;
    g_winmmDeviceChangeMessage = 0;
    if (IsBeforeVista()) {
        OpenMixerNotifications();
        RegisterAudioInterfaceNotification();
        g_winmmDeviceChangeMessage = RegisterWindowMessageW(u"winmm_devicechange");
    }

    IDriverInstance* driver = GetDriverInstance();
    if (driver != nullptr) {
        driver->RegisterDeviceCallback(&CLumivetDlg::OnDriverEvent);
        driver->EnumerateDevices();
        driver->StartHidDevice(&CLumivetDlg::OnHidButton, &g_buttonNotify);
        driver->InitFeatureDefaults();
    }

    if (IHandler* handler = CreateHandlerByName(u"MainWindow")) {
        handler->SetRootPanel(this);
        attachedHandler = handler;
    }
    IZmlController* controller = GetPanelMarkupController();
    if (controller == nullptr ||
        !controller->LoadInto(SkinPagePath(u"MainWindow"), this, nullptr)) {
        // A panel without its main window has failed; the controller's report says why. The
        // skin cannot draw even its own box now, so the system's plain one tells the user which
        // file and why before the program ends.
        CLumivetApp* app = App();
        auto* zml = dynamic_cast<CZmlController*>(controller);
        const std::u16string problems =
            zml ? CMainHandler::DescribeSkinProblems(zml->GetDiagnostics(), GetSkinFolder(), 8)
                : std::u16string();
        const std::u16string title = app ? app->GetLanguageText(u"ml_DialogMsgBox_Error") : u"";
        MessageBoxW(
            nullptr,
            ((app ? app->GetLanguageText(u"ml_Main_SkinFileBroken") : u"") + u"\n" + problems)
                .c_str(),
            title.empty() ? nullptr : title.c_str(), MB_OK | MB_ICONERROR);
        if (CWinApp* winApp = AfxGetApp())
            winApp->m_exitCode = 1;
        PostMessage(WM_COMMAND, kCommandQuit, 0);
    } else {
        const int transparency = settings ? settings->UITransparent : 0;
        if (GetTransparency() != transparency)
            SetTransparency(transparency, false);
        CLumivetApp* app = App();
        const int32_t flags = app ? app->startFlags : 0;
        CMainHandler* main = MainHandler();
        if (flags & (StartFlag_Hidden | StartFlag_NoDeviceMode)) {
            CWnd::ShowWindow(SW_SHOWMINIMIZED);
            CLayerWnd::Invalidate(1);
        } else {
            if (main != nullptr)
                main->Initialize();
            CLayerWnd::Invalidate(1);
            // A device that arrived while the window was being built.
            if (driver != nullptr && driver->CountSupportedDevices() > driver->GetDeviceCount()) {
                driver->EnumerateDevices();
                RefreshSidePanels(true);
                if (main != nullptr)
                    main->ReloadPages();
            }
        }
        refreshTimer = SetTimer(kRefreshTimer, kRefreshTimerMs);
        if (settings != nullptr && settings->SystemTray != 0)
            ShowTrayIcon(true);
        if (flags != 0)
            ApplyStartFlags(flags);
        // A start that shows the window greets the user, until the welcome's own box or the
        // settings dialog turns the welcome off; a start in the background, or one that only
        // quits, does not.
        constexpr int32_t kQuietStart = StartFlag_Hidden | StartFlag_NoDeviceMode | StartFlag_Quit;
        g_welcomeComing = settings != nullptr && settings->WelcomeMsg != 0 &&
                          !(flags & kQuietStart) && PostMessage(WM_COMMAND, kCommandWelcome, 0);
    }
    if (driver != nullptr)
        driver->RestoreListenToDevice();
    return 1;
}

void CLumivetDlg::ApplyStartFlags(int flags) {
    AppSettings* settings = Settings();
    if (flags & StartFlag_NoDeviceMode) {
        // Waiting for a headset, the panel stays where a user finds it: in the tray when it
        // keeps an icon there, else as its window (which the start left minimised).
        if (settings != nullptr && settings->SystemTray != 0 && TrayIconShown())
            PostMessage(WM_COMMAND, kCommandHideToTray, 0);
        else
            PostMessage(WM_COMMAND, kCommandRestore, 0);
    }
    if (flags & StartFlag_Hidden) {
        if (settings != nullptr && settings->SystemTray != 0 && TrayIconShown()) {
            PostMessage(WM_COMMAND, kCommandHideToTray, 0);
        } else {
            CLayerWnd::Invalidate(1);
            PostMessage(WM_COMMAND, kCommandMinimize, 0);
        }
    }
    if (flags & StartFlag_DeleteData)
        if (CLumivetApp* app = App())
            app->DeleteDataFiles();
    if (flags & StartFlag_FactoryDefault)
        if (CMainHandler* main = MainHandler())
            main->ApplyFactoryDefault();
    if (flags & StartFlag_Quit)
        PostMessage(WM_COMMAND, kCommandExit, 0);
}

void CLumivetDlg::HideToTray() {
    CloseChildDialogs();
    if (tray != nullptr && tray->m_hWnd != nullptr)
        tray->PostMessage(kMsgCloseTrayPopups, 0, 0);
    CWnd* active = CWnd::GetActiveWindow();
    if (active != nullptr && active != this && active->GetParent() == this)
        active->ShowWindow(SW_HIDE);
    CWnd::ShowWindow(SW_HIDE);
}

void CLumivetDlg::Minimize() {
    CWnd::ShowWindow(SW_MINIMIZE);
    if (!CWnd::IsIconic() && tray != nullptr && tray->InNotificationArea())
        HideToTray();
}

void CLumivetDlg::ShowWhenTrayIsGone() {
    if (tray == nullptr || !TrayIconShown() || CWnd::IsWindowVisible() ||
        tray->InNotificationArea())
        return;
    OnWindowCommand(kCommandRestore);
    SetForegroundWindow();
}

void CLumivetDlg::CloseOrHide() {
    AppSettings* settings = Settings();
    if (settings != nullptr && settings->SystemTray != 0 && TrayIconShown())
        HideToTray();
    else
        Quit();
}

void CLumivetDlg::OnCancel() {
    CloseOrHide();
}

void CLumivetDlg::Quit() {
    // A box open over the tray's popup runs its loop inside the popup's page, which the tray's end
    // would delete under it: the box is closed unanswered, and the quit done once its loop has let
    // the page go.
    if (tray != nullptr && tray->PopupInUse()) {
        CloseChildDialogs();
        SetTimer(kQuitRetryTimer, kQuitRetryMs);
        return;
    }
    if (refreshTimer != 0)
        KillTimer(kRefreshTimer);
    if (balanceTimer != 0)
        KillTimer(kBalanceTimer);
    refreshTimer = balanceTimer = 0;
    if (g_quitting.exchange(true))
        return;
    // The tray window's end deletes the icon from the notification area.
    delete tray;
    tray = nullptr;
    // Ending the modal run destroys the window and returns to the application object.
    EndDialog(IDOK);
}

void CLumivetDlg::OnDeviceArrivalOrRemoval(bool arrival) {
    IDriverInstance* driver = GetDriverInstance();
    CMainHandler* main = MainHandler();
    if (driver == nullptr)
        return;
    if (arrival) {
        // The device settles before it is listed; the rest runs when the timer fires.
        SetTimer(kArrivalTimer, kArrivalDelayMs);
        return;
    }
    const int supported = driver->CountSupportedDevices();
    if (supported >= driver->GetDeviceCount())
        return;
    if (supported == 0)
        driver->StopAllListenToDevice(1);
    driver->EnumerateDevices();
    if (supported > 0) {
        RefreshSidePanels(false);
        if (main != nullptr)
            main->ReloadPages();
        return;
    }
    CloseAsioWindows();
    // Without an icon the user would have nothing left to bring the window back by: it returns
    // with the headset.
    if (!TrayIconShown() && CWnd::IsWindowVisible())
        g_hiddenUntilHeadsetReturns = true;
    HideToTray();
    ShowTrayIcon(false);
}

void CLumivetDlg::SayWhenNotLaunched(HINSTANCE result) {
    // The shell answers 32 or less when it could not start the program.
    CLumivetApp* app = App();
    if (reinterpret_cast<INT_PTR>(result) > 32 || app == nullptr)
        return;
    app->ShowMessageBox(this, app->GetLanguageText(u"ml_Main_ProgramMissing"),
                        app->GetLanguageText(u"ml_DialogMsgBox_Error"), 16);
}

bool CLumivetDlg::OnWindowCommand(UINT command) {
    switch (command) {
        case kCommandHideToTray:
            HideToTray();
            return true;
        case kCommandMinimize:
            if (openDialogs.empty())
                Minimize();
            return true;
        case kCommandWelcome: {
            const bool startWelcome = g_welcomeComing;
            g_welcomeComing = false;
            if (!IsDialogOpen(u"Dialog_WelcomeMsg")) {
                CloseChildDialogs();
                CUIDialog welcome(CUIDialog::kDialogTemplate, this);
                welcome.markupPath = SkinPagePath(u"Dialog_WelcomeMsg");
                welcome.DoModal();
            }
            if (startWelcome && m_hWnd != nullptr)
                PostMessage(kMsgSkinProblems, 0, 0);
            return true;
        }
        case kCommandVolumeMixer:
            SayWhenNotLaunched(LaunchVolumeMixer());
            return true;
        case kCommandMediaPlayer:
            SayWhenNotLaunched(LaunchMediaPlayer());
            return true;
        case kCommandSoundRecorder:
            SayWhenNotLaunched(LaunchSoundRecorder());
            return true;
        case kCommandSoundSettings:
            SayWhenNotLaunched(LaunchSoundControlPanel());
            return true;
        case kCommandRestore:
            if (CMainHandler* main = MainHandler()) {
                RefreshSidePanels(true);
                main->ReloadPages();
            }
            CWnd::ShowWindow(SW_RESTORE);
            return true;
        case kCommandExit:
            CloseChildDialogs();
            PostMessage(WM_COMMAND, kCommandQuit, 0);
            return true;
        case kCommandSettings:
            if (!IsDialogOpen(u"Dialog_AppSetting") && !openDialogs.empty()) {
                CloseChildDialogs();
                PostMessage(WM_COMMAND, kCommandSettings, 0);
            }
            return true;
        case kCommandQuit:
            Quit();
            return true;
        default:
            return false;
    }
}

bool CLumivetDlg::OnPrivateMessage(UINT message, WPARAM wParam) {
    CMainHandler* main = MainHandler();
    IDriverInstance* driver = GetDriverInstance();
    switch (message) {
        case kMsgVolumeEvent:
            if (wParam != 0)
                PostCoalesced(UINT(wParam), 0);
            return true;
        case kMsgShowSettingPage:
            if (main != nullptr)
                main->ShowSettingPage(int32_t(wParam));
            return true;
        case kMsgDeviceRemoval:
            OnDeviceArrivalOrRemoval(false);
            return true;
        case kMsgDeviceArrival:
            if (driver != nullptr)
                driver->InitFeatureDefaults();
            OnDeviceArrivalOrRemoval(true);
            if (driver != nullptr)
                driver->StartHidDevice(&CLumivetDlg::OnHidButton, &g_buttonNotify);
            return true;
        case kMsgDefaultDeviceChanged:
            if (main != nullptr)
                main->OnDefaultDeviceChanged();
            return true;
        case kMsgDeviceState:
            if (main != nullptr)
                main->OnDeviceEvent(0, 128);
            return true;
        case kMsgDeviceEvent512:
        case kMsgDeviceEvent1024:
        case kMsgDeviceEvent256:
        case kMsgDeviceEvent0: {
            static const int kCodes[] = {512, 1024, 256, 0};
            if (main != nullptr)
                main->OnDeviceEvent(0, kCodes[message - kMsgDeviceEvent512]);
            return true;
        }
        case kMsgRefreshVolumePages:
            if (main != nullptr)
                main->RefreshVolumePages();
            if (tray != nullptr)
                tray->RefreshPopup();
            lastVolumeEventTick = GetTickCount();
            if (balanceTimer == 0)
                balanceTimer = SetTimer(kBalanceTimer, kBalanceTimerMs);
            return true;
        case kMsgReshow:
            Reshow();
            return true;
        case kMsgCloseTrayPopups:
            // Handled by the tray window.
            return true;
        case kMsgToneEnded:
            if (main != nullptr)
                main->speakerTest.OnPlayFinished();
            return true;
        case kMsgConnectionChanged:
            if (main != nullptr)
                main->ShowConnectionLost(wParam == 0);
            // A window hidden in the tray is not seen: the icon and its popup say it too.
            if (tray != nullptr)
                tray->ShowConnectionLost(wParam == 0);
            return true;
        case kMsgSkinProblems:
            if (main != nullptr && !g_welcomeComing)
                main->TellSkinProblems();
            return true;
        case kMsgIgnored:
            return true;
        case kMsgHidButtonHandled: {
            std::vector<std::u16string> names;
            {
                std::lock_guard<std::mutex> hold(g_buttonLock);
                names.swap(g_buttonNames);
            }
            for (const std::u16string& property : names) {
                if (main != nullptr && main->currentPage != nullptr)
                    if (IHandler* page = HandlerOfLayer(main->currentPage))
                        page->Initialize();
                if (main != nullptr)
                    main->NotifyPropertyChanged(property.c_str(), 1);
            }
            return true;
        }
        default:
            return false;
    }
}

void CLumivetDlg::OnActivateMessage(WPARAM flags) {
    CLumivetApp* app = App();
    if (flags >= 1 && flags <= 16) {
        if (app != nullptr)
            app->startFlags = int32_t(flags);
        ApplyStartFlags(int(flags));
        return;
    }
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr || driver->CountActiveDevices() < 1) {
        if (app != nullptr)
            app->ShowDeviceMissingMessage();
        return;
    }
    OnWindowCommand(kCommandRestore);
    SetForegroundWindow();
    const UINT keep = SWP_NOMOVE | SWP_NOSIZE;
    ::SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, keep);
    ::SetWindowPos(m_hWnd, HWND_NOTOPMOST, 0, 0, 0, 0, keep);
}

LRESULT CLumivetDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    CLumivetApp* app = App();
    if (message >= kMsgVolumeEvent && message <= kMsgHidButtonHandled)
        ForgetQueued(message);
    if (app != nullptr && app->activateMessage != 0 && message == app->activateMessage) {
        OnActivateMessage(wParam);
        return 0;
    }
    if (g_winmmDeviceChangeMessage != 0 && message == g_winmmDeviceChangeMessage) {
        PostCoalesced(kMsgDefaultDeviceChanged, 0);
        return CUIDialog::WindowProc(message, wParam, lParam);
    }
    switch (message) {
        case MM_MIXM_LINE_CHANGE:
        case MM_MIXM_CONTROL_CHANGE:
            if (IsBeforeVista())
                PostCoalesced(kMsgRefreshVolumePages, 0);
            break;
        case WM_TIMER:
            if (wParam == kBalanceTimer) {
                if (GetTickCount() - lastVolumeEventTick < kBalanceDelayMs)
                    return 0;
                ResetSpeakerBalance();
                KillTimer(kBalanceTimer);
                balanceTimer = 0;
                return 0;
            }
            if (wParam == kRefreshTimer) {
                if (g_pendingRefresh.exchange(false))
                    if (CMainHandler* main = MainHandler())
                        main->RefreshChangedPages();
                ShowWhenTrayIsGone();
                return 0;
            }
            if (wParam == kQuitRetryTimer) {
                KillTimer(kQuitRetryTimer);
                Quit();
                return 0;
            }
            if (wParam == kArrivalTimer) {
                KillTimer(kArrivalTimer);
                IDriverInstance* driver = GetDriverInstance();
                CMainHandler* main = MainHandler();
                if (driver == nullptr)
                    return 0;
                driver->StopAllListenToDevice(0);
                if (driver->CountSupportedDevices() <= 0)
                    return 0;
                if (driver->GetDeviceCount() == 0)
                    CloseChildDialogs();
                driver->EnumerateDevices();
                RefreshSidePanels(false);
                // An open tray popup shows the headset that came (or came back) too.
                if (tray != nullptr)
                    tray->RefreshPopup();
                if (main != nullptr) {
                    if (IProfilePanelLink* profile = main->ProfileLink()) {
                        profile->ClearCurrentProfile();
                        if (main->profilePanel != nullptr)
                            main->profilePanel->Initialize();
                    }
                    main->ReloadPages();
                }
                AppSettings* settings = Settings();
                if (settings != nullptr && settings->SystemTray != 0)
                    ShowTrayIcon(true);
                if (main != nullptr && main->currentPage == nullptr)
                    main->LoadStartPage(0, RECT{});
                driver->RestoreListenToDevice();
                // A panel that was started to wait for a headset comes up when it arrives, unless
                // it was also asked to start hidden.
                if (CLumivetApp* app = App();
                    app != nullptr && (app->startFlags & StartFlag_NoDeviceMode) != 0) {
                    app->startFlags &= ~StartFlag_NoDeviceMode;
                    if ((app->startFlags & StartFlag_Hidden) == 0)
                        OnWindowCommand(kCommandRestore);
                }
                if (g_hiddenUntilHeadsetReturns) {
                    g_hiddenUntilHeadsetReturns = false;
                    CWnd::ShowWindow(SW_SHOW);
                }
                return 0;
            }
            break;
        case WM_MOVE: {
            // A window moved this far off the screen was minimised: the tray's popup goes.
            RECT r;
            CWnd::GetWindowRect(&r);
            if ((std::abs(r.left) > kMinimisedOffset || std::abs(r.top) > kMinimisedOffset) &&
                tray != nullptr && tray->m_hWnd != nullptr)
                tray->PostMessage(kMsgCloseTrayPopups, 0, 0);
            break;
        }
        case WM_DEVICECHANGE:
            // The headset's audio interfaces coming and going; every other broadcast is not
            // the panel's.
            if (IsHeadsetAudioInterface(lParam)) {
                if (wParam == DBT_DEVICEARRIVAL) {
                    // The headset's mixer may be new: its changes are heard from now on.
                    if (IsBeforeVista())
                        OpenMixerNotifications();
                    PostCoalesced(kMsgDeviceArrival, 0);
                } else if (wParam == DBT_DEVICEREMOVECOMPLETE) {
                    PostCoalesced(kMsgDeviceRemoval, 0);
                }
            }
            return TRUE;
        case WM_DISPLAYCHANGE:
            if (!fullScreenActive)
                PostMessage(kMsgReshow, 0, 0);
            break;
        case kMsgAppBar:
            if (wParam == kAppBarFullScreen) {
                if (lParam != 0) {
                    fullScreenActive = 1;
                } else if (fullScreenActive) {
                    fullScreenActive = 0;
                    PostMessage(kMsgReshow, 0, 0);
                }
            }
            return 0;
        case WM_QUERYENDSESSION:
            if (AppSettings* settings = Settings())
                settings->Save();
            break;
        case WM_COMMAND:
            if (OnWindowCommand(LOWORD(wParam)))
                return 0;
            break;
        case WM_SYSCOMMAND:
            if ((wParam & 0xFFF0) == SC_CLOSE && !openDialogs.empty()) {
                CUIDialog* last = openDialogs.back();
                if (last->attachedHandler != nullptr)
                    last->attachedHandler->OnDeactivate();
                last->SendMessage(WM_COMMAND, IDCANCEL, 0);
                return 0;
            }
            break;
        case WM_DESTROY:
            g_mainDialog = nullptr;
            if (attachedHandler != nullptr)
                attachedHandler->OnDeactivate();
            CloseMixerNotifications();
            break;
        default:
            if (OnPrivateMessage(message, wParam))
                return 0;
            break;
    }
    return CUIDialog::WindowProc(message, wParam, lParam);
}
