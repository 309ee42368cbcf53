// A fake machine for the panel shell's tests: a scratch folder holding the program folder, the
// common application data folder and the registry database, and a recording stand-in for the
// window layer and the subsystems that start after the application object.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "panel/markup/tests/temp_folder.h"
#include "panel/shell/lumivet_app.h"
#include "platform/common/utf.h"
#include "platform/registry/registry_store.h"
#include "platform/win32/windows_path.h"
#include "platform/win32/winreg.h"

// Test double of the window layer and the neighbours: every call is logged in order.
class RecordingHost : public IAppHost {
public:
    DWORD GetSystemDefaultLocale() override { return locale; }
    void ShowPlainMessage(const std::u16string& text) override { log.push_back("ShowPlainMessage " + plat::U8(text)); }
    int RunMarkupDialog(HWND parent, const std::u16string& markupPath) override {
        CLumivetApp* app = GetLumivetApp();
        log.push_back("RunMarkupDialog " + plat::U8(markupPath) + " " +
                      plat::U8(app ? app->GetLanguageText(u"ml_Message_Type") : u"") + " " +
                      plat::U8(app ? app->GetLanguageText(u"ml_Message_Text") : u""));
        return 1;
    }
    void StartGraphics() override { log.push_back("StartGraphics"); }
    void ShutdownGraphics() override { log.push_back("ShutdownGraphics"); }
    void CreateMarkupController() override { log.push_back("CreateMarkupController"); }
    void ReleaseMarkupController() override { log.push_back("ReleaseMarkupController"); }
    bool StartDeviceBinding() override {
        log.push_back("StartDeviceBinding");
        return deviceFound;
    }
    void ReleaseDeviceBinding() override { log.push_back("ReleaseDeviceBinding"); }
    void RunMainDialog() override { log.push_back("RunMainDialog"); }
    void ShutdownSkinLibrary() override { log.push_back("ShutdownSkinLibrary"); }

    DWORD locale = 0x0409;
    bool deviceFound = true;
    std::vector<std::string> log;
};

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(plat::CRegistryStore::Open((folder.Root() / "registry.db").string(), &store), plat::RegResult::Ok);
        plat::SetRegistryStore(store);
        plat::SetModuleFileName(folder.Path("Program/Panel.exe"));
        programFolder = folder.Path("Program") + u"\\";
        SetCommonAppData(plat::U8(folder.Path("ProgramData")));
        WriteLanguage("en-US", "common.xaml",
                      {{"LanguageName", "en-US"}, {"LanguageDescription", "English"}, {"ml_Main_Title", "Panel"},
                       {"ml_Main_Info", "Information"}, {"ml_Main_DeviceNotExist", "No headset"}});
    }
    void TearDown() override {
        plat::SetRegistryStore(nullptr);
        store.reset();
    }

    void SetCommonAppData(const std::string& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                                  0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string text = plat::U16(value);
        RegSetValueExW(key, u"Common AppData", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                       static_cast<DWORD>(text.size() * 2));
        RegCloseKey(key);
    }

    void WriteLanguage(const std::string& lang, const std::string& file,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
        std::string xml = "<ResourceDictionary>\n";
        for (const auto& [key, text] : entries) xml += "  <sys:String x:Key=\"" + key + "\">" + text + "</sys:String>\n";
        xml += "</ResourceDictionary>\n";
        folder.Write("Program/lang/" + lang + "/" + file, xml);
    }

    std::string DataFile(const std::string& name) const { return folder.Read("ProgramData/Tolvan2/" + name); }

    TempFolder folder;
    std::shared_ptr<plat::CRegistryStore> store;
    RecordingHost host;
    std::u16string programFolder;
};
