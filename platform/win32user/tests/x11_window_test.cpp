// Windows on a real X server (a virtual one the test starts): a layered window's frame reaches
// the server with its alpha, sits where it was put, stays above the window that owns it, and a
// synthetic click comes back as window messages.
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
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/window_class.h"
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

constexpr uint32_t kBlue = 0x2040C0u;

// A shown layered window of 40 x 30 at (100, 80) in the program's pixels, all blue; its frame is
// given in the display's pixels, `scale` of them to the program's.
HWND ShowBlueWindow(int scale) {
    if (!plat_test::EnsureWindowClass(u"X11Probe", Proc))
        return nullptr;
    HWND hwnd = CreateWindowExW(WS_EX_LAYERED, u"X11Probe", u"probe", WS_POPUP, 100, 80, 40, 30,
                                nullptr, nullptr, nullptr, nullptr);
    if (!hwnd)
        return nullptr;
    std::vector<uint32_t> pixels(size_t(40 * scale) * size_t(30 * scale), 0xFF000000u | kBlue);
    POINT at = {100, 80};
    SIZE size = {40, 30};
    if (!plat::SetLayeredFrame(hwnd, &at, &size, pixels.data(), 40 * scale * 4, 255))
        return nullptr;
    ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

// The colour the server shows at a point of the screen.
uint32_t RootColourAt(Display* d, int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    const uint32_t seen = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
    XDestroyImage(image);
    return seen;
}

TEST(X11Window, LayeredFrameIsShownAndAClickComesBack) {
    std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(plat::SelectWindowBackend("x11"));
    HWND hwnd = ShowBlueWindow(1);
    ASSERT_TRUE(hwnd);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    // The root's pixel at the window's middle shows the frame once the server has it.
    uint32_t seen = 0;
    ASSERT_TRUE(PumpUntil([&] {
        XSync(d, False);
        seen = RootColourAt(d, 120, 95);
        return seen == kBlue;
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

// The state of the program's X window of that title: IsViewable, IsUnmapped; -1 when there is
// none.
int MapStateOf(Display* d, const std::string& title) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int state = -1;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count))
        return state;
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    for (unsigned i = 0; i < count && state < 0; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* name = nullptr;
        if (XGetWindowProperty(d, children[i], netName, 0, 256, False, utf8, &type, &format, &items,
                               &left, &name) == Success &&
            name != nullptr && title == std::string(reinterpret_cast<char*>(name), items)) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(d, children[i], &attributes))
                state = attributes.map_state;
        }
        if (name)
            XFree(name);
    }
    if (children)
        XFree(children);
    return state;
}

