// What the driver's fuzz targets on the simulated machine share: a failed check aborts (the fuzz
// driver reports the input), one machine with the driver loaded serves a whole run, a headset is
// plugged and pulled with nothing left behind, or started with its control changes counted, and
// a list of status messages is sent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "driver/adapter/driver_entry.h"
#include "driver/adapter/testing/usb_stream_double.h"
#include "driver/device/nodes/node_interfaces.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/audio_device10.h"
#include "sim/machine/machine.h"

namespace fuzz_machine {

inline void Check(bool condition) {
    if (!condition)
        std::abort();
}

// A machine in a scratch root of its own with the driver loaded; kept for the whole run.
inline sim::Machine& LoadedMachine(const char* rootName) {
    static ptest::ScratchMachineRoot& root = *new ptest::ScratchMachineRoot(rootName);
    (void)root;
    auto* machine = new sim::Machine;
    Check(NT_SUCCESS(machine->LoadDriver(DriverEntry)));
    return *machine;
}

inline volatile LONG g_controlChanges = 0;

inline VOID CountControlChange(PVOID, PVOID argument1, PVOID) {
    if (static_cast<const AudioHalNotification*>(argument1)->kind == kAudioHalControlChanged)
        InterlockedIncrement(&g_controlChanges);
}

// A machine (streams replaced by their doubles) with the headset started; the device's control
// changes are counted in g_controlChanges.
inline sim::Machine& StartedMachine(const char* rootName,
                                    std::unique_ptr<sim::AudioDevice10> headset) {
    InstallEndpointClassDoubles();
    sim::Machine& machine = LoadedMachine(rootName);
    Check(NT_SUCCESS(machine.Plug(std::move(headset))));
    IAudioHal* hal = GetAdapterExtension(machine.Fdo())->adapter;
    PVOID registration = nullptr;
    Check(NT_SUCCESS(hal->RegisterCallback(&CountControlChange, nullptr, &registration)));
    return machine;
}

// The device either starts or is refused with a status; after the unplug nothing of it is left
// registered or allocated.
inline void PlugAndPull(sim::Machine& machine, std::unique_ptr<sim::AudioDevice10> device) {
    const plat::PoolSnapshot pool = plat::TakePoolSnapshot();
    const NTSTATUS status = machine.Plug(std::move(device));
    Check(NT_SUCCESS(status) == machine.DeviceStarted());
    if (!NT_SUCCESS(status))
        Check(machine.Interfaces(KSCATEGORY_AUDIO).empty());
    machine.Unplug();
    Check(machine.Interfaces(KSCATEGORY_AUDIO).empty());
    Check(plat::PoolLeaksSince(pool).empty());
}

// Queues the input's messages on the plugged headset's interrupt endpoint (each a length byte,
// its low four bits: 0 to 15 bytes, and the bytes that follow; at most 16, as each costs a
// polling interval of virtual time), then `last`, and lets the status thread poll them all
// (each within 40 ms).
inline void SendStatusMessages(sim::Machine& machine, const uint8_t* data, size_t size,
                               std::vector<uint8_t> last) {
    auto queue = [&](std::vector<uint8_t> message) {
        machine.Bus().WithDevice([&](plat::UsbDevice& d) {
            static_cast<sim::AudioDevice10&>(d).QueueStatus(std::move(message));
        });
    };
    size_t at = 0;
    for (int n = 0; n < 16 && at < size; ++n) {
        const size_t length = std::min<size_t>(data[at] & 0x0F, size - at - 1);
        queue(std::vector<uint8_t>(data + at + 1, data + at + 1 + length));
        at += 1 + length;
    }
    queue(std::move(last));
    for (int i = 0; i < 18 && machine.Bus().DeviceAs<sim::AudioDevice10>()->PendingStatus(); ++i)
        plat::AdvanceTime(40 * plat::kTicksPerMs);
    plat::AdvanceTime(40 * plat::kTicksPerMs);
}

}  // namespace fuzz_machine
