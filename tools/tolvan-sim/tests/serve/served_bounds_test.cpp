// `tolvan-sim --serve` shared by many programs, each a process of its own beside it: one program
// that fills every render stream it may and holds them leaves another program's tone its room to
// play whole; forty programs started apart, each holding eight connections, leave room at the
// door for fresh clients and never cut off a client that holds its connection; and a second
// machine on a root already served is refused in words, the first serving on.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contract/device_interface_classes.h"
#include "outside/gateway/gateway_client.h"
#include "outside/vornalib/testing/tone_wave.h"
#include "platform/common/utf.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_request.h"
#include "platform/ks/ks_request_records.h"
#include "platform/testing/scratch_root.h"
#include "sim/machine/gateway_server.h"
#include "sim/testing/child_process.h"
#include "sim/testing/dac_recording.h"
#include "tools/tolvan-sim/tests/serve/served_connection.h"

namespace {

using stest::ServedConnection;

using stest::Child;

// Processes forked by the test, each a program of its own as a shell starts one (a process group
// of its own), that report one line through a pipe and then stay until they are ended.
class Programs {
public:
    // Forks a program that runs `body`; `body` writes its line into the descriptor it is given
    // and may then go on (or return: the process then sits).
    void Start(const std::function<void(int report)>& body) {
        int line[2];
        ASSERT_EQ(pipe(line), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0);
            close(line[0]);
            body(line[1]);
            for (;;)
                pause();
        }
        close(line[1]);
        pids_.push_back(pid);
        lines_.push_back(line[0]);
    }
    // The line of program `i` (empty when it ended without one), waiting up to a minute.
    std::string Line(size_t i) {
        std::string line;
        char c = 0;
        pollfd fd{lines_.at(i), POLLIN, 0};
        while (poll(&fd, 1, 60000) == 1 && read(lines_[i], &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    size_t Count() const { return pids_.size(); }
    void EndAll() {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : lines_)
            close(fd);
        pids_.clear();
        lines_.clear();
    }
    ~Programs() { EndAll(); }

private:
    std::vector<pid_t> pids_;
    std::vector<int> lines_;
};

void Say(int fd, const std::string& line) {
    const std::string whole = line + "\n";
    (void)!write(fd, whole.data(), whole.size());
}

class ServedBoundsTest : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { unsetenv("TOLVAN_ROOT"); }

    // Serves the machine with its default headset in `root` (the fixture's own by default).
    bool Serve(Child& server, const std::string& log = "sim.log") {
        setenv("TOLVAN_ROOT", root_.Path().c_str(), 1);
        return server.Start({TOLVAN_SIM, "--serve", "--out", root_.Host("out")}, root_.Host(log)) &&
               server.WaitForOutput("serving the machine's driver");
    }
    std::string SocketPath() const { return root_.Host("gateway.sock"); }
    static int Terminate(Child& server) {
        kill(server.pid, SIGTERM);
        return server.Wait();
    }

    ptest::ScratchFolder root_{"served-bounds"};
};

// A client's answer to one request; null when none came.
std::optional<gateway::Response> Ask(gateway::GatewayClient& client, gateway::Request request) {
    return client.Call(std::move(request));
}

// The first link of an interface class the served machine lists.
std::u16string FirstLink(gateway::GatewayClient& client, const GUID& category) {
    gateway::Request list;
    list.op = gateway::Op::ListInterfaces;
    list.guid = category;
    const auto links = Ask(client, list);
    return links && !links->texts.empty() ? links->texts.front() : std::u16string();
}

// A hostile program: eight connections, each with every render stream it may open (48 kHz
// stereo), filled with silence until nothing more is taken, then run and filled again, and kept
// full for as long as the program lives. Its line: the streams opened, the bytes they took at
// first, and the words of the last refusal.
void FillEveryStream(const std::string& socket, int report) {
    std::vector<std::unique_ptr<gateway::GatewayClient>> clients;
    std::vector<std::pair<gateway::GatewayClient*, uint64_t>> streams;
    for (size_t c = 0; c < sim::GatewayServer::kMaxConnectionsPerProcess; ++c) {
        auto client = std::make_unique<gateway::GatewayClient>();
        std::string error;
        if (!client->Connect(socket, nullptr, &error))
            continue;
        gateway::Request open;
        open.op = gateway::Op::Open;
        open.text = FirstLink(*client, KSCATEGORY_RENDER);
        const auto filter = Ask(*client, open);
        if (!filter || filter->status != 0)
            continue;
        const auto format = plat::KsPcmFormat(2, 48000, 16);
        for (size_t s = 0; s < sim::GatewayServer::kMaxStreamsPerConnection; ++s) {
            gateway::Request pin;
            pin.op = gateway::Op::OpenPin;
            pin.handle = filter->handle;
            pin.data.assign(reinterpret_cast<const uint8_t*>(&format),
                            reinterpret_cast<const uint8_t*>(&format) + sizeof(format));
            const auto opened = Ask(*client, pin);
            if (opened && opened->status == 0)
                streams.emplace_back(client.get(), opened->handle);
        }
        clients.push_back(std::move(client));
    }
    gateway::Request write;
    write.op = gateway::Op::WriteStream;
    write.data.assign(gateway::kMaxDataBytes, 0);
    std::string words;
    uint64_t taken = 0;
    // Every stream until it takes nothing more; then, as they play, on and on.
    const auto fill = [&] {
        for (auto& [client, stream] : streams) {
            write.handle = stream;
            for (;;) {
                const auto answer = Ask(*client, write);
                if (!answer)
                    break;
                taken += answer->returned;
                if (answer->returned < write.data.size()) {
                    if (!answer->texts.empty())
                        words = plat::Utf16ToUtf8(answer->texts.front());
                    break;
                }
            }
        }
    };
    fill();
    const uint64_t idle = taken;
    std::vector<uint8_t> run(sizeof(KSSTATE));
    const KSSTATE state = KSSTATE_RUN;
    std::memcpy(run.data(), &state, sizeof(state));
    for (auto& [client, stream] : streams) {
        gateway::Request start;
        start.op = gateway::Op::Ioctl;
        start.handle = stream;
        start.code = IOCTL_KS_PROPERTY;
        start.data = plat::KsPropertyRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                             KSPROPERTY_TYPE_SET);
        start.outputBytes = uint32_t(run.size());
        start.value = run;
        Ask(*client, start);
    }
    fill();
    Say(report, std::to_string(streams.size()) + " " + std::to_string(idle) + " " +
                    std::to_string(taken) + " " + words);
    for (;;) {
        fill();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// One program holds every stream it may, full, and keeps them so; another program's test tone
// (tolvan-vorna, through the configuration library) plays whole on the headset all the same.
TEST_F(ServedBoundsTest, AProgramThatHoldsEveryStreamLeavesAnotherProgramsToneWhole) {
    Child server;
    ASSERT_TRUE(Serve(server)) << server.Output();
    Programs filler;
    const std::string socket = SocketPath();
    filler.Start([&](int report) { FillEveryStream(socket, report); });
    const std::string line = filler.Line(0);
    size_t streams = 0;
    unsigned long long idle = 0, held = 0;
    char words[256] = {};
    ASSERT_GE(std::sscanf(line.c_str(), "%zu %llu %llu %255[^\n]", &streams, &idle, &held, words),
              3)
        << line;
    std::printf(
        "a program with %zu render streams: %llu bytes taken while they did not run, %llu in all "
        "once they ran; told \"%s\"\n",
        streams, idle, held, words);
    EXPECT_EQ(streams, sim::GatewayServer::kMaxConnectionsPerProcess *
                           sim::GatewayServer::kMaxStreamsPerConnection);
    EXPECT_LE(idle, streams * sim::GatewayServer::kIdleStreamSeconds * 48000 * 4);
    EXPECT_NE(std::string(words).find("share"), std::string::npos) << words;

    // A 3 s tone, 1 kHz, on the right speaker.
    constexpr uint32_t kRate = 48000;
    constexpr double kSeconds = 3;
    root_.WriteBytes("C/Program/sound/R-Front.wav",
                     vtest::SineWave(kRate, uint32_t(kRate * kSeconds), 1000, 12000));
    Child tool;
    ASSERT_TRUE(
        tool.Start({TOLVAN_VORNA, "--tone", "C:\\Program\\sound\\R-Front.wav", "--speaker", "0x2"},
                   root_.Host("tool.log")));
    const int toolStatus = tool.Wait();
    std::printf("beside it, tolvan-vorna --tone: status %d\n%s", toolStatus, tool.Output().c_str());
    EXPECT_EQ(toolStatus, 0) << tool.Output();
    EXPECT_NE(tool.Output().find("the test tone ended"), std::string::npos) << tool.Output();
    filler.EndAll();
    ASSERT_EQ(Terminate(server), 0) << server.Output();

    // The right channel holds the tone from its start to its end.
    const stest::DacChannel dac = stest::ReadDac(root_.Host("out/dac.wav"), 1);
    ASSERT_GT(dac.rate, 0u);
    size_t first = SIZE_MAX, last = 0, loud = 0;
    for (size_t i = 0; i < dac.samples.size(); ++i)
        if (std::abs(dac.samples[i]) > 200) {
            first = std::min(first, i);
            last = i;
            ++loud;
        }
    ASSERT_NE(first, SIZE_MAX) << "no tone in dac.wav";
    const double heard =
        double(last - first + 1 + dac.MissingBetween(first, last)) / double(dac.rate);
    std::printf("dac.wav: the tone heard for %.3f s of its %.1f s\n", heard, kSeconds);
    EXPECT_GE(heard, kSeconds - 0.05);
    EXPECT_LE(heard, kSeconds + 0.5);
}

// Sends one request on a raw connection and reads its answer: whether it was answered with
// success.
bool Answered(int s, const gateway::Request& request) {
    const std::vector<uint8_t> frame = gateway::EncodeRequest(request);
    std::vector<uint8_t> body;
    if (send(s, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
        return false;
    for (;;) {
        if (!gateway::ReceiveFrame(s, &body))
            return false;
        const auto got = gateway::DecodeServerFrame(body.data(), body.size());
        if (got && got->isResponse)
            return got->response.status == 0;
    }
}

// Forty programs started apart, each holding eight connections with a driver file open, and a
// client that holds its connection and asks again and again: fifty fresh clients, each a program
// of its own that keeps its connection, are served beside them, and one-shot clients after them;
// the holding client is never failed.
TEST_F(ServedBoundsTest, ProgramsStartedApartLeaveRoomForFreshClients) {
    Child server;
    ASSERT_TRUE(Serve(server)) << server.Output();
    const std::string socket = SocketPath();
    sockaddr_un address{};
    std::string error;
    ASSERT_TRUE(gateway::SocketAddress(socket, &address, &error)) << error;
    std::u16string link;
    {
        gateway::GatewayClient lister;
        ASSERT_TRUE(lister.Connect(socket, nullptr, &error)) << error;
        link = FirstLink(lister, KSCATEGORY_TOPOLOGY);
    }
    ASSERT_FALSE(link.empty());
    gateway::Request open;
    open.op = gateway::Op::Open;
    open.text = link;

    constexpr int kHolders = 40;
    Programs holders;
    for (int p = 0; p < kHolders; ++p)
        holders.Start([&](int report) {
            int served = 0;
            for (size_t i = 0; i < sim::GatewayServer::kMaxConnectionsPerProcess; ++i) {
                const int s = ServedConnection(address);
                served += s >= 0 && Answered(s, open);
            }
            Say(report, std::to_string(served));
        });
    int holding = 0;
    for (size_t p = 0; p < holders.Count(); ++p)
        holding += std::atoi(holders.Line(p).c_str());

    // The client that holds its connection (and a driver file) and asks every few milliseconds
    // until the test's pipe closes: its line, the questions asked and those that failed.
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    Programs keeper;
    keeper.Start([&](int report) {
        close(stop[1]);
        const int s = ServedConnection(address);
        int asked = 0, failed = 0;
        failed += s < 0 || !Answered(s, open);
        gateway::Request ask;
        ask.op = gateway::Op::GetDefault;
        for (pollfd until{stop[0], POLLIN, 0}; poll(&until, 1, 5) == 0;) {
            ++asked;
            failed += !Answered(s, ask);
        }
        Say(report, std::to_string(asked) + " " + std::to_string(failed));
    });
    close(stop[0]);

    constexpr int kFresh = 50;
    Programs fresh;
    for (int p = 0; p < kFresh; ++p)
        fresh.Start([&](int report) {
            close(stop[1]);  // the keeper's pipe ends with the test's end of it alone
            const int s = ServedConnection(address);
            gateway::Request list;
            list.op = gateway::Op::ListInterfaces;
            list.guid = KSCATEGORY_AUDIO;
            Say(report, s >= 0 && Answered(s, list) ? "served" : "refused");
        });
    int freshServed = 0;
    for (size_t p = 0; p < fresh.Count(); ++p)
        freshServed += fresh.Line(p) == "served";
    int oneShotsServed = 0;
    for (int i = 0; i < kFresh; ++i) {
        gateway::GatewayClient client;
        gateway::Request list;
        list.op = gateway::Op::ListInterfaces;
        list.guid = KSCATEGORY_AUDIO;
        if (client.Connect(socket, nullptr, &error)) {
            const auto answer = Ask(client, list);
            oneShotsServed += answer && answer->status == 0;
        }
    }
    close(stop[1]);
    int asked = 0, failed = -1;
    ASSERT_EQ(std::sscanf(keeper.Line(0).c_str(), "%d %d", &asked, &failed), 2);
    std::printf(
        "beside %d programs started apart holding %d connections: %d of %d fresh programs "
        "served (holding theirs), %d of %d one-shot clients after them; the holding client "
        "failed %d of %d questions\n",
        kHolders, holding, freshServed, kFresh, oneShotsServed, kFresh, failed, asked);
    EXPECT_EQ(holding, kHolders * int(sim::GatewayServer::kMaxConnectionsPerProcess));
    EXPECT_GE(freshServed, 45);
    EXPECT_GE(oneShotsServed, 45);
    EXPECT_GT(asked, 0);
    EXPECT_EQ(failed, 0);
    fresh.EndAll();
    holders.EndAll();
    EXPECT_EQ(Terminate(server), 0) << server.Output();
}

// A second machine on a served root is refused in words that say which process serves it, and
// ends with a failure; the first serves on. A machine that dies leaves its socket, which the next
// machine takes over; one that stops in order removes it.
TEST_F(ServedBoundsTest, OneMachineServesARoot) {
    Child first;
    ASSERT_TRUE(Serve(first)) << first.Output();
    Child second;
    ASSERT_TRUE(second.Start({TOLVAN_SIM, "--serve", "--out", root_.Host("out2")},
                             root_.Host("second.log")));
    const int refused = second.Wait();
    std::printf("a second machine on the served root: status %d, told:\n%s", refused,
                second.Output().c_str());
    EXPECT_NE(refused, 0);
    EXPECT_NE(second.Output().find("a machine already serves this root: process " +
                                   std::to_string(first.pid)),
              std::string::npos)
        << second.Output();
    EXPECT_EQ(second.Output().find("serving the machine's driver"), std::string::npos);
    gateway::GatewayClient client;
    std::string error;
    ASSERT_TRUE(client.Connect(SocketPath(), nullptr, &error)) << error;
    EXPECT_FALSE(FirstLink(client, KSCATEGORY_AUDIO).empty());
    client.Close();

    // The first dies: its socket stays, and the next machine takes it over.
    first.Kill();
    struct stat left {};
    ASSERT_EQ(lstat(SocketPath().c_str(), &left), 0);
    Child third;
    ASSERT_TRUE(Serve(third, "third.log")) << third.Output();
    ASSERT_TRUE(client.Connect(SocketPath(), nullptr, &error)) << error;
    EXPECT_FALSE(FirstLink(client, KSCATEGORY_AUDIO).empty());
    client.Close();
    EXPECT_EQ(Terminate(third), 0) << third.Output();
    EXPECT_NE(lstat(SocketPath().c_str(), &left), 0) << "the stop left its socket";
}

}  // namespace