// A layered window is shown with its first frame: shown before the program has given it one (a
// dialog shown while its page is still being drawn), the server does not show it at all, rather
// than a black rectangle, until the frame comes.
TEST(X11Window, ALayeredWindowShownBeforeItsFirstFrameAppearsWithIt) {
    std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(plat::SelectWindowBackend("x11"));
    ASSERT_TRUE(plat_test::EnsureWindowClass(u"X11Probe", Proc));
    HWND hwnd = CreateWindowExW(WS_EX_LAYERED, u"X11Probe", u"late frame", WS_POPUP, 300, 200, 40,
                                30, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(hwnd);
    ShowWindow(hwnd, SW_SHOW);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    PumpUntil([] { return false; });
    XSync(d, False);
    EXPECT_EQ(MapStateOf(d, "late frame"), IsUnmapped);

    std::vector<uint32_t> pixels(40 * 30, 0xFF000000u | kBlue);
    POINT at = {300, 200};
    SIZE size = {40, 30};
    ASSERT_TRUE(plat::SetLayeredFrame(hwnd, &at, &size, pixels.data(), 40 * 4, 255));
    EXPECT_TRUE(PumpUntil([&] {
        XSync(d, False);
        return MapStateOf(d, "late frame") == IsViewable && RootColourAt(d, 320, 215) == kBlue;
    }));
    XCloseDisplay(d);
    DestroyWindow(hwnd);
    plat::SelectWindowBackend("headless");
}

// A window shows above the window that owns it, whichever of the two the server shows first: an
// owner whose first frame comes after its owned window opened (a main window still being drawn
// when its dialog opens) does not cover that window, nor does the owner raised later.
TEST(X11Window, AnOwnedWindowStaysAboveAnOwnerThatAppearsOrComesForwardLater) {
    std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(plat::SelectWindowBackend("x11"));
    ASSERT_TRUE(plat_test::EnsureWindowClass(u"X11Probe", Proc));
    HWND owner = CreateWindowExW(WS_EX_LAYERED, u"X11Probe", u"owner", WS_POPUP, 400, 300, 200, 150,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(owner);
    ShowWindow(owner, SW_SHOW);
    HWND owned = CreateWindowExW(WS_EX_LAYERED, u"X11Probe", u"owned", WS_POPUP, 450, 350, 40, 30,
                                 owner, nullptr, nullptr, nullptr);
    ASSERT_TRUE(owned);
    std::vector<uint32_t> blue(40 * 30, 0xFF000000u | kBlue);
    POINT at = {450, 350};
    SIZE size = {40, 30};
    ASSERT_TRUE(plat::SetLayeredFrame(owned, &at, &size, blue.data(), 40 * 4, 255));
    ShowWindow(owned, SW_SHOWNA);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    EXPECT_TRUE(PumpUntil([&] {
        XSync(d, False);
        return RootColourAt(d, 470, 365) == kBlue;
    }));

    constexpr uint32_t kRed = 0xC02020u;
    std::vector<uint32_t> red(200 * 150, 0xFF000000u | kRed);
    POINT ownerAt = {400, 300};
    SIZE ownerSize = {200, 150};
    ASSERT_TRUE(plat::SetLayeredFrame(owner, &ownerAt, &ownerSize, red.data(), 200 * 4, 255));
    EXPECT_TRUE(PumpUntil([&] {
        XSync(d, False);
        return RootColourAt(d, 410, 310) == kRed;
    }));
    XSync(d, False);
    EXPECT_EQ(RootColourAt(d, 470, 365), kBlue) << "the owner's first frame covers its window";

    SetWindowPos(owner, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    PumpUntil([] { return false; });
    XSync(d, False);
    EXPECT_EQ(RootColourAt(d, 470, 365), kBlue) << "the owner brought forward covers its window";
    XCloseDisplay(d);
    DestroyWindow(owned);
    DestroyWindow(owner);
    plat::SelectWindowBackend("headless");
}

// On a desktop set to twice the resolution (GDK_SCALE=2, as a 192-dpi desktop gives it), the
// program still counts in its own pixels while its window is twice the size on the server: a
// window of 40 x 30 at (100, 80) covers 80 x 60 from (200, 160) there, the pixels it shows fill
// that area, a click on the server comes back at the program's point, and the screen it is told
// of is half the server's.
TEST(X11Window, AtTwiceTheResolutionTheWindowIsTwiceItsSizeOnTheServer) {
    std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    setenv("GDK_SCALE", "2", 1);
    const bool selected = plat::SelectWindowBackend("x11");
    unsetenv("GDK_SCALE");
    ASSERT_TRUE(selected);
    if (plat::DisplayScale() != 2.0) {
        plat::SelectWindowBackend("headless");
        GTEST_SKIP() << "this process met the X server before, at another resolution";
    }
    g_messages.clear();
    HWND hwnd = ShowBlueWindow(2);
    ASSERT_TRUE(hwnd);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), DisplayWidth(d, DefaultScreen(d)) / 2);
    // The frame reaches the server over the whole doubled area and no further.
    ASSERT_TRUE(PumpUntil([&] {
        XSync(d, False);
        return RootColourAt(d, 279, 219) == kBlue;
    }));
    EXPECT_EQ(RootColourAt(d, 200, 160), kBlue);
    EXPECT_NE(RootColourAt(d, 280, 220), kBlue);
    EXPECT_NE(RootColourAt(d, 199, 159), kBlue);
    RECT placed;
    GetWindowRect(hwnd, &placed);
    EXPECT_EQ(placed.left, 100);
    EXPECT_EQ(placed.right - placed.left, 40);

    XTestFakeMotionEvent(d, -1, 260, 200, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(PumpUntil([&] { return g_messages.size() >= 2; }));
    POINT cursor = {};
    GetCursorPos(&cursor);
    EXPECT_EQ(cursor.x, 130);
    EXPECT_EQ(cursor.y, 100);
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
