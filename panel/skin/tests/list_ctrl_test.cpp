// The list controls nothing fills, on a page: each paints its background only (its colour, its
// picture, or what lies beneath), takes the wheel, scrolls within its range from its scroll
// parts' reports, raises the end-of-list request only on the way down, reads its attributes,
// and an item panel's clone carries its statics and buttons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/skin/list_ctrl.h"
#include "panel/skin/panel_list_ctrl.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_repeat_button.h"
#include "panel/skin/skin_scrollbar.h"
#include "panel/skin/skin_shape.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/tests/control_page.h"

namespace {

using skin_test::ControlPage;

// Expected wherever a list draws nothing of its own and the page shows through.
constexpr ARGB kPageGrey = 0xFF808080;

TEST(PeripheryLists, ANewListPaintsItsBackgroundOnly) {
    // As large as the lists, 100x100, and fully opaque, so a list colour underneath cannot show in
    // the sampled pixels.
    const std::u16string picture = skin_test::SolidPng("list_back.png", 100, 100, 0xFF00A000);
    struct Case {
        const char* what;
        bool colour;
        bool image;
        ARGB expected;
    };
    const Case cases[] = {
        {"nothing of its own", false, false, kPageGrey},
        {"its colour", true, false, 0xFF102030},
        {"its picture over its colour", true, true, 0xFF00A000},
    };
    // Each case gets its own page, so a colour or picture from the previous case cannot stay
    // behind.
    for (const Case& c : cases) {
        ControlPage page;
        auto* panels = page.Add<CxSkinListCtrl2>(u"Panels", RECT{10, 10, 110, 110}, [&](auto* l) {
            if (c.colour)
                l->SetListBackColor(0xFF102030);
            if (c.image)
                l->SetBackgroundImage(picture);
        });
        auto* groups =
            page.Add<CxSkinGroupListCtrl>(u"Groups", RECT{150, 10, 250, 110}, [&](auto* l) {
                if (c.colour)
                    l->SetListBackColor(0xFF102030);
                if (c.image)
                    l->SetBackgroundImage(picture);
                // Set in all three cases, including the ones with a colour or picture, to show
                // that the prompt never changes the expected pixel.
                l->SetExtraAttribute(u"EmptyContentPrompt", u"No items");
            });
        // The qualified name calls the base version directly and skips any override in the
        // dialog's class.
        page.dialog->CLayerWnd::Invalidate(1);
        // (60,60) is the middle of the first list, (200,60) the middle of the second, and (175,60)
        // a point off its centre.
        EXPECT_EQ(page.Pixel(60, 60), c.expected) << c.what;
        // The prompt is drawn off-screen: only the (empty) list area reaches the page.
        EXPECT_EQ(page.Pixel(200, 60), c.expected) << c.what;
        EXPECT_EQ(page.Pixel(175, 60), c.expected) << c.what;
        // With nothing to scroll, the scroll bar and the arrow stay hidden.
        EXPECT_FALSE(panels->GetScrollBar()->visible);
        EXPECT_FALSE(groups->GetArrow(true)->visible);
    }
    ControlPage page;
    auto* report = page.Add<CxSkinListCtrl>(u"Report", RECT{10, 10, 110, 110});
    page.dialog->CLayerWnd::Invalidate(1);
    // The report list differs from the other two: without a colour of its own it paints white
    // instead of letting the page through.
    EXPECT_EQ(page.Pixel(60, 60), 0xFFFFFFFFu);
    report->SetListBackColor(0xFF203040);
    page.dialog->CLayerWnd::Invalidate(1);
    EXPECT_EQ(page.Pixel(60, 60), 0xFF203040u);
    // Its bar is not merely hidden but has not been created at all.
    EXPECT_FALSE(report->GetBar(true)->created);
}

TEST(PeripheryLists, WheelEnterAndClicksOverEmptyListsRaiseNothing) {
    ControlPage page;
    // In a page panel, as on the panel's pages: a press on an empty list does not drag the
    // dialog.
    auto* pagePanel = page.Add<CxSkinPanel>(u"Page", RECT{0, 0, 400, 300});
    // The page panel starts at (0,0), so rects inside it equal page coordinates and the click
    // points below can be read directly.
    auto* panels = page.Add<CxSkinListCtrl2>(u"Panels", RECT{10, 10, 110, 110}, {}, pagePanel);
    auto* groups = page.Add<CxSkinGroupListCtrl>(u"Groups", RECT{150, 10, 250, 110}, {}, pagePanel);
    auto* report = page.Add<CxSkinListCtrl>(u"Report", RECT{10, 150, 110, 250}, {}, pagePanel);
    // A result of 1 means the wheel was taken, even though an empty list has nowhere to scroll and
    // its position stays 0.
    EXPECT_EQ(panels->OnMouseWheel(0, -120, POINT{0, 0}), 1);
    EXPECT_EQ(groups->OnMouseWheel(0, 120, POINT{0, 0}), 1);
    EXPECT_EQ(panels->GetScrollPos(), 0);
    // One point in the middle of each list: panels, groups, report.
    for (POINT p : {POINT{60, 60}, POINT{200, 60}, POINT{60, 200}}) {
        page.Click(p.x, p.y);
        page.Key(VK_RETURN);
    }
    // No selection is reported as a list holding a single -1, not as an empty list.
    EXPECT_EQ(report->GetSelection(), std::vector<int>{-1});
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(page.Events().empty()) << page.Events().front();
}

TEST(PeripheryLists, ScrollingStaysInRangeAndAsksForMoreOnlyOnTheWayDown) {
    ControlPage page;
    auto* panels = page.Add<CxSkinListCtrl2>(u"Panels", RECT{10, 10, 110, 110}, [](auto* l) {
        l->SetItemHeight(10);
        // The number is read up to the unit, so 40px is accepted. A non-zero height is needed here
        // for the requests to be raised.
        l->SetExtraAttribute(u"WaitingAreaHeight", u"40px");
    });
    panels->ScrollDown();
    EXPECT_EQ(panels->GetScrollPos(), 0);
    // The scroll bar's report moves the view without a check; with nothing to scroll every
    // position is near the end, so each move down asks for more.
    panels->OnScrollPosChanged(u"", 37.6f, 1);
    EXPECT_EQ(panels->GetScrollPos(), 37);
    EXPECT_EQ(page.Events(), (std::vector<std::string>{"itemevent:Panels"}));
    // The arrows keep within the range; the way up never asks.
    panels->ScrollUp();
    // An empty list has no range beyond 0, so a single step up from 37 lands on 0.
    EXPECT_EQ(panels->GetScrollPos(), 0);
    EXPECT_EQ(page.Events().size(), 1u);
    // From 0 the reports 1 and 2 each move down and ask; the second 2 is no move and does not.
    // With the earlier event that makes 3.
    panels->OnScrollPosChanged(u"", 1, 1);
    panels->OnScrollPosChanged(u"", 2, 1);
    panels->OnScrollPosChanged(u"", 2, 1);
    EXPECT_EQ(page.Events().size(), 3u);
    // A height of 0 switches the requests off: going from 2 to 9 is a move down, yet the count
    // stays 3.
    panels->SetExtraAttribute(u"WaitingAreaHeight", u"0");
    panels->OnScrollPosChanged(u"", 9, 1);
    EXPECT_EQ(page.Events().size(), 3u);

    auto* groups = page.Add<CxSkinGroupListCtrl>(u"Groups", RECT{150, 10, 250, 110},
                                                 [](auto* l) { l->SetItemHeight(10); });
    // Same rule for the group list: the report puts it at 5 unchecked, the arrows then bring it
    // back to 0 and hold it there.
    groups->OnScrollPosChanged(u"", 5, 1);
    groups->ScrollUp();
    EXPECT_EQ(groups->GetScrollPos(), 0);
    groups->ScrollDown();
    EXPECT_EQ(groups->GetScrollPos(), 0);
}

TEST(PeripheryLists, AttributesAreReadWithTheirDefaults) {
    ControlPage page;
    // The prompt attribute below is given as this key, and the list is expected to hold the text
    // found in the table.
    page.shell.table[u"ml_empty"] = u"Nothing here";
    CxSkinListCtrl2 panels;
    CxSkinGroupListCtrl groups;
    EXPECT_EQ(panels.GetItemOffsetX(), 5);
    EXPECT_EQ(groups.GetItemOffsetX(), 10);
    EXPECT_EQ(groups.GetGroupOffsetY(), 40);
    EXPECT_EQ(groups.GetGroupItemMaxCount(), 8);
    struct Case {
        const char16_t* name;
        const char16_t* value;
    };
    // Numbers are read from the front of the value: "6 rows" gives 6, "-3" keeps its sign, and "x"
    // has no digits and gives 0.
    const Case cases[] = {{u"ItemStyle", u"Styles\\Entry"},
                          {u"Item.OffsetX", u"12"},
                          {u"Item.OffsetY", u"x"},
                          {u"ItemCountPerPage", u"6 rows"},
                          {u"EmptyContentPrompt", u"ml_empty"},
                          {u"TitleStyle", u"Title"},
                          {u"Item.GroupOffsetX", u"-3"},
                          {u"GroupItemMaxCount", u"4"},
                          {u"Unknown", u"1"}};
    // Both lists get every attribute, including names meant for the other kind and an unknown one;
    // all of them return 0, so the result does not reveal a misspelt name.
    for (const Case& c : cases) {
        EXPECT_EQ(panels.SetExtraAttribute(c.name, c.value), 0);
        EXPECT_EQ(groups.SetExtraAttribute(c.name, c.value), 0);
    }
    // A style name becomes a path by adding the skin folder in front and .zml behind; the
    // backslash inside the name is kept.
    EXPECT_EQ(panels.GetItemStylePath(), u"/skin/Styles\\Entry.zml");
    EXPECT_EQ(panels.GetItemOffsetX(), 12);
    EXPECT_EQ(panels.GetItemOffsetY(), 0);
    EXPECT_EQ(panels.GetItemCountPerPage(), 6);
    EXPECT_EQ(panels.GetEmptyPrompt(), u"Nothing here");
    EXPECT_EQ(groups.GetTitleStylePath(), u"/skin/Title.zml");
    EXPECT_EQ(groups.GetGroupOffsetX(), -3);
    EXPECT_EQ(groups.GetGroupItemMaxCount(), 4);
}

TEST(PeripheryLists, AnItemsCloneCarriesItsStaticsAndButtonsOnly) {
    ControlPage page;
    const std::u16string picture = skin_test::SolidPng("entry.png", 60, 30, 0xFF336699);
    auto* item = page.Add<CxSkinListCtrlItem>(u"Entry", RECT{10, 10, 70, 40}, [&](auto* i) {
        i->SetNormalImage(picture);
        i->SetOverImage(u"C:\\TolvanTest\\Skin\\none.png");  // no exception, no picture
    });
    page.Add<CxSkinStatic2>(u"Title", RECT{2, 2, 40, 12}, {}, item);
    page.Add<CxSkinButton2>(u"Play", RECT{42, 2, 58, 18}, {}, item);
    // The shape is the child that must not be copied, hence two children in the clone against
    // three in the item.
    page.Add<CxSkinShape>(u"Dot", RECT{2, 20, 8, 26}, {}, item);
    auto* clone = static_cast<CxSkinListCtrlItem*>(item->Clone());
    // An ASSERT rather than an EXPECT, because the lines below dereference the clone.
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetChildCount(), 2);
    EXPECT_EQ(item->GetChildCount(), 3);
    // Equal pointers: the clone shares the loaded picture with its source instead of loading
    // another.
    EXPECT_EQ(clone->normalImage.get(), item->normalImage.get());
    EXPECT_EQ(clone->overImage, nullptr);
    EXPECT_EQ(static_cast<CxSkinCtrl*>(clone->GetChild(0))->GetName(), u"Title");
    EXPECT_EQ(static_cast<CxSkinCtrl*>(clone->GetChild(1))->GetName(), u"Play");
    // The copied children must point at the clone; a parent left on the source would tie them to
    // the wrong item.
    EXPECT_EQ(clone->GetChild(0)->parent, clone);
    EXPECT_TRUE(clone->ContainsPoint(POINT{20, 20}));
    // The width follows from the source's rect: 70-10 gives 60.
    EXPECT_EQ(clone->GetItemSize().cx, 60);
}

