#include "sim/headset/speech_like.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

namespace {

// Formant frequencies and bandwidths (Hz) of a few vowels of an adult voice.
struct Vowel {
    double f[3];
    double b[3];
};
constexpr Vowel kVowels[] = {
    {{730, 1090, 2440}, {90, 110, 170}},  // "a"
    {{270, 2290, 3010}, {60, 100, 170}},  // "i"
    {{300, 870, 2240}, {60, 90, 170}},    // "u"
    {{530, 1840, 2480}, {70, 100, 160}},  // "e"
    {{570, 840, 2410}, {80, 90, 160}},    // "o"
};

// A small fixed pseudo-random sequence, so the signal is the same on every run.
class Sequence {
public:
    double Next() {  // uniform in [0, 1)
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(state_ >> 11) / double(1ULL << 53);
    }

private:
    uint64_t state_ = 0x5EED5EED5EEDULL;
};

// A two-pole resonator at a formant, with unity gain at its centre.
class Resonator {
public:
    void Set(double frequency, double bandwidth, double rate) {
        const double r = std::exp(-std::numbers::pi * bandwidth / rate);
        a1_ = 2 * r * std::cos(2 * std::numbers::pi * frequency / rate);
        a2_ = -r * r;
        gain_ = 1 - r;
    }
    double Run(double x) {
        const double y = gain_ * x + a1_ * y1_ + a2_ * y2_;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

private:
    double a1_ = 0, a2_ = 0, gain_ = 0, y1_ = 0, y2_ = 0;
};

}  // namespace

std::vector<float> SpeechLikeSignal(uint32_t rate, double seconds) {
    const size_t total = size_t(std::max(0.0, seconds) * rate);
    std::vector<double> out(total, 0.0);
    Sequence random;
    Resonator formants[3];
    size_t at = size_t(0.1 * rate);
    double phase = 0;
    while (at < total) {
        // A word: two to four syllables, then a pause.
        const int syllables = 2 + int(random.Next() * 3);
        for (int s = 0; s < syllables && at < total; ++s) {
            const Vowel& vowel = kVowels[size_t(random.Next() * std::size(kVowels))];
            for (int k = 0; k < 3; ++k)
                formants[k].Set(std::min(vowel.f[k], 0.45 * rate), vowel.b[k], rate);
            // A consonant's hiss before some syllables.
            if (random.Next() < 0.5) {
                const size_t hiss = size_t((0.04 + 0.05 * random.Next()) * rate);
                double previous = 0;
                for (size_t i = 0; i < hiss && at < total; ++i, ++at) {
                    const double noise = random.Next() * 2 - 1;
                    const double high = noise - previous;  // tilted towards the top of the band
                    previous = noise;
                    const double envelope = std::sin(std::numbers::pi * double(i) / double(hiss));
                    out[at] = 0.08 * high * envelope;
                }
            }
            const size_t length = size_t((0.14 + 0.16 * random.Next()) * rate);
            const double f0Start = 110 + 50 * random.Next();
            const double f0End = f0Start * (0.8 + 0.3 * random.Next());
            for (size_t i = 0; i < length && at < total; ++i, ++at) {
                const double t = double(i) / double(length);
                const double f0 = f0Start + (f0End - f0Start) * t;
                phase += f0 / rate;
                // A glottal pulse once per period: a falling sawtooth's steep edge excites the
                // formants the way the closing glottis does.
                const double source = phase - std::floor(phase) - 0.5;
                double voiced = 0;
                for (Resonator& formant : formants)
                    voiced += formant.Run(source);
                const double envelope = std::sin(std::numbers::pi * t);
                out[at] += voiced * envelope * envelope;
            }
        }
        at += size_t((0.12 + 0.25 * random.Next()) * rate);
    }
    double peak = 0;
    for (double v : out)
        peak = std::max(peak, std::fabs(v));
    const double scale = peak > 0 ? 0.5 / peak : 0;
    std::vector<float> samples(total);
    for (size_t i = 0; i < total; ++i)
        samples[i] = float(out[i] * scale);
    return samples;
}

}  // namespace sim
