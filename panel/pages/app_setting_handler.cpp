/*
 * Runs the settings page: it fills the controls from the stored settings, tracks edits and writes
 * them back on OK or Apply. The tray, welcome and language choices wait in fields until they are
 * stored, while the transparency acts on the main window as the slider moves. That is why the last
 * committed transparency is kept: leaving the page with changes pending puts it back. The pending
 * flag links the parts, as it enables Apply, lets OK store and lets the transparency be restored.
 */
#include "panel/pages/app_setting_handler.h"

#include <cmath>

#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_slider.h"
#include "platform/mfc/win_app.h"
#include "platform/win32user/winuser.h"

namespace {

// Null while there is no application object or it has no settings; callers test for it.
AppSettings* Settings() {
    CLumivetApp* app = GetLumivetApp();
    return app ? app->settings.get() : nullptr;
}

// Null as well when the main window is of another type.
CxSkinDialog* MainDialog() {
    return dynamic_cast<CxSkinDialog*>(AfxGetMainWnd());
}

// Fills a display-only box with the one value it shows.
void ShowOnly(CxSkinComboBox* box, const std::u16string& value) {
    if (box == nullptr)
        return;
    // A value is added only to an empty box, so running Initialize again does not add a second
    // row.
    if (box->GetCount() == 0) {
        const int index = box->AddItem(value);
        if (index >= 0)
            box->SetItemText(index, value);
    }
    box->SetCurSel(0, false);
    box->Enable(0, 0);
}

}  // namespace

CDynamicClass* AppSettingHandlerClass() {
    // The static makes registration happen once, on the first call; later calls return the same
    // entry.
    static CDynamicClass* entry =
        RegisterHandlerClass(u"Dialog_AppSetting", CreateHandlerObject<CAppSettingHandler>);
    return entry;
}

// Maps transparency to a slider position, with more transparency further left: 0 gives 9 and 70
// gives 0. The division truncates, so 38 gives 342 / 70 = 4 and position 5.
int CAppSettingHandler::PositionOfTransparency(int transparency) {
    return 9 - transparency * 9 / 70;
}

// Position 5 gives 5 * 70 / 9 = 38. The rightmost position, 9, is set apart and gives 1, where the
// formula would give 7; position 0 gives 77.
int CAppSettingHandler::TransparencyOfPosition(int position) {
    const int t = 10 - position;
    return t == 1 ? 1 : t * 70 / 9;
}

void CAppSettingHandler::Initialize() {
    AppSettings* settings = Settings();
    if (settings == nullptr)
        return;
    if (CxSkinCtrl* apply = FindControl(u"Apply"))
        apply->Enable(GetControlEnabled(u"Apply") ? 1 : 0, 0);
    // Nothing in the panel chooses the audio device; until something does, the box names the
    // headset's playback endpoint rather than nothing.
    std::u16string audioDevice = settings->GetAudioDevice();
    // The driver is asked only when the settings name no device; without a driver the box shows an
    // empty text.
    if (IDriverInstance* driver = GetDriverInstance(); audioDevice.empty() && driver != nullptr)
        audioDevice = driver->GetEndpointDisplayName(driver->GetDefaultRenderName());
    ShowOnly(dynamic_cast<CxSkinComboBox*>(FindControl(u"AudioDevice")), audioDevice);
    if (auto* tray = dynamic_cast<CxSkinButton2*>(FindControl(u"SystemTray"))) {
        // The field starts equal to the check box and is flipped on each click, so the two must be
        // set together.
        trayIcon = settings->SystemTray;
        tray->SetCheckState(trayIcon, 0);
    }
    if (auto* slider = dynamic_cast<CxSkinSlider*>(FindControl(u"UITransparent"))) {
        // This is the value RestoreTransparency goes back to.
        committedTransparency = settings->UITransparent;
        slider->SetPos(float(PositionOfTransparency(committedTransparency)), false);
    }
    if (auto* languages = dynamic_cast<CxSkinComboBox*>(FindControl(u"MultiLanguage"))) {
        language = settings->GetLanguage();
        CLumivetApp* app = GetLumivetApp();
        // The list is filled once. A language without a text for its code is left out, and the
        // code becomes the item's text, by which the current language is found below and the
        // chosen one is read later.
        if (languages->GetCount() == 0 && app != nullptr) {
            for (const char16_t* code : kLanguageCodes) {
                if (app->GetLanguageText(code).empty())
                    continue;
                const int index = languages->AddLanguageItem(code);
                if (index >= 0)
                    languages->SetItemText(index, code);
            }
        }
        for (int i = 0; i < languages->GetCount(); ++i)
            if (languages->GetItemText(i) == language)
                languages->SetCurSel(i, true);
    }
    ShowOnly(dynamic_cast<CxSkinComboBox*>(FindControl(u"Skin")), settings->GetSkin());
    if (auto* welcome = dynamic_cast<CxSkinButton2*>(FindControl(u"DisableWelcomeMsg"))) {
        // The box says the message is off while the setting says it is on, so the value is
        // inverted here and again in StoreChoices.
        welcomeSuppressed = settings->WelcomeMsg == 0 ? 1 : 0;
        welcome->SetCheckState(welcomeSuppressed, 0);
    }
    Refresh(true);
}