TEST(PeripheryLists, ReportListKeepsShiftAndCtrlUntilItLosesTheFocus) {
    ControlPage page;
    auto* pagePanel = page.Add<CxSkinPanel>(u"Page", RECT{0, 0, 400, 300});
    auto* report = page.Add<CxSkinListCtrl>(u"Report", RECT{10, 10, 110, 110}, {}, pagePanel);
    page.Click(60, 60);
    // 2 is the mode without a modifier key, 1 the one after Shift and 0 the one after Ctrl.
    EXPECT_EQ(report->GetSelectMode(), 2);
    page.Key(VK_SHIFT);
    EXPECT_EQ(report->GetSelectMode(), 1);
    page.Key(VK_CONTROL);
    // Ctrl after Shift replaces the mode; the two are not combined.
    EXPECT_EQ(report->GetSelectMode(), 0);
    // Taking the focus away resets the mode to 2, so a modifier does not linger when the user
    // comes back to the list.
    page.dialog->SetFocusLayer(nullptr);
    EXPECT_EQ(report->GetSelectMode(), 2);
    try {
        // Unlike SetOverImage on an item, this setter reports a picture it cannot load by
        // throwing.
        report->SetListCtrlBgImg(u"C:\\TolvanTest\\Skin\\none.png");
        ADD_FAILURE() << "no exception";
    } catch (CxSkinControlsException* e) {
        EXPECT_EQ(e->message, u"SetListCtrlBgImgfailed to load C:\\TolvanTest\\Skin\\none.png");
        // The exception is thrown as a pointer, so whoever catches it has to delete it.
        delete e;
    }
}

}  // namespace
