// One page of the panel hosted the way the main window hosts it, for tests of a page's logic: a
// modeless markup dialog whose root page is a main handler of the test's own, which records every
// change the page announces ("<text>|<status flag>"), with the page under test embedded as a
// direct child. The page's markup is the test's, written into the scratch skin with plain images;
// the device is the binding double in its per-channel form.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "panel/pages/main_handler.h"
#include "panel/pages/tests/pages_fixture.h"
#include "panel/pages/ui_dialog.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"

namespace pages_test {

class CRecordingMainHost : public CBaseHandler, public IMainHandler {
public:
    void ShowMainWindow() override {}
    void MinimizeMainWindow() override {}
    void CloseMainWindow() override {}
    void ReservedMainOperation() override {}
    void NotifyPropertyChanged(const char16_t* text, int show) override {
        notices.push_back(plat::U8(text ? text : u"(null)") + "|" + std::to_string(show));
    }
    void CacheMasterVolume() override {}
    std::vector<std::string> notices;
};

// Image attributes of the test skin's controls.
inline constexpr char kSliderLook[] =
    "Image.Bar.Normal=\"plain.png\" Image.Bar.Color=\"plain.png\" "
    "Image.Bar.Color.Disable=\"plain.png\" Image.Thumb.Normal=\"plain.png\" Minimum=\"0\" "
    "Maximum=\"100\"";
inline constexpr char kButtonLook[] = "Image.Normal=\"plain.png\"";

class PageHostTest : public PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        RegisterHandlerClass(u"TestMainHost", CreateHandlerObject<CRecordingMainHost>);
        driver.perChannel = true;
        driver.listed = 1;
        app->isVistaOrLater = 1;
    }
    void TearDown() override {
        Close();
        PagesTest::TearDown();
    }
    // Builds the host with the page (its markup already written as "<page>.zml").
    void Open(const std::u16string& page) {
        WriteSkin("TestPageHost.zml",
                  "<Window Name=\"TestMainHost\" Width=\"560\" Height=\"420\" "
                  "Background.Image=\"background.png\">\n"
                  "  <Embed Name=\"" +
                      plat::U8(page) +
                      "\" Left=\"0\" Top=\"0\" Width=\"540\" Height=\"400\"/>\n"
                      "</Window>\n");
        dialog = std::make_unique<CUIDialog>(CUIDialog::kDialogTemplate, nullptr);
        dialog->modeless = 1;
        dialog->markupPath = SkinPagePath(u"TestPageHost");
        ASSERT_TRUE(dialog->Create(CUIDialog::kDialogTemplate, nullptr)) << Problems();
        Run();
        host = dynamic_cast<CRecordingMainHost*>(
            static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(dialog->attachedHandler)));
        ASSERT_NE(host, nullptr) << Problems();
        CxSkinCtrl* root = host->FindControl(page);
        ASSERT_NE(root, nullptr) << Problems();
        handler = dynamic_cast<CBaseHandler*>(HandlerOfLayer(root));
        ASSERT_NE(handler, nullptr) << Problems();
        EXPECT_EQ(Problems(), "");
        handler->Initialize();
    }
    void Close() {
        if (dialog && dialog->m_hWnd)
            dialog->DestroyWindow();
        dialog.reset();
        host = nullptr;
        handler = nullptr;
    }
    template <class Control>
    Control* Find(const std::u16string& name) {
        return dynamic_cast<Control*>(handler->FindControl(name));
    }
    CxSkinSlider* Slider(const std::u16string& name) { return Find<CxSkinSlider>(name); }
    CxSkinTextBox* Box(const std::u16string& name) { return Find<CxSkinTextBox>(name); }
    CxSkinButton2* Button(const std::u16string& name) { return Find<CxSkinButton2>(name); }
    std::string Text(const std::u16string& name) {
        CxSkinTextBox* box = Box(name);
        return box ? plat::U8(box->GetText()) : "(none)";
    }
    // The device's values: "<type>.<name>" for switches, with "@<channel>" for volumes.
    float& Float(int32_t type, const std::u16string& name) {
        return driver.floats[panel_test::DriverInstanceDouble::Key(type, name)];
    }
    int32_t& Integer(int32_t type, const std::u16string& name) {
        return driver.integers[panel_test::DriverInstanceDouble::Key(type, name)];
    }
    std::vector<std::string> TakeWrites() {
        std::vector<std::string> taken;
        taken.swap(driver.writes);
        return taken;
    }
    std::vector<std::string> TakeNotices() {
        std::vector<std::string> taken;
        taken.swap(host->notices);
        return taken;
    }

    std::unique_ptr<CUIDialog> dialog;
    CRecordingMainHost* host = nullptr;
    CBaseHandler* handler = nullptr;
};

}  // namespace pages_test
