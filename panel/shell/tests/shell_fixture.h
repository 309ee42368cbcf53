// A fresh machine for the panel shell's tests: a scratch machine root with its registry database
// and the shell's known folders recorded as Windows setup leaves them, the program installed in
// a folder of its own, and test doubles of the panel parts that start after the application
// object.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "panel/shell/lumivet_app.h"
#include "panel/skin/event_listener_interfaces.h"
#include "panel/testing/temp_folder.h"
#include "platform/common/utf.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/mfc/dialog.h"
#include "platform/registry/registry_store.h"
#include "platform/win32/shell_folders.h"
#include "platform/win32/system_info.h"
#include "platform/win32/windows_path.h"
#include "platform/win32/winreg.h"
#include "platform/win32user/winuser.h"

// Test double of a dialog the application object runs modally: it notes what it sees when it
// opens and ends at once with its result.
class DialogDouble : public CDialog {
public:
    DialogDouble(std::vector<std::string>* log, std::string note, int result)
        : log(log), note(std::move(note)), result(result) {}
    BOOL OnInitDialog() override {
        log->push_back(note + (AfxGetMainWnd() == this ? " main-window" : "") +
                       (plat::IsGdiplusStarted() ? " gdiplus" : ""));
        EndDialog(result);
        return TRUE;
    }

private:
    std::vector<std::string>* log;
    std::string note;
    int result;
};

// Test double of the markup controller, the handler framework with its markup dialogs, the device
// binding and the main dialog: every call is logged in order.
class SubsystemsDouble : public IAppSubsystems {
public:
    void CreateMarkupController() override { log.push_back("CreateMarkupController"); }
    void ReleaseMarkupController() override { log.push_back("ReleaseMarkupController"); }
    CDialog* CreateMarkupDialog(UINT templateId, CWnd* parent,
                                const std::u16string& markupPath) override {
        // The message box page reads its kind and text from the language table when it opens.
        CLumivetApp* app = GetLumivetApp();
        const std::u16string type = app ? app->GetLanguageText(u"ml_Message_Type") : u"";
        const std::u16string text = app ? app->GetLanguageText(u"ml_Message_Text") : u"";
        return new DialogDouble(&log,
                                "MarkupDialog " + std::to_string(templateId) + " " +
                                    plat::U8(markupPath) + " " + plat::U8(type) + " " +
                                    plat::U8(text),
                                markupDialogResult);
    }
    bool CreateDeviceBinding() override {
        log.push_back("CreateDeviceBinding");
        return bindingCreated;
    }
    bool InitializeDeviceBinding() override {
        log.push_back("InitializeDeviceBinding");
        return deviceFound;
    }
    void ReleaseDeviceBinding() override { log.push_back("ReleaseDeviceBinding"); }
    CDialog* CreateMainDialog() override { return new DialogDouble(&log, "MainDialog", IDOK); }
    IEventListener* GetHandlerListeners(IHandler*) override { return listeners; }
    void ReleaseHandler(IHandler*) override { log.push_back("ReleaseHandler"); }
    void ShowTrayIcon(bool show) override {
        log.push_back(std::string("ShowTrayIcon ") + (show ? "1" : "0"));
    }
    void RestoreMainWindow() override { log.push_back("RestoreMainWindow"); }

    bool bindingCreated = true;
    bool deviceFound = true;
    int markupDialogResult = IDOK;
    IEventListener* listeners = nullptr;
    std::vector<std::string> log;
};

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(plat::CRegistryStore::Open((folder.Root() / "registry.db").string(), &store),
                  plat::RegResult::Ok);
        plat::SetRegistryStore(store);
        ASSERT_EQ(plat::InstallShellFolders(), ERROR_SUCCESS);
        plat::SetModuleFileName(folder.Path("Program/Panel.exe"));
        plat::SetCommandLineArguments({folder.Path("Program/Panel.exe")});
        plat::SetSystemLocale(0x0409);
        plat::TakeMessageBoxRecords();
        programFolder = folder.Path("Program") + u"\\";
        WriteLanguage("en-US", "common.xaml",
                      {{"LanguageName", "en-US"},
                       {"LanguageDescription", "English"},
                       {"ml_Main_Title", "Panel"},
                       {"ml_Main_Info", "Information"},
                       {"ml_Main_DeviceNotExist", "No headset"}});
    }
    void TearDown() override {
        plat::SetSystemLocale(0);
        plat::SetRegistryStore(nullptr);
        store.reset();
    }

    void SetCommonAppData(const std::string& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(
                      HKEY_LOCAL_MACHINE,
                      u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                      nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string text = plat::U16(value);
        RegSetValueExW(key, u"Common AppData", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(text.data()),
                       static_cast<DWORD>(text.size() * 2));
        RegCloseKey(key);
    }

    void WriteLanguage(const std::string& lang, const std::string& file,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
        std::string xml = "<ResourceDictionary>\n";
        for (const auto& [key, text] : entries)
            xml += "  <sys:String x:Key=\"" + key + "\">" + text + "</sys:String>\n";
        xml += "</ResourceDictionary>\n";
        folder.Write("Program/lang/" + lang + "/" + file, xml);
    }

    // The panel's data folder on the machine's disk: the common application data folder the
    // shell records, "C:\ProgramData", followed by "Tolvan2".
    std::filesystem::path DataPath(const std::string& name) const {
        return folder.Root() / "C" / "ProgramData" / "Tolvan2" / name;
    }
    void WriteData(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(DataPath(name).parent_path());
        std::ofstream(DataPath(name), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string DataFile(const std::string& name) const {
        std::ifstream in(DataPath(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempFolder folder;
    std::shared_ptr<plat::CRegistryStore> store;
    SubsystemsDouble subsystems;
    std::u16string programFolder;
};
