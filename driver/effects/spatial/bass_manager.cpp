/*
 * Splits each main channel at a corner frequency, sums the low bands and sends that bass to the
 * LFE or, where there is none, to the large mains; it can also delay, level and re-pan the mains
 * to suit where the speakers really stand. Init must succeed before Process does any work. At the
 * start of each block Process takes the settings marked in the shared parameter block, then Kernel
 * runs the splitters, forms the bass sum and writes the results back into the caller's buffers.
 * Mains are indexed in layout order throughout, and m_bufferOf turns that index into a mixer
 * buffer. ApplyDelays and ApplyPositions both set the read positions and levels that DelayAndLevel
 * uses, so the later call wins.
 */
#include "driver/effects/spatial/bass_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include "driver/effects/spatial/allpass_crossover.h"
#include "driver/effects/spatial/speaker_arc.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/parameter_block.h"

namespace {

using Words = DspParameterBlock;

constexpr float kEpsilon = 1.1920929e-7f;
// Seeds the re-pan accumulators and is added to the bass sum in most paths, so that silence there
// gives a tiny normal float instead of zero or a denormal.
constexpr float kGuard = 1e-12f;
constexpr float kToLfe = 0.31622776f;        // -10 dB
constexpr float kToLargeMains = 0.5956621f;  // -4.5 dB
constexpr float kDegreesPerRadian = 57.295776f;
// Place of the LFE in the location arrays, where the mains come first in layout order. It differs
// from the LFE's mixer buffer (5), and its splitter and bands use slot kMaxMains.
constexpr ULONG kLfeSlot = 7;

// Entry i of both arrays describes the same main; entries past `mains` are zero and go unused. In
// the seven-main layout, main 5 stands at -135 degrees and lives in buffer 6, because buffer 5 is
// the LFE's.
struct MainLayout {
    ULONG mains;
    float azimuths[7];
    ULONG buffers[7];
};
// Nominal azimuths of the mains and the mixer buffers they live in (LFE in buffer 5).
constexpr MainLayout kMainLayouts[] = {
    {2, {-30, 30}, {0, 1}},
    {4, {-45, 45, -135, 135}, {0, 1, 2, 3}},
    {5, {-30, 30, -90, 90, 0}, {0, 1, 2, 3, 4}},
    {7, {-30, 30, -90, 90, 0, -135, 135}, {0, 1, 2, 3, 4, 6, 7}},
};
constexpr ULONG kLfeBuffer = 5;

}  // namespace

CBassManager::CBassManager(DspParameterBlock* parameters, ULONG mainCount, ULONG hasLfe,
                           float cornerHz, float sampleRate, ULONG fullRange, ULONG largeKeep,
                           ULONG panLaw)
    : m_parameters(parameters),
      m_fullRange(fullRange),
      m_largeKeep(largeKeep),
      m_mainCount(mainCount),
      m_hasLfe(hasLfe),
      m_panLaw(panLaw),
      m_corner(cornerHz),
      m_rate(sampleRate) {}

CBassManager::~CBassManager() {
    FreeBuffers();
}

