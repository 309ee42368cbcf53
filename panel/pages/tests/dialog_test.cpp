// The markup dialog host and the skinned message box: modal runs that the page inside ends,
// nested dialogs, dialogs that cannot be built, parameters, and the message box's icons,
// buttons and results by the kind of message.
#include <gtest/gtest.h>

#include "panel/pages/main_dialog.h"
#include "panel/pages/message_box_handler.h"
#include "panel/pages/tests/pages_fixture.h"
#include "panel/pages/tests/pages_support.h"
#include "panel/pages/ui_dialog.h"

namespace {

using DialogHost = pages_test::PagesTest;

// One page serves each kind of box, so it holds the three icons and both button sets at once, and
// what is hidden decides the kind. The icons share one place and one picture: a test can tell them
// apart by name and visibility alone.
const char kMessageBoxMarkup[] =
    "<Window Name=\"DialogMessageBox\" Width=\"300\" Height=\"140\" "
    "Background.Image=\"background.png\">\n"
    "  <TextBlock Name=\"ml_Message_Title\" Left=\"10\" Top=\"5\" Width=\"200\" Height=\"20\"/>\n"
    "  <TextBlock Name=\"ml_Message_Text\" Left=\"60\" Top=\"40\" Width=\"230\" Height=\"40\"/>\n"
    "  <Image Name=\"ConfirmIcon\" Left=\"10\" Top=\"40\" Source=\"plain.png\"/>\n"
    "  <Image Name=\"WarningIcon\" Left=\"10\" Top=\"40\" Source=\"plain.png\"/>\n"
    "  <Image Name=\"ErrorIcon\" Left=\"10\" Top=\"40\" Source=\"plain.png\"/>\n"
    "  <Button Name=\"BtnWinClose\" Left=\"270\" Top=\"5\" Width=\"20\" Height=\"20\"/>\n"
    "  <Button Name=\"BtnClose\" Left=\"120\" Top=\"100\" Width=\"60\" Height=\"24\"/>\n"
    "  <Button Name=\"BtnYes\" Left=\"60\" Top=\"100\" Width=\"60\" Height=\"24\"/>\n"
    "  <Button Name=\"BtnNo\" Left=\"180\" Top=\"100\" Width=\"60\" Height=\"24\"/>\n"
    "</Window>\n";

// What a message box shows for its kind, and what a click on a button makes of it.
struct BoxCase {
    // Win32 message box flags in one number: the low four bits choose the buttons and the next
    // four the icon. 0x34 is 0x30 (warning) plus 0x04 (Yes and No).
    int type;
    const char16_t* visibleIcon;  // null: none
    bool question;
    const char16_t* click;
    int result;
};
// Closing the window of an OK box gives IDCANCEL, not IDOK. The question kinds, 0x20 and 0x24,
// expect no icon, since the page has none for them; 0x24 still gets Yes and No from its 0x04.
const BoxCase kBoxCases[] = {
    {0x34, u"WarningIcon", true, u"BtnNo", IDNO},
    {0x34, u"WarningIcon", true, u"BtnYes", IDYES},
    {0x40, u"ConfirmIcon", false, u"BtnWinClose", IDCANCEL},
    {0x40, u"ConfirmIcon", false, u"BtnClose", IDOK},
    {0x10, u"ErrorIcon", false, u"BtnClose", IDOK},
    {0x20, nullptr, false, u"BtnClose", IDOK},
    {0x24, nullptr, true, u"BtnYes", IDYES},
};

TEST_F(DialogHost, MessageBoxShowsTheKindsIconAndButtonsAndEndsWithTheButtonsResult) {
    WriteSkin("DialogMessageBox.zml", kMessageBoxMarkup);
    for (const BoxCase& c : kBoxCases) {
        const std::string what = std::to_string(c.type) + " " + plat::U8(c.click);
        app->SetLanguageText(u"ml_Message_Text", u"Something happened");
        app->SetLanguageText(u"ml_Message_Title", u"Title");
        // The type travels as decimal text among the language texts, so 0x34 is stored as "52". It
        // is set again for each case before the box opens.
        app->SetLanguageText(u"ml_Message_Type", plat::U16(std::to_string(c.type)));
        CUIDialog box(CUIDialog::kMessageBoxTemplate, nullptr);
        box.markupPath = SkinPagePath(u"DialogMessageBox");
        pages_test::CStepWindow steps;
        std::vector<std::string> visible;
        std::u16string text;
        // DoModal does not return until the box ends, so the look at the open page and the click
        // are queued beforehand and run inside its loop. The locals captured by reference outlive
        // that loop.
        steps.Post([&] {
            auto* page = dynamic_cast<CBaseHandler*>(box.attachedHandler);
            ASSERT_NE(page, nullptr);
            // The order of these names is the order of the visible list, and the expected list
            // below has to be built in the same order.
            for (const char16_t* name : {u"ConfirmIcon", u"WarningIcon", u"ErrorIcon", u"BtnClose",
                                         u"BtnYes", u"BtnNo", u"BtnWinClose"})
                if (CxSkinCtrl* control = page->FindControl(name); control && control->visible)
                    visible.push_back(plat::U8(name));
            text = page->FindControl(u"ml_Message_Text")->GetText();
            pages_test::PostClick(page->FindControl(c.click));
        });
        EXPECT_EQ(box.DoModal(), c.result) << what;
        // For 0x34 this gives WarningIcon, BtnYes, BtnNo, BtnWinClose; for 0x20 just BtnClose and
        // BtnWinClose. The comparison covers the whole list, so a control that should be hidden
        // fails it as surely as a missing one.
        std::vector<std::string> expected;
        if (c.visibleIcon)
            expected.push_back(plat::U8(c.visibleIcon));
        if (c.question) {
            expected.push_back("BtnYes");
            expected.push_back("BtnNo");
        } else {
            expected.push_back("BtnClose");
        }
        expected.push_back("BtnWinClose");
        EXPECT_EQ(visible, expected) << what;
        EXPECT_EQ(text, u"Something happened") << what;
    }
    EXPECT_EQ(Problems(), "");
}

TEST_F(DialogHost, TheMessageBoxEndsByControlIdAsByAClick) {
    WriteSkin("DialogMessageBox.zml", kMessageBoxMarkup);
    // 36 is 0x24, a question with Yes and No, so BtnYes belongs to the box.
    app->SetLanguageText(u"ml_Message_Type", u"36");
    CUIDialog box(CUIDialog::kMessageBoxTemplate, nullptr);
    box.markupPath = SkinPagePath(u"DialogMessageBox");
    pages_test::CStepWindow steps;
    int plain = 0, yes = 0;
    steps.Post([&] {
        // A failed or null cast stays null through the whole chain, so the one assertion after it
        // covers each step.
        auto* page = dynamic_cast<CMessageBoxHandler*>(
            static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(box.attachedHandler)));
        ASSERT_NE(page, nullptr);
        // The text block's id is tried first: it must be refused with -1 and leave the box open,
        // so that the Yes id after it, which returns 0, is what ends the box.
        plain = page->OnControlCommand(page->FindControl(u"ml_Message_Text")->id);
        yes = page->OnControlCommand(page->FindControl(u"BtnYes")->id);
    });
    // No click is posted in this test, so IDYES has to come from the control id handed to the
    // page.
    EXPECT_EQ(box.DoModal(), IDYES);
    EXPECT_EQ(plain, -1);
    EXPECT_EQ(yes, 0);
}

