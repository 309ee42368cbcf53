// The handler framework: handlers made by page name, calls that travel down the handler tree to
// the handlers of a root panel's direct child panels only, controls found by name, and user
// actions reported by control name to the handler above the control.
#include <gtest/gtest.h>

#include "panel/pages/tests/pages_fixture.h"
#include "panel/pages/tests/pages_support.h"
#include "panel/pages/ui_dialog.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_text_box.h"
#include "platform/testing/clipboard_text.h"
#include "platform/testing/drawing_environment.h"

TOLVAN_DRAWING_TEST_ENVIRONMENT();

namespace {

using pages_test::Log;
using HandlerFramework = pages_test::PagesTest;

// A dialog whose markup names the outer test handler, with two volume pages and a page nested
// inside a plain panel as its children.
const char kHostMarkup[] =
    "<Window Name=\"TestOuter\" Width=\"300\" Height=\"200\" Background.Image=\"background.png\">\n"
    "  <Panel Name=\"TestVolA\" Left=\"0\" Top=\"0\" Width=\"100\" Height=\"50\">\n"
    "    <Button Name=\"Same\" Left=\"0\" Top=\"0\" Width=\"20\" Height=\"20\" Tag=\"first\"/>\n"
    "  </Panel>\n"
    "  <Panel Left=\"0\" Top=\"60\" Width=\"100\" Height=\"50\">\n"
    "    <Panel Name=\"TestNested\" Left=\"0\" Top=\"0\" Width=\"50\" Height=\"50\"/>\n"
    "  </Panel>\n"
    "  <Panel Name=\"TestVolB\" Left=\"0\" Top=\"120\" Width=\"100\" Height=\"50\">\n"
    "    <Panel Name=\"Same\" Left=\"0\" Top=\"0\" Width=\"40\" Height=\"40\" Tag=\"second\">\n"
    "      <Button Name=\"Same\" Left=\"0\" Top=\"0\" Width=\"20\" Height=\"20\"/>\n"
    "    </Panel>\n"
    "  </Panel>\n"
    "  <Button Name=\"Go\" Left=\"200\" Top=\"20\" Width=\"60\" Height=\"30\"\n"
    "          Image.Normal=\"plain.png\"/>\n"
    "</Window>\n";

using pages_test::HostedDialog;

TEST_F(HandlerFramework, HandlersAreMadeByPageNameAndTheFirstRegistrationStays) {
    IHandler* handler = CreateHandlerByName(u"TestVolA");
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->GetName(), u"SpeakerVolHandler");
    handler->Release();
    // A second class under a registered name changes nothing.
    RegisterHandlerClass(u"TestVolA",
                         CreateHandlerObject<pages_test::CNamedHandler<pages_test::kNestedName>>);
    handler = CreateHandlerByName(u"TestVolA");
    EXPECT_EQ(handler->GetName(), u"SpeakerVolHandler");
    handler->Release();
    EXPECT_EQ(CreateHandlerByName(u"NoSuchPage"), nullptr);
    EXPECT_EQ(CreateHandlerByName(u"testvola"), nullptr);
}

TEST_F(HandlerFramework, CallsReachOnlyTheDirectChildPanelsHandlers) {
    WriteSkin("Host.zml", kHostMarkup);
    HostedDialog dialog(SkinPagePath(u"Host"));
    ASSERT_NE(dialog.attachedHandler, nullptr) << Problems();
    IHandler* outer = dialog.attachedHandler;
    Log().clear();

    outer->Refresh(true);
    const std::vector<std::string> refresh = {
        "OuterHandler.refresh:1", "SpeakerVolHandler.refresh:0", "MicrophoneVolHandler.refresh:0"};
    EXPECT_EQ(Log(), refresh);

    Log().clear();
    outer->OnPropertyChanged(u"Speaker.VolumeControl@-1");
    const std::vector<std::string> property = {
        "OuterHandler.property:Speaker.VolumeControl@-1",
        "SpeakerVolHandler.property:Speaker.VolumeControl@-1",
        "MicrophoneVolHandler.property:Speaker.VolumeControl@-1"};
    EXPECT_EQ(Log(), property);

    // The later of two children whose names hold the text.
    IHandler* found = outer->FindChildHandler(u"VolHandler");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetName(), u"MicrophoneVolHandler");
    EXPECT_EQ(outer->FindChildHandler(u"Nested"), nullptr);

    // The first child that reports a change answers; the nested page is never asked.
    auto* volB = dynamic_cast<pages_test::CRecordingHandler*>(found);
    volB->changed = 7;
    Log().clear();
    EXPECT_EQ(outer->IsDeviceStateChanged(), 7);
    const std::vector<std::string> asked = {"OuterHandler.changed?", "SpeakerVolHandler.changed?",
                                            "MicrophoneVolHandler.changed?"};
    EXPECT_EQ(Log(), asked);
}

