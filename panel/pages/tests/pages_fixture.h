// A fresh machine for the handler framework's and the dialogs' tests: a scratch machine root with
// its registry, the program in its folder with a small skin of its own (plain images, a design
// dictionary and the pages a test writes), the application object with its settings and
// language table, the panel's real subsystems (markup controller, handler framework, dialogs),
// a device binding double and virtual time.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "panel/markup/zml_controller.h"
#include "panel/pages/handler.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/panel_subsystems.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/skin/skin_menu.h"
#include "panel/testing/driver_instance_double.h"
#include "panel/testing/skin_test_support.h"
#include "panel/testing/temp_folder.h"
#include "platform/registry/registry_store.h"
#include "platform/win32/shell_folders.h"
#include "platform/win32/system_info.h"
#include "platform/win32/user_clock.h"
#include "platform/win32/windows_path.h"

namespace pages_test {

// Every event the recording handlers hear, as "<handler>.<event>:<argument>".
inline std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
}

// A page handler that records what reaches it and answers IsDeviceStateChanged with a value
// the test sets.
class CRecordingHandler : public CBaseHandler {
public:
    void Note(const std::string& what) { Log().push_back(plat::U8(name) + "." + what); }
    void Refresh(bool redraw) override {
        Note(redraw ? "refresh:1" : "refresh:0");
        CBaseHandler::Refresh(redraw);
    }
    void OnPropertyChanged(const std::u16string& text) override {
        Note("property:" + plat::U8(text));
        CBaseHandler::OnPropertyChanged(text);
    }
    int IsDeviceStateChanged() override {
        Note("changed?");
        return changed ? changed : CBaseHandler::IsDeviceStateChanged();
    }
    void OnDeactivate() override { Note("deactivate"); }
    int OnButtonClick(const std::u16string& control) override {
        Note("click:" + plat::U8(control));
        return 1;
    }
    int changed = 0;
};

template <const char16_t* Name>
class CNamedHandler : public CRecordingHandler {
public:
    CNamedHandler() { name = Name; }
};

inline constexpr char16_t kOuterName[] = u"OuterHandler";
inline constexpr char16_t kVolAName[] = u"SpeakerVolHandler";
inline constexpr char16_t kVolBName[] = u"MicrophoneVolHandler";
inline constexpr char16_t kNestedName[] = u"NestedHandler";

// Registers the recording handlers under their test page names once.
inline void RegisterTestHandlers() {
    RegisterHandlerClass(u"TestOuter", CreateHandlerObject<CNamedHandler<kOuterName>>);
    RegisterHandlerClass(u"TestVolA", CreateHandlerObject<CNamedHandler<kVolAName>>);
    RegisterHandlerClass(u"TestVolB", CreateHandlerObject<CNamedHandler<kVolBName>>);
    RegisterHandlerClass(u"TestNested", CreateHandlerObject<CNamedHandler<kNestedName>>);
}

class PagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(plat::CRegistryStore::Open((folder.Root() / "registry.db").string(), &store),
                  plat::RegResult::Ok);
        plat::SetRegistryStore(store);
        ASSERT_EQ(plat::InstallShellFolders(), ERROR_SUCCESS);
        plat::SetModuleFileName(folder.Path("Program/Panel.exe"));
        plat::SetCommandLineArguments({folder.Path("Program/Panel.exe")});
        plat::UseVirtualTime(true);
        Log().clear();
        subsystems = std::make_unique<CPanelSubsystems>();
        RegisterTestHandlers();
        app = std::make_unique<CLumivetApp>(subsystems.get());
        app->InitPaths();
        app->settings = std::make_unique<AppSettings>(*app, 0x0409);
        // A panel past its first start: no welcome opens over the tests' windows.
        app->settings->WelcomeMsg = 0;
        app->languageTable = std::make_unique<LanguageTable>();
        Image("plain.png", 40, 20, 0xFF3060A0);
        Image("background.png", 300, 200, 0xFF202830);
        WriteSkin("DesignDictResource.zml",
                  "<ResourceDictionary.MergedDictionaries>"
                  "</ResourceDictionary.MergedDictionaries>");
        subsystems->CreateMarkupController();
    }
    void TearDown() override {
        subsystems->ReleaseMarkupController();
        app.reset();
        subsystems.reset();
        plat::UseVirtualTime(false);
        plat::SetRegistryStore(nullptr);
        store.reset();
    }

    std::filesystem::path SkinHost(const std::string& name) const {
        return folder.Native("Program/Skin/Tolvan2/" + name);
    }
    void WriteSkin(const std::string& name, const std::string& text) const {
        folder.Write("Program/Skin/Tolvan2/" + name, text);
    }
    void Image(const std::string& name, int width, int height, uint32_t argb) const {
        std::filesystem::create_directories(SkinHost(name).parent_path());
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(s);
        cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                              (argb & 0xFF) / 255.0, (argb >> 24) / 255.0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_write_to_png(s, SkinHost(name).string().c_str());
        cairo_surface_destroy(s);
    }
    // Runs the messages the thread has now, and those that fall due within ms of virtual time.
    void Run(uint64_t ms = 0) {
        skin_support::PumpMessages();
        if (ms > 0) {
            plat::AdvanceVirtualTime(ms);
            skin_support::PumpMessages();
        }
    }
    // A press and release of the mouse button (0 left, 1 right) at the screen point.
    void Press(int button, POINT at) {
        plat::InjectMouseMove(at);
        plat::InjectMouseButton(button, true, at);
        plat::InjectMouseButton(button, false, at);
        Run();
    }
    // A left click on the open menu's item of that name; false when the menu has none.
    bool ClickMenuItem(CxSkinMenu* menu, const std::u16string& itemName) {
        for (CxSkinMenuItem* item : menu->items) {
            if (item->name != itemName)
                continue;
            RECT r, window;
            item->GetRect(&r);
            GetWindowRect(menu->m_hWnd, &window);
            Press(0,
                  POINT{window.left + (r.left + r.right) / 2, window.top + (r.top + r.bottom) / 2});
            return true;
        }
        return false;
    }
    // The skin's problems so far, one line each.
    std::string Problems() const { return plat::U8(subsystems->DescribeSkinProblems()); }

    TempFolder folder;
    std::shared_ptr<plat::CRegistryStore> store;
    std::unique_ptr<CPanelSubsystems> subsystems;
    std::unique_ptr<CLumivetApp> app;
    panel_test::DriverInstanceDouble driver;
};

// A test of the main window (a CLumivetDlg or a class of it): the window is modeless and the
// application's main window, and goes with the test.
template <class Dialog>
class MainWindowTest : public PagesTest {
protected:
    void TearDown() override {
        DropDialog();
        PagesTest::TearDown();
    }
    // A new main window in place of the one before, which is destroyed if it was opened.
    void NewDialog() {
        if (dialog && dialog->m_hWnd)
            dialog->DestroyWindow();
        dialog = std::make_unique<Dialog>();
        dialog->modeless = 1;
        app->m_pMainWnd = dialog.get();
    }
    // The window destroyed, if it was opened, and the application without one.
    void DropDialog() {
        if (dialog->m_hWnd)
            dialog->DestroyWindow();
        dialog.reset();
        app->m_pMainWnd = nullptr;
    }
    // Creates and shows the window and runs what that posts; false when it is not made.
    bool ShowDialog() {
        if (!dialog->Create(CLumivetDlg::kTemplate, nullptr))
            return false;
        dialog->CWnd::ShowWindow(SW_SHOW);
        Run();
        return true;
    }

    std::unique_ptr<Dialog> dialog;
};

}  // namespace pages_test
