// Design of the room virtualiser's filters.
//
// Early responses: the direct sound of each source is the head-related filter pair of its
// virtual speaker at the room's own rate, 44.1 kHz (binaural_filters.cpp), followed by three
// first reflections, each the filter pair of the direction it arrives from (a side wall for the
// fronts and surrounds, both front directions for the centre), delayed by 3.1, 5.3 and 7.9 ms
// times the room's scale (0.6 small, 1 medium, 1.4 large) and the preset's size step (1 + 0.1
// step), and weakened to 0.5, 0.35 and 0.25 (bank 1 rooms are 15 % livelier). Whatever passes
// 1024 taps is cut.
// Tails: deterministic noise (a linear congruential generator seeded per room, bank and ear, so
// the ears are uncorrelated), softened by a one-pole low-pass, with an exponential envelope
// for the room's reverberation time (small 0.35 / 0.45 s, medium 0.6 / 0.8 s, large 1.0 /
// 1.3 s for banks 0 / 1, and 0.9 s for preset 31), scaled so that the tail carries 0.3 of the
// energy of the centre's direct sound.
// Loudness: every filter of a room is scaled by one gain so that the room, switched on, plays a
// stereo programme as loud as the dry pair: programme-like (pink) noise on the front pair, K-
// weighted as loudness meters weigh it, has the same power at the ears as on the two speakers.
// The ear's own resonance in the head-related filters would otherwise make the room about 14 dB
// louder than dry and clip ordinary material.
// Cross filters: a pass-through on the same side and, on the cross side, the level / 40 of a
// three-tap low-pass 3 samples late with its sign turned, cancelling part of the sound that
// reaches the far ear around the head.
#include "driver/effects/spatial/room_tables.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver/effects/spatial/binaural_filters.h"

