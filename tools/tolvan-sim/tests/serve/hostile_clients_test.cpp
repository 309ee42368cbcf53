// `tolvan-sim --serve` against clients that play foul, each from a process other than the
// server's, as programs of the machine reach it: the test's own process speaks to the served
// machine through the gateway's socket. However a client treats what it was given (it floods the
// event descriptor it waits on), the machine goes on serving the others, an ASIO owner goes on
// streaming and the server still stops when it is told to.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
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
#include "sim/machine/gateway_server.h"
#include "sim/testing/child_process.h"
#include "tools/tolvan-sim/tests/serve/served_connection.h"

namespace {

using stest::ServedConnection;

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

    // A connection that asks once and then holds nothing and sends nothing: -1 when the server
    // did not take it or did not answer.
    int AnsweredOnce() const {
        const int s = RawConnect();
        gateway::Request list;
        list.op = gateway::Op::GetDefault;
        const std::vector<uint8_t> frame = gateway::EncodeRequest(list);
        std::vector<uint8_t> body;
        if (s < 0 || send(s, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()) ||
            !gateway::ReceiveFrame(s, &body)) {
            if (s >= 0)
                close(s);
            return -1;
        }
        return s;
    }

    ptest::ScratchFolder root_{"serve-hostile"};
    Child server_;
};

// Processes of the test's own that attack the server beside it, each until it is ended.
class Attackers {
public:
    // Runs `attack` in a new process; the process then waits to be ended. `attack` writes what
    // it has to say into `report` (a line) before it sits.
    void Start(const std::function<void(std::string* report)>& attack) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A program of its own, as a shell starts one: the server counts a program's forks
            // with it, not a program started apart.
            setpgid(0, 0);
            close(ready[0]);
            std::string report;
            attack(&report);
            report += '\n';
            (void)!write(ready[1], report.data(), report.size());
            for (;;)
                pause();
        }
        close(ready[1]);
        pids_.push_back(pid);
        reports_.push_back(ready[0]);
    }
    // A process forked by the caller, ended with the others.
    void Adopt(pid_t pid) { pids_.push_back(pid); }
    // What each attacker reported once its attack was made (empty when it died first).
    std::vector<std::string> Reports() {
        std::vector<std::string> all;
        for (int fd : reports_) {
            std::string line;
            char c = 0;
            while (read(fd, &c, 1) == 1 && c != '\n')
                line += c;
            all.push_back(line);
        }
        return all;
    }
    ~Attackers() {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : reports_)
            close(fd);
    }

private:
    std::vector<pid_t> pids_;
    std::vector<int> reports_;
};

// A one-shot client, as a tool is: it connects, lists, opens an endpoint, asks its name, closes.
// Empty when it was served, else what failed.
std::string OneShot(const std::string& socket) {
    gateway::GatewayClient client;
    std::string error;
    if (!client.Connect(socket, nullptr, &error))
        return "refused: " + error;
    gateway::Request ask;
    ask.op = gateway::Op::ListInterfaces;
    ask.guid = KSCATEGORY_AUDIO;
    std::optional<gateway::Response> answer = client.Call(ask);
    if (!answer || answer->status != 0 || answer->texts.empty())
        return "list unanswered";
    ask.op = gateway::Op::Open;
    ask.text = answer->texts.front();
    answer = client.Call(ask);
    if (!answer || answer->status != 0)
        return "open unanswered";
    ask.op = gateway::Op::Ioctl;
    ask.handle = answer->handle;
    ask.code = IOCTL_KS_PROPERTY;
    KSPROPERTY name{};
    name.Set = KSPROPSETID_General;
    name.Id = KSPROPERTY_GENERAL_COMPONENTID;
    name.Flags = KSPROPERTY_TYPE_GET;
    ask.data.assign(reinterpret_cast<const uint8_t*>(&name),
                    reinterpret_cast<const uint8_t*>(&name) + sizeof(name));
    ask.outputBytes = 64;
    answer = client.Call(ask);
    if (!answer)
        return "question unanswered";
    return "";
}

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
// each pushed to it, are answered as ever; what waits for it of them is the latest alone.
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
    close(deaf);
    if (server_.pid > 0) {
        EXPECT_TRUE(Served());
        EXPECT_EQ(Terminate(), 0) << server_.Output();
    }
}

