// Dialogs and windows of the framework on the headless back end: modal loops that nest and end,
// the message filter chain, window objects bound to their handles.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/mfc/afxwin.h"
#include "platform/win32user/windows.h"

namespace {

// Private messages that the tests post to a dialog, so that a step runs from inside its modal loop
// and not during creation.
constexpr UINT kRunInner = WM_USER + 1;
constexpr UINT kEndSelf = WM_USER + 2;

// A dialog whose behaviour each test supplies through callbacks. Usually onInit posts kRunInner,
// the loop in DoModal dispatches it, and onRunInner then acts while the dialog is fully up. The
// filtered and destroyed members record what reached the object.
class CTestDialog : public CDialog {
public:
    using CDialog::CDialog;
    std::function<void(CTestDialog*)> onInit;
    std::function<void(CTestDialog*)> onRunInner;
    std::vector<UINT> filtered;
    bool destroyed = false;

    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (onInit)
            onInit(this);
        return TRUE;
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == kRunInner && onRunInner) {
            onRunInner(this);
            return 0;
        }
        if (message == kEndSelf) {
            // The message's wParam is the modal result, so the poster chooses what DoModal
            // returns.
            EndDialog(int(wParam));
            return 0;
        }
        if (message == WM_DESTROY)
            destroyed = true;
        return CDialog::WindowProc(message, wParam, lParam);
    }
    BOOL PreTranslateMessage(MSG* msg) override {
        // Key presses arrive here through the loop's filter chain, before dispatch, so this list
        // shows that the loop really offered them to the dialog.
        if (msg->message == WM_KEYDOWN)
            filtered.push_back(UINT(msg->wParam));
        return CDialog::PreTranslateMessage(msg);
    }
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(plat::SelectWindowBackend("headless")); }
};

// The inner DoModal runs within a handler of the outer loop. The outer dialog posts its own end
// only after the inner call has returned, which fixes the order in which they end.
TEST_F(DialogTest, NestedModalDialogsEndInsideOut) {
    CTestDialog outer(201);
    CTestDialog inner(201, &outer);
    INT_PTR innerResult = 0;
    BOOL outerEnabledDuringInner = TRUE;
    outer.onInit = [](CTestDialog* d) { d->PostMessage(kRunInner); };
    outer.onRunInner = [&](CTestDialog* d) {
        innerResult = inner.DoModal();
        d->PostMessage(kEndSelf, IDYES);
    };
    inner.onInit = [&](CTestDialog* d) {
        // Read during the inner dialog's creation: DoModal disables the owner before it calls
        // Create.
        outerEnabledDuringInner = outer.IsWindowEnabled();
        EXPECT_EQ(::GetParent(d->m_hWnd), outer.m_hWnd);
        d->PostMessage(kEndSelf, 7);
    };
    EXPECT_EQ(outer.DoModal(), IDYES);
    EXPECT_EQ(innerResult, 7);
    EXPECT_FALSE(outerEnabledDuringInner);
    EXPECT_TRUE(inner.destroyed);
    EXPECT_TRUE(outer.destroyed);
    EXPECT_EQ(outer.m_hWnd, nullptr);
}

// A button of a dialog opened a second dialog box whose owner is another window: the first,
// still enabled, held the mouse for the press and lets it go, so the box gets the clicks.
TEST_F(DialogTest, TheActiveWindowLetsGoOfTheMouseWhenADialogBoxComesUp) {
    CWnd owner;
    ASSERT_TRUE(owner.CreateEx(0, nullptr, u"owner", WS_POPUP, 0, 0, 10, 10, nullptr));
    CTestDialog first(201);
    CTestDialog box(200, &owner);
    // A non-null start value, so the later check for null fails if the box's onInit never ran.
    HWND captureInBox = reinterpret_cast<HWND>(1);
    bool firstEnabledInBox = false;
    first.onInit = [](CTestDialog* d) {
        ::SetActiveWindow(d->m_hWnd);
        ::SetCapture(d->m_hWnd);
        d->PostMessage(kRunInner);
    };
    first.onRunInner = [&](CTestDialog* d) {
        EXPECT_EQ(::GetCapture(), d->m_hWnd);
        box.DoModal();
        d->PostMessage(kEndSelf, IDOK);
    };
    // Runs inside Create, after DoModal has sent WM_CANCELMODE to the active window. Only the
    // box's owner is disabled, so the first dialog must still be enabled here.
    box.onInit = [&](CTestDialog* d) {
        captureInBox = ::GetCapture();
        firstEnabledInBox = first.IsWindowEnabled();
        d->PostMessage(kEndSelf, IDOK);
    };
    EXPECT_EQ(first.DoModal(), IDOK);
    EXPECT_EQ(captureInBox, nullptr);
    EXPECT_TRUE(firstEnabledInBox);
    owner.DestroyWindow();
}

