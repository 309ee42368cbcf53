// Fuzz target: a high-speed class 2.0 headset whose configuration descriptor is arbitrary bytes is
// plugged into the simulated machine with the driver loaded, so the class 2.0 start runs on it:
// the factory picks the class 2.0 function from the AudioControl interface's protocol, the
// function parses clock sources, units, terminals and streaming settings (the clock's rates, the
// two-bit control bitmaps, the settings' bmFormats) into nodes and endpoints, and the start-up
// registers the filters. The simulated device answers the class 2.0 requests its descriptors call
// for, with the maker's class 2.0 headset's set-up (its jacks' answers among them) where its
// entities are there. Whatever the bytes, the device either starts or is refused with a status,
// and after the unplug nothing is left registered or allocated.
#include "driver/adapter/fuzz/fuzz_machine.h"
#include "sim/headset/headset20.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One machine for the whole run: each input is a headset plugged in and pulled out.
    static sim::Machine& machine = fuzz_machine::LoadedMachine("start20-fuzz");
    sim::DeviceDescriptors descriptors = sim::Headset20Descriptors().Build();
    descriptors.configurations.assign(1, std::vector<uint8_t>(data, data + size));
    fuzz_machine::PlugAndPull(machine, sim::MakeAudio20Device(std::move(descriptors)));
    return 0;
}
