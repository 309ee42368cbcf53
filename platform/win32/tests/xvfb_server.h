// A virtual X server for the tests that need a real display: when DISPLAY is unset, starts
// `Xvfb :<n>` on a free display number and points DISPLAY at it; stops it when the process
// ends. Tests skip with a message when no display can be had.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace plat_test {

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
        std::string xvfb = Find("Xvfb");
        if (xvfb.empty()) {
            problem_ = "Xvfb is not installed";
            return;
        }
        for (int n = 91; n < 140; ++n) {
            std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            struct stat st;
            if (stat(lock.c_str(), &st) == 0 || stat(socket.c_str(), &st) == 0)
                continue;
            std::string name = ":" + std::to_string(n);
            pid_t pid = fork();
            if (pid == 0) {
                execl(xvfb.c_str(), "Xvfb", name.c_str(), "-screen", "0", "1024x768x24",
                      "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (pid < 0)
                break;
            setenv("DISPLAY", name.c_str(), 1);
            // The server needs a moment to come up; wait for it with a bound, not a guess.
            for (int tries = 0; tries < 200; ++tries) {
                if (CanOpen()) {
                    pid_ = pid;
                    return;
                }
                int status;
                if (waitpid(pid, &status, WNOHANG) == pid)
                    break;  // it died (display taken meanwhile): try the next number
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            unsetenv("DISPLAY");
        }
        problem_ = "Xvfb did not start";
    }

    ~CXvfbServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    static bool CanOpen() {
        Display* d = XOpenDisplay(nullptr);
        if (!d)
            return false;
        XCloseDisplay(d);
        return true;
    }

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

    pid_t pid_ = -1;
    std::string problem_;
};

}  // namespace plat_test
