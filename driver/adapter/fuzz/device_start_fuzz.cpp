// Fuzz target: a headset whose configuration descriptor is arbitrary bytes is plugged into the
// simulated machine with the driver loaded, so the driver's whole start path runs on it, once for
// each chip whose function the factory picks (the generic class 1.0 chip, variants B, C and D): the
// adapter reads and selects the configuration, the factory picks the audio function, the
// function parses units, terminals and streaming interfaces into nodes and endpoints, and the
// start-up builds the topology filter, makes the endpoints' USB streams and registers the wave
// subdevices with their miniports (data ranges from the fuzzed formats). The simulated device
// answers the class and vendor requests its descriptors call for. Whatever the bytes, the device
// either starts or is refused with a status, every endpoint's path ends at its terminal, nothing is
// read outside a buffer, and after the unplug nothing is left registered or allocated.
// Variant D's function refuses any configuration but its chip's fixed layout before it rewrites
// it, so the bytes are also laid over that layout (from an offset the first two bytes give) and
// the result plugged in as a variant D chip: the layout check, the rewrite and the parse of what
// it leaves all run on near-misses of the real thing.
#include "driver/adapter/fuzz/fuzz_machine.h"
#include "sim/headset/variant_d_headset.h"

namespace {

// The vendor strings of the chips whose functions are fuzzed.
constexpr const char16_t* kChips[] = {u"QZF601", u"QZB401", u"QZC401", u"QZD701"};

sim::DeviceDescriptors Descriptors(const uint8_t* data, size_t size, const char16_t* chip) {
    sim::DeviceDescriptors d;
    d.device = {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 0, 1};
    d.configurations.emplace_back(data, data + size);
    d.strings[1] = u"Maker";
    d.strings[2] = u"Fuzzed Headset";
    // The chip's vendor string: the factory picks the chip's function by it.
    d.strings[0x50] = chip;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One machine for the whole run: each input is a headset plugged in and pulled out.
    static sim::Machine& machine = fuzz_machine::LoadedMachine("start-fuzz");
    for (const char16_t* chip : kChips)
        fuzz_machine::PlugAndPull(
            machine, std::make_unique<sim::AudioDevice10>(Descriptors(data, size, chip)));
    static const sim::DeviceDescriptors kVariantD = sim::VariantDHeadsetDescriptors().Build();
    if (size >= 2) {
        sim::DeviceDescriptors d = kVariantD;
        std::vector<uint8_t>& config = d.configurations.at(0);
        const size_t at = (size_t(data[0]) | size_t(data[1]) << 8) % config.size();
        for (size_t i = 2; i < size && at + i - 2 < config.size(); ++i)
            config[at + i - 2] = data[i];
        fuzz_machine::PlugAndPull(machine,
                                  std::make_unique<sim::VariantDDevice>(std::move(d), data[0] & 1));
    }
    return 0;
}
