// A program of the machine run as a child process by a test, its output going to a file: the
// two processes of a served machine and its client, as on Windows.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace stest {

// A child process whose output goes to a file.
struct Child {
    pid_t pid = -1;
    std::string output;

    bool Start(const std::vector<std::string>& args, const std::string& outputFile) {
        output = outputFile;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0;
    }
    // The exit status, waiting for the child; -1 when it was killed by a signal.
    int Wait() {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Output() const {
        std::ifstream in(output);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits until the output holds `text` or the child ended. Bounded only so that a child that
    // hangs fails the test instead of hanging it.
    bool WaitForOutput(const std::string& text) {
        for (int i = 0; i < 6000; ++i) {
            if (Output().find(text) != std::string::npos)
                return true;
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return Output().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Ends the child at once and waits for it (a server killed under its clients).
    void Kill() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~Child() { Kill(); }
};

// `tolvan-sim --serve` (the program at `sim`) with the headset named, in the machine root `root`
// (TOLVAN_ROOT is set to it, for the test's own clients too), its files in root/out and its
// output in root/sim.log. True once it serves.
inline bool ServeMachine(Child& server, const char* sim, const std::string& root,
                         const std::string& headset) {
    setenv("TOLVAN_ROOT", root.c_str(), 1);
    return server.Start({sim, "--serve", "--headset", headset, "--out", root + "/out"},
                        root + "/sim.log") &&
           server.WaitForOutput("serving the machine's driver");
}

}  // namespace stest
