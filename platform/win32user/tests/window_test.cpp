// Windows on the headless back end: the input, capture, focus, activation, leave-tracking,
// double-click, painting and destruction rules that the skinned dialogs rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/gdiplus/wingdi.h"
#include "platform/win32user/window_state.h"
#include "platform/win32user/windows.h"

namespace {

// The tests create windows on the headless back end, inject pointer, button and key input through
// plat:: calls, and compare what the window procedure heard with the expected sequence.
// RecordingProc appends the messages that Interesting picks to g_seen, both those sent directly
// and those that Pump takes from the queue. A test therefore pumps and clears g_seen after its
// setup, acts, pumps again where input was queued, and then reads g_seen or MessagesOf. The later
// tests also read back the pixels a window shows, some of them drawn by PaintingProc.
struct Seen {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

std::vector<Seen> g_seen;
// RecordingProc gives this as its answer to WM_MOUSEACTIVATE. SetUp puts it back to MA_ACTIVATE,
// so a test may change it freely.
LRESULT g_mouseActivateAnswer = MA_ACTIVATE;

// Sequences are compared whole, so a message added to this list can break tests that expect an
// exact order. Private messages from WM_USER (1024) up are kept, which lets through the 2025 and
// 2026 that one test posts.
bool Interesting(UINT m) {
    switch (m) {
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_MOUSEWHEEL:
        case WM_MOUSELEAVE:
        case WM_ACTIVATE:
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
        case WM_CAPTURECHANGED:
        case WM_DESTROY:
        case WM_NCDESTROY:
        case WM_PAINT:
        case WM_KEYDOWN:
        case WM_CHAR:
        case WM_SHOWWINDOW:
            return true;
        default:
            return m >= WM_USER;
    }
}

// Validating on WM_PAINT is needed for Pump to end: a window left invalid would be given another
// WM_PAINT each time the queue ran empty.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (Interesting(msg))
        g_seen.push_back({hwnd, msg, wParam, lParam});
    if (msg == WM_MOUSEACTIVATE)
        return g_mouseActivateAnswer;
    if (msg == WM_PAINT) {
        ValidateRect(hwnd, nullptr);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// TranslateMessage posts WM_CHAR for a key press, and the same loop then picks it up, so one call
// delivers both the key and its character.
void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

std::vector<UINT> MessagesOf(HWND hwnd) {
    std::vector<UINT> out;
    for (const auto& s : g_seen) {
        if (s.hwnd == hwnd)
            out.push_back(s.message);
    }
    return out;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plat::SelectWindowBackend("headless"));
        plat::UseVirtualTime(true);
        // Window classes outlast a single test, and registering a name a second time fails, so
        // this is done once per process. Both classes share RecordingProc and differ only in
        // CS_DBLCLKS.
        static bool registered = false;
        if (!registered) {
            WNDCLASSEXW wc = {};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = RecordingProc;
            wc.lpszClassName = u"TestPlain";
            ASSERT_TRUE(RegisterClassExW(&wc));
            wc.style = CS_DBLCLKS;
            wc.lpszClassName = u"TestDbl";
            ASSERT_TRUE(RegisterClassExW(&wc));
            registered = true;
        }
        g_mouseActivateAnswer = MA_ACTIVATE;
        // The pointer is parked far from where the tests put their windows, so no window starts
        // out under it. The messages this causes are dropped before the test begins.
        plat::InjectMouseMove(POINT{2000, 2000});
        Pump();
        g_seen.clear();
    }
    void TearDown() override {
        // Some windows are already gone by now: a test may have destroyed them, or they went with
        // their parent or owner. IsWindow skips those.
        for (HWND h : made_)
            if (IsWindow(h))
                DestroyWindow(h);
        Pump();
        ReleaseCapture();
        plat::UseVirtualTime(false);
    }
    // The window is noted in made_ so that TearDown destroys it. With WS_CHILD the parent argument
    // is the real parent and x and y count from its client area; with WS_POPUP it becomes the
    // owner and x and y are screen coordinates.
    HWND Make(const char16_t* cls, int x, int y, int w, int h, DWORD style = WS_POPUP | WS_VISIBLE,
              HWND parent = nullptr, DWORD ex = 0) {
        HWND hwnd =
            CreateWindowExW(ex, cls, u"t", style, x, y, w, h, parent, nullptr, nullptr, nullptr);
        EXPECT_TRUE(hwnd);
        made_.push_back(hwnd);
        return hwnd;
    }
    std::vector<HWND> made_;
};

TEST_F(WindowTest, CaptureKeepsMovesAndReleaseOutsideTheWindow) {
    HWND a = Make(u"TestPlain", 100, 100, 50, 50);
    HWND b = Make(u"TestPlain", 300, 100, 50, 50);
    // This move matters for the count further down: a press at a place the pointer has not moved
    // to brings a WM_MOUSEMOVE of its own, which would make three entries instead of two.
    plat::InjectMouseMove(POINT{110, 120});
    Pump();
    g_seen.clear();
    plat::InjectMouseButton(0, true, POINT{110, 120});
    Pump();
    SetCapture(a);
    plat::InjectMouseMove(POINT{320, 120});  // over b, but a holds the capture
    plat::InjectMouseButton(0, false, POINT{320, 120});
    Pump();
    for (UINT m : MessagesOf(b))
        EXPECT_FALSE(m >= WM_MOUSEFIRST && m <= WM_MOUSELAST) << m;
    std::vector<Seen> moves;
    for (auto& s : g_seen)
        if (s.hwnd == a && (s.message == WM_MOUSEMOVE || s.message == WM_LBUTTONUP))
            moves.push_back(s);
    ASSERT_EQ(moves.size(), 2u);
    // The window's left and top are both 100, so the screen point 320, 120 becomes 320 - 100 = 220
    // and 120 - 100 = 20.
    EXPECT_EQ(GET_X_LPARAM(moves[0].lParam), 220);  // a's client coordinates, beyond its width
    EXPECT_EQ(GET_Y_LPARAM(moves[0].lParam), 20);
    EXPECT_EQ(GetCapture(), a);
    ReleaseCapture();
    EXPECT_EQ(GetCapture(), nullptr);
    plat::InjectMouseMove(POINT{321, 121});
    Pump();
    EXPECT_EQ(MessagesOf(b).back(), UINT(WM_MOUSEMOVE));
}

TEST_F(WindowTest, ActivationAndFocusMessagesInWindowsOrder) {
    HWND a = Make(u"TestPlain", 0, 0, 50, 50);
    HWND b = Make(u"TestPlain", 100, 0, 50, 50);
    Pump();
    SetActiveWindow(a);
    Pump();
    g_seen.clear();
    // There is no Pump between this call and the check: the four messages must be sent while
    // SetActiveWindow runs, not queued for later.
    SetActiveWindow(b);
    std::vector<std::pair<HWND, UINT>> order;
    for (auto& s : g_seen)
        order.push_back({s.hwnd, s.message});
    std::vector<std::pair<HWND, UINT>> expected = {
        {a, WM_ACTIVATE}, {b, WM_ACTIVATE}, {a, WM_KILLFOCUS}, {b, WM_SETFOCUS}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(LOWORD(g_seen[0].wParam), WA_INACTIVE);
    EXPECT_EQ(LOWORD(g_seen[1].wParam), WA_ACTIVE);
    EXPECT_EQ(GetActiveWindow(), b);
    EXPECT_EQ(GetFocus(), b);
    EXPECT_EQ(GetForegroundWindow(), b);
}

TEST_F(WindowTest, AClickActivatesUnlessTheWindowSaysNoActivate) {
    HWND a = Make(u"TestPlain", 0, 0, 50, 50);
    HWND b = Make(u"TestPlain", 100, 0, 50, 50);
    SetActiveWindow(a);
    Pump();
    plat::InjectMouseButton(0, true, POINT{110, 10});
    plat::InjectMouseButton(0, false, POINT{110, 10});
    Pump();
    EXPECT_EQ(GetActiveWindow(), b);

    g_mouseActivateAnswer = MA_NOACTIVATE;
    // Window a is inactive at this point, so the press asks it through WM_MOUSEACTIVATE and the
    // new answer leaves b active.
    plat::InjectMouseButton(0, true, POINT{10, 10});
    plat::InjectMouseButton(0, false, POINT{10, 10});
    Pump();
    EXPECT_EQ(GetActiveWindow(), b);
    EXPECT_EQ(MessagesOf(a).back(), UINT(WM_LBUTTONUP));  // the click itself still arrives
}

// A window that appears under a pointer that does not move, or a pointer that jumps to a press,
// hears of the pointer before the press: a control that lights on the move then takes the press.
TEST_F(WindowTest, APressWhereNoMoveWentBeforeComesAfterAMoveThere) {
    // The pointer comes to rest here before the window exists, so the window has heard of no move
    // when the first press arrives.
    plat::InjectMouseMove(POINT{30, 30});
    Pump();
    HWND a = Make(u"TestPlain", 0, 0, 100, 100);
    Pump();
    g_seen.clear();
    plat::InjectMouseButton(0, true, POINT{30, 30});
    plat::InjectMouseButton(0, false, POINT{30, 30});
    plat::InjectMouseButton(0, true, POINT{60, 40});
    plat::InjectMouseButton(0, false, POINT{60, 40});
    // This third press is at the same point as the one before, so no move goes ahead of it. It
    // arrives as WM_LBUTTONDOWN and not as a double click because TestPlain lacks CS_DBLCLKS.
    plat::InjectMouseButton(0, true, POINT{60, 40});
    Pump();
    std::vector<UINT> mouse;
    for (UINT m : MessagesOf(a))
        if (m >= WM_MOUSEFIRST && m <= WM_MOUSELAST)
            mouse.push_back(m);
    EXPECT_EQ(mouse, (std::vector<UINT>{WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEMOVE,
                                        WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN}));
    EXPECT_EQ(GET_X_LPARAM(g_seen.back().lParam), 60);
    // The move comes before the button goes down.
    for (const Seen& s : g_seen) {
        if (s.message == WM_MOUSEMOVE) {
            EXPECT_EQ(s.wParam & MK_LBUTTON, 0u);
        }
    }
}

TEST_F(WindowTest, HidingTheActivePopupHandsActivationToItsOwner) {
    HWND main = Make(u"TestPlain", 0, 0, 200, 200);
    // As a WS_POPUP window it is owned by main, not a child of it, and so can be active in its own
    // right.
    HWND popup = Make(u"TestPlain", 10, 10, 50, 50, WS_POPUP | WS_VISIBLE, main);
    SetActiveWindow(popup);
    Pump();
    g_seen.clear();
    // Hiding acts at once, without a Pump. WM_SHOWWINDOW has to reach the popup before the
    // messages that take activation and focus away.
    ShowWindow(popup, SW_HIDE);
    EXPECT_EQ(GetActiveWindow(), main);
    EXPECT_EQ(GetFocus(), main);
    EXPECT_FALSE(IsWindowVisible(popup));
    EXPECT_EQ(MessagesOf(popup).front(), UINT(WM_SHOWWINDOW));
}

TEST_F(WindowTest, LeaveTrackingFiresOncePerArming) {
    HWND a = Make(u"TestPlain", 0, 0, 50, 50);
    plat::InjectMouseMove(POINT{10, 10});
    Pump();
    TRACKMOUSEEVENT t = {sizeof t, TME_LEAVE, a, 0};
    ASSERT_TRUE(TrackMouseEvent(&t));
    plat::InjectMouseMove(POINT{20, 20});  // still inside
    // This move sends the leave and uses up the request, so the move to 90, 90 adds no second one.
    plat::InjectMouseMove(POINT{80, 80});  // out
    plat::InjectMouseMove(POINT{90, 90});
    Pump();
    auto seen = MessagesOf(a);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), UINT(WM_MOUSELEAVE)), 1);

    // Armed while the pointer is elsewhere: the leave comes at once.
    g_seen.clear();
    // The same structure arms tracking again, with the pointer now at 90, 90 and the window ending
    // at 50, 50.
    ASSERT_TRUE(TrackMouseEvent(&t));
    Pump();
    EXPECT_EQ(MessagesOf(a), std::vector<UINT>{WM_MOUSELEAVE});
}

