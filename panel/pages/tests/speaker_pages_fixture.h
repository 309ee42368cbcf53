// The speaker setting and virtual speaker pages in the main window, headless: the main dialog
// with a small skin of the test's own (the page markup a test writes, its controls named as the
// pages find them), the device binding double, and a recorder standing in for the side panels,
// which hears every change the pages report to the main handler ("status:<name>" for those that
// also update the status panel, "changed:<endpoint>.<name>" for every one).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/page_link_interfaces.h"
#include "panel/pages/tests/pages_fixture.h"
#include "panel/pages/tests/pages_support.h"
#include "panel/skin/skin_button.h"

namespace pages_test {

class CChangeRecorder : public CBaseHandler, public IProfilePanelLink, public IStatusPanelLink {
public:
    bool UpdateMatchForProperty(const std::u16string& key) override {
        changes.push_back("changed:" + plat::U8(key));
        return false;
    }
    void SelectCurrentProfile(bool) override {}
    std::u16string FindChangedProperty(const std::u16string&) override { return {}; }
    void ClearCurrentProfile() override {}
    void SetRecheckNeeded() override {}
    bool ApplyFactoryDefault() override { return false; }
    void OnStatusPropertyChanged(const std::u16string& name) override {
        changes.push_back("status:" + plat::U8(name));
    }
    std::vector<std::string> Take() {
        std::vector<std::string> taken;
        taken.swap(changes);
        return taken;
    }
    std::vector<std::string> changes;
};

class SpeakerPagesTest : public MainWindowTest<CLumivetDlg> {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        Image("speaker.png", 20, 20, 0xFF27C2B0);
        Image("room.png", 200, 200, 0xFF1B222B);
        WriteSkin("MainWindow.zml",
                  "<Window Title=\"Panel\" Width=\"640\" Height=\"480\" "
                  "Background.Image=\"background.png\">\n"
                  "  <Embed Name=\"FrameContent\" Left=\"10\" Top=\"10\" Width=\"520\" "
                  "Height=\"390\"/>\n"
                  "  <Panel Name=\"PanelProfile\" Left=\"540\" Top=\"10\" Width=\"90\" "
                  "Height=\"90\"/>\n"
                  "  <Panel Name=\"PanelStatus\" Left=\"540\" Top=\"110\" Width=\"90\" "
                  "Height=\"90\"/>\n"
                  "</Window>\n");
        app->settings->SystemTray = 0;
        driver.listed = 1;
        NewDialog();
    }
    // Opens the main window on the page; the side panels' changes go to the recorder and the
    // speaker test's pauses pass in virtual time, noted.
    void Open(const std::u16string& page) {
        app->settings->LastAPOName = page;
        ASSERT_TRUE(ShowDialog()) << Problems();
        main = dialog->MainHandler();
        ASSERT_NE(main, nullptr) << Problems();
        ASSERT_EQ(main->currentPageName, page) << Problems();
        for (const char16_t* panel : {u"PanelProfile", u"PanelStatus"})
            if (CxSkinCtrl* control = main->FindControl(panel))
                control->SetVisible(1, 0);
        main->profilePanel = &recorder;
        main->statusPanel = &recorder;
        main->speakerTest.pause = [this](DWORD ms) {
            pauses.push_back(ms);
            plat::AdvanceVirtualTime(ms);
        };
        driver.TakeCalls();
        driver.writes.clear();
    }
    CBaseHandler* Page() { return dynamic_cast<CBaseHandler*>(HandlerOfLayer(main->currentPage)); }
    CxSkinCtrl* Control(const std::u16string& name) { return Page()->FindControl(name); }
    CxSkinButton2* Button(const std::u16string& name) {
        return dynamic_cast<CxSkinButton2*>(Control(name));
    }
    bool Visible(const std::u16string& name) {
        CxSkinCtrl* control = Control(name);
        return control != nullptr && control->visible != 0;
    }
    // A click on the control's centre, as the window gets it.
    void Click(const std::u16string& name) {
        ASSERT_NE(Control(name), nullptr) << plat::U8(name);
        ASSERT_TRUE(PostClick(Control(name)));
        Run();
    }
    void SetInteger(const std::u16string& name, int32_t value) {
        driver.integers[panel_test::DriverInstanceDouble::Key(EndpointType_Speaker, name)] = value;
    }
    int32_t Integer(const std::u16string& name) {
        auto found =
            driver.integers.find(panel_test::DriverInstanceDouble::Key(EndpointType_Speaker, name));
        return found == driver.integers.end() ? -1000 : found->second;
    }
    // The keys written since the last look, in order.
    std::vector<std::string> TakeWrites() {
        std::vector<std::string> taken;
        taken.swap(driver.writes);
        return taken;
    }

    CMainHandler* main = nullptr;
    CChangeRecorder recorder;
    std::vector<DWORD> pauses;
};

}  // namespace pages_test
