// Keyboard navigation of a dialog's child windows on the headless back end: keys injected as the
// keyboard gives them, read from the queue and passed through IsDialogMessageW as a dialog's
// message loop does.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/testing/window_class.h"
#include "platform/win32user/windows.h"

namespace {

// The id is the low word of WM_COMMAND's wParam, so the notification code in the high word is
// dropped; control is the raw lParam.
struct Command {
    WORD id;
    LPARAM control;
};

// What the dialog heard, and what its controls answer to WM_GETDLGCODE (by control id).
std::vector<Command> g_commands;
// An id with no entry answers 0, which asks for no keys, so a test lists just the controls that
// want something.
std::map<int, LRESULT> g_dialogCodes;
// The dialog's answer to DM_GETDEFID: 0 for no default button, or MAKELONG(id, DC_HASDEFID).
LRESULT g_defaultId = 0;
std::vector<WPARAM> g_keysSeen;

LRESULT CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND)
        g_commands.push_back({LOWORD(wParam), lParam});
    if (msg == DM_GETDEFID)
        return g_defaultId;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK ControlProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_GETDLGCODE) {
        auto it = g_dialogCodes.find(GetDlgCtrlID(hwnd));
        return it == g_dialogCodes.end() ? 0 : it->second;
    }
    // Press sends Shift as a key of its own. Recording it would break the check that a handled
    // Shift+Tab leaves this list empty.
    if (msg == WM_KEYDOWN && wParam != VK_SHIFT)
        g_keysSeen.push_back(wParam);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class DialogNavigationTest : public ::testing::Test {
protected:
    // The window procedures can reach their state only through globals, so it is reset here,
    // before the dialog is created and can receive messages.
    void SetUp() override {
        ASSERT_TRUE(plat::SelectWindowBackend("headless"));
        ASSERT_TRUE(plat_test::EnsureWindowClass(u"NavDialog", DialogProc));
        ASSERT_TRUE(plat_test::EnsureWindowClass(u"NavControl", ControlProc));
        g_commands.clear();
        g_dialogCodes.clear();
        g_keysSeen.clear();
        g_defaultId = 0;
        dialog = CreateWindowExW(0, u"NavDialog", u"d", WS_POPUP | WS_VISIBLE, 10, 10, 300, 200,
                                 nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(dialog);
    }
    void TearDown() override {
        DestroyWindow(dialog);
        // The handle is still non-null here but no longer names a window. Pump's IsWindow test
        // then sends leftover messages straight to dispatch, so they do not reach the next test.
        Pump();
    }
    // For a child window the menu argument carries the control id, which GetDlgCtrlID and
    // GetDlgItem read back. Controls are 10 high and placed at id * 10, so different ids never
    // overlap. A null parent means the dialog itself.
    HWND Child(int id, DWORD style, HWND parent = nullptr) {
        return CreateWindowExW(0, u"NavControl", u"c", WS_CHILD | WS_VISIBLE | style, 0, id * 10,
                               50, 10, parent ? parent : dialog,
                               reinterpret_cast<HMENU>(LONG_PTR(id)), nullptr, nullptr);
    }
    // The dialog's loop: every message is offered to the dialog's navigation first.
    void Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (dialog && IsWindow(dialog) && IsDialogMessageW(dialog, &msg))
                continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The key state is read as each key is handled, so every key is handled before the next.
    void Press(UINT vk, bool shift = false) {
        // Shift is pumped through before the key goes down and released only after the key has
        // been handled, so the navigation finds it held.
        if (shift) {
            plat::InjectKey(VK_SHIFT, true);
            Pump();
        }
        plat::InjectKey(vk, true);
        plat::InjectKey(vk, false);
        Pump();
        if (shift) {
            plat::InjectKey(VK_SHIFT, false);
            Pump();
        }
    }
    HWND dialog = nullptr;
};

TEST_F(DialogNavigationTest, TabVisitsTheTabStopsInCreationOrderAndSkipsWhatCannotTakeTheFocus) {
    HWND a = Child(1, WS_TABSTOP);
    HWND plain = Child(2, 0);
    // Child adds WS_VISIBLE to every control, so this one has to be hidden after its creation.
    HWND hidden = Child(3, WS_TABSTOP);
    HWND disabled = Child(4, WS_TABSTOP | WS_DISABLED);
    // The box is no tab stop and has no extended style, yet the search must go down into it and
    // find inner.
    HWND box = Child(5, 0);
    HWND inner = Child(6, WS_TABSTOP, box);
    HWND b = Child(7, WS_TABSTOP);
    ShowWindow(hidden, SW_HIDE);
    (void)plain;
    (void)disabled;
    // A null start means from the outside: forward gives the first stop, a, and backward the last,
    // b. From a, the search passes plain (no WS_TABSTOP), hidden, disabled and the box before it
    // stops at inner. Both ends wrap.
    const struct {
        HWND from;
        BOOL previous;
        HWND expected;
    } kCases[] = {
        {nullptr, FALSE, a}, {a, FALSE, inner}, {inner, FALSE, b}, {b, FALSE, a},
        {nullptr, TRUE, b},  {a, TRUE, b},      {b, TRUE, inner},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(GetNextDlgTabItem(dialog, c.from, c.previous), c.expected)
            << c.from << " " << c.previous;
    // A hidden container hides its tab stops too.
    ShowWindow(box, SW_HIDE);
    // With the box hidden, inner drops out although its own style has not changed, so a is
    // followed by b.
    EXPECT_EQ(GetNextDlgTabItem(dialog, a, FALSE), b);
    EXPECT_EQ(GetNextDlgTabItem(nullptr, a, FALSE), nullptr);
}

TEST_F(DialogNavigationTest, TabAndShiftTabFromTheKeyboardMoveTheFocus) {
    HWND a = Child(1, WS_TABSTOP);
    HWND b = Child(2, WS_TABSTOP);
    HWND c = Child(3, WS_TABSTOP);
    SetFocus(a);
    Pump();
    Press(VK_TAB);
    EXPECT_EQ(GetFocus(), b);
    Press(VK_TAB);
    EXPECT_EQ(GetFocus(), c);
    Press(VK_TAB);
    EXPECT_EQ(GetFocus(), a);
    // The focus is on a, the first stop, so going backward wraps to c.
    Press(VK_TAB, true);
    EXPECT_EQ(GetFocus(), c);
    // The dialog took the keys: the controls never saw a Tab, nor its character.
    EXPECT_TRUE(g_keysSeen.empty());
    // A control that wants Tab keeps it.
    g_dialogCodes[3] = DLGC_WANTTAB;
    Press(VK_TAB);
    EXPECT_EQ(GetFocus(), c);
    // The focus was already on c, whose id is 3. ControlProc records key-downs only, so one press
    // leaves one entry.
    EXPECT_EQ(g_keysSeen, std::vector<WPARAM>{VK_TAB});
}

TEST_F(DialogNavigationTest, ArrowsMoveWithinTheGroupAndWrap) {
    // WS_GROUP starts a group that runs up to the next control with that style: r1, r2 and r3
    // here, with next alone in its own. The arrows reach r2 and r3 although neither is a tab stop.
    HWND r1 = Child(1, WS_GROUP | WS_TABSTOP);
    HWND r2 = Child(2, 0);
    HWND r3 = Child(3, 0);
    HWND next = Child(4, WS_GROUP | WS_TABSTOP);
    EXPECT_EQ(GetNextDlgGroupItem(dialog, r1, FALSE), r2);
    EXPECT_EQ(GetNextDlgGroupItem(dialog, r3, FALSE), r1);
    EXPECT_EQ(GetNextDlgGroupItem(dialog, r1, TRUE), r3);
    // A group of one wraps onto itself and does not return null.
    EXPECT_EQ(GetNextDlgGroupItem(dialog, next, FALSE), next);
    SetFocus(r1);
    Pump();
    Press(VK_DOWN);
    EXPECT_EQ(GetFocus(), r2);
    Press(VK_RIGHT);
    EXPECT_EQ(GetFocus(), r3);
    Press(VK_UP);
    EXPECT_EQ(GetFocus(), r2);
    // A control that wants the arrows (a slider, a list) gets them.
    g_dialogCodes[2] = DLGC_WANTARROWS;
    Press(VK_DOWN);
    EXPECT_EQ(GetFocus(), r2);
    EXPECT_EQ(g_keysSeen, std::vector<WPARAM>{VK_DOWN});
}

TEST_F(DialogNavigationTest, EnterPressesTheFocusedOrDefaultButtonAndEscapeCancels) {
    HWND ok = Child(IDOK, WS_TABSTOP);
    HWND apply = Child(12, WS_TABSTOP);
    HWND edit = Child(13, WS_TABSTOP);
    // This answer marks apply as a push button that is not the default, so Enter presses it while
    // it has the focus. The edit gives no such answer, and Enter there goes to the default button.
    g_dialogCodes[12] = DLGC_UNDEFPUSHBUTTON | DLGC_BUTTON;
    // A defaultId of 0 lacks DC_HASDEFID, so Enter in the edit falls back to IDOK. In the second
    // row the low word names 12 and the high word holds the flag, so 12 is pressed. Escape gives
    // IDCANCEL although no control has that id.
    const struct {
        HWND focus;
        LRESULT defaultId;
        UINT key;
        WORD command;
    } kCases[] = {
        {edit, 0, VK_RETURN, IDOK},   {edit, MAKELONG(12, DC_HASDEFID), VK_RETURN, 12},
        {apply, 0, VK_RETURN, 12},    {apply, 0, VK_ESCAPE, IDCANCEL},
        {ok, 0, VK_ESCAPE, IDCANCEL},
    };
    for (const auto& c : kCases) {
        g_commands.clear();
        g_defaultId = c.defaultId;
        SetFocus(c.focus);
        Press(c.key);
        // Exactly one command per press: the key-up must not add another. The assertion also
        // guards the index below.
        ASSERT_EQ(g_commands.size(), 1u) << c.key;
        EXPECT_EQ(g_commands[0].id, c.command) << c.key;
    }
    EXPECT_EQ(GetDlgItem(dialog, IDOK), ok);
    EXPECT_EQ(GetDlgItem(dialog, 99), nullptr);
    EXPECT_EQ(GetDlgCtrlID(apply), 12);
    // A control that takes every key (a multi-line editor) keeps Enter.
    g_dialogCodes[13] = DLGC_WANTMESSAGE;
    g_commands.clear();
    SetFocus(edit);
    Press(VK_RETURN);
    EXPECT_TRUE(g_commands.empty());
    // The list is not cleared after the loop, so a single entry also shows that no Enter or Escape
    // of the earlier cases reached a control.
    EXPECT_EQ(g_keysSeen, std::vector<WPARAM>{VK_RETURN});
}

TEST_F(DialogNavigationTest, MessagesForOtherWindowsAreLeftAlone) {
    // A top-level window of its own, neither the dialog nor one of its children, so even a Tab
    // meant for it must not be taken.
    HWND other = CreateWindowExW(0, u"NavControl", u"o", WS_POPUP | WS_VISIBLE, 400, 10, 50, 50,
                                 nullptr, nullptr, nullptr, nullptr);
    MSG msg = {other, WM_KEYDOWN, VK_TAB, 0, 0, {}};
    EXPECT_FALSE(IsDialogMessageW(dialog, &msg));
    EXPECT_FALSE(IsDialogMessageW(dialog, nullptr));
    EXPECT_FALSE(IsDialogMessageW(nullptr, &msg));
    DestroyWindow(other);
}

}  // namespace
