// The gateway's socket: the round trip of one property read from a client in user mode through
// the socket to the driver and back (requests per second), for a property the port answers from
// its descriptors and for a volume, which the driver's topology answers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "outside/gateway/gateway_client.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/ks/ks_request.h"
#include "platform/testing/scratch_root.h"
#include "sim/machine/gateway_server.h"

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

bool Answered(Served& served, const gateway::Request& read) {
    auto answer = served.client.Call(read);
    return answer && NT_SUCCESS(answer->status);
}

void RoundTrips(benchmark::State& state, Served& served, const gateway::Request& read) {
    for (auto _ : state) {
        if (!Answered(served, read)) {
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
        if (Answered(served, read)) {
            RoundTrips(state, served, read);
            return;
        }
    }
    state.SkipWithError("no node of the topology filter answers a volume read");
}
BENCHMARK(BM_VolumeRoundTrip)->UseRealTime();

}  // namespace
