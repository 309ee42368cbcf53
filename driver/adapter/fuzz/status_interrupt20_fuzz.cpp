// Fuzz target: the class 2.0 headset, plugged in once with the driver started, sends arbitrary
// messages on its interrupt endpoint. The input is a list of messages, each a length byte (its
// low four bits: 0 to 15 bytes) and the bytes that follow. Whatever they say, the class 2.0
// status thread reads only what arrived, acts on 6-byte class-specific CUR messages of the
// AudioControl interface, ignores the rest and keeps polling: a last, well-formed message for the
// playback feature unit's volume is always reported, and the device keeps its filters.
#include "driver/adapter/fuzz/fuzz_machine.h"
#include "sim/headset/headset20.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::Machine& machine =
        fuzz_machine::StartedMachine("status20-fuzz", sim::MakeHeadset20());
    const LONG before = fuzz_machine::g_controlChanges;
    // Last: CUR of the volume control, channel 1, of the playback feature unit.
    fuzz_machine::SendStatusMessages(
        machine, data, size,
        {0, 1, 1, USB_AUDIO_VOLUME_CONTROL, sim::headset20::kControlInterface,
         sim::headset20::kPlaybackFeatureUnit});
    fuzz_machine::Check(fuzz_machine::g_controlChanges > before);
    fuzz_machine::Check(!machine.Interfaces(KSCATEGORY_RENDER).empty());
    return 0;
}
