// Combo boxes on a page: the drop list opens below the combo, reports hovering and the choice in
// the order pages rely on, and closes without events on a press outside, on Escape and when the
// focus goes elsewhere; the label follows SetCurSel and deletions; the drop list's width follows
// its content between the configured width and twice that.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/tests/control_page.h"

namespace {

using skin_test::ControlPage;

// A 120 x 24 combo at (20, 20) with three 20-pixel items.
CxSkinComboBox* AddCombo(ControlPage& page,
                         const std::vector<std::u16string>& texts = {u"Rock", u"Jazz", u"Pop"}) {
    auto* combo = page.Add<CxSkinComboBox>(u"ComboEQ", RECT{20, 20, 140, 44}, [](auto* c) {
        c->SetLabelRect(4, 2, 100, 20);
        c->SetItemHeight(20);
        c->SetDropListHeight(60);
    });
    for (const auto& t : texts)
        combo->AddItem(t);
    return combo;
}

struct DropList {
    explicit DropList(CxSkinComboBox* combo) : combo(combo) {}
    HWND Window() const { return combo->GetDropList()->m_hWnd; }
    RECT Rect() const {
        RECT r;
        GetWindowRect(Window(), &r);
        return r;
    }
    POINT Row(int i) const { return POINT{Rect().left + 30, Rect().top + 20 * i + 10}; }
    void Move(POINT p) const {
        plat::InjectMouseMove(p);
        skin_test::Pump();
    }
    void Click(POINT p) const {
        Move(p);
        plat::InjectMouseButton(0, true, p);
        plat::InjectMouseButton(0, false, p);
        skin_test::Pump();
    }
    CxSkinComboBox* combo;
};

TEST(SkinComboBox, OpensBelowReportsHoverAndChoiceInOrder) {
    ControlPage page;
    CxSkinComboBox* combo = AddCombo(page);
    DropList drop(combo);
    page.Click(60, 30);
    ASSERT_TRUE(combo->IsDropListShown());
    const RECT r = drop.Rect();
    EXPECT_EQ(r.left, page.Screen(20, 44).x);
    EXPECT_EQ(r.top, page.Screen(20, 44).y);
    EXPECT_EQ(r.right - r.left, 120);
    EXPECT_EQ(r.bottom - r.top, 60);
    EXPECT_EQ(page.Events(), (std::vector<std::string>{"combodrop:ComboEQ"}));

    drop.Move(drop.Row(0));
    drop.Move(drop.Row(1));
    drop.Move(drop.Row(1));
    drop.Click(drop.Row(1));
    EXPECT_FALSE(combo->IsDropListShown());
    EXPECT_EQ(page.Events(),
              (std::vector<std::string>{"combodrop:ComboEQ", "combohover:ComboEQ:1",
                                        "combosel:ComboEQ:1", "comboclose:ComboEQ"}));
    EXPECT_EQ(combo->GetText(), u"Jazz");
    EXPECT_EQ(combo->GetCurSel(), 1);
    EXPECT_EQ(GetCapture(), nullptr);

    // Opened again, the last choice is highlighted and Enter takes it.
    page.Click(60, 30);
    EXPECT_EQ(combo->GetListBox()->GetHoverIndex(), 1);
    page.Key(VK_DOWN);
    page.Key(VK_RETURN);
    EXPECT_FALSE(combo->IsDropListShown());
    EXPECT_EQ(combo->GetText(), u"Pop");
    EXPECT_EQ(page.Events().back(), "comboclose:ComboEQ");
}

// The drop list's items start their text where the box's label starts it (its left inset), not
// against the list's edge.
TEST(SkinComboBox, TheDropListsTextStartsWhereTheLabelsDoes) {
    ControlPage page;
    auto* combo = page.Add<CxSkinComboBox>(u"ComboLang", RECT{20, 20, 140, 44}, [](auto* c) {
        c->SetLabelRect(12, 2, 100, 20);
        c->SetItemHeight(20);
        c->SetDropListHeight(60);
        c->SetDropListColor(0, 0xFF000000);
        c->SetItemTextColor(0, 0xFFFFFFFF);
        c->SetItemTextColor(1, 0xFFFFFFFF);
    });
    for (const char16_t* text : {u"English", u"Deutsch", u"WWW"})
        combo->AddItem(text);
    page.Click(60, 30);
    ASSERT_TRUE(combo->IsDropListShown());
    EXPECT_EQ(combo->GetListBox()->GetItemTextInset(), 12);
    std::vector<uint32_t> pixels;
    int width = 0, height = 0;
    ASSERT_TRUE(plat::ReadWindowFrame(combo->GetDropList()->m_hWnd, &pixels, &width, &height));
    // The leftmost lit pixel of the rows of the last item (not the highlighted one).
    int leftmost = width;
    for (int y = 41; y < 59 && y < height; ++y)
        for (int x = 0; x < width; ++x)
            if ((pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFF) > 0x80) {
                leftmost = std::min(leftmost, x);
                break;
            }
    EXPECT_GE(leftmost, 12);
    EXPECT_LT(leftmost, 20);
}

// Closes the open drop list the way named: "press outside", "escape" or "focus elsewhere".
void CloseWithoutAChoice(ControlPage& page, CxSkinComboBox* combo, const std::string& way) {
    if (way == "press outside") {
        DropList(combo).Click(page.Screen(300, 250));
    } else if (way == "escape") {
        page.Key(VK_ESCAPE);
    } else {
        SetActiveWindow(page.dialog->m_hWnd);
        skin_test::Pump();
    }
}

TEST(SkinComboBox, ClosingWithoutAChoiceRaisesNothing) {
    for (const char* how : {"press outside", "escape", "focus elsewhere"}) {
        ControlPage page;
        CxSkinComboBox* combo = AddCombo(page);
        page.Click(60, 30);
        ASSERT_TRUE(combo->IsDropListShown()) << how;
        page.Events().clear();
        CloseWithoutAChoice(page, combo, how);
        EXPECT_FALSE(combo->IsDropListShown()) << how;
        EXPECT_TRUE(page.Events().empty()) << how << ": " << page.Events().front();
        EXPECT_EQ(combo->GetCurSel(), -1) << how;
        EXPECT_EQ(GetCapture(), nullptr) << how;
    }
}

// A choice stays chosen however the drop list is opened again and closed without a new one (a
// press outside, Escape, the focus going elsewhere; a key the list does not use changes nothing):
// a page reads GetCurSel while the list is shown and after it, and the label keeps the choice.
TEST(SkinComboBox, AChoiceStaysChosenWhenTheListOpensAndClosesAgain) {
    for (const char* how : {"press outside", "escape", "focus elsewhere"}) {
        ControlPage page;
        CxSkinComboBox* combo = AddCombo(page);
        DropList drop(combo);
        page.Click(60, 30);
        drop.Click(drop.Row(2));
        ASSERT_EQ(combo->GetCurSel(), 2) << how;
        page.Click(60, 30);
        ASSERT_TRUE(combo->IsDropListShown()) << how;
        EXPECT_EQ(combo->GetCurSel(), 2) << how << ": open";
        EXPECT_EQ(combo->GetListBox()->GetHoverIndex(), 2) << how;
        page.Key('A');
        EXPECT_EQ(combo->GetCurSel(), 2) << how << ": a key";
        page.Events().clear();
        CloseWithoutAChoice(page, combo, how);
        EXPECT_FALSE(combo->IsDropListShown()) << how;
        EXPECT_TRUE(page.Events().empty()) << how;
        EXPECT_EQ(combo->GetCurSel(), 2) << how << ": closed";
        EXPECT_EQ(combo->GetText(), u"Pop") << how;
        // Opened once more, the choice is highlighted and Enter keeps it.
        page.Click(60, 30);
        page.Key(VK_RETURN);
        EXPECT_EQ(combo->GetCurSel(), 2) << how << ": again";
    }
}

TEST(SkinComboBox, LabelFollowsSetCurSelAndDeletions) {
    ControlPage page;
    CxSkinComboBox* combo = AddCombo(page);
    EXPECT_EQ(combo->SetCurSel(2, true), 2);
    EXPECT_EQ(combo->GetText(), u"Pop");
    EXPECT_EQ(combo->SetCurSel(7, true), -1);
    EXPECT_EQ(combo->GetText(), u"Pop");
    EXPECT_EQ(combo->GetCurSel(), 2);
    EXPECT_EQ(combo->DeleteItem(0), 2);
    EXPECT_EQ(combo->GetText(), u"Pop");
    EXPECT_EQ(combo->GetCurSel(), 1);
    EXPECT_EQ(combo->DeleteItem(1), 1);
    EXPECT_EQ(combo->GetText(), u"");
    EXPECT_EQ(combo->DeleteItem(5), -1);
    combo->SetCurSel(0, true);
    EXPECT_EQ(combo->SetCurSel(-1, true), -1);
    EXPECT_EQ(combo->GetText(), u"");
    EXPECT_TRUE(page.Events().empty());
}

TEST(SkinComboBox, DynamicDropListIsBetweenTheWidthAndTwiceIt) {
    const std::u16string longText(60, u'W');
    for (bool longItems : {false, true}) {
        ControlPage page;
        CxSkinComboBox* combo =
            AddCombo(page, longItems ? std::vector<std::u16string>{longText, u"Jazz"}
                                     : std::vector<std::u16string>{u"A", u"B"});
        combo->SetDropListWidth(100);
        combo->SetDropListDynamicWidth(1);
        page.Click(60, 30);
        ASSERT_TRUE(combo->IsDropListShown());
        const RECT r = DropList(combo).Rect();
        EXPECT_EQ(r.right - r.left, longItems ? 200 : 100);
    }
}

TEST(SkinComboBox, SettersThatCannotWorkThrow) {
    CxSkinComboBox combo;
    try {
        combo.SetDropButtonImage(u"");
        ADD_FAILURE() << "no exception";
    } catch (CxSkinControlsException* e) {
        EXPECT_EQ(e->message, u"Drop Buttom Normal: Empty");
        delete e;
    }
    const std::u16string missing = u"C:\\TolvanTest\\Skin\\nowhere.png";
    try {
        combo.SetLabelBkImage(missing);
        ADD_FAILURE() << "no exception";
    } catch (CxSkinControlsException* e) {
        EXPECT_EQ(e->message, u"SetLabelBkImage: failed to load " + missing);
        delete e;
    }
}

}  // namespace
