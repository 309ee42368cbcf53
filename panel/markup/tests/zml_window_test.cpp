// A dialog's markup: the window element's attributes, the handler its Name binds and the layout
// the dialog takes once its markup is built.
#include <gtest/gtest.h>

#include "panel/markup/tests/zml_fixture.h"
#include "panel/skin/skin_dialog.h"
#include "platform/win32user/winuser.h"

namespace {

using zml_test::CMarkupDialog;

using zml_test::MarkupFixture;
using ZmlWindow = MarkupFixture;

// Each attribute is checked by its effect on the dialog, and the markup mixes usable values with
// ones that must have none: a width without digits, a negative corner, a lower-case boolean and an
// attribute that windows don't know.
TEST_F(ZmlWindow, RootAttributesSetTheDialogAndItsHandlerLaysItOut) {
    shell->pages["Main"] = 1;
    // The Title attribute holds a key into this table, so the window text has to come out as the
    // translated word and not as the key.
    shell->language[u"ml_Title"] = u"Tolvan";
    Write("Main.zml",
          "<Window Name=\"Main\" Title=\"ml_Title\" Background.Image=\"a.png\"\n"
          "        Stretch=\"Uniform\" Opacity=\"0.55\" AutoHidden=\"True\"\n"
          "        Width=\"abc\" Height=\"120\" CornerRadius=\"5\" ImageCornerX=\"3\"\n"
          "        ImageCornerY=\"-4\" Left=\"5\" Topmost=\"true\"\n"
          "        AllowsTransparency=\"True\">\n"
          "  <Button Name=\"Close\"/>\n"
          "</Window>");
    CMarkupDialog dialog;
    ASSERT_TRUE(controller->LoadInto(skin + u"Main.zml", &dialog, nullptr));
    char16_t title[32] = {};
    GetWindowTextW(dialog.m_hWnd, title, 32);
    EXPECT_EQ(std::u16string(title), u"Tolvan");
    EXPECT_EQ(dialog.name, u"Main");
    EXPECT_EQ(dialog.backgroundStretchMode, 2);
    // Transparency is the complement of opacity in percent. For 0.55 exact arithmetic would give
    // 45, and the pinned result is 44, so a change of rounding shows up here.
    EXPECT_EQ(dialog.GetTransparency(), 44);
    EXPECT_EQ(dialog.autoHidden, 1);
    EXPECT_EQ(dialog.cornerRadius, 5);
    EXPECT_EQ(dialog.imageCornerX, 3);
    EXPECT_EQ(dialog.imageCornerY, 0);
    // The lower-case "true" does not turn the topmost style on, whereas the next test writes
    // "True" and gets it.
    EXPECT_EQ(GetWindowLongW(dialog.m_hWnd, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    // A width without digits is 0: the surface takes the background image's width.
    EXPECT_EQ(dialog.width, 0);
    EXPECT_EQ(dialog.windowSize.cx, 16);
    EXPECT_EQ(dialog.windowSize.cy, 120);
    ASSERT_EQ(dialog.GetChildCount(), 1);
    EXPECT_NE(dialog.attachedHandler, nullptr);
    const std::vector<std::string> log = {"new:Main", "root:Main", "loaded:Main"};
    EXPECT_EQ(shell->log, log);
    // Windows take none of the common attributes; a negative corner has no meaning.
    const auto problems = Problems();
    // Both reports carry 1, where the Window tag opens, although ImageCornerY and Left stand on
    // the fourth line of the markup. The width "abc" and the lower-case "true" are not reported.
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0],
              "1: Window \"Main\": \"ImageCornerY\" value \"-4\" is negative and is "
              "ignored");
    EXPECT_EQ(problems[1], "1: Window \"Main\": unknown attribute \"Left\" is ignored");
}

// No page is registered under this name, so loading succeeds without attaching a handler. The
// attributes are still applied, width being 50, but windowSize stays 0, which shows that no layout
// ran.
TEST_F(ZmlWindow, WithoutAHandlerTheDialogIsNeitherLaidOutNorTold) {
    Write("Plain.zml",
          "<Window Name=\"Unregistered\" Width=\"50\" Height=\"40\" "
          "Topmost=\"True\"/>");
    CMarkupDialog dialog;
    ASSERT_TRUE(controller->LoadInto(skin + u"Plain.zml", &dialog, nullptr));
    EXPECT_EQ(dialog.name, u"Unregistered");
    EXPECT_EQ(dialog.attachedHandler, nullptr);
    EXPECT_EQ(dialog.width, 50);
    EXPECT_EQ(dialog.windowSize.cx, 0);
    EXPECT_NE(GetWindowLongW(dialog.m_hWnd, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_TRUE(shell->log.empty());
}

TEST_F(ZmlWindow, CanvasPanelAttributes) {
    shell->pages["Page"] = 1;
    CxSkinCtrl* page = Build(
        "<Canvas Name=\"Page\">\n"
        "  <Panel Name=\"A\" Animate.Style=\"3D\" Page.cx=\"30\" "
        "Scroll.cx=\"-4\" Stretch=\"None\" Background.Image=\"a.png\"/>\n"
        "  <Panel Name=\"B\" Animate.Style=\"D3D\" Page.cy=\"-2\" "
        "Background.Image=\"gone.png\"/>\n"
        "  <Panel Name=\"Page\"/>\n"
        "</Canvas>");
    ASSERT_NE(page, nullptr);
    auto* a = Find<CxSkinPanel>(page, u"A");
    auto* b = Find<CxSkinPanel>(page, u"B");
    ASSERT_TRUE(a && b);
    // The similar spellings "3D" and "D3D" must stay apart: the first gives 0 here, the second
    // gives 2 on panel B.
    EXPECT_EQ(a->GetAnimateStyle(), 0);
    EXPECT_EQ(a->GetPageSize(false), 30);
    EXPECT_EQ(a->GetScrollSize(false), 0);
    EXPECT_EQ(a->backgroundStretchMode, 1);
    EXPECT_NE(a->GetBackgroundBitmap(), nullptr);
    EXPECT_EQ(b->GetAnimateStyle(), 2);
    EXPECT_EQ(b->GetBackgroundBitmap(), nullptr);
    // A panel named like a page gets a handler of its own; the handlers go with their panels.
    EXPECT_NE(Find(page, u"Page")->attachedHandler, nullptr);
    // The canvas and the panel inside it share the name, so two handlers are made, yet loaded is
    // logged once, after both have received their root.
    const std::vector<std::string> log = {"new:Page", "root:Page", "new:Page", "root:Page",
                                          "loaded:Page"};
    EXPECT_EQ(shell->log, log);
    // A name given twice (a style's, then the element's own) leaves one handler, not two.
    shell->log.clear();
    ASSERT_NE(Build("<Canvas Name=\"Page\" Name=\"Page\"/>", "Twice.zml"), nullptr);
    // The second Name creates its handler before the first one is released, and only then is the
    // new handler given its root.
    const std::vector<std::string> twice = {"new:Page",     "root:Page", "new:Page",
                                            "release:Page", "root:Page", "loaded:Page"};
    EXPECT_EQ(shell->log, twice);
    const auto problems = Problems();
    // The negative Scroll.cx and Page.cy pass without a report, unlike the window's negative
    // corner. The missing image is the one problem, and its panel is built all the same.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0],
              "3: Panel \"B\": \"Background.Image\" value \"gone.png\" names an "
              "image that cannot be loaded");
}

}  // namespace
