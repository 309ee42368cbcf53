// The text box on a page: its edit rules by mode and maximum length for typed and pasted text,
// the caret keys and the selection, scrolling that keeps the caret in view, the hint, the focus
// and what it reports, the context commands through the clipboard, and the caret's blink on the
// test clock. Keys go through the dialog's filter as the window layer delivers them, so a key
// taken as a key press makes no character.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "panel/skin/skin_text_box.h"
#include "panel/skin/tests/control_page.h"
#include "platform/testing/clipboard_text.h"
#include "platform/win32user/winuser.h"

namespace {

using skin_test::ControlPage;

// A box 120 x 24 at (20, 40) with the dialog's default font, or at `top` under another name.
CxSkinTextBox* AddBox(ControlPage& page, const std::function<void(CxSkinTextBox*)>& setup = {},
                      const char16_t* name = u"EditName", int top = 40) {
    return page.Add<CxSkinTextBox>(name, RECT{20, top, 140, top + 24}, [&](CxSkinTextBox* box) {
        box->SetForeColor(0xFF000000);
        if (setup)
            setup(box);
    });
}

// Puts text on the clipboard as another program would.
void SetClipboard(const std::u16string& text) {
    ASSERT_TRUE(plat_test::PutClipboardText(text));
}

using plat_test::ClipboardText;

// Types each character as a key of the keyboard would, shifted where it needs to be.
void Type(ControlPage& page, const std::u16string& text) {
    for (char16_t c : text) {
        if (c >= u'a' && c <= u'z') {
            page.Key(UINT(c - u'a' + 'A'));
        } else if (c >= u'A' && c <= u'Z') {
            page.Hold(VK_SHIFT);
            page.Key(UINT(c));
            page.Let(VK_SHIFT);
        } else if (c >= u'0' && c <= u'9') {
            page.Key(UINT(c));
        } else {
            // Punctuation comes with its character, as the display server reports it.
            page.Key(0xBD, std::u16string(1, c));
        }
    }
}

void Chord(ControlPage& page, UINT modifier, UINT key) {
    page.Hold(modifier);
    page.Key(key);
    page.Let(modifier);
}

TEST(SkinTextBox, TypingAndPastingFollowTheModeAndTheMaximumLength) {
    struct Case {
        const char* mode;
        int maxLength;
        const char16_t* typed;
        const char16_t* afterTyping;
        const char16_t* pasted;
        bool pasteTaken;
    };
    const Case cases[] = {
        // The fourth character of a box of three is refused; a paste that would pass the
        // maximum is refused whole, not cut.
        {"plain", 3, u"abcd", u"abc", u"", true},
        {"plain", 4, u"ab", u"ab", u"xyz", false},
        {"plain", 4, u"ab", u"ab", u"xy", true},
        // Number boxes take a sign, digits and a point; a letter stops the typing there and
        // refuses a paste that holds one.
        {"number", 100, u"-1.5x2", u"-1.52", u"3a", false},
        {"number", 100, u"7", u"7", u"-0.25", true},
        {"natural", 100, u"1-2.3", u"123", u"45", true},
        {"natural", 100, u"1", u"1", u"4.5", false},
        // The filter stops clipboard text that could break a path or a markup name.
        {"plain", 100, u"a", u"a", u"b\nc", false},
        {"plain", 100, u"a", u"a", u"it's", false},
        {"plain", 100, u"a", u"a", u"c:\\x", false},
        {"plain", 100, u"a", u"a", u"tab\there", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + skin_test::Narrow(c.typed) + " + " +
                     skin_test::Narrow(c.pasted));
        ControlPage page;
        auto* box = AddBox(page, [&](CxSkinTextBox* b) {
            b->SetMaxLength(c.maxLength);
            b->SetNumberOnly(std::string(c.mode) == "number");
            b->SetNatural(std::string(c.mode) == "natural");
        });
        page.Click(30, 50);
        ASSERT_TRUE(box->IsFocused());
        Type(page, c.typed);
        EXPECT_EQ(box->GetText(), c.afterTyping);
        if (*c.pasted == 0)
            continue;
        SetClipboard(c.pasted);
        Chord(page, VK_CONTROL, 'V');
        EXPECT_EQ(box->GetText(),
                  c.pasteTaken ? std::u16string(c.afterTyping) + c.pasted : c.afterTyping);
    }
}

TEST(SkinTextBox, SetTextHoldsTheModeButNotTheMaximumLength) {
    CxSkinTextBox box;
    box.SetMaxLength(2);
    box.SetText(u"longer than two", false);
    EXPECT_EQ(box.GetText(), u"longer than two");
    box.SetNatural(1);
    box.SetText(u"12a", false);
    EXPECT_EQ(box.GetText(), u"longer than two");
    box.SetText(u"0042", false);
    EXPECT_EQ(box.GetText(), u"0042");
    box.SetText(std::u16string(65534, u'1'), false);
    EXPECT_EQ(box.GetText(), u"0042");
}

TEST(SkinTextBox, CaretKeysMoveAndShiftSelects) {
    ControlPage page;
    auto* box = AddBox(page);
    page.Click(30, 50);
    Type(page, u"hello");
    EXPECT_EQ(box->GetCaret(), 5);
    page.Key(VK_HOME);
    EXPECT_EQ(box->GetCaret(), 0);
    Chord(page, VK_SHIFT, VK_END);  // Shift+End after Home selects everything
    EXPECT_EQ(box->GetAnchor(), 0);
    EXPECT_EQ(box->GetCaret(), 5);
    page.Key(VK_LEFT);
    EXPECT_FALSE(box->HasSelection());
    EXPECT_EQ(box->GetCaret(), 4);
    Type(page, u" wide");
    page.Key(VK_LEFT);
    Chord(page, VK_CONTROL, VK_LEFT);  // to the very start, not to a word boundary
    EXPECT_EQ(box->GetCaret(), 0);
    Chord(page, VK_CONTROL, VK_RIGHT);
    EXPECT_EQ(box->GetCaret(), 10);
    // Delete at the end removes nothing; Backspace takes the character before the caret.
    page.Key(VK_DELETE);
    EXPECT_EQ(box->GetText(), u"hell wideo");
    page.Key(VK_BACK);
    page.Key(VK_HOME);
    page.Key(VK_DELETE);
    EXPECT_EQ(box->GetText(), u"ell wide");
    // Control+A selects all and a typed character replaces the selection.
    Chord(page, VK_CONTROL, 'A');
    EXPECT_EQ(box->GetAnchor(), 0);
    EXPECT_EQ(box->GetCaret(), 8);
    Type(page, u"x");
    EXPECT_EQ(box->GetText(), u"x");
    // Up and Down are taken and do nothing.
    page.Key(VK_UP);
    EXPECT_EQ(box->GetCaret(), 1);
}

TEST(SkinTextBox, TextWiderThanTheBoxScrollsToKeepTheCaretInView) {
    ControlPage page;
    auto* box = AddBox(page);
    page.Click(30, 50);
    Type(page, u"abcdefghijklmnopqrstuvwxyz0123456789");
    const RECT text = box->GetTextRect();
    ASSERT_GT(box->CharX(box->GetCaret()) - box->CharX(0), float(text.right - text.left));
    EXPECT_GT(box->GetFirstVisible(), 0);
    const float shift = box->CharX(box->GetFirstVisible()) - box->CharX(0);
    const float caretX = box->CharX(box->GetCaret()) - shift;
    EXPECT_LE(caretX, float(text.right) + 0.5f);
    EXPECT_GE(caretX, float(text.right) - 12);
    // Delete at the end keeps the view.
    const int first = box->GetFirstVisible();
    page.Key(VK_DELETE);
    EXPECT_EQ(box->GetFirstVisible(), first);
    page.Key(VK_HOME);
    EXPECT_EQ(box->GetFirstVisible(), 0);
    // A click lands the caret on the boundary nearest the pointer.
    const int x = 20 + int(std::lround(box->CharX(3) + 1));
    page.Click(x, 50);
    EXPECT_EQ(box->GetCaret(), 3);
}

TEST(SkinTextBox, DraggingSelectsAndADoubleClickSelectsAll) {
    ControlPage page;
    auto* box = AddBox(page);
    box->SetText(u"drag over me", true);
    const int from = 20 + int(std::lround(box->CharX(2)));
    const int to = 20 + int(std::lround(box->CharX(6)));
    page.Press(from, 50);
    page.MoveTo((from + to) / 2, 50);
    page.MoveTo(to, 50);
    page.Release(to, 50);
    EXPECT_EQ(box->GetAnchor(), 2);
    EXPECT_EQ(box->GetCaret(), 6);
    page.DoubleClick(to, 50);
    EXPECT_EQ(box->GetAnchor(), 0);
    EXPECT_EQ(box->GetCaret(), 12);
}

TEST(SkinTextBox, NaturalEnterReportsTheNumberWithoutLeadingZeros) {
    struct Case {
        const char16_t* typed;
        const char* reported;
    };
    for (const Case& c : {Case{u"0070", "70"}, Case{u"000", "0"}, Case{u"70", "70"}}) {
        ControlPage page;
        auto* box = AddBox(page, [](CxSkinTextBox* b) { b->SetNatural(1); });
        page.Click(30, 50);
        Type(page, c.typed);
        page.Events().clear();
        page.Key(VK_RETURN);
        EXPECT_EQ(page.Events(),
                  std::vector<std::string>{std::string("enter:EditName:") + c.reported});
        // The box keeps what was typed.
        EXPECT_EQ(box->GetText(), c.typed);
    }
}

// The hint is drawn in the box's greyed colour (its disabled text colour), typed text in its own:
// a hint never looks like something typed.
TEST(SkinTextBox, TheHintIsGreyedAndTypedTextIsNot) {
    ControlPage page;
    auto* box = AddBox(page, [](CxSkinTextBox* b) {
        b->SetForeColor(0xFFFF0000);
        b->SetDisabledForeColor(0xFF0000FF);
        b->SetInputHintText(u"Description");
    });
    AddBox(page, {}, u"EditOther", 100);
    // How many pixels of the box are mostly red, and mostly blue.
    auto colours = [&] {
        std::pair<int, int> counted{0, 0};
        for (int y = 40; y < 64; ++y)
            for (int x = 20; x < 140; ++x) {
                const uint32_t p = page.Pixel(x, y);
                const int r = int((p >> 16) & 0xFF), b = int(p & 0xFF), g = int((p >> 8) & 0xFF);
                counted.first += r > 128 && r > b + 64 && r > g + 64 ? 1 : 0;
                counted.second += b > 128 && b > r + 64 && b > g + 64 ? 1 : 0;
            }
        return counted;
    };
    ASSERT_TRUE(box->IsHintShown());
    const auto hint = colours();
    EXPECT_EQ(hint.first, 0);
    EXPECT_GT(hint.second, 20);
    page.Click(30, 50);
    Type(page, u"Evening");
    page.Click(30, 110);
    const auto typed = colours();
    EXPECT_GT(typed.first, 20);
    EXPECT_EQ(typed.second, 0);
}

TEST(SkinTextBox, HintShowsWhileEmptyAndUnfocusedAndIsNeverTheValue) {
    ControlPage page;
    auto* box = AddBox(page, [](CxSkinTextBox* b) { b->SetInputHintText(u"Name"); });
    AddBox(page, {}, u"EditOther", 100);
    EXPECT_TRUE(box->IsHintShown());
    EXPECT_EQ(box->Buffer(), u"Name");
    EXPECT_EQ(box->GetText(), u"");
    EXPECT_FALSE(box->CanCopy());
    // Focus empties it; leaving it empty brings the hint back and reports it.
    page.Click(30, 50);
    EXPECT_EQ(box->Buffer(), u"");
    page.Events().clear();
    page.Click(30, 110);
    EXPECT_TRUE(box->IsHintShown());
    EXPECT_EQ(page.Events(), std::vector<std::string>{"textkill:EditName:Name"});
    // A user who types exactly the hint's words keeps them.
    page.Click(30, 50);
    Type(page, u"Name");
    page.Click(30, 110);
    EXPECT_FALSE(box->IsHintShown());
    EXPECT_EQ(box->GetText(), u"Name");
    EXPECT_TRUE(box->CanCopy());
    // A page that sets the hint's text shows the hint.
    box->SetText(u"Name", true);
    EXPECT_EQ(box->GetText(), u"");
    // The hint is shown in a number box too, though it is not a number.
    auto* number = AddBox(page, [](CxSkinTextBox* b) {
        b->SetNumberOnly(1);
        b->SetInputHintText(u"Volume");
    });
    EXPECT_TRUE(number->IsHintShown());
}

TEST(SkinTextBox, ClearTextEmptiesTheBoxOnEveryFocus) {
    ControlPage page;
    auto* box = AddBox(page, [](CxSkinTextBox* b) { b->SetClearText(1); });
    AddBox(page, {}, u"EditOther", 100);
    box->SetText(u"old", true);
    page.Click(30, 50);
    EXPECT_EQ(box->GetText(), u"");
    Type(page, u"new");
    page.Click(30, 110);
    EXPECT_EQ(box->GetText(), u"new");
    page.Click(30, 50);
    EXPECT_EQ(box->GetText(), u"");
}

TEST(SkinTextBox, ContextCommandsWorkThroughTheClipboard) {
    ControlPage page;
    auto* box = AddBox(page);
    page.Click(30, 50);
    Type(page, u"copy me");
    // A right click asks the page for its menu; the box keeps its selection meanwhile.
    Chord(page, VK_CONTROL, 'A');
    page.Events().clear();
    plat::InjectMouseButton(1, true, page.Screen(40, 50));
    plat::InjectMouseButton(1, false, page.Screen(40, 50));
    skin_test::Pump();
    EXPECT_EQ(page.Events(), std::vector<std::string>{"textmenu:EditName"});
    EXPECT_EQ(box->GetContextMenuPoint().x, 20);
    EXPECT_TRUE(box->HasSelection());
    struct Case {
        const char16_t* command;
        bool result;
        const char16_t* text;
        const char16_t* clipboard;
    };
    const Case cases[] = {
        {u"TextBox_Copy", true, u"copy me", u"copy me"},
        {u"TextBox_Cut", true, u"", u"copy me"},
        {u"TextBox_Cut", false, u"", u"copy me"},  // nothing selected
        {u"TextBox_Paste", true, u"copy me", u"copy me"},
        {u"TextBox_Paste", true, u"copy mecopy me", u"copy me"},
        {u"TextBox_SelectAll", true, u"copy mecopy me", u"copy me"},
        {u"TextBox_Delete", true, u"", u"copy me"},
        {u"TextBox_Undo", false, u"", u"copy me"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(box->DoContextCommand(c.command), c.result) << skin_test::Narrow(c.command);
        EXPECT_EQ(box->GetText(), c.text) << skin_test::Narrow(c.command);
        EXPECT_EQ(ClipboardText(), c.clipboard) << skin_test::Narrow(c.command);
        EXPECT_TRUE(box->IsFocused());
    }
    EXPECT_TRUE(box->CanPaste());
    // Control+Insert copies and Shift+Insert pastes.
    Chord(page, VK_CONTROL, 'A');
    box->DoContextCommand(u"TextBox_Delete");
    SetClipboard(u"ins");
    Chord(page, VK_SHIFT, VK_INSERT);
    EXPECT_EQ(box->GetText(), u"ins");
    Chord(page, VK_CONTROL, 'A');
    SetClipboard(u"");
    Chord(page, VK_CONTROL, VK_INSERT);
    EXPECT_EQ(ClipboardText(), u"ins");
}

TEST(SkinTextBox, APasswordIsMaskedAndNeverCopied) {
    ControlPage page;
    auto* box = AddBox(page, [](CxSkinTextBox* b) { b->SetPassword(1); });
    page.Click(30, 50);
    Type(page, u"secret");
    EXPECT_EQ(box->GetText(), u"secret");
    SetClipboard(u"before");
    Chord(page, VK_CONTROL, 'A');
    Chord(page, VK_CONTROL, 'C');
    Chord(page, VK_CONTROL, 'X');
    EXPECT_FALSE(box->DoContextCommand(u"TextBox_Cut"));
    EXPECT_TRUE(box->DoContextCommand(u"TextBox_Copy"));
    EXPECT_EQ(ClipboardText(), u"before");
    EXPECT_EQ(box->GetText(), u"secret");
    EXPECT_FALSE(box->CanCopy());
    // The box shows one bullet per character, so narrow and wide letters take the same room.
    CxSkinTextBox narrow, wide, plain;
    for (CxSkinTextBox* b : {&narrow, &wide})
        b->SetPassword(1);
    narrow.SetText(u"iiii", false);
    wide.SetText(u"WWWW", false);
    plain.SetText(u"iiii", false);
    EXPECT_FLOAT_EQ(narrow.CharX(4) - narrow.CharX(0), wide.CharX(4) - wide.CharX(0));
    EXPECT_GT(narrow.CharX(4) - narrow.CharX(0), plain.CharX(4) - plain.CharX(0));
}

TEST(SkinTextBox, AReadOnlyBoxIgnoresTheMouseAndTheKeysAndShowsNoCaret) {
    ControlPage page;
    auto* box = AddBox(page, [](CxSkinTextBox* b) {
        b->SetReadOnly(1);
        b->SetText(u"fixed", false);
    });
    page.Click(30, 50);
    EXPECT_FALSE(box->IsFocused());
    box->SetFocus();
    Type(page, u"x");
    page.Key(VK_BACK);
    Chord(page, VK_CONTROL, 'X');
    EXPECT_EQ(box->GetText(), u"fixed");
    EXPECT_FALSE(box->IsCaretTimerRunning());
    page.Advance(int(GetCaretBlinkTime()) * 2);
    for (const auto& e : page.Events())
        EXPECT_NE(e.rfind("caret:", 0), 0u) << e;
}

TEST(SkinTextBox, TheCaretBlinksOnTheTestClockWhileFocused) {
    ControlPage page;
    auto* box = AddBox(page);
    AddBox(page, {}, u"EditOther", 100);
    page.Click(30, 50);
    ASSERT_TRUE(box->IsCaretTimerRunning());
    const int blink = int(GetCaretBlinkTime());
    page.Events().clear();
    page.Advance(blink * 3);
    int ticks = 0;
    for (const auto& e : page.Events())
        ticks += e == "caret:EditName";
    EXPECT_EQ(ticks, 3);
    // Each redraw after a blink interval flips the caret.
    const bool before = box->IsCaretVisible();
    page.Advance(blink);
    box->Redraw(0);
    EXPECT_NE(box->IsCaretVisible(), before);
    // Losing the focus stops the timer and hides the caret.
    page.Click(30, 110);
    EXPECT_FALSE(box->IsCaretTimerRunning());
    EXPECT_FALSE(box->IsFocused());
    page.Events().clear();
    page.Advance(blink * 2);
    for (const auto& e : page.Events())
        EXPECT_NE(e, "caret:EditName");
}

TEST(SkinTextBox, DrawsTheSelectionAndTheCaretInTheirColours) {
    ControlPage page;
    auto* box = AddBox(page, [](CxSkinTextBox* b) {
        b->SetSelectedBackColor(0xFF00FF00);
        b->SetCaretColor(0xFFFF0000);
        b->SetForeColor(0x00000000);  // the text itself leaves no mark
        b->SetTextHAlign(0);
    });
    page.Click(30, 50);
    Type(page, u"wide text");
    page.Key(VK_HOME);
    Chord(page, VK_SHIFT, VK_RIGHT);
    Chord(page, VK_SHIFT, VK_RIGHT);
    Chord(page, VK_SHIFT, VK_RIGHT);
    const int mid = 20 + int((box->CharX(0) + box->CharX(3)) / 2);
    EXPECT_EQ(page.Pixel(mid, 52), 0xFF00FF00u);
    // Left-aligned text has whole-pixel boundaries, and the one-pixel caret covers the pixel
    // that starts at its boundary.
    ASSERT_EQ(box->CharX(0), 3.0f);
    const int caretX = 20 + int(box->CharX(3));
    EXPECT_EQ(page.Pixel(caretX, 52), 0xFFFF0000u);
    // Outside the selection nothing was drawn.
    EXPECT_EQ(page.Pixel(20 + int(box->CharX(6)), 52), page.Pixel(5, 5));
}

}  // namespace
