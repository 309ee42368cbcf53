// What a simulated microphone hears. A source renders whole sample frames in the stream's format
// on request; the device decides how many frames are due from its own clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/headset/stream_format.h"

namespace sim {

class SignalSource {
public:
    virtual ~SignalSource() = default;
    // Writes frames * format.BlockAlign() bytes: frames [first, first + frames) of the signal.
    virtual void Render(const StreamFormat& format, uint64_t first, size_t frames,
                        uint8_t* out) = 0;
};

// Digital silence.
class SilenceSource : public SignalSource {
public:
    void Render(const StreamFormat& format, uint64_t first, size_t frames, uint8_t* out) override;
};

// The same sine on every channel: amplitude (0..1 of full scale) * sin(2 pi f n / rate).
class SineSource : public SignalSource {
public:
    SineSource(double frequency, double amplitude);
    void Render(const StreamFormat& format, uint64_t first, size_t frames, uint8_t* out) override;

private:
    double frequency_;
    double amplitude_;
};

// Bytes already in the stream's format, played once (then silence) or in a loop. Frame n of the
// signal is always the n-th frame of the buffer, whatever the packet boundaries.
class PcmBufferSource : public SignalSource {
public:
    PcmBufferSource(std::vector<uint8_t> pcm, bool loop);
    void Render(const StreamFormat& format, uint64_t first, size_t frames, uint8_t* out) override;

private:
    std::vector<uint8_t> pcm_;
    bool loop_;
};

class SpeakerSink;

// What the headset's own speaker plays, heard by its microphone, as when a round trip is measured
// with the headphones against the microphone: each request takes the frames the speaker's output
// gained since the last one (from the latest ones when far more than a request's worth piled up),
// and silence where the speaker played nothing. The two streams must have one frame size (the
// microphone hears silence otherwise).
class LoopbackSource : public SignalSource {
public:
    explicit LoopbackSource(const SpeakerSink* speaker) : speaker_(speaker) {}
    void Render(const StreamFormat& format, uint64_t first, size_t frames, uint8_t* out) override;

private:
    const SpeakerSink* speaker_;
    size_t cursor_ = 0;  // bytes of the speaker's output already heard
    bool started_ = false;
};

// A recorded signal (interleaved float samples, a fraction of full scale, at their own rate and
// channel count) played once, then silence, in whatever format the stream runs: converted to the
// stream's rate by windowed-sinc interpolation (band-limited to the lower of the two rates) and
// to its channels (a mono stream hears the channels' mean, a wider one repeats them).
class RecordedSource : public SignalSource {
public:
    RecordedSource(std::vector<float> samples, uint32_t rate, uint16_t channels);
    void Render(const StreamFormat& format, uint64_t first, size_t frames, uint8_t* out) override;

    uint64_t Frames() const { return channels_ ? samples_.size() / channels_ : 0; }
    uint32_t Rate() const { return rate_; }

private:
    // Source channel c at fractional frame position `at`, band-limited by `cutoff` (a fraction of
    // the source's Nyquist frequency).
    double Sample(size_t c, double at, double cutoff) const;
    // The stream channel's value from the source channels' values (Get(k) for channel k).
    template <class Get>
    double Mix(const StreamFormat& format, size_t channel, Get get) const {
        if (format.channels == 1 && channels_ > 1) {
            double sum = 0;
            for (size_t k = 0; k < channels_; ++k)
                sum += get(k);
            return sum / channels_;
        }
        return get(channel % channels_);
    }

    std::vector<float> samples_;
    uint32_t rate_;
    uint16_t channels_;
};

// Stores a sample (a fraction of full scale, clipped to [-1, 1]) little-endian in the format's
// subframe, rounded to its bit resolution.
void WritePcmSample(const StreamFormat& format, double value, uint8_t* out);

}  // namespace sim
