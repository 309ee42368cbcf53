// The scroll bar on a page: the thumb's length from the range, the guards of a bar without a
// range, steps by wheel and key with what the listener hears and what a refusal does, a drag,
// and paging with auto-repeat on the test clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_scrollbar.h"
#include "panel/skin/tests/control_page.h"
#include "platform/win32user/winuser.h"

namespace {

using skin_test::ControlPage;

struct ScrollImages {
    std::u16string background = skin_test::SolidPng("scroll_back.png", 10, 8, 0xFF303030);
    std::u16string thumb = skin_test::SolidPng("scroll_thumb.png", 10, 20, 0xFFE0E0E0);
};

// A vertical bar 10 x 200 at (300, 40) with the given range (none when min == max).
CxSkinScrollbar* AddBar(ControlPage& page, const ScrollImages& images, int min = 0, int max = 0) {
    auto* bar = page.Add<CxSkinScrollbar>(u"ListScroll", RECT{300, 40, 310, 240}, [&](auto* b) {
        b->SetOrientation(0);
        b->SetBackgroundImage(images.background);
        b->SetThumbImage(images.thumb);
    });
    if (max > min)
        bar->SetRange(min, max);
    return bar;
}

TEST(SkinScrollbar, TheThumbShortensWithTheRangeDownToItsMinimum) {
    struct Case {
        int max;
        int length;
    };
    // 200 pixels less the insets (1 and 1), less a pixel per 20 units of range.
    for (const Case& c : {Case{100, 193}, Case{2000, 98}, Case{10000, 15}}) {
        ControlPage page;
        ScrollImages images;
        auto* bar = AddBar(page, images, 0, c.max);
        EXPECT_EQ(bar->GetThumbLength(), c.length) << c.max;
        const RECT thumb = bar->GetThumbRect();
        EXPECT_EQ(thumb.bottom - thumb.top, c.length) << c.max;
    }
    CxSkinScrollbar bar;
    std::u16string message;
    try {
        bar.SetRange(5, 5);
    } catch (CxSkinControlsException* e) {
        message = e->message;
        delete e;
    }
    EXPECT_EQ(message, u"CxSkinScrollbar::SetRange: max <= min error, exchange them !");
    EXPECT_EQ(bar.GetMax(), 0);
}

TEST(SkinScrollbar, ABarWithoutARangeIgnoresPressesKeysAndTheWheel) {
    ControlPage page;
    ScrollImages images;
    auto* bar = AddBar(page, images);
    page.Click(305, 200);
    page.Key(VK_DOWN);
    plat::InjectMouseWheel(-120, page.Screen(305, 100));
    skin_test::Pump();
    EXPECT_EQ(bar->GetPos(), 0);
    EXPECT_TRUE(page.Events().empty());
    // Once it has a range the same press pages.
    bar->SetRange(0, 4000);
    page.Click(305, 200);
    EXPECT_EQ(bar->GetPos(), 1);
}

TEST(SkinScrollbar, WheelAndKeysStepAndTheListenerHearsEachStep) {
    ControlPage page;
    ScrollImages images;
    auto* bar = AddBar(page, images, 0, 50);
    struct Step {
        const char* what;
        int expected;
    };
    // Towards the user and Down move away from the minimum at the top; Left goes with Down and
    // Right with Up.
    const Step steps[] = {
        {"wheel-towards", 1}, {"down", 2}, {"wheel-away", 1}, {"up", 0}, {"up", 0},
        {"right", 0},         {"left", 1}, {"left", 2}};
    page.Click(305, 60);  // the thumb takes the focus for the keys
    page.Events().clear();
    std::vector<std::string> expected;
    for (const Step& s : steps) {
        const std::string what = s.what;
        if (what == "wheel-towards" || what == "wheel-away") {
            plat::InjectMouseWheel(what == "wheel-away" ? 120 : -120, page.Screen(305, 100));
            skin_test::Pump();
        } else {
            page.Key(what == "down"   ? VK_DOWN
                     : what == "up"   ? VK_UP
                     : what == "left" ? VK_LEFT
                                      : VK_RIGHT);
        }
        EXPECT_EQ(bar->GetPos(), s.expected) << s.what;
        if (expected.empty() ||
            expected.back() != "scroll:ListScroll:" + std::to_string(s.expected))
            expected.push_back("scroll:ListScroll:" + std::to_string(s.expected));
    }
    EXPECT_EQ(page.Events(), expected);
    // A refused step keeps the position and reports nothing.
    page.handler->allowChanges = 0;
    page.Events().clear();
    page.Key(VK_DOWN);
    plat::InjectMouseWheel(-120, page.Screen(305, 100));
    skin_test::Pump();
    EXPECT_EQ(bar->GetPos(), 2);
    EXPECT_TRUE(page.Events().empty());
}

TEST(SkinScrollbar, SettingTheSameRangeAgainRecomputesNothing) {
    ControlPage page;
    ScrollImages images;
    auto* bar = AddBar(page, images, 0, 100);
    EXPECT_TRUE(bar->SetPos(40, true));
    const RECT thumb = bar->GetThumbRect();
    bar->SetRange(0, 100);
    EXPECT_FALSE(bar->SetPos(40, true));  // still placed: the geometry was not redone
    EXPECT_EQ(bar->GetThumbRect().top, thumb.top);
    bar->SetRange(0, 200);
    EXPECT_TRUE(bar->SetPos(40, true));
}

TEST(SkinScrollbar, DraggingTheThumbReportsWhileMovingAndOnRelease) {
    ControlPage page;
    ScrollImages images;
    auto* bar = AddBar(page, images, 0, 4000);
    const RECT thumb = bar->GetThumbRect();
    const int grabY = 40 + (thumb.top + thumb.bottom) / 2;
    page.Press(305, grabY);
    ASSERT_TRUE(bar->IsDragging());
    page.MoveTo(305, grabY + 50);
    const int during = bar->GetPos();
    // 50 of the track's 183 pixels.
    EXPECT_GT(during, 1000);
    EXPECT_LT(during, 1200);
    // The thumb's centre follows the pointer along the track.
    const RECT moved = bar->GetThumbRect();
    EXPECT_NEAR((moved.top + moved.bottom) / 2, (thumb.top + thumb.bottom) / 2 + 50, 2);
    page.MoveTo(305, 400);  // beyond the end: held to the maximum
    EXPECT_EQ(bar->GetPos(), 4000);
    page.Release(305, 400);
    EXPECT_FALSE(bar->IsDragging());
    ASSERT_GE(page.Events().size(), 3u);
    EXPECT_EQ(page.Events().back(), "scroll:ListScroll:4000");
    EXPECT_EQ(page.Events()[0], "scroll:ListScroll:" + std::to_string(during));
}

TEST(SkinScrollbar, PagingRepeatsAfterTheKeyboardDelayUntilTheThumbReachesThePointer) {
    ControlPage page;
    ScrollImages images;
    // Range 400: the thumb is 178 pixels long, from the top until a step places it on the track
    // (1 .. 179), and moves a pixel every 20 steps.
    auto* bar = AddBar(page, images, 0, 400);
    ASSERT_EQ(bar->GetThumbRect().bottom, 178);
    int delay = 0;
    SystemParametersInfoW(SPI_GETKEYBOARDDELAY, 0, &delay, 0);
    const int first = delay * 250 + 250;
    page.Press(305, 40 + 181);    // just below the thumb
    EXPECT_EQ(bar->GetPos(), 1);  // one step at once
    page.Advance(first - 1);
    EXPECT_EQ(bar->GetPos(), 1);
    page.Advance(1);
    EXPECT_EQ(bar->GetPos(), 2);
    page.Advance(100);
    EXPECT_EQ(bar->GetPos(), 3);
    // It stops where the thumb has come under the pointer.
    page.Advance(7000);
    EXPECT_EQ(bar->GetThumbRect().bottom, 182);
    const int stopped = bar->GetPos();
    EXPECT_LT(stopped, 70);
    page.Advance(500);
    EXPECT_EQ(bar->GetPos(), stopped);
    page.Release(305, 40 + 181);
}

}  // namespace
