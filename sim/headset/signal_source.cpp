#include "sim/headset/signal_source.h"

#include "sim/headset/speaker_sink.h"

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

void LoopbackSource::Render(const StreamFormat& format, uint64_t, size_t frames, uint8_t* out) {
    const size_t block = format.BlockAlign();
    std::memset(out, 0, frames * block);
    if (!speaker_ || block == 0)
        return;
    const std::vector<uint8_t>& played = speaker_->Output();
    if (!started_ || played.size() < cursor_) {
        cursor_ = played.size() - played.size() % block;
        started_ = true;
    }
    size_t available = (played.size() - cursor_) / block;
    // A speaker that got far ahead (the microphone started late, or stalled) is heard from its
    // latest frames; the usual unevenness of packets is heard through.
    if (available > 32 * frames) {
        cursor_ += (available - frames) * block;
        available = frames;
    }
    const size_t take = available < frames ? available : frames;
    if (take == 0)
        return;
    std::memcpy(out, played.data() + cursor_, take * block);
    cursor_ += take * block;
}

RecordedSource::RecordedSource(std::vector<float> samples, uint32_t rate, uint16_t channels)
    : samples_(std::move(samples)), rate_(rate), channels_(channels) {}

namespace {
// Taps on each side of the interpolation point, and the window over them.
constexpr int kSincHalfWidth = 16;

// sin(pi x) / (pi x) under a Hann window that reaches zero kSincHalfWidth zero crossings out.
double WindowedSinc(double x) {
    if (std::fabs(x) >= kSincHalfWidth)
        return 0;
    const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / kSincHalfWidth);
    const double arg = std::numbers::pi * x;
    return window * (arg == 0 ? 1.0 : std::sin(arg) / arg);
}
}  // namespace

double RecordedSource::Sample(size_t c, double at, double cutoff) const {
    const int64_t frames = int64_t(Frames());
    const int64_t centre = int64_t(std::floor(at));
    const int reach = int(std::ceil(kSincHalfWidth / cutoff));
    double sum = 0;
    for (int64_t k = centre - reach + 1; k <= centre + reach; ++k) {
        if (k < 0 || k >= frames)
            continue;
        // Stretched by the cutoff, the kernel's zeros fall at the narrower band's sample spacing.
        sum +=
            samples_[size_t(k) * channels_ + c] * WindowedSinc((at - double(k)) * cutoff) * cutoff;
    }
    return sum;
}

void RecordedSource::Render(const StreamFormat& format, uint64_t first, size_t frames,
                            uint8_t* out) {
    if (format.rate == 0 || rate_ == 0 || channels_ == 0)
        return SilenceSource().Render(format, first, frames, out);
    const double step = double(rate_) / format.rate;
    // Going down in rate, the signal is band-limited to the stream's band first.
    const double cutoff = std::min(1.0, double(format.rate) / rate_) * 0.95;
    const double end = double(Frames());
    if (rate_ == format.rate) {
        // At its own rate the signal is played as recorded, sample for sample.
        for (size_t i = 0; i < frames; ++i) {
            const uint64_t n = first + i;
            for (int c = 0; c < format.channels; ++c) {
                const double v =
                    n < Frames()
                        ? Mix(format, size_t(c),
                              [&](size_t k) { return double(samples_[n * channels_ + k]); })
                        : 0.0;
                WritePcmSample(format, v, out);
                out += format.subframeSize;
            }
        }
        return;
    }
    for (size_t i = 0; i < frames; ++i) {
        const double at = double(first + i) * step;
        for (int c = 0; c < format.channels; ++c) {
            const double v =
                at < end + kSincHalfWidth
                    ? Mix(format, size_t(c), [&](size_t k) { return Sample(k, at, cutoff); })
                    : 0.0;
            WritePcmSample(format, v, out);
            out += format.subframeSize;
        }
    }
}

}  // namespace sim