namespace room {
namespace {

struct Preset {
    LONG code;
    ULONG bank;
    ULONG step;
};
constexpr Preset kPresets[] = {
    {24, 0, 0}, {29, 0, 1}, {34, 0, 2}, {39, 0, 3}, {25, 1, 0},
    {30, 1, 1}, {35, 1, 2}, {40, 1, 3}, {31, 2, 1},
};
// Tail lengths by room index (rows) and bank 0, bank 1, preset 31 (columns).
constexpr ULONG kTailLengths[3][3] = {{3072, 3072, 6144}, {3072, 5120, 6144}, {7168, 7168, 6144}};
constexpr double kReverbSeconds[3][3] = {{0.35, 0.45, 0.9}, {0.6, 0.8, 0.9}, {1.0, 1.3, 0.9}};
constexpr double kRoomScale[3] = {0.6, 1.0, 1.4};
constexpr double kReflectionMs[3] = {3.1, 5.3, 7.9};
constexpr float kReflectionGain[3] = {0.5f, 0.35f, 0.25f};
// The rate the room runs at: filters made for another rate would stretch every interaural time
// difference and reflection delay by the ratio of the rates.
constexpr double kRate = 44100.0;

// Binaural filter pairs: 0 left, 1 right, 2 left surround, 3 right surround, 4 centre. The room's
// sources are front left, front right, centre, back left, back right.
constexpr ULONG kDirectPair[5] = {0, 1, 4, 2, 3};
// The pairs each source's three reflections come from.
constexpr ULONG kReflectionPairs[5][3] = {
    {2, 0, 2}, {3, 1, 3}, {0, 1, 4}, {2, 0, 2}, {3, 1, 3},
};

const Preset* Find(LONG roomIndex, LONG code) {
    if (roomIndex < 1 || roomIndex > 3)
        return nullptr;
    for (const Preset& p : kPresets) {
        if (p.code == code)
            return &p;
    }
    return nullptr;
}

// The reflections' delays and gains of a preset in a room.
struct Reflections {
    ULONG delay[3];
    float gain[3];
};

Reflections ReflectionsOf(LONG roomIndex, const Preset& p) {
    Reflections r{};
    const double scale = kRoomScale[roomIndex - 1] * (1.0 + 0.1 * p.step);
    const float lively = p.bank == 1 ? 1.15f : 1.0f;
    for (ULONG i = 0; i < 3; ++i) {
        r.delay[i] = static_cast<ULONG>(std::lround(kReflectionMs[i] * scale * kRate / 1000.0));
        r.gain[i] = kReflectionGain[i] * lively;
    }
    return r;
}

// Tap n of early filter f before the room's gain: the direct sound, then each reflection.
float EarlyTap(const Reflections& r, ULONG f, ULONG n) {
    const ULONG source = f / 2, ear = f % 2;
    float tap = kBinauralFilters44k[2 * kDirectPair[source] + ear][n];
    for (ULONG i = 0; i < 3; ++i) {
        if (n >= r.delay[i])
            tap += r.gain[i] *
                   kBinauralFilters44k[2 * kReflectionPairs[source][i] + ear][n - r.delay[i]];
    }
    return tap;
}

double DirectEnergy() {
    double e = 0.0;
    for (ULONG i = 0; i < kBinauralFilterTaps; ++i)
        e += double(kBinauralFilters44k[8][i]) * kBinauralFilters44k[8][i];
    return e;
}

// The tail's noise of one ear, sample by sample, before its level is set: deterministic noise
// softened by a one-pole low-pass under an exponential envelope for the reverberation time.
class TailNoise {
public:
    TailNoise(LONG roomIndex, const Preset& p, ULONG ear)
        : m_state(0x9E3779B9u * (1 + roomIndex) + 7919u * p.bank + 104729u * ear) {
        const double seconds = kReverbSeconds[roomIndex - 1][p.bank];
        // -60 dB after the reverberation time; the tail plays 1024 samples after the direct
        // sound, so its envelope starts there.
        m_envelope = std::pow(10.0, -3.0 * kEarlyTaps / kRate / seconds);
        m_decay = std::pow(10.0, -3.0 / kRate / seconds);
    }
    double Next() {
        m_state = m_state * 1664525u + 1013904223u;
        const double white = static_cast<double>(static_cast<int32_t>(m_state)) / 2147483648.0;
        m_smoothed = 0.6 * m_smoothed + 0.4 * white;
        const double y = m_smoothed * m_envelope;
        m_envelope *= m_decay;
        return y;
    }

private:
    uint32_t m_state;
    double m_smoothed = 0.0, m_envelope = 0.0, m_decay = 0.0;
};

// The level that gives an ear's tail 0.3 of the energy of the centre's direct sound.
double TailLevel(LONG roomIndex, const Preset& p, ULONG ear) {
    TailNoise noise(roomIndex, p, ear);
    const ULONG length = kTailLengths[roomIndex - 1][p.bank];
    double energy = 0.0;
    for (ULONG i = 0; i < length; ++i) {
        const auto tap = static_cast<float>(noise.Next());
        energy += double(tap) * tap;
    }
    return std::sqrt(0.3 * DirectEnergy() / energy);
}

// A second-order section in double precision (direct form I).
struct Section {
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

// The spectrum loudness is calibrated on: pink noise (a sum of three one-pole sections that
// falls by 3 dB per octave across the audio band at 44.1 kHz) through the K-weighting of
// loudness meters (a high shelf of +4 dB above about 1.7 kHz and a high-pass at 38 Hz, from
// their analog prototypes).
class ProgrammeWeighting {
public:
    ProgrammeWeighting() {
        const double pi = 3.14159265358979323846;
        double k = std::tan(pi * 1681.974450955533 / kRate);
        const double q = 0.7071752369554196;
        const double vh = std::pow(10.0, 3.999843853973347 / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        double a0 = 1.0 + k / q + k * k;
        m_shelf = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0,
                   (vh - vb * k / q + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
                   (1.0 - k / q + k * k) / a0};
        k = std::tan(pi * 38.13547087602444 / kRate);
        const double qh = 0.5003270373238773;
        a0 = 1.0 + k / qh + k * k;
        m_highPass = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / qh + k * k) / a0};
    }
    double Run(double x) {
        m_pink[0] = 0.99765 * m_pink[0] + 0.0990460 * x;
        m_pink[1] = 0.96300 * m_pink[1] + 0.2965164 * x;
        m_pink[2] = 0.57000 * m_pink[2] + 1.0526913 * x;
        const double pink = m_pink[0] + m_pink[1] + m_pink[2] + 0.1848 * x;
        return m_highPass.Run(m_shelf.Run(pink));
    }

private:
    double m_pink[3] = {};
    Section m_shelf{}, m_highPass{};
};

// Long enough for the weighting's slowest section (the pink noise's 0.99765 pole) to die away.
constexpr ULONG kWeightingDecay = 12000;

// The weighted energy of a response given sample by sample, followed by the weighting's decay.
template <typename Response>
double WeightedEnergy(ULONG length, Response response) {
    ProgrammeWeighting w;
    double energy = 0.0;
    for (ULONG n = 0; n < length + kWeightingDecay; ++n) {
        const double y = w.Run(n < length ? response(n) : 0.0);
        energy += y * y;
    }
    return energy;
}

// The gain of a room's filters: the front pair, each speaker through its early filter and
// 1024 frames on through the tail to either ear, doubled by the core's output gain, carries the
// weighted power of the two dry speakers.
double ComputeLoudnessGain(LONG roomIndex, const Preset& p) {
    const Reflections r = ReflectionsOf(roomIndex, p);
    const ULONG tail = kTailLengths[roomIndex - 1][p.bank];
    const double dry = WeightedEnergy(1, [](ULONG) { return 1.0; });
    double wet = 0.0;
    for (ULONG ear = 0; ear < 2; ++ear) {
        const double level = TailLevel(roomIndex, p, ear);
        for (ULONG source = 0; source < 2; ++source) {
            TailNoise noise(roomIndex, p, ear);
            wet += WeightedEnergy(kEarlyTaps + tail, [&](ULONG n) {
                if (n < kEarlyTaps)
                    return double(EarlyTap(r, 2 * source + ear, n));
                return double(static_cast<float>(noise.Next())) * level;
            });
        }
    }
    // Output power 4 g^2 wet over input power 2 dry.
    return std::sqrt(dry / (2.0 * wet));
}

// The last room's gain, kept with its key in one word so that the ten early filters and two
// tails of a room load compute it once, whichever thread loads.
std::atomic<uint64_t> gLastGain{0};

float LoudnessGainOf(LONG roomIndex, const Preset& p) {
    const auto key = static_cast<uint32_t>(roomIndex * 256 + p.code);
    const uint64_t cached = gLastGain.load(std::memory_order_relaxed);
    float gain;
    if (cached >> 32 == key) {
        const auto bits = static_cast<uint32_t>(cached);
        std::memcpy(&gain, &bits, sizeof(gain));
        return gain;
    }
    gain = static_cast<float>(ComputeLoudnessGain(roomIndex, p));
    uint32_t bits;
    std::memcpy(&bits, &gain, sizeof(bits));
    gLastGain.store(uint64_t(key) << 32 | bits, std::memory_order_relaxed);
    return gain;
}

}  // namespace

ULONG TailLength(LONG roomIndex, LONG presetCode) {
    const Preset* p = Find(roomIndex, presetCode);
    return p != nullptr ? kTailLengths[roomIndex - 1][p->bank] : 0;
}

float LoudnessGain(LONG roomIndex, LONG presetCode) {
    const Preset* p = Find(roomIndex, presetCode);
    return p != nullptr ? LoudnessGainOf(roomIndex, *p) : 0.0f;
}

void EarlyFilter(LONG roomIndex, LONG presetCode, ULONG f, float* taps) {
    std::memset(taps, 0, kEarlyTaps * sizeof(float));
    const Preset* p = Find(roomIndex, presetCode);
    if (p == nullptr || f >= 10)
        return;
    const Reflections r = ReflectionsOf(roomIndex, *p);
    const float gain = LoudnessGainOf(roomIndex, *p);
    for (ULONG n = 0; n < kEarlyTaps; ++n)
        taps[n] = gain * EarlyTap(r, f, n);
}

void TailFilter(LONG roomIndex, LONG presetCode, ULONG ear, float* taps) {
    const Preset* p = Find(roomIndex, presetCode);
    if (p == nullptr)
        return;
    const ULONG length = kTailLengths[roomIndex - 1][p->bank];
    const double level = TailLevel(roomIndex, *p, ear) * LoudnessGainOf(roomIndex, *p);
    TailNoise noise(roomIndex, *p, ear);
    for (ULONG i = 0; i < length; ++i)
        taps[i] = static_cast<float>(double(static_cast<float>(noise.Next())) * level);
}

bool CrossFilters(LONG level, float* a, float* b) {
    if (level != 5 && level != 10 && level != 15 && level != 20 && level != 30)
        return false;
    std::memset(a, 0, kCrossTaps * sizeof(float));
    std::memset(b, 0, kCrossTaps * sizeof(float));
    a[0] = 1.0f;
    const float g = static_cast<float>(level) / 40.0f;
    b[3] = -0.25f * g;
    b[4] = -0.5f * g;
    b[5] = -0.25f * g;
    return true;
}

}  // namespace room
