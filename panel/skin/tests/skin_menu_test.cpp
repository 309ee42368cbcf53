// Skin menus on a page: layout and fitting into the work area with the bubble's outline for each
// arrow placement, the composed bubble, choosing and the ways a menu closes without a choice
// (a press outside, Escape, the focus going elsewhere), submenus, and the hover fade on the test
// clock; the items' hit tests, flags, measuring and image errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/tests/control_page.h"

namespace {

using skin_test::ControlPage;

constexpr ARGB kWhite = 0xFFFFFFFF;

// An item as the markup makes one.
CxSkinMenuItem* Item(const char16_t* name, int id, int flags = 0) {
    auto* item = new CxSkinMenuItem;
    item->SetName(name);
    item->SetContent(name);
    item->SetId(id);
    item->SetFlags(flags);
    return item;
}

// A menu of three 24-pixel items, 100 pixels wide, owned by the page's dialog window.
struct MenuOnPage {
    explicit MenuOnPage(ControlPage& page) : page(page) {
        menu->SetName(u"Tray");
        menu->listener = page.handler;
        menu->SetItemMargin(10, 4, 4, 4);
        menu->SetBackgroundMargin(8, 0, 0, 6);
        menu->SetMaxWidth(100);
        menu->SetDynamicWidth(0);
        menu->AddItem(Item(u"Open", 11));
        menu->AddItem(Item(u"Mute", 12, SkinMenuItem_Disabled));
        menu->AddItem(Item(u"Exit", 13));
        menu->Create(201, page.dialog.get());
    }
    ~MenuOnPage() {
        menu.reset();
        skin_test::Pump();
    }
    RECT Shown() const {
        RECT r;
        GetWindowRect(menu->m_hWnd, &r);
        return r;
    }
    bool Visible() const { return IsWindowVisible(menu->m_hWnd) != FALSE; }
    // Mouse input at a point of the menu's window.
    void Move(int x, int y) {
        const RECT r = Shown();
        plat::InjectMouseMove(POINT{r.left + x, r.top + y});
        skin_test::Pump();
    }
    void ClickScreen(POINT at) {
        plat::InjectMouseMove(at);
        plat::InjectMouseButton(0, true, at);
        plat::InjectMouseButton(0, false, at);
        skin_test::Pump();
    }
    void Click(int x, int y) {
        const RECT r = Shown();
        ClickScreen(POINT{r.left + x, r.top + y});
    }
    // The middle of item i of the 24-pixel column.
    POINT ItemPoint(int i) const { return POINT{60, 4 + 24 * i + 12}; }

    ControlPage& page;
    std::unique_ptr<CxSkinMenu> menu = std::make_unique<CxSkinMenu>();
};

TEST(SkinMenu, FitsIntoTheWorkAreaAndPointsItsArrowAtThePlace) {
    struct Case {
        int align;
        POINT at;
        RECT shown;
        std::vector<POINT> outline;
    };
    const Case cases[] = {
        // Room enough: the arrow on the left edge, 12 pixels down.
        {0,
         {100, 100},
         {100, 100, 214, 180},
         {{8, 0}, {113, 0}, {113, 79}, {8, 79}, {8, 28}, {0, 20}, {8, 12}, {8, 0}}},
        // Near the bottom: the bubble moves up and its arrow down by as much.
        {0,
         {100, 740},
         {100, 688, 214, 768},
         {{8, 0}, {113, 0}, {113, 79}, {8, 79}, {8, 68}, {0, 60}, {8, 52}, {8, 0}}},
        // Above the point, near the right edge: moved up by its height and left to fit; the
        // arrow keeps 12 pixels of straight edge on its right.
        {1,
         {1000, 300},
         {910, 220, 1024, 300},
         {{0, 0}, {113, 0}, {113, 74}, {102, 74}, {96, 79}, {90, 74}, {0, 74}, {0, 0}}},
        // Below the point, past the left edge: moved right, the arrow follows the point.
        {2,
         {-20, 300},
         {0, 300, 114, 380},
         {{0, 79}, {113, 79}, {113, 6}, {4, 6}, {-2, -1}, {-8, 6}, {0, 6}, {0, 79}}},
    };
    for (const Case& c : cases) {
        ControlPage page;
        MenuOnPage m(page);
        m.menu->SetTrackingAlign(c.align);
        ASSERT_EQ(m.menu->TrackPopup(c.at.x, c.at.y), 1);
        const RECT r = m.Shown();
        EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}),
                  (std::vector<LONG>{c.shown.left, c.shown.top, c.shown.right, c.shown.bottom}))
            << "align " << c.align;
        const RECT s = m.menu->shownRect;
        const auto outline =
            m.menu->Outline(114, 80, s.left - c.at.x, s.top - c.at.y + (c.align == 1 ? 80 : 0));
        ASSERT_EQ(outline.size(), c.outline.size());
        for (size_t i = 0; i < outline.size(); ++i)
            EXPECT_TRUE(outline[i].x == c.outline[i].x && outline[i].y == c.outline[i].y)
                << "align " << c.align << " point " << i << ": " << outline[i].x << ","
                << outline[i].y;
    }
}

