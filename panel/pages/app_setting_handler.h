// The settings dialog's page ("Dialog_AppSetting"): the panel's own preferences. The window's
// transparency (previewed on the main window while the slider moves), the tray icon, the welcome
// message and the language take effect with "OK" or "Apply" and are kept in the settings store;
// "Cancel", the close button and leaving the dialog undo the preview. The audio device and the
// skin are shown, not chosen.
#pragma once

#include <string>

#include "panel/pages/handler.h"

class CAppSettingHandler : public CBaseHandler {
public:
    // The languages offered, in this order; each is listed when the language table has its name.
    static constexpr const char16_t* kLanguageCodes[] = {
        u"da-DK", u"de-DE", u"en-US", u"es-ES", u"fr-FR", u"id-ID", u"it-IT", u"ja-JP", u"ko-KR",
        u"nl-NL", u"pt-PT", u"ru-RU", u"sv-SE", u"th-TH", u"tr-TR", u"zh-CN", u"zh-TW"};

    CAppSettingHandler() { name = u"AppSettingHandler"; }

    void Initialize() override;
    void OnDeactivate() override;
    bool GetControlEnabled(const std::u16string& controlName) override;
    int OnButtonClick(const std::u16string& controlName) override;
    void OnComboSelChanged(const std::u16string& controlName, int index) override;
    int OnSliderPosChanged(const std::u16string& controlName, float position, int reason) override;

    // The slider's position (0 to 9) of a stored transparency, and back.
    static int PositionOfTransparency(int transparency);
    static int TransparencyOfPosition(int position);

    int32_t changesPending = 0;
    int32_t committedTransparency = 10;
    std::u16string language = u"zh-CN";
    int32_t trayIcon = 1;
    int32_t welcomeSuppressed = 1;

private:
    void MarkChanged();
    void RestoreTransparency();
    void SetMainTransparency(int transparency);
    // The selected language made the one in force (the texts of this page and the main window
    // follow); the setting takes the language in force in any case.
    void ApplySelectedLanguage();
    // The other choices of the page into the settings, which are then saved.
    void StoreChoices();
    void EndWith(int result);
};

// The registry entry of "Dialog_AppSetting".
CDynamicClass* AppSettingHandlerClass();
