// The second half of `make run` on a real X server: the script serves the machine, opens the
// panel beside it once the machine's socket is up, and a stop of the script (Ctrl-C, or closing
// the panel) ends both programs cleanly: the machine writes its report and shuts its kernel layer
// down without leaks, the panel ends with status 0. A new user's first start this way, with a
// window manager and without, shows the welcome dialog on the screen, and its Close button closes
// it. Xlib comes last (its macros break gtest's).
// clang-format off
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "contract/device_interface_classes.h"
#include "outside/vornalib/vorna_lib.h"
#include "platform/testing/scratch_root.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "panel/testing/x11_screen.h"
#include "platform/testing/x11_tray_manager.h"
#include "platform/testing/x11_window_manager.h"
// clang-format on

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A top-level window of some other program is mapped with a name (the panel's window or its
// message box).
bool NamedWindowShown(Display* d) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    bool found = false;
    XSync(d, False);
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            char* name = nullptr;
            if (XGetWindowAttributes(d, children[i], &attributes) &&
                attributes.map_state == IsViewable && XFetchName(d, children[i], &name) && name) {
                found = std::string(name).find("Tolvan") != std::string::npos;
                XFree(name);
            }
        }
        if (children)
            XFree(children);
    }
    return found;
}

// Waits until the predicate holds; false when it still does not once the guard
// (plat_test::WaitGuard) has passed on the real clock.
template <typename Pred>
bool WaitFor(Pred done) {
    const auto end = std::chrono::steady_clock::now() + plat_test::WaitGuard();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        usleep(50000);
    }
    return true;
}

// The script run in the machine's root with the build folder and `args`, its output in run.log.
struct RunningScript {
    pid_t pid = -1;
    std::string log;

    bool Start(const ptest::ScratchMachineRoot& machine, const std::vector<std::string>& extra) {
        log = machine.Host("run.log");
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawn_file_actions_addchdir_np(&files, machine.Path().c_str());
        std::vector<std::string> args = {"/bin/bash", TOLVAN_RUN_SCRIPT, TOLVAN_BUILD_FOLDER};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        return spawned == 0;
    }
    std::string Output() const { return ReadAll(log); }
    bool WaitForPanel(Display* d) {
        const bool up = WaitFor([&] {
            return Output().find("the control panel runs beside the machine") != std::string::npos;
        });
        return up && WaitFor([&] { return NamedWindowShown(d); });
    }
    // A stop of the script reaches both programs once; each ends on its own terms. The script's
    // exit status, -1 when it did not end.
    int Stop() {
        kill(pid, SIGTERM);
        int status = -1;
        bool ended = false;
        WaitFor([&] { return ended || (ended = waitpid(pid, &status, WNOHANG) == pid); });
        pid = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~RunningScript() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(RunBesideMachine, StartsThePanelAgainstTheServedMachineAndAStopEndsBothCleanly) {
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ptest::ScratchMachineRoot machine("run-beside");
    setenv("TOLVAN_ROOT", machine.Path().c_str(), 1);
    RunningScript script;
    ASSERT_TRUE(script.Start(machine, {}));
    EXPECT_TRUE(script.WaitForPanel(d)) << script.Output();

    EXPECT_EQ(script.Stop(), 0) << script.Output();
    const std::string output = script.Output();
    EXPECT_NE(output.find("serving the machine's driver"), std::string::npos) << output;
    EXPECT_NE(output.find("kernel layer shut down cleanly, no pool leaks"), std::string::npos)
        << output;
    EXPECT_TRUE(WaitFor([&] { return !NamedWindowShown(d); }));
    unsetenv("TOLVAN_ROOT");
    XCloseDisplay(d);
}

// A top-level window of the panel's program on the screen (a window manager's frame around it
// looked into): where it is on the screen, its size, and the window it is transient for.
struct PanelWindow {
    Window window = 0;
    Window transientFor = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

void CollectPanelWindows(Display* d, Window parentWindow, int depth, Atom program,
                         std::vector<PanelWindow>* found) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, parentWindow, &root, &parent, &children, &count))
        return;
    for (unsigned i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        const bool ours = XGetWindowProperty(d, children[i], program, 0, 1, False, AnyPropertyType,
                                             &type, &format, &items, &left, &data) == Success &&
                          items == 1;
        if (data)
            XFree(data);
        XWindowAttributes attributes;
        if (ours && XGetWindowAttributes(d, children[i], &attributes) &&
            attributes.map_state == IsViewable) {
            PanelWindow shown;
            shown.window = children[i];
            Window child = 0;
            XTranslateCoordinates(d, children[i], root, 0, 0, &shown.x, &shown.y, &child);
            shown.width = attributes.width;
            shown.height = attributes.height;
            XGetTransientForHint(d, children[i], &shown.transientFor);
            found->push_back(shown);
        } else if (!ours && depth > 1) {
            CollectPanelWindows(d, children[i], depth - 1, program, found);
        }
    }
    if (children)
        XFree(children);
}