TEST(SkinMenu, BubbleIsFilledInsideItsOutlineAndClearOutside) {
    ControlPage page;
    MenuOnPage m(page);
    ASSERT_EQ(m.menu->TrackPopup(100, 100), 1);
    std::vector<uint32_t> frame;
    int w = 0, h = 0;
    ASSERT_TRUE(plat::ReadWindowFrame(m.menu->m_hWnd, &frame, &w, &h));
    ASSERT_EQ(w, 114);
    EXPECT_EQ(frame[size_t(40) * w + 105], kWhite);
    // Left of the bubble above the arrow, and the arrow's own middle.
    EXPECT_EQ(frame[size_t(4) * w + 2], 0u);
    EXPECT_NE(frame[size_t(20) * w + 4], 0u);
    // The menu's text is drawn in its items.
    bool dark = false;
    for (int x = 34; x < 100 && !dark; ++x)
        dark = (frame[size_t(16) * w + x] & 0xFF) < 0x80;
    EXPECT_TRUE(dark);
}

TEST(SkinMenu, ReportsShowingAndTheChoiceOrNothingWhenClosedOtherwise) {
    struct Case {
        const char* how;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"choose Exit", {"menushow:Tray:1", "menushow:Tray:0", "menucmd:Tray:13"}},
        {"press outside", {"menushow:Tray:1", "menushow:Tray:0", "menucmd:Tray:0"}},
        {"escape", {"menushow:Tray:1", "menushow:Tray:0", "menucmd:Tray:0"}},
        {"focus elsewhere", {"menushow:Tray:1", "menushow:Tray:0", "menucmd:Tray:0"}},
    };
    for (const Case& c : cases) {
        ControlPage page;
        MenuOnPage m(page);
        ASSERT_EQ(m.menu->TrackPopup(300, 200), 1);
        const std::string how = c.how;
        if (how == "choose Exit") {
            m.Move(m.ItemPoint(2).x, m.ItemPoint(2).y);
            m.Click(m.ItemPoint(2).x, m.ItemPoint(2).y);
        } else if (how == "press outside") {
            m.ClickScreen(POINT{900, 700});
        } else if (how == "escape") {
            page.Key(VK_ESCAPE);
        } else {
            SetActiveWindow(page.dialog->m_hWnd);
            skin_test::Pump();
        }
        EXPECT_FALSE(m.Visible()) << how;
        EXPECT_EQ(page.Events(), c.events) << how;
        EXPECT_EQ(GetCapture(), nullptr) << how;
    }
}

TEST(SkinMenu, DisabledItemsAndSeparatorsChooseNothingAndTheMenuStaysOpen) {
    ControlPage page;
    MenuOnPage m(page);
    auto* separator = Item(u"Line", 99, SkinMenuItem_Separator);
    separator->SetSeparatorImage(skin_test::SolidPng("menu_sep.png", 20, 6, 0xFF808080));
    m.menu->AddItem(separator);
    ASSERT_EQ(m.menu->TrackPopup(300, 200), 1);
    m.Click(m.ItemPoint(1).x, m.ItemPoint(1).y);  // disabled
    m.Click(60, 4 + 72 + 3);                      // the separator
    EXPECT_TRUE(m.Visible());
    EXPECT_EQ(page.Events(), (std::vector<std::string>{"menushow:Tray:1"}));
    // The menu still holds the pointer, so a press elsewhere still closes it.
    EXPECT_EQ(GetCapture(), m.menu->m_hWnd);
    m.ClickScreen(POINT{5, 5});
    EXPECT_FALSE(m.Visible());
}

