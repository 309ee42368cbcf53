// Menus built from markup: the menu's attributes, its items with their per-state looks, and a
// menu file loaded into an existing menu.
#include <gtest/gtest.h>

#include "panel/markup/tests/zml_fixture.h"
#include "panel/markup/zml_menu.h"
#include "panel/skin/skin_menu.h"

namespace {

using zml_test::MarkupFixture;
using ZmlMenu = MarkupFixture;

// LoadInto fills a menu the test has already made: the root's attributes land on that object and
// its item elements are appended in file order. Left and Whatever have no expectation of their
// own, but the report count near the end shows that neither is complained about.
TEST_F(ZmlMenu, MenuFileLoadedIntoAMenuSetsItAndAppendsItsItems) {
    shell->language[u"ml_Copy"] = u"Copy";
    Write("Menu.zml",
          "<SkinMenu Background=\"#FF102030\" Margin.Item=\"1,2,3,4\" MaxWidth=\"200\"\n"
          "          DynamicWidth=\"False\" TrackingAlign=\"Top\" TrackingOffset=\"5,-6\"\n"
          "          Opacity=\"0.3\" Left=\"9\" Whatever=\"1\">\n"
          "  <SkinMenuItem Name=\"Cut\" Content=\"Cut\" Flags=\"Checked,Disabled\" Height=\"30\"\n"
          "                Normal.Text.FontHeight=\"200\" Over.LightColor=\"Red\"\n"
          "                Over.Background=\"Blue\" Normal.Unknown=\"1\" Effect=\"Glow\"/>\n"
          "  <SkinMenuItem Name=\"Copy\" Content=\"ml_Copy\" Flags=\"Disabled|Separator\"\n"
          "                Image.Icon=\"absent.png\" Effect=\"ColorMasking\"/>\n"
          "  <SkinMenuItem Name=\"Paste\" Flags=\"none\"><Button Name=\"Lost\"/></SkinMenuItem>\n"
          "</SkinMenu>");
    auto* menu = new CxSkinMenu;
    ASSERT_TRUE(controller->LoadInto(skin + u"Menu.zml", menu, nullptr));
    EXPECT_EQ(menu->backColor, 0xFF102030u);
    // Bottom takes the last number of "1,2,3,4", so a 4 here shows the whole list was read.
    EXPECT_EQ(menu->savedItemMargin.bottom, 4);
    EXPECT_EQ(menu->maxWidth, 200);
    EXPECT_EQ(menu->dynamicWidth, 0);
    EXPECT_EQ(menu->trackingAlign, 0);
    EXPECT_EQ(menu->trackingOffsetX, 5);
    EXPECT_EQ(menu->trackingOffsetY, -6);
    // Markup gives opacity as a fraction while the menu keeps transparency in percent: (1 - 0.3) *
    // 100 = 70.
    EXPECT_EQ(menu->GetTransparency(), 70);
    ASSERT_EQ(menu->items.size(), 3u);
    CxSkinMenuItem* cut = menu->items[0];
    EXPECT_EQ(cut->name, u"Cut");
    // Checked gives 8 and Separator below gives 0x800. Disabled adds no bit in either item,
    // whether a comma or a bar joins the words.
    EXPECT_EQ(cut->flags, 8);
    EXPECT_EQ(cut->height, 30);
    EXPECT_EQ(cut->states[0].fontHeight, 100);
    EXPECT_EQ(cut->states[1].backColor, 0xFF0000FFu);
    EXPECT_EQ(cut->lightColor, 0xFFFF0000u);
    EXPECT_EQ(cut->effect, 3);
    EXPECT_EQ(menu->items[1]->text, u"Copy");
    EXPECT_EQ(menu->items[1]->flags, 0x800);
    EXPECT_EQ(menu->items[1]->effect, 2);
    EXPECT_EQ(menu->items[2]->flags, 0);
    // Menus take every name; the missing icon and the button inside an item are reported.
    const auto problems = Problems();
    // Stop on a wrong count, because the checks below index both entries. Normal.Unknown on the
    // first item is among the names that pass without a report.
    ASSERT_EQ(problems.size(), 2u) << problems[0];
    EXPECT_NE(problems[0].find("Image.Icon"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("Button \"Lost\""), std::string::npos) << problems[1];
    delete menu;
}

// The nested SkinMenu is not counted as an item, so only "A" ends up in the list. The caller has
// to delete the menu it gets back.
TEST_F(ZmlMenu, MenusBuiltFromAFileBelongToTheCallerAndStrayItemsToNoOne) {
    Write("Popup.zml", "<SkinMenu><SkinMenuItem Name=\"A\"/><SkinMenu/></SkinMenu>");
    const ZmlRect rect{0, 0, 0, 0};
    auto* menu =
        dynamic_cast<CxSkinMenu*>(controller->CreateFromFile(skin + u"Popup.zml", host, &rect));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->items.size(), 1u);
    delete menu;
    // An item outside a menu adds nothing and frees what it made.
    CxSkinCtrl* page = Build("<Canvas><SkinMenuItem Name=\"Stray\"/></Canvas>");
    ASSERT_NE(page, nullptr);
    EXPECT_NE(Problems().back().find("belongs in a SkinMenu"), std::string::npos);
}

}  // namespace