// The panel's shown top-level windows.
std::vector<PanelWindow> ShownPanelWindows(Display* d) {
    // A window may go between the tree's listing and the look at it: the error is no matter.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSync(d, False);
    std::vector<PanelWindow> found;
    CollectPanelWindows(d, DefaultRootWindow(d), 2, XInternAtom(d, "TOLVAN_WIN32_PROGRAM", False),
                        &found);
    return found;
}

// The shown welcome dialog (the panel's window of the welcome's size, transient for another shown
// window of the panel), or one with no window when there is none.
PanelWindow ShownWelcome(Display* d) {
    const std::vector<PanelWindow> shown = ShownPanelWindows(d);
    for (const PanelWindow& w : shown)
        if (w.width == 440 && w.height == 384 && w.transientFor != 0 &&
            std::any_of(shown.begin(), shown.end(),
                        [&](const PanelWindow& o) { return o.window == w.transientFor; }))
            return w;
    return PanelWindow{};
}

// Points of the welcome dialog that only its background paints (its margins, and the line under
// its title), and what the background holds there, read from the skin's drawing.
struct BackgroundPoint {
    int x, y;
    uint32_t rgb;
};

std::vector<BackgroundPoint> WelcomeBackground() {
    const std::string path =
        std::string(TOLVAN_PANEL_IMAGE) + "/Skin/Tolvan2/Dialog/Background_Welcome.png";
    std::vector<BackgroundPoint> points;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        const auto* pixels = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s));
        const int stride = cairo_image_surface_get_stride(s) / 4;
        auto add = [&](int x, int y) {
            points.push_back({x, y, pixels[y * stride + x] & 0xFFFFFFu});
        };
        for (int x = 12; x < 428; x += 4)
            add(x, 37);
        for (int y = 40; y < 330; y += 6) {
            add(8, y);
            add(432, y);
        }
    }
    cairo_surface_destroy(s);
    return points;
}

// How many of the points the screen shows as the dialog at (x, y) paints them.
size_t PointsShown(Display* d, const PanelWindow& at, const std::vector<BackgroundPoint>& points) {
    XSync(d, False);
    size_t shown = 0;
    for (const BackgroundPoint& p : points) {
        const uint32_t screen = x11_test::RootPixel(d, at.x + p.x, at.y + p.y);
        bool same = true;
        for (int shift : {0, 8, 16})
            same =
                same && std::abs(int((screen >> shift) & 0xFF) - int((p.rgb >> shift) & 0xFF)) <= 8;
        shown += same;
    }
    return shown;
}

// A new user's first start, as `make run` makes it, on the fresh machine root: the welcome that
// the start opens over the main window, or one with no window when none came.
PanelWindow StartAsANewUser(RunningScript& script, const ptest::ScratchMachineRoot& machine,
                            Display* d) {
    setenv("TOLVAN_ROOT", machine.Path().c_str(), 1);
    PanelWindow welcome;
    if (script.Start(machine, {"--out", machine.Host("run-out")}))
        WaitFor([&] { return (welcome = ShownWelcome(d)).window != 0; });
    return welcome;
}

class FirstStartBesideMachine : public ::testing::TestWithParam<bool> {};

