// The panel's start as its user sees it: from the program's start to its first painted window on
// the X display, beside a minimal X client's (xmessage) on the same display, by turns in every
// iteration, so that both meet the same machine load. The panel runs against `tolvan-sim
// --serve` in a process of its own on a machine root of the benchmark's, as `make run` starts
// them; its first start there (a new user's, which installs the whole program) is measured
// once apart, and every later start is a start of the program the user already has.
//
// A window counts as painted when the screen over it (read from the root, which also shows
// 32-bit windows) differs from what it showed before the start and holds more than one colour:
// a window that only cleared its background is not painted yet.
//
// Counters: `panel_ms` and `x_client_ms`, the medians of the starts; `ratio`, the first over the
// second; `first_start_ms`, the panel's first start on the new machine root. Without DISPLAY the
// benchmark starts an Xvfb of its own. With BENCH_PANEL_BEFORE naming another build of the panel
// (an older one, to compare with), that one starts by turns too: `before_ms` and `before_ratio`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "platform/testing/xvfb_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& arguments, const std::string& log) {
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

void Stop(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// The whole screen's pixels.
std::vector<unsigned long> Screen(Display* d, int width, int height) {
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, unsigned(width), unsigned(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr)
        return pixels;
    pixels.reserve(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return pixels;
}

struct Area {
    int x, y, width, height;
};

// Whether the screen over the area now shows a drawing: more than one colour, and not what it
// showed before.
bool Painted(Display* d, const Area& a, const std::vector<unsigned long>& before, int screenWidth) {
    if (a.width <= 0 || a.height <= 0)
        return false;
    XImage* image = XGetImage(d, DefaultRootWindow(d), a.x, a.y, unsigned(a.width),
                              unsigned(a.height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return false;
    bool changed = false, coloured = false;
    const unsigned long first = XGetPixel(image, 0, 0);
    for (int y = 0; y < a.height && !(changed && coloured); ++y) {
        for (int x = 0; x < a.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            coloured = coloured || p != first;
            changed =
                changed || p != before[size_t(a.y + y) * size_t(screenWidth) + size_t(a.x + x)];
        }
    }
    XDestroyImage(image);
    return changed && coloured;
}

// Which programs to start and where they meet the display.
class CStartWatch {
public:
    CStartWatch() {
        problem = plat_test::CXvfbServer::Ensure();
        if (!problem.empty())
            return;
        display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            problem = "the display does not answer";
            return;
        }
        width = DisplayWidth(display, DefaultScreen(display));
        height = DisplayHeight(display, DefaultScreen(display));
        // Every window the started program maps on the root is heard of.
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
        XSync(display, False);
    }
    ~CStartWatch() {
        if (display != nullptr)
            XCloseDisplay(display);
    }

    // Starts the program and waits for its first painted window: the time from the start to
    // then in milliseconds, or a negative value when it never painted (the program is stopped
    // either way once it has).
    double StartToFirstPaint(const std::vector<std::string>& arguments, const std::string& log) {
        XSync(display, True);
        const std::vector<unsigned long> before = Screen(display, width, height);
        if (before.empty())
            return -1;
        std::vector<Window> mapped;
        const auto start = Clock::now();
        const pid_t pid = Spawn(arguments, log);
        if (pid <= 0)
            return -1;
        double ms = -1;
        const auto end = start + std::chrono::seconds(60);
        while (ms < 0 && Clock::now() < end) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == MapNotify && !event.xmap.override_redirect)
                    mapped.push_back(event.xmap.window);
            }
            for (Window w : mapped) {
                XWindowAttributes attributes;
                if (!XGetWindowAttributes(display, w, &attributes) ||
                    attributes.map_state != IsViewable)
                    continue;
                const Area a = Clipped(attributes);
                if (Painted(display, a, before, width)) {
                    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                    break;
                }
            }
            if (ms < 0) {
                pollfd fd{ConnectionNumber(display), POLLIN, 0};
                poll(&fd, 1, 1);
            }
        }
        Stop(pid);
        return ms;
    }

    std::string problem;

private:
    Area Clipped(const XWindowAttributes& w) const {
        const int left = std::max(0, w.x), top = std::max(0, w.y);
        const int right = std::min(width, w.x + w.width), bottom = std::min(height, w.y + w.height);
        return Area{left, top, right - left, bottom - top};
    }

    Display* display = nullptr;
    int width = 0;
    int height = 0;
};

