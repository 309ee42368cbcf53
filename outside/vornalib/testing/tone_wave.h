// Wave files for the tests of test tones: a mono 16-bit PCM sine, as the panel's tone files are.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

namespace vtest {

inline std::string SineWave(uint32_t rate, uint32_t frames, double frequency, double amplitude) {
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
    u16(1);  // mono
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav += "data";
    u32(frames * 2);
    for (uint32_t i = 0; i < frames; ++i)
        u16(uint16_t(int16_t(std::lround(amplitude * std::sin(2 * M_PI * frequency * i / rate)))));
    return wav;
}

}  // namespace vtest
