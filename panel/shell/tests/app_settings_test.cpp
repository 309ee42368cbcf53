/*
 * Checks how AppSettings merges the registry and setting.ini into its members, writes them back on
 * Save and drives the tray icon, and how an LCID becomes a language name. The settings tests that
 * need stored values put them there through the fixture's helpers before they construct
 * AppSettings, because construction is what reads the stores. Building a second AppSettings on the
 * same app then shows what a restart would find.
 */
#include "panel/shell/app_settings.h"

#include "panel/shell/tests/shell_fixture.h"

namespace {

class Settings : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        app = std::make_unique<CLumivetApp>(&subsystems);
        app->InitPaths();
    }
    HKEY SettingsKey() {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  u"Software\\Orvalu\\Tolvan Skarrow KD240 Control Panel\\Setting",
                                  0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    void SetString(const char16_t* name, const std::u16string& value) {
        HKEY key = SettingsKey();
        // The byte count covers the characters without a terminating zero, so 49 characters are
        // stored as 98 bytes.
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                       static_cast<DWORD>(value.size() * 2));
        RegCloseKey(key);
    }
    void SetNumber(const char16_t* name, DWORD value) {
        HKEY key = SettingsKey();
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
        RegCloseKey(key);
    }
    std::u16string GetString(const char16_t* name) {
        HKEY key = SettingsKey();
        WCHAR buffer[200] = {};
        // Two bytes are held back and the buffer starts zeroed, so the text still ends in a zero
        // when the stored value has none.
        DWORD size = sizeof(buffer) - 2;
        RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size);
        RegCloseKey(key);
        return buffer;
    }
    void WriteIni(const std::string& text) { WriteData("setting.ini", text); }

    std::unique_ptr<CLumivetApp> app;
};

TEST_F(Settings, DefaultsWithoutAnyStore) {
    // The LCID decides the language while neither store names one; 0x0407 is German.
    AppSettings s(*app, 0x0407);
    EXPECT_EQ(s.MultiLanguage, u"de-DE");
    EXPECT_EQ(s.Skin, u"Tolvan2");
    EXPECT_EQ(s.UITransparent, 0);
    EXPECT_EQ(s.SystemTray, 1);
    EXPECT_EQ(s.WelcomeMsg, 1);
    EXPECT_EQ(s.MicInListenToDevice + s.LineInListenToDevice + s.AuxInListenToDevice + s.EQIndex,
              0);
    EXPECT_EQ(s.SpeakerSampleRate, 48000);
    EXPECT_EQ(s.HeadPhoneBitDepth, 16);
}

TEST_F(Settings, IniWinsOverRegistryAndItsIntegersAlwaysApply) {
    SetString(u"MultiLanguage", u"fr-FR");
    SetString(u"AudioDevice", u"Registry device");
    SetNumber(u"SystemTray", 0);
    SetNumber(u"UITransparent", 40);
    // The file exists but has no SystemTray or UITransparent line, so the registry's 0 and 40 lose
    // to the defaults 1 and 0.
    WriteIni("[Setting]\r\nMultiLanguage=sv-SE\r\nAudioDevice=\r\nEQIndex=3\r\n");
    AppSettings s(*app, 0x0409);
    EXPECT_EQ(s.MultiLanguage, u"sv-SE");
    EXPECT_EQ(s.AudioDevice, u"Registry device");  // an empty INI value keeps the registry's
    EXPECT_EQ(s.SystemTray, 1);                    // INI without the key resets to the default
    EXPECT_EQ(s.UITransparent, 0);
    EXPECT_EQ(s.EQIndex, 3);
}

// The two stores treat long text differently: a registry string of 51 characters is dropped whole
// and leaves the default skin, while an INI string of 120 characters is cut to its first 99.
TEST_F(Settings, RegistryStringsAreLimitedToFortyNineCharacters) {
    SetString(u"MultiLanguage", std::u16string(49, u'a'));
    SetString(u"Skin", std::u16string(51, u'b'));
    WriteIni("[Setting]\r\nLastAPOName=" + std::string(120, 'c') + "\r\n");
    AppSettings s(*app, 0x0409);
    EXPECT_EQ(s.MultiLanguage, std::u16string(49, u'a'));
    EXPECT_EQ(s.Skin, u"Tolvan2");
    EXPECT_EQ(s.LastAPOName, std::u16string(99, u'c'));
}

