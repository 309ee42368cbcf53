// The gateway's socket: the round trip of one property read from a client in user mode through
// the socket to the driver and back (requests per second), for a property the port answers from
// its descriptors and for a volume, which the driver's topology answers; and the same round trip
// to `tolvan-sim --serve` in a process of its own, side by side with a bare ping-pong of
// length-prefixed messages of the same sizes between two processes: what the gateway adds to the
// socket's own cost; and a client's round trip to `tolvan-sim --serve` while another process
// hammers it with volume sets and default changes as fast as it is answered.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "outside/gateway/gateway_client.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/ks/ks_request.h"
#include "platform/testing/scratch_root.h"
#include "sim/machine/gateway_server.h"

extern char** environ;

namespace {

// The machine with the headset started, serving its socket, and one client connected.
struct Served {
    ptest::ScratchMachineRoot root{"bench-gateway"};
    sim::Machine machine;
    sim::GatewayServer server{machine};
    gateway::GatewayClient client;
    bool ok = false;

    Served() {
        std::string error;
        ok = NT_SUCCESS(machine.LoadDriver(DriverEntry)) &&
             NT_SUCCESS(machine.PlugDefaultHeadset()) &&
             server.Start(root.Host("gateway.sock"), &error) &&
             client.Connect(server.SocketPath(), nullptr, &error);
    }
    ~Served() {
        client.Close();
        server.Stop();
        machine.Unplug();
        machine.UnloadDriver();
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }
    uint64_t Open(const GUID& category) {
        const auto links = machine.Interfaces(category);
        gateway::Request open;
        open.op = gateway::Op::Open;
        open.text = links.empty() ? u"" : links.front();
        auto answer = client.Call(open);
        return answer && NT_SUCCESS(answer->status) ? answer->handle : 0;
    }
};

gateway::Request Read(uint64_t file, std::vector<uint8_t> request) {
    gateway::Request ioctl;
    ioctl.op = gateway::Op::Ioctl;
    ioctl.handle = file;
    ioctl.code = IOCTL_KS_PROPERTY;
    ioctl.data = std::move(request);
    ioctl.outputBytes = sizeof(LONG);
    return ioctl;
}

bool Answered(gateway::GatewayClient& client, const gateway::Request& read) {
    auto answer = client.Call(read);
    return answer && NT_SUCCESS(answer->status);
}

void RoundTrips(benchmark::State& state, Served& served, const gateway::Request& read) {
    for (auto _ : state) {
        if (!Answered(served.client, read)) {
            state.SkipWithError("the read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PinCountRoundTrip(benchmark::State& state) {
    Served served;
    const uint64_t wave = served.ok ? served.Open(GUID_EnumPrivateInterface) : 0;
    if (wave == 0) {
        state.SkipWithError("the served machine did not come up");
        return;
    }
    RoundTrips(state, served,
               Read(wave, plat::KsPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES,
                                                  KSPROPERTY_TYPE_GET)));
}
BENCHMARK(BM_PinCountRoundTrip)->UseRealTime();

void BM_VolumeRoundTrip(benchmark::State& state) {
    Served served;
    const uint64_t topology = served.ok ? served.Open(KSCATEGORY_TOPOLOGY) : 0;
    // The first node of the topology filter that answers a volume read.
    for (ULONG node = 0; topology && node < 32; ++node) {
        const gateway::Request read =
            Read(topology,
                 plat::KsChannelPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                KSPROPERTY_TYPE_GET, node, 0));
        if (Answered(served.client, read)) {
            RoundTrips(state, served, read);
            return;
        }
    }
    state.SkipWithError("no node of the topology filter answers a volume read");
}
BENCHMARK(BM_VolumeRoundTrip)->UseRealTime();

// `tolvan-sim --serve` in a process of its own, and a client of it in this one.
struct ServedProcess {
    ptest::ScratchFolder root{"bench-gateway-serve"};
    pid_t pid = -1;
    gateway::GatewayClient client;
    bool ok = false;

    ServedProcess() {
        setenv("TOLVAN_ROOT", root.Path().c_str(), 1);
        const std::string out = root.Host("out");
        const char* argv[] = {TOLVAN_SIM, "--serve", "--out", out.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const bool spawned = posix_spawn(&pid, TOLVAN_SIM, &actions, nullptr,
                                         const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        std::string error;
        for (int i = 0; spawned && !ok && i < 3000; ++i) {
            ok = client.Connect(root.Host("gateway.sock"), nullptr, &error);
            if (!ok)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The first interface of the class, opened; 0 when the server is not there or refuses.
    uint64_t OpenFirst(const GUID& interfaceClass) {
        if (!ok)
            return 0;
        gateway::Request list;
        list.op = gateway::Op::ListInterfaces;
        list.guid = interfaceClass;
        const auto links = client.Call(list);
        gateway::Request open;
        open.op = gateway::Op::Open;
        open.text = links && !links->texts.empty() ? links->texts.front() : u"";
        const auto opened = client.Call(open);
        return opened && NT_SUCCESS(opened->status) ? opened->handle : 0;
    }
    ~ServedProcess() {
        client.Close();
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("TOLVAN_ROOT");
    }
};

// A process that answers each length-prefixed message with one of `answerBytes` (the count
// included): the bare socket's round trip between two processes. It makes nothing after the
// fork but its own reads and writes.
struct PingPongPeer {
    int socket = -1;
    pid_t pid = -1;

    explicit PingPongPeer(size_t answerBytes) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        std::vector<uint8_t> answer(answerBytes, 0x5A);
        const uint32_t body = uint32_t(answerBytes - 4);
        std::memcpy(answer.data(), &body, 4);
        std::vector<uint8_t> in(gateway::kMaxFrameBytes);
        pid = fork();
        if (pid == 0) {
            close(ends[0]);
            for (;;) {
                uint32_t count = 0;
                if (!gateway::ReceiveAll(ends[1], reinterpret_cast<uint8_t*>(&count), 4) ||
                    count > in.size() || !gateway::ReceiveAll(ends[1], in.data(), count) ||
                    !gateway::SendAll(ends[1], answer.data(), answer.size()))
                    _exit(0);
            }
        }
        close(ends[1]);
        socket = ends[0];
    }
    ~PingPongPeer() {
        if (socket >= 0)
            close(socket);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    // One round trip of `frame`; false when the peer is gone.
    bool RoundTrip(const std::vector<uint8_t>& frame, std::vector<uint8_t>* answer) {
        uint32_t count = 0;
        if (!gateway::SendAll(socket, frame.data(), frame.size()) ||
            !gateway::ReceiveAll(socket, reinterpret_cast<uint8_t*>(&count), 4) ||
            count > gateway::kMaxFrameBytes)
            return false;
        answer->resize(count);
        return gateway::ReceiveAll(socket, answer->data(), count);
    }
};

// The gateway's round trip against the bare one, by turns in every iteration, in real time (the
// cost is the processes' waking as much as their running). The counters: each side's round trips
// per second, and `ratio`, the gateway's rate over the bare socket's (1 would be no cost at all).
void BM_ServedRoundTripBesidePingPong(benchmark::State& state) {
    ServedProcess served;
    const uint64_t wave = served.OpenFirst(GUID_EnumPrivateInterface);
    if (wave == 0) {
        state.SkipWithError("tolvan-sim --serve did not come up");
        return;
    }
    gateway::Request read = Read(
        wave, plat::KsPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET));
    if (state.range(0) == 1) {
        read = gateway::Request{};
        read.op = gateway::Op::GetDefault;
    }
    const auto first = served.client.Call(read);
    if (!first || !NT_SUCCESS(first->status)) {
        state.SkipWithError("the read failed");
        return;
    }
    // The bare socket carries frames of the very sizes the gateway's carry.
    const std::vector<uint8_t> request = gateway::EncodeRequest(read);
    PingPongPeer peer(gateway::EncodeResponse(*first).size());
    std::vector<uint8_t> answer;
    constexpr int kTurn = 200;
    using Clock = std::chrono::steady_clock;
    double gatewayNs = 0, bareNs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kTurn; ++i)
            if (!Answered(served.client, read)) {
                state.SkipWithError("the read failed");
                return;
            }
        const auto middle = Clock::now();
        for (int i = 0; i < kTurn; ++i)
            if (!peer.RoundTrip(request, &answer)) {
                state.SkipWithError("the ping-pong peer is gone");
                return;
            }
        bareNs += std::chrono::duration<double, std::nano>(Clock::now() - middle).count();
        gatewayNs += std::chrono::duration<double, std::nano>(middle - start).count();
    }
    const double trips = double(state.iterations()) * kTurn;
    state.counters["gateway_per_s"] = trips / gatewayNs * 1e9;
    state.counters["bare_per_s"] = trips / bareNs * 1e9;
    state.counters["ratio"] = bareNs / gatewayNs;
}
// 0: a property read the driver answers; 1: a question the server answers itself (the default
// playback endpoint), which shows the gateway's own cost without the driver's.
BENCHMARK(BM_ServedRoundTripBesidePingPong)
    ->ArgName("server_alone")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A client in a process of its own that sets volumes and the default playback endpoint one after
// another, as fast as the server answers, until the bench ends it. Its frames are made before the
// fork; the child reads and writes only.
struct HammeringPeer {
    pid_t pid = -1;

    HammeringPeer(const std::string& socketPath, const std::vector<std::vector<uint8_t>>& frames) {
        sockaddr_un address;
        std::string error;
        if (frames.empty() || !gateway::SocketAddress(socketPath, &address, &error))
            return;
        std::vector<uint8_t> in(gateway::kMaxFrameBytes);
        pid = fork();
        if (pid != 0)
            return;
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        uint32_t count = 0;
        if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            _exit(1);
        for (size_t i = 0;; ++i) {
            // The server's first frame, then one answer per request.
            if (!gateway::ReceiveAll(s, reinterpret_cast<uint8_t*>(&count), 4) ||
                count > in.size() || !gateway::ReceiveAll(s, in.data(), count))
                _exit(0);
            const std::vector<uint8_t>& frame = frames[i % frames.size()];
            if (!gateway::SendAll(s, frame.data(), frame.size()))
                _exit(0);
        }
    }
    ~HammeringPeer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A volume read's round trip to the served machine, alone and beside a hammering client (arg 1).
// The counters: the mean and the longest round trip, in milliseconds.
void BM_ServedRoundTripBesideAHammeringClient(benchmark::State& state) {
    ServedProcess served;
    const uint64_t topology = served.OpenFirst(KSCATEGORY_TOPOLOGY);
    // The nodes that answer a volume read: the reads and the hammer's sets.
    gateway::Request read;
    std::vector<std::vector<uint8_t>> hammer;
    std::vector<std::u16string> endpoints;
    if (topology) {
        gateway::Request list;
        list.op = gateway::Op::ListInterfaces;
        list.guid = KSCATEGORY_AUDIO;
        const auto audio = served.client.Call(list);
        if (audio)
            endpoints = audio->texts;
    }
    for (ULONG node = 0; topology && node < 32; ++node) {
        const gateway::Request get =
            Read(topology,
                 plat::KsChannelPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                KSPROPERTY_TYPE_GET, node, 0));
        if (!Answered(served.client, get))
            continue;
        if (hammer.empty())
            read = get;
        for (LONG level = 0; level > -(20 << 16); level -= 1 << 16) {
            gateway::Request set = get;
            set.data = plat::KsChannelPropertyRequest(
                KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, node, 0);
            set.value.assign(reinterpret_cast<const uint8_t*>(&level),
                             reinterpret_cast<const uint8_t*>(&level) + sizeof(level));
            hammer.push_back(gateway::EncodeRequest(set));
            gateway::Request choose;
            choose.op = gateway::Op::SetDefault;
            choose.code = 0;
            choose.text = endpoints.empty() ? u"" : endpoints[hammer.size() % endpoints.size()];
            hammer.push_back(gateway::EncodeRequest(choose));
        }
    }
    if (hammer.empty()) {
        state.SkipWithError("tolvan-sim --serve did not come up, or no node answers a volume read");
        return;
    }
    std::unique_ptr<HammeringPeer> peer;
    if (state.range(0) == 1)
        peer = std::make_unique<HammeringPeer>(served.root.Host("gateway.sock"), hammer);
    using Clock = std::chrono::steady_clock;
    double totalNs = 0, longestNs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!Answered(served.client, read)) {
            state.SkipWithError("the read failed");
            return;
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        totalNs += ns;
        longestNs = std::max(longestNs, ns);
    }
    state.counters["mean_ms"] = totalNs / double(state.iterations()) / 1e6;
    state.counters["longest_ms"] = longestNs / 1e6;
}
BENCHMARK(BM_ServedRoundTripBesideAHammeringClient)
    ->ArgName("hammered")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace
