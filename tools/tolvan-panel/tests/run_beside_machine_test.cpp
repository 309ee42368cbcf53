// The second half of `make run` on a real X server: the script serves the machine, opens the
// panel beside it once the machine's socket is up, and a stop of the script (Ctrl-C, or closing
// the panel) ends both programs cleanly: the machine writes its report and shuts its kernel layer
// down without leaks, the panel ends with status 0. Xlib comes last (its macros break gtest's).
// clang-format off
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "platform/testing/xvfb_server.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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

// Waits on a real clock, about `seconds` at most.
template <typename Pred>
bool WaitFor(Pred done, int seconds) {
    for (int i = 0; i < seconds * 20 && !done(); ++i)
        usleep(50000);
    return done();
}

TEST(RunBesideMachine, StartsThePanelAgainstTheServedMachineAndAStopEndsBothCleanly) {
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ptest::ScratchMachineRoot machine("run-beside");
    setenv("TOLVAN_ROOT", machine.Path().c_str(), 1);
    const std::string log = machine.Host("run.log");

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawn_file_actions_addchdir_np(&files, machine.Path().c_str());
    std::vector<std::string> args = {"/bin/bash", TOLVAN_RUN_SCRIPT, TOLVAN_BUILD_FOLDER};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t script = -1;
    ASSERT_EQ(posix_spawn(&script, argv[0], &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);

    EXPECT_TRUE(WaitFor(
        [&] {
            return ReadAll(log).find("the control panel runs beside the machine") !=
                   std::string::npos;
        },
        120))
        << ReadAll(log);
    EXPECT_TRUE(WaitFor([&] { return NamedWindowShown(d); }, 120)) << ReadAll(log);

    // A stop of the script reaches both programs once; each ends on its own terms.
    kill(script, SIGTERM);
    int status = -1;
    bool ended = false;
    EXPECT_TRUE(WaitFor(
        [&] { return ended || (ended = waitpid(script, &status, WNOHANG) == script); }, 120));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadAll(log);
    const std::string output = ReadAll(log);
    EXPECT_NE(output.find("serving the machine's driver"), std::string::npos) << output;
    EXPECT_NE(output.find("kernel layer shut down cleanly, no pool leaks"), std::string::npos)
        << output;
    EXPECT_TRUE(WaitFor([&] { return !NamedWindowShown(d); }, 30));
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

}  // namespace
