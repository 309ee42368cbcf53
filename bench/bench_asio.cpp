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
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "contract/asio_requests.h"
#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "driver/adapter/usb_adapter.h"
#include "outside/asio/asio_streamer.h"
#include "platform/common/machine_root.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/thread.h"
#include "platform/registry/registry_store.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/machine.h"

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

}  // namespace