// A thousand connections that hold nothing and, answered once, send nothing more, one after
// another, never keep the door shut: the one quiet the longest makes way for each newcomer, so
// that a client that asks something is served at once, and a client that holds a file keeps its
// place throughout.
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
        const int s = AnsweredOnce();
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

// The server's address, made before a process is forked that must not allocate.
sockaddr_un AddressOf(const std::string& socket) {
    sockaddr_un address{};
    std::string error;
    EXPECT_TRUE(gateway::SocketAddress(socket, &address, &error)) << error;
    return address;
}

// Three processes connect and close as fast as they can (each with its last connections open)
// while a one-shot client after another,
// and a client that holds nothing and asks again and again, are served: a connection is never
// made to make way before its first answer or with its request waiting, so neither fails once.
TEST_F(ServeHostileClientsTest, AFloodOfNewcomersNeverCutsAClientOff) {
    const sockaddr_un address = AddressOf(SocketPath());
    auto* flooded = static_cast<std::atomic<uint64_t>*>(mmap(nullptr, sizeof(std::atomic<uint64_t>),
                                                             PROT_READ | PROT_WRITE,
                                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(flooded, MAP_FAILED);
    new (flooded) std::atomic<uint64_t>(0);
    gateway::GatewayClient steady;
    std::string error;
    ASSERT_TRUE(steady.Connect(SocketPath(), nullptr, &error)) << error;
    Attackers flood;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0);  // a program of its own (see Attackers)
            // Each process keeps its last 64 connections open, closing the oldest for the next.
            int ring[64];
            for (int& s : ring)
                s = -1;
            for (size_t next = 0;; next = (next + 1) % std::size(ring)) {
                if (ring[next] >= 0)
                    close(ring[next]);
                // A full backlog refuses at once rather than holding the flood up.
                ring[next] = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (connect(ring[next], reinterpret_cast<const sockaddr*>(&address),
                            sizeof(address)) == 0)
                    flooded->fetch_add(1);
            }
        }
        flood.Adopt(pid);
    }
    constexpr int kOneShots = 145;
    int oneShotFailures = 0, steadyFailures = 0, steadyTrips = 0;
    std::string firstFailure;
    const uint64_t floodedBefore = flooded->load();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOneShots; ++i) {
        const std::string failed = OneShot(SocketPath());
        if (!failed.empty() && oneShotFailures++ == 0)
            firstFailure = failed;
        gateway::Request ask;
        ask.op = gateway::Op::GetDefault;
        const std::optional<gateway::Response> answer = steady.Call(ask);
        ++steadyTrips;
        steadyFailures += !answer || answer->status != 0;
    }
    const double seconds = MsSince(start) / 1000;
    const uint64_t connections = flooded->load() - floodedBefore;
    std::printf(
        "beside %.0f connections a second of 3 flooding processes: %d of %d one-shot "
        "clients failed, %d of %d round trips of a steady client\n",
        double(connections) / seconds, oneShotFailures, kOneShots, steadyFailures, steadyTrips);
    RecordProperty("flood_connections_per_second", int(double(connections) / seconds));
    EXPECT_GT(connections, uint64_t(kOneShots)) << "the flood did not flood";
    EXPECT_EQ(oneShotFailures, 0) << "the first: " << firstFailure;
    EXPECT_EQ(steadyFailures, 0);
    munmap(flooded, sizeof(std::atomic<uint64_t>));
}