// Apply follows the pending flag; other names are always enabled.
bool CAppSettingHandler::GetControlEnabled(const std::u16string& controlName) {
    return controlName == u"Apply" ? changesPending != 0 : true;
}

void CAppSettingHandler::MarkChanged() {
    changesPending = 1;
    if (CxSkinCtrl* apply = FindControl(u"Apply")) {
        // The flag is set before this line, so the button gets enabled.
        apply->Enable(changesPending, 0);
        apply->Redraw(1);
    }
}

// Changes the window and the settings in memory but does not save them. A later Save would write
// this value, so a preview that is given up has to be restored in the settings too.
void CAppSettingHandler::SetMainTransparency(int transparency) {
    if (CxSkinDialog* main = MainDialog())
        main->SetTransparency(transparency, true);
    if (AppSettings* settings = Settings())
        settings->UITransparent = transparency;
}

void CAppSettingHandler::RestoreTransparency() {
    // With nothing pending there is no preview to undo, and neither the window nor the settings
    // are touched.
    if (changesPending)
        SetMainTransparency(committedTransparency);
}

void CAppSettingHandler::OnDeactivate() {
    RestoreTransparency();
}

int CAppSettingHandler::OnSliderPosChanged(const std::u16string& controlName, float position, int) {
    // Marking comes first because RestoreTransparency does nothing without the flag. Any slider
    // marks a change, but only UITransparent is handled here.
    MarkChanged();
    if (controlName != u"UITransparent")
        return 0;
    // The position is rounded to a whole step before it is mapped: 4.6 becomes 5, which gives 38.
    SetMainTransparency(TransparencyOfPosition(int(std::lround(position))));
    return 1;
}

void CAppSettingHandler::OnComboSelChanged(const std::u16string&, int) {
    MarkChanged();
}

