// The panel on a real X server (a virtual one the test starts), with the skin as it is built and
// installed: the main window shows its tabs and frame, clicks on the tabs switch the pages and
// the close button ends the window; the program itself, with no headset on the machine, shows
// the skinned message box, lets no second instance start, and ends when the box is answered.
// Screenshots go to the build folder for a person to look at. Xlib's macros (None, Bool, Status)
// break the declarations of gtest and GDI+, so Xlib comes last.
// clang-format off
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/panel_subsystems.h"
#include "panel/shell/app_settings.h"
#include "panel/testing/driver_instance_double.h"
#include "panel/testing/temp_folder.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/drawing_environment.h"
#include "platform/testing/xvfb_server.h"
#include "tools/tolvan-panel/panel_install.h"
#include "panel/testing/x11_screen.h"
// clang-format on

TOLVAN_DRAWING_TEST_ENVIRONMENT();

namespace {

using x11_test::PumpUntil;
using x11_test::RootPixel;
using x11_test::Xdotool;

std::string Shot(const char* name) {
    const char* dir = getenv("TOLVAN_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

// Close enough to the colour the skin draws there (a channel may be off by rounding).
bool Near(uint32_t pixel, uint32_t rgb) {
    for (int shift : {0, 8, 16}) {
        const int a = int((pixel >> shift) & 0xFF), b = int((rgb >> shift) & 0xFF);
        if (std::abs(a - b) > 3)
            return false;
    }
    return true;
}

// Colours of the skin's drawings at places the tests look at.
constexpr uint32_t kFrameFill = 0x1B222B;    // the page frame
constexpr uint32_t kTabSelected = 0x1F3A3A;  // a selected tab's face
constexpr uint32_t kTabPlain = 0x1B222B;     // a tab that is not selected
constexpr uint32_t kErrorIcon = 0xE5534B;    // the message box's error sign

TEST(PanelOnX11, MainWindowShowsItsTabsSwitchesPagesByClicksAndCloses) {
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(plat::SelectWindowBackend("x11"));
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);

    TempFolder machine;
    std::shared_ptr<plat::CRegistryStore> store;
    ASSERT_EQ(plat::CRegistryStore::Open((machine.Root() / "registry.db").string(), &store),
              plat::RegResult::Ok);
    plat::SetRegistryStore(store);
    std::string installProblem;
    ASSERT_TRUE(panel_install::InstallProgram(TOLVAN_PANEL_IMAGE, &installProblem))
        << installProblem;
    panel_test::DriverInstanceDouble driver;
    driver.listed = 1;
    {
        CPanelSubsystems subsystems;
        CLumivetApp app(&subsystems);
        app.InitPaths();
        app.settings = std::make_unique<AppSettings>(app, 0x0409);
        app.settings->SystemTray = 0;
        ASSERT_TRUE(app.LoadLanguage(u"en-US"));
        subsystems.CreateMarkupController();
        CLumivetDlg dialog;
        dialog.modeless = 1;
        app.m_pMainWnd = &dialog;
        ASSERT_TRUE(dialog.Create(CLumivetDlg::kTemplate, nullptr));
        dialog.CWnd::ShowWindow(SW_SHOW);
        CMainHandler* main = dialog.MainHandler();
        ASSERT_NE(main, nullptr);
        // The authored skin builds without a problem.
        EXPECT_EQ(plat::Utf16ToUtf8(subsystems.DescribeSkinProblems()), "");

        RECT r;
        GetWindowRect(dialog.m_hWnd, &r);
        EXPECT_EQ(r.right - r.left, 760);
        EXPECT_EQ(r.bottom - r.top, 500);
        // The first tab is selected, the second is not, and the frame is empty.
        auto at = [&](int x, int y) { return RootPixel(d, r.left + x, r.top + y); };
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return Near(at(25, 55), kTabSelected) && Near(at(97, 55), kTabPlain) &&
                   Near(at(300, 300), kFrameFill);
        })) << std::hex
            << at(25, 55) << " " << at(97, 55) << " " << at(300, 300);
        EXPECT_EQ(main->currentPageName, u"SpeakerSetting");
        EXPECT_TRUE(
            x11_test::WriteScreenshot(d, r.left, r.top, 760, 500, Shot("panel_main_window.png")));