TEST(SkinMenu, HoveredItemOpensItsSubmenuWhoseChoiceClosesTheChain) {
    ControlPage page;
    MenuOnPage m(page);
    auto* sub = new CxSkinMenu;
    sub->SetName(u"Sub");
    sub->SetMaxWidth(80);
    sub->SetDynamicWidth(0);
    sub->AddItem(Item(u"Low", 21));
    sub->AddItem(Item(u"High", 22));
    sub->listener = page.handler;
    sub->SetParent(m.menu.get());
    std::unique_ptr<CxSkinMenu> owned(sub);
    auto* open = static_cast<CxSkinMenuItem*>(m.menu->GetItem(0));
    open->SetSubMenu(sub);

    ASSERT_EQ(m.menu->TrackPopup(300, 200), 1);
    m.Move(m.ItemPoint(0).x, m.ItemPoint(0).y);
    ASSERT_EQ(m.menu->openSubmenu, sub);
    ASSERT_TRUE(IsWindowVisible(sub->m_hWnd));
    // Beside the hovered item, with its arrow at the item's middle.
    RECT item = {}, s = {};
    GetWindowRect(m.menu->m_hWnd, &item);
    GetWindowRect(sub->m_hWnd, &s);
    EXPECT_EQ(s.left, item.left + 10 + 100);
    EXPECT_EQ(s.top, item.top + 4 + 12);
    // The submenu holds the pointer; the opener stays open while it has the focus.
    EXPECT_EQ(GetCapture(), sub->m_hWnd);
    EXPECT_TRUE(m.Visible());

    // Back over Exit in the opener: the submenu goes, the opener holds the pointer again.
    m.Move(m.ItemPoint(2).x, m.ItemPoint(2).y);
    EXPECT_FALSE(IsWindowVisible(sub->m_hWnd));
    EXPECT_EQ(GetCapture(), m.menu->m_hWnd);

    m.Move(m.ItemPoint(0).x, m.ItemPoint(0).y);
    ASSERT_TRUE(IsWindowVisible(sub->m_hWnd));
    page.Events().clear();
    RECT subRect;
    GetWindowRect(sub->m_hWnd, &subRect);
    const POINT high = {subRect.left + 40, subRect.top + 24 + 12};
    plat::InjectMouseMove(high);
    skin_test::Pump();
    m.ClickScreen(high);
    EXPECT_FALSE(IsWindowVisible(sub->m_hWnd));
    EXPECT_FALSE(m.Visible());
    EXPECT_EQ(page.Events(), (std::vector<std::string>{"menushow:Sub:0", "menucmd:Sub:22",
                                                       "menushow:Tray:0", "menucmd:Tray:0"}));
}

TEST(SkinMenu, HoverGlowBuildsUpInTenStepsOfFiftyMilliseconds) {
    ControlPage page;
    MenuOnPage m(page);
    static_cast<CxSkinMenuItem*>(m.menu->GetItem(0))->SetEffect(3);
    ASSERT_EQ(m.menu->TrackPopup(300, 200), 1);
    m.Move(m.ItemPoint(0).x, m.ItemPoint(0).y);
    EXPECT_EQ(m.menu->hoverIndex, 0);
    EXPECT_EQ(m.menu->fadeStep, 0);
    page.Advance(250);
    EXPECT_EQ(m.menu->fadeStep, 5);
    page.Advance(250);
    EXPECT_EQ(m.menu->fadeStep, 10);
    page.Advance(200);
    EXPECT_EQ(m.menu->fadeStep, 10);
    // Another item starts over.
    m.Move(m.ItemPoint(2).x, m.ItemPoint(2).y);
    EXPECT_EQ(m.menu->hoverIndex, 2);
    EXPECT_EQ(m.menu->fadeStep, 0);
}