TEST_F(WindowTest, CapturedWindowGetsItsLeaveWhenItLetsGo) {
    HWND a = Make(u"TestPlain", 0, 0, 50, 50);
    plat::InjectMouseMove(POINT{10, 10});
    Pump();
    TRACKMOUSEEVENT t = {sizeof t, TME_LEAVE, a, 0};
    TrackMouseEvent(&t);
    SetCapture(a);
    // The pointer is outside, but the capture holds the leave back. The request stays armed, and
    // ReleaseCapture below brings the leave without any further move.
    plat::InjectMouseMove(POINT{80, 80});
    Pump();
    auto seen = MessagesOf(a);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), UINT(WM_MOUSELEAVE)), 0);
    ReleaseCapture();
    Pump();
    seen = MessagesOf(a);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), UINT(WM_MOUSELEAVE)), 1);
}

TEST_F(WindowTest, DoubleClicks) {
    struct Case {
        const char16_t* cls;
        uint64_t gapMs;
        int dx;
        std::vector<UINT> expected;
    };
    // The first case meets every condition for a double click. Each of the others breaks one: a
    // class without CS_DBLCLKS, a gap of 600 ms that is too long, and a second press 5 pixels away
    // that is too far.
    const Case cases[] = {
        {u"TestDbl", 100, 0, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}},
        {u"TestPlain", 100, 0, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}},
        {u"TestDbl", 600, 0, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}},
        {u"TestDbl", 100, 5, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}},
    };
    for (const auto& c : cases) {
        HWND a = Make(c.cls, 0, 0, 50, 50);
        SetActiveWindow(a);
        Pump();
        g_seen.clear();
        plat::InjectMouseButton(0, true, POINT{10, 10});
        plat::InjectMouseButton(0, false, POINT{10, 10});
        // Only the virtual clock moves, so the gap is exact and the test does not wait.
        plat::AdvanceVirtualTime(c.gapMs);
        plat::InjectMouseButton(0, true, POINT{10 + c.dx, 10});
        plat::InjectMouseButton(0, false, POINT{10 + c.dx, 10});
        Pump();
        // Moves are left out because a press at a new place brings one with it, as in the case
        // with dx = 5, and the expected lists name buttons only.
        std::vector<UINT> buttons;
        for (UINT m : MessagesOf(a))
            if (m != WM_MOUSEMOVE)
                buttons.push_back(m);
        EXPECT_EQ(buttons, c.expected) << c.gapMs << " " << c.dx;
        // The next case puts its window at the same place, so this one must be gone for the clicks
        // to reach the new one.
        DestroyWindow(a);
    }
}