// `tolvan-sim --serve` on the benchmark's own machine root, which the panels started later use.
class CServedMachine {
public:
    CServedMachine() {
        setenv("TOLVAN_ROOT", root.Path().c_str(), 1);
        pid = Spawn({TOLVAN_SIM, "--serve", "--out", root.Host("out")}, Log());
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (pid > 0 && !Serving() && Clock::now() < end)
            usleep(10000);
    }
    ~CServedMachine() {
        Stop(pid);
        unsetenv("TOLVAN_ROOT");
    }
    bool Serving() const {
        std::ifstream in(Log());
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        return text.find("serving the machine's driver") != std::string::npos;
    }
    std::string Log() const { return root.Host("sim.log"); }
    std::string PanelLog() const { return root.Host("panel.log"); }

private:
    ptest::ScratchFolder root{"bench-panel-start"};
    pid_t pid = -1;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_StartToFirstPaintBesideAMinimalXClient(benchmark::State& state) {
    CStartWatch watch;
    if (!watch.problem.empty()) {
        state.SkipWithError(("no display: " + watch.problem).c_str());
        return;
    }
    const std::string xmessage = plat_test::CXvfbProcess::Find("xmessage");
    if (xmessage.empty()) {
        state.SkipWithError("no minimal X client to compare with (xmessage, in x11-utils)");
        return;
    }
    CServedMachine machine;
    if (!machine.Serving()) {
        state.SkipWithError("tolvan-sim --serve did not come up");
        return;
    }
    const std::vector<std::string> panel = {TOLVAN_PANEL};
    const std::vector<std::string> client = {xmessage, "-geometry", "+40+40",
                                             "The headset is ready."};
    const double firstStart = watch.StartToFirstPaint(panel, machine.PanelLog());
    if (firstStart < 0) {
        state.SkipWithError("the panel's first start painted no window");
        return;
    }
    const char* before = std::getenv("BENCH_PANEL_BEFORE");
    const std::vector<std::string> beforePanel = {before ? before : ""};
    std::vector<double> panelMs, clientMs, beforeMs;
    for (auto _ : state) {
        const double p = watch.StartToFirstPaint(panel, machine.PanelLog());
        const double c = watch.StartToFirstPaint(client, machine.PanelLog());
        const double b =
            before && *before ? watch.StartToFirstPaint(beforePanel, machine.PanelLog()) : 0;
        if (p < 0 || c < 0 || b < 0) {
            state.SkipWithError(p < 0   ? "the panel painted no window"
                                : c < 0 ? "xmessage painted nothing"
                                        : "the panel to compare with painted no window");
            return;
        }
        panelMs.push_back(p);
        clientMs.push_back(c);
        beforeMs.push_back(b);
        state.SetIterationTime(p / 1000);
    }
    const double panelMedian = Median(panelMs), clientMedian = Median(clientMs);
    state.counters["panel_ms"] = panelMedian;
    state.counters["x_client_ms"] = clientMedian;
    state.counters["ratio"] = clientMedian > 0 ? panelMedian / clientMedian : 0;
    if (before && *before) {
        state.counters["before_ms"] = Median(beforeMs);
        state.counters["before_ratio"] = clientMedian > 0 ? Median(beforeMs) / clientMedian : 0;
    }
    state.counters["first_start_ms"] = firstStart;
    double load = 0;
    if (getloadavg(&load, 1) == 1)
        state.counters["load"] = load;
}
BENCHMARK(BM_StartToFirstPaintBesideAMinimalXClient)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace
