// Fuzz target: the default headset, plugged in once with the driver started, sends arbitrary
// status messages on its interrupt endpoint. The input is a list of messages, each a length byte
// (its low four bits: 0 to 15 bytes) and the bytes that follow. Whatever they say, the driver's
// status thread reads only what arrived, acts on well-formed words from the AudioControl
// interface, ignores the rest and keeps polling: a last, well-formed word for the playback
// feature unit is always reported, and the device keeps its filters.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "driver/adapter/driver_entry.h"
#include "driver/adapter/testing/usb_stream_double.h"
#include "driver/device/nodes/node_interfaces.h"
#include "platform/kernel/clock.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/machine.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

volatile LONG g_changes = 0;

VOID CountChange(PVOID, PVOID argument1, PVOID) {
    if (static_cast<const AudioHalNotification*>(argument1)->kind == kAudioHalControlChanged)
        InterlockedIncrement(&g_changes);
}

void Queue(sim::Machine& machine, std::vector<uint8_t> message) {
    machine.Bus().WithDevice([&](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).QueueStatus(std::move(message));
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ptest::ScratchMachineRoot& root = *new ptest::ScratchMachineRoot("status-fuzz");
    static sim::Machine& machine = [] {
        (void)root;
        InstallEndpointClassDoubles();
        auto* m = new sim::Machine;
        Check(NT_SUCCESS(m->LoadDriver(DriverEntry)));
        Check(NT_SUCCESS(m->PlugDefaultHeadset()));
        IAudioHal* hal = GetAdapterExtension(m->Fdo())->adapter;
        PVOID registration = nullptr;
        Check(NT_SUCCESS(hal->RegisterCallback(&CountChange, nullptr, &registration)));
        return std::ref(*m);
    }();
    // At most 16 messages an input: each costs a polling interval of virtual time.
    size_t at = 0;
    for (int n = 0; n < 16 && at < size; ++n) {
        const size_t length = std::min<size_t>(data[at] & 0x0F, size - at - 1);
        Queue(machine, std::vector<uint8_t>(data + at + 1, data + at + 1 + length));
        at += 1 + length;
    }
    Queue(machine, {0x80, sim::default_headset::kPlaybackFeatureUnit});
    const LONG before = g_changes;
    // Every queued message is polled within its interval (32 ms); the last word is reported.
    for (int i = 0; i < 18 && machine.Bus().DeviceAs<sim::AudioDevice10>()->PendingStatus(); ++i)
        plat::AdvanceTime(40 * plat::kTicksPerMs);
    plat::AdvanceTime(40 * plat::kTicksPerMs);
    Check(g_changes > before);
    Check(!machine.Interfaces(KSCATEGORY_RENDER).empty());
    return 0;
}
