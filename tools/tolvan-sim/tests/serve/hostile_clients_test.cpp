// `tolvan-sim --serve` against clients that play foul, each from a process other than the
// server's, as programs of the machine reach it: the test's own process speaks to the served
// machine through the gateway's socket. However a client treats what it was given (it floods the
// event descriptor it waits on), the machine goes on serving the others, an ASIO owner goes on
// streaming and the server still stops when it is told to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "contract/asio_requests.h"
#include "contract/device_interface_classes.h"
#include "outside/asio/asio_device.h"
#include "outside/asio/asio_streamer.h"
#include "outside/gateway/gateway_client.h"
#include "platform/testing/scratch_root.h"
#include "sim/testing/child_process.h"

namespace {

using stest::Child;

// A real-time bound that only a server that hangs reaches.
constexpr auto kPatience = std::chrono::seconds(60);

class ServeHostileClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A client writing into a descriptor the server has closed its side of is told so, not
        // killed.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(stest::ServeMachine(server_, TOLVAN_SIM, root_.Path(), "asio"))
            << server_.Output();
    }
    void TearDown() override { unsetenv("TOLVAN_ROOT"); }

    std::string SocketPath() const { return root_.Host("gateway.sock"); }

    // Stops the server as a person does (SIGTERM): its exit status, or -2 when it is still
    // running after kPatience (it is then killed).
    int Terminate() {
        kill(server_.pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(server_.pid, &status, WNOHANG) == server_.pid) {
                server_.pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        server_.Kill();
        return -2;
    }

    // A plain client is served: it connects and its question is answered.
    bool Served() {
        gateway::GatewayClient client;
        std::string error;
        if (!client.Connect(SocketPath(), nullptr, &error))
            return false;
        gateway::Request list;
        list.op = gateway::Op::ListInterfaces;
        list.guid = GUID_AsioPrivateInterface;
        const std::optional<gateway::Response> answer = client.Call(list);
        return answer && answer->status == 0 && !answer->texts.empty();
    }

    ptest::ScratchFolder root_{"serve-hostile"};
    Child server_;
};

// An ASIO owner: buffers for every channel, streaming with an event of its own.
struct Owner {
    asioclient::AsioDevice device;
    std::vector<asio::SharedBufferHeader*> buffers;
    int event = -1;

    // Empty on success, else what failed.
    std::string Start(const std::string& socket) {
        std::string error;
        if (!device.Open(socket, false, &error))
            return error;
        const asio::ChannelCounts c = device.ChannelCounts().value_or(asio::ChannelCounts{});
        if (device.CreateBuffers(128, asioclient::AsioDevice::EveryChannel(c), c.endpoints,
                                 &buffers) != 0)
            return "no buffers";
        uint64_t handle = 0;
        event = device.CreateEvent(&handle);
        if (event < 0 || device.WithHandle(asio::kStart, handle) != 0)
            return "no start";
        return "";
    }
    // The transfers of the endpoint that signals the switch, as the driver publishes them.
    uint32_t Transfers() const {
        for (asio::SharedBufferHeader* h : buffers)
            if (asioclient::Load(h->notifier))
                return asioclient::Load(h->transferCount);
        return 0;
    }
    // Waits (bounded) for the next signal: the count the descriptor gave, 0 when none came.
    uint64_t NextSignal() const {
        pollfd p{event, POLLIN, 0};
        uint64_t count = 0;
        if (poll(&p, 1, 10000) != 1 || read(event, &count, sizeof(count)) != sizeof(count))
            return 0;
        return count;
    }
};

// A count no event reaches: one more signal would overflow an event counter holding it.
constexpr uint64_t kPoison = 0xFFFFFFFFFFFFFFFEull;

// The client writes kPoison into its event descriptor (what it may have had pending is taken
// first, so that a counter the write would overflow does not hold the test up).
void Poison(int event) {
    const int flags = fcntl(event, F_GETFL);
    fcntl(event, F_SETFL, flags | O_NONBLOCK);
    for (int i = 0; i < 100; ++i) {
        uint64_t pending = 0;
        (void)!read(event, &pending, sizeof(pending));
        if (write(event, &kPoison, sizeof(kPoison)) == sizeof(kPoison) || errno != EAGAIN)
            break;
    }
    fcntl(event, F_SETFL, flags);
}

TEST_F(ServeHostileClientsTest, AClientThatFloodsItsEventNeverBlocksTheMachine) {
    {
        Owner owner;
        ASSERT_EQ(owner.Start(SocketPath()), "");
        ASSERT_GT(owner.NextSignal(), 0u);
        // The owner writes into its event descriptor and reads nothing for a while, as the
        // driver goes on signalling the event at every buffer switch.
        Poison(owner.event);
        const uint32_t before = owner.Transfers();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_GT(owner.Transfers(), before);
        // Every other client is served meanwhile.
        EXPECT_TRUE(Served());
        // The owner leaves without reading: its connection ends and the buffers are free again.
    }
    Owner next;
    std::string started;
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         (started = next.Start(SocketPath())) != "" && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(started, "") << "the leaving owner's buffers were never freed";
    // This owner floods its event too, and goes on streaming: each signal it reads is the
    // driver's, whatever it wrote.
    Poison(next.event);
    const uint32_t before = next.Transfers();
    for (int i = 0; i < 20; ++i) {
        const uint64_t count = next.NextSignal();
        ASSERT_GT(count, 0u) << "the switches stopped at " << i;
        EXPECT_LT(count, 1000u) << "the client's own count came back as signals";
    }
    EXPECT_GT(next.Transfers(), before);
    EXPECT_TRUE(Served());
    // Told to stop, the server stops with its clients still there.
    EXPECT_EQ(Terminate(), 0) << server_.Output();
}

}  // namespace
