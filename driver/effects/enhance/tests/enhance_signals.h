// Test signals and measures for the enhancement stages: tones, noise, sweeps, and the level of
// a tone of known frequency found by least squares (robust to any phase and to a start that is
// not a whole number of cycles).
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/effects/enhance/float_lanes.h"

namespace enhance_test {

using Signal = std::vector<float>;

// The stages' fused multiply-add paths allowed or not for one test, given back however the test
// ends.
struct FusedSwitch {
    explicit FusedSwitch(bool allow) : previous(enhance::AllowFusedArithmetic(allow)) {}
    ~FusedSwitch() { enhance::AllowFusedArithmetic(previous); }
    FusedSwitch(const FusedSwitch&) = delete;
    FusedSwitch& operator=(const FusedSwitch&) = delete;
    bool previous;
};

inline Signal Tone(double hertz, double rate, size_t n, double amplitude, double phase = 0.0) {
    Signal out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(
            amplitude * std::sin(2.0 * M_PI * hertz * static_cast<double>(i) / rate + phase));
    return out;
}

// Planar channels through a stage's Process (outputs first), in place, in pieces of `piece`
// frames; a tail shorter than a piece is left as it is. After each piece, watch(frames done).
template <typename Stage, typename Watch>
void RunInPlace(Stage* stage, std::vector<Signal>& x, long piece, Watch&& watch) {
    const auto channels = static_cast<long>(x.size());
    const auto step = static_cast<size_t>(piece);
    for (size_t at = 0; at + step <= x[0].size(); at += step) {
        float* p[8];
        for (size_t c = 0; c < x.size() && c < 8; ++c)
            p[c] = x[c].data() + at;
        stage->Process(p, channels, p, channels, piece);
        watch(at + step);
    }
}
template <typename Stage>
void RunInPlace(Stage* stage, std::vector<Signal>& x, long piece) {
    RunInPlace(stage, x, piece, [](size_t) {});
}

inline Signal WhiteNoise(size_t n, double amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, amplitude);
    Signal out(n);
    for (float& v : out)
        v = static_cast<float>(normal(rng));
    return out;
}

// The complex amplitude of a tone at `hertz` in x[first, first + count), by least squares on a
// sine and cosine pair; its magnitude is the tone's peak amplitude.
inline std::complex<double> ToneAt(const Signal& x, double hertz, double rate, size_t first,
                                   size_t count) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t i = first; i < first + count && i < x.size(); ++i) {
        const double angle = 2.0 * M_PI * hertz * static_cast<double>(i) / rate;
        const double s = std::sin(angle), c = std::cos(angle);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;  // sine weight
    const double b = (xc * ss - xs * sc) / det;  // cosine weight
    return {a, b};
}

inline double ToneLevel(const Signal& x, double hertz, double rate, size_t first, size_t count) {
    return std::abs(ToneAt(x, hertz, rate, first, count));
}

inline double Db(double ratio) {
    return 20.0 * std::log10(ratio);
}

inline double Rms(const Signal& x, size_t first, size_t count) {
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = first; i < first + count && i < x.size(); ++i, ++n)
        sum += static_cast<double>(x[i]) * x[i];
    return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

inline double Peak(const Signal& x, size_t first, size_t count) {
    double peak = 0.0;
    for (size_t i = first; i < first + count && i < x.size(); ++i)
        peak = std::max(peak, std::abs(static_cast<double>(x[i])));
    return peak;
}

// How long x takes to fall by 60 dB after `from` seconds: a straight line through the levels of
// 50 ms windows, in dB, up to `to` seconds (the reverberation time of a decaying tail).
inline double DecaySeconds(const Signal& x, double rate, double from, double to) {
    const auto window = static_cast<size_t>(rate / 20);
    double st = 0, sl = 0, stt = 0, stl = 0;
    int n = 0;
    for (auto at = static_cast<size_t>(from * rate); at + window <= static_cast<size_t>(to * rate);
         at += window, ++n) {
        const double t = static_cast<double>(at) / rate;
        const double level = 20.0 * std::log10(Rms(x, at, window));
        st += t, sl += level, stt += t * t, stl += t * level;
    }
    const double slope = (n * stl - st * sl) / (n * stt - st * st);  // dB per second
    return -60.0 / slope;
}

