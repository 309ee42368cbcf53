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
// Cross filters: a pass-through on the same side and, on the cross side, the level / 40 of a
// three-tap low-pass 3 samples late with its sign turned, cancelling part of the sound that
// reaches the far ear around the head.
#include "driver/effects/spatial/room_tables.h"

#include <cmath>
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

void AddShifted(float* taps, const float* filter, ULONG delay, float gain) {
    for (ULONG i = 0; i + delay < kEarlyTaps; ++i)
        taps[i + delay] += gain * filter[i];
}

double DirectEnergy() {
    double e = 0.0;
    for (ULONG i = 0; i < kBinauralFilterTaps; ++i)
        e += double(kBinauralFilters44k[8][i]) * kBinauralFilters44k[8][i];
    return e;
}

}  // namespace

ULONG TailLength(LONG roomIndex, LONG presetCode) {
    const Preset* p = Find(roomIndex, presetCode);
    return p != nullptr ? kTailLengths[roomIndex - 1][p->bank] : 0;
}

void EarlyFilter(LONG roomIndex, LONG presetCode, ULONG f, float* taps) {
    std::memset(taps, 0, kEarlyTaps * sizeof(float));
    const Preset* p = Find(roomIndex, presetCode);
    if (p == nullptr || f >= 10)
        return;
    const ULONG source = f / 2, ear = f % 2;
    AddShifted(taps, kBinauralFilters44k[2 * kDirectPair[source] + ear], 0, 1.0f);
    const double scale = kRoomScale[roomIndex - 1] * (1.0 + 0.1 * p->step);
    const float lively = p->bank == 1 ? 1.15f : 1.0f;
    for (ULONG r = 0; r < 3; ++r) {
        const auto delay =
            static_cast<ULONG>(std::lround(kReflectionMs[r] * scale * kRate / 1000.0));
        AddShifted(taps, kBinauralFilters44k[2 * kReflectionPairs[source][r] + ear], delay,
                   kReflectionGain[r] * lively);
    }
}

void TailFilter(LONG roomIndex, LONG presetCode, ULONG ear, float* taps) {
    const Preset* p = Find(roomIndex, presetCode);
    if (p == nullptr)
        return;
    const ULONG length = kTailLengths[roomIndex - 1][p->bank];
    const double seconds = kReverbSeconds[roomIndex - 1][p->bank];
    uint32_t state = 0x9E3779B9u * (1 + roomIndex) + 7919u * p->bank + 104729u * ear;
    double smoothed = 0.0, energy = 0.0;
    for (ULONG i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        const double white = static_cast<double>(static_cast<int32_t>(state)) / 2147483648.0;
        smoothed = 0.6 * smoothed + 0.4 * white;
        // -60 dB after the reverberation time; the tail plays 1024 samples after the direct
        // sound, so its envelope starts there.
        const double t = (i + kEarlyTaps) / kRate;
        taps[i] = static_cast<float>(smoothed * std::pow(10.0, -3.0 * t / seconds));
        energy += double(taps[i]) * taps[i];
    }
    const auto gain = static_cast<float>(std::sqrt(0.3 * DirectEnergy() / energy));
    for (ULONG i = 0; i < length; ++i)
        taps[i] *= gain;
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
