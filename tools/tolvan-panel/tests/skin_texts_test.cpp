// The built skin against the English language file: every language key that the skin's markup
// shows (texts and tooltips) has an English text, so no window of the panel shows a bare key.
// And the built skin's pages as the panel loads them (headless, against the binding's double):
// each page builds without a problem, gets its handler, and carries every control its handler
// looks up, with the channel each channel control addresses in its Tag.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/panel_subsystems.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/testing/driver_instance_double.h"
#include "panel/testing/skin_test_support.h"
#include "panel/testing/temp_folder.h"
#include "platform/common/utf.h"
#include "platform/registry/registry_store.h"
#include "tools/tolvan-panel/panel_install.h"

namespace {

// A scratch machine with its registry and the panel installed from the built image.
class BuiltSkin : public ::testing::Test {
protected:
    // The registry store is a file in the scratch folder and is made the process-wide store before
    // the installation runs, so that the registry in place from then on is the scratch one.
    void SetUp() override {
        ASSERT_EQ(plat::CRegistryStore::Open((machine.Root() / "registry.db").string(), &store),
                  plat::RegResult::Ok);
        plat::SetRegistryStore(store);
        std::string problem;
        ASSERT_TRUE(panel_install::InstallProgram(TOLVAN_PANEL_IMAGE, &problem)) << problem;
    }
    // Unsets the process-wide store, so the next test does not start with this one's registry.
    void TearDown() override { plat::SetRegistryStore(nullptr); }

    // Declared before the store: members are destroyed in reverse order, so the fixture lets go of
    // the store while the folder object still exists.
    TempFolder machine;
    std::shared_ptr<plat::CRegistryStore> store;
};

// Reads the markup as plain text and looks each key up through the app's own language lookup. No
// window is created, so only the paths and the language are set up.
TEST_F(BuiltSkin, EveryKeyTheMarkupShowsHasAnEnglishText) {
    CPanelSubsystems subsystems;
    CLumivetApp app(&subsystems);
    app.InitPaths();
    ASSERT_TRUE(app.LoadLanguage(u"en-US"));

    // Keys filled in while the panel runs (the message box's own) are not texts of the file.
    const std::regex key("\"(ml_[A-Za-z0-9_]+)\"");
    // One entry per file and key, so a key repeated within a file is reported once.
    std::set<std::string> missing;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(TOLVAN_PANEL_IMAGE) / "Skin")) {
        if (entry.path().extension() != ".zml")
            continue;
        ++files;
        std::ifstream in(entry.path());
        // Reads the whole file at once. The pattern wants the quotes right around the key, so
        // "ml_Name" is found while a longer quoted string that merely contains ml_Name is not.
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it) {
            const std::string name = (*it)[1];
            // With position 0, rfind can match only at the start, so this is a prefix test.
            if (name.rfind("ml_Message_", 0) == 0)
                continue;
            // An empty answer counts as missing, whatever the reason for it.
            if (app.GetLanguageText(plat::Utf8ToUtf16(name)).empty())
                missing.insert(entry.path().filename().string() + ": " + name);
        }
    }
    // At least four markup files must have been read; without this, a folder holding no markup
    // would pass with nothing checked.
    EXPECT_GT(files, 3u);
    // The message is built only when the expectation fails, so the set has a first element
    // whenever it is read here. Only that one, the first in sort order, is shown.
    EXPECT_TRUE(missing.empty()) << *missing.begin();
}

// A control a page must have, and its Tag where the Tag carries meaning.
struct Required {
    const char16_t* control;
    const char16_t* tag;  // null: any
};

// The page is the name given to SwitchPage; handlerName is what the handler found there must
// answer from GetName. The two may differ: MicInVol is served by MicrophoneVolHandler.
struct PageCase {
    const char16_t* page;
    const char16_t* handlerName;
    std::vector<Required> controls;
};

// The names go to FindControl as they stand, odd spellings such as KHzVaule included, so one
// changed here alone no longer matches the skin's. No Tag is asked of these controls.
std::vector<Required> StatusControls() {
    std::vector<Required> controls;
    for (const char16_t* name : {u"Render_Method",
                                 u"Capture_Method",
                                 u"2",
                                 u"4",
                                 u"5.1",
                                 u"7.1",
                                 u"2/",
                                 u"4/",
                                 u"5.1/",
                                 u"KHzVaule",
                                 u"KHz",
                                 u"KHz2",
                                 u"KHz3",
                                 u"EnableSmartVol",
                                 u"Out",
                                 u"In",
                                 u"orvix",
                                 u"Vantor",
                                 u"OutWrapPanel",
                                 u"InWrapPanel",
                                 u"VantorWrapPanel",
                                 u"OrvixWrapPanel",
                                 u"EQ",
                                 u"EM",
                                 u"VSS",
                                 u"OB",
                                 u"KS",
                                 u"VF",
                                 u"TVS",
                                 u"TVH",
                                 u"CX",
                                 u"DB",
                                 u"SVN",
                                 u"VC",
                                 u"SMX",
                                 u"SF",
                                 u"MV",
                                 u"ENC",
                                 u"AEC",
                                 u"BF",
                                 u"DS",
                                 u"MXIIX",
                                 u"DL",
                                 u"HXV4",
                                 u"SS",
                                 u"Nexa:PC",
                                 u"Interactive",
                                 u"WidePCII"})
        controls.push_back({name, nullptr});
    return controls;
}

