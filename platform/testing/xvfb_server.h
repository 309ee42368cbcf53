// A virtual X server for the tests that need a real display: when DISPLAY is unset, starts
// Xvfb on a free display number and points DISPLAY at it; stops it when the process
// ends. Tests skip with a message when no display can be had. A test that ends a display itself
// starts an Xvfb of its own.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace plat_test {

// An Xvfb process on a free display number, stopped with the object: the shared test server
// below, or a server of a test's own that the test may end itself (a display that goes away).
class CXvfbProcess {
public:
    CXvfbProcess() = default;
    CXvfbProcess(const CXvfbProcess&) = delete;
    CXvfbProcess& operator=(const CXvfbProcess&) = delete;
    ~CXvfbProcess() { Stop(); }

    // Starts the server and waits until it takes connections: empty, or why not (*installed is
    // false when Xvfb is not there at all).
    std::string Start(bool* installed) {
        const std::string xvfb = Find("Xvfb");
        *installed = !xvfb.empty();
        if (xvfb.empty())
            return "Xvfb is not installed";
        // The server picks a free display number itself and tells it through a pipe, so test
        // programs started side by side never race for one.
        int fds[2];
        if (pipe(fds) != 0)
            return "no pipe for Xvfb";
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                  "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return "Xvfb could not be started";
        }
        std::string number;
        char c;
        // Blocks until the server is ready to take connections (or has died: end of file).
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        close(fds[0]);
        pid_ = pid;
        if (number.empty()) {
            Stop();
            return "Xvfb did not start";
        }
        display_ = ":" + number;
        return "";
    }

    // Ends the server (as its end of a session does) and waits for it.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // The display's name (":N") once started.
    const std::string& DisplayName() const { return display_; }

    static std::string Find(const char* program) {
        const char* path = getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        size_t start = 0;
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos)
                end = dirs.size();
            std::string candidate = dirs.substr(start, end - start) + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
            start = end + 1;
        }
        return "";
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

class CXvfbServer {
public:
    // Empty when a display is there, else why not.
    static std::string Ensure() {
        static CXvfbServer server;
        return server.problem_;
    }

private:
    CXvfbServer() {
        const char* display = getenv("DISPLAY");
        if (display && *display) {
            if (CanOpen())
                return;
            problem_ = std::string("the display ") + display + " does not answer";
            return;
        }
        bool installed = false;
        problem_ = process_.Start(&installed);
        if (!problem_.empty())
            return;
        setenv("DISPLAY", process_.DisplayName().c_str(), 1);
        if (CanOpen())
            return;
        unsetenv("DISPLAY");
        process_.Stop();
        problem_ = "Xvfb did not start";
    }

    static bool CanOpen() {
        Display* d = XOpenDisplay(nullptr);
        if (!d)
            return false;
        XCloseDisplay(d);
        return true;
    }

    CXvfbProcess process_;
    std::string problem_;
};

}  // namespace plat_test