// One program's connections that each hold a driver file and sit take at most a program's share
// of the places, each past it told why: another program's clients are served throughout.
TEST_F(ServeHostileClientsTest, OneProgramCannotTakeEveryPlace) {
    const std::string socket = SocketPath();
    Attackers holders;
    holders.Start([&](std::string* report) {
        std::vector<std::unique_ptr<gateway::GatewayClient>> clients;
        int served = 0, refusedWithWords = 0;
        for (size_t i = 0; i < sim::GatewayServer::kMaxConnections; ++i) {
            auto client = std::make_unique<gateway::GatewayClient>();
            std::string error;
            if (!client->Connect(socket, nullptr, &error)) {
                refusedWithWords +=
                    error.find("one program may have at most 8") != std::string::npos;
                continue;
            }
            gateway::Request ask;
            ask.op = gateway::Op::ListInterfaces;
            ask.guid = KSCATEGORY_AUDIO;
            std::optional<gateway::Response> answer = client->Call(ask);
            if (!answer || answer->texts.empty())
                continue;
            ask.op = gateway::Op::Open;
            ask.text = answer->texts.front();
            answer = client->Call(ask);
            served += answer && answer->status == 0;
            clients.push_back(std::move(client));
        }
        *report = std::to_string(served) + " " + std::to_string(refusedWithWords);
        static auto* kept = new std::vector<std::unique_ptr<gateway::GatewayClient>>;
        kept->swap(clients);
    });
    const std::vector<std::string> reports = holders.Reports();
    int served = -1, refusedWithWords = -1;
    ASSERT_EQ(std::sscanf(reports.at(0).c_str(), "%d %d", &served, &refusedWithWords), 2);
    std::printf(
        "a program opening %zu connections that each hold a file: %d served, %d refused "
        "with words\n",
        sim::GatewayServer::kMaxConnections, served, refusedWithWords);
    EXPECT_EQ(size_t(served), sim::GatewayServer::kMaxConnectionsPerProcess);
    EXPECT_EQ(size_t(served + refusedWithWords), sim::GatewayServer::kMaxConnections);
    int failed = 0;
    for (int i = 0; i < 14; ++i)
        failed += !OneShot(socket).empty();
    std::printf("another program beside them: %d of 14 one-shot clients failed\n", failed);
    EXPECT_EQ(failed, 0);
}

// Programs whose connections each begin a frame and go no further take every place: a frame
// that has made no progress for a while keeps no place from a newcomer, which is served.
TEST_F(ServeHostileClientsTest, StalledFramesMakeWayForClientsThatAsk) {
    const sockaddr_un address = AddressOf(SocketPath());
    const std::string socket = SocketPath();
    Attackers stallers;
    constexpr size_t kPrograms =
        sim::GatewayServer::kMaxConnections / sim::GatewayServer::kMaxConnectionsPerProcess;
    for (size_t p = 0; p < kPrograms; ++p) {
        stallers.Start([&](std::string* report) {
            int begun = 0;
            for (size_t i = 0; i < sim::GatewayServer::kMaxConnectionsPerProcess; ++i) {
                const int s = ServedConnection(address);
                // A count and a part of a body: the rest is to come 8 s later.
                const uint8_t part[] = {12, 0, 0, 0, 9, 0};
                begun += s >= 0 && send(s, part, sizeof(part), MSG_NOSIGNAL) == sizeof(part);
            }
            *report = std::to_string(begun);
        });
    }
    int begun = 0;
    for (const std::string& r : stallers.Reports())
        begun += std::atoi(r.c_str());
    ASSERT_EQ(size_t(begun), sim::GatewayServer::kMaxConnections);
    // Until their frames have stalled, the places are theirs.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(sim::GatewayServer::kStalledFrameMs + 200));
    int failed = 0;
    for (int i = 0; i < 30; ++i)
        failed += !OneShot(socket).empty();
    std::printf("beside %d stalled frames: %d of 30 one-shot clients failed\n", begun, failed);
    EXPECT_EQ(failed, 0);
}