TEST_F(HandlerFramework, ControlsAreFoundDepthFirstWithAContainersOwnMatchFirst) {
    WriteSkin("Host.zml", kHostMarkup);
    HostedDialog dialog(SkinPagePath(u"Host"));
    IHandler* outer = dialog.attachedHandler;
    ASSERT_NE(outer, nullptr);
    CxSkinCtrl* same = FindControlByName(outer, &dialog, u"Same");
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->GetTag(), u"first");
    // Below the second volume page the panel named "Same" comes before the button inside it.
    auto* volB = dynamic_cast<CBaseHandler*>(outer->FindChildHandler(u"Microphone"));
    ASSERT_NE(volB, nullptr);
    CxSkinCtrl* inner = volB->FindControl(u"Same");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->GetTag(), u"second");
    EXPECT_EQ(FindControlByName(outer, nullptr, u"Same"), nullptr);
    EXPECT_EQ(FindControlByName(outer, &dialog, u"same"), nullptr);
    // By layer id: the first control with it below the root, containers searched first.
    auto* base = dynamic_cast<CBaseHandler*>(outer);
    CxSkinCtrl* go = base->FindControl(u"Go");
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(base->GetControlNameById(go->id), u"Go");
    EXPECT_EQ(base->GetControlNameById(-5), u"");
}

TEST_F(HandlerFramework, AClickReachesTheHandlerAboveTheControlByItsName) {
    WriteSkin("Host.zml", kHostMarkup);
    HostedDialog dialog(SkinPagePath(u"Host"));
    dialog.CWnd::ShowWindow(SW_SHOW);
    auto* outer = dynamic_cast<CBaseHandler*>(dialog.attachedHandler);
    ASSERT_NE(outer, nullptr);
    Log().clear();
    ASSERT_TRUE(pages_test::PostClick(outer->FindControl(u"Go")));
    Run();
    EXPECT_EQ(Log(), std::vector<std::string>{"OuterHandler.click:Go"});
}

TEST_F(HandlerFramework, TheCaretTickIsRedrawnOnTheWindowsThread) {
    WriteSkin("Host.zml", kHostMarkup);
    HostedDialog dialog(SkinPagePath(u"Host"));
    auto* outer = dynamic_cast<CBaseHandler*>(dialog.attachedHandler);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->FocusControl(u"Go"), 1);
    EXPECT_EQ(outer->FocusControl(u"Missing"), 0);
    MSG msg;
    ASSERT_TRUE(
        PeekMessageW(&msg, dialog.m_hWnd, kCaretRedrawMessage, kCaretRedrawMessage, PM_REMOVE));
    EXPECT_EQ(msg.wParam,
              reinterpret_cast<WPARAM>(static_cast<CLayerWnd*>(outer->FindControl(u"Go"))));
}

// The format a page writes follows the settings of the default render endpoint and is held to
// the rates and depths the device takes.
TEST_F(HandlerFramework, DeviceFormatIsHeldToTheSupportedRatesAndDepths) {
    struct Case {
        int32_t rate;
        int16_t bits;
        int32_t writtenRate;
        int32_t writtenBits;
    };
    const Case cases[] = {{22050, 24, 48000, 24}, {96000, 32, 96000, 16}, {44100, 16, 44100, 16}};
    for (const Case& c : cases) {
        app->settings->SpeakerSampleRate = c.rate;
        app->settings->SpeakerBitDepth = c.bits;
        driver.integers[u"1.TovuSurround71Control"] = 1;
        driver.integers[u"1.DevBitDepthControl"] = 8;
        driver.writes.clear();
        pages_test::CRecordingHandler page;
        EXPECT_EQ(page.ApplyDeviceFormat(), 1);
        EXPECT_EQ(driver.integers[u"1.DevSampleRateControl"], c.writtenRate) << c.rate;
        EXPECT_EQ(driver.integers[u"1.DevBitDepthControl"], c.writtenBits) << c.bits;
    }
    // A device that does not answer is left alone.
    driver.integers.erase(u"1.TovuSurround71Control");
    driver.writes.clear();
    pages_test::CRecordingHandler page;
    EXPECT_EQ(page.ApplyDeviceFormat(), 0);
    EXPECT_TRUE(driver.writes.empty());
}

