// The handler framework: handlers made by page name, calls that travel down the handler tree to
// the handlers of a root panel's direct child panels only, controls found by name, and user
// actions reported by control name to the handler above the control.
#include <gtest/gtest.h>

#include "panel/pages/tests/pages_fixture.h"
#include "panel/pages/tests/pages_support.h"
#include "panel/pages/ui_dialog.h"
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

class HostedDialog : public CUIDialog {
public:
    explicit HostedDialog(const std::u16string& path) : CUIDialog(kDialogTemplate, nullptr) {
        modeless = 1;
        markupPath = path;
        Create(kDialogTemplate, nullptr);
    }
    ~HostedDialog() override {
        if (m_hWnd)
            DestroyWindow();
    }
};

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

}  // namespace