// Controls that belong to one channel carry the same Tag: FrontLeft and LFdB both have 0,
// SideRight and RSdB both have 7. The value -1 stands on MasterdB and on the microphone page's
// level controls, and ListenToDevice carries a name instead of a number.
const PageCase kPages[] = {
    {u"SpeakerVol", u"SpeakerVolHandler", {{u"MasterVol", nullptr},     {u"MasterdB", u"-1"},
                                           {u"MasterBalance", nullptr}, {u"MasterMute", nullptr},
                                           {u"CanvasMaster", nullptr},  {u"CanvasBalance", nullptr},
                                           {u"FrontLeft", u"0"},        {u"LFdB", u"0"},
                                           {u"FrontRight", u"1"},       {u"RFdB", u"1"},
                                           {u"CWLeft", u"2"},           {u"CdB", u"2"},
                                           {u"CWRight", u"3"},          {u"WdB", u"3"},
                                           {u"RearLeft", u"4"},         {u"LBdB", u"4"},
                                           {u"RearRight", u"5"},        {u"RBdB", u"5"},
                                           {u"SideLeft", u"6"},         {u"LSdB", u"6"},
                                           {u"SideRight", u"7"},        {u"RSdB", u"7"},
                                           {u"FrontBalance", nullptr},  {u"RearBalance", nullptr},
                                           {u"CWBalance", nullptr},     {u"SideBalance", nullptr},
                                           {u"CanvasFront", nullptr},   {u"CanvasRear", nullptr},
                                           {u"CanvasCW", nullptr},      {u"CanvasSide", nullptr}}},
    {u"MicInVol",
     u"MicrophoneVolHandler",
     {{u"LeftChannel", u"-1"},
      {u"LdB", u"-1"},
      {u"LPinUp", nullptr},
      {u"LPinDown", nullptr},
      {u"Mute", nullptr},
      {u"ListenToDevice", u"MicIn"},
      {u"AALeft", u"-1"},
      {u"AALdB", u"-1"},
      {u"AAMute", nullptr},
      {u"AALPinUp", nullptr},
      {u"AALPinDown", nullptr}}},
    {u"MicInENC", u"MicInENC", {{u"ENCOn", nullptr}, {u"ENCOff", nullptr}}},
};

TEST_F(BuiltSkin, ThePagesCarryTheControlsTheirHandlersLookUp) {
    // Declared outside the inner block so that it outlives the dialog, the app and the subsystems,
    // which are destroyed at the block's end.
    panel_test::DriverInstanceDouble driver;
    driver.listed = 1;
    {
        CPanelSubsystems subsystems;
        CLumivetApp app(&subsystems);
        app.InitPaths();
        // 0x0409 is the Windows language identifier of en-US, the language loaded below. The
        // settings are filled in before the dialog is created, so it starts with these values.
        app.settings = std::make_unique<AppSettings>(app, 0x0409);
        app.settings->SystemTray = 0;
        app.settings->WelcomeMsg = 0;
        ASSERT_TRUE(app.LoadLanguage(u"en-US"));
        subsystems.CreateMarkupController();
        CLumivetDlg dialog;
        dialog.modeless = 1;
        app.m_pMainWnd = &dialog;
        ASSERT_TRUE(dialog.Create(CLumivetDlg::kTemplate, nullptr));
        // Lets messages posted while the dialog was created be handled before its main handler is
        // asked for.
        skin_support::PumpMessages();
        CMainHandler* main = dialog.MainHandler();
        ASSERT_NE(main, nullptr);

        // A copy, because the status panel's case is appended to it; its long control list is
        // built by a function.
        std::vector<PageCase> pages(std::begin(kPages), std::end(kPages));
        pages.push_back({u"PanelStatus", u"PanelStatus", StatusControls()});
        for (const PageCase& page : pages) {
            const std::string name = plat::U8(page.page);
            CBaseHandler* handler = nullptr;
            // Making a string of one side compares the characters; two bare pointers would compare
            // addresses.
            if (page.page == std::u16string(u"PanelStatus")) {
                // The side panel is part of the main window.
                handler = dynamic_cast<CBaseHandler*>(main->statusPanel);
            } else {
                main->SwitchPage(page.page, false);
                skin_support::PumpMessages();
                // Checked before the handler is fetched, so a switch that did not happen is
                // reported here and the previous page's handler is not examined in its place.
                ASSERT_EQ(main->currentPageName, page.page);
                handler = dynamic_cast<CBaseHandler*>(HandlerOfLayer(main->currentPage));
            }
            // Null both when the layer has no handler and when the handler is not a CBaseHandler.
            // The test stops here, since the lines below use the pointer.
            ASSERT_NE(handler, nullptr) << name;
            EXPECT_EQ(handler->GetName(), page.handlerName) << name;
            for (const Required& required : page.controls) {
                // Searches through the handler's own lookup, so a control counts as present only
                // if the handler itself can find it. A missing one ends the test, while a wrong
                // Tag is noted and the loop goes on.
                CxSkinCtrl* control = handler->FindControl(required.control);
                ASSERT_NE(control, nullptr) << name << ": " << plat::U8(required.control);
                if (required.tag != nullptr) {
                    EXPECT_EQ(control->GetTag(), required.tag)
                        << name << ": " << plat::U8(required.control);
                }
            }
        }
        // Asked after the last page, so that problems met while loading any of the pages are
        // included. Comparing with an empty text makes a failure print them.
        EXPECT_EQ(plat::U8(subsystems.DescribeSkinProblems()), "");
        // The window goes while the app and the subsystems still exist.
        dialog.DestroyWindow();
        // The dialog is declared after the app and so is destroyed first; clearing the pointer
        // keeps the app from holding the address of a dialog that is gone.
        app.m_pMainWnd = nullptr;
    }
}

}  // namespace