TEST_F(WindowTest, MessagesQueuedForADestroyedWindowAreDropped) {
    HWND a = Make(u"TestPlain", 0, 0, 50, 50);
    HWND b = Make(u"TestPlain", 100, 0, 50, 50);
    Pump();
    g_seen.clear();
    int control = 0;
    // The message carries a pointer, as a control's notification may. Delivered after the window's
    // destruction, it could lead the procedure to an object that no longer exists, so it must be
    // dropped with the window.
    PostMessageW(a, 2025, reinterpret_cast<WPARAM>(&control), 0);
    PostMessageW(b, 2026, reinterpret_cast<WPARAM>(&control), 0);
    plat::InjectMouseMove(POINT{10, 10});
    SetTimer(a, 7, 10, nullptr);
    DestroyWindow(a);
    plat::AdvanceVirtualTime(50);
    Pump();
    // Both messages come from DestroyWindow itself. The posted message and the pointer move were
    // still queued at that moment and do not arrive.
    EXPECT_EQ(MessagesOf(a), (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_EQ(MessagesOf(b), std::vector<UINT>{2026});
    EXPECT_FALSE(IsWindow(a));
}

TEST_F(WindowTest, DestroyOrderParentsThenChildrenAndOwnedWindowsFirst) {
    HWND parent = Make(u"TestPlain", 0, 0, 100, 100);
    HWND child = Make(u"TestPlain", 10, 10, 20, 20, WS_CHILD | WS_VISIBLE, parent);
    HWND owned = Make(u"TestPlain", 200, 0, 20, 20, WS_POPUP | WS_VISIBLE, parent);
    Pump();
    g_seen.clear();
    DestroyWindow(parent);
    std::vector<std::pair<HWND, UINT>> order;
    for (auto& s : g_seen)
        if (s.message == WM_DESTROY || s.message == WM_NCDESTROY)
            order.push_back({s.hwnd, s.message});
    // The owned window goes completely before its owner hears anything. The child's two messages
    // then fall between the parent's two, so child windows still exist while the parent handles
    // WM_DESTROY and are gone by its WM_NCDESTROY.
    std::vector<std::pair<HWND, UINT>> expected = {{owned, WM_DESTROY},   {owned, WM_NCDESTROY},
                                                   {parent, WM_DESTROY},  {child, WM_DESTROY},
                                                   {child, WM_NCDESTROY}, {parent, WM_NCDESTROY}};
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(IsWindow(owned));
}

TEST_F(WindowTest, ChildCoordinatesAndHitTesting) {
    HWND parent = Make(u"TestPlain", 100, 50, 200, 200);
    HWND child = Make(u"TestPlain", 10, 20, 30, 30, WS_CHILD | WS_VISIBLE, parent);
    RECT r;
    ASSERT_TRUE(GetWindowRect(child, &r));
    // The child sits at 10, 20 inside a parent at 100, 50, which gives 110, 70 on the screen. The
    // point 115, 75 is therefore 5, 5 in the child's own coordinates.
    EXPECT_EQ(r.left, 110);
    EXPECT_EQ(r.top, 70);
    POINT p = {115, 75};
    ScreenToClient(child, &p);
    EXPECT_EQ(p.x, 5);
    EXPECT_EQ(p.y, 5);
    EXPECT_EQ(WindowFromPoint(POINT{115, 75}), child);
    EXPECT_EQ(WindowFromPoint(POINT{105, 55}), parent);
    EXPECT_EQ(WindowFromPoint(POINT{5, 5}), nullptr);
    EnableWindow(parent, FALSE);
    g_seen.clear();
    plat::InjectMouseButton(0, true, POINT{115, 75});
    plat::InjectMouseButton(0, false, POINT{115, 75});
    Pump();
    // A disabled parent blocks its children's input.
    for (UINT m : MessagesOf(child))
        EXPECT_FALSE(m >= WM_MOUSEFIRST && m <= WM_MOUSELAST) << m;
}

TEST_F(WindowTest, PaintComesForInvalidPlainWindowsOnly) {
    HWND plain = Make(u"TestPlain", 0, 0, 50, 50);
    HWND layered =
        Make(u"TestPlain", 100, 0, 50, 50, WS_POPUP | WS_VISIBLE, nullptr, WS_EX_LAYERED);
    // Newly shown windows may need painting, so this clears that first round and the count below
    // starts from valid windows.
    Pump();
    g_seen.clear();
    InvalidateRect(plain, nullptr, TRUE);
    InvalidateRect(layered, nullptr, TRUE);
    Pump();
    EXPECT_EQ(MessagesOf(plain), std::vector<UINT>{WM_PAINT});
    // A layered window shows the frame it is handed through UpdateLayeredWindow or
    // plat::SetLayeredFrame, so invalidating it brings no WM_PAINT.
    EXPECT_TRUE(MessagesOf(layered).empty());
    Pump();
    EXPECT_EQ(MessagesOf(plain).size(), 1u);  // validated, so no second one
}

TEST_F(WindowTest, KeysGoToTheFocusWindowAndTranslateToCharacters) {
    HWND a = Make(u"TestPlain", 0, 0, 50, 50);
    SetFocus(a);
    Pump();
    g_seen.clear();
    plat::InjectKey('A', true);
    plat::InjectKey('A', false);
    plat::InjectKey(VK_SHIFT, true);
    plat::InjectKey('B', true);
    plat::InjectKey('B', false);
    plat::InjectKey(VK_SHIFT, false);
    // Text given with the key replaces what the key would produce, so X types é. It is not
    // released, which is why GetKeyState reports its high bit at the end.
    plat::InjectKey('X', true, u"\u00e9");
    Pump();
    std::u16string typed;
    for (auto& s : g_seen)
        if (s.message == WM_CHAR)
            typed.push_back(char16_t(s.wParam));
    EXPECT_EQ(typed, u"aB\u00e9");
    EXPECT_TRUE(GetKeyState('X') & 0x8000);
}

TEST_F(WindowTest, ClipboardRoundTripAndOpenRules) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    const std::u16string text = u"Grüße";
    // The size is in bytes and includes the terminator: five characters and the zero take (5 + 1)
    // * 2 = 12.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * 2);
    auto* p = static_cast<char16_t*>(GlobalLock(block));
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = 0;
    GlobalUnlock(block);
    // On success the clipboard owns the block, so the test does not free it. The refused block
    // below stays the test's own and is freed.
    EXPECT_TRUE(SetClipboardData(CF_UNICODETEXT, block));
    HGLOBAL narrow = GlobalAlloc(0, 4);
    EXPECT_FALSE(SetClipboardData(CF_TEXT, narrow));
    GlobalFree(narrow);
    ASSERT_TRUE(CloseClipboard());
    EXPECT_FALSE(GetClipboardData(CF_UNICODETEXT));  // closed
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    ASSERT_TRUE(OpenClipboard(nullptr));
    // This handle belongs to the clipboard: it is locked, read and unlocked, but not freed.
    HANDLE got = GetClipboardData(CF_UNICODETEXT);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::u16string(static_cast<char16_t*>(GlobalLock(got))), text);
    GlobalUnlock(got);
    CloseClipboard();
}

