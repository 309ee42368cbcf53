/*
 * Builds pages of markup through the controller and checks the resulting control tree, the
 * problems reported and the calls made to the page handler. The fixture supplies the skin folder,
 * a controller, a host, a root element and a shell that records handler events in a log. Build
 * turns a string of markup into a page, while CreateFromFile and LoadInto are called directly for
 * failures and for filling an existing panel. Problems with single elements are collected as
 * diagnostics and building goes on; a file that cannot be used as a whole gives null or false.
 * Diagnostics pile up over the calls on one controller, so tests that count them depend on the
 * order of those calls.
 */
#include "panel/markup/zml_controller.h"

#include <gtest/gtest.h>

#include "panel/markup/tests/zml_fixture.h"
#include "panel/skin/skin_check_box.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_repeat_button.h"
#include "panel/skin/skin_shape.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/skin_text_box.h"
#include "platform/testing/drawing_environment.h"

TOLVAN_DRAWING_TEST_ENVIRONMENT();

namespace {

using zml_test::MarkupFixture;
using zml_test::U8;

using ZmlController = MarkupFixture;

// The counter is shared by the process, so the start is not assumed, just its lower bound. The
// loop ends from any point because the count climbs to 60001 again after a wrap. The wrap goes to
// 30001, not back to 10001.
TEST(ZmlControllerIds, RiseByOneAndWrapFrom60001To30001) {
    uint32_t id = NextControlId();
    ASSERT_GE(id, 10001u);
    while (id != 60001)
        id = NextControlId();
    EXPECT_EQ(NextControlId(), 30001u);
    EXPECT_EQ(NextControlId(), 30002u);
}

TEST_F(ZmlController, BuildsEveryStandingKindUnderItsParentInDocumentOrder) {
    CxSkinCtrl* page = Build(
        "<Canvas Name=\"Page\">\n"
        "  <Button Name=\"B\" Image.Normal=\"a.png\"/>\n"
        "  <CheckBox Name=\"C\"/> <RadioButton Name=\"R\"/> <RepeatButton Name=\"Rep\"/>\n"
        "  <Slider Name=\"S\" Image.Bar.Normal=\"bar.png\" Image.Thumb.Normal=\"thumb.png\"\n"
        "          Width=\"100\" Height=\"20\"/>\n"
        "  <TextBox Name=\"T\"/> <Image Name=\"I\" Source=\"a.png\"/> <TextBlock Name=\"Tb\"/>\n"
        "  <Shape Name=\"Sh\"/>\n"
        "  <Panel Name=\"P\" Left=\"10\"><Button Name=\"Inner\"/></Panel>\n"
        "</Canvas>");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->CLayerWnd::parent, root);
    EXPECT_NE(Find<CxSkinButton2>(page, u"B"), nullptr);
    EXPECT_NE(Find<CxSkinCheckbox>(page, u"C"), nullptr);
    EXPECT_NE(Find<CxSkinRadioButton>(page, u"R"), nullptr);
    EXPECT_NE(Find<CxSkinRepeatButton>(page, u"Rep"), nullptr);
    EXPECT_NE(Find<CxSkinSlider>(page, u"S"), nullptr);
    EXPECT_NE(Find<CxSkinTextBox>(page, u"T"), nullptr);
    EXPECT_NE(Find<CxSkinStatic2>(page, u"I"), nullptr);
    EXPECT_NE(Find<CxSkinStatic2>(page, u"Tb"), nullptr);
    EXPECT_NE(Find<CxSkinShape>(page, u"Sh"), nullptr);
    auto* panel = Find<CxSkinPanel>(page, u"P");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(Find(panel, u"Inner")->CLayerWnd::parent, panel);
    // Siblings in document order, each with the next identifier.
    ASSERT_EQ(page->GetChildCount(), 10);
    for (int i = 1; i < page->GetChildCount(); ++i)
        EXPECT_EQ(page->GetChild(i)->id, page->GetChild(i - 1)->id + 1) << i;
    // The styles' setters reached the elements; one that no element takes says nothing.
    EXPECT_EQ(Find(page, u"B")->GetFontFamily(), u"Arial");
    EXPECT_EQ(Find(page, u"B")->GetForeColor(), 0xFFFFFFFFu);
    // Indexing the first problem is harmless when there is none: gtest evaluates the streamed
    // message only if the check fails.
    EXPECT_TRUE(Problems().empty()) << Problems()[0];
}