// A new user's first start, as `make run` makes it: a fresh machine root, the script, and the
// welcome dialog that the start opens over the main window while the main window is still being
// drawn. The screen shows the dialog (its background where nothing else is drawn), and its Close
// button, clicked, closes it and uncovers the main window.
TEST_P(FirstStartBesideMachine, TheWelcomeIsOnTheScreenAndItsCloseButtonClosesIt) {
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    X11_TEST_WINDOW_MANAGER(d, manager, GetParam());
    const std::vector<BackgroundPoint> background = WelcomeBackground();
    ASSERT_FALSE(background.empty());
    ptest::ScratchMachineRoot machine("first-start");
    RunningScript script;
    const PanelWindow welcome = StartAsANewUser(script, machine, d);
    ASSERT_NE(welcome.window, 0u) << script.Output();
    const bool seen =
        WaitFor([&] { return PointsShown(d, welcome, background) == background.size(); });
    const std::string suffix = GetParam() ? "_wm.png" : ".png";
    EXPECT_TRUE(x11_test::WriteScreenshot(d, 0, 0, DisplayWidth(d, DefaultScreen(d)),
                                          DisplayHeight(d, DefaultScreen(d)),
                                          served_panel::Shot("first_start_welcome" + suffix)));
    EXPECT_TRUE(seen) << PointsShown(d, welcome, background) << " of " << background.size()
                      << " points of the welcome's background are on the screen";

    // Its Close button (at 340,342, 80 by 28 in the dialog) with the pointer.
    const std::string closeX = std::to_string(welcome.x + 380);
    const std::string closeY = std::to_string(welcome.y + 356);
    EXPECT_TRUE(x11_test::Xdotool({"mousemove", closeX, closeY}));
    EXPECT_TRUE(x11_test::Xdotool({"click", "1"}));
    EXPECT_TRUE(WaitFor([&] { return ShownWelcome(d).window == 0; }))
        << "the welcome is still shown after its Close was clicked";
    EXPECT_TRUE(
        WaitFor([&] { return PointsShown(d, welcome, background) < background.size() / 2; }));
    EXPECT_FALSE(ShownPanelWindows(d).empty()) << "the main window went with the welcome";

    EXPECT_EQ(script.Stop(), 0) << script.Output();
    unsetenv("TOLVAN_ROOT");
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, FirstStartBesideMachine, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "WithAWindowManager" : "WithoutAWindowManager";
                         });

// The served machine the script started: its child of that name; -1 when there is none.
pid_t ServedMachineOf(pid_t script) {
    std::ifstream children("/proc/" + std::to_string(script) + "/task/" + std::to_string(script) +
                           "/children");
    pid_t child = 0;
    while (children >> child)
        if (ReadAll("/proc/" + std::to_string(child) + "/comm") == "tolvan-sim\n")
            return child;
    return -1;
}

// The panel's main window when it is shown: the shown window of the panel that is transient for
// none and larger than an icon.
PanelWindow ShownMainWindow(Display* d) {
    for (const PanelWindow& w : ShownPanelWindows(d))
        if (w.transientFor == 0 && w.width > 100 && w.height > 100)
            return w;
    return PanelWindow{};
}

// Whether the window is mapped with all its ancestors.
bool Viewable(Display* d, Window window) {
    XWindowAttributes attributes;
    XSync(d, False);
    return window != 0 && XGetWindowAttributes(d, window, &attributes) &&
           attributes.map_state == IsViewable;
}

class ReplugBesideMachine : public ::testing::TestWithParam<bool> {};