// Returns 1 on success or if already initialised, 0 for a main count without a layout, no
// parameter block, a bad rate or a failed allocation. m_initialised is set last, so Process
// refuses to run until everything is in place.
ULONG CBassManager::Init() {
    if (m_initialised != 0)
        return 1;
    const MainLayout* layout = nullptr;
    for (const MainLayout& l : kMainLayouts) {
        if (l.mains == m_mainCount)
            layout = &l;
    }
    // Written as a negated comparison so that a NaN rate is refused along with zero and negative
    // ones.
    if (layout == nullptr || m_parameters == nullptr || !(m_rate > 0.0f))
        return 0;
    std::memcpy(m_nominal, layout->azimuths, sizeof(m_nominal));
    std::memcpy(m_bufferOf, layout->buffers, sizeof(m_bufferOf));

    // Twenty milliseconds and one sample: the largest compensation delay.
    m_delayLength = 1 + static_cast<ULONG>(0.02f * m_rate);
    const ULONG bands = m_mainCount + (m_hasLfe != 0 ? 1 : 0);
    // Rounded up to a multiple of 16 to keep what follows each splitter aligned: thirteen doubles
    // take 104 bytes, which becomes 112.
    const SIZE_T crossoverBytes = (sizeof(CAllpassCrossover) + 15) & ~SIZE_T(15);
    // One block holds everything in this order: the splitters, a high and a low band of kMaxFrames
    // per splitter, then one delay line per main. The pointer walk below must consume it in the
    // same order and sizes.
    const SIZE_T bytes = bands * crossoverBytes + 2 * bands * kMaxFrames * sizeof(float) +
                         m_mainCount * m_delayLength * sizeof(float);
    m_block = DspAlloc(bytes);
    if (m_block == nullptr)
        return 0;
    // The delay lines must start silent, since a delayed main reads them before anything has been
    // written there.
    std::memset(m_block, 0, bytes);
    auto* p = static_cast<unsigned char*>(m_block);
    for (ULONG i = 0; i < bands; ++i) {
        // The LFE's splitter comes right after the mains in memory but is filed under slot
        // kMaxMains whatever the layout, so the other methods find it without knowing the main
        // count.
        const ULONG slot = i < m_mainCount ? i : kMaxMains;
        m_crossovers[slot] = new (p) CAllpassCrossover(m_corner, m_rate);
        p += crossoverBytes;
    }
    for (ULONG i = 0; i < bands; ++i) {
        const ULONG slot = i < m_mainCount ? i : kMaxMains;
        m_high[slot] = reinterpret_cast<float*>(p);
        p += kMaxFrames * sizeof(float);
        m_low[slot] = reinterpret_cast<float*>(p);
        p += kMaxFrames * sizeof(float);
    }
    for (ULONG i = 0; i < m_mainCount; ++i) {
        m_lines[i] = reinterpret_cast<float*>(p);
        p += m_delayLength * sizeof(float);
        m_read[i] = 0;
        m_levels[i] = 1.0f;
        m_actual[i] = m_nominal[i];
        m_distances[i] = 1.0f;
    }
    m_write = 0;
    m_actual[kMaxMains] = 90.0f;
    m_distances[kMaxMains] = 1.0f;
    m_lfeLevel = 1.0f;
    m_atNominal = 1;
    // Takes every item except the positions, so the speakers count as standing at their nominal
    // angles until a position update arrives.
    ApplySettings(Words::kBassItemMode | Words::kBassItemCorner | Words::kBassItemGain |
                  Words::kBassItemSizes | Words::kBassItemCompensation | Words::kBassItemDelays);
    m_initialised = 1;
    return 1;
}

// The splitters were constructed inside m_block and go with it, so the pointers into the block are
// cleared too. The loop includes kMaxMains for the LFE's slot, which has bands but no delay line.
void CBassManager::FreeBuffers() {
    DspFreeAndClear(m_block);
    for (ULONG i = 0; i <= kMaxMains; ++i) {
        m_crossovers[i] = nullptr;
        m_high[i] = m_low[i] = nullptr;
        if (i < kMaxMains)
            m_lines[i] = nullptr;
    }
    m_initialised = 0;
}

// Distance from the read to the write position round the ring, with the length added first to keep
// the unsigned subtraction from wrapping. With length 961, write 10 and read 900 the delay is 71.
ULONG CBassManager::GetDelay(ULONG main) const {
    return (m_write + m_delayLength - m_read[main]) % m_delayLength;
}

// ApplyPositions rewrites these entries only when some speaker is off its nominal angle; otherwise
// they keep earlier values, which Kernel does not read.
void CBassManager::GetPan(ULONG main, ULONG* a, ULONG* b, float* gainA, float* gainB) const {
    *a = m_panA[main];
    *b = m_panB[main];
    *gainA = m_panGainA[main];
    *gainB = m_panGainB[main];
}