// The message box answered from the keyboard: Enter is its default answer (OK, or Yes for a
// question), Escape its window's close (Cancel), and Tab reaches every button, which Enter or Space
// then presses.
TEST_F(DialogHost, EnterAndEscapeAnswerTheMessageBoxAndTabReachesEveryButton) {
    WriteSkin("DialogMessageBox.zml", kMessageBoxMarkup);
    // With Tab pressed, Enter goes to the focused button instead of the default one: three Tabs on
    // 0x24 pass the close button and Yes and reach No, giving IDNO. On 0x40 the first Tab lands on
    // the close button, so Space gives IDCANCEL where Enter alone gives IDOK.
    const struct {
        int type;
        std::vector<UINT> keys;
        int result;
    } kCases[] = {
        {0x40, {VK_RETURN}, IDOK},
        {0x40, {VK_ESCAPE}, IDCANCEL},
        {0x24, {VK_RETURN}, IDYES},
        {0x24, {VK_ESCAPE}, IDCANCEL},
        // Tab goes to the window's close button, Yes, then No.
        {0x24, {VK_TAB, VK_TAB, VK_TAB, VK_RETURN}, IDNO},
        {0x24, {VK_TAB, VK_TAB, VK_SPACE}, IDYES},
        {0x40, {VK_TAB, VK_SPACE}, IDCANCEL},
    };
    for (const auto& c : kCases) {
        app->SetLanguageText(u"ml_Message_Type", plat::U16(std::to_string(c.type)));
        CUIDialog box(CUIDialog::kMessageBoxTemplate, nullptr);
        box.markupPath = SkinPagePath(u"DialogMessageBox");
        pages_test::CStepWindow steps;
        steps.Post([&] {
            for (UINT key : c.keys) {
                plat::InjectKey(key, true);
                plat::InjectKey(key, false);
            }
        });
        EXPECT_EQ(box.DoModal(), c.result) << c.type << " " << c.keys.size();
    }
    EXPECT_EQ(Problems(), "");
}

