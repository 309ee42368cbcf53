// The panel program as a process of its own, for the tests that watch it from outside: started
// with the test's environment, some variables of the test's choice put over it, its stderr kept
// in a file, and waited for on the real clock.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/wait_guard.h"

extern char** environ;

namespace panel_process {

// Starts the panel program with the arguments; each of `variables` ("NAME=value") replaces the
// variable of that name in the test's environment. Its process id, or -1 when it cannot start.
inline pid_t Start(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& variables, const std::string& errorLog) {
    std::vector<std::string> environment = variables;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& variable : variables)
            replaced = replaced || entry.compare(0, variable.find('=') + 1, variable, 0,
                                                 variable.find('=') + 1) == 0;
        if (!replaced)
            environment.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {TOLVAN_PANEL_PROGRAM};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    return spawned == 0 ? pid : -1;
}

// Waits for the process to end: its raw wait status, or -1 while it still runs once the guard
// (plat_test::WaitGuard) has passed on the real clock.
inline int WaitForEnd(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + plat_test::WaitGuard();
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        usleep(50000);
    }
}

}  // namespace panel_process