// The inverse of GetDelay. The delay is held at length - 1 because a delay of the full length
// would wrap round to none at all.
ULONG CBassManager::ReadPositionFor(ULONG delaySamples) const {
    const ULONG delay = std::min(delaySamples, m_delayLength - 1);
    return (m_write + m_delayLength - delay) % m_delayLength;
}

// Takes only the items whose bits are set; a corner or gain out of range leaves the former value
// in force. The order matters: delays come after positions, so when both are marked the delays
// replace the position-based reads and levels and switch re-panning off.
void CBassManager::ApplySettings(ULONG mask) {
    if ((mask & Words::kBassItemMode) != 0)
        m_parameters->TakeBassManagement(&m_mode, &m_fullRange, &m_largeKeep);
    if ((mask & Words::kBassItemCorner) != 0) {
        const ULONG corner = m_parameters->TakeBassCornerFrequency();
        if (corner >= 40 && corner <= 1000) {
            m_corner = static_cast<float>(corner);
            // Retunes the splitters in place with their histories kept, so the signal runs on
            // through the change. Slots the layout does not use are null.
            for (CAllpassCrossover* crossover : m_crossovers) {
                if (crossover != nullptr)
                    crossover->Design(m_corner, m_rate);
            }
        }
    }
    if ((mask & Words::kBassItemGain) != 0) {
        const float gainDb = m_parameters->TakeBassGain();
        // Decibels to a linear factor: 6 dB gives about 1.995. A NaN fails both comparisons above
        // and is ignored.
        if (gainDb >= -12.0f && gainDb <= 12.0f)
            m_bassGain = std::pow(10.0f, gainDb / 20.0f);
    }
    if ((mask & Words::kBassItemSizes) != 0) {
        // Sizes are kept in buffer order; the LFE's word (5) is not a main.
        const ULONG* sizes = m_parameters->TakeSpeakerSizes();
        for (ULONG i = 0; i < m_mainCount; ++i)
            m_sizes[i] = sizes[m_bufferOf[i]];
    }
    if ((mask & Words::kBassItemPositions) != 0) {
        const float* x = nullptr;
        const float* z = nullptr;
        m_parameters->TakeSpeakerLocations(&x, &z);
        ApplyPositions(x, z);
    }
    if ((mask & Words::kBassItemCompensation) != 0)
        m_compensation = m_parameters->TakeSpeakerCompensation();
    if ((mask & Words::kBassItemDelays) != 0) {
        ULONG centre = 0, side = 0, back = 0;
        m_parameters->TakeSpeakerDelays(&centre, &side, &back);
        ApplyDelays(centre, side, back);
    }
}

void CBassManager::ApplyDelays(ULONG centreMs, ULONG sideMs, ULONG backMs) {
    // The words arrive unchecked: a delay beyond the 20 ms line is held at its end.
    auto samples = [this](ULONG ms) {
        // Computed in double and limited before the cast, since a huge millisecond count would not
        // fit a ULONG. At 48 kHz, 10 ms gives 480 samples.
        const double s = static_cast<double>(ms) * m_rate / 1000.0;
        return static_cast<ULONG>(std::min(s, static_cast<double>(m_delayLength - 1)));
    };
    // A read position equal to the write position means no delay; the front pair stays that way.
    for (ULONG i = 0; i < m_mainCount; ++i)
        m_read[i] = m_write;
    if (m_mainCount >= 4) {
        m_read[2] = m_read[3] = ReadPositionFor(samples(sideMs));
    }
    if (m_mainCount >= 5)
        m_read[4] = ReadPositionFor(samples(centreMs));
    if (m_mainCount == 7)
        m_read[5] = m_read[6] = ReadPositionFor(samples(backMs));
    // Explicit delays bring no distances or angles, so any levels and re-panning left by an
    // earlier position update are dropped.
    for (ULONG i = 0; i < m_mainCount; ++i)
        m_levels[i] = 1.0f;
    m_lfeLevel = 1.0f;
    m_atNominal = 1;
}

