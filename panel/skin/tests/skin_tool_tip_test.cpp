/*
 * Runs the skin tool tip, and the smaller value tip, on a headless window system with a virtual
 * clock, so delays can be checked to the millisecond. The fixture builds a host window, a dialog
 * double tied to it and two controls registered with the tip. Tests then move the pointer with
 * MoveTo, which relays the move to the tip by hand, and let time pass with Advance, which also
 * dispatches the timer messages that fell due. Callback texts take the other way round: the
 * request reaches HostProc as WM_NOTIFY and is answered from g_answer, which also records who was
 * asked for.
 */
#include "panel/skin/skin_tool_tip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "panel/skin/intelli_tip2.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/tests/layer_doubles.h"
#include "panel/skin/tests/shell_doubles.h"
#include "platform/win32user/windows.h"
#include "platform/win32user/winuser.h"

using skin_test::HostRootDouble;
using skin_test::Rc;

namespace {

// How the host window answers a callback tool's request for its text.
struct OwnerAnswer {
    // The reply can come through lpszText, inside the structure's own szText buffer, as a null
    // pointer, or as a full buffer with no terminating zero.
    enum Mode { kPointer, kInline, kNothing, kUnterminated } mode = kPointer;
    std::u16string text;
    int asked = 0;
    UINT_PTR askedId = 0;
};
// Global because the window procedure has no way to the fixture. In kPointer mode the reply points
// straight into text, so this object must stay unchanged while the tip may still read it.
OwnerAnswer g_answer;

LRESULT CALLBACK HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NOTIFY) {
        auto* info = reinterpret_cast<NMTTDISPINFOW*>(lParam);
        // Every WM_NOTIFY structure starts with the same header, so hdr.code can be read before
        // the kind is known; the remaining fields are touched only after it matches.
        if (info->hdr.code == TTN_GETDISPINFOW) {
            ++g_answer.asked;
            g_answer.askedId = info->hdr.idFrom;
            switch (g_answer.mode) {
                case OwnerAnswer::kPointer:
                    info->lpszText = g_answer.text.data();
                    break;
                case OwnerAnswer::kInline:
                    // copy writes no terminator and stops one short of the buffer, so the reply
                    // relies on the rest of szText being zero when the request arrives.
                    g_answer.text.copy(info->szText, std::size(info->szText) - 1);
                    break;
                case OwnerAnswer::kNothing:
                    info->lpszText = nullptr;
                    break;
                case OwnerAnswer::kUnterminated:
                    std::fill(std::begin(info->szText), std::end(info->szText), u'x');
                    break;
            }
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void Pump() {
    MSG msg;
    // PeekMessageW returns at once when the queue is empty, so this drains the messages of all the
    // thread's windows without blocking the test.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The dialog double with a real (headless) window at (100, 100) and the tool tip.
class TipRootDouble : public HostRootDouble {
public:
    // The size has to match the host window that SetUp creates, because the tests convert between
    // client and screen points by adding 100.
    TipRootDouble() : HostRootDouble(300, 200) {}
    CxSkinToolTip* GetToolTip() override { return tip; }
    CxSkinToolTip* tip = nullptr;
};

class ToolTipTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plat::SelectWindowBackend("headless"));
        plat::UseVirtualTime(true);
        // The expected rectangles in TipsStayOnTheScreen are worked out from this 1024 x 768 size.
        plat::SetHeadlessScreen(1024, 768, RECT{0, 0, 1024, 768});
        // A window class stays registered for the life of the process and a second registration
        // under the same name fails, so only the first test registers it.
        static bool registered = false;
        if (!registered) {
            WNDCLASSEXW wc = {};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = HostProc;
            wc.lpszClassName = u"ToolTipTestHost";
            ASSERT_TRUE(RegisterClassExW(&wc));
            registered = true;
        }
        host_ = CreateWindowExW(0, u"ToolTipTestHost", u"host", WS_POPUP | WS_VISIBLE, 100, 100,
                                300, 200, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
        root.window = host_;
        root.tip = &tip;
        ASSERT_TRUE(tip.Create(&root));
        volume = AddControl(u"volume", Rc(10, 10, 60, 40), u"Volume");
        muted = AddControl(u"mute", Rc(100, 10, 150, 40), u"Mute");
        // Set after the control has registered, so "mute" still counts as a tool although it must
        // not show a tip.
        muted->enabled = 0;
        // The host covers (100, 100) to (400, 300), so this parks the pointer outside it and a
        // test starts with no tool under the cursor.
        MoveTo(POINT{900, 700});
    }
    // The children go while the tip still exists, because a control that is destroyed takes its
    // tool out of the tip. The double then forgets the window before it is destroyed, and the last
    // Pump clears the queue while the clock is still virtual.
    void TearDown() override {
        root.DestroyChildren();
        tip.Destroy();
        root.window = nullptr;
        DestroyWindow(host_);
        Pump();
        plat::UseVirtualTime(false);
    }

    // The control is handed to root, whose DestroyChildren ends it in TearDown; a test that
    // deletes one itself must remove it from root first. Controls made here share id 5, the id
    // that HasTool is asked for later.
    CxSkinCtrl* AddControl(const char16_t* name, RECT r, const char16_t* text) {
        auto* control = new CxSkinCtrl;
        control->SetName(name);
        control->Create(&r, &root, 5);
        control->SetTooltip(text);
        control->Update();
        return control;
    }

    // The pointer moves and the dialog's message filter relays the move.
    void MoveTo(POINT screen) {
        plat::InjectMouseMove(screen);
        MSG msg = {};
        msg.hwnd = host_;
        // lParam stays 0, so the only position in the message is pt, in screen coordinates.
        msg.message = WM_MOUSEMOVE;
        msg.pt = screen;
        tip.RelayEvent(&msg);
        Pump();
    }
    // The clock jumps the whole way before anything is dispatched, so handlers run at the end time
    // of the jump, not at the moments in between.
    void Advance(int ms) {
        plat::AdvanceVirtualTime(static_cast<uint64_t>(ms));
        Pump();
    }
    RECT TipRect() {
        RECT r = {};
        GetWindowRect(tip.GetSafeHwnd(), &r);
        return r;
    }

    skin_test::ShellServicesDouble shell;
    HWND host_ = nullptr;
    TipRootDouble root;
    CxSkinToolTip tip;
    CxSkinCtrl* volume = nullptr;
    CxSkinCtrl* muted = nullptr;
};

TEST_F(ToolTipTest, ACallbackToolAsksItsOwnerForTheTextEachTimeItShows) {
    auto* balance = AddControl(u"balance", Rc(10, 100, 60, 130), u"");
    // The callback value is a marker, not a pointer to text, so it may be compared but not read.
    // The 9 is the id that comes back in hdr.idFrom.
    ASSERT_EQ(tip.AddTool(balance, LPSTR_TEXTCALLBACKW, nullptr, 9), 1);
    struct Case {
        OwnerAnswer::Mode mode;
        std::u16string answer;
        std::u16string shown;
    };
    const Case cases[] = {
        {OwnerAnswer::kPointer, u"Balance 30% left", u"Balance 30% left"},
        {OwnerAnswer::kInline, u"Centre", u"Centre"},
        // Nothing to say: no tip.
        {OwnerAnswer::kNothing, u"", u""},
        // An owner that fills the whole buffer without a terminator is read to its end only.
        {OwnerAnswer::kUnterminated, u"", std::u16string(80, u'x')},
    };
    for (const Case& c : cases) {
        // A fresh object sets asked back to 0, so each round can expect exactly one request.
        g_answer = OwnerAnswer{c.mode, c.answer};
        // Leaving the control first makes the return a new entry, without which the owner would
        // not be asked again.
        MoveTo(POINT{900, 700});
        MoveTo(POINT{130, 210});  // client (30, 110): over "balance"
        Advance(500);
        EXPECT_EQ(g_answer.asked, 1) << int(c.mode);
        EXPECT_EQ(g_answer.askedId, 9u);
        EXPECT_EQ(tip.IsShowing(), !c.shown.empty()) << int(c.mode);
        if (tip.IsShowing()) {
            EXPECT_EQ(tip.GetShownText(), c.shown);
        }
    }
    // A plain text given later makes it an ordinary tool again.
    tip.AddTool(balance, u"Balance", nullptr, 9);
    g_answer = OwnerAnswer{};
    MoveTo(POINT{900, 700});
    MoveTo(POINT{130, 210});
    Advance(500);
    EXPECT_EQ(g_answer.asked, 0);
    EXPECT_EQ(tip.GetShownText(), u"Balance");
}

TEST_F(ToolTipTest, ShowsAfterTheDelayBelowTheCursorAndHidesAfterFiveSeconds) {
    MoveTo(POINT{120, 120});  // client (20, 20): over "volume"
    Advance(499);
    EXPECT_FALSE(tip.IsShowing());
    Advance(1);
    ASSERT_TRUE(tip.IsShowing());
    EXPECT_EQ(tip.GetShownText(), u"Volume");
    RECT r = TipRect();
    // The tip keeps the pointer's x and hangs 20 pixels under its y: 120 + 20 = 140.
    EXPECT_EQ(r.left, 120);
    EXPECT_EQ(r.top, 140);
    EXPECT_GT(r.right - r.left, 5);
    // The hide check runs every 500 ms (timer messages do not pile up, so step by step).
    for (int i = 0; i < 9; ++i)
        Advance(500);
    // Nine checks make 4500 ms, still inside the limit; the tenth, at 5000 ms, hides the tip.
    EXPECT_TRUE(tip.IsShowing());
    Advance(500);
    EXPECT_FALSE(tip.IsShowing());
}

TEST_F(ToolTipTest, LeavingTheControlHidesAtTheNextCheck) {
    MoveTo(POINT{120, 120});
    Advance(500);
    ASSERT_TRUE(tip.IsShowing());
    MoveTo(POINT{120, 280});  // inside the host, over no control
    // The move itself drops the current tool, while the window is only expected to be gone after
    // the next 500 ms check.
    EXPECT_EQ(tip.GetCurrentTool(), nullptr);
    Advance(500);
    EXPECT_FALSE(tip.IsShowing());
}

TEST_F(ToolTipTest, KeysAndClicksHideTheTip) {
    const UINT hiding[] = {WM_KEYDOWN,     WM_CHAR,        WM_LBUTTONDOWN,
                           WM_RBUTTONDOWN, WM_MBUTTONDOWN, 0xA1};
    for (UINT message : hiding) {
        MoveTo(POINT{900, 700});
        MoveTo(POINT{120, 120});
        Advance(500);
        ASSERT_TRUE(tip.IsShowing()) << message;
        MSG msg = {};
        msg.message = message;
        msg.pt = POINT{120, 120};
        tip.RelayEvent(&msg);
        // No time passes and nothing is pumped after RelayEvent, so the hiding has to happen
        // inside that call.
        EXPECT_FALSE(tip.IsShowing()) << message;
    }
}

TEST_F(ToolTipTest, DisabledControlsShowNoTip) {
    MoveTo(POINT{210, 120});  // over "mute", which is disabled
    Advance(1000);
    EXPECT_FALSE(tip.IsShowing());
    EXPECT_EQ(tip.GetCurrentTool(), nullptr);
}

// A text block takes no input: dimmed, it shows a state (a status badge of an effect that is
// off), and its tip still says what it stands for.
TEST_F(ToolTipTest, ADimmedTextBlockStillShowsItsTip) {
    auto* badge = new CxSkinStatic2;
    badge->SetName(u"EQ");
    RECT r = Rc(200, 10, 240, 40);
    badge->Create(&r, &root, 6);
    badge->SetTooltip(u"Equalizer");
    badge->Update();
    badge->Enable(0, 0);
    MoveTo(POINT{320, 120});
    Advance(500);
    ASSERT_TRUE(tip.IsShowing());
    EXPECT_EQ(tip.GetShownText(), u"Equalizer");
}

TEST_F(ToolTipTest, ATwoPartTipTogglesOnAClick) {
    // The \r cuts the tip in two. The first part is shown with two spaces after it, the second
    // with two before it.
    volume->SetTooltip(u"Master volume\rDrag to change");
    volume->Update();
    EXPECT_EQ(tip.GetToolCount(), 2u);  // updated in place, not added twice
    MoveTo(POINT{120, 120});
    Advance(500);
    ASSERT_TRUE(tip.IsShowing());
    EXPECT_EQ(tip.GetShownText(), u"Master volume  ");
    // This click goes to the tip's own window procedure and swaps the parts; the same message
    // passed to RelayEvent would hide the tip.
    tip.OnMessage(WM_LBUTTONDOWN, 0, 0);
    EXPECT_TRUE(tip.IsShowing());
    EXPECT_EQ(tip.GetShownText(), u"  Drag to change");
    tip.OnMessage(WM_LBUTTONDOWN, 0, 0);
    EXPECT_EQ(tip.GetShownText(), u"Master volume  ");
}

TEST_F(ToolTipTest, TipsStayOnTheScreen) {
    struct Case {
        POINT at;
        RECT expected;
    };
    const Case cases[] = {
        {{10, 10}, {10, 10, 110, 40}},
        {{1000, 100}, {924, 100, 1024, 130}},  // right edge
        {{-20, 100}, {0, 100, 100, 130}},      // left edge
        {{100, 750}, {100, 713, 200, 743}},    // bottom: up by the overlap plus 25
    };
    for (const auto& c : cases) {
        RECT r = Rc(0, 0, 100, 30);
        // The rectangle is moved in place and keeps its size. At x = 1000 the right edge would be
        // 1100, 76 too far, so left becomes 924. At y = 750 the bottom would be 780, 12 too low,
        // so the top moves up by 12 + 25 to 713.
        tip.PositionRect(&r, c.at);
        EXPECT_EQ(r.left, c.expected.left) << c.at.x << "," << c.at.y;
        EXPECT_EQ(r.top, c.expected.top) << c.at.x << "," << c.at.y;
        EXPECT_EQ(r.right, c.expected.right) << c.at.x << "," << c.at.y;
        EXPECT_EQ(r.bottom, c.expected.bottom) << c.at.x << "," << c.at.y;
    }
}

TEST_F(ToolTipTest, DestroyedControlsLeaveNoToolBehind) {
    EXPECT_EQ(tip.AddTool(nullptr, u"x", nullptr, 1), 0);
    EXPECT_TRUE(tip.HasTool(volume, 5));
    MoveTo(POINT{120, 120});
    Advance(500);
    ASSERT_TRUE(tip.IsShowing());
    // Without this, root would keep a pointer to the deleted control and TearDown would destroy it
    // a second time.
    root.RemoveChild(volume);
    delete volume;
    EXPECT_FALSE(tip.IsShowing());
    EXPECT_EQ(tip.GetCurrentTool(), nullptr);
    // Only the tool of "mute" is left.
    EXPECT_EQ(tip.GetToolCount(), 1u);
    Advance(500);  // the timers find nothing to show
    Advance(500);
    EXPECT_FALSE(tip.IsShowing());
}

TEST_F(ToolTipTest, LocalizedTipTextReachesTheRegisteredTool) {
    shell.table = {{u"ml_vol", u"Lautstärke"}};
    volume->SetTooltip(u"ml_vol");
    // No Update follows, so Localize has to pass the translated text on to the tip itself.
    volume->Localize(1);
    MoveTo(POINT{120, 120});
    Advance(500);
    EXPECT_EQ(tip.GetShownText(), u"Lautstärke");
}

TEST_F(ToolTipTest, ValueTipKeepsItsRightEdgeAtTheAnchorAndHidesASecondAfterTheLastPopup) {
    CIntelliTip2 value;
    ASSERT_TRUE(value.Create(host_));
    value.SetText(u"42");
    SIZE size = value.GetSize();
    EXPECT_GT(size.cx, 8);
    EXPECT_GT(size.cy, 4);
    value.SetAnchor(POINT{500, 300});
    value.Popup();
    Pump();
    ASSERT_TRUE(IsWindowVisible(value.GetSafeHwnd()));
    RECT r;
    GetWindowRect(value.GetSafeHwnd(), &r);
    // The anchor is the window's top right corner, so the left edge lies at 500 minus the width.
    EXPECT_EQ(r.right, 500);
    EXPECT_EQ(r.top, 300);
    EXPECT_EQ(r.right - r.left, size.cx);

    value.SetText(u"42.5 dB");  // wider: the right edge stays
    GetWindowRect(value.GetSafeHwnd(), &r);
    EXPECT_EQ(r.right, 500);
    EXPECT_GT(value.GetSize().cx, size.cx);

    Advance(900);
    value.Popup();  // restarts the hide timer
    // This is 1800 ms after the first Popup but only 900 after the second, so the tip is up only
    // if the timer was restarted.
    Advance(900);
    EXPECT_TRUE(IsWindowVisible(value.GetSafeHwnd()));
    Advance(100);
    EXPECT_FALSE(IsWindowVisible(value.GetSafeHwnd()));
    // Kept from before Destroy so that IsWindow can be asked about the old handle.
    HWND window = value.GetSafeHwnd();
    value.Destroy();
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(ToolTipTest, AGivenFontStopsFollowingTheSystemFont) {
    EXPECT_EQ(tip.followSystemFont, 1);
    HFONT before = reinterpret_cast<HFONT>(tip.OnMessage(0x0031, 0, 0));  // WM_GETFONT
    ASSERT_NE(before, nullptr);
    LOGFONTW big = {};
    big.lfHeight = 30;
    big.lfWeight = 700;
    std::u16string face = u"Arial";
    // The face name is copied without its terminator; the zeroed LOGFONTW supplies it.
    std::copy(face.begin(), face.end(), big.lfFaceName);
    HFONT given = CreateFontIndirectW(&big);
    tip.OnMessage(0x0030, reinterpret_cast<WPARAM>(given), 0);  // WM_SETFONT
    EXPECT_EQ(tip.followSystemFont, 0);
    HFONT now = reinterpret_cast<HFONT>(tip.OnMessage(0x0031, 0, 0));
    EXPECT_NE(now, given);  // a copy: the caller keeps its own
    // Deleted before the measuring below, so the large result can only come from the tip's own
    // copy.
    DeleteObject(given);
    RECT large = tip.CalcTextRect(u"Volume", 0);
    tip.OnMessage(0x001A, 0, 0);  // a setting change leaves a chosen font alone
    EXPECT_EQ(tip.followSystemFont, 0);
    tip.OnMessage(0x0030, 0, 0);  // back to the system font
    EXPECT_EQ(tip.followSystemFont, 1);
    RECT normal = tip.CalcTextRect(u"Volume", 0);
    EXPECT_GT(large.bottom - large.top, normal.bottom - normal.top);
}

TEST_F(ToolTipTest, AutoSizeMeasuresTheTextThroughTheHostWindow) {
    volume->SetText(u"Hi");
    volume->AutoSize();
    int shortWidth = volume->GetWidth();
    EXPECT_GT(shortWidth, 5);  // the measure adds 5 to the text's width
    EXPECT_GT(volume->GetHeight(), 5);
    volume->SetText(u"Hi there, a longer text");
    volume->AutoSize();
    EXPECT_GT(volume->GetWidth(), shortWidth + 20);
    RECT r;
    volume->GetRect(&r);
    EXPECT_EQ(r.left, 10);  // the top-left stays
    EXPECT_EQ(r.right - r.left, volume->GetWidth());

    CxSkinCtrl loose;  // no host: nothing to measure with
    EXPECT_EQ(CxSkinCtrl::MeasureText(&loose, u"x", u"Arial", 12, 0, 2).cx, 0);
    // An empty text measures 0, without the 5 that is added to a real one.
    EXPECT_EQ(CxSkinCtrl::MeasureText(volume, u"", u"Arial", 12, 0, 2).cx, 0);
}

}  // namespace
