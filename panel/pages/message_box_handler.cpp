#include "panel/pages/message_box_handler.h"

#include <algorithm>

#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/system_tray.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_utilities.h"
#include "platform/common/printf_engine.h"
#include "platform/mfc/win_app.h"
#include "platform/win32/wide_string.h"

namespace {

std::u16string Text(const char16_t* key) {
    CLumivetApp* app = GetLumivetApp();
    return app ? app->GetLanguageText(key) : std::u16string();
}

// The main window's handler, reached from a dialog of its own.
CMainHandler* MainWindowHandler() {
    auto* dialog = dynamic_cast<CxSkinDialog*>(AfxGetMainWnd());
    IHandler* handler = dialog ? dialog->attachedHandler : nullptr;
    return dynamic_cast<CMainHandler*>(
        static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(handler)));
}

// The speaker's mute as the device reports it, kept in the property cache; false when it cannot
// be read.
bool ReadSpeakerMute(IDriverInstance* driver, int32_t* mute) {
    int32_t value = 0;
    void* place = &value;
    if (driver->GetProperty(EndpointType_Speaker, u"MuteControl", &place, PropertyValue_Integer, 4,
                            nullptr, 0, 0, 1, 0) != 0)
        return false;
    *mute = value;
    return true;
}

}  // namespace

CDynamicClass* MessageBoxHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"DialogMessageBox", CreateHandlerObject<CMessageBoxHandler>);
    return entry;
}

CDynamicClass* SystemTrayHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"SystemTray", CreateHandlerObject<CSystemTrayHandler>);
    return entry;
}

void CMessageBoxHandler::Initialize() {
    if (CxSkinCtrl* title = FindControl(u"ml_Message_Title"))
        title->SetText(Text(u"ml_Message_Title"));
    if (CxSkinCtrl* text = FindControl(u"ml_Message_Text"))
        text->SetText(Text(u"ml_Message_Text"));
    const int type = _wtoi(Text(u"ml_Message_Type").c_str());
    const int icon = type & 0xF0;
    static const struct {
        const char16_t* control;
        int icon;
    } kIcons[] = {{u"ConfirmIcon", 0x40}, {u"WarningIcon", 0x30}, {u"ErrorIcon", 0x10}};
    for (const auto& entry : kIcons)
        if (CxSkinCtrl* control = FindControl(entry.control))
            control->SetVisible(icon == entry.icon ? 1 : 0, 0);
    const bool question = (type & 0x07) != 0;
    for (const char16_t* button : {u"BtnYes", u"BtnNo"})
        if (CxSkinCtrl* control = FindControl(button))
            control->SetVisible(question ? 1 : 0, 0);
    if (CxSkinCtrl* close = FindControl(u"BtnClose"))
        close->SetVisible(question ? 0 : 1, 0);
    Refresh(true);
}

void CMessageBoxHandler::EndWith(int result) {
    if (auto* dialog = dynamic_cast<CDialog*>(GetHostWindow()))
        dialog->EndDialog(result);
}

bool CMessageBoxHandler::CloseFor(const std::u16string& controlName) {
    if (controlName == u"BtnClose")
        CloseWithOk();
    else if (controlName == u"BtnWinClose")
        CloseWithCancel();
    else if (controlName == u"BtnYes")
        CloseWithYes();
    else if (controlName == u"BtnNo")
        CloseWithNo();
    else
        return false;
    return true;
}

int CMessageBoxHandler::OnButtonClick(const std::u16string& controlName) {
    CloseFor(controlName);
    return 1;
}

int CMessageBoxHandler::OnControlCommand(int controlId) {
    return CloseFor(GetControlNameById(controlId)) ? 0 : -1;
}

void CSystemTrayHandler::Initialize() {
    // While the driver is out of reach the popup says so, as the icon's tip does, and asks
    // nothing of it: its controls are disabled until the driver is back.
    auto* mainDialog = dynamic_cast<CLumivetDlg*>(AfxGetMainWnd());
    const bool lost =
        mainDialog != nullptr && mainDialog->tray != nullptr && mainDialog->tray->connectionLost;
    if (CxSkinCtrl* line = FindControl(u"ConnectionState"))
        line->SetVisible(lost ? 1 : 0, 1);
    IDriverInstance* driver = lost ? nullptr : GetDriverInstance();
    const bool active = driver != nullptr && driver->IsAADeviceActive() != 0;
    // A control shows the speaker's own state or none: when the state cannot be read (no device,
    // no speaker on it, a failed read) the control is disabled, never set to a made-up value such
    // as muted at volume 0.
    if (auto* mute = dynamic_cast<CxSkinButton2*>(FindControl(u"SpeakerMute"))) {
        int32_t muted = 0;
        const bool known = active && ReadSpeakerMute(driver, &muted);
        mute->Enable(known ? 1 : 0, 0);
        if (known)
            mute->SetCheckState(muted, 1);
        mute->Redraw(1);
    }
    if (auto* volume = dynamic_cast<CxSkinSlider*>(FindControl(u"SpeakerVol"))) {
        float level = 0;
        const bool known = active && ReadSpeakerMasterVolume(driver, &level);
        // The main window keeps the level the slider's moves are measured from.
        CMainHandler* main = MainWindowHandler();
        if (known && main != nullptr) {
            main->CacheMasterVolume();
            level = main->masterLevel;
        }
        volume->Enable(known ? 1 : 0, 0);
        if (known)
            volume->SetPos(100 * level, true);
        volume->Redraw(1);
    }
}