TEST_F(ZmlController, BadMarkupIsReportedWithItsPlaceAndTheRestIsBuilt) {
    CxSkinCtrl* page = Build(
        "<Canvas Name=\"Page\">\n"
        "  <Button Name=\"A\" Widht=\"5\"/>\n"
        "  <Gadget Name=\"X\"><Button Name=\"Lost\"/></Gadget>\n"
        "  <Window/>\n"
        "  <Button Name=\"B\"\n"
        "          Image.Normal=\"missing.png\" Left=\"99999\"/>\n"
        "  <Image Source=\"..\\..\\secret.png\"/>\n"
        "  <Image Source=\"C:\\Windows\\logo.png\"/>\n"
        "  <Slider Name=\"S\" Pos=\"nan\"/>\n"
        "  <Button Name=\"Last\"/>\n"
        "  <Button Name=\"Plain\" Style=\"Nowhere\"/>\n"
        "</Canvas>");
    ASSERT_NE(page, nullptr);
    EXPECT_NE(Find(page, u"A"), nullptr);
    // An unknown element takes its whole subtree with it; the button inside is neither built nor
    // moved up to the page.
    EXPECT_EQ(Find(page, u"Lost"), nullptr);
    EXPECT_NE(Find(page, u"B"), nullptr);
    // A value out of range leaves the property at its default and does not clamp it to the nearest
    // limit.
    EXPECT_EQ(Find(page, u"B")->GetLeft(), 0);
    EXPECT_NE(Find(page, u"Last"), nullptr);
    const std::vector<std::string> expected = {
        "2: Button \"A\": unknown attribute \"Widht\" is ignored",
        "3: Gadget \"X\": unknown element; it and what it holds are left out",
        "4: Window: a Window is only the root of a dialog's markup; the element and what it "
        "holds are left out",
        "5: Button \"B\": \"Image.Normal\": SetNormalSkin: failed to load normal skin (" +
            zml_test::U8(skin) + "missing.png)!",
        "5: Button \"B\": \"Left\" value \"99999\" is out of range and is ignored",
        "7: Image: \"Source\" value \"..\\..\\secret.png\" is not inside the skin folder and is "
        "ignored",
        "8: Image: \"Source\" value \"C:\\Windows\\logo.png\" is not inside the skin folder and "
        "is ignored",
        "9: Slider \"S\": \"Pos\" value \"nan\" is not a number and is ignored",
        "9: Slider \"S\": \"Image.Bar\": ",
    };
    const auto problems = Problems();
    // Stops the test before the loop reads past the end of a shorter list.
    ASSERT_GE(problems.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(problems[i], expected[i]);
    // The slider without images cannot lay itself out; that is reported too, not thrown.
    ASSERT_EQ(problems.size(), 10u);
    EXPECT_NE(problems[8].find("Slider \"S\""), std::string::npos) << problems[8];
    // A named style no dictionary holds leaves the element plain, and says so.
    EXPECT_EQ(problems[9],
              "11: Button \"Plain\": style \"Nowhere\" of Button is in no dictionary and is "
              "skipped");
    // Text puts file and line in front of the message, as in Page.zml(2), while Problems gives the
    // line without the file.
    EXPECT_EQ(controller->GetDiagnostics()[0].place.file, skin + u"Page.zml");
    EXPECT_EQ(U8(controller->GetDiagnostics()[0].Text()),
              zml_test::U8(skin) +
                  "Page.zml(2): Button \"A\": unknown attribute \"Widht\" is "
                  "ignored");
}

TEST_F(ZmlController, FilesThatCannotBeBuiltGiveNothingAndSayWhy) {
    const ZmlRect rect{0, 0, 10, 10};
    EXPECT_EQ(controller->CreateFromFile(skin + u"Absent.zml", host, &rect), nullptr);
    EXPECT_EQ(Build("<Canvas>\n<Button></Canvas>", "Broken.zml"), nullptr);
    EXPECT_EQ(Build("<Window Name=\"Main\"/>", "Win.zml"), nullptr);
    // Without a rectangle the file would be mapped onto the parent element, which this
    // operation then releases.
    EXPECT_EQ(controller->CreateFromFile(skin + u"Win.zml", host, nullptr), nullptr);
    EXPECT_EQ(controller->CreateFromFile(skin + u"Win.zml", nullptr, &rect), nullptr);
    EXPECT_FALSE(controller->LoadInto(skin + u"Absent.zml", root, nullptr));
    EXPECT_FALSE(controller->LoadInto(skin + u"Win.zml", nullptr, nullptr));
    EXPECT_EQ(root->GetChildCount(), 0);
    const auto problems = Problems();
    // Seven calls fail but leave four problems, so at least three of them are refused without a
    // report.
    ASSERT_EQ(problems.size(), 4u);
    // With no position in the file the line is 0, and with no element the part between the colons
    // is empty.
    EXPECT_EQ(problems[0], "0: : cannot be read: Error opening file");
    // The reader's own error text is joined with its context, the unread rest of the document.
    EXPECT_EQ(problems[1], "2: : cannot be read: Unmatched closing tag at \"Canvas>\"");
    EXPECT_NE(problems[2].find("a Window is only the root"), std::string::npos);
}

TEST_F(ZmlController, WithoutTheDesignDictionaryNothingIsBuilt) {
    Write("DesignDictResource.zml", "");
    // The dictionaries are read when a controller is created, so the emptied file needs a new
    // controller; the fixture's own was made with the intact one.
    CZmlController* bare = CreateZmlController();
    EXPECT_FALSE(bare->HasParser());
    // Two reports: the empty file comes first, then the message that no markup can be built.
    ASSERT_EQ(bare->GetDiagnostics().size(), 2u);
    EXPECT_EQ(U8(bare->GetDiagnostics()[1].message),
              "the skin's design dictionary cannot be read; no markup can be built");
    Write("Page.zml", "<Canvas/>");
    const ZmlRect rect{0, 0, 10, 10};
    EXPECT_EQ(bare->CreateFromFile(skin + u"Page.zml", host, &rect), nullptr);
    EXPECT_FALSE(bare->LoadInto(skin + u"Page.zml", root, nullptr));
    bare->Release();
}

TEST_F(ZmlController, DictionariesOutsideTheSkinFolderAreSkipped) {
    // Two of the three sources lead out of the skin folder, one by a relative path and one by a
    // drive path. Each is reported and skipped, and the third still loads, which is why the
    // controller has a parser.
    Write("DesignDictResource.zml",
          "<ResourceDictionary.MergedDictionaries>"
          "<ResourceDictionary Source=\"..\\Other\\Control.zml\"/>"
          "<ResourceDictionary Source=\"C:\\Control.zml\"/>"
          "<ResourceDictionary Source=\"Control.zml\"/>"
          "</ResourceDictionary.MergedDictionaries>");
    CZmlController* other = CreateZmlController();
    EXPECT_TRUE(other->HasParser());
    ASSERT_EQ(other->GetDiagnostics().size(), 2u);
    EXPECT_NE(U8(other->GetDiagnostics()[0].message).find("..\\Other\\Control.zml"),
              std::string::npos);
    other->Release();
}

TEST_F(ZmlController, LoadIntoAPanelAppliesTheRootAndBuildsTheChildren) {
    Write("Into.zml", "<Canvas Name=\"Into\" Scroll.cy=\"500\"><Button Name=\"X\"/></Canvas>");
    shell->pages["Into"] = 1;
    // No new element is made for the Canvas: its name and scroll size go to the panel passed in,
    // and its children are built below that panel.
    ASSERT_TRUE(controller->LoadInto(skin + u"Into.zml", root, nullptr));
    EXPECT_EQ(root->GetName(), u"Into");
    EXPECT_EQ(root->GetScrollSize(true), 500);
    EXPECT_NE(Find(root, u"X"), nullptr);
    // The handler is created first, then told of the root, and told that loading is over last,
    // once the children exist.
    const std::vector<std::string> log = {"new:Into", "root:Into", "loaded:Into"};
    EXPECT_EQ(shell->log, log);
    EXPECT_NE(root->attachedHandler, nullptr);
}

TEST_F(ZmlController, EmbeddedPagesLoadThroughTheHandlerAndNeverIncludeThemselves) {
    shell->pages["Outer"] = 1;
    Write("Inner.zml", "<Canvas Name=\"InnerPage\"><Button Name=\"InnerButton\"/></Canvas>");
    Write("Loop.zml", "<Canvas Name=\"LoopPage\"><Embed Name=\"Loop\"/></Canvas>");
    CxSkinCtrl* page = Build(
        "<Canvas Name=\"Outer\">\n"
        "  <Embed Name=\"Inner\" Left=\"5\" Top=\"6\" Width=\"50\" "
        "Height=\"40\" Visibility=\"hidden\"/>\n"
        "  <Embed Name=\"Loop\" Visibility=\"Hidden\"/>\n"
        "  <Embed Name=\"..\\Escape\"/>\n"
        "</Canvas>");
    ASSERT_NE(page, nullptr);
    // The embedded page is found by the name of its own Canvas; the name on the Embed element just
    // picks the file.
    auto* inner = Find(page, u"InnerPage");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->CLayerWnd::parent, page);
    EXPECT_EQ(inner->GetLeft(), 5);
    EXPECT_EQ(inner->GetWidth(), 50);
    EXPECT_NE(Find(inner, u"InnerButton"), nullptr);
    // Left 5 and Top 6 with 50 by 40 give the rectangle 5,6,55,46. Its visibility is spelled in
    // lower case and has no effect, so the entry lacks the hidden mark that the first Loop entry
    // carries.
    const std::vector<std::string> log = {
        "new:Outer", "root:Outer", "page:Outer>Inner@5,6,55,46",
        // The looping page loads once below itself, and its own embed is refused.
        "page:Outer>Loop@0,0,0,0 hidden", "page:Outer>Loop@0,0,0,0", "loaded:Outer"};
    EXPECT_EQ(shell->log, log);
    const auto problems = Problems();
    // The lower-case visibility word is not reported; the two problems are the loop and the name
    // that leaves the skin folder.
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("includes itself"), std::string::npos) << problems[0];
    EXPECT_EQ(problems[1],
              "4: Embed \"..\\Escape\": \"Name\" value \"..\\Escape\" names no page of the skin "
              "folder");
}

}  // namespace