// OnInitDialog runs inside Create, so m_endModal is already set when DoModal decides whether to
// enter its loop; the result given there is still returned.
TEST_F(DialogTest, EndDialogDuringInitSkipsTheLoop) {
    CTestDialog dialog(200);
    dialog.onInit = [](CTestDialog* d) { d->EndDialog(IDCANCEL); };
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
}

// No EndDialog call gives a result here, so DoModal returns the -1 it set at its start. The loop
// stops because the window handle is no longer valid.
TEST_F(DialogTest, DestroyingTheWindowEndsTheModalLoop) {
    CTestDialog dialog(102);
    dialog.onInit = [](CTestDialog* d) { d->PostMessage(kRunInner); };
    dialog.onRunInner = [](CTestDialog* d) { d->DestroyWindow(); };
    EXPECT_EQ(dialog.DoModal(), -1);
    EXPECT_TRUE(dialog.destroyed);
}

// The key is injected while the loop runs and goes to the focused dialog. PreTranslateMessage
// passes it to IsDialogMessageW, which turns it into a command with IDOK or IDCANCEL, and that
// ends the dialog with the same id.
TEST_F(DialogTest, EnterAndEscapeBecomeOkAndCancelThroughTheFilter) {
    struct Case {
        UINT key;
        INT_PTR result;
    };
    for (Case c : {Case{VK_RETURN, IDOK}, Case{VK_ESCAPE, IDCANCEL}}) {
        CTestDialog dialog(201);
        dialog.onInit = [&](CTestDialog* d) { d->PostMessage(kRunInner); };
        dialog.onRunInner = [&](CTestDialog* d) {
            EXPECT_EQ(::GetFocus(), d->m_hWnd);
            plat::InjectKey(c.key, true);
        };
        EXPECT_EQ(dialog.DoModal(), c.result);
        EXPECT_EQ(dialog.filtered, std::vector<UINT>{c.key});
    }
}

