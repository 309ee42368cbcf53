// Fuzz target: the default headset, plugged in once with the driver started, sends arbitrary
// status messages on its interrupt endpoint. The input is a list of messages, each a length byte
// (its low four bits: 0 to 15 bytes) and the bytes that follow. Whatever they say, the driver's
// status thread reads only what arrived, acts on well-formed words from the AudioControl
// interface, ignores the rest and keeps polling: a last, well-formed word for the playback
// feature unit is always reported, and the device keeps its filters.
#include "driver/adapter/fuzz/fuzz_machine.h"
#include "sim/headset/default_headset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::Machine& machine =
        fuzz_machine::StartedMachine("status-fuzz", sim::MakeDefaultHeadset());
    const LONG before = fuzz_machine::g_controlChanges;
    fuzz_machine::SendStatusMessages(machine, data, size,
                                     {0x80, sim::default_headset::kPlaybackFeatureUnit});
    fuzz_machine::Check(fuzz_machine::g_controlChanges > before);
    fuzz_machine::Check(!machine.Interfaces(KSCATEGORY_RENDER).empty());
    return 0;
}
