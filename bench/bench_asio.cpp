// One ASIO buffer switch through the driver. The machine runs the ASIO headset on virtual time; a
// client process has shared buffers of 96 frames (2 ms at 48 kHz: two 1 ms transfers each way per
// switch) for both directions and has started them.
//
// BM_AsioSwitchCallbacks times the driver's own work of one switch on one thread: for each of
// the switch's transfers, the render stream's request for the next packet (copied out of the
// ring), the capture stream's packet (copied into it) and both transfers' completions (the
// capture one signals the buffer-switch event), as the USB streams' completion paths call the
// adapter at DISPATCH_LEVEL.
//
// BM_AsioSwitchOnTheMachine moves virtual time by one buffer with a client thread that follows
// the buffers at each switch: the simulated bus, the USB streams, the driver and the client
// together, in real time per switch (the machine's threads hand the work to each other).
//
// BM_AsioServedPace streams 64-frame buffers as music software does, from this process through
// the gateway to `tolvan-sim --serve --headset asio` in a process of its own on the host's clock,
// for TOLVAN_BENCH_SECONDS (20 by default), and says how the stream kept time: `pace`, the frames
// the driver took from the output buffer over the frames of the real time that passed (1: the
// device moved in real time); `stalls`, the stretches of more than 50 ms in which the output did
// not move, and `stall_ms`, their mean length; `client_gaps`, the gaps of more than 50 ms between
// buffer switches in which it moved on (this client waited long, not the stream); `gaps_10ms`,
// every gap of more than 10 ms between switches; `recoveries`, the
// USB stream restarts the driver logged; the p50 and p99 of the switch interval; and the host's
// one-minute load average before and after. Run it beside a load (`stress --cpu N`) to see the
// stream on a busy machine; TOLVAN_SIM names another build of tolvan-sim to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/asio_requests.h"
#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "driver/adapter/usb_adapter.h"
#include "outside/asio/asio_device.h"
#include "outside/asio/asio_streamer.h"
#include "platform/common/machine_root.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/thread.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/machine.h"

extern char** environ;

namespace {

constexpr ULONG kFrames = 96;
constexpr ULONG kTransferBytes = 48 * 4;  // 1 ms of 16-bit stereo

class Silence : public asioclient::AudioCallbacks {
public:
    void Produce(uint64_t, uint8_t* out, size_t frames) override {
        std::memset(out, 0, frames * 4);
    }
    void Consume(uint64_t, const uint8_t*, size_t) override {}
};

// The machine with a started ASIO client.
struct AsioMachine {
    std::filesystem::path root;
    std::unique_ptr<sim::Machine> machine;
    PEPROCESS process = nullptr;
    PFILE_OBJECT file = nullptr;
    PKEVENT event = nullptr;
    std::vector<asio::SharedBufferHeader*> buffers;
    bool ok = false;

    AsioMachine() {
        root = std::filesystem::temp_directory_path() /
               ("tolvan-bench-asio-" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        plat::SetMachineRoot(root.string());
        plat::SetRegistryStore(nullptr);
        std::filesystem::create_directories(plat::SystemRootHostPath());
        machine = std::make_unique<sim::Machine>();
        if (machine->LoadDriver(DriverEntry) != STATUS_SUCCESS ||
            machine->Plug(sim::MakeAsioHeadset()) != STATUS_SUCCESS)
            return;
        const std::u16string link =
            machine->FindInterface(GUID_AsioPrivateInterface, kAsioReferenceString);
        process = plat::CreateUserProcess(false);
        plat::ScopedProcessContext in(process);
        if (!NT_SUCCESS(plat::OpenDeviceFile(link.c_str(), GENERIC_READ | GENERIC_WRITE, &file)))
            return;
        std::vector<uint8_t> request(12 + 4 * 8);
        const ULONG words[] = {0, 4, kFrames, 0, 0, 0, 1, 1, 0, 1, 1};
        std::memcpy(request.data(), words, sizeof(words));
        std::vector<uint8_t> reply(16);
        IO_STATUS_BLOCK io{};
        if (!NT_SUCCESS(plat::DeviceIoControlFile(file, asio::kCreateBuffers, request.data(),
                                                  ULONG(request.size()), reply.data(), 16, &io)))
            return;
        for (int i = 0; i < 2; ++i) {
            ULONG64 address = 0;
            std::memcpy(&address, reply.data() + 8 * i, 8);
            buffers.push_back(reinterpret_cast<asio::SharedBufferHeader*>(address));
        }
        HANDLE handle = nullptr;
        ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE);
        ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                  reinterpret_cast<PVOID*>(&event), nullptr);
        ULONG64 value = reinterpret_cast<ULONG_PTR>(handle);
        ok = NT_SUCCESS(plat::DeviceIoControlFile(file, asio::kStart, &value, 8, nullptr, 0, &io));
    }
    ~AsioMachine() {
        if (file) {
            plat::ScopedProcessContext in(process);
            plat::CloseDeviceFile(file);
        }
        if (event)
            ObDereferenceObject(event);
        if (process) {
            plat::TerminateProcess(process);
            ObDereferenceObject(process);
        }
        machine.reset();
        plat::SetRegistryStore(nullptr);
        std::filesystem::remove_all(root);
        plat::ResetKernel();
    }
    CUSBAdapter* Adapter() {
        return static_cast<CUSBAdapter*>(GetAdapterExtension(machine->Fdo())->adapter);
    }
};

