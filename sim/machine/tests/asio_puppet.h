// The steering of asio_puppet (asio_puppet.cpp), an ASIO client process of its own that a test
// drives a command at a time, and the reading of what it answers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace stest {

// The client process, steered a line at a time.
class Puppet {
public:
    explicit Puppet(const char* program) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(program), nullptr};
        if (posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Puppet() {
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The client's one-line answer; empty when it ended. Bounded only so that a client that
    // hangs fails the test instead of hanging it.
    std::string Ask(const std::string& command) {
        const std::string line = command + "\n";
        if (write(to_, line.data(), line.size()) != ssize_t(line.size()))
            return "";
        std::string answer;
        char c = 0;
        for (;;) {
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1 || read(from_, &c, 1) != 1)
                return "";
            if (c == '\n')
                return answer;
            answer += c;
        }
    }
    // Ends the client without a word (it dies holding what it holds).
    void Exit() {
        const std::string line = "exit\n";
        (void)!write(to_, line.data(), line.size());
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// The client's answer to a request that ended with this status.
inline std::string StatusAnswer(uint32_t status) {
    char text[32];
    std::snprintf(text, sizeof(text), "status 0x%08X", unsigned(status));
    return text;
}

// The bytes of a `dump` answer.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at + 2 <= hex.size(); at += 2)
        bytes.push_back(uint8_t(std::stoul(hex.substr(at, 2), nullptr, 16)));
    return bytes;
}

// One buffer as the client read its header.
struct Look {
    uint32_t isInput = 0, inUse = 0, channels = 0, size = 0, position = 0, startPosition = 0,
             leadBytes = 0, notifier = 0, transferCount = 0, firstChannel = 0;
    bool tailClean = false;
    bool silent = false;
};

inline std::vector<Look> ParseLooks(const std::string& answer) {
    std::vector<Look> looks;
    std::istringstream all(answer);
    std::string part;
    while (std::getline(all, part, ';')) {
        std::istringstream in(part);
        std::string word, tail, clean, silentWord, silent, firstWord;
        size_t index = 0;
        Look l;
        in >> word >> index >> l.isInput >> l.inUse >> l.channels >> l.size >> l.position >>
            l.startPosition >> l.leadBytes >> l.notifier >> l.transferCount >> tail >> clean >>
            silentWord >> silent >> firstWord >> l.firstChannel;
        l.tailClean = clean == "clean";
        l.silent = silent == "yes";
        if (word == "buffer" && in)
            looks.push_back(l);
    }
    return looks;
}

}  // namespace stest
