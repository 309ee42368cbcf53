// `tolvan-sim --serve` against clients that play foul, each from a process other than the
// server's, as programs of the machine reach it: the test's own process speaks to the served
// machine through the gateway's socket. However a client treats what it was given (it floods the
// event descriptor it waits on), the machine goes on serving the others, an ASIO owner goes on
// streaming and the server still stops when it is told to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "contract/asio_requests.h"
#include "contract/device_interface_classes.h"
#include "outside/asio/asio_device.h"
#include "outside/asio/asio_streamer.h"
#include "outside/gateway/gateway_client.h"
#include "platform/ks/ks.h"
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

    // A connection that speaks the wire itself; the server's first frame (it serves the
    // connection) is read. -1 when the server did not take it.
    int RawConnect() const {
        sockaddr_un address;
        std::string error;
        if (!gateway::SocketAddress(SocketPath(), &address, &error))
            return -1;
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            close(s);
            return -1;
        }
        std::vector<uint8_t> body;
        std::optional<gateway::ServerFrame> first;
        if (gateway::ReceiveFrame(s, &body))
            first = gateway::DecodeServerFrame(body.data(), body.size());
        if (!first || first->isResponse || first->notification.kind != gateway::Push::Accepted) {
            close(s);
            return -1;
        }
        return s;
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

// Whether the server closed the connection: what it sent is read (bounded) to its end.
bool ClosedByServer(int s) {
    uint8_t bytes[4096];
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            continue;
        const ssize_t got = recv(s, bytes, sizeof(bytes), 0);
        if (got <= 0)
            return true;
    }
    return false;
}

// Milliseconds since `start`.
double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A client that watches devices and asks without ever reading what it is sent: its answers and
// its pushes wait for it, bounded, and nobody waits for it. Another client's default changes,
// each pushed to it, are answered as ever; once more waits for it than it may hold, it is cut off.
TEST_F(ServeHostileClientsTest, AClientThatNeverReadsHoldsUpNobody) {
    const int deaf = RawConnect();
    ASSERT_GE(deaf, 0);
    gateway::Request ask;
    ask.op = gateway::Op::WatchDevices;
    ask.guid = KSCATEGORY_AUDIO;
    std::vector<uint8_t> frame = gateway::EncodeRequest(ask);
    ASSERT_EQ(send(deaf, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    // Questions with long answers until the socket takes no more: the server's answers fill the
    // client's side.
    ask.op = gateway::Op::ListInterfaces;
    frame = gateway::EncodeRequest(ask);
    for (int i = 0; i < 20000; ++i)
        if (send(deaf, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0)
            break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    gateway::GatewayClient client;
    std::string error;
    ASSERT_TRUE(client.Connect(SocketPath(), nullptr, &error)) << error;
    const std::optional<gateway::Response> links = client.Call(ask);
    ASSERT_TRUE(links && links->texts.size() >= 2);
    constexpr int kChanges = 2000;
    double longestMs = 0;
    auto changes = std::async(std::launch::async, [&] {
        gateway::Request set;
        set.op = gateway::Op::SetDefault;
        for (int i = 0; i < kChanges; ++i) {
            set.text = links->texts[size_t(i % 2)];
            const auto start = std::chrono::steady_clock::now();
            const std::optional<gateway::Response> answer = client.Call(set);
            longestMs = std::max(longestMs, MsSince(start));
            if (!answer || answer->status != 0)
                return i;
        }
        return kChanges;
    });
    if (changes.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "a default change went unanswered for " << kPatience.count() << " s";
        server_.Kill();  // ends the waiting call
    }
    EXPECT_EQ(changes.get(), kChanges);
    std::printf("the longest default change beside a client that never reads: %.1f ms\n",
                longestMs);
    RecordProperty("longest_default_change_us", int(longestMs * 1000));
    // More was pushed to it than waits for a client: it was cut off.
    EXPECT_TRUE(ClosedByServer(deaf));
    close(deaf);
    if (server_.pid > 0) {
        EXPECT_TRUE(Served());
        EXPECT_EQ(Terminate(), 0) << server_.Output();
    }
}

// A thousand connections that hold nothing and send nothing, one after another, never keep the
// door shut: the one quiet the longest makes way for each newcomer, so that a client that asks
// something is served at once, and a client that holds a file keeps its place throughout.
TEST_F(ServeHostileClientsTest, IdleConnectionsMakeWayForClientsThatAsk) {
    constexpr size_t kIdle = 1000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GT(files.rlim_cur, kIdle + 64);

    gateway::GatewayClient holder;
    std::string error;
    ASSERT_TRUE(holder.Connect(SocketPath(), nullptr, &error)) << error;
    gateway::Request open;
    open.op = gateway::Op::ListInterfaces;
    open.guid = KSCATEGORY_AUDIO;
    const std::optional<gateway::Response> links = holder.Call(open);
    ASSERT_TRUE(links && !links->texts.empty());
    open.op = gateway::Op::Open;
    open.text = links->texts.front();
    ASSERT_EQ(holder.Call(open)->status, 0);

    std::vector<int> idle;
    size_t refused = 0;
    for (size_t i = 0; i < kIdle; ++i) {
        const int s = RawConnect();
        refused += s < 0;
        if (s >= 0)
            idle.push_back(s);
    }
    EXPECT_EQ(refused, 0u);

    const auto start = std::chrono::steady_clock::now();
    const bool served = Served();
    const double ms = MsSince(start);
    EXPECT_TRUE(served) << "refused beside " << idle.size() << " idle connections";
    std::printf("a new client's first answer beside %zu idle connections: %.1f ms\n", idle.size(),
                ms);
    RecordProperty("first_answer_beside_idle_us", int(ms * 1000));
    // The quietest made way first: the first to come are gone, the last still there.
    if (idle.size() == kIdle) {
        EXPECT_TRUE(ClosedByServer(idle.front()));
        pollfd last{idle.back(), POLLIN, 0};
        EXPECT_EQ(poll(&last, 1, 200), 0) << "the newest idle connection was closed";
    }
    for (int s : idle)
        close(s);
    // The client that holds a file was never asked to make way.
    EXPECT_EQ(holder.Call(open)->status, 0);
    EXPECT_EQ(Terminate(), 0) << server_.Output();
}

}  // namespace
