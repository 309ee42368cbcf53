// The panel: scrolling by moving the children in synchronous steps, the wheel (children first,
// one page per message, the other axis when one has no range), clipping of the children, and
// the background that a panel as large as its parent does not paint.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_utilities.h"
#include "panel/skin/tests/control_page.h"

namespace {

using skin_test::ControlPage;

// A control that records every move of its rectangle and paints itself in one colour.
class MovesRecorder : public CxSkinCtrl {
public:
    void SetRect(const RECT* r, bool redraw) override {
        if (r != nullptr && created)
            moves.push_back(int(r->left - rect.left) * 1000 + int(r->top - rect.top));
        CxSkinCtrl::SetRect(r, redraw);
    }
    void Draw(CDC* dc, const RECT*) override {
        Gdiplus::Graphics graphics(dc->GetSafeHdc());
        Gdiplus::SolidBrush brush{Gdiplus::Color(color)};
        graphics.FillRectangle(&brush, 0, 0, width, height);
    }
    // Takes the wheel when asked to.
    int OnMouseWheel(UINT, short, POINT) override { return takesWheel; }

    std::vector<int> moves;  // dx * 1000 + dy per step
    ARGB color = 0xFF0000FF;
    int takesWheel = 0;
};

std::map<int, int> Histogram(const std::vector<int>& moves) {
    std::map<int, int> counts;
    for (int m : moves)
        ++counts[m];
    return counts;
}

TEST(SkinPanel, AnimatedScrollSpreadsTheRemainderAndEndsExactly) {
    struct Case {
        int scrollTo;
        std::map<int, int> stepsByMove;  // horizontal move (in thousands) -> number of steps
    };
    const Case cases[] = {
        {-7, {{0, 13}, {1000, 7}}},       // view offset 0 -> -7: the children move right by 7
        {45, {{-2000, 15}, {-3000, 5}}},  // children move left by 45
    };
    for (const Case& c : cases) {
        ControlPage page;
        auto* panel = page.Add<CxSkinPanel>(u"Page", RECT{0, 0, 200, 150});
        auto* child = page.Add<MovesRecorder>(u"Item", RECT{10, 10, 40, 40}, {}, panel);
        panel->SetScrollSize(100, false);
        panel->SetScrollPos(c.scrollTo, false, true);
        EXPECT_EQ(child->moves.size(), 20u) << c.scrollTo;
        EXPECT_EQ(Histogram(child->moves), c.stepsByMove) << c.scrollTo;
        RECT r;
        child->GetRect(&r);
        EXPECT_EQ(r.left, 10 - c.scrollTo);
        EXPECT_EQ(panel->GetViewOffset().x, c.scrollTo);
        EXPECT_TRUE(page.Events().empty());  // setting the position never notifies
    }
}

TEST(SkinPanel, WheelScrollsAPageAtATimeWithinTheRangeAndTellsTheHandler) {
    ControlPage page;
    auto* panel = page.Add<CxSkinPanel>(u"Page", RECT{0, 0, 200, 150});
    auto* child = page.Add<MovesRecorder>(u"Item", RECT{10, 10, 40, 40}, {}, panel);
    panel->SetScrollSize(50, true);
    panel->SetPageSize(30, true);
    POINT over = page.Screen(100, 100);
    auto wheel = [&](short delta) {
        plat::InjectMouseWheel(delta, over);
        skin_test::Pump();
    };
    wheel(-120);  // towards the user: down a page
    EXPECT_EQ(panel->GetScrollPos(true), 30);
    wheel(-120);  // stops at the range
    EXPECT_EQ(panel->GetScrollPos(true), 50);
    wheel(-120);  // nothing left: no animation, no event
    EXPECT_EQ(child->moves.size(), 40u);
    wheel(120);
    wheel(120);
    EXPECT_EQ(panel->GetScrollPos(true), 0);
    EXPECT_EQ(page.Events(), (std::vector<std::string>{"scrolled::100030", "scrolled::100050",
                                                       "scrolled::100020", "scrolled::100000"}));

    // Without a vertical range the wheel scrolls sideways.
    panel->SetScrollSize(0, true);
    panel->SetScrollSize(40, false);
    panel->SetPageSize(25, false);
    wheel(-120);
    EXPECT_EQ(panel->GetScrollPos(false), 25);
    EXPECT_EQ(page.Events().back(), "scrolled::25");

    // A child that takes the wheel keeps the panel still.
    child->takesWheel = 1;
    wheel(-120);
    EXPECT_EQ(panel->GetScrollPos(false), 25);
}

TEST(SkinPanel, ClipsItsChildrenAndPaintsItsBackgroundUnlessAsLargeAsItsParent) {
    const std::u16string green = skin_test::SolidPng("panel_back.png", 8, 8, 0xFF00C000);
    {
        ControlPage page;
        auto* panel = page.Add<CxSkinPanel>(u"Group", RECT{20, 20, 120, 100}, [&](auto* p) {
            p->SetBackgroundBitmap(LoadSkinBitmap(green, 1));
        });
        page.Add<MovesRecorder>(u"Wide", RECT{50, 10, 300, 30}, {}, panel);
        EXPECT_EQ(page.Pixel(60, 60), 0xFF00C000u);   // the background
        EXPECT_EQ(page.Pixel(100, 40), 0xFF0000FFu);  // the child inside the panel
        EXPECT_EQ(page.Pixel(150, 40), 0xFF808080u);  // cut at the panel's edge
    }
    {
        ControlPage page(200, 150);
        auto* full = page.Add<CxSkinPanel>(u"Page", RECT{0, 0, 200, 150}, [&](auto* p) {
            p->SetBackgroundBitmap(LoadSkinBitmap(green, 1));
        });
        page.Add<MovesRecorder>(u"Item", RECT{10, 10, 40, 40}, {}, full);
        EXPECT_EQ(page.Pixel(100, 100), 0xFF808080u);
        EXPECT_EQ(page.Pixel(20, 20), 0xFF0000FFu);
    }
}

TEST(SkinPanel, PagingOnAnAxisWithoutRangeDoesNothing) {
    ControlPage page;
    auto* panel = page.Add<CxSkinPanel>(u"Page", RECT{0, 0, 200, 150});
    panel->SetPageSize(30, true);
    EXPECT_FALSE(panel->PageForward(true));
    panel->SetScrollSize(-5, true);
    EXPECT_EQ(panel->GetScrollSize(true), 0);
    panel->SetScrollSize(60, true);
    EXPECT_TRUE(panel->PageForward(true));
    EXPECT_TRUE(panel->PageForward(true));
    EXPECT_FALSE(panel->PageForward(true));
    EXPECT_EQ(panel->GetScrollPos(true), 60);
    EXPECT_TRUE(panel->PageBack(true));
    EXPECT_EQ(panel->GetScrollPos(true), 30);
    // An explicit position outside the range is taken as it is.
    panel->SetScrollPos(-20, true, false);
    EXPECT_EQ(panel->GetViewOffset().y, -20);
}

}  // namespace
