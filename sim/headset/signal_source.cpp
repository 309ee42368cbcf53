#include "sim/headset/signal_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace sim {

void WritePcmSample(const StreamFormat& format, double value, uint8_t* out) {
    const int bits = std::clamp<int>(format.bitResolution, 1, 32);
    const int subframeBits = 8 * format.subframeSize;
    const double full = std::ldexp(1.0, bits - 1);
    const double clipped = std::clamp(value, -1.0, 1.0);
    const int64_t sample =
        std::clamp<int64_t>(std::llround(clipped * full), int64_t(-full), int64_t(full) - 1);
    // Left-justify the significant bits in the subframe.
    const uint64_t word = uint64_t(sample) << std::max(0, subframeBits - bits);
    for (int i = 0; i < format.subframeSize; ++i)
        out[i] = uint8_t(word >> (8 * i));
}

void SilenceSource::Render(const StreamFormat& format, uint64_t, size_t frames, uint8_t* out) {
    std::memset(out, 0, frames * format.BlockAlign());
}

SineSource::SineSource(double frequency, double amplitude)
    : frequency_(frequency), amplitude_(amplitude) {}

void SineSource::Render(const StreamFormat& format, uint64_t first, size_t frames, uint8_t* out) {
    if (format.rate == 0)
        return SilenceSource().Render(format, first, frames, out);
    for (size_t i = 0; i < frames; ++i) {
        // The phase from the frame index keeps the signal continuous across packets.
        const uint64_t n = first + i;
        const double cycles = std::fmod(double(n) * frequency_ / format.rate, 1.0);
        const double v = amplitude_ * std::sin(2.0 * std::numbers::pi * cycles);
        for (int c = 0; c < format.channels; ++c) {
            WritePcmSample(format, v, out);
            out += format.subframeSize;
        }
    }
}

PcmBufferSource::PcmBufferSource(std::vector<uint8_t> pcm, bool loop)
    : pcm_(std::move(pcm)), loop_(loop) {}

void PcmBufferSource::Render(const StreamFormat& format, uint64_t first, size_t frames,
                             uint8_t* out) {
    const size_t block = format.BlockAlign();
    const size_t available = block == 0 ? 0 : pcm_.size() / block;
    for (size_t i = 0; i < frames; ++i, out += block) {
        uint64_t n = first + i;
        if (loop_ && available > 0)
            n %= available;
        if (n < available)
            std::memcpy(out, pcm_.data() + n * block, block);
        else
            std::memset(out, 0, block);
    }
}

}  // namespace sim