// A page with a text box, and the skin's text-box menu with the five editing commands.
const char kTextBoxPage[] =
    "<Window Name=\"TestOuter\" Width=\"300\" Height=\"200\" Background.Image=\"background.png\">\n"
    "  <TextBox Name=\"EditName\" Left=\"20\" Top=\"40\" Width=\"200\" Height=\"26\"/>\n"
    "  <TextBox Name=\"Other\" Left=\"20\" Top=\"100\" Width=\"200\" Height=\"26\"/>\n"
    "</Window>\n";
const char kTextBoxMenu[] =
    "<SkinMenu Margin.Item=\"0,0,0,0\" MaxWidth=\"100\" DynamicWidth=\"False\">\n"
    "  <SkinMenuItem Name=\"TextBox_Cut\" Content=\"Cut\" Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"TextBox_Copy\" Content=\"Copy\" Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"TextBox_Paste\" Content=\"Paste\" Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"TextBox_Delete\" Content=\"Delete\" Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"TextBox_SelectAll\" Content=\"Select all\" Height=\"20\"/>\n"
    "</SkinMenu>\n";

using plat_test::ClipboardText;

class TextBoxMenu : public pages_test::PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        WriteSkin("Host.zml", kTextBoxPage);
        WriteSkin("MenuTextBox.zml", kTextBoxMenu);
        dialog = std::make_unique<HostedDialog>(SkinPagePath(u"Host"));
        dialog->CWnd::ShowWindow(SW_SHOW);
        Run();
        page = dynamic_cast<CBaseHandler*>(dialog->attachedHandler);
        ASSERT_NE(page, nullptr) << Problems();
        box = dynamic_cast<CxSkinTextBox*>(page->FindControl(u"EditName"));
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(plat_test::ClearClipboard());
    }
    void TearDown() override {
        dialog.reset();
        Run();
        PagesTest::TearDown();
    }
    POINT BoxScreenPoint(CxSkinTextBox* on, int x, int y) {
        POINT at{x, y};
        on->ClientToScreen(&at);
        return at;
    }
    // A right click in the box, which opens the page's menu for it.
    CxSkinMenu* OpenMenu(CxSkinTextBox* on) {
        Press(1, BoxScreenPoint(on, 30, 13));
        return page->textBoxMenu;
    }
    // A left click on the menu's item of that name.
    void Choose(const std::u16string& itemName) {
        ASSERT_NE(page->textBoxMenu, nullptr);
        EXPECT_TRUE(ClickMenuItem(page->textBoxMenu, itemName)) << "no item " << plat::U8(itemName);
    }
    // Item names and whether each is enabled, "Name" or "-Name".
    static std::vector<std::string> Items(CxSkinMenu* menu) {
        std::vector<std::string> items;
        for (CxSkinMenuItem* item : menu->items)
            items.push_back(((item->flags & SkinMenuItem_Disabled) ? "-" : "") +
                            plat::U8(item->name));
        return items;
    }

    std::unique_ptr<HostedDialog> dialog;
    CBaseHandler* page = nullptr;
    CxSkinTextBox* box = nullptr;
};

TEST_F(TextBoxMenu, OpensAtTheClickWithOnlyWhatTheBoxCanDoEnabled) {
    box->SetText(u"hello world", true);
    CxSkinMenu* menu = OpenMenu(box);
    ASSERT_NE(menu, nullptr) << Problems();
    EXPECT_TRUE(IsWindowVisible(menu->m_hWnd));
    EXPECT_EQ(page->menuTextBoxName, u"EditName");
    EXPECT_EQ(menu->menuName, u"EditName");
    // Nothing selected and nothing to paste.
    const std::vector<std::string> idle = {"-TextBox_Cut", "-TextBox_Copy", "-TextBox_Paste",
                                           "TextBox_Delete", "TextBox_SelectAll"};
    EXPECT_EQ(Items(menu), idle);
    // The menu opens where the box was clicked.
    const POINT click = BoxScreenPoint(box, 30, 13);
    RECT shown;
    GetWindowRect(menu->m_hWnd, &shown);
    EXPECT_LE(std::abs(shown.left - click.x), 20) << shown.left << " " << click.x;
    EXPECT_LE(std::abs(shown.top - click.y), 20) << shown.top << " " << click.y;

    Choose(u"TextBox_SelectAll");
    EXPECT_FALSE(IsWindowVisible(menu->m_hWnd));
    EXPECT_TRUE(box->HasSelection());
    EXPECT_EQ(page->menuTextBoxName, u"");

    // With the text selected and text on the clipboard everything is offered.
    ASSERT_TRUE(plat_test::PutClipboardText(u"pasted"));
    menu = OpenMenu(box);
    ASSERT_NE(menu, nullptr);
    const std::vector<std::string> all = {"TextBox_Cut", "TextBox_Copy", "TextBox_Paste",
                                          "TextBox_Delete", "TextBox_SelectAll"};
    EXPECT_EQ(Items(menu), all);
    EXPECT_TRUE(box->HasSelection());
}