int CSystemTrayHandler::OnButtonClick(const std::u16string& controlName) {
    IDriverInstance* driver = GetDriverInstance();
    if (controlName != u"SpeakerMute" || driver == nullptr)
        return 1;
    // A mute that cannot be read counts as on, so the click unmutes.
    int32_t muted = 1;
    ReadSpeakerMute(driver, &muted);
    const int32_t mute = muted ? 0 : 1;
    const int result = driver->SetProperty(EndpointType_Speaker, u"MuteControl", &mute,
                                           PropertyValue_Integer, 4, nullptr, 0, 0, 0);
    if (CMainHandler* main = MainWindowHandler())
        main->RefreshVolumePage();
    // The button shows what the device now holds, not what the click guessed, and a refusal
    // says why.
    Initialize();
    page_property::SayWhyRefused(this, result);
    return 1;
}

int CSystemTrayHandler::OnSliderPosChanged(const std::u16string& controlName, float position,
                                           int reason) {
    IDriverInstance* driver = GetDriverInstance();
    CMainHandler* main = MainWindowHandler();
    if (driver == nullptr)
        return 1;
    // The slider shifts the device's volume by its own movement from the level the main window
    // last saw, which it takes anew now: the device's level is read once, and is both the level
    // moved and the one the move is measured from.
    float current = 0;
    float cached = 0;
    if (main != nullptr) {
        main->CacheMasterVolume();
        current = cached = main->masterLevel;
    } else {
        ReadSpeakerMasterVolume(driver, &current);
    }
    const float level = std::clamp(current + (position / 100.0f - cached), 0.0f, 1.0f);
    const int32_t channel = -1;
    const int result =
        driver->SetProperty(EndpointType_Speaker, u"VolumeScalarControl", &level,
                            PropertyValue_Float, 4, &channel, PropertyValue_Integer, 4, 0);
    // A level the headset refuses: the thumb goes back to the level it holds, which the main
    // window takes anew, and the popup says why once the thumb is let go.
    float held = level;
    if (result != 0) {
        if (main != nullptr) {
            main->CacheMasterVolume();
            held = main->masterLevel;
        } else {
            ReadSpeakerMasterVolume(driver, &held);
        }
    }
    if (main != nullptr) {
        main->RefreshVolumePage();
        const std::u16string text =
            plat::FormatWide(u"%s%c%s%c%d", driver->EndpointNameFromType(GetEndpointType()).c_str(),
                             u'.', u"VolumeControl", u'@', -1);
        main->NotifyPropertyChanged(text.c_str(), 0);
    }
    refusedLevel.Settle(this, controlName, result, 100 * held, reason);
    return 1;
}

CSystemTrayHandler::~CSystemTrayHandler() {
    CloseSkinMenu(shortcutMenu);
}

void CSystemTrayHandler::ShowShortcutMenu(POINT screen) {
    CloseSkinMenu(shortcutMenu);
    shortcutMenu = new (std::nothrow) CxSkinMenu;
    if (!BuildSkinMenu(shortcutMenu, kShortcutMenuPage, GetHostWindow()))
        return;
    shortcutMenu->SetName(kShortcutMenuPage);
    // The popup sits at the tray, on a screen edge: the menu opens above the pointer in the
    // screen's lower half and below it in the upper half, which also keeps it within the
    // screen's width.
    shortcutMenu->SetTrackingAlign(screen.y < GetSystemMetrics(SM_CYSCREEN) / 2 ? 2 : 1);
    shortcutMenu->TrackPopup(screen.x, screen.y);
}

void CSystemTrayHandler::Launched(HINSTANCE result) {
    // The shell answers 32 or less when it could not start the program.
    if (reinterpret_cast<INT_PTR>(result) <= 32)
        SayWhyNot(u"ml_Main_ProgramMissing");
}

void CSystemTrayHandler::OnMenuCommand(const std::u16string&, int, const std::u16string& itemName) {
    if (itemName == u"OpenMainWnd") {
        if (CMainHandler* main = MainWindowHandler())
            main->ShowMainWindow();
    } else if (itemName == u"VolumeControl") {
        Launched(LaunchVolumeMixer());
    } else if (itemName == u"WindowMediaPlayer") {
        Launched(LaunchMediaPlayer());
    } else if (itemName == u"SoundRecorder") {
        Launched(LaunchSoundRecorder());
    } else if (itemName == u"MultimediaProperties") {
        Launched(LaunchSoundControlPanel());
    } else if (itemName == u"Settings" || itemName == u"AppClose") {
        // The commands are the main window's: the popup's own window does not know them.
        if (CWnd* main = AfxGetMainWnd())
            main->PostMessage(WM_COMMAND, itemName == u"Settings" ? kCommandSettings : kCommandExit,
                              0);
    }
}
