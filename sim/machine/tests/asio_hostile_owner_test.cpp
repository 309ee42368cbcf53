// An ASIO client process of its own that holds the buffers and attacks them: it writes garbage
// into every field of the shared headers before the start, while the headset streams and before
// the stop, and it truncates, grows, unmaps and maps again the memory it was given. The machine
// serves it through the gateway's socket on virtual time, which moves only between the client's
// commands. Whatever the client writes, the driver streams as its own record says: the headset
// hears the client's audio in order, the driver writes nothing past a buffer's data area, the
// client reads the driver's values back, and the machine goes on serving the next client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "contract/asio_requests.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/mdl.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/tests/served_asio_machine.h"

extern char** environ;

namespace {

constexpr ULONGLONG kMs = 10000;
constexpr uint32_t kRingBytes = 7680;  // 40 ms of 16-bit stereo at 48 kHz
constexpr uint32_t kRingFrames = kRingBytes / 4;

// The client program, steered a line at a time.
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

// One buffer as the client read its header.
struct Look {
    uint32_t isInput = 0, inUse = 0, channels = 0, size = 0, position = 0, startPosition = 0,
             leadBytes = 0, notifier = 0, transferCount = 0;
    bool tailClean = false;
    bool silent = false;
};

std::vector<Look> ParseLooks(const std::string& answer) {
    std::vector<Look> looks;
    std::istringstream all(answer);
    std::string part;
    while (std::getline(all, part, ';')) {
        std::istringstream in(part);
        std::string word, tail, clean, silentWord, silent;
        size_t index = 0;
        Look l;
        in >> word >> index >> l.isInput >> l.inUse >> l.channels >> l.size >> l.position >>
            l.startPosition >> l.leadBytes >> l.notifier >> l.transferCount >> tail >> clean >>
            silentWord >> silent;
        l.tailClean = clean == "clean";
        l.silent = silent == "yes";
        if (word == "buffer" && in)
            looks.push_back(l);
    }
    return looks;
}

class AsioHostileOwnerTest : public stest::ServedAsioMachineTest {
protected:
    AsioHostileOwnerTest() : ServedAsioMachineTest("asio-hostile-owner") {}
    // An owner with buffers for every channel, its render buffer holding a ramp of the ring's
    // frames (1 to 1920 on both channels); the driver's first values of the headers.
    std::vector<Look> OpenOwner(Puppet& owner) {
        EXPECT_EQ(owner.Ask("open " + SocketPath() + " 64"), "ok");
        EXPECT_EQ(owner.Ask("create 128"), "status 0x00000000 endpoints 2");
        EXPECT_EQ(owner.Ask("ramp"), "ok");
        return ParseLooks(owner.Ask("look"));
    }
    std::vector<uint8_t>& Speaker() {
        return const_cast<std::vector<uint8_t>&>(
            machine_->Bus()
                .DeviceAs<sim::AudioDevice10>()
                ->Speaker(sim::default_headset::kPlaybackEndpoint)
                ->Data());
    }
    void ClearSpeaker() {
        machine_->Bus()
            .DeviceAs<sim::AudioDevice10>()
            ->Speaker(sim::default_headset::kPlaybackEndpoint)
            ->Clear();
    }
    // The longest run of frames in the headset's recording that follow the ring's ramp in order.
    size_t RampRun() {
        const std::vector<uint8_t>& data = Speaker();
        size_t best = 0, run = 0;
        int16_t last = 0;
        for (size_t at = 0; at + 4 <= data.size(); at += 4) {
            int16_t left = 0, right = 0;
            std::memcpy(&left, data.data() + at, 2);
            std::memcpy(&right, data.data() + at + 2, 2);
            const bool next = left == right && left == int16_t(last % kRingFrames + 1);
            run = next ? run + 1 : 0;
            best = std::max(best, run);
            last = left;
        }
        return best;
    }
    // The driver's values, as the client reads them back after the driver's next transfers.
    static void ExpectDriversValues(const std::vector<Look>& now, const std::vector<Look>& first) {
        ASSERT_EQ(now.size(), first.size());
        for (size_t i = 0; i < now.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(now[i].isInput, first[i].isInput);
            EXPECT_EQ(now[i].inUse, first[i].inUse);
            EXPECT_EQ(now[i].channels, first[i].channels);
            EXPECT_EQ(now[i].size, first[i].size);
            EXPECT_EQ(now[i].notifier, first[i].notifier);
            EXPECT_LT(now[i].position, first[i].size);
            EXPECT_LT(now[i].startPosition, first[i].size);
            EXPECT_LT(now[i].leadBytes, first[i].size);
            // Nothing was written past the data area.
            EXPECT_TRUE(now[i].tailClean);
        }
    }
};

TEST_F(AsioHostileOwnerTest, GarbageInTheHeadersChangesNothingTheDriverDoes) {
    Puppet owner(ASIO_HOSTILE_OWNER);
    const std::vector<Look> first = OpenOwner(owner);
    ASSERT_EQ(first.size(), 2u);
    for (const Look& l : first) {
        EXPECT_EQ(l.size, kRingBytes);
        EXPECT_EQ(l.channels, 2u);
        EXPECT_EQ(l.inUse, 1u);
        EXPECT_EQ(l.notifier, l.isInput);  // the capture endpoint in use signals the switch
        EXPECT_TRUE(l.tailClean);
    }

    // Before the start: a ring of no bytes, every buffer a render one.
    ASSERT_EQ(owner.Ask("garbage 0"), "ok");
    ASSERT_EQ(owner.Ask("start"), "status 0x00000000");
    ClearSpeaker();
    plat::AdvanceTime(200 * kMs);
    std::vector<Look> now = ParseLooks(owner.Ask("look"));
    ExpectDriversValues(now, first);
    uint32_t transfers = 0;
    for (const Look& l : now) {
        EXPECT_GT(l.transferCount, 150u);
        transfers = std::max(transfers, l.transferCount);
    }
    // The client's ring, frame after frame, for nearly the whole time.
    EXPECT_GT(RampRun(), 180u * 48);

    // While the headset streams (a ring of 256 MiB, one of three bytes, nothing at all): the
    // transfers go on from the driver's own positions.
    for (int row : {1, 2, 4}) {
        SCOPED_TRACE(row);
        ASSERT_EQ(owner.Ask("garbage " + std::to_string(row)), "ok");
        ClearSpeaker();
        plat::AdvanceTime(100 * kMs);
        now = ParseLooks(owner.Ask("look"));
        ExpectDriversValues(now, first);
        for (const Look& l : now)
            EXPECT_GT(l.transferCount, transfers + 90);
        transfers = now[0].transferCount;
        EXPECT_GT(RampRun(), 99u * 48);
    }

    // Before the stop (a ring as large as the counters go): the silence fills the data areas the
    // driver made, and nothing past them.
    ASSERT_EQ(owner.Ask("garbage 3"), "ok");
    ASSERT_EQ(owner.Ask("stop"), "status 0x00000000");
    now = ParseLooks(owner.Ask("look"));
    ExpectDriversValues(now, first);
    for (const Look& l : now)
        EXPECT_TRUE(l.silent);

    // The owner starts again and dies holding everything; the machine serves the next client.
    ASSERT_EQ(owner.Ask("garbage 0"), "ok");
    ASSERT_EQ(owner.Ask("start"), "status 0x00000000");
    plat::AdvanceTime(50 * kMs);
    owner.Exit();
    AwaitLeftClients();
    EXPECT_EQ(plat::OutstandingUserMappings(), 0u);
    Puppet next(ASIO_HOSTILE_OWNER);
    OpenOwner(next);
    ASSERT_EQ(next.Ask("start"), "status 0x00000000");
    ClearSpeaker();
    plat::AdvanceTime(100 * kMs);
    EXPECT_GT(RampRun(), 90u * 48);
    EXPECT_EQ(next.Ask("stop"), "status 0x00000000");
    EXPECT_EQ(next.Ask("dispose"), "status 0x00000000");
}

TEST_F(AsioHostileOwnerTest, TheMemoryGivenCannotBeResizedAndMappingItAgainShowsTheSameBuffer) {
    Puppet owner(ASIO_HOSTILE_OWNER);
    const std::vector<Look> first = OpenOwner(owner);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(owner.Ask("start"), "status 0x00000000");
    plat::AdvanceTime(50 * kMs);

    // Neither shrinking nor growing is allowed, while the headset streams from the pages.
    EXPECT_EQ(owner.Ask("resize 0"), "buffer 0 EPERM length 8192;buffer 1 EPERM length 8192");
    plat::AdvanceTime(100 * kMs);
    EXPECT_EQ(owner.Ask("resize 1048576"), "buffer 0 EPERM length 8192;buffer 1 EPERM length 8192");
    plat::AdvanceTime(100 * kMs);
    // The client's view goes and comes back.
    EXPECT_EQ(owner.Ask("remap"), "buffer 0 mapped;buffer 1 mapped");
    ClearSpeaker();
    plat::AdvanceTime(200 * kMs);
    // The driver kept streaming through the same pages, and the client sees them again.
    const std::vector<Look> now = ParseLooks(owner.Ask("look"));
    ExpectDriversValues(now, first);
    for (const Look& l : now)
        EXPECT_GT(l.transferCount, 200u);
    EXPECT_GT(RampRun(), 190u * 48);
    ASSERT_EQ(owner.Ask("stop"), "status 0x00000000");
    ASSERT_EQ(owner.Ask("dispose"), "status 0x00000000");
    // The pages went with the buffers, however the client treated them.
    EXPECT_EQ(plat::OutstandingUserMappings(), 0u);
}

}  // namespace
