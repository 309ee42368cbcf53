// The panel's preference record. The values live twice: under a registry key of the local
// machine and in "setting.ini" in the data folder. Loading reads the registry first and then
// the INI file, so the INI file wins; saving writes both.
#pragma once

#include <cstdint>
#include <string>

#include "platform/common/wintypes.h"

class CLumivetApp;

using LCID = DWORD;

// The language folder name for a system locale (primary language and sub-language).
std::u16string LanguageFromLcid(LCID lcid);

class AppSettings {
public:
    // Sets the defaults (the language from the system locale) and loads the stored values.
    AppSettings(const CLumivetApp& app, LCID systemLocale);

    void Load();
    void Save();
    // Shows the main dialog's tray icon (non-zero) or removes it (0) when the setting changes;
    // without the icon a hidden main window is restored, so that it is not left without a way
    // back. Saving is the caller's.
    void SetSystemTray(int32_t value);

    std::u16string GetLanguage() const { return MultiLanguage; }
    std::u16string GetLastApoName() const { return LastAPOName; }
    std::u16string GetAudioDevice() const { return AudioDevice; }
    std::u16string GetSkin() const { return Skin; }

    std::u16string AudioDevice;
    std::u16string AsioDriver;
    std::u16string MultiLanguage;
    std::u16string Skin = u"Tolvan2";
    int32_t UITransparent = 0;
    int32_t SystemTray = 1;  // changed through SetSystemTray
    int32_t WelcomeMsg = 1;
    int32_t MicInListenToDevice = 0;
    int32_t LineInListenToDevice = 0;
    int32_t AuxInListenToDevice = 0;
    int32_t SpeakerSampleRate = 48000;
    int16_t SpeakerBitDepth = 16;
    int32_t HeadPhoneSampleRate = 48000;
    int16_t HeadPhoneBitDepth = 16;
    std::u16string LastAPOName;
    int32_t EQIndex = 0;

private:
    std::u16string RegistryKeyPath() const;
    std::u16string IniPath() const;

    const CLumivetApp& app;
};