void BM_AsioSwitchCallbacks(benchmark::State& state) {
    AsioMachine m;
    if (!m.ok) {
        state.SkipWithError("the ASIO client did not start");
        return;
    }
    CUSBAdapter* adapter = m.Adapter();
    const AsioAdapterState& asio = adapter->GetAsioState();
    CUsbStreamClient* render = nullptr;
    CUsbStreamClient* capture = nullptr;
    for (ULONG i = 0; i < asio.recordCount; ++i)
        (asio.records[i].header.isInput ? capture : render) = asio.records[i].streamClient;
    std::vector<UCHAR> packet(kTransferBytes, 0x11);
    KIRQL irql;
    for (auto _ : state) {
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        for (int transfer = 0; transfer < 2; ++transfer) {
            CyclicControlNotification note{};
            note.Client = render;
            note.Kind = kNotifyRenderRequest;
            note.Payload.Buffer = packet.data();
            note.Bytes = kTransferBytes;
            CUSBAdapter::AsioStreamCallback(adapter, &note, nullptr);
            note.Client = capture;
            note.Kind = kNotifyCaptureData;
            CUSBAdapter::AsioStreamCallback(adapter, &note, nullptr);
            note.Kind = kNotifyTransferDone;
            note.Payload.Buffer = nullptr;
            CUSBAdapter::AsioStreamCallback(adapter, &note, nullptr);
            note.Client = render;
            CUSBAdapter::AsioStreamCallback(adapter, &note, nullptr);
        }
        KeLowerIrql(irql);
        KeClearEvent(m.event);
        benchmark::DoNotOptimize(packet.data());
    }
    state.counters["switches"] = benchmark::Counter(double(state.iterations()));
}
BENCHMARK(BM_AsioSwitchCallbacks);

void BM_AsioSwitchOnTheMachine(benchmark::State& state) {
    AsioMachine m;
    if (!m.ok) {
        state.SkipWithError("the ASIO client did not start");
        return;
    }
    asio::SharedBufferHeader* render = m.buffers[0]->isInput ? m.buffers[1] : m.buffers[0];
    asio::SharedBufferHeader* capture = m.buffers[0]->isInput ? m.buffers[0] : m.buffers[1];
    Silence silence;
    asioclient::AsioStreamer streamer(render, capture, kFrames, 2);
    streamer.Begin(silence);
    std::atomic<bool> stop{false};
    struct Client {
        PKEVENT event;
        asioclient::AsioStreamer* streamer;
        Silence* silence;
        std::atomic<bool>* stop;
    } client{m.event, &streamer, &silence, &stop};
    HANDLE thread = nullptr;
    PsCreateSystemThread(
        &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID context) {
            auto* c = static_cast<Client*>(context);
            while (true) {
                KeWaitForSingleObject(c->event, Executive, UserMode, FALSE, nullptr);
                if (*c->stop)
                    break;
                c->streamer->Switch(*c->silence);
            }
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &client);
    PVOID object = nullptr;
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object,
                              nullptr);
    ZwClose(thread);
    for (auto _ : state)
        plat::AdvanceTime(2 * 10000);  // one buffer
    stop = true;
    KeSetEvent(m.event, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    state.counters["late_switches"] = double(streamer.Figures().lateSwitches);
    state.counters["switches"] = double(streamer.Figures().bufferSwitches);
}
BENCHMARK(BM_AsioSwitchOnTheMachine)->UseRealTime();

// The host's one-minute load average.
double LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// `tolvan-sim --serve --headset asio` in a process of its own on a scratch root, the driver's
// debug output in a file (its stream recoveries are counted there), and this process's ASIO
// client of it.
struct ServedAsio {
    ptest::ScratchFolder root{"bench-asio-serve"};
    pid_t pid = -1;
    asioclient::AsioDevice device;
    bool ok = false;

