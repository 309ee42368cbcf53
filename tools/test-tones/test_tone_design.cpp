#include "tools/test-tones/test_tone_design.h"

#include <cmath>
#include <fstream>

namespace test_tones {
namespace {

// A second-order section of the usual audio filter designs (direct form I).
struct Biquad {
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double Run(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

Biquad Section(bool highPass, double hz, double q) {
    const double w = 2 * M_PI * hz / kRate;
    const double alpha = std::sin(w) / (2 * q), c = std::cos(w);
    const double a0 = 1 + alpha;
    const double edge = highPass ? (1 + c) / 2 : (1 - c) / 2;
    const double middle = highPass ? -(1 + c) : 1 - c;
    return Biquad{edge / a0, middle / a0, edge / a0, -2 * c / a0, (1 - alpha) / a0};
}

// Fourth-order Butterworth: two sections with the poles' own Q.
void AddButterworth4(std::vector<Biquad>* chain, bool highPass, double hz) {
    chain->push_back(Section(highPass, hz, 0.54119610));
    chain->push_back(Section(highPass, hz, 1.30656296));
}

// White noise from a 64-bit xorshift generator, uniform in [-1, 1).
struct Noise {
    uint64_t state;
    double Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return double(state >> 11) / double(uint64_t(1) << 52) - 1.0;
    }
};

// Pink (1/f) noise from white noise by a sum of seven first-order leaky integrators whose
// poles are spread over the audio band (Paul Kellet's refined filter, within 0.05 dB of -3 dB
// per octave above 10 Hz at 44.1 kHz and nearly so at 48 kHz).
struct Pink {
    double b[7] = {};
    double Run(double white) {
        b[0] = 0.99886 * b[0] + white * 0.0555179;
        b[1] = 0.99332 * b[1] + white * 0.0750759;
        b[2] = 0.96900 * b[2] + white * 0.1538520;
        b[3] = 0.86650 * b[3] + white * 0.3104856;
        b[4] = 0.55000 * b[4] + white * 0.5329522;
        b[5] = -0.7616 * b[5] - white * 0.0168980;
        const double out = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + white * 0.5362;
        b[6] = white * 0.115926;
        return out;
    }
};

void Put(std::ofstream& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.put(char((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::vector<int16_t> Design(const ToneFile& tone) {
    const size_t frames = size_t(kSeconds * kRate);
    // The filters settle over a second of noise before the burst is taken.
    const size_t settle = kRate;
    std::vector<Biquad> chain;
    if (tone.lowBand) {
        AddButterworth4(&chain, true, kLowBandLowHz);
        AddButterworth4(&chain, false, kLowBandHighHz);
    } else {
        AddButterworth4(&chain, true, kFullRangeLowHz);
    }
    Noise white{0x9E3779B97F4A7C15ull ^ tone.seed};
    Pink pink;
    std::vector<double> burst(frames);
    for (size_t i = 0; i < settle + frames; ++i) {
        double s = pink.Run(white.Next());
        for (Biquad& section : chain)
            s = section.Run(s);
        if (i >= settle)
            burst[i - settle] = s;
    }
    const size_t fade = size_t(kFadeSeconds * kRate);
    for (size_t i = 0; i < fade; ++i) {
        const double gain = 0.5 - 0.5 * std::cos(M_PI * double(i) / double(fade));
        burst[i] *= gain;
        burst[frames - 1 - i] *= gain;
    }
    // Calibrated on the burst itself: its RMS is the target level exactly.
    double power = 0;
    for (double s : burst)
        power += s * s;
    const double rms = std::sqrt(power / double(frames));
    const double target = 32767.0 * std::pow(10.0, kLevelDb / 20) / std::sqrt(2.0);
    std::vector<int16_t> samples(frames);
    for (size_t i = 0; i < frames; ++i) {
        const double v = std::lround(burst[i] * target / rms);
        samples[i] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    return samples;
}

bool WriteWave(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate,
               std::string* error) {
    std::ofstream out(path, std::ios::binary);
    const uint32_t bytes = uint32_t(samples.size() * 2);
    out.write("RIFF", 4);
    Put(out, 36 + bytes, 4);
    out.write("WAVEfmt ", 8);
    Put(out, 16, 4);
    Put(out, 1, 2);  // PCM
    Put(out, 1, 2);  // mono
    Put(out, rate, 4);
    Put(out, rate * 2, 4);
    Put(out, 2, 2);
    Put(out, 16, 2);
    out.write("data", 4);
    Put(out, bytes, 4);
    for (int16_t s : samples)
        Put(out, uint16_t(s), 2);
    if (!out) {
        *error = path + " cannot be written";
        return false;
    }
    return true;
}

}  // namespace test_tones