// Works in locals until every check has passed, so a refused update leaves the former placement
// whole. Angles are in degrees with 0 ahead (positive z) and positive to the right (positive x).
void CBassManager::ApplyPositions(const float* x, const float* z) {
    float azimuth[kMaxMains] = {};
    float distance[kMaxMains] = {};
    for (ULONG i = 0; i < m_mainCount; ++i) {
        if (!std::isfinite(x[i]) || !std::isfinite(z[i]))
            return;
        distance[i] = std::sqrt(x[i] * x[i] + z[i] * z[i]);
        if (std::fabs(z[i]) <= kEpsilon) {
            // A speaker on the listener has no direction: the whole update is refused.
            if (std::fabs(x[i]) <= kEpsilon)
                return;
            azimuth[i] = x[i] > 0.0f ? 90.0f : -90.0f;
        } else {
            // atan covers only the front half, so a speaker behind is turned by 180 degrees: x =
            // 1, z = -1 gives -45, then 135. With x = -1 the result is 225, which is why the angle
            // goes through IntoHalfTurn before it is stored.
            azimuth[i] = std::atan(x[i] / z[i]) * kDegreesPerRadian;
            if (z[i] < 0.0f)
                azimuth[i] += 180.0f;
        }
    }
    const float dmin = *std::min_element(distance, distance + m_mainCount);
    const float dmax = *std::max_element(distance, distance + m_mainCount);
    // Refuses speakers whose distances differ too much and a nearest distance of practically zero.
    // It also ensures that dmax, a divisor below, is not zero.
    if (dmax - dmin > kMaxDistanceSpread || dmin < kEpsilon)
        return;

    for (ULONG i = 0; i < m_mainCount; ++i) {
        m_distances[i] = distance[i];
        m_actual[i] = spatial::IntoHalfTurn(azimuth[i]);
        // The farthest speaker gets no delay and the nearer ones wait for it. The level below
        // follows the same reference: a speaker at 2 m with the farthest at 4 m plays at 0.5.
        const auto delay = static_cast<ULONG>((dmax - distance[i]) * m_rate / kSpeedOfSound);
        m_read[i] = ReadPositionFor(delay);
        m_levels[i] = distance[i] / dmax;
    }
    // The LFE's distance is its lateral value. One never placed (0) has no distance to
    // compensate and keeps full level rather than falling silent.
    const float lfeDistance = std::isfinite(x[kLfeSlot]) ? x[kLfeSlot] : 0.0f;
    m_actual[kMaxMains] = 90.0f;
    m_distances[kMaxMains] = lfeDistance;
    m_lfeLevel = lfeDistance > kEpsilon ? lfeDistance / dmax : 1.0f;

    // A single main off its nominal angle is enough to send all of them through the re-panning
    // path.
    m_atNominal = 1;
    for (ULONG i = 0; i < m_mainCount; ++i) {
        if (std::fabs(m_actual[i] - m_nominal[i]) > kEpsilon)
            m_atNominal = 0;
    }
    if (m_atNominal != 0)
        return;
    // For each channel's nominal angle, finds the two real speakers around it and shares the
    // channel between them; m_panA and m_panB are indices of mains, not of buffers.
    for (ULONG i = 0; i < m_mainCount; ++i) {
        const spatial::SpeakerArc arc =
            spatial::EnclosingSpeakers(m_actual, m_mainCount, m_nominal[i]);
        float gainA = 1.0f;
        float gainB = 0.0f;
        // With no span between the two speakers there is nothing to divide by, and the whole
        // channel goes to speaker a.
        if (arc.span > kEpsilon) {
            const float f = arc.offset / arc.span;
            if (m_panLaw == 0) {
                gainB = f;
                gainA = 1.0f - f;
            } else {
                // Both laws give gains that sum to 1 but differ between the ends: for f = 0.25 the
                // linear one gives 0.75 and 0.25, this one 2/3 and 1/3. The clamp keeps rounding
                // from pushing the argument outside acos's domain, which would give NaN.
                gainA =
                    std::acos(std::clamp(2.0f * f - 1.0f, -1.0f, 1.0f)) / std::numbers::pi_v<float>;
                gainB = 1.0f - gainA;
            }
        }
        m_panA[i] = arc.a;
        m_panB[i] = arc.b;
        m_panGainA[i] = gainA;
        m_panGainB[i] = gainB;
    }
}