TEST_F(Settings, SaveWritesBothStoresAndKeepsOldTextForEmptyValues) {
    {
        AppSettings s(*app, 0x0409);
        s.LastAPOName = u"SpeakerEQ";
        s.UITransparent = 30;
        s.MicInListenToDevice = 1;
        s.Save();
    }
    EXPECT_EQ(GetString(u"LastAPOName"), u"SpeakerEQ");
    const std::string ini = DataFile("setting.ini");
    EXPECT_NE(ini.find("LastAPOName=SpeakerEQ"), std::string::npos);
    EXPECT_NE(ini.find("UITransparent=30"), std::string::npos);
    EXPECT_NE(ini.find("MicInListenToDevice=1"), std::string::npos);
    {
        AppSettings s(*app, 0x0409);
        EXPECT_EQ(s.UITransparent, 30);
        // Save does not put an empty text over the registry's old one, so a cleared setting
        // returns on the next load. An emptied INI line would not change that, because an empty
        // INI value falls back to the registry.
        s.LastAPOName.clear();
        s.Save();
    }
    EXPECT_EQ(GetString(u"LastAPOName"), u"SpeakerEQ");
    AppSettings again(*app, 0x0409);
    EXPECT_EQ(again.LastAPOName, u"SpeakerEQ");
}

TEST_F(Settings, WithoutAdministratorRightsOnlyTheIniKeepsValues) {
    plat::SetRegistryAdministrator(false);
    {
        AppSettings s(*app, 0x0409);
        // The default is 1, so the 0 found after the reload must come from the INI file.
        s.WelcomeMsg = 0;
        s.Save();
    }
    // The rights switch outlasts the block above, so it is turned back on here.
    plat::SetRegistryAdministrator(true);
    AppSettings s(*app, 0x0409);
    EXPECT_EQ(s.WelcomeMsg, 0);
}

// The tray setting acts on the main dialog when it changes: the icon follows it, and switching
// the icon off while the window is hidden (here: no window shown at all) restores the window, so
// that the program is not left without a way back.
TEST_F(Settings, TheTraySettingShowsOrRemovesTheIconAndNeverStrandsAHiddenWindow) {
    AppSettings s(*app, 0x0409);
    ASSERT_EQ(s.SystemTray, 1);
    const struct {
        int32_t value;
        std::vector<std::string> calls;
    } kSteps[] = {
        {1, {}},
        {0, {"ShowTrayIcon 0", "RestoreMainWindow"}},
        {0, {}},
        {1, {"ShowTrayIcon 1"}},
        {5, {"ShowTrayIcon 1"}},  // any non-zero value is "on"
    };
    // The steps share one object, so their order matters: a row's calls depend on the value the
    // row before it left. Going from 1 to 5 calls ShowTrayIcon again although both mean "on",
    // because the numbers differ, and the 5 is kept as given.
    for (const auto& step : kSteps) {
        subsystems.log.clear();
        s.SetSystemTray(step.value);
        EXPECT_EQ(subsystems.log, step.calls) << step.value;
        EXPECT_EQ(s.SystemTray, step.value);
    }
}

// The low ten bits of an LCID hold the language and the bits above them the region. Portuguese
// ignores the region, so 0x0416 and 0x0816 both give pt-PT, but Chinese depends on it: 0x0C04
// matches neither zh-TW nor zh-CN and falls back to en-US, as the unlisted language of 0x040B
// does.
TEST(LanguageFromLcid, SystemLocales) {
    const struct {
        DWORD lcid;
        const char16_t* name;
    } cases[] = {{0x0404, u"zh-TW"}, {0x0804, u"zh-CN"}, {0x0C04, u"en-US"}, {0x0416, u"pt-PT"},
                 {0x0816, u"pt-PT"}, {0x0407, u"de-DE"}, {0x0C0A, u"es-ES"}, {0x0421, u"id-ID"},
                 {0x041E, u"th-TH"}, {0x0406, u"da-DK"}, {0x0419, u"ru-RU"}, {0x040B, u"en-US"}};
    for (const auto& c : cases)
        EXPECT_EQ(LanguageFromLcid(c.lcid), c.name) << std::hex << c.lcid;
}

}  // namespace