// Each command the menu offers acts on the box it was opened for, through the clipboard.
TEST_F(TextBoxMenu, ChosenCommandsEditTheBoxThroughTheClipboard) {
    struct Case {
        const char16_t* command;
        bool selectFirst;
        const char16_t* text;
        const char16_t* clipboard;
    };
    const Case cases[] = {
        {u"TextBox_Copy", true, u"alpha beta", u"alpha beta"},
        {u"TextBox_Cut", true, u"", u"alpha beta"},
        {u"TextBox_Paste", false, u"alpha beta", u"alpha beta"},
        {u"TextBox_Paste", false, u"alpha betaalpha beta", u"alpha beta"},
        {u"TextBox_Delete", true, u"", u"alpha beta"},
    };
    box->SetText(u"alpha beta", true);
    for (const Case& c : cases) {
        if (c.selectFirst) {
            ASSERT_NE(OpenMenu(box), nullptr);
            Choose(u"TextBox_SelectAll");
        }
        ASSERT_NE(OpenMenu(box), nullptr);
        Choose(c.command);
        EXPECT_EQ(box->GetText(), c.text) << plat::U8(c.command);
        EXPECT_EQ(ClipboardText(), c.clipboard) << plat::U8(c.command);
        EXPECT_EQ(page->menuTextBoxName, u"") << plat::U8(c.command);
    }
    // The other box was never touched.
    auto* other = dynamic_cast<CxSkinTextBox*>(page->FindControl(u"Other"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->GetText(), u"");
}

TEST_F(TextBoxMenu, ClosingWithoutAChoiceTakesTheFocusFromTheBox) {
    box->SetText(u"text", true);
    Press(0, BoxScreenPoint(box, 10, 13));
    ASSERT_EQ(dialog->GetFocusLayer(), static_cast<CLayerWnd*>(box));
    CxSkinMenu* menu = OpenMenu(box);
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(IsWindowVisible(menu->m_hWnd));
    // Escape closes the menu without a choice.
    plat::InjectKey(VK_ESCAPE, true, std::u16string(), menu->m_hWnd);
    plat::InjectKey(VK_ESCAPE, false, std::u16string(), menu->m_hWnd);
    Run();
    EXPECT_FALSE(IsWindowVisible(menu->m_hWnd));
    EXPECT_EQ(page->menuTextBoxName, u"");
    EXPECT_NE(dialog->GetFocusLayer(), static_cast<CLayerWnd*>(box));
    EXPECT_EQ(box->GetText(), u"text");
}

TEST_F(TextBoxMenu, AMenuOfAnotherOwnerOrAMissingBoxChangesNothing) {
    box->SetText(u"keep", true);
    ASSERT_NE(OpenMenu(box), nullptr);
    // A command reported under another name is not this box's.
    EXPECT_NE(page->OnTextBoxMenuCommand(u"Other", 5, u"TextBox_Delete"), 0);
    EXPECT_EQ(page->menuTextBoxName, u"EditName");
    EXPECT_EQ(box->GetText(), u"keep");
    // A name the box does not know runs nothing, and the menu is done.
    EXPECT_EQ(page->OnTextBoxMenuCommand(u"EditName", 9, u"TextBox_Undo"), 0);
    EXPECT_EQ(box->GetText(), u"keep");
    EXPECT_EQ(page->menuTextBoxName, u"");
    // No box of the name: no menu opens.
    page->ShowTextBoxMenu(u"NoSuchBox");
    ASSERT_NE(page->textBoxMenu, nullptr);
    EXPECT_FALSE(page->textBoxMenu->m_hWnd && IsWindowVisible(page->textBoxMenu->m_hWnd));
    EXPECT_EQ(page->menuTextBoxName, u"");
}

TEST_F(TextBoxMenu, ASkinWithoutTheMenuOpensNothingAndSaysWhy) {
    std::filesystem::remove(SkinHost("MenuTextBox.zml"));
    ASSERT_NE(OpenMenu(box), nullptr);
    EXPECT_FALSE(IsWindowVisible(page->textBoxMenu->m_hWnd));
    EXPECT_EQ(page->menuTextBoxName, u"EditName");
    EXPECT_NE(Problems().find("MenuTextBox.zml"), std::string::npos) << Problems();
}

}  // namespace
