/*
 * Loads and saves the panel's preferences through two tables that pair a stored name with a member
 * of AppSettings, so that one loop serves a whole table. The constructor picks a language from the
 * system locale, then Load lays the stored values over the defaults. Save writes the current
 * fields to both stores, and a registry key it can neither open nor create does not keep it from
 * writing the INI file. Both paths are built from the application object at each use, so its names
 * and data folder must be set before the settings are constructed.
 */
#include "panel/shell/app_settings.h"

#include "panel/shell/lumivet_app.h"
#include "platform/common/printf_engine.h"
#include "platform/win32/ini_file.h"
#include "platform/win32/winreg.h"

namespace {

const char16_t kSection[] = u"Setting";

struct StringSetting {
    const char16_t* name;
    std::u16string AppSettings::*field;
};
// The name serves as registry value name and INI key alike; a string without a row here is neither
// loaded nor saved.
const StringSetting kStrings[] = {{u"AudioDevice", &AppSettings::AudioDevice},
                                  {u"AsioDriver", &AppSettings::AsioDriver},
                                  {u"MultiLanguage", &AppSettings::MultiLanguage},
                                  {u"Skin", &AppSettings::Skin},
                                  {u"LastAPOName", &AppSettings::LastAPOName}};

struct NumberSetting {
    const char16_t* name;
    int32_t AppSettings::*field;
    // What Load gets from the INI read when the file has no such key.
    int32_t fallback;
    // False keeps the number in the INI file alone: both registry loops skip the row.
    bool inRegistry;
};
const NumberSetting kNumbers[] = {
    {u"UITransparent", &AppSettings::UITransparent, 0, true},
    {u"SystemTray", &AppSettings::SystemTray, 1, true},
    {u"WelcomeMsg", &AppSettings::WelcomeMsg, 1, true},
    {u"MicInListenToDevice", &AppSettings::MicInListenToDevice, 0, false},
    {u"LineInListenToDevice", &AppSettings::LineInListenToDevice, 0, false},
    {u"AuxInListenToDevice", &AppSettings::AuxInListenToDevice, 0, false},
    {u"EQIndex", &AppSettings::EQIndex, 0, false}};

}  // namespace

// The low 10 bits are the primary language, the next 6 the sub-language. 0x0804 splits into 0x04
// and 2, giving zh-CN; 0x0C07 splits into 0x07 and 3, giving de-DE, since only Chinese looks at
// the sub-language.
std::u16string LanguageFromLcid(LCID lcid) {
    const unsigned primary = lcid & 0x3FF;
    const unsigned sub = (lcid >> 10) & 0x3F;
    switch (primary) {
        case 0x04:
            return sub == 1 ? u"zh-TW" : sub == 2 ? u"zh-CN" : u"en-US";
        case 0x06:
            return u"da-DK";
        case 0x07:
            return u"de-DE";
        case 0x0A:
            return u"es-ES";
        case 0x0C:
            return u"fr-FR";
        case 0x10:
            return u"it-IT";
        case 0x11:
            return u"ja-JP";
        case 0x12:
            return u"ko-KR";
        case 0x13:
            return u"nl-NL";
        case 0x16:
            return u"pt-PT";
        case 0x19:
            return u"ru-RU";
        case 0x1D:
            return u"sv-SE";
        case 0x1E:
            return u"th-TH";
        case 0x1F:
            return u"tr-TR";
        case 0x21:
            return u"id-ID";
        default:
            return u"en-US";
    }
}

// The locale's language is set before Load runs, so it stays when neither store holds one. The
// application is kept by reference and must outlive this object.
AppSettings::AppSettings(const CLumivetApp& application, LCID systemLocale)
    : MultiLanguage(LanguageFromLcid(systemLocale)), app(application) {
    Load();
}

std::u16string AppSettings::RegistryKeyPath() const {
    return plat::FormatWide(u"Software\\%s\\%s\\Setting", app.companyName.c_str(),
                            app.productName.c_str());
}

std::u16string AppSettings::IniPath() const {
    // Nothing is put between the two parts, so dataFolder must end with a separator.
    return app.dataFolder + u"setting.ini";
}