// A speech-like signal: a voiced source gliding between 110 and 190 Hz through three formant
// resonators (700, 1200 and 2600 Hz), in syllables of about 200 ms with short pauses.
inline Signal SynthesisedSpeech(double rate, double seconds, double amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    const size_t n = static_cast<size_t>(rate * seconds);
    Signal out(n, 0.0f);
    double phase = 0.0;
    struct Resonator {
        double a1, a2, y1 = 0, y2 = 0;
    };
    std::vector<Resonator> formants;
    for (double f : {700.0, 1200.0, 2600.0}) {
        const double r = std::exp(-M_PI * 120.0 / rate);
        formants.push_back({-2.0 * r * std::cos(2.0 * M_PI * f / rate), r * r});
    }
    double syllableLength = 0.2 * rate;
    double syllableAt = 0.0;
    double f0Offset = 0.0;
    for (size_t i = 0; i < n; ++i, syllableAt += 1.0) {
        if (syllableAt >= syllableLength) {
            syllableAt = 0.0;
            syllableLength = (0.15 + 0.1 * (jitter(rng) + 1.0)) * rate;
            f0Offset = 30.0 * jitter(rng);
        }
        const double t = syllableAt / syllableLength;
        // Voiced for the first 80 % of the syllable, with smooth edges; silence after.
        const double envelope = t < 0.8 ? std::sin(M_PI * t / 0.8) : 0.0;
        const double f0 = 150.0 + f0Offset + 40.0 * std::sin(2.0 * M_PI * 3.0 * i / rate);
        phase += f0 / rate;
        phase -= std::floor(phase);
        const double pulse = phase < 0.05 ? 1.0 : 0.0;  // a glottal pulse train
        double y = 0.0;
        for (Resonator& r : formants) {
            const double v = pulse - r.a1 * r.y1 - r.a2 * r.y2;
            r.y2 = r.y1;
            r.y1 = v;
            y += v;
        }
        out[i] = static_cast<float>(envelope * y);
    }
    const double peak = [&] {
        double p = 0.0;
        for (float v : out)
            p = std::max(p, std::abs(static_cast<double>(v)));
        return p;
    }();
    for (float& v : out)
        v = static_cast<float>(v / peak * amplitude);
    return out;
}

// Speech spoken by espeak-ng (a test tool, not part of the system): mono samples at
// 16-bit scale and their rate, or nothing when the tool is not installed.
inline Signal EspeakSpeech(const std::string& text, double* rate) {
    if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0)
        return {};
    const std::string command = "espeak-ng --stdout -s 150 \"" + text + "\" 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::vector<unsigned char> wav;
    unsigned char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        wav.insert(wav.end(), chunk, chunk + got);
    pclose(pipe);
    // A RIFF file of 16-bit mono PCM: find the format's rate and the data chunk.
    auto word32 = [&](size_t at) {
        return static_cast<uint32_t>(wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 |
                                     static_cast<uint32_t>(wav[at + 3]) << 24);
    };
    if (wav.size() < 44 || std::memcmp(wav.data(), "RIFF", 4) != 0)
        return {};
    Signal out;
    for (size_t at = 12; at + 8 <= wav.size();) {
        const uint32_t size = word32(at + 4);
        if (std::memcmp(&wav[at], "fmt ", 4) == 0 && at + 16 <= wav.size())
            *rate = word32(at + 12);
        if (std::memcmp(&wav[at], "data", 4) == 0) {
            // espeak-ng writes its stream with an open-ended size: take what is there.
            const size_t end = std::min(wav.size(), at + 8 + static_cast<size_t>(size));
            for (size_t p = at + 8; p + 1 < end; p += 2)
                out.push_back(static_cast<float>(static_cast<int16_t>(wav[p] | wav[p + 1] << 8)));
            break;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

}  // namespace enhance_test