// The headset pulled out and plugged back in (SIGPWR to the served machine, twice) under the
// panel a new user has open, on `make run`'s own display (no window manager). With nothing to
// show the main window leaves the screen; without a notification area nothing would be left to
// bring it back by, so it comes back by itself with the headset. With a tray the icon goes and
// comes back with the headset, and a double click on it brings the window back.
TEST_P(ReplugBesideMachine, TheMainWindowCanBeSeenAgainOnceTheHeadsetIsBack) {
    const bool withTray = GetParam();
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    std::unique_ptr<plat_test::CTestTrayManager> tray;
    if (withTray) {
        tray = std::make_unique<plat_test::CTestTrayManager>();
        ASSERT_TRUE(tray->Ok());
    }
    const int screenWidth = DisplayWidth(d, DefaultScreen(d));
    const int screenHeight = DisplayHeight(d, DefaultScreen(d));
    auto screenshot = [&](const std::string& name) {
        return x11_test::WriteScreenshot(
            d, 0, 0, screenWidth, screenHeight,
            served_panel::Shot("replug_" + name + (withTray ? "_tray.png" : ".png")));
    };
    ptest::ScratchMachineRoot machine(withTray ? "replug-tray" : "replug");
    RunningScript script;
    const PanelWindow welcome = StartAsANewUser(script, machine, d);
    ASSERT_NE(welcome.window, 0u) << script.Output();
    // The welcome's Close button.
    ASSERT_TRUE(x11_test::Xdotool({"mousemove", std::to_string(welcome.x + 380),
                                   std::to_string(welcome.y + 356), "click", "1"}));
    ASSERT_TRUE(WaitFor([&] { return ShownWelcome(d).window == 0; }));
    PanelWindow main;
    ASSERT_TRUE(WaitFor([&] { return (main = ShownMainWindow(d)).window != 0; }));
    Window icon = 0;
    if (withTray) {
        ASSERT_TRUE(WaitFor([&] { return Viewable(d, icon = tray->Docked()); }));
    }
    const pid_t served = ServedMachineOf(script.pid);
    ASSERT_GT(served, 0) << script.Output();
    auto told = [&](const std::string& what) {
        return WaitFor([&] { return script.Output().find(what) != std::string::npos; });
    };

    ASSERT_EQ(kill(served, SIGPWR), 0);
    ASSERT_TRUE(told("the headset is pulled out")) << script.Output();
    EXPECT_TRUE(WaitFor([&] { return !Viewable(d, main.window); }))
        << "with no headset there is nothing to show";
    if (withTray) {
        EXPECT_TRUE(WaitFor([&] { return !Viewable(d, icon); })) << "the icon stays";
    }
    EXPECT_TRUE(screenshot("out"));

    ASSERT_EQ(kill(served, SIGPWR), 0);
    ASSERT_TRUE(told("the headset is plugged back in")) << script.Output();
    if (withTray) {
        Window back = 0;
        ASSERT_TRUE(WaitFor([&] { return (back = tray->Docked()) != icon && Viewable(d, back); }))
            << "the icon did not come back";
        EXPECT_TRUE(screenshot("back_icon"));
        EXPECT_FALSE(Viewable(d, main.window)) << "the window waits in the tray";
        const std::string x = std::to_string(plat_test::CTestTrayManager::kLeft + 4 + 11);
        const std::string y = std::to_string(plat_test::CTestTrayManager::kTop + 3 + 11);
        ASSERT_TRUE(x11_test::Xdotool({"mousemove", x, y, "click", "--repeat", "2", "1"}));
    }
    EXPECT_TRUE(WaitFor([&] { return Viewable(d, main.window); }))
        << "the main window did not come back: " << script.Output();
    EXPECT_TRUE(screenshot("back"));

    EXPECT_EQ(script.Stop(), 0) << script.Output();
    EXPECT_NE(script.Output().find("no pool leaks"), std::string::npos) << script.Output();
    unsetenv("TOLVAN_ROOT");
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(NotificationAreas, ReplugBesideMachine, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "WithATray" : "WithoutATray";
                         });

// A 16-bit mono PCM wave file of a sine at half scale.
std::string SineWave(uint32_t rate, uint32_t frames, double frequency) {
    std::string wav;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            wav += char(v >> (8 * i));
    };
    auto u16 = [&](uint16_t v) {
        wav += char(v);
        wav += char(v >> 8);
    };
    wav += "RIFF";
    u32(36 + frames * 2);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav += "data";
    u32(frames * 2);
    for (uint32_t i = 0; i < frames; ++i)
        u16(uint16_t(int16_t(std::lround(16384 * std::sin(2 * M_PI * frequency * i / rate)))));
    return wav;
}

// The speaker's recording of the served machine (dac.wav, 16-bit stereo): zero crossings per
// second of the left channel over the frames that are not silent.
double CrossingsPerSecondOfSound(const std::string& wav) {
    const size_t data = wav.find("data");
    if (data == std::string::npos || wav.size() < data + 8)
        return 0;
    uint32_t rate = 0;
    std::memcpy(&rate, wav.data() + 24, 4);
    size_t frames = 0, crossings = 0;
    int16_t previous = 0;
    for (size_t i = data + 8; i + 3 < wav.size(); i += 4) {
        int16_t s = 0;
        std::memcpy(&s, wav.data() + i, 2);
        if (std::abs(s) < 64 && std::abs(previous) < 64) {
            previous = s;
            continue;
        }
        ++frames;
        crossings += (s >= 0) != (previous >= 0);
        previous = s;
    }
    return frames ? double(crossings) * rate / double(frames) : 0;
}

