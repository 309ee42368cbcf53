// The combo box, the list box and their items, and the list controls, built from markup: every
// attribute reaches the control (the combo's item and scroll settings its drop list's list box),
// items take their indexes in document order, the lists report to the page's handler, and what
// cannot be applied is reported with its place.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "panel/markup/tests/zml_fixture.h"
#include "panel/skin/list_ctrl.h"
#include "panel/skin/panel_list_ctrl.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_repeat_button.h"
#include "panel/skin/skin_text_box.h"
#include "panel/skin/skin_utilities.h"

namespace {

using zml_test::MarkupFixture;
using zml_test::U8;

class ZmlLists : public MarkupFixture {
public:
    // The checks compare bitmap pointers, not pixels, so they rely on LoadSkinBitmap giving the
    // same bitmap for the same path each time. Both helpers are public because the checks in the
    // free function below reach them through a fixture reference.
    Gdiplus::Bitmap* Image(const char16_t* name) { return LoadSkinBitmap(skin + name, 1); }
    std::u16string Path(const char16_t* name) { return skin + name; }

protected:
    // A page holding one element of the tag with the attributes, and what it holds.
    template <class Control>
    Control* One(const std::string& tag, const std::string& attributes,
                 const std::string& inside = "") {
        // The element is always named L, so the lookup below works for whatever tag is asked for.
        // The attributes under test come after the fixed size and are read in the order given.
        CxSkinCtrl* page =
            Build("<Canvas Name=\"Page\"><" + tag + " Name=\"L\" Width=\"140\" " +
                  "Height=\"100\" " + attributes + ">" + inside + "</" + tag + "></Canvas>");
        // Null means that the page was not built, or that the tag made a control of another class
        // than the one asked for.
        return page != nullptr ? Find<Control>(page, u"L") : nullptr;
    }
};

// What the list box and the combo box's drop list take alike.
struct ListCase {
    // Also printed as the label when a case fails, since the loops have no other name for it.
    std::string attributes;
    // Gets the fixture as well as the control, because the expected pictures and paths depend on
    // the skin folder of the running test.
    std::function<void(ZmlLists&, CxSkinListBox&)> check;
};

// One table serves both list box and combo box, so a new item or scroll attribute added here is
// tested on both. Item style 0 is the normal look and 1 the selected one. Font heights are cut to
// whole numbers and held within 1 to 100: 12.9 gives 12, 0.5 and -3 give 1, 250 gives 100.
std::vector<ListCase> ItemAndScrollCases() {
    return {
        {"Item.Height=\"20\"",
         [](ZmlLists&, CxSkinListBox& l) { EXPECT_EQ(l.GetItemHeight(), 20); }},
        {"Item.Image.Normal=\"a.png\" Item.Image.Selected=\"bar.png\"",
         [](ZmlLists& f, CxSkinListBox& l) {
             EXPECT_EQ(l.GetItemStyle(0).backgroundImage, f.Image(u"a.png"));
             EXPECT_EQ(l.GetItemStyle(1).backgroundImage, f.Image(u"bar.png"));
         }},
        {"Item.Text.Color.Normal=\"Red\" Item.Text.Color.Selected=\"#80102030\"",
         [](ZmlLists&, CxSkinListBox& l) {
             // A named colour comes out opaque, so Red is 0xFFFF0000. In the eight-digit form the
             // first pair is the alpha: #80102030 keeps 0x80.
             EXPECT_EQ(l.GetItemStyle(0).textColor, 0xFFFF0000u);
             EXPECT_EQ(l.GetItemStyle(1).textColor, 0x80102030u);
         }},
        {"Item.Text.FontName=\"Liberation Serif\" Item.Text.FontWeight=\"Bold\"",
         [](ZmlLists&, CxSkinListBox& l) {
             // Font name and weight have no normal or selected variant, so both styles must
             // receive them. The case after this one gives the weight twice: the later "bold"
             // wins, and being lower case it is not taken as "Bold", which puts the style back to
             // 0.
             for (int style : {0, 1}) {
                 EXPECT_EQ(l.GetItemStyle(style).fontName, u"Liberation Serif");
                 EXPECT_EQ(l.GetItemStyle(style).fontStyle, 1);
             }
         }},
        {"Item.Text.FontWeight=\"Bold\" Item.Text.FontWeight=\"bold\"",
         [](ZmlLists&, CxSkinListBox& l) { EXPECT_EQ(l.GetItemStyle(1).fontStyle, 0); }},
        {"Item.Text.FontHeight=\"12.9\"",
         [](ZmlLists&, CxSkinListBox& l) { EXPECT_EQ(l.GetItemStyle(1).fontSize, 12); }},
        {"Item.Text.FontHeight=\"0.5\"",
         [](ZmlLists&, CxSkinListBox& l) { EXPECT_EQ(l.GetItemStyle(0).fontSize, 1); }},
        {"Item.Text.FontHeight=\"-3\"",
         [](ZmlLists&, CxSkinListBox& l) { EXPECT_EQ(l.GetItemStyle(1).fontSize, 1); }},
        {"Item.Text.FontHeight=\"250\"",
         [](ZmlLists&, CxSkinListBox& l) { EXPECT_EQ(l.GetItemStyle(0).fontSize, 100); }},
        {"Scroll.Image.Background=\"bar.png\" Scroll.Image.Thumb.Normal=\"thumb.png\" "
         "Scroll.Image.Thumb.MouseOver=\"thumb.png\" Scroll.Image.Thumb.Selected=\"thumb.png\"",
         [](ZmlLists& f, CxSkinListBox& l) {
             // Only the background is read back. The three thumb pictures are covered by the
             // caller's demand that no problem was reported.
             EXPECT_EQ(l.GetScrollBackground(), f.Image(u"bar.png"));
         }},
        {"ScrollButton.Top.Image.Normal=\"a.png\" ScrollButton.Bottom.Image.Normal=\"bar.png\" "
         "ScrollButton.Top.Image.MouseOver=\"thumb.png\" ScrollButton.Top.Image.Selected=\"a.png\" "
         "ScrollButton.Top.Image.Disable=\"a.png\" ScrollButton.Bottom.Image.MouseOver=\"a.png\" "
         "ScrollButton.Bottom.Image.Selected=\"a.png\" ScrollButton.Bottom.Image.Disable=\"a.png\"",
         [](ZmlLists& f, CxSkinListBox& l) {
             EXPECT_EQ(l.GetScrollButton(true)->ChooseLook().image, f.Image(u"a.png"));
             EXPECT_EQ(l.GetScrollButton(false)->ChooseLook().image, f.Image(u"bar.png"));
             // Moving the pointer to a spot inside the button switches it to its mouse-over
             // picture. The normal look has to be read before this call, as the button then shows
             // thumb.png instead of a.png.
             l.GetScrollButton(true)->OnMouseMove(0, POINT{1, 1});
             EXPECT_EQ(l.GetScrollButton(true)->ChooseLook().image, f.Image(u"thumb.png"));
         }},
    };
}

// Runs the shared cases and then those whose attribute names belong to the list box alone; the
// combo box spells the same settings with a Droplist prefix.
TEST_F(ZmlLists, ListBoxAttributesReachTheListBox) {
    std::vector<ListCase> cases = ItemAndScrollCases();
    cases.push_back({"Image.Background=\"a.png\" List.Image.BottomHeight=\"4\"",
                     [](ZmlLists& f, CxSkinListBox& l) {
                         EXPECT_EQ(l.GetBackgroundImage(), f.Image(u"a.png"));
                         EXPECT_EQ(l.GetBottomHeight(), 4);
                     }});
    cases.push_back({"List.Margin=\"1,2,3,4\"", [](ZmlLists&, CxSkinListBox& l) {
                         const RECT m = l.GetMargins();
                         // The four numbers are left, top, right and bottom, in the order a RECT
                         // holds them. Distinct values make a swapped pair show up.
                         EXPECT_EQ((std::vector<LONG>{m.left, m.top, m.right, m.bottom}),
                                   (std::vector<LONG>{1, 2, 3, 4}));
                     }});
    // The selected item's background never changes the list's.
    cases.push_back({"List.Background=\"Red\" Item.Background.Selected=\"Blue\"",
                     [](ZmlLists&, CxSkinListBox& l) {
                         // The list's own background is read back as the back colour of the normal
                         // item style, so a selected colour that leaked into it would show as blue
                         // here.
                         EXPECT_EQ(l.GetItemStyle(0).backColor, 0xFFFF0000u);
                         EXPECT_EQ(l.GetItemStyle(1).backColor, 0xFF0000FFu);
                     }});
    // Every case builds a fresh page under the same root, with the same file and control names.
    for (const ListCase& c : cases) {
        auto* list = One<CxSkinListBox>("ListBox", c.attributes);
        ASSERT_NE(list, nullptr) << c.attributes;
        c.check(*this, *list);
        // The first problem is indexed only when the check fails, as the macro evaluates the
        // streamed text in that case alone. With an empty list the index would be out of range.
        EXPECT_TRUE(Problems().empty()) << c.attributes << ": " << Problems()[0];
        // Removes the page before the next case, so that no control named L from an earlier one is
        // left under the root.
        root->DestroyChildren();
    }
}

// Works in two passes: attributes particular to the combo box are checked on the combo itself,
// then the shared table is run again and checked on the list box inside it.
TEST_F(ZmlLists, ComboBoxAttributesReachTheComboAndItsDropList) {
    struct ComboCase {
        std::string attributes;
        std::function<void(ZmlLists&, CxSkinComboBox&)> check;
    };
    const ComboCase cases[] = {
        {"ComboboxType=\"dropdown\" Textbox.Left=\"2\" Textbox.Top=\"1\" Textbox.Width=\"90\" "
         "Textbox.Height=\"18\" Textbox.Image=\"a.png\"",
         [](ZmlLists&, CxSkinComboBox& c) {
             EXPECT_EQ(c.GetComboType(), 1);
             // The text box exists only for the "dropdown" type, hence the null check before its
             // place is read. A failed assertion here leaves the lambda, not the test, so the loop
             // still goes on to the problem check and cleanup.
             ASSERT_NE(c.GetTextBox(), nullptr);
             CxSkinCtrl* box = c.GetTextBox();
             EXPECT_EQ((std::vector<int>{box->GetLeft(), box->GetTop(), box->GetWidth(),
                                         box->GetHeight()}),
                       (std::vector<int>{2, 1, 90, 18}));
         }},
        {"Image.Background=\"a.png\" Image.Background.MouseOver=\"bar.png\"",
         [](ZmlLists& f, CxSkinComboBox& c) {
             // The argument picks the mouse-over picture when true and the normal one when false.
             EXPECT_EQ(c.GetLabelBackground(false), f.Image(u"a.png"));
             EXPECT_EQ(c.GetLabelBackground(true), f.Image(u"bar.png"));
         }},
        {"Label.Left=\"5\" Label.Top=\"3\" Label.Width=\"100\" Label.Height=\"20\" "
         "Dropbutton.Left=\"116\" Dropbutton.Top=\"2\" Dropbutton.Width=\"20\" "
         "Dropbutton.Height=\"21\"",
         [](ZmlLists&, CxSkinComboBox& c) {
             const RECT l = c.GetLabelRect(), d = c.GetDropButtonRect();
             // The markup gives position and size while the rectangles hold edges. The label's
             // right is 5 + 100 = 105 and its bottom 3 + 20 = 23; the button's right is 116 + 20 =
             // 136 and its bottom 2 + 21 = 23.
             EXPECT_EQ((std::vector<LONG>{l.left, l.top, l.right, l.bottom, d.left, d.top, d.right,
                                          d.bottom}),
                       (std::vector<LONG>{5, 3, 105, 23, 116, 2, 136, 23}));
         }},
        {"Dropbutton.Image.Normal=\"a.png\" Dropbutton.Image.Selected=\"bar.png\" "
         "Dropbutton.Image.MouseOver=\"thumb.png\" Dropbutton.Image.Disable=\"a.png\"",
         [](ZmlLists& f, CxSkinComboBox& c) {
             // The button pictures are kept as paths, so full paths are compared here instead of
             // bitmaps. Index 0 is normal, 1 selected and 2 mouse over; the disabled one is not
             // read back.
             EXPECT_EQ(c.GetDropButtonImage(0), f.Path(u"a.png"));
             EXPECT_EQ(c.GetDropButtonImage(1), f.Path(u"bar.png"));
             EXPECT_EQ(c.GetDropButtonImage(2), f.Path(u"thumb.png"));
         }},
        {"Droplist.Width=\"150\" Droplist.Height=\"90\" Droplist.OffsetX=\"3\" "
         "Droplist.OffsetY=\"-4\" Droplist.DynamicWidth=\"False\"",
         [](ZmlLists&, CxSkinComboBox& c) {
             EXPECT_EQ(c.GetDropListSize().cx, 150);
             EXPECT_EQ(c.GetDropListSize().cy, 90);
             EXPECT_EQ(c.GetDropListOffset().x, 3);
             // A negative offset is valid and must keep its sign.
             EXPECT_EQ(c.GetDropListOffset().y, -4);
             // The value is case sensitive: "False" turns the dynamic width off, while "false" in
             // the next case leaves it at 1.
             EXPECT_EQ(c.GetDropListDynamicWidth(), 0);
         }},
        {"Droplist.DynamicWidth=\"false\"",
         [](ZmlLists&, CxSkinComboBox& c) { EXPECT_EQ(c.GetDropListDynamicWidth(), 1); }},
        // The drop list takes the picture's height unless it was given one.
        {"Droplist.Image.Background=\"thumb.png\" Droplist.Image.BottomHeight=\"5\" "
         "Droplist.Margin=\"4,3,2,1\"",
         [](ZmlLists& f, CxSkinComboBox& c) {
             EXPECT_EQ(c.GetListBox()->GetBackgroundImage(), f.Image(u"thumb.png"));
             // thumb.png is made 12 by 20 in SetUp and this case gives no Droplist.Height, so the
             // height becomes 20.
             EXPECT_EQ(c.GetDropListSize().cy, 20);
             EXPECT_EQ(c.GetListBox()->GetBottomHeight(), 5);
             EXPECT_EQ(c.GetListBox()->GetMargins().left, 4);
             EXPECT_EQ(c.GetListBox()->GetMargins().bottom, 1);
         }},
        {"Droplist.Background=\"Red\" Item.Background.Selected=\"Blue\"",
         [](ZmlLists&, CxSkinComboBox& c) {
             EXPECT_EQ(c.GetListBox()->GetItemStyle(0).backColor, 0xFFFF0000u);
             EXPECT_EQ(c.GetListBox()->GetItemStyle(1).backColor, 0xFF0000FFu);
         }},
    };
    for (const ComboCase& c : cases) {
        auto* combo = One<CxSkinComboBox>("ComboBox", c.attributes);
        ASSERT_NE(combo, nullptr) << c.attributes;
        c.check(*this, *combo);
        EXPECT_TRUE(Problems().empty()) << c.attributes << ": " << Problems()[0];
        root->DestroyChildren();
    }
    // The item and scroll vocabulary reaches the drop list's list box.
    for (const ListCase& c : ItemAndScrollCases()) {
        // The same attribute text is now put on a ComboBox, and the check gets the drop list's
        // list box, so both tags have to accept identical names and values.
        auto* combo = One<CxSkinComboBox>("ComboBox", c.attributes);
        ASSERT_NE(combo, nullptr) << c.attributes;
        c.check(*this, *combo->GetListBox());
        EXPECT_TRUE(Problems().empty()) << c.attributes << ": " << Problems()[0];
        root->DestroyChildren();
    }
}

TEST_F(ZmlLists, ItemsTakeTheirIndexesTextsKindsAndPictures) {
    // Content found in the language table is replaced by its entry, so "ml_One" shows as "One".
    // Content without an entry, such as "Two", is shown as written.
    shell->language[u"ml_One"] = u"One";
    CxSkinCtrl* page = Build(
        "<Canvas Name=\"Page\">\n"
        "  <ComboBox Name=\"Combo\" Width=\"140\" Height=\"24\">\n"
        "    <ComboBoxItem Name=\"first\" Content=\"ml_One\" Image=\"a.png\" "
        "Image.Selected=\"bar.png\"/>\n"
        "    <ComboBoxItem Content=\"Two\" ParentIndex=\"0\" Colour=\"x\"/>\n"
        "    <ComboBoxItem Name=\"Separator\" Image=\"thumb.png\"/>\n"
        "    <ComboBoxItem Name=\"Static\" Content=\"Head\" Image=\"gone.png\"/>\n"
        "  </ComboBox>\n"
        "  <ListBox Name=\"List\" Width=\"100\" Height=\"80\">\n"
        "    <ListBoxItem Name=\"Separator\"/><ListBoxItem Content=\"ml_One\" Name=\"x\"/>\n"
        "    <ComboBoxItem Content=\"Lost\"/>\n"
        "  </ListBox>\n"
        "  <ListBoxItem Content=\"Stray\"/>\n"
        "</Canvas>");
    ASSERT_NE(page, nullptr);
    auto* combo = Find<CxSkinComboBox>(page, u"Combo");
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->GetCount(), 4);
    CxSkinListBox* drop = combo->GetListBox();
    struct Expected {
        // What the Name attribute gave, read back as the item's text; it is empty for an item
        // without a name. The text the user sees is kept apart from it.
        const char16_t* tag;
        const char16_t* drawn;
        // Both flags follow from the item's name: "Separator" sets the two of them, "Static" only
        // makes the item unselectable.
        int separator, notSelectable;
    };
    // The item is given its text as written; the control draws an indented one after its own
    // blanks in the drop list and shows it without them in the label.
    const Expected items[] = {{u"first", u"One", 0, 0},
                              {u"", u"   Two", 0, 0},
                              {u"Separator", u"", 1, 1},
                              {u"Static", u"Head", 0, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(combo->GetItemText(i), items[i].tag) << i;
        EXPECT_EQ(drop->GetItem(i)->displayText, items[i].drawn) << i;
        EXPECT_EQ(drop->GetItem(i)->separator, items[i].separator) << i;
        EXPECT_EQ(drop->GetItem(i)->notSelectable, items[i].notSelectable) << i;
    }
    // ParentIndex="0" is stored as indent 0, so 0 already means indented and -1 marks an item
    // without a parent.
    EXPECT_EQ(drop->GetItem(1)->indent, 0);
    EXPECT_EQ(drop->GetItem(0)->indent, -1);
    // Selecting the indented item shows that the three blanks drawn in the drop list stay out of
    // the combo's own text.
    combo->SetCurSel(1, false);
    EXPECT_EQ(combo->GetText(), u"Two");
    EXPECT_EQ(drop->GetItemImage(0), Image(u"a.png"));
    EXPECT_EQ(drop->GetItemSelectedImage(0), Image(u"bar.png"));
    EXPECT_EQ(drop->GetItemImage(2), Image(u"thumb.png"));
    // A picture that fails to load costs the item only its picture; it still takes its index and
    // text, which is why four items were counted.
    EXPECT_EQ(drop->GetItemImage(3), nullptr);

    auto* list = Find<CxSkinListBox>(page, u"List");
    ASSERT_NE(list, nullptr);
    // Two, not three: the ComboBoxItem inside this ListBox is left out and takes no index.
    ASSERT_EQ(list->GetCount(), 2);
    EXPECT_EQ(list->GetItem(0)->separator, 1);
    EXPECT_EQ(list->GetItemDisplayText(1), u"One");
    EXPECT_EQ(list->GetItemText(1), u"x");
    // Problems come in document order. The unknown Colour attribute on the second combo item adds
    // no entry, so item elements pass over such attributes silently, unlike the list controls
    // tested further down.
    const std::vector<std::string> expected = {
        "6: ComboBoxItem \"Static\": \"Image\" value \"" + U8(skin) +
            "gone.png\" names an image that cannot be loaded",
        "10: ComboBoxItem: a ComboBoxItem belongs in a ComboBox and is left out",
        "12: ListBoxItem: a ListBoxItem belongs in a ListBox and is left out",
    };
    EXPECT_EQ(Problems(), expected);
}

TEST_F(ZmlLists, ListsReportToThePageAndBadValuesAreReportedWithTheirPlace) {
    // Registers a handler for the page's name. It has to be there before Build, since the handler
    // is made and told of its root and its loading during the build.
    shell->pages["Page"] = 1;
    CxSkinCtrl* page = Build(
        "<Canvas Name=\"Page\">\n"
        "  <ComboBox Name=\"Combo\" Width=\"140\" Height=\"24\" Textbox.Image=\"a.png\"\n"
        "            ComboboxType=\"DropDown\" Dropbutton.Image.Normal=\"Null\"\n"
        "            Dropbutton.Image.Selected=\"gone.png\" Image.Background=\"gone.png\"/>\n"
        "  <ListBox Name=\"List\" Scroll.Image.Thumb.Normal=\"gone.png\" "
        "List.Margin=\"1,99999\"/>\n"
        "</Canvas>");
    ASSERT_NE(page, nullptr);
    auto* combo = Find<CxSkinComboBox>(page, u"Combo");
    auto* list = Find<CxSkinListBox>(page, u"List");
    ASSERT_NE(combo, nullptr);
    ASSERT_NE(list, nullptr);
    // "DropDown" is not taken for "dropdown", so no text box is made, and the Textbox.Image given
    // with it has nothing to apply to.
    EXPECT_EQ(combo->GetTextBox(), nullptr);
    // Index 1 is the selected picture. A file that cannot be loaded leaves its path empty instead
    // of storing a path that leads nowhere.
    EXPECT_EQ(combo->GetDropButtonImage(1), u"");
    // The notifications are called directly, without any window input. The name passed here is
    // empty, yet the log shows "Combo", so the page learns the sender from something other than
    // this argument.
    combo->OnComboSelChanged(u"", 0);
    list->OnListSelChanged(u"List", 0);
    // The first three entries come from the build and the last two from the calls above, which
    // fixes the order in which a page learns of its root, its loading and its controls.
    const std::vector<std::string> log = {"new:Page", "root:Page", "loaded:Page",
                                          "Page.combo:Combo", "Page.list:List"};
    EXPECT_EQ(shell->log, log);
    const std::string combos = "2: ComboBox \"Combo\": ";
    // Within an element the problems follow the order of the attributes. "1,99999" is refused as a
    // whole because one of its numbers is out of range.
    const std::vector<std::string> expected = {
        combos +
            "\"Textbox.Image\" value \"a.png\" is ignored: the combo box has no text box "
            "until \"ComboboxType\" is \"dropdown\"",
        combos + "\"Dropbutton.Image.Normal\": Drop Buttom Normal: Empty",
        combos +
            "\"Dropbutton.Image.Selected\" value \"gone.png\" names an image that cannot "
            "be loaded",
        combos + "\"Image.Background\": SetLabelBkImage: failed to load " + U8(skin) + "gone.png",
        "5: ListBox \"List\": \"Scroll.Image.Thumb.Normal\": CxSkinSlider::SetSkinImage: failed "
        "to load skin (" +
            U8(skin) + "gone.png)!",
        "5: ListBox \"List\": \"List.Margin\" value \"1,99999\" is out of range and is ignored",
    };
    EXPECT_EQ(Problems(), expected);
}

TEST_F(ZmlLists, ListControlsTakeTheirLookAndHandTheRestToTheirHook) {
    shell->language[u"ml_Empty"] = u"No profiles";
    struct Case {
        std::string tag;
        std::string attributes;
        // Takes the base class both tags share, so one table can hold both; a check that needs
        // more casts down to the class it expects.
        std::function<void(ZmlLists&, CxSkinPanelListBase&)> check;
    };
    const Case cases[] = {
        {"ListCtrl2",
         "Image.Background=\"a.png\" List.Background=\"Red\" List.Margin=\"1,2,3,4\" "
         "Item.Width=\"60\" Item.Height=\"30\"",
         [](ZmlLists& f, CxSkinPanelListBase& l) {
             EXPECT_EQ(l.GetBackground(), f.Image(u"a.png"));
             EXPECT_EQ(l.GetListBackColor(), 0xFFFF0000u);
             // Right is the third number of "1,2,3,4".
             EXPECT_EQ(l.GetListMargin().right, 3);
             EXPECT_EQ(l.GetItemSize().cx, 60);
             EXPECT_EQ(l.GetItemSize().cy, 30);
         }},
        {"ListCtrl2",
         "ItemStyle=\"ProfileItem\" Item.OffsetX=\"4\" Item.OffsetY=\"-2\" "
         "WaitingAreaHeight=\"12\" ItemCountPerPage=\"5\" EmptyContentPrompt=\"ml_Empty\"",
         [](ZmlLists& f, CxSkinPanelListBase& l) {
             // Casting to a reference throws if the tag made some other class, so a wrong mapping
             // fails the test instead of going on with a bad pointer.
             auto& list = dynamic_cast<CxSkinListCtrl2&>(l);
             // The attribute holds a bare name; the skin folder goes in front and ".zml" behind,
             // so "ProfileItem" becomes the path of ProfileItem.zml in that folder.
             EXPECT_EQ(list.GetItemStylePath(), f.Path(u"ProfileItem.zml"));
             EXPECT_EQ(list.GetItemOffsetX(), 4);
             EXPECT_EQ(list.GetItemOffsetY(), -2);
             EXPECT_EQ(list.GetWaitingAreaHeight(), 12);
             EXPECT_EQ(list.GetItemCountPerPage(), 5);
             // The prompt goes through the language table just as item content does.
             EXPECT_EQ(list.GetEmptyPrompt(), u"No profiles");
         }},
        {"GroupListCtrl",
         "ItemStyle=\"Item\" TitleStyle=\"Title\" Item.GroupOffsetX=\"7\" "
         "Item.GroupOffsetY=\"9\" GroupItemMaxCount=\"3\" List.Background=\"Lime\" "
         "Scroll.Image.Background=\"bar.png\"",
         [](ZmlLists& f, CxSkinPanelListBase& l) {
             auto& group = dynamic_cast<CxSkinGroupListCtrl&>(l);
             EXPECT_EQ(group.GetItemStylePath(), f.Path(u"Item.zml"));
             EXPECT_EQ(group.GetTitleStylePath(), f.Path(u"Title.zml"));
             EXPECT_EQ(group.GetGroupOffsetX(), 7);
             EXPECT_EQ(group.GetGroupOffsetY(), 9);
             EXPECT_EQ(group.GetGroupItemMaxCount(), 3);
             // Lime is full green, 0xFF00FF00. The background attribute is read back through the
             // base class, as for ListCtrl2.
             EXPECT_EQ(group.GetListBackColor(), 0xFF00FF00u);
         }},
        {"GroupListCtrl",
         "ScrollButton.Top.Image.Normal=\"a.png\" ScrollButton.Bottom.Image.Normal=\"bar.png\" "
         "Item.Height=\"11\"",
         [](ZmlLists& f, CxSkinPanelListBase& l) {
             EXPECT_EQ(l.GetArrow(true)->ChooseLook().image, f.Image(u"a.png"));
             EXPECT_EQ(l.GetArrow(false)->ChooseLook().image, f.Image(u"bar.png"));
             // No Item.Width is given in this case, so the height has to work without it.
             EXPECT_EQ(l.GetItemSize().cy, 11);
         }},
    };
    for (const Case& c : cases) {
        auto* list = One<CxSkinPanelListBase>(c.tag, c.attributes);
        ASSERT_NE(list, nullptr) << c.attributes;
        c.check(*this, *list);
        EXPECT_TRUE(Problems().empty()) << c.attributes << ": " << Problems()[0];
        root->DestroyChildren();
    }
}

// Puts the three list tags and a ListCtrlItem on one page to show where their vocabularies differ,
// which values are refused, and that a refused value leaves the control as it was.
TEST_F(ZmlLists, ListControlElementsBindAndRefuseWhatTheyCannotUse) {
    shell->pages["Page"] = 1;
    CxSkinCtrl* page = Build(
        "<Canvas Name=\"Page\">\n"
        "  <ListCtrl Name=\"Multi\" Image.Background=\"a.png\" List.Background=\"Teal\"\n"
        "            Item.Height=\"9\" Scroll.Image.Background=\"a.png\"/>\n"
        "  <ListCtrl2 Name=\"Items\" ItemStyle=\"C:\\x\" Item.OffsetX=\"40000\"/>\n"
        "  <GroupListCtrl Name=\"Groups\" TitleStyle=\"..\\Title\" Weight=\"2\"/>\n"
        "  <ListCtrlItem Name=\"Entry\" Width=\"50\" Height=\"20\" Image.Normal=\"a.png\"\n"
        "                Image.Over=\"bar.png\" Image.Selected=\"gone.png\" "
        "Image.MouseOver=\"a.png\">\n"
        "    <Button Name=\"Inside\"/>\n"
        "  </ListCtrlItem>\n"
        "</Canvas>");
    ASSERT_NE(page, nullptr);
    auto* multi = Find<CxSkinListCtrl>(page, u"Multi");
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->GetListBackColor(), 0xFF008080u);
    auto* items = Find<CxSkinListCtrl2>(page, u"Items");
    ASSERT_NE(items, nullptr);
    // A style must name markup inside the skin folder, so the drive path is dropped and the style
    // path stays empty.
    EXPECT_EQ(items->GetItemStylePath(), u"");
    // Compared with a newly made control, so the test holds whatever the default offset is.
    EXPECT_EQ(items->GetItemOffsetX(), CxSkinListCtrl2().GetItemOffsetX());
    auto* entry = Find<CxSkinListCtrlItem>(page, u"Entry");
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->normalImage, nullptr);
    // Image.Over is the name this element knows. Image.MouseOver, which other controls use, is
    // reported as unknown.
    EXPECT_NE(entry->overImage, nullptr);
    EXPECT_EQ(entry->selectedImage, nullptr);
    ASSERT_NE(Find(entry, u"Inside"), nullptr);
    // An element nested in a ListCtrlItem becomes a child window of the entry itself, not of the
    // page.
    EXPECT_EQ(Find(entry, u"Inside")->CLayerWnd::parent, entry);
    // The item-panel and group lists report to the page.
    items->OnListItemClick(u"", 2);
    Find<CxSkinGroupListCtrl>(page, u"Groups")->OnGroupListItemClick(u"", 1);
    // The build has already written its own entries to the log, so only the last two are looked
    // at.
    EXPECT_EQ(shell->log[shell->log.size() - 2], "Page.item:Items");
    EXPECT_EQ(shell->log.back(), "Page.group:Groups");
    // Item.Height and Scroll.Image.Background are accepted by the other two list tags but are
    // unknown to ListCtrl. Each unknown attribute is skipped by itself: the Teal background on the
    // same element was still applied.
    const std::vector<std::string> expected = {
        "2: ListCtrl \"Multi\": unknown attribute \"Item.Height\" is ignored",
        "2: ListCtrl \"Multi\": unknown attribute \"Scroll.Image.Background\" is ignored",
        "4: ListCtrl2 \"Items\": \"ItemStyle\" value \"C:\\x\" names no markup of the skin folder "
        "and is ignored",
        "4: ListCtrl2 \"Items\": \"Item.OffsetX\" value \"40000\" is out of range and is ignored",
        "5: GroupListCtrl \"Groups\": \"TitleStyle\" value \"..\\Title\" names no markup of the "
        "skin folder and is ignored",
        "5: GroupListCtrl \"Groups\": unknown attribute \"Weight\" is ignored",
        "6: ListCtrlItem \"Entry\": \"Image.Selected\" value \"gone.png\" names an image that "
        "cannot be loaded",
        "6: ListCtrlItem \"Entry\": unknown attribute \"Image.MouseOver\" is ignored",
    };
    EXPECT_EQ(Problems(), expected);
}

}  // namespace
