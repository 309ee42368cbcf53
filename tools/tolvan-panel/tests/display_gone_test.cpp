// A panel whose display goes away (its X server ends, as when the session that ran it logs out)
// ends, as the display's other programs do: started on an X server of the test's own with no
// machine served, the server ended under it, the panel ends by itself with a failure that says
// why, also when the end meets it writing to the server (SIGPIPE); and a stop signal sent as the
// display goes ends it too. Xlib comes last (its macros break gtest's).
// clang-format off
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/scratch_root.h"
#include "tools/tolvan-panel/tests/panel_process.h"
#include "platform/testing/xvfb_server.h"
// clang-format on

namespace {

// The panel started on the display, in a fresh machine root, with its stderr in a file; killed
// when the test ends early.
struct PanelOnDisplay {
    pid_t pid = -1;
    std::string log;

    bool Start(const ptest::ScratchFolder& root, const std::string& display) {
        log = root.Host("stderr.log");
        pid = panel_process::Start(
            {}, {"DISPLAY=" + display, "TOLVAN_ROOT=" + root.Path(), "TOLVAN_WINDOWS=x11"}, log);
        return pid > 0;
    }
    // Waits for the panel to end; its raw wait status, or -1 when it still runs once the guard
    // has passed.
    int WaitForEnd() {
        const int status = panel_process::WaitForEnd(pid);
        if (status != -1)
            pid = -1;
        return status;
    }
    std::string Errors() const {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    ~PanelOnDisplay() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Whether the display shows a top-level window of the panel's program.
bool PanelWindowShown(Display* d) {
    // A window may go between the tree's listing and the look at it: the error is no matter.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Atom program = XInternAtom(d, "TOLVAN_WIN32_PROGRAM", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool shown = false;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !shown; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, left = 0;
            unsigned char* data = nullptr;
            XWindowAttributes attributes;
            shown = XGetWindowProperty(d, children[i], program, 0, 1, False, AnyPropertyType, &type,
                                       &format, &items, &left, &data) == Success &&
                    items == 1 && XGetWindowAttributes(d, children[i], &attributes) &&
                    attributes.map_state == IsViewable;
            if (data)
                XFree(data);
        }
        if (children)
            XFree(children);
    }
    return shown;
}

TEST(PanelWithoutItsDisplay, EndsWhenItsXServerEndsAndAStopThenStillEndsIt) {
    const struct {
        const char* what;
        bool stopSignal;
        bool brokenPipe;
    } cases[] = {{"the server ended", false, false},
                 {"the server ended under a write", false, true},
                 {"the server ended and a stop signal sent", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat_test::CXvfbProcess server;
        bool installed = false;
        const std::string problem = server.Start(&installed);
        if (!installed)
            GTEST_SKIP() << problem;
        ASSERT_EQ(problem, "");
        ptest::ScratchFolder root("display-gone");
        PanelOnDisplay panel;
        ASSERT_TRUE(panel.Start(root, server.DisplayName()));
        {
            Display* d = XOpenDisplay(server.DisplayName().c_str());
            ASSERT_TRUE(d);
            bool shown = false;
            const auto end = std::chrono::steady_clock::now() + plat_test::WaitGuard();
            while (!(shown = PanelWindowShown(d)) && std::chrono::steady_clock::now() < end)
                usleep(50000);
            // The test's own connection goes before the server does.
            XCloseDisplay(d);
            if (!shown && waitpid(panel.pid, nullptr, WNOHANG) == panel.pid) {
                panel.pid = -1;
                FAIL() << "the panel ended without a window\n" << panel.Errors();
            }
            ASSERT_TRUE(shown) << "the panel runs but shows no window\n" << panel.Errors();
        }
        // A write to a server that is going raises SIGPIPE; sent here, as the server is stopped,
        // it comes whatever the panel is doing then (after the stop, the panel may have ended).
        if (c.brokenPipe)
            kill(panel.pid, SIGPIPE);
        server.Stop();
        if (c.stopSignal)
            kill(panel.pid, SIGTERM);
        const int status = panel.WaitForEnd();
        ASSERT_NE(status, -1) << "the panel still runs without its display";
        const std::string errors = panel.Errors();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << errors;
        if (!c.stopSignal) {
            EXPECT_EQ(WEXITSTATUS(status), 1) << errors;
            EXPECT_NE(errors.find("tolvan-panel: the display " + server.DisplayName() +
                                  " went away; the panel ends"),
                      std::string::npos)
                << errors;
        }
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    }
}

}  // namespace
