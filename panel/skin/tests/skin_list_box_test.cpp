// List boxes on a page: deleting items keeps the selection on its item, separators and static
// rows are never chosen, the scroll parts appear exactly when the items overflow, the wheel and
// the scroll buttons move the view, and the hover mode of drop lists reports hovering and
// choices; bad indexes answer without changing anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_repeat_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/tests/control_page.h"

namespace {

using skin_test::ControlPage;

// The arrow pictures are painted in this colour, and the scroll test looks for the same value on
// the page to tell where a button was drawn.
constexpr ARGB kArrowColour = 0xFF70E070;

// The pictures are all 12 pixels wide, which sets the scroll column: a 100-pixel list keeps 88 for
// its items.
struct ScrollImages {
    std::u16string bar = skin_test::SolidPng("list_bar.png", 12, 40, 0xFF404040);
    std::u16string thumb = skin_test::SolidPng("list_thumb.png", 12, 12, 0xFFC0C0C0);
    std::u16string arrow = skin_test::SolidPng("list_arrow.png", 12, 10, kArrowColour);
};

// A 100 x 100 list of 20-pixel rows "A", "B", ... at (20, 20).
CxSkinListBox* AddList(ControlPage& page, int count, bool scrollParts = false,
                       const char16_t* name = u"List") {
    // Being static, the pictures are written on the first call and reused by each later page, also
    // when that first list has no scroll parts.
    static const ScrollImages images;
    auto* list = page.Add<CxSkinListBox>(name, RECT{20, 20, 120, 120}, [&](CxSkinListBox* l) {
        l->SetItemHeight(20);
        if (scrollParts) {
            l->SetScrollBackgroundImage(images.bar);
            l->SetScrollThumbImage(images.thumb, 0);
            l->SetScrollButtonImage(images.arrow, true, 0);
            l->SetScrollButtonImage(images.arrow, false, 0);
        }
    });
    // The letter records the place an item was added at, so "C" still identifies the item first
    // added at index 2 after others are deleted.
    for (int i = 0; i < count; ++i)
        list->AddItem(std::u16string(1, char16_t(u'A' + i)));
    page.dialog->CLayerWnd::Invalidate(1);
    return list;
}

TEST(SkinListBox, DeletingItemsKeepsTheSelectionOnItsItem) {
    struct Case {
        int deleted;
        int selectedAfter;
        int countAfter;
    };
    // Each case starts with five items and "C" selected at index 2. Deleting index 0 moves "C" to
    // index 1, so the selected index has to drop by one to stay on it.
    const Case cases[] = {
        {0, 1, 4},   // above: the same item, one place up
        {2, -1, 4},  // the selected one: nothing selected
        {4, 2, 4},   // below: unchanged
        {5, 2, 5},   // past the end: -1 and nothing changes
        {-1, 2, 5},
    };
    for (const Case& c : cases) {
        // A new page for each case keeps one deletion from shifting the indexes of the next.
        ControlPage page;
        CxSkinListBox* list = AddList(page, 5);
        ASSERT_EQ(list->SetCurSel(2), 2);
        const int answer = list->DeleteItem(c.deleted);
        // DeleteItem answers with the number of items left, here 4, or -1 when the index is out of
        // range and the count stays at 5.
        EXPECT_EQ(answer, c.countAfter == 5 ? -1 : 4) << c.deleted;
        EXPECT_EQ(list->GetCurSel(), c.selectedAfter) << c.deleted;
        EXPECT_EQ(list->GetCount(), c.countAfter);
        if (c.selectedAfter >= 0) {
            EXPECT_EQ(skin_test::Narrow(list->GetItemDisplayText(c.selectedAfter)), "C");
        }
    }
}

TEST(SkinListBox, PressSelectsButSeparatorsAndStaticRowsAreNeverChosen) {
    ControlPage page;
    CxSkinListBox* list = AddList(page, 4);
    // The item text, not the display text, gives a row its kind. As a separator, row 1 is 6 pixels
    // high instead of 20, so C starts at 46; with plain rows the click at y = 56 would land on row
    // 1.
    list->SetItemText(1, u"Separator");
    list->SetItemText(3, u"Static");
    page.dialog->CLayerWnd::Invalidate(1);
    // Rows: A 20..40, separator 40..46, C 46..66, D (static) 66..86 in the page.
    page.Click(60, 30);
    page.Click(60, 43);
    page.Click(60, 76);
    EXPECT_EQ(list->GetCurSel(), 0);
    page.Click(60, 56);
    EXPECT_EQ(list->GetCurSel(), 2);
    // The whole list of events is compared, which also shows that the clicks on the separator and
    // the static row reported nothing.
    EXPECT_EQ(page.Events(), (std::vector<std::string>{"listsel:List:0", "listsel:List:2"}));

    // The arrow keys skip what cannot be chosen and stop at the ends.
    page.Key(VK_UP);
    EXPECT_EQ(list->GetCurSel(), 0);
    page.Key(VK_UP);
    EXPECT_EQ(list->GetCurSel(), 0);
    // The first press goes from 0 past the separator to 2. Below that there is only the static
    // row, so the second press leaves the selection at 2.
    page.Key(VK_DOWN);
    page.Key(VK_DOWN);
    EXPECT_EQ(list->GetCurSel(), 2);
    EXPECT_EQ(page.Events().back(), "listsel:List:2");
}

TEST(SkinListBox, ItemTextsIndentsAndBadIndexes) {
    ControlPage page;
    CxSkinListBox* list = AddList(page, 2);
    // AddItem fills the display text only; the item text stays empty until SetItemText gives the
    // row a kind.
    EXPECT_EQ(list->GetItemText(0), u"");
    EXPECT_EQ(list->GetItemDisplayText(0), u"A");
    // Success is answered with the item's index. Even indent 0 puts three spaces before the text.
    EXPECT_EQ(list->SetItemIndent(1, 0), 1);
    EXPECT_EQ(list->GetItemDisplayText(1), u"   B");
    // The indent is kept apart from the text: the new text is given without spaces and comes back
    // with the three in front.
    list->SetItemDisplayText(1, u"Bass");
    EXPECT_EQ(list->GetItemDisplayText(1), u"   Bass");

    // A list in hover mode ignores indents, so the text comes back bare even with indent 2.
    CxSkinListBox hover(CxSkinListBox::kHoverMode);
    hover.AddItem(u"X");
    hover.SetItemIndent(0, 2);
    EXPECT_EQ(hover.GetItemDisplayText(0), u"X");

    // With two items, 9, 7 and -1 are all out of range. Setters answer -1, the text getter an
    // empty string and the colour getter opaque black.
    EXPECT_EQ(list->SetItemText(9, u"Static"), -1);
    EXPECT_EQ(list->GetItemData(9), -1);
    EXPECT_EQ(list->SetItemData(-1, 5), -1);
    EXPECT_EQ(list->SetItemIndent(7, 0), -1);
    EXPECT_EQ(list->GetItemText(9), u"");
    EXPECT_EQ(list->GetItemTextColor(9), 0xFF000000u);
    EXPECT_EQ(list->SetCurSel(9), -1);
    EXPECT_EQ(list->GetCurSel(), -1);
    EXPECT_EQ(list->SetItemData(1, 77), 1);
    EXPECT_EQ(list->GetItemData(1), 77);
}

TEST(SkinListBox, ItemImagesThatDoNotLoadAreAFailure) {
    ControlPage page;
    CxSkinListBox* list = AddList(page, 2);
    const std::u16string good = skin_test::SolidPng("list_item.png", 10, 10, 0xFF3060A0);
    // No file is written under this longer name, so loading it has to fail.
    const std::u16string missing = good + u".missing.png";
    struct Case {
        int index;
        std::u16string normal, selected;
        int result;
    };
    // The result is the item's index, or -1 if either picture fails to load or the index is out of
    // range. The name "Null" is accepted in place of a path.
    const Case cases[] = {
        {0, good, good, 0},     {1, u"", u"", 1},       {1, u"Null", good, 1},
        {0, missing, good, -1}, {1, good, missing, -1}, {5, good, good, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(list->SetItemImages(c.index, c.normal, c.selected), c.result)
            << c.index << " " << plat::U8(c.normal) << " " << plat::U8(c.selected);
}

// Five rows of 20 pixels fill the 100-pixel list exactly and must not count as overflow; a sixth
// makes 120, which is 20 too many.
TEST(SkinListBox, ScrollPartsAppearExactlyWhenTheItemsOverflow) {
    for (int count : {5, 6}) {
        ControlPage page;
        CxSkinListBox* list = AddList(page, count, true);
        const bool overflow = count == 6;
        EXPECT_EQ(list->IsSliderShown(), overflow) << count;
        // The scroll column is taken from the items either way; the slider takes 2 more.
        EXPECT_EQ(list->GetItemWidth(), overflow ? 86 : 88) << count;
        EXPECT_EQ(list->GetScrollButton(true)->visible != 0 && list->GetScrollButton(true)->created,
                  overflow);
        if (!overflow)
            continue;
        // The slider's range is the overflow, 120 - 100 = 20. Its position runs against the scroll
        // offset: position = maximum - offset, so a list at its top has the slider at its maximum.
        EXPECT_EQ(list->GetSlider()->GetMax(), 20);
        EXPECT_EQ(list->GetSlider()->GetPos(), 20.0f);
        // The button's rectangle is counted from the list's corner: 100 - 12 = 88. It is 11 pixels
        // high, one more than its picture.
        const RECT up = {list->GetScrollButton(true)->rect};
        EXPECT_EQ(up.left, 88);
        EXPECT_EQ(up.bottom - up.top, 11);
        // The parts are drawn at their places in the list, not at the dialog's corner.
        EXPECT_EQ(page.Pixel(20 + 94, 20 + 5), kArrowColour);
        EXPECT_NE(page.Pixel(94, 5), kArrowColour);
    }
}

TEST(SkinListBox, WheelAndScrollButtonsMoveTheViewAndTheWheelIsAlwaysTaken) {
    {
        ControlPage page;
        // The list sits in a scrolling panel: a wheel the list takes never scrolls the panel.
        auto* panel = page.Add<CxSkinPanel>(u"Page", RECT{0, 0, 300, 300}, [](CxSkinPanel* p) {
            // The panel has room to scroll, 200 against a page of 50, so a position of 0
            // afterwards means that the wheel did not reach it.
            p->SetScrollSize(200, true);
            p->SetPageSize(50, true);
        });
        auto* list = page.Add<CxSkinListBox>(
            u"List", RECT{20, 20, 120, 120}, [](CxSkinListBox* l) { l->SetItemHeight(20); }, panel);
        list->AddItem(u"A");
        const POINT over = page.Screen(60, 40);
        plat::InjectMouseWheel(-120, over);
        skin_test::Pump();
        EXPECT_EQ(panel->GetScrollPos(true), 0);
        EXPECT_EQ(list->GetScrollOffset(), 0);
    }
    ControlPage page2;
    CxSkinListBox* scrolling = AddList(page2, 8, true);  // 60 pixels of overflow
    plat::InjectMouseWheel(-120, page2.Screen(60, 40));
    skin_test::Pump();
    // One wheel notch moves the view by one row of 20 pixels, and the slider goes from 60 to 60 -
    // 20 = 40.
    EXPECT_EQ(scrolling->GetScrollOffset(), 20);
    EXPECT_EQ(scrolling->GetSlider()->GetPos(), 40.0f);
    plat::InjectMouseWheel(120, page2.Screen(60, 40));
    // Two notches up from offset 20 would give -20; the offset stops at 0.
    plat::InjectMouseWheel(120, page2.Screen(60, 40));
    skin_test::Pump();
    EXPECT_EQ(scrolling->GetScrollOffset(), 0);
    // The down arrow at the bottom of the scroll column.
    page2.Click(20 + 94, 20 + 95);
    EXPECT_EQ(scrolling->GetScrollOffset(), 20);
    // Five more rows from offset 20 would give 120; the offset stops at the overflow of 60.
    for (int i = 0; i < 5; ++i)
        scrolling->ScrollLineDown();
    EXPECT_EQ(scrolling->GetScrollOffset(), 60);
}

TEST(SkinListBox, HoverModeReportsHoverChangesAndChoosesOnRelease) {
    ControlPage page;
    auto* list = new CxSkinListBox(CxSkinListBox::kHoverMode);
    // Name and place are set through the control interface, before the list gets its parent and is
    // created.
    IxSkinCtrl* face = list;
    face->SetName(u"Drop");
    face->SetLeft(20);
    face->SetTop(20);
    face->SetWidth(100);
    face->SetHeight(100);
    list->SetItemHeight(20);
    list->SetParent(page.dialog.get());
    static_cast<IxSkinObject*>(list)->Create();
    for (const char16_t* t : {u"A", u"B", u"C"})
        list->AddItem(t);
    list->ResetForShow();
    // Entering the first item raises nothing; moving on to another does.
    page.MoveTo(60, 30);
    EXPECT_EQ(list->GetHoverIndex(), 0);
    EXPECT_TRUE(page.Events().empty());
    page.MoveTo(60, 50);
    // The hover event has an empty name part, while the choice below carries the list's name,
    // "Drop".
    EXPECT_EQ(page.Events(), (std::vector<std::string>{"listhover::1"}));
    page.Click(60, 70);
    // Only the last event is compared, so a hover report for row 2 ahead of the choice would not
    // matter.
    EXPECT_EQ(page.Events().back(), "listsel:Drop:2");
    EXPECT_EQ(list->GetLastChosen(), 2);
    // Shown again: the last choice stays chosen and is highlighted.
    list->ResetForShow();
    EXPECT_EQ(list->GetCurSel(), 2);
    EXPECT_EQ(list->GetHoverIndex(), 2);
}

TEST(SkinListBox, DrawsTheBackgroundAndTheSelectedRowInItsColour) {
    ControlPage page;
    CxSkinListBox* list = AddList(page, 3);
    list->SetColor(0, 0xFF102030);
    list->SetCurSel(1);
    page.dialog->CLayerWnd::Invalidate(1);
    // This point is 90 pixels down the list, below the three rows that end at 60, so it shows the
    // bare background.
    EXPECT_EQ(page.Pixel(110, 110), 0xFF102030u);
    // The test never sets this colour: it is the list's own default for a selected row.
    EXPECT_EQ(page.Pixel(110, 50), 0xFF87CEFAu);
    EXPECT_EQ(page.Pixel(110, 30), 0xFF102030u);
}

TEST(SkinListBox, HostRepaintsTheControlAPageAsksFor) {
    ControlPage page;
    CxSkinListBox* list = AddList(page, 1);
    list->SetColor(0, 0xFF405060);
    // Setting a colour does not repaint by itself; the page still shows the old pixels until a
    // message asks for the control.
    EXPECT_NE(page.Pixel(110, 110), 0xFF405060u);
    for (UINT message : {kRedrawControlMessage, kCaretRedrawMessage}) {
        // Each message gets its own colour, so the second check cannot pass on what the first
        // repaint left behind.
        list->SetColor(0, message == kRedrawControlMessage ? 0xFF405060 : 0xFF506070);
        PostMessageW(page.dialog->m_hWnd, message, reinterpret_cast<WPARAM>(list), 0);
        skin_test::Pump();
        EXPECT_EQ(page.Pixel(110, 110),
                  message == kRedrawControlMessage ? 0xFF405060u : 0xFF506070u);
    }
    // A request for a control that is gone is dropped.
    PostMessageW(page.dialog->m_hWnd, kRedrawControlMessage, WPARAM(0x1234), 0);
    // Nothing is compared here: the test passes if the host handles the message without using the
    // made-up pointer.
    skin_test::Pump();
}

TEST(SkinListBox, MissingImagesThrowWithTheirTexts) {
    CxSkinListBox list;
    const std::u16string missing = u"C:\\TolvanTest\\Skin\\nowhere.png";
    // Runs a call and returns the text it throws. The exception is thrown as a pointer that the
    // catcher owns, so the text is copied before the delete.
    auto thrown = [](auto&& call) -> std::u16string {
        try {
            call();
        } catch (CxSkinControlsException* e) {
            std::u16string text = e->message;
            delete e;
            return text;
        }
        // A call that throws nothing gives this text, which matches no expected message and so
        // fails the comparison.
        return u"(nothing)";
    };
    EXPECT_EQ(thrown([&] { list.SetBackgroundImage(missing); }),
              u"List background: failed to load " + missing);
    EXPECT_EQ(thrown([&] { list.SetItemImage(1, missing); }),
              u"ListBox ItemNormal: failed to load " + missing);
    EXPECT_EQ(thrown([&] { list.SetScrollBackgroundImage(missing); }),
              u"Scroll background: failed to load " + missing);
    // The failed scroll background leaves no width behind, so no column would be taken from the
    // items.
    EXPECT_EQ(list.GetScrollBarWidth(), 0);
}

}  // namespace
