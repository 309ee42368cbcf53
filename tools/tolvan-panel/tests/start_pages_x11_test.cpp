// The panel's start on a real X server against the served machine (`tolvan-sim --serve`, another
// process), at the display's own resolution and at twice it (GDK_SCALE=2): whichever page it was
// last closed on, the main window shows that page drawn whole as soon as the server shows the
// window, and a click made on a window that appeared under a pointer that has not moved since
// reaches the control under it. Screenshots of each start go to the build folder.
// clang-format off
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "panel/pages/main_handler.h"
#include "panel/skin/skin_ctrl.h"
#include "platform/common/utf.h"
#include "platform/gdiplus/device_scale.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "panel/testing/x11_screen.h"
// clang-format on

namespace {

using served_panel::CInstalledMachine;
using served_panel::CRunningPanel;
using served_panel::CServedBinding;
using x11_test::PumpUntil;
using x11_test::Xdotool;

// The pages of the main window's tabs, in the tabs' order.
const char16_t* const kPages[] = {
    u"SpeakerSetting", u"SpeakerVol",    u"SpeakerEQ", u"SpeakerEM",    u"SpeakerVirtual",
    u"SpeakerKaraoke", u"SpeakerOmbrel", u"MicInVol",  u"MicInKaraoke", u"MicInENC"};

// The part of the window the screen shows, in the server's pixels.
struct ScreenPart {
    int left = 0, top = 0, width = 0, height = 0;
};

ScreenPart VisiblePart(Display* d, HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    const double scale = plat::DeviceScale();
    const int screenWidth = DisplayWidth(d, DefaultScreen(d));
    const int screenHeight = DisplayHeight(d, DefaultScreen(d));
    const int left = std::max(0, int(r.left * scale)), top = std::max(0, int(r.top * scale));
    const int right = std::min(screenWidth, int(r.right * scale));
    const int bottom = std::min(screenHeight, int(r.bottom * scale));
    return ScreenPart{left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

// The share of the window's visible pixels that are black: the skin draws none of its faces in
// black (only a two-pixel border), so a window that shows nothing of its drawing is all black.
double BlackShare(Display* d, HWND window) {
    const ScreenPart part = VisiblePart(d, window);
    if (part.width <= 0 || part.height <= 0)
        return 1;
    XSync(d, False);
    XImage* image = XGetImage(d, DefaultRootWindow(d), part.left, part.top, unsigned(part.width),
                              unsigned(part.height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return 1;
    long black = 0;
    for (int y = 0; y < part.height; y += 2)
        for (int x = 0; x < part.width; x += 2)
            black += (XGetPixel(image, x, y) & 0xFFFFFF) == 0 ? 1 : 0;
    XDestroyImage(image);
    return double(black) / (double((part.width + 1) / 2) * double((part.height + 1) / 2));
}

// The test's screen at a resolution of the test's choice, the installed machine served by
// `tolvan-sim --serve` and the binding that reaches it.
class ServedAtResolution {
protected:
    // False (with the reason) when the screen cannot be had at that resolution: there is none,
    // or this process met the server before at another one.
    bool Open(const char* scale, std::string* skip) {
        setenv("GDK_SCALE", scale, 1);
        *skip = plat_test::CXvfbServer::Ensure();
        const bool selected = skip->empty() && plat::SelectWindowBackend("x11");
        unsetenv("GDK_SCALE");
        if (skip->empty() && !selected)
            *skip = "the window layer cannot use the X server";
        else if (skip->empty() && plat::DisplayScale() != std::atof(scale))
            *skip = "this process met the X server before, at another resolution";
        if (!skip->empty())
            return false;
        d = XOpenDisplay(nullptr);
        return d != nullptr;
    }
    // Empty, or what kept the machine from being served.
    std::string Serve() {
        if (const std::string problem = machine.Install(); !problem.empty())
            return problem;
        server = std::make_unique<served_panel::CServedMachine>(machine);
        if (!server->Start() || !PumpUntil([&] { return server->Serving(); }))
            return server->Log();
        bound = std::make_unique<CServedBinding>(machine.folder.Root().string());
        return bound->binding.Initialize() == 1 ? "" : "the binding finds no headset";
    }
    // Stops the server as asked to; its exit status.
    int StopServing() {
        bound.reset();
        return server->Stop(SIGTERM);
    }
    ~ServedAtResolution() {
        bound.reset();
        server.reset();
        if (d != nullptr)
            XCloseDisplay(d);
    }

    Display* d = nullptr;
    CInstalledMachine machine;
    std::unique_ptr<served_panel::CServedMachine> server;
    std::unique_ptr<CServedBinding> bound;
};

class StartPagesOnX11 : public ServedAtResolution, public ::testing::TestWithParam<const char*> {};

TEST_P(StartPagesOnX11, EveryPageItWasLastClosedOnShowsDrawnWholeAtTheStart) {
    std::string skip;
    if (!Open(GetParam(), &skip))
        GTEST_SKIP() << skip;
    ASSERT_EQ(Serve(), "");
    for (const char16_t* page : kPages) {
        const std::string name = plat::U8(page);
        CRunningPanel panel(0);
        ASSERT_TRUE(panel.OpenOn(page)) << name;
        ASSERT_TRUE(PumpUntil([&] { return panel.PageShown(page) != nullptr; })) << name;
        HWND window = panel.dialog.m_hWnd;
        double share = 1;
        EXPECT_TRUE(PumpUntil([&] { return (share = BlackShare(d, window)) < 0.02; }))
            << name << ": " << share * 100 << "% of the window is black";
        const ScreenPart part = VisiblePart(d, window);
        EXPECT_TRUE(x11_test::WriteScreenshot(
            d, part.left, part.top, part.width, part.height,
            served_panel::Shot("start_" + name + "_" + GetParam() + "x.png")));
    }
    EXPECT_EQ(StopServing(), 0) << server->Log();
}

INSTANTIATE_TEST_SUITE_P(Resolutions, StartPagesOnX11, ::testing::Values("1", "2"),
                         [](const auto& info) {
                             return std::string(info.param) == "1" ? "Native" : "Twice";
                         });

class StartPagesOnX11Pointer : public ServedAtResolution, public ::testing::Test {};

// The window appears under a pointer that rests over the Volume tab and is clicked there without
// a move: the click reaches the tab, as it does when the pointer came there moving.
TEST_F(StartPagesOnX11Pointer, AClickOnAWindowThatAppearedUnderAStillPointerReachesItsControl) {
    std::string skip;
    if (!Open("2", &skip))
        GTEST_SKIP() << skip;
    ASSERT_EQ(Serve(), "");
    {
        CRunningPanel panel(0);
        ASSERT_TRUE(panel.languageLoaded);
        panel.app.settings->LastAPOName = u"MicInKaraoke";
        ASSERT_TRUE(panel.dialog.Create(CLumivetDlg::kTemplate, nullptr));
        CMainHandler* main = panel.dialog.MainHandler();
        ASSERT_NE(main, nullptr);
        CxSkinCtrl* tabs = main->FindControl(u"TabAPO");
        ASSERT_NE(tabs, nullptr);
        // The Volume tab is the second of ten equal tabs.
        RECT window, strip;
        GetWindowRect(panel.dialog.m_hWnd, &window);
        tabs->GetRectInHost(&strip);
        const double scale = plat::DeviceScale();
        const int x = int((window.left + strip.left + (strip.right - strip.left) * 3 / 20) * scale);
        const int y = int((window.top + (strip.top + strip.bottom) / 2) * scale);
        ASSERT_TRUE(Xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
        XSync(d, False);
        panel.dialog.CWnd::ShowWindow(SW_SHOW);
        ASSERT_TRUE(PumpUntil([&] { return panel.PageShown(u"MicInKaraoke") != nullptr; }));
        ASSERT_TRUE(PumpUntil([&] { return BlackShare(d, panel.dialog.m_hWnd) < 0.02; }));
        ASSERT_TRUE(Xdotool({"click", "1"}));
        EXPECT_TRUE(PumpUntil([&] { return panel.PageShown(u"SpeakerVol") != nullptr; }))
            << plat::U8(main->currentPageName);
    }
    EXPECT_EQ(StopServing(), 0) << server->Log();
}

}  // namespace