void AppSettings::Load() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, RegistryKeyPath().c_str(), 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        for (const auto& s : kStrings) {
            // 100 bytes: at most 49 characters and the terminator.
            WCHAR buffer[51] = {};
            DWORD size = 100;
            DWORD type = 0;
            if (RegQueryValueExW(key, s.name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer),
                                 &size) == ERROR_SUCCESS &&
                type == REG_SZ) {
                // Save stores the characters without a terminator, so one is set here: 10 bytes
                // read put it at index 5. A full 100 bytes put it at index 50, which is why the
                // buffer has 51 elements.
                buffer[size / 2] = 0;
                this->*s.field = buffer;
            }
        }
        for (const auto& n : kNumbers) {
            if (!n.inRegistry)
                continue;
            DWORD value = 0;
            DWORD size = sizeof(value);
            DWORD type = 0;
            if (RegQueryValueExW(key, n.name, nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                                 &size) == ERROR_SUCCESS &&
                type == REG_DWORD && size == sizeof(value))
                this->*n.field = static_cast<int32_t>(value);
        }
        RegCloseKey(key);
    }
    const std::u16string ini = IniPath();
    for (const auto& s : kStrings) {
        WCHAR buffer[100] = {};
        GetPrivateProfileStringW(kSection, s.name, nullptr, buffer, 100, ini.c_str());
        // A missing or empty INI entry leaves the string as the registry or the default set it.
        if (buffer[0] != 0)
            this->*s.field = buffer;
    }
    for (const auto& n : kNumbers)
        this->*n.field =
            static_cast<int32_t>(GetPrivateProfileIntW(kSection, n.name, n.fallback, ini.c_str()));
}

void AppSettings::SetSystemTray(int32_t value) {
    if (value != SystemTray) {
        if (IAppSubsystems* subsystems = app.Subsystems()) {
            subsystems->ShowTrayIcon(value != 0);
            // A missing main window counts as hidden. The restore comes after the icon's removal
            // and is not tried when the value is unchanged.
            if (value == 0 && (app.m_pMainWnd == nullptr || !app.m_pMainWnd->IsWindowVisible()))
                subsystems->RestoreMainWindow();
        }
    }
    SystemTray = value;
}

void AppSettings::Save() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, RegistryKeyPath().c_str(), 0,
                      KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key) != ERROR_SUCCESS) {
        key = nullptr;
        // The key is created level by level from the company down. Each handle is closed before
        // the next level is made, so only the deepest stays open; a failure leaves key null and
        // the registry part is skipped.
        const std::u16string levels[] = {
            plat::FormatWide(u"Software\\%s", app.companyName.c_str()),
            plat::FormatWide(u"Software\\%s\\%s", app.companyName.c_str(), app.productName.c_str()),
            RegistryKeyPath()};
        for (const auto& level : levels) {
            if (key != nullptr)
                RegCloseKey(key);
            key = nullptr;
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, level.c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY,
                                nullptr, &key, nullptr) != ERROR_SUCCESS) {
                key = nullptr;
                break;
            }
        }
    }
    if (key != nullptr) {
        for (const auto& s : kStrings) {
            const std::u16string& value = this->*s.field;
            // An empty string is not written, so what the key already holds under that name stays.
            if (value.empty())
                continue;
            RegSetValueExW(key, s.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                           static_cast<DWORD>(value.size() * 2));
        }
        for (const auto& n : kNumbers) {
            if (!n.inRegistry)
                continue;
            const DWORD value = static_cast<DWORD>(this->*n.field);
            RegSetValueExW(key, n.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof(value));
        }
        RegCloseKey(key);
    }
    const std::u16string ini = IniPath();
    for (const auto& s : kStrings) {
        const std::u16string& value = this->*s.field;
        if (!value.empty())
            WritePrivateProfileStringW(kSection, s.name, value.c_str(), ini.c_str());
    }
    for (const auto& n : kNumbers)
        WritePrivateProfileStringW(kSection, n.name,
                                   plat::FormatWide(u"%d", this->*n.field).c_str(), ini.c_str());
}