TEST(RunBesideMachine, TheServedMachinesMicrophonePlaysTheFileGivenWithMic) {
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ptest::ScratchMachineRoot machine("run-beside-mic");
    setenv("TOLVAN_ROOT", machine.Path().c_str(), 1);
    // A second of 2.5 kHz; the headset's own tone is 1 kHz.
    machine.WriteBytes("voice.wav", SineWave(48000, 48000, 2500));
    RunningScript script;
    ASSERT_TRUE(script.Start(machine, {"--mic", machine.Host("voice.wav")}));
    ASSERT_TRUE(script.WaitForPanel(d)) << script.Output();
    EXPECT_NE(script.Output().find("the headset's microphone plays " + machine.Host("voice.wav")),
              std::string::npos)
        << script.Output();

    // Listening to the microphone through the configuration library, as the panel's microphone
    // page does: the speaker plays what the microphone hears.
    const std::string library = std::string(TOLVAN_PANEL_IMAGE) + "/Driver/x64/vista/vornaLib.dll";
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto init = reinterpret_cast<PFN_VornaLibInitWithGUID>(dlsym(module, "VornaLibInitWithGUID"));
    auto uninit = reinterpret_cast<PFN_VornaLibUnInit>(dlsym(module, "VornaLibUnInit"));
    auto list = reinterpret_cast<PFN_CreateDeviceList>(dlsym(module, "CreateDeviceList"));
    auto entry = reinterpret_cast<PFN_GetDeviceById>(dlsym(module, "GetDeviceById"));
    auto property = reinterpret_cast<PFN_PropertyControl>(dlsym(module, "PropertyControl"));
    auto listen = reinterpret_cast<PFN_RunListen2Device>(dlsym(module, "RunListen2Device"));
    auto stopListen = reinterpret_cast<PFN_StopListen2Device>(dlsym(module, "StopListen2Device"));
    ASSERT_TRUE(init && uninit && list && entry && property && listen && stopListen);
    ASSERT_EQ(init(&GUID_EnumPrivateInterface), kVornaOk);
    ASSERT_EQ(list(), kVornaOk);
    VornaDeviceEntry speaker{}, microphone{};
    ASSERT_EQ(entry(0, 0, &speaker), kVornaOk);
    ASSERT_EQ(entry(1, 0, &microphone), kVornaOk);
    std::vector<uint8_t> value(kVornaBufferBytes), channel(kVornaBufferBytes);
    const int32_t on = 1;
    std::memcpy(value.data(), &on, sizeof(on));
    void* v = value.data();
    void* c = channel.data();
    ASSERT_EQ(property(&speaker.identity, u"DefaultDeviceControl", &v, &c, 1), kVornaOk);
    ASSERT_EQ(listen(&microphone.identity), kVornaOk);
    usleep(1500000);  // the second of signal and some of the silence after it, in real time
    EXPECT_EQ(stopListen(&microphone.identity), kVornaOk);
    uninit();
    dlclose(module);

    EXPECT_EQ(script.Stop(), 0) << script.Output();
    const std::string dac = ReadAll(machine.Host("tolvan-sim-out/served/dac.wav"));
    ASSERT_FALSE(dac.empty()) << script.Output();
    EXPECT_NEAR(CrossingsPerSecondOfSound(dac), 5000.0, 250.0);  // two per period
    EXPECT_TRUE(WaitFor([&] { return !NamedWindowShown(d); }));
    unsetenv("TOLVAN_ROOT");
    XCloseDisplay(d);
}

TEST(RunBesideMachine, WithoutADisplayItSaysSoAndStartsNothing) {
    ptest::ScratchMachineRoot machine("run-beside-none");
    const std::string command = std::string("DISPLAY= /bin/bash ") + TOLVAN_RUN_SCRIPT + " " +
                                TOLVAN_BUILD_FOLDER + " > " + machine.Host("run.log") + " 2>&1";
    EXPECT_EQ(system(command.c_str()), 0);
    const std::string output = ReadAll(machine.Host("run.log"));
    EXPECT_NE(output.find("no display to show the control panel on"), std::string::npos) << output;
    EXPECT_EQ(output.find("serving"), std::string::npos) << output;
}

// `make run ARGS=--help` hands --help to both halves: the first has printed the options, so this
// half serves nothing, opens nothing and does not call that a failure.
TEST(RunBesideMachine, HelpStartsNothingAndIsNoFailure) {
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ptest::ScratchMachineRoot machine("run-beside-help");
    const std::string command = std::string("/bin/bash ") + TOLVAN_RUN_SCRIPT + " " +
                                TOLVAN_BUILD_FOLDER + " --help > " + machine.Host("run.log") +
                                " 2>&1";
    EXPECT_EQ(system(command.c_str()), 0);
    const std::string output = ReadAll(machine.Host("run.log"));
    EXPECT_NE(output.find("tolvan-sim --help"), std::string::npos) << output;
    EXPECT_EQ(output.find("serving"), std::string::npos) << output;
    EXPECT_EQ(output.find("could not be served"), std::string::npos) << output;
}

}  // namespace