TEST(SkinMenu, AnEmptyMenuDoesNotOpenAndEnableItemResetsFlags) {
    ControlPage page;
    CxSkinMenu empty;
    EXPECT_EQ(empty.TrackPopup(10, 10), 0);
    EXPECT_EQ(empty.m_hWnd, nullptr);

    MenuOnPage m(page);
    auto* exit = static_cast<CxSkinMenuItem*>(m.menu->GetItem(2));
    exit->SetFlags(SkinMenuItem_Checked);
    m.menu->EnableItem(u"Exit", false);
    EXPECT_EQ(exit->flags, SkinMenuItem_Disabled);
    m.menu->EnableItem(u"Exit", true);
    EXPECT_EQ(exit->flags, 0);
    EXPECT_EQ(m.menu->GetItem(3), nullptr);
    m.menu->DeleteItem(7);
    m.menu->DeleteItem(0);
    EXPECT_EQ(m.menu->items.size(), 2u);
}

TEST(SkinMenuItem, SeparatorsAndDisabledItemsAreNeverHit) {
    struct Case {
        int flags;
        int height;
        bool hit;
        int id;
        const char* text;
    };
    const Case cases[] = {
        {0, 24, true, 5, "Open"},
        {SkinMenuItem_Checked, 24, true, 5, "Open"},
        {SkinMenuItem_Grayed, 24, false, 5, "Open"},
        {SkinMenuItem_Disabled, 24, false, 5, "Open"},
        {SkinMenuItem_Separator, 24, false, 0, ""},
        {0, 0, false, 5, "Open"},
    };
    for (const Case& c : cases) {
        CxSkinMenuItem item;
        item.SetContent(u"Open");
        item.SetId(5);
        item.SetFlags(c.flags);
        item.SetHeight(c.height);
        item.SetPosition(0, 0, 100, 24);
        EXPECT_EQ(item.HitTestClick(POINT{50, 10}), c.hit) << c.flags;
        EXPECT_EQ(item.HitTestHover(POINT{50, 10}), c.hit) << c.flags;
        EXPECT_EQ(item.hovered, c.hit ? 1 : 0);
        EXPECT_FALSE(item.HitTestClick(POINT{50, 30}));
        EXPECT_EQ(item.GetId(), c.id);
        EXPECT_EQ(skin_test::Narrow(item.GetText()), c.text);
    }
}

TEST(SkinMenuItem, MeasuresItsTextAndKnowsWhenItWasCutShort) {
    ControlPage page;
    CxSkinMenuItem item;
    item.SetContent(u"A rather long command text");
    const int width = item.Measure(nullptr);
    EXPECT_GT(width, 24 + 10 + 40);
    item.SetItemContentImage(0, skin_test::SolidPng("menu_icon.png", 16, 16, 0xFF00FF00));
    EXPECT_EQ(item.Measure(nullptr), width + 16 + 4);

    CDC* dc = page.dialog->memoryDC;
    item.SetPosition(0, 0, width + 20, 24);
    item.Draw(dc, 0);
    EXPECT_FALSE(item.IsTextTruncated());
    item.SetPosition(0, 0, 80, 24);
    item.Draw(dc, 0);
    EXPECT_TRUE(item.IsTextTruncated());
}

TEST(SkinMenuItem, MissingImagesThrowWithThePath) {
    CxSkinMenuItem item;
    const std::u16string missing = u"C:\\TolvanTest\\Skin\\nowhere.png";
    struct Case {
        const char* setter;
        std::u16string text;
    };
    const std::vector<Case> cases = {
        {"icon", u"LoadImage: failed to load " + missing},
        {"content", u"SetItemContentImage: failed to load " + missing},
        {"background", u"SetItemContentImage: failed to load " + missing},
    };
    for (const Case& c : cases) {
        CxSkinControlsException* thrown = nullptr;
        const std::string setter = c.setter;
        try {
            if (setter == "icon")
                item.SetIconImage(missing);
            else if (setter == "content")
                item.SetItemContentImage(0, missing);
            else
                item.SetItemBackgroundImage(1, missing);
        } catch (CxSkinControlsException* e) {
            thrown = e;
        }
        ASSERT_NE(thrown, nullptr) << setter;
        EXPECT_EQ(thrown->message, c.text);
        delete thrown;
    }
    // An empty path changes nothing.
    item.SetIconImage(u"");
    EXPECT_EQ(item.images[CxSkinMenuItem::Image_Icon], nullptr);
}

}  // namespace