// Works in place on the mixer buffers. Returns 0 if uninitialised or if the block is too long for
// Kernel, otherwise 1.
ULONG CBassManager::Process(float* const* buffers, ULONG frames) {
    if (m_initialised == 0)
        return 0;
    const ULONG pending = m_parameters->GetWord(Words::kBassMark);
    if (pending != 0)
        ApplySettings(pending);
    // With both functions off the buffers pass untouched and the delay lines stand still.
    if (m_mode == 0 && m_compensation == 0)
        return 1;
    return Kernel(buffers, frames);
}

// A large main at its nominal angle keeps its whole signal unless full range or large-keep needs
// its low band. SplitChannels asks this before and after the splitters run, and both answers must
// agree.
bool CBassManager::Splits(ULONG i) const {
    const bool large = m_sizes[i] != 0;
    return m_mode != 0 && (!large || m_atNominal == 0 || m_fullRange != 0 || m_largeKeep != 0);
}

// Packs the channels that need splitting into dense lists, runs them together, then fixes up each
// main's bands. On return highOf[i] is what main i plays itself, and lowOf[i] is what it adds to
// the bass sum, or null for nothing.
void CBassManager::SplitChannels(float* const* buffers, ULONG frames, bool direct, float** highOf,
                                 const float** lowOf) {
    CAllpassCrossover* crossovers[kMaxMains + 1];
    const float* inputs[kMaxMains + 1];
    float* highs[kMaxMains + 1];
    float* lows[kMaxMains + 1];
    ULONG count = 0;
    const auto add = [&](ULONG slot, const float* input, float* high) {
        crossovers[count] = m_crossovers[slot];
        inputs[count] = input;
        highs[count] = high;
        lows[count] = m_low[slot];
        ++count;
    };
    for (ULONG i = 0; i < m_mainCount; ++i) {
        float* input = buffers[m_bufferOf[i]];
        // Straight to the main's buffer, the splitter's input, unless the main keeps its whole
        // signal (full range).
        const bool inPlace = direct && m_fullRange == 0;
        if (Splits(i))
            add(i, input, inPlace ? input : m_high[i]);
    }
    // Kernel uses only the low band of the LFE; the high band just needs somewhere to go.
    if (m_hasLfe != 0 && m_mode != 0)
        add(kMaxMains, buffers[kLfeBuffer], m_high[kMaxMains]);
    CAllpassCrossover::ProcessChannels(crossovers, inputs, highs, lows, count, frames);

    for (ULONG i = 0; i < m_mainCount; ++i) {
        float* input = buffers[m_bufferOf[i]];
        float* high = direct ? input : m_high[i];
        float* low = m_low[i];
        highOf[i] = high;
        lowOf[i] = low;
        if (Splits(i)) {
            // In full range the main keeps its unsplit signal as its high band, while its low band
            // still goes to the bass sum.
            if (m_fullRange != 0) {
                if (!direct)
                    std::memcpy(high, input, frames * sizeof(float));
            } else if (m_largeKeep != 0 && m_atNominal != 0 && m_sizes[i] != 0) {
                // A large main that keeps its own bass gets its low band back, scaled by the bass
                // gain, and adds nothing to the sum. At gain 1 the two bands add up to the
                // splitter's second-order all-pass output, so the level is flat and only the phase
                // changes.
                const float gain = m_bassGain;
                for (ULONG t = 0; t < frames; ++t)
                    high[t] += low[t] * gain;
                lowOf[i] = nullptr;
            }
        } else {
            // The main's whole signal is its high band, and it has no low one.
            if (!direct)
                std::memcpy(high, input, frames * sizeof(float));
            lowOf[i] = nullptr;
        }
    }
    // Without bass management the LFE is not split, so its whole signal stands in for the low band
    // and Kernel can read the same buffer either way.
    if (m_hasLfe != 0 && m_mode == 0)
        std::memcpy(m_low[kMaxMains], buffers[kLfeBuffer], frames * sizeof(float));
}

