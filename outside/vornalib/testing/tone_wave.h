// Wave files for the tests of test tones: 16-bit PCM of given samples (mono, as the panel's tone
// files are, or several channels), or a sine.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

// 16-bit PCM of interleaved samples with `channels` channels.
inline std::string PcmWave(uint32_t rate, uint16_t channels, const std::vector<int16_t>& samples) {
    std::string wav = "RIFF----WAVEfmt ";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            wav += char(v >> (8 * i));
    };
    auto u16 = [&](uint16_t v) {
        wav += char(v);
        wav += char(v >> 8);
    };
    u32(16);
    u16(1);  // PCM
    u16(channels);
    u32(rate);
    u32(rate * 2 * channels);
    u16(uint16_t(2 * channels));
    u16(16);
    wav += "data";
    u32(uint32_t(samples.size() * 2));
    for (int16_t v : samples)
        u16(uint16_t(v));
    return wav;
}

inline std::string MonoWave(uint32_t rate, const std::vector<int16_t>& samples) {
    return PcmWave(rate, 1, samples);
}

inline std::string SineWave(uint32_t rate, uint32_t frames, double frequency, double amplitude) {
    std::vector<int16_t> samples;
    for (uint32_t i = 0; i < frames; ++i)
        samples.push_back(
            int16_t(std::lround(amplitude * std::sin(2 * M_PI * frequency * i / rate))));
    return MonoWave(rate, samples);
}

}  // namespace vtest