// The quit ends the nested loop without a result, hence -1, and WM_QUIT must still be in the queue
// with its code so that the loop outside can end too.
TEST_F(DialogTest, QuitInsideAModalLoopReachesTheOuterLoop) {
    CTestDialog dialog(201);
    dialog.onInit = [](CTestDialog* d) { d->PostMessage(kRunInner); };
    dialog.onRunInner = [](CTestDialog*) { PostQuitMessage(3); };
    EXPECT_EQ(dialog.DoModal(), -1);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(DialogTest, WindowObjectsAreFoundByHandleAndLetGoOnDestruction) {
    CWnd wnd;
    ASSERT_TRUE(wnd.CreateEx(0, nullptr, u"probe", WS_POPUP, 10, 20, 30, 40, nullptr));
    HWND hwnd = wnd.m_hWnd;
    EXPECT_EQ(CWnd::FromHandlePermanent(hwnd), &wnd);
    EXPECT_EQ(CWnd::FromHandle(hwnd), &wnd);
    CRect r;
    wnd.GetWindowRect(&r);
    // The rectangle holds edges, not a size: 10 + 30 = 40 and 20 + 40 = 60.
    EXPECT_EQ(r, CRect(10, 20, 40, 60));
    CDC* dc = wnd.GetDC();
    ASSERT_TRUE(dc);
    dc->FillSolidRect(0, 0, 30, 40, RGB(0, 0, 255));
    EXPECT_EQ(wnd.ReleaseDC(dc), 1);
    std::vector<uint32_t> frame;
    int w = 0, h = 0;
    wnd.ShowWindow(SW_SHOWNA);
    ASSERT_TRUE(plat::ReadWindowFrame(wnd.m_hWnd, &frame, &w, &h));
    // A frame pixel has alpha in the top byte and blue in the lowest, whereas RGB() puts red in
    // the lowest.
    EXPECT_EQ(frame[0], 0xFF0000FFu);
    wnd.SetWindowText(u"renamed");
    EXPECT_EQ(wnd.GetWindowText(), u"renamed");
    wnd.DestroyWindow();
    EXPECT_EQ(wnd.m_hWnd, nullptr);
    EXPECT_EQ(CWnd::FromHandlePermanent(hwnd), nullptr);
}

// A window centred over another stays within the work area: over a window near an edge of the
// screen (a tray popup) it is moved in, and one larger than the area starts at its top-left.
TEST_F(DialogTest, AWindowCentredNearTheScreensEdgeStaysWithinTheWorkArea) {
    plat::SetHeadlessScreen(1280, 800, RECT{0, 0, 1280, 760});
    // The tray case shows the clamp: x is 1040 + (240 - 300) / 2 = 1010, but the window must end
    // by 1280, so it becomes 980; y goes from 600 to 590 in the same way. Off the top-left, x
    // comes to -150 and is raised to 0.
    const struct {
        const char* what;
        RECT owner;
        SIZE size;
        POINT expected;
    } kCases[] = {
        {"in the middle", {440, 280, 840, 480}, {200, 100}, {540, 330}},
        {"at the tray's corner", {1040, 610, 1280, 760}, {300, 170}, {980, 590}},
        {"off the top-left", {-100, -50, 100, 50}, {300, 170}, {0, 0}},
        {"larger than the area", {0, 0, 200, 100}, {1400, 900}, {0, 0}},
    };
    for (const auto& c : kCases) {
        CWnd owner, centred;
        ASSERT_TRUE(owner.CreateEx(0, nullptr, u"owner", WS_POPUP, c.owner.left, c.owner.top,
                                   c.owner.right - c.owner.left, c.owner.bottom - c.owner.top,
                                   nullptr));
        owner.ShowWindow(SW_SHOWNA);
        ASSERT_TRUE(centred.CreateEx(0, nullptr, u"centred", WS_POPUP, 0, 0, c.size.cx, c.size.cy,
                                     nullptr));
        centred.CenterWindow(&owner);
        CRect r;
        centred.GetWindowRect(&r);
        EXPECT_EQ(r.left, c.expected.x) << c.what;
        EXPECT_EQ(r.top, c.expected.y) << c.what;
        centred.DestroyWindow();
        owner.DestroyWindow();
    }
    plat::SetHeadlessScreen(1280, 800, RECT{0, 0, 1280, 760});
}

// Posts the quit from within InitInstance, so Run finds it waiting and returns at once with code
// 5.
class CTestApp : public CWinApp {
public:
    std::vector<const char*> calls;
    BOOL initResult = TRUE;
    BOOL InitInstance() override {
        calls.push_back("init");
        if (initResult)
            PostQuitMessage(5);
        return initResult;
    }
    int ExitInstance() override {
        calls.push_back("exit");
        return CWinApp::ExitInstance();
    }
};

TEST_F(DialogTest, ApplicationRunsInitLoopAndExit) {
    CTestApp app;
    EXPECT_EQ(AfxGetApp(), &app);
    EXPECT_EQ(AfxWinMain(), 5);
    EXPECT_EQ(app.calls, (std::vector<const char*>{"init", "exit"}));
    app.calls.clear();
    app.initResult = FALSE;
    // The first run left 5 here. When InitInstance fails no loop runs to set the code, so
    // ExitInstance would return the old value.
    app.m_exitCode = 0;
    EXPECT_EQ(AfxWinMain(), 0);
    EXPECT_EQ(app.calls, (std::vector<const char*>{"init", "exit"}));
}

}  // namespace
