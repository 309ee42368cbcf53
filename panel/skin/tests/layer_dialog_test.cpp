// The skinned dialog on the headless window back end: input reaching the layer tree through
// real window messages (capture, hover, leave), the message filter, the composed background and
// the layered window's alpha, deactivation of auto-hidden popups, and posted control messages.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "panel/skin/skin_dialog.h"
#include "panel/skin/tests/skin_dialog_fixture.h"

namespace {

using skin_test::CRecordingLeaf;
using skin_test::Event;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

class LayerDialogTest : public ::testing::Test {
protected:
    // The screen is set here, since tests before this one in the program may have set another.
    void SetUp() override {
        ASSERT_TRUE(plat::SelectWindowBackend("headless"));
        plat::SetHeadlessScreen(kScreenWidth, kScreenHeight,
                                RECT{0, 0, kScreenWidth, kScreenHeight});
    }
    void TearDown() override {
        skin_test::Pump();
        ReleaseCapture();
    }
};

TEST_F(LayerDialogTest, CapturedControlKeepsMovesUntilReleaseThenLeaves) {
    skin_test::CTestSkinDialog dialog(200, 120);
    auto* a = dialog.AddLeaf(10, 10, 60, 40);
    auto* b = dialog.AddLeaf(100, 10, 150, 40);
    POINT o = dialog.Origin();
    plat::InjectMouseMove(POINT{o.x + 20, o.y + 20});
    plat::InjectMouseButton(0, true, POINT{o.x + 20, o.y + 20});
    skin_test::Pump();
    a->SetCapture();  // a pressed control takes the capture, as the buttons do
    plat::InjectMouseMove(POINT{o.x + 120, o.y + 20});  // over b
    plat::InjectMouseButton(0, false, POINT{o.x + 120, o.y + 20});
    skin_test::Pump();
    std::vector<Event> expected = {
        {"move", 10, 10}, {"down", 10, 10}, {"move", 110, 10}, {"up", 110, 10}, {"leave", 0, 0}};
    EXPECT_EQ(a->events, expected);
    EXPECT_TRUE(b->events.empty());
    EXPECT_EQ(dialog.captureLayer, nullptr);
    EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(LayerDialogTest, MovingBetweenControlsLeavesTheFirstBeforeTheSecondMoves) {
    std::vector<std::string> order;  // outlives the dialog, which still reports as it goes
    skin_test::CTestSkinDialog dialog(200, 120);
    auto* a = dialog.AddLeaf(10, 10, 60, 40);
    auto* b = dialog.AddLeaf(100, 10, 150, 40);
    POINT o = dialog.Origin();
    a->log = &order;
    b->log = &order;
    plat::InjectMouseMove(POINT{o.x + 20, o.y + 20});
    plat::InjectMouseMove(POINT{o.x + 105, o.y + 12});
    skin_test::Pump();
    EXPECT_EQ(order, (std::vector<std::string>{"a:move", "a:leave", "b:move"}));
    EXPECT_EQ(b->events.back(), (Event{"move", 5, 2}));
    // Leaving the window clears the hover of the whole tree.
    plat::InjectMouseMove(POINT{o.x + 500, o.y + 500});
    skin_test::Pump();
    EXPECT_FALSE(b->IsHovered());
}

TEST_F(LayerDialogTest, FilterSwallowsEnterEscapeAndBlockedMouseInput) {
    skin_test::CTestSkinDialog dialog(200, 120);
    MSG enter = {dialog.m_hWnd, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
    MSG escape = {dialog.m_hWnd, WM_KEYDOWN, VK_ESCAPE, 0, 0, {}};
    MSG letter = {dialog.m_hWnd, WM_KEYDOWN, 'A', 0, 0, {}};
    MSG click = {dialog.m_hWnd, WM_LBUTTONDOWN, 0, MAKELPARAM(5, 5), 0, {}};
    EXPECT_TRUE(dialog.PreTranslateMessage(&enter));
    EXPECT_TRUE(dialog.PreTranslateMessage(&escape));
    EXPECT_FALSE(dialog.PreTranslateMessage(&letter));
    EXPECT_FALSE(dialog.PreTranslateMessage(&click));
    dialog.SetInputBlocked(1);
    EXPECT_TRUE(dialog.PreTranslateMessage(&click));
    EXPECT_FALSE(dialog.PreTranslateMessage(&letter));
    EXPECT_EQ(dialog.SendMessage(WM_GETDLGCODE), DLGC_WANTALLKEYS);
}

TEST_F(LayerDialogTest, TransparencyIsTheWindowsConstantAlpha) {
    struct Case {
        int transparency;
        uint32_t alpha;
    };
    for (Case c : {Case{0, 255}, Case{50, 127}, Case{100, 0}}) {
        skin_test::CTestSkinDialog dialog(40, 30);
        dialog.SetTransparency(c.transparency, true);
        uint32_t pixel = dialog.FramePixel(20, 15);
        EXPECT_EQ(pixel >> 24, c.alpha) << c.transparency;
    }
}

TEST_F(LayerDialogTest, RoundedCornersHaveOneArcSizeAndABorder) {
    std::u16string image = skin_test::SolidPng("round.png", 120, 80, 0xFFFF0000u);
    std::vector<uint32_t> frames[2];
    int radius[2] = {5, 40};
    for (int i = 0; i < 2; ++i) {
        skin_test::CTestSkinDialog dialog(120, 80, image, radius[i]);
        frames[i] = dialog.Frame();
        EXPECT_EQ(dialog.FramePixel(0, 0) >> 24, 0u);         // outside the arc
        EXPECT_EQ(dialog.FramePixel(60, 40), 0xFFFF0000u);    // the image inside
        EXPECT_EQ(dialog.FramePixel(60, 0) & 0xFFFFFFu, 0u);  // the 2-pixel black border
        EXPECT_EQ(dialog.FramePixel(60, 0) >> 24, 0xFFu);
    }
    EXPECT_EQ(frames[0], frames[1]);
}

TEST_F(LayerDialogTest, WithoutImageTheBackgroundIsGreyAndTheWindowCentred) {
    skin_test::CTestSkinDialog dialog(100, 60);
    EXPECT_EQ(dialog.FramePixel(50, 30), 0xFF808080u);
    RECT r;
    GetWindowRect(dialog.m_hWnd, &r);
    EXPECT_EQ(r.left, kScreenWidth / 2 - 50);
    EXPECT_EQ(r.top, kScreenHeight / 2 - 30);
    EXPECT_EQ(r.right - r.left, 100);
}

TEST_F(LayerDialogTest, LayersPaintOverTheRestoredBackground) {
    skin_test::CTestSkinDialog dialog(100, 60);
    auto* leaf = dialog.AddLeaf(10, 10, 30, 30);
    leaf->color = 0xFF00FF00u;
    leaf->Invalidate(0);
    EXPECT_EQ(dialog.FramePixel(20, 20), 0xFF00FF00u);
    leaf->SetVisible(0, 0);
    dialog.CLayerWnd::Invalidate(1);
    EXPECT_EQ(dialog.FramePixel(20, 20), 0xFF808080u);
}

// A page is built into its window before the window knows its size and background: a control
// that redraws itself then must not keep the window's later, whole draws from showing anything.
TEST_F(LayerDialogTest, AControlRedrawnBeforeTheWindowHasItsSizeLeavesTheWholeDrawShowing) {
    struct CBuiltDialog : CxSkinDialog {
        CBuiltDialog() : CxSkinDialog(201, nullptr) {
            modeless = 1;
            CDialog::Create(201, nullptr);
        }
        ~CBuiltDialog() override {
            if (m_hWnd)
                CDialog::DestroyWindow();
        }
        uint32_t Pixel(int x, int y) const { return skin_test::WindowFramePixel(m_hWnd, x, y); }
    } dialog;
    // The markup gives the root its area first; the buffers come with the background.
    dialog.rect = RECT{0, 0, 100, 60};
    auto* early = new CRecordingLeaf;
    RECT at = {10, 10, 30, 30};
    early->Create(&at, &dialog, 1);
    early->color = 0xFF00FF00u;
    early->Invalidate(0);
    dialog.width = 100;
    dialog.height = 60;
    dialog.CxSkinDialog::Create();
    dialog.CWnd::ShowWindow(SW_SHOW);
    dialog.CLayerWnd::Invalidate(1);
    EXPECT_EQ(dialog.Pixel(50, 30), 0xFF808080u);
    EXPECT_EQ(dialog.Pixel(20, 20), 0xFF00FF00u);
    EXPECT_EQ(dialog.Pixel(95, 55), 0xFF808080u);
}

// The pages are built into a window not yet shown: the controls' changes then draw nothing, and
// the first frame once the window is shown is the whole window as it stands, drawn once.
TEST_F(LayerDialogTest, AWindowNotShownIsDrawnOnceAndWholeWhenShown) {
    struct CHiddenDialog : CxSkinDialog {
        CHiddenDialog() : CxSkinDialog(201, nullptr) {
            modeless = 1;
            CDialog::Create(201, nullptr);
            width = 100;
            height = 60;
            CxSkinDialog::Create();
        }
        ~CHiddenDialog() override {
            if (m_hWnd)
                CDialog::DestroyWindow();
        }
        uint32_t Pixel(int x, int y) const { return skin_test::WindowFramePixel(m_hWnd, x, y); }
    } dialog;
    auto* leaf = new CRecordingLeaf;
    RECT at = {10, 10, 30, 30};
    leaf->Create(&at, &dialog, 1);
    for (Gdiplus::ARGB color : {0xFFFF0000u, 0xFF0000FFu, 0xFF00FF00u}) {
        leaf->color = color;
        leaf->Invalidate(0);
        dialog.CLayerWnd::Invalidate(1);
    }
    EXPECT_EQ(leaf->draws, 0);
    RECT placed;
    ASSERT_TRUE(::GetWindowRect(dialog.m_hWnd, &placed));
    EXPECT_EQ(placed.right - placed.left, 100);  // measured as if drawn
    EXPECT_EQ(placed.bottom - placed.top, 60);
    dialog.CWnd::ShowWindow(SW_SHOW);
    EXPECT_EQ(leaf->draws, 1);
    EXPECT_EQ(dialog.Pixel(20, 20), 0xFF00FF00u);
    EXPECT_EQ(dialog.Pixel(50, 30), 0xFF808080u);
    EXPECT_EQ(dialog.Pixel(95, 55), 0xFF808080u);
    leaf->color = 0xFFFF0000u;
    leaf->Invalidate(0);  // shown: drawn at once
    EXPECT_EQ(leaf->draws, 2);
    EXPECT_EQ(dialog.Pixel(20, 20), 0xFFFF0000u);
}

TEST_F(LayerDialogTest, AutoHiddenPopupHidesAndForgetsMouseStateWhenDeactivated) {
    skin_test::CTestSkinDialog owner(300, 200);
    skin_test::CTestSkinDialog popup(100, 60, u"", 0, &owner);
    auto* leaf = popup.AddLeaf(0, 0, 50, 50);
    popup.SetAutoHidden(1);
    popup.SetFocusLayer(leaf);
    popup.captureLayer = leaf;
    ASSERT_EQ(GetActiveWindow(), popup.m_hWnd);
    SetActiveWindow(owner.m_hWnd);
    EXPECT_FALSE(popup.CWnd::IsWindowVisible());
    EXPECT_EQ(popup.GetFocusLayer(), nullptr);
    EXPECT_EQ(popup.GetCaptureLayer(), nullptr);
    // The capture holder leaves, the focus goes, then the whole tree's hover is cleared.
    EXPECT_EQ(leaf->events,
              (std::vector<Event>{{"leave", 0, 0}, {"killfocus", 0, 0}, {"leave", 0, 0}}));
}

TEST_F(LayerDialogTest, ControlMessagesReachOnlyLiveControls) {
    skin_test::CTestSkinDialog dialog(100, 60);
    auto* alive = dialog.AddLeaf(0, 0, 10, 10);
    auto* doomed = dialog.AddLeaf(20, 0, 30, 10);
    PostMessageW(dialog.m_hWnd, 2025, reinterpret_cast<WPARAM>(alive), 7);
    PostMessageW(dialog.m_hWnd, 2026, reinterpret_cast<WPARAM>(doomed), 8);
    dialog.RemoveChild(doomed);
    delete doomed;
    skin_test::Pump();
    EXPECT_EQ(alive->events, (std::vector<Event>{{"control", 2025, 7}}));
}

TEST_F(LayerDialogTest, PressOnTheBackgroundDragsTheWindowUnlessTurnedOff) {
    for (int drag : {1, 0}) {
        skin_test::CTestSkinDialog dialog(100, 60);
        dialog.dragByBackground = drag;
        dialog.AddLeaf(0, 0, 10, 10);
        POINT o = dialog.Origin();
        plat::InjectMouseMove(POINT{o.x + 50, o.y + 30});
        plat::InjectMouseButton(0, true, POINT{o.x + 50, o.y + 30});
        plat::InjectMouseMove(POINT{o.x + 80, o.y + 50});
        plat::InjectMouseButton(0, false, POINT{o.x + 80, o.y + 50});
        skin_test::Pump();
        POINT now = dialog.Origin();
        EXPECT_EQ(now.x - o.x, drag ? 30 : 0);
        EXPECT_EQ(now.y - o.y, drag ? 20 : 0);
    }
}

}  // namespace
