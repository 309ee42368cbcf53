// A window manager on the test's X server, for the tests that must hold with one as on a desktop
// (where it maps windows, hands out the keyboard and keeps dialogs above their owners) as well as
// without: openbox, started on the display and stopped with the test. Include it after the
// window layer's headers: Xlib's macros break their declarations.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace plat_test {

class CTestWindowManager {
public:
    CTestWindowManager() = default;
    CTestWindowManager(const CTestWindowManager&) = delete;
    CTestWindowManager& operator=(const CTestWindowManager&) = delete;
    ~CTestWindowManager() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts it on the display and waits until it manages the screen: empty, or why it is not
    // there (not installed: the caller skips; did not start: the caller fails).
    std::string Start(Display* d, bool* installed) {
        *installed = access("/usr/bin/openbox", X_OK) == 0;
        if (!*installed)
            return "openbox is not installed (scripts/install-test-tools installs it)";
        char program[] = "/usr/bin/openbox";
        char noSession[] = "--sm-disable";
        char* argv[] = {program, noSession, nullptr};
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        const bool spawned = posix_spawn(&pid_, argv[0], &files, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&files);
        if (!spawned) {
            pid_ = -1;
            return "openbox could not be started";
        }
        // A loaded machine may take its time. The screen's selection is taken early in the
        // manager's start; the end of it puts the keyboard on the manager's own window and lists
        // the windows it manages on the root. A window shown in between is taken in, but the
        // manager's last step takes the keyboard from it, and a click on it may land on nothing.
        const Atom managing =
            XInternAtom(d, ("WM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
        const Atom clients = XInternAtom(d, "_NET_CLIENT_LIST", False);
        for (int i = 0; i < 600; ++i) {
            if (XGetSelectionOwner(d, managing) != 0 && Started(d, clients))
                return "";
            usleep(50000);
        }
        return "openbox did not take the screen";
    }

private:
    // Whether the manager has ended its start: the keyboard is on a window, and the root has
    // the list of the windows it manages.
    static bool Started(Display* d, Atom clients) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == None || focus == PointerRoot)
            return false;
        int count = 0;
        Atom* names = XListProperties(d, DefaultRootWindow(d), &count);
        bool listed = false;
        for (int i = 0; i < count; ++i)
            listed = listed || names[i] == clients;
        if (names != nullptr)
            XFree(names);
        return listed;
    }

    pid_t pid_ = -1;
};

}  // namespace plat_test

// A window manager started into `manager` on the display when `wanted`: the test is skipped when
// none is installed and fails when it did not start.
#define X11_TEST_WINDOW_MANAGER(d, manager, wanted)                                 \
    plat_test::CTestWindowManager manager;                                          \
    if (wanted) {                                                                   \
        bool manager##Installed = false;                                            \
        const std::string manager##Problem = manager.Start(d, &manager##Installed); \
        if (!manager##Installed)                                                    \
            GTEST_SKIP() << manager##Problem;                                       \
        ASSERT_EQ(manager##Problem, "");                                            \
    }