namespace {

// out[t] = x[t] * level over n samples.
inline void Scale(const float* __restrict x, float* __restrict out, float level, ULONG n) {
    // The __restrict promise means x and out must not overlap; callers pass a separate input.
    for (ULONG t = 0; t < n; ++t)
        out[t] = x[t] * level;
}

}  // namespace

// Reads the delayed samples first, then stores the block in the line, and moves only this main's
// read position. m_write stays put because the other mains still have to write at the same place;
// Kernel moves it once at the end.
void CBassManager::DelayAndLevel(ULONG i, const float* input, float* out, ULONG frames) {
    float* line = m_lines[i];
    const ULONG length = m_delayLength;
    const ULONG delay = (m_write + length - m_read[i]) % length;
    const float level = m_levels[i];
    // Samples older than the block come from the line (no write of this block reaches them
    // before they are read), the rest straight from the block. The line is a ring: each pass
    // over it is one stretch up to its end and one from its start.
    const ULONG fromLine = std::min(delay, frames);
    const ULONG r = m_read[i];
    // With length 961, write 10, read 900 and 256 frames, the delay is 71: 61 samples come from
    // the end of the line, 10 from its start and the other 185 straight from the block.
    const ULONG readFirst = std::min(fromLine, length - r);
    Scale(line + r, out, level, readFirst);
    Scale(line, out + readFirst, level, fromLine - readFirst);
    if (fromLine < frames)  // then fromLine is the delay
        Scale(input, out + fromLine, level, frames - fromLine);
    // A block longer than the line (at the lowest rates) goes round it more than once.
    for (ULONG t = 0, w = m_write; t < frames; w = 0) {
        // Runs even with no delay, so that the line already holds the recent past if a delay is
        // set later. From write position 900 in a line of 961, 61 samples go to the end and the
        // rest start again at 0.
        const ULONG n = std::min(frames - t, length - w);
        std::memcpy(line + w, input + t, n * sizeof(float));
        t += n;
    }
    m_read[i] = (m_read[i] + frames) % length;
}