// The three pages fail differently: no file at all, a well-formed window under a name no page
// answers to, and a tag that is never closed. Nothing is queued to end the dialog, so DoModal has
// to return by itself.
TEST_F(DialogHost, ADialogThatCannotBeBuiltClosesAtOnceWithCancel) {
    WriteSkin("Unregistered.zml", "<Window Name=\"NobodysPage\" Width=\"50\" Height=\"40\"/>");
    WriteSkin("Broken.zml", "<Window Name=\"DialogMessageBox\"");
    for (const char16_t* page : {u"Missing", u"Unregistered", u"Broken"}) {
        CUIDialog dialog(CUIDialog::kDialogTemplate, nullptr);
        dialog.markupPath = SkinPagePath(page);
        EXPECT_EQ(dialog.DoModal(), IDCANCEL) << plat::U8(page);
    }
}

TEST_F(DialogHost, ParametersReadEmptyWhenUnsetAndReadingCreatesNothing) {
    CUIDialog dialog(CUIDialog::kDialogTemplate, nullptr);
    EXPECT_EQ(dialog.GetParam(u"Name"), u"");
    // Reading an unset name must not insert an empty entry, as a map's index operator would.
    EXPECT_TRUE(dialog.params.empty());
    dialog.SetParam(u"Name", u"a");
    dialog.SetParam(u"Name", u"b");
    EXPECT_EQ(dialog.GetParam(u"Name"), u"b");
    // The second SetParam replaced the first value, so one entry remains.
    EXPECT_EQ(dialog.params.size(), 1u);
}

// Dialogs opened over the main window are listed there while they are open; a dialog opened from
// inside another nests its loop and ends first.
TEST_F(DialogHost, NestedDialogsAreListedByTheMainDialogAndEachEndsItsOwnLoop) {
    WriteSkin("DialogMessageBox.zml", kMessageBoxMarkup);
    app->SetLanguageText(u"ml_Message_Type", u"0");
    CLumivetDlg main;
    main.modeless = 1;
    // The application's main window is set before the dialogs run, because the list under test is
    // kept by that window.
    app->m_pMainWnd = &main;
    main.Create(CLumivetDlg::kTemplate, nullptr);
    CUIDialog outer(CUIDialog::kMessageBoxTemplate, nullptr);
    outer.markupPath = SkinPagePath(u"DialogMessageBox");
    pages_test::CStepWindow steps;
    std::vector<size_t> listed;
    int innerResult = 0;
    steps.Post([&] {
        listed.push_back(main.openDialogs.size());
        CUIDialog inner(CUIDialog::kMessageBoxTemplate, &outer);
        inner.markupPath = SkinPagePath(u"DialogMessageBox");
        // Queued before the inner DoModal, which blocks the outer step. The inner box lives on
        // that step's stack and stays valid until its own loop has ended.
        steps.Post([&] {
            listed.push_back(main.openDialogs.size());
            EXPECT_TRUE(main.IsDialogOpen(u"DialogMessageBox"));
            EXPECT_FALSE(main.IsDialogOpen(u""));
            pages_test::PostClick(
                dynamic_cast<CBaseHandler*>(inner.attachedHandler)->FindControl(u"BtnWinClose"));
        });
        // The outer step resumes here once the inner loop is over, so the click that closes the
        // outer box cannot be posted while the inner one is open.
        innerResult = int(inner.DoModal());
        listed.push_back(main.openDialogs.size());
        EXPECT_EQ(main.openDialogs.front(), &outer);
        pages_test::PostClick(
            dynamic_cast<CBaseHandler*>(outer.attachedHandler)->FindControl(u"BtnClose"));
    });
    EXPECT_EQ(outer.DoModal(), IDOK);
    EXPECT_EQ(innerResult, IDCANCEL);
    // One dialog is listed when the outer opens, two with the inner over it, and one again after
    // the inner ends.
    EXPECT_EQ(listed, (std::vector<size_t>{1, 2, 1}));
    EXPECT_TRUE(main.openDialogs.empty());
    main.DestroyWindow();
    // The main dialog is a local of this test, so the application's pointer to it is cleared
    // before it goes out of scope.
    app->m_pMainWnd = nullptr;
}

}  // namespace