// Another client sets the default endpoint back and forth as fast as it is answered while a
// watcher takes its notifications at a panel's pace: what waits for the watcher is the latest
// state, not every change, so it is never cut off and the last default it is told of is the one
// set last.
TEST_F(ServeHostileClientsTest, ChurnNeverCutsOffAWatcherThatKeepsUpWithTheState) {
    std::mutex lock;
    std::u16string toldLast;
    int told = 0;
    std::atomic<bool> lost{false};
    gateway::GatewayClient watcher;
    std::string error;
    ASSERT_TRUE(watcher.Connect(
        SocketPath(),
        [&](const gateway::Notification& n) {
            if (n.kind != gateway::Push::DefaultChanged || n.cookie != 0)
                return;
            {
                std::lock_guard<std::mutex> guard(lock);
                toldLast = n.text;
                ++told;
            }
            // A panel shows each change it is told of before it takes the next.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        &error, [&] { lost = true; }))
        << error;
    gateway::Request ask;
    ask.op = gateway::Op::WatchDevices;
    ask.guid = KSCATEGORY_AUDIO;
    ASSERT_EQ(watcher.Call(ask)->status, 0);

    gateway::GatewayClient lister;
    ASSERT_TRUE(lister.Connect(SocketPath(), nullptr, &error)) << error;
    ask.op = gateway::Op::ListInterfaces;
    const std::optional<gateway::Response> links = lister.Call(ask);
    ASSERT_TRUE(links && links->texts.size() >= 2);
    // Churners that send their changes many at a time, as fast as they are answered.
    const sockaddr_un address = AddressOf(SocketPath());
    std::atomic<int> changes{0};
    std::atomic<bool> churning{true};
    auto churn = [&](size_t first) {
        const int s = ServedConnection(address);
        if (s < 0)
            return;
        constexpr int kAtOnce = 32;
        std::vector<uint8_t> batch;
        for (int i = 0; i < kAtOnce; ++i) {
            gateway::Request set;
            set.op = gateway::Op::SetDefault;
            set.sequence = uint32_t(i + 1);
            set.text = links->texts[(first + size_t(i)) % 2];
            const std::vector<uint8_t> frame = gateway::EncodeRequest(set);
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
        std::vector<uint8_t> body;
        while (churning && !lost) {
            if (send(s, batch.data(), batch.size(), MSG_NOSIGNAL) != ssize_t(batch.size()))
                break;
            int answered = 0;
            while (answered < kAtOnce && gateway::ReceiveFrame(s, &body)) {
                const auto frame = gateway::DecodeServerFrame(body.data(), body.size());
                answered += frame && frame->isResponse;
            }
            changes += answered;
        }
        close(s);
    };
    const auto start = std::chrono::steady_clock::now();
    std::thread churners[] = {std::thread(churn, 0), std::thread(churn, 1), std::thread(churn, 0),
                              std::thread(churn, 1)};
    // Until the changes, each pushed to the watcher, come to several times what may wait for a
    // client (a change's push is some 200 bytes), or a bound of time.
    constexpr int kChanges = 6000;
    while (changes < kChanges && MsSince(start) < 30000 && !lost)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    churning = false;
    for (std::thread& t : churners)
        t.join();
    const double seconds = MsSince(start) / 1000;
    // The watcher is told of the last change, however long the stale ones take it: its own
    // question is answered once it has taken what was pushed to it before.
    ask.op = gateway::Op::GetDefault;
    ask.code = 0;
    const std::optional<gateway::Response> now = lister.Call(ask);
    ASSERT_TRUE(now && now->texts.size() == 1);
    const std::u16string last = now->texts.front();
    auto drained = std::async(std::launch::async, [&] { return watcher.Call(ask); });
    if (drained.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the watcher's question went unanswered for " << kPatience.count() << " s";
        server_.Kill();  // ends the waiting call
    }
    const std::optional<gateway::Response> seen = drained.get();
    EXPECT_TRUE(seen && seen->texts.size() == 1 && seen->texts.front() == last);
    std::printf(
        "%.0f default changes a second for %.1f s: the watcher at a panel's pace was told "
        "of %d, %s\n",
        changes.load() / seconds, seconds, told, lost ? "and cut off" : "and kept");
    RecordProperty("default_changes_per_second", int(changes.load() / seconds));
    EXPECT_FALSE(lost) << "the watcher was cut off after " << told << " notifications";
    EXPECT_TRUE(watcher.Connected());
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(toldLast == last) << "the watcher was not told of the last default";
}

// The threads of a process, as the host counts them.
int ThreadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

// `tolvan-sim --serve` as a user of its own, so that the host's bound on a user's threads is the
// served machine's alone: the test's root sets another user for it; other users make a user
// namespace of their own for it. In `root`, its output in root/sim.log; true once it serves.
constexpr uid_t kOwnUser = 0x7E57;  // no account of the host's

bool ServeAsUserOfItsOwn(Child& server, const std::string& root) {
    const uid_t user = kOwnUser;
    if (geteuid() == 0 && (chown(root.c_str(), user, user) != 0))
        return false;
    const std::string log = root + "/sim.log";
    const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (output < 0 || (geteuid() == 0 && fchown(output, user, user) != 0))
        return false;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    setenv("TOLVAN_ROOT", root.c_str(), 1);
    const std::string out = root + "/out";
    const char* argv[] = {TOLVAN_SIM, "--serve",   "--headset", "asio",
                          "--out",    out.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(output, 1);
        dup2(output, 2);
        bool alone = false;
        if (uid == 0) {
            alone = setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
                    setresuid(user, user, user) == 0;
        } else if (unshare(CLONE_NEWUSER) == 0) {
            auto put = [](const char* file, const std::string& text) {
                const int fd = open(file, O_WRONLY);
                const bool written =
                    fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
                close(fd);
                return written;
            };
            alone =
                put("/proc/self/setgroups", "deny") &&
                put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
        }
        if (alone)
            execv(TOLVAN_SIM, const_cast<char* const*>(argv));
        _exit(127);
    }
    close(output);
    server.pid = pid;
    server.output = log;
    return pid > 0 && server.WaitForOutput("serving the machine's driver");
}

// The host lets the served machine have few threads more than it runs: each newcomer it has no
// thread for is refused with words and the machine goes on; a client's events cost it no thread
// each; once clients leave, another is served.
TEST_F(ServeHostileClientsTest, UnderAThreadLimitNewcomersAreRefusedAndTheMachineLives) {
    ASSERT_EQ(Terminate(), 0);
    ptest::ScratchFolder root{"serve-thread-limit"};
    Child server;
    ASSERT_TRUE(ServeAsUserOfItsOwn(server, root.Path())) << server.Output();
    const std::string socket = root.Host("gateway.sock");
    const int running = ThreadsOf(server.pid);
    ASSERT_GT(running, 0);
    constexpr int kSpare = 4;
    const rlimit threads{rlim_t(running + kSpare), rlim_t(running + kSpare)};
    // Lowered by a process of the server's own user (the test's may not change another user's).
    const pid_t lowering = fork();
    ASSERT_GE(lowering, 0);
    if (lowering == 0) {
        const uid_t user = geteuid() == 0 ? kOwnUser : geteuid();
        const gid_t group = geteuid() == 0 ? kOwnUser : getegid();
        _exit(setresgid(group, group, group) == 0 && setresuid(user, user, user) == 0 &&
                      prlimit(server.pid, RLIMIT_NPROC, &threads, nullptr) == 0
                  ? 0
                  : 1);
    }
    int lowered = -1;
    ASSERT_EQ(waitpid(lowering, &lowered, 0), lowering);
    ASSERT_TRUE(WIFEXITED(lowered) && WEXITSTATUS(lowered) == 0) << "the bound was not set";

    // One client process makes every event it may: they cost the machine one thread.
    gateway::GatewayClient owner;
    std::string error;
    ASSERT_TRUE(owner.Connect(socket, nullptr, &error)) << error;
    gateway::Request ask;
    ask.op = gateway::Op::Attach;
    ask.code = 64;
    ASSERT_EQ(owner.Call(ask)->status, 0);
    int events = 0;
    ask.op = gateway::Op::CreateEvent;
    for (int i = 0; i < 8; ++i) {
        const std::optional<gateway::Response> made = owner.Call(ask);
        ASSERT_TRUE(made.has_value());
        events += made->status == 0;
        if (made)
            for (int fd : made->descriptors)
                close(fd);
    }
    const int threadsForEvents = ThreadsOf(server.pid) - running - 1;  // less the connection's

    // Newcomers until the machine has no thread for one, and some more.
    std::vector<std::unique_ptr<gateway::GatewayClient>> clients;
    int refusedWithWords = 0, refusedOtherwise = 0;
    for (int i = 0; i < 24 && refusedWithWords < 4; ++i) {
        auto client = std::make_unique<gateway::GatewayClient>();
        if (client->Connect(socket, nullptr, &error)) {
            clients.push_back(std::move(client));
            continue;
        }
        if (error.find("no thread") != std::string::npos)
            ++refusedWithWords;
        else
            ++refusedOtherwise;
    }
    int status = 0;
    const bool alive = waitpid(server.pid, &status, WNOHANG) == 0;
    std::printf(
        "under a bound of %d threads (%d running): 8 events made %d, cost %d threads; "
        "%zu newcomers served, %d refused with words, %d otherwise; the machine %s\n",
        running + kSpare, running, events, threadsForEvents, clients.size(), refusedWithWords,
        refusedOtherwise, alive ? "lives" : "died");
    ASSERT_TRUE(alive) << server.Output();
    EXPECT_EQ(events, 8);
    EXPECT_LE(threadsForEvents, 1);
    EXPECT_GT(refusedWithWords, 0);
    EXPECT_EQ(refusedOtherwise, 0);
    for (auto& client : clients)
        EXPECT_TRUE(client->Connected());
    // Clients leave: the next is served, and the machine stops when told.
    clients.clear();
    std::string served;
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until && !(served = OneShot(socket)).empty();)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(served, "");
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Output();
}

}  // namespace
