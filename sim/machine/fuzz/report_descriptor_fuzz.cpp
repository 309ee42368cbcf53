// The system's reading of a HID interface's report descriptor, which the device supplies: any
// bytes give the volume keys' bits, or none, in bounded time and never reading past the
// descriptor; the bits found lie in the reports the system reads, and input reports of any length
// read through them give one step at most.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sim/machine/consumer_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte says how much of the rest is the descriptor; the remainder is reports, each
    // a length byte and that many bytes.
    if (size == 0)
        return 0;
    const size_t split = 1 + std::min<size_t>(data[0] * 4u, size - 1);
    const std::vector<uint8_t> descriptor(data + 1, data + split);
    const sim::ConsumerVolumeBits bits = sim::FindConsumerVolumeBits(descriptor);
    for (int bit : {bits.increment, bits.decrement})
        if (bit < -1 || bit >= 64 * 8)
            abort();
    sim::ConsumerVolumeKeys keys(bits);
    for (size_t at = split; at < size;) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        const std::vector<uint8_t> report(data + at + 1, data + at + 1 + length);
        const int steps = keys.Take(report);
        if (steps < -1 || steps > 1)
            abort();
        at += 1 + length;
    }
    return 0;
}
