// Windows on a real X server (a virtual one the test starts): a layered window's frame reaches
// the server with its alpha, sits where it was put, and a synthetic click comes back as window
// messages.
// gtest first: Xlib's macros (None, Bool) would break its declarations.
#include <gtest/gtest.h>

#include "platform/testing/drawing_environment.h"
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/testing/xvfb_server.h"
#include "platform/win32user/window_state.h"
#include "platform/win32user/windows.h"

// The message box draws text: the font libraries' process-wide caches are expected at exit.
TOLVAN_DRAWING_TEST_ENVIRONMENT();

namespace {

std::vector<UINT> g_messages;

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP)
        g_messages.push_back(msg);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Runs messages until the predicate holds or about two seconds have passed on a real clock.
template <typename Pred>
bool PumpUntil(Pred done) {
    for (int i = 0; i < 400 && !done(); ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (!done())
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return done();
}

TEST(X11Window, LayeredFrameIsShownAndAClickComesBack) {
    std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(plat::SelectWindowBackend("x11"));
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = u"X11Probe";
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(WS_EX_LAYERED, u"X11Probe", u"probe", WS_POPUP, 100, 80, 40, 30,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(hwnd);
    std::vector<uint32_t> pixels(40 * 30, 0xFF2040C0u);
    POINT at = {100, 80};
    SIZE size = {40, 30};
    ASSERT_TRUE(plat::SetLayeredFrame(hwnd, &at, &size, pixels.data(), 40 * 4, 255));
    ShowWindow(hwnd, SW_SHOW);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    Window root = DefaultRootWindow(d);
    // The root's pixel at the window's middle shows the frame once the server has it.
    uint32_t seen = 0;
    ASSERT_TRUE(PumpUntil([&] {
        XSync(d, False);
        XImage* image = XGetImage(d, root, 120, 95, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return false;
        seen = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
        XDestroyImage(image);
        return seen == 0x2040C0u;
    })) << std::hex
        << seen;

    XTestFakeMotionEvent(d, -1, 110, 90, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(PumpUntil([&] { return g_messages.size() >= 2; }));
    EXPECT_EQ(g_messages, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
    EXPECT_EQ(GetActiveWindow(), hwnd);
    XCloseDisplay(d);
    DestroyWindow(hwnd);
    plat::SelectWindowBackend("headless");
}

// Another program's side of the clipboard: it asks for the CLIPBOARD selection as UTF-8, or
// owns it and answers requests.
class CForeignClipboard {
public:
    CForeignClipboard() : d_(XOpenDisplay(nullptr)) {
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        utf8_ = XInternAtom(d_, "UTF8_STRING", False);
        property_ = XInternAtom(d_, "FOREIGN_PASTE", False);
    }
    ~CForeignClipboard() {
        stop_ = true;
        if (server_.joinable())
            server_.join();
        XCloseDisplay(d_);
    }
    // What the owner gives as UTF-8; empty after five seconds without an answer.
    std::string Paste() {
        XConvertSelection(d_, clipboard_, utf8_, property_, w_, CurrentTime);
        XFlush(d_);
        XEvent e;
        for (int i = 0; i < 1000; ++i) {
            if (XCheckTypedWindowEvent(d_, w_, SelectionNotify, &e)) {
                if (e.xselection.property == 0)
                    return "";
                Atom type;
                int format;
                unsigned long n, after;
                unsigned char* data = nullptr;
                XGetWindowProperty(d_, w_, property_, 0, 1 << 16, True, AnyPropertyType, &type,
                                   &format, &n, &after, &data);
                std::string text(reinterpret_cast<char*>(data), n);
                XFree(data);
                return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "";
    }
    // Takes the selection and answers requests for it on a thread of its own.
    void Own(const std::string& text) {
        XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
        XSync(d_, False);  // the server knows the new owner before the panel asks
        server_ = std::thread([this, text] {
            while (!stop_) {
                XEvent e;
                if (!XCheckTypedWindowEvent(d_, w_, SelectionRequest, &e)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                XSelectionEvent reply = {};
                reply.type = SelectionNotify;
                reply.requestor = e.xselectionrequest.requestor;
                reply.selection = e.xselectionrequest.selection;
                reply.target = e.xselectionrequest.target;
                reply.property = e.xselectionrequest.property;
                XChangeProperty(d_, reply.requestor, reply.property, utf8_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()),
                                int(text.size()));
                XSendEvent(d_, reply.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
                XFlush(d_);
            }
        });
    }

private:
    Display* d_;
    Window w_;
    Atom clipboard_, utf8_, property_;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

TEST(X11Window, ClipboardGoesBothWaysWithOtherPrograms) {
    std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(plat::SelectWindowBackend("x11"));
    const std::u16string ours = u"Gr\u00fc\u00dfe";
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (ours.size() + 1) * 2);
    auto* p = static_cast<char16_t*>(GlobalLock(block));
    std::copy(ours.begin(), ours.end(), p);
    p[ours.size()] = 0;
    GlobalUnlock(block);
    SetClipboardData(CF_UNICODETEXT, block);
    CloseClipboard();

    CForeignClipboard other;
    EXPECT_EQ(other.Paste(),
              "Gr\xc3\xbc\xc3\x9f"
              "e");

    other.Own("from outside");
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE got = GetClipboardData(CF_UNICODETEXT);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::u16string(static_cast<char16_t*>(GlobalLock(got))), u"from outside");
    GlobalUnlock(got);
    CloseClipboard();
    plat::SelectWindowBackend("headless");
}

TEST(X11Window, MessageBoxIsAModalWindowThatEnterAnswers) {
    std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(plat::SelectWindowBackend("x11"));
    // A second thread presses Enter until the box has answered: the key reaches the box once
    // the server has given it the focus (bounded: five seconds).
    std::atomic<bool> answered{false};
    std::thread presser([&answered] {
        Display* d = XOpenDisplay(nullptr);
        KeyCode enter = XKeysymToKeycode(d, XK_Return);
        for (int i = 0; i < 50 && !answered; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!FindWindowW(u"TolvanMessageBox", u"Question"))
                continue;
            XTestFakeKeyEvent(d, enter, True, CurrentTime);
            XTestFakeKeyEvent(d, enter, False, CurrentTime);
            XSync(d, False);
        }
        XCloseDisplay(d);
    });
    int answer = MessageBoxW(nullptr, u"Apply the profile?", u"Question", MB_YESNO);
    answered = true;
    presser.join();
    EXPECT_EQ(answer, IDYES);
    EXPECT_FALSE(FindWindowW(u"TolvanMessageBox", nullptr));
    plat::TakeMessageBoxRecords();
    plat::SelectWindowBackend("headless");
}

}  // namespace