        // A click on the second tab shows its page and moves the selection.
        ASSERT_TRUE(Xdotool(
            {"mousemove", std::to_string(r.left + 127), std::to_string(r.top + 67), "click", "1"}));
        EXPECT_TRUE(PumpUntil([&] { return main->currentPageName == u"SpeakerVol"; }));
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return Near(at(97, 55), kTabSelected) && Near(at(25, 55), kTabPlain);
        })) << std::hex
            << at(97, 55) << " " << at(25, 55);
        EXPECT_TRUE(x11_test::WriteScreenshot(d, r.left, r.top, 760, 500,
                                              Shot("panel_main_window_volume.png")));
        ASSERT_TRUE(Xdotool(
            {"mousemove", std::to_string(r.left + 683), std::to_string(r.top + 67), "click", "1"}));
        EXPECT_TRUE(PumpUntil([&] { return main->currentPageName == u"MicInENC"; }));
        EXPECT_EQ(app.settings->LastAPOName, u"MicInENC");

        // The close button ends the window (no tray icon to hide it in).
        ASSERT_TRUE(Xdotool(
            {"mousemove", std::to_string(r.left + 736), std::to_string(r.top + 22), "click", "1"}));
        EXPECT_TRUE(PumpUntil([&] { return IsPanelQuitting(); }));
        dialog.DestroyWindow();
        app.m_pMainWnd = nullptr;
    }
    plat::SetRegistryStore(nullptr);
    XCloseDisplay(d);
}

// A child process of the test, ended by the test if it is still there at the end.
class CChild {
public:
    explicit CChild(const std::vector<std::string>& arguments) {
        std::vector<std::string> copies = arguments;
        std::vector<char*> argv;
        for (auto& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
    }
    ~CChild() {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits on a real clock; true with the exit status when it ended in time.
    bool WaitForEnd(int seconds, int* status) {
        for (int i = 0; i < seconds * 20 && pid > 0 && !ended; ++i) {
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) == pid) {
                ended = true;
                *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            usleep(50000);
        }
        return ended;
    }
    bool Running() { return pid > 0 && !ended && kill(pid, 0) == 0; }

private:
    pid_t pid = -1;
    bool ended = false;
};

TEST(PanelOnX11, WithoutAHeadsetTheProgramTellsSoKeepsOneInstanceAndEnds) {
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ptest::ScratchMachineRoot machine("panel-program");
    setenv("TOLVAN_ROOT", machine.Path().c_str(), 1);
    setenv("TOLVAN_WINDOWS", "x11", 1);
    CChild first({TOLVAN_PANEL_PROGRAM});
    // The message box is centred on the 1024 x 768 screen; its error sign is a red disc with a
    // white cross, sampled beside the cross.
    const int left = (1024 - 360) / 2, top = (768 - 170) / 2;
    EXPECT_TRUE(PumpUntil(
        [&] {
            XSync(d, False);
            return Near(RootPixel(d, left + 30, top + 76), kErrorIcon);
        },
        60))
        << std::hex << RootPixel(d, left + 30, top + 76);
    EXPECT_TRUE(
        x11_test::WriteScreenshot(d, left - 20, top - 20, 400, 210, Shot("panel_no_headset.png")));

    // A second start finds the first one and ends at once.
    CChild second({TOLVAN_PANEL_PROGRAM});
    int status = -1;
    EXPECT_TRUE(second.WaitForEnd(60, &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(first.Running());

    // Answering the box ends the program cleanly.
    ASSERT_TRUE(Xdotool(
        {"mousemove", std::to_string(left + 180), std::to_string(top + 140), "click", "1"}));
    EXPECT_TRUE(first.WaitForEnd(60, &status));
    EXPECT_EQ(status, 0);
    unsetenv("TOLVAN_ROOT");
    XCloseDisplay(d);
}

}  // namespace
