// The tab strip with its tabs and the virtual speaker room, built from markup: every attribute
// reaches the control (the strip's shared look reaches each tab), tabs report through their
// strip to the page's handler, and what cannot be applied is reported with its place.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "panel/markup/tests/zml_fixture.h"
#include "panel/skin/base_obj.h"
#include "panel/skin/skin_tab.h"
#include "panel/skin/skin_utilities.h"
#include "panel/skin/virtual_speaker.h"

namespace {

using zml_test::MarkupFixture;
using zml_test::U8;
using ZmlTab = MarkupFixture;

// Each state picture has a colour of its own, but the tests tell pictures apart by bitmap pointer,
// not by pixels.
constexpr ARGB kOn = 0xFFE0B040, kOver = 0xFF30C030, kCheckedOver = 0xFF3030C0;

// Adds state pictures, a translated word and a ready-made strip to the markup fixture. The room
// test at the end uses the plain fixture through its alias, because a test suite in GoogleTest
// must keep to one fixture class.
class ZmlTabs : public MarkupFixture {
public:
    // Expectations compare the returned pointer with the one a control holds, so they depend on a
    // repeated load of the same path giving the same bitmap.
    Gdiplus::Bitmap* Image(const char16_t* name) { return LoadSkinBitmap(skin + name, 1); }

protected:
    // The base set-up has to run first, since the shell used below comes from it.
    void SetUp() override {
        MarkupFixture::SetUp();
        skin_support::SolidSkinPng(u"Markup", "on.png", 16, 16, kOn);
        skin_support::SolidSkinPng(u"Markup", "over.png", 16, 16, kOver);
        skin_support::SolidSkinPng(u"Markup", "on_over.png", 16, 16, kCheckedOver);
        shell->language[u"ml_Bass"] = u"Bass";
    }
    // A page with a strip of the attributes and two tabs, "T1" ("ml_Bass") and "T2".
    CxSkinTab* Strip(const std::string& attributes) {
        // The attributes are pasted into the Tab's opening tag, so they must be well-formed markup
        // with inner quotes. The result is null when the page cannot be built.
        CxSkinCtrl* page = Build(
            "<Canvas Name=\"Page\"><Tab Name=\"Tabs\" Width=\"200\" Height=\"30\" " + attributes +
            "><TabItem Name=\"T1\" Text=\"ml_Bass\"/><TabItem Name=\"T2\" Text=\"Two\" "
            "Left=\"40\"/></Tab></Canvas>");
        return page != nullptr ? Find<CxSkinTab>(page, u"Tabs") : nullptr;
    }
    // Gives null when the child is not a tab. Callers dereference the result, so they check the
    // item count first.
    static CxSkinTabItem* Item(CxSkinTab* strip, int i) {
        return dynamic_cast<CxSkinTabItem*>(strip->GetChild(i));
    }
};

// Each case builds a fresh strip with one set of attributes and looks at its first tab, because
// the Item attributes are written on the strip but take effect in its tabs. Cases must not report
// any problem.
TEST_F(ZmlTabs, TheStripsAttributesReachEveryTab) {
    struct Case {
        std::string attributes;
        std::function<void(ZmlTabs&, CxSkinTab&, CxSkinTabItem&)> check;
    };
    const Case cases[] = {
        {"TabType=\"overlapped\"",
         [](ZmlTabs&, CxSkinTab& s, CxSkinTabItem& t) {
             // The type word is matched by case: "overlapped" gives 1, while "Overlapped" in the
             // next case falls back to 0 without a report.
             EXPECT_EQ(s.tabType, 1);
             // In this type the tab keeps the untranslated key and its base text stays empty; in
             // the other type the base text is the translated "Bass". The qualified call reads the
             // base class's text even if the tab overrides GetText.
             EXPECT_EQ(t.textKey, u"ml_Bass");
             EXPECT_EQ(t.CxSkinCtrl::GetText(), u"");
         }},
        {"TabType=\"Overlapped\"",
         [](ZmlTabs&, CxSkinTab& s, CxSkinTabItem& t) {
             EXPECT_EQ(s.tabType, 0);
             EXPECT_EQ(t.CxSkinCtrl::GetText(), u"Bass");
         }},
        {"Image.Background=\"a.png\"",
         [](ZmlTabs& f, CxSkinTab& s, CxSkinTabItem&) {
             EXPECT_EQ(s.GetBackgroundBitmap(), f.Image(u"a.png"));
         }},
        {"Item.Image.Uncheck.Normal=\"a.png\"",
         [](ZmlTabs& f, CxSkinTab&, CxSkinTabItem& t) {
             // A new tab is neither checked nor under the mouse, so its look comes from the
             // Uncheck.Normal picture.
             EXPECT_EQ(t.ChooseLook().image, f.Image(u"a.png"));
         }},
        {"Item.Image.Check.Normal=\"on.png\"",
         [](ZmlTabs& f, CxSkinTab&, CxSkinTabItem& t) {
             // The tab must be checked before its look is chosen, or the Check picture would not
             // be the one in use.
             t.SetCheck(1, 0);
             EXPECT_EQ(t.ChooseLook().image, f.Image(u"on.png"));
         }},
        {"Item.Image.Uncheck.Normal=\"a.png\" Item.Image.Uncheck.MouseOver=\"over.png\"",
         [](ZmlTabs& f, CxSkinTab&, CxSkinTabItem& t) {
             // The mouse handler is called directly to put the tab in its hover state. The normal
             // picture is set as well, which shows that hover takes precedence over it.
             t.OnMouseMove(0, POINT{1, 1});
             EXPECT_EQ(t.ChooseLook().image, f.Image(u"over.png"));
         }},
        {"Item.Image.Check.Normal=\"on.png\" Item.Image.Check.MouseOver=\"on_over.png\"",
         [](ZmlTabs& f, CxSkinTab&, CxSkinTabItem& t) {
             // Checked and hovered together must select the combined picture, not the plain
             // checked one that is also set.
             t.SetCheck(1, 0);
             t.OnMouseMove(0, POINT{1, 1});
             EXPECT_EQ(t.ChooseLook().image, f.Image(u"on_over.png"));
         }},
        {"Item.Foreground.Selected=\"#80FF0000\"",
         [](ZmlTabs&, CxSkinTab&, CxSkinTabItem& t) {
             t.SetCheck(1, 0);
             // The alpha of 0x80 survives; the colour is not forced to opaque.
             EXPECT_EQ(t.ChooseLook().textColor, 0x80FF0000u);
         }},
        {"Item.Foreground.MouseOver=\"Lime\"",
         [](ZmlTabs&, CxSkinTab&, CxSkinTabItem& t) {
             t.OnMouseMove(0, POINT{1, 1});
             EXPECT_EQ(t.ChooseLook().textColor, 0xFF00FF00u);
         }},
        {"Item.Foreground.MouseDown=\"Blue\"",
         [](ZmlTabs&, CxSkinTab&, CxSkinTabItem& t) {
             t.OnLButtonDown(0, POINT{1, 1});
             EXPECT_EQ(t.ChooseLook().textColor, 0xFF0000FFu);
             // Ends the press before the loop destroys the page.
             t.OnLButtonUp(0, POINT{1, 1});
         }},
        // Common attributes reach the strip, and its font and colour its tabs.
        {"Foreground=\"Red\" FontSize=\"20\"",
         [](ZmlTabs&, CxSkinTab& s, CxSkinTabItem& t) {
             // The strip keeps the colour itself and also hands it down, so strip and tab are both
             // checked.
             EXPECT_EQ(s.GetForeColor(), 0xFFFF0000u);
             EXPECT_EQ(t.ChooseLook().textColor, 0xFFFF0000u);
             EXPECT_EQ(t.GetFontSize(), 20.0);
         }},
        {"TextOffsetX=\"3\" TextOffsetY=\"-2\"", [](ZmlTabs&, CxSkinTab&, CxSkinTabItem&) {}},
    };
    for (const Case& c : cases) {
        CxSkinTab* strip = Strip(c.attributes);
        ASSERT_NE(strip, nullptr) << c.attributes;
        ASSERT_EQ(strip->GetItemCount(), 2) << c.attributes;
        c.check(*this, *strip, *Item(strip, 0));
        // For the last case this is the whole test: its check is empty, so it only proves that
        // both text offsets are accepted.
        EXPECT_TRUE(Problems().empty()) << c.attributes << ": " << Problems()[0];
        // Removes the page so that the next case starts from an empty root. The strip and tab
        // pointers are dead from here on.
        root->DestroyChildren();
    }
}

TEST_F(ZmlTabs, TabsTakeTheirPlacesIdsAndTextsAndReportThroughTheStrip) {
    // Registers the page with the shell, whose log later shows the tab's click arriving under the
    // page's name.
    shell->pages["Page"] = 1;
    shell->language[u"ml_Tip"] = u"Low end";
    CxSkinCtrl* page = Build(
        "<Canvas Name=\"Page\">\n"
        "  <Tab Name=\"Tabs\" Width=\"200\" Height=\"30\">\n"
        "    <TabItem Name=\"A\" Text=\"ml_Bass\" Tooltip=\"ml_Tip\" Image=\"a.png\"/>\n"
        "    <TabItem Name=\"B\" Text=\"B\" Left=\"50\" Top=\"4\" Tooltip=\"\"/>\n"
        "    <TabItem Name=\"C\" Text=\"C\" Spin=\"1\"/>\n"
        "  </Tab>\n"
        "  <TabItem Name=\"Stray\"/>\n"
        "  <Tab Name=\"Bad\" Item.Image.Check.Normal=\"absent.png\" Image.Background=\"no.png\"/>\n"
        "</Canvas>");
    ASSERT_NE(page, nullptr);
    auto* strip = Find<CxSkinTab>(page, u"Tabs");
    ASSERT_NE(strip, nullptr);
    ASSERT_EQ(strip->GetItemCount(), 3);
    struct Expected {
        const char16_t* name;
        int id;
        POINT at;
        const char16_t* text;
        const char16_t* tooltip;
    };
    // Ids count up from 1 in markup order. Places come only from Left and Top, so C sits at 0, 0
    // rather than after B. An empty Tooltip and an absent one both read back as empty.
    const Expected tabs[] = {{u"A", 1, {0, 0}, u"Bass", u"Low end"},
                             {u"B", 2, {50, 4}, u"B", u""},
                             {u"C", 3, {0, 0}, u"C", u""}};
    for (int i = 0; i < 3; ++i) {
        CxSkinTabItem* tab = Item(strip, i);
        EXPECT_EQ(tab->GetName(), tabs[i].name);
        EXPECT_EQ(tab->id, tabs[i].id) << i;
        RECT r;
        tab->GetRect(&r);
        EXPECT_EQ(r.left, tabs[i].at.x) << i;
        EXPECT_EQ(r.top, tabs[i].at.y) << i;
        EXPECT_EQ(tab->CxSkinCtrl::GetText(), tabs[i].text) << i;
        EXPECT_EQ(tab->GetTooltip(), tabs[i].tooltip) << i;
        // Tabs of one strip share its name as their group.
        EXPECT_EQ(tab->GetGroupName(), u"Tabs");
    }
    // A tab's click reaches the page by the strip's name; the page selects.
    Item(strip, 1)->FireClick();
    EXPECT_EQ(shell->log.back(), "Page.tab:Tabs");
    // Selection is asked for by tab name. The test does here what a page's handler would do after
    // the click.
    EXPECT_EQ(strip->SelectItem(u"B"), 1);
    EXPECT_EQ(strip->GetSelectedName(), u"B");
    // The strip is still built although both of its pictures fail to load.
    EXPECT_EQ(Find<CxSkinTab>(page, u"Bad")->GetItemCount(), 0);
    // The leading 7 and 8 are rows of the markup above. Within one element, reports follow the
    // order in which the attributes are written. A. picture for the tabs is reported by attribute
    // and value, while a failed background passes on the control's own message. The unknown Spin
    // on tab C adds no entry.
    const std::vector<std::string> expected = {
        "7: TabItem \"Stray\": a TabItem belongs in a Tab and is left out",
        "8: Tab \"Bad\": \"Item.Image.Check.Normal\" value \"absent.png\" names an image that "
        "cannot be loaded",
        "8: Tab \"Bad\": \"Image.Background\": SetBkImage: failed to load " + U8(skin) + "no.png",
    };
    EXPECT_EQ(Problems(), expected);
}

// Tabs size themselves by their text, which is measured in the dialog that hosts them: on the
// image the tab is the text's width and a little, beside it the image's width more.
TEST_F(ZmlTabs, TheTextPositionSizesEveryTab) {
    // Widths are copied out because each dialog, and the strip inside it, is gone at the end of
    // its round.
    std::map<std::string, int> widths;
    for (const char* position : {"RIGHT", "Right", "IN"}) {
        Write("Tabs.zml", std::string("<Window><Tab Name=\"Tabs\" Width=\"200\" Height=\"30\" "
                                      "Item.Image.Uncheck.Normal=\"a.png\" Item.TextPosition=\"") +
                              position + "\"><TabItem Name=\"T\" Text=\"Bass\"/></Tab></Window>");
        // A new dialog per position keeps one layout from affecting the next, and gives the text a
        // place to be measured.
        zml_test::CMarkupDialog dialog;
        ASSERT_TRUE(controller->LoadInto(skin + u"Tabs.zml", &dialog, nullptr));
        auto* strip = Find<CxSkinTab>(&static_cast<CLayerDialog&>(dialog), u"Tabs");
        ASSERT_NE(strip, nullptr);
        widths[position] = Item(strip, 0)->GetWidth();
    }
    EXPECT_GT(widths["IN"], 16);
    // On the image the width is the text plus 6; beside it, the text plus the 16 of the image. A
    // text 30 wide would give 36 and 46, and 36 - 6 + 16 = 46.
    EXPECT_EQ(widths["RIGHT"], widths["IN"] - 6 + 16);
    // A word in another case leaves the strip's position on the image.
    EXPECT_EQ(widths["Right"], widths["IN"]);
}

TEST_F(ZmlTab, TheRoomKeepsEachObjectsPicturesAndTooltipForItsCreation) {
    // The order matters: a name's place in this list is the index that GetObject takes, from 0 for
    // C to 8 for Head.
    const char* objects[] = {"C", "L", "Lb", "Ls", "R", "Rb", "Rs", "Sw", "Head"};
    std::string attributes;
    for (int i = 0; i < 9; ++i) {
        const std::string n = std::to_string(i);
        // Normal pictures grow by one pixel per object, from 10 to 18, so a picture given to the
        // wrong object shows up in its width. The disabled ones are all 10 wide and are told apart
        // by path.
        skin_support::SolidSkinPng(u"Markup", "s" + n + ".png", 10 + i, 10 + i, 0xFF102030);
        skin_support::SolidSkinPng(u"Markup", "d" + n + ".png", 10, 10, 0xFF909090);
        shell->language[u"ml_" + plat::U16(objects[i])] = u"Speaker " + plat::U16(n);
        // Adds three attributes per object. For L they are Image.L="s1.png",
        // Image.L.Disable="d1.png" and Tooltip.L="ml_L", which translates to "Speaker 1".
        attributes += std::string(" Image.") + objects[i] + "=\"s" + n + ".png\" Image." +
                      objects[i] + ".Disable=\"d" + n + ".png\" Tooltip." + objects[i] + "=\"ml_" +
                      objects[i] + "\"";
    }
    shell->pages["Speakers"] = 1;
    CxSkinCtrl* page = Build(
        "<Canvas Name=\"Speakers\">\n"
        "<PanelVS Name=\"Room\" Width=\"200\" Height=\"200\" Image.Bg=\"a.png\" "
        "Image.Bg.Disable=\"bar.png\"" +
        attributes +
        "/>\n"
        "<PanelVS Name=\"Bad\" Width=\"90\" Height=\"90\" Image.Bg=\"no.png\" Image.X=\"a.png\"\n"
        "         Image.C=\"none.png\" Tooltip.Lb.Disable=\"x\" "
        "Image.Sw.Disable.Disable=\"a.png\"/>\n"
        "</Canvas>");
    ASSERT_NE(page, nullptr);
    auto* room = Find<CPanelVirtualSpeaker>(page, u"Room");
    ASSERT_NE(room, nullptr);
    for (int i = 0; i < 9; ++i) {
        const std::string n = std::to_string(i);
        CBaseObj* object = room->GetObject(i);
        ASSERT_NE(object, nullptr) << objects[i];
        // Index 0 holds the normal picture's path and index 2 the disabled one's.
        EXPECT_EQ(object->GetImagePath(0), skin + plat::U16("s" + n + ".png")) << objects[i];
        EXPECT_EQ(object->GetImagePath(2), skin + plat::U16("d" + n + ".png")) << objects[i];
        EXPECT_EQ(object->GetTooltip(), u"Speaker " + plat::U16(n)) << objects[i];
        const RECT r = object->GetObjectRect();
        // The object's rectangle takes its width from the normal picture: 11 for L, although its
        // disabled picture is 10 wide.
        EXPECT_EQ(r.right - r.left, 10 + i) << objects[i];
    }
    // The room reports to the page's handler.
    EXPECT_NE(room->GetListener(), nullptr);
    // All reports concern the Bad room and carry row 3, where its element begins, even for
    // attributes written on the following row. Disable is accepted once after an image name, so a
    // doubled one is unknown, as is one after a tooltip name. The first room, with its full set of
    // attributes, adds nothing to the list.
    const std::vector<std::string> expected = {
        "3: PanelVS \"Bad\": \"Image.Bg\": CPanelVirtualSpeaker::SetBarNormalSkin: failed to load "
        "skin (" +
            U8(skin) + "no.png)!",
        "3: PanelVS \"Bad\": unknown attribute \"Image.X\" is ignored",
        "3: PanelVS \"Bad\": \"Image.C\" value \"none.png\" names an image that cannot be loaded",
        "3: PanelVS \"Bad\": unknown attribute \"Tooltip.Lb.Disable\" is ignored",
        "3: PanelVS \"Bad\": unknown attribute \"Image.Sw.Disable.Disable\" is ignored",
    };
    EXPECT_EQ(Problems(), expected);
}

}  // namespace