void CAppSettingHandler::ApplySelectedLanguage() {
    auto* languages = dynamic_cast<CxSkinComboBox*>(FindControl(u"MultiLanguage"));
    CLumivetApp* app = GetLumivetApp();
    AppSettings* settings = Settings();
    // Without the box, or with nothing selected, the language stays as it is.
    const int selected = languages ? languages->GetCurSel() : -1;
    if (selected >= 0 && app != nullptr) {
        const std::u16string code = languages->GetItemText(selected);
        // Choosing the current language again skips the reload, the redraw and the message.
        if (code != language) {
            auto* main = MainDialog();
            IHandler* mainHandler = main ? main->attachedHandler : nullptr;
            auto* mainBase = dynamic_cast<CBaseHandler*>(mainHandler);
            CLayerWnd* mainRoot = mainBase ? mainBase->rootPanel : nullptr;
            // Both windows get one pass with 0 before the new language is loaded and one with 1
            // after it. The load must stay between the two passes, since each has to run against
            // its own language.
            CBaseHandler::ApplyLanguage(rootPanel, 0);
            if (mainHandler != nullptr)
                mainHandler->ApplyLanguage(mainRoot, 0);
            app->LoadLanguage(code);
            CBaseHandler::ApplyLanguage(rootPanel, 1);
            if (mainHandler != nullptr)
                mainHandler->ApplyLanguage(mainRoot, 1);
            // Either root may be missing, for example when the main window's handler is not a
            // CBaseHandler.
            for (CLayerWnd* root : {rootPanel, mainRoot})
                if (root != nullptr)
                    root->Invalidate(1);
            if (auto* lumivet = dynamic_cast<CLumivetDlg*>(main))
                lumivet->ApplyLanguageToTray();
            // From here on a second Apply with the same choice finds no difference.
            language = code;
            // A language whose texts are not all written yet shows the rest in English; the user
            // is told so once per language.
            if (app->TellOfUntranslatedTexts(code))
                app->ShowMessageBox(GetHostWindow(),
                                    LocalizeText(u"ml_AppSetting_LanguageIncomplete"),
                                    LocalizeText(u"ml_Main_Info"), 0x40);
        }
    }
    // This runs even when the language did not change, but only in memory. StoreChoices does the
    // saving, so it has to be called after this method.
    if (settings != nullptr)
        settings->MultiLanguage = language;
}

void CAppSettingHandler::StoreChoices() {
    AppSettings* settings = Settings();
    if (settings == nullptr)
        return;
    // The tray icon follows the setting at once; a window hidden to the tray comes back when
    // there is to be no icon to bring it back with.
    if (settings->SystemTray != trayIcon) {
        // The icon is switched only when the setting really changes, and the setting is updated
        // even if the main window is of another type.
        if (auto* main = dynamic_cast<CLumivetDlg*>(AfxGetMainWnd())) {
            main->ShowTrayIcon(trayIcon != 0);
            if (trayIcon == 0 && main->m_hWnd != nullptr && !main->IsWindowVisible())
                main->SendMessage(WM_COMMAND, kCommandRestore, 0);
        }
        settings->SystemTray = trayIcon;
    }
    settings->WelcomeMsg = welcomeSuppressed == 0 ? 1 : 0;
    // Saving comes last so that the language and the transparency, which other methods put into
    // the settings, are written along with these choices.
    settings->Save();
}

void CAppSettingHandler::EndWith(int result) {
    // When the host window is not a dialog, nothing is closed.
    if (auto* dialog = dynamic_cast<CDialog*>(GetHostWindow()))
        dialog->EndDialog(result);
}

int CAppSettingHandler::OnButtonClick(const std::u16string& controlName) {
    if (controlName == u"BtnWinClose" || controlName == u"Cancel") {
        // The preview is taken back before the dialog ends.
        RestoreTransparency();
        EndWith(IDCANCEL);
    } else if (controlName == u"OK") {
        // With nothing pending, OK closes without reloading the language or saving.
        if (changesPending) {
            ApplySelectedLanguage();
            StoreChoices();
        }
        EndWith(IDOK);
    } else if (controlName == u"Apply") {
        changesPending = 0;
        if (CxSkinCtrl* apply = FindControl(u"Apply")) {
            apply->Enable(0, 0);
            apply->Redraw(1);
        }
        ApplySelectedLanguage();
        StoreChoices();
        // The applied transparency becomes the one to return to, so a later Cancel goes back to
        // this value and not to the one the page opened with.
        if (auto* slider = dynamic_cast<CxSkinSlider*>(FindControl(u"UITransparent")))
            committedTransparency = TransparencyOfPosition(int(std::lround(slider->GetPos())));
    } else if (controlName == u"SystemTray") {
        MarkChanged();
        // Only the field flips here; the icon and the setting follow in StoreChoices.
        trayIcon = trayIcon ? 0 : 1;
    } else if (controlName == u"DisableWelcomeMsg") {
        MarkChanged();
        welcomeSuppressed = welcomeSuppressed ? 0 : 1;
    } else {
        return 0;
    }
    return 1;
}