    ServedAsio() {
        setenv("TOLVAN_ROOT", root.Path().c_str(), 1);
        setenv("TOLVAN_DBGPRINT", "1", 1);
        const std::string out = root.Host("out");
        const std::string debug = root.Host("debug.txt");
        // TOLVAN_SIM names another build of the program to measure beside this one's.
        const char* program = std::getenv("TOLVAN_SIM") ? std::getenv("TOLVAN_SIM") : TOLVAN_SIM;
        const char* argv[] = {program, "--serve",   "--headset", "asio",
                              "--out", out.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, debug.c_str(), O_WRONLY | O_CREAT, 0644);
        const bool spawned =
            posix_spawn(&pid, program, &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        unsetenv("TOLVAN_DBGPRINT");
        std::string error;
        for (int i = 0; spawned && !ok && i < 3000; ++i) {
            ok = device.Open(root.Host("gateway.sock"), false, &error);
            if (!ok)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ServedAsio() {
        device.Close();
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("TOLVAN_ROOT");
    }
    // The stream restarts the driver has logged so far.
    int Recoveries() const {
        std::ifstream in(root.Host("debug.txt"));
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find("RecoverStart") != std::string::npos;
        return count;
    }
};

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

void BM_AsioServedPace(benchmark::State& state) {
    const uint32_t frames = uint32_t(state.range(0));
    const char* seconds = std::getenv("TOLVAN_BENCH_SECONDS");
    const double duration = seconds && std::atof(seconds) > 0 ? std::atof(seconds) : 20.0;
    ServedAsio served;
    if (!served.ok) {
        state.SkipWithError("the served machine's ASIO interface did not open");
        return;
    }
    asioclient::AsioDevice& device = served.device;
    NTSTATUS status = 0;
    const asio::ChannelCounts counts =
        device.ChannelCounts(&status).value_or(asio::ChannelCounts{});
    std::vector<asio::SharedBufferHeader*> buffers;
    uint64_t handle = 0;
    const int event =
        status == 0 && device.Set(asio::kSetSampleType, asio::kInt16LSB) == 0 &&
                device.CreateBuffers(frames, asioclient::AsioDevice::EveryChannel(counts),
                                     counts.endpoints, &buffers) == 0
            ? device.CreateEvent(&handle)
            : -1;
    asio::SharedBufferHeader* render = nullptr;
    asio::SharedBufferHeader* capture = nullptr;
    for (asio::SharedBufferHeader* h : buffers)
        (asioclient::Load(h->isInput) ? capture : render) = h;
    if (event < 0 || !render || device.WithHandle(asio::kStart, handle) != 0) {
        state.SkipWithError("the ASIO stream did not start");
        return;
    }
    const double rate = double(device.Get(asio::kGetSampleRate).value_or(48000));
    const double loadBefore = LoadAverage();
    Silence silence;
    asioclient::AsioStreamer streamer(render, capture, frames, 2);
    streamer.Begin(silence);
    using Clock = std::chrono::steady_clock;
    std::vector<double> intervals;  // ms
    std::vector<double> moved;      // the frames the driver took in each interval, in ms of them
    std::vector<double> stalls;     // ms in which the output did not move, when more than 50
    uint64_t consumed = 0;
    double elapsed = 0;
    for (auto _ : state) {
        const uint64_t first = streamer.RenderConsumedFrames();
        const Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        Clock::time_point progressed = start;  // when the output last moved
        uint64_t lastConsumed = first;
        while (Clock::now() - start < std::chrono::duration<double>(duration)) {
            pollfd p{event, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1)
                continue;
            uint64_t count = 0;
            if (read(event, &count, sizeof(count)) != sizeof(count))
                break;
            const Clock::time_point now = Clock::now();
            intervals.push_back(std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            streamer.Switch(silence);
            const uint64_t taken = streamer.RenderConsumedFrames();
            moved.push_back(double(taken - lastConsumed) * 1000 / rate);
            if (taken != lastConsumed) {
                const double still =
                    std::chrono::duration<double, std::milli>(now - progressed).count();
                if (still > 50)
                    stalls.push_back(still);
                progressed = now;
            }
            lastConsumed = taken;
        }
        elapsed += std::chrono::duration<double>(Clock::now() - start).count();
        consumed += streamer.RenderConsumedFrames() - first;
    }
    device.Set(asio::kStop, 0);
    device.DisposeBuffers();
    // A long gap between switches in which the output moved on by half of it or more was this
    // client's own wait.
    int gaps = 0, clientGaps = 0;
    for (size_t i = 0; i < intervals.size(); ++i) {
        gaps += intervals[i] > 10;
        clientGaps += intervals[i] > 50 && moved[i] >= intervals[i] / 2;
    }
    double stalled = 0;
    for (double s : stalls)
        stalled += s;
    state.counters["pace"] = elapsed > 0 ? double(consumed) / (rate * elapsed) : 0;
    state.counters["stalls"] = double(stalls.size());
    state.counters["stall_ms"] = stalls.empty() ? 0 : stalled / double(stalls.size());
    state.counters["gaps_10ms"] = gaps;
    state.counters["client_gaps"] = clientGaps;
    state.counters["recoveries"] = served.Recoveries();
    state.counters["switch_p50_ms"] = Percentile(intervals, 0.5);
    state.counters["switch_p99_ms"] = Percentile(intervals, 0.99);
    state.counters["late_switches"] = double(streamer.Figures().lateSwitches);
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_AsioServedPace)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