TEST_F(WindowTest, MessageBoxIsRecordedAndAnswers) {
    // The records are kept outside the fixture, so earlier ones are taken out first to make the
    // count of one hold.
    plat::TakeMessageBoxRecords();
    plat::SetMessageBoxAnswer(IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, u"Failed to find language resource!", nullptr, MB_YESNO), IDNO);
    auto records = plat::TakeMessageBoxRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, u"Failed to find language resource!");
    // SetUp does not reset the answer, so the test puts it to IDOK itself for those that follow.
    plat::SetMessageBoxAnswer(IDOK);
}

TEST_F(WindowTest, LayeredFrameCarriesTheConstantAlpha) {
    HWND a = Make(u"TestPlain", 0, 0, 2, 1, WS_POPUP | WS_VISIBLE, nullptr, WS_EX_LAYERED);
    std::vector<uint32_t> src = {0xFFFF0000u, 0x80008000u};
    POINT at = {40, 30};
    SIZE size = {2, 1};
    // The 8 is the length of a row in bytes, two pixels of four. The call also moves the window to
    // 40, 30, which the last checks confirm.
    ASSERT_TRUE(plat::SetLayeredFrame(a, &at, &size, src.data(), 8, 127));
    std::vector<uint32_t> frame;
    int w = 0, h = 0;
    ASSERT_TRUE(plat::ReadWindowFrame(a, &frame, &w, &h));
    // The source colours are already multiplied by their alpha, so all four channels scale by
    // 127/255. 0xFF becomes 127, or 0x7F; 0x80 gives 128 * 127 / 255 = 63.75, which must round to
    // 64, or 0x40, where cutting off would leave 0x3F.
    EXPECT_EQ(frame[0], 0x7F7F0000u);
    EXPECT_EQ(frame[1], 0x40004000u);
    RECT r;
    GetWindowRect(a, &r);
    EXPECT_EQ(r.left, 40);
    EXPECT_EQ(r.top, 30);
}

}  // namespace

namespace {

// BeginPaint also validates the window, so this procedure needs no ValidateRect to keep Pump from
// looping. The brush is deleted once FillRect is done with it.
LRESULT CALLBACK PaintingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        HBRUSH brush = CreateSolidBrush(RGB(0x10, 0x80, 0xF0));
        FillRect(dc, &ps.rcPaint, brush);
        DeleteObject(brush);
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(WindowTest, PaintedAndLayeredWindowsShowWhatTheirDCsHold) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PaintingProc;
    wc.lpszClassName = u"TestPainting";
    RegisterClassExW(&wc);
    HWND plain = Make(u"TestPainting", 0, 0, 4, 4);
    Pump();
    std::vector<uint32_t> frame;
    int w = 0, h = 0;
    ASSERT_TRUE(plat::ReadWindowFrame(plain, &frame, &w, &h));
    // In a frame 4 pixels wide, index 5 is the second pixel of the second row. RGB() keeps red in
    // its lowest byte while the frame has it above green and blue, so the bytes 0x10, 0x80, 0xF0
    // read in that order after an opaque alpha.
    EXPECT_EQ(frame[5], 0xFF1080F0u);

    // A layered window gets the memory DC's pixels with the constant alpha applied.
    HWND layered = Make(u"TestPlain", 0, 0, 4, 4, WS_POPUP | WS_VISIBLE, nullptr, WS_EX_LAYERED);
    HDC memory = CreateCompatibleDC(nullptr);
    BITMAPINFO info = {};
    // A positive height means the rows are stored from the bottom up; filling all 16 pixels with
    // one colour makes the row order irrelevant here.
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, 4, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, dib);
    std::fill_n(static_cast<uint32_t*>(bits), 16, 0xFFFF0000u);
    POINT to = {50, 60}, from = {0, 0};
    SIZE size = {4, 4};
    // The alpha works out in whole numbers as 50 * 255 / 100 = 127, so opaque red 0xFFFF0000 comes
    // out as 0x7F7F0000.
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, (100 - 50) * 255 / 100, AC_SRC_ALPHA};
    ASSERT_TRUE(
        UpdateLayeredWindow(layered, nullptr, &to, &size, memory, &from, 0, &blend, ULW_ALPHA));
    ASSERT_TRUE(plat::ReadWindowFrame(layered, &frame, &w, &h));
    EXPECT_EQ(frame[0], 0x7F7F0000u);
    // The bitmap must be out of the DC before it is deleted, so the old one is selected back
    // first.
    SelectObject(memory, old);
    DeleteObject(dib);
    DeleteDC(memory);
}

}  // namespace