// Too long a block is refused before anything is touched, as the work arrays and bands hold
// kMaxFrames.
ULONG CBassManager::Kernel(float* const* buffers, ULONG frames) {
    if (frames > kMaxFrames)
        return 0;
    const bool compensate = m_compensation != 0;
    const bool repan = compensate && m_atNominal == 0;
    // Without compensation the high bands are made in the mains' own buffers.
    float* high[kMaxMains];
    const float* low[kMaxMains];
    SplitChannels(buffers, frames, !compensate, high, low);
    // Init sets this slot only when there is an LFE, so it is read only where lfeOut is not null.
    const float* lfeLow = m_low[kMaxMains];

    // Channel after channel over the block; every sample sees the same operations in the same
    // order as it would sample after sample. A main without a low band adds nothing to the sum
    // (which starts at +0 and so never holds -0: adding +0 would change no float).
    const float bassGain = m_bassGain;
    const float lfeDouble = m_fullRange != 0 ? 2.0f : 1.0f;
    float s[kMaxFrames];
    std::fill(s, s + frames, 0.0f);
    for (ULONG i = 0; i < m_mainCount; ++i) {
        const float* l = low[i];
        if (l == nullptr)
            continue;
        for (ULONG t = 0; t < frames; ++t)
            s[t] += l[t];
    }
    float* lfeOut = m_hasLfe != 0 ? buffers[kLfeBuffer] : nullptr;

    if (repan) {
        // Paths A and B: each channel re-panned between the real speakers around its angle.
        float acc[kMaxMains][kMaxFrames];
        // Accumulators are needed because several channels can be panned to the same speaker.
        for (ULONG i = 0; i < m_mainCount; ++i)
            std::fill(acc[i], acc[i] + frames, kGuard);
        for (ULONG i = 0; i < m_mainCount; ++i) {
            const float* x = high[i];
            float* a = acc[m_panA[i]];
            const float gainA = m_panGainA[i];
            for (ULONG t = 0; t < frames; ++t)
                a[t] += x[t] * gainA;
            float* b = acc[m_panB[i]];
            const float gainB = m_panGainB[i];
            for (ULONG t = 0; t < frames; ++t)
                b[t] += x[t] * gainB;
        }
        // Without an LFE the bass goes to the large mains, straight to the speaker itself rather
        // than through the pan.
        if (m_hasLfe == 0) {
            for (ULONG i = 0; i < m_mainCount; ++i) {
                if (m_sizes[i] == 0)
                    continue;
                float* a = acc[i];
                for (ULONG t = 0; t < frames; ++t)
                    a[t] += (kGuard + s[t]) * bassGain * kToLargeMains;
            }
        }
        // Delay and level belong to the physical speaker, so they come after all channels have
        // been mixed into it.
        for (ULONG i = 0; i < m_mainCount; ++i)
            DelayAndLevel(i, acc[i], buffers[m_bufferOf[i]], frames);
        if (lfeOut != nullptr) {
            const float level = m_lfeLevel;
            for (ULONG t = 0; t < frames; ++t)
                lfeOut[t] = ((kGuard + s[t]) * kToLfe + lfeLow[t]) * level * bassGain;
        }
    } else {
        // Paths C and D (speakers where the layout expects them, only delayed and levelled)
        // and E and F (bass management alone, each main's high band already in its buffer).
        float toLargeMains[kMaxFrames];
        // Made once for all large mains, and filled under the same condition as it is read below.
        // In full range neither the bass gain nor the -4.5 dB applies.
        if (m_hasLfe == 0) {
            const bool fullRange = m_fullRange != 0;
            for (ULONG t = 0; t < frames; ++t) {
                toLargeMains[t] =
                    fullRange ? kGuard + s[t] : (kGuard + s[t]) * bassGain * kToLargeMains;
            }
        }
        float x[kMaxFrames];
        for (ULONG i = 0; i < m_mainCount; ++i) {
            const float* h = high[i];
            // With compensation the main is built in x first, because DelayAndLevel may not read
            // and write the same buffer.
            float* out = compensate ? x : buffers[m_bufferOf[i]];
            if (m_hasLfe == 0 && m_sizes[i] != 0) {
                for (ULONG t = 0; t < frames; ++t)
                    out[t] = h[t] + toLargeMains[t];
            } else if (out != h) {
                std::memcpy(out, h, frames * sizeof(float));
            }
            if (compensate)
                DelayAndLevel(i, x, buffers[m_bufferOf[i]], frames);
        }
        if (lfeOut != nullptr) {
            // Bass management alone has no LFE level (a level of 1 changes no float).
            const float level = compensate ? m_lfeLevel : 1.0f;
            for (ULONG t = 0; t < frames; ++t)
                lfeOut[t] = (s[t] * kToLfe + lfeLow[t] * lfeDouble) * level * bassGain;
        }
    }
    // Each main's read position has already moved by the same number of frames, so every delay
    // stays as it was set.
    if (compensate)
        m_write = (m_write + frames) % m_delayLength;
    return 1;
}
