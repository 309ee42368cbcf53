#include "driver/effects/enhance/adaptive_volume.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "driver/effects/enhance/float_lanes.h"
#include "driver/engine/core/dsp_alloc.h"
#include "platform/dsp/float_vectors.h"

// The 256-bit vector helpers are always inlined into the functions built for AVX, so the warning
// about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using enhance::FloatLanes;

constexpr float kPeakDecay = -0.12f;  // dB per frame, both peak holds
constexpr double kGainFloor = 2.220446e-16;
constexpr float kSqrt2 = 1.41421356f;
// A weighted ratio whose four window means are all zero (silence) is undefined; it is kept
// apart from every real ratio so that silence never counts as a low-dynamics stretch.
constexpr float kUndefinedLer = -1.0f;
// Counters that only compare against small thresholds saturate instead of overflowing.
constexpr LONG kCountCap = 1 << 30;
// Frame numbers are moved back by a multiple of H before they could overflow (after about
// 124 days of playing at 10 ms frames); slots stay where they are.
constexpr LONG kRebaseAt = 1 << 30;
constexpr LONG kRebaseBy = (1 << 29) / CAdaptiveVolume::kHistory * CAdaptiveVolume::kHistory;

float GainDb(float gain) {
    return static_cast<float>(20.0 * std::log10(static_cast<double>(gain) + kGainFloor));
}

void Saturating(LONG& count) {
    if (count < kCountCap)
        ++count;
}

using Lanes8 = plat::vec::v8;
using enhance::Transpose8;

// count (a multiple of eight) frames of eight channels from inputs[c] + at into delay rows,
// eight frames at a time, each sample unscaled as the one-at-a-time form unscales it.
template <bool PowerOfTwoScale>
[[gnu::always_inline]] inline void EightToRows(float* rows, float* const* inputs, LONG at,
                                               LONG count, float scale, float inverse) {
    for (LONG k = 0; k < count; k += 8) {
        Lanes8 r[8];
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c)
            r[c] = plat::vec::Load<Lanes8>(inputs[c] + at + k);
        Transpose8(r);
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m)
            plat::vec::Store(rows + (k + m) * 8, PowerOfTwoScale ? r[m] * inverse : r[m] / scale);
    }
}

// The way back: count frames of delay rows, scaled, into outputs[c] + at.
[[gnu::always_inline]] inline void EightFromRows(float* const* outputs, LONG at, const float* rows,
                                                 LONG count, float scale) {
    for (LONG k = 0; k < count; k += 8) {
        Lanes8 r[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m)
            r[m] = plat::vec::Load<Lanes8>(rows + (k + m) * 8);
        Transpose8(r);
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c)
            plat::vec::Store(outputs[c] + at + k, r[c] * scale);
    }
}

template <bool PowerOfTwoScale>
__attribute__((target("avx"))) void RowsFromEight(float* rows, float* const* inputs, LONG at,
                                                  LONG count, float scale, float inverse) {
    EightToRows<PowerOfTwoScale>(rows, inputs, at, count, scale, inverse);
}

__attribute__((target("avx"))) void EightFromRowsWide(float* const* outputs, LONG at,
                                                      const float* rows, LONG count, float scale) {
    EightFromRows(outputs, at, rows, count, scale);
}

}  // namespace

CAdaptiveVolume::CAdaptiveVolume(ULONG sampleRate, LONG nominalBlock, LONG inputChannels,
                                 LONG outputChannels, float scale) {
    Init(sampleRate, nominalBlock, inputChannels, outputChannels, scale);
    m_target = -23.0f;
    m_curve = 0;
    SetFormat(sampleRate, inputChannels, outputChannels, 256);
}

CAdaptiveVolume::~CAdaptiveVolume() {
    FreeAnalysis();
}

LONG CAdaptiveVolume::SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                                LONG blockHint) {
    // Never resampled: the stream rate is the processing rate.
    m_streamRate = rate;
    m_processingRate = rate;
    m_processingBlock = 256;
    m_inputChannels = inputChannels;
    m_outputChannels = outputChannels;
    m_nominalBlock = blockHint;
    FreeAnalysis();
    if (NT_SUCCESS(CBlockProcessor::SetFormat()) && !InitAnalysis(rate)) {
        // Without its analysis the engine has no safe way to run: it passes the audio.
        FreeAnalysis();
        Bypass();
    }
    return 1;
}

void CAdaptiveVolume::SetLevel(float level) {
    m_target = level > 100.0f ? 100.0f * 0.2f - 37.0f : std::max(level, 0.0f) * 0.2f - 37.0f;
}

void CAdaptiveVolume::SetCurve(ULONG curve) {
    m_curve = curve;
}

float CAdaptiveVolume::GetLevel() {
    return (m_target + 37.0f) * 100.0f / 20.0f;
}

ULONG CAdaptiveVolume::GetCurve() {
    return m_curve;
}

LONG CAdaptiveVolume::Process(float* const* outputs, LONG outputCount, float* const* inputs,
                              LONG inputCount, LONG frames) {
    return CBlockProcessor::Process(outputs, outputCount, inputs, inputCount, frames);
}

void CAdaptiveVolume::Destroy() {
    this->~CAdaptiveVolume();
    DspFree(this);
}

void CAdaptiveVolume::InitKWeighting(ULONG rate) {
    m_kStage1 = MakeSectionForRate(kKWeightingStage1.b, kKWeightingStage1.a, rate);
    m_kStage2 = MakeSectionForRate(kKWeightingStage2.b, kKWeightingStage2.a, rate);
}

void CAdaptiveVolume::InitBandSplit(ULONG rate) {
    for (LONG k = 0; k < kBandSplitCorners; ++k) {
        m_lowPass[k] = MakeSectionForRate(kBandSplitLowPass[k].b, kBandSplitLowPass[k].a, rate);
        m_highPass[k] = MakeSectionForRate(kBandSplitHighPass[k].b, kBandSplitHighPass[k].a, rate);
    }
}

void CAdaptiveVolume::FreeAnalysis() {
    if (m_analysisMemory != nullptr)
        IppFree(m_analysisMemory);
    if (m_rows != nullptr)
        IppFree(m_rows);
    m_analysisMemory = nullptr;
    m_rows = nullptr;
    m_delay = m_mono = m_histories = nullptr;
    for (float*& band : m_bands)
        band = nullptr;
    for (float*& ramp : m_ramps)
        ramp = nullptr;
}

bool CAdaptiveVolume::InitAnalysis(ULONG rate) {
    FreeAnalysis();
    InitKWeighting(rate);
    InitBandSplit(rate);
    m_frameLength = static_cast<LONG>(static_cast<float>(rate) / 100.0f + 0.5f);
    if (m_frameLength < 1)
        return false;
    const LONG n = m_frameLength;
    const LONG d = 4 * n;
    m_delayLength = d;

    // One block for the delay rows, the five sample rings, the histories and the ramp tables.
    const size_t floats = static_cast<size_t>(d) * kRowWidth + 5 * static_cast<size_t>(d) +
                          static_cast<size_t>(kHistoryCount) * kHistory + kRampTables * n;
    m_analysisMemory = static_cast<float*>(IppAlloc(floats * sizeof(float)));
    m_rows = static_cast<float**>(IppAlloc(static_cast<size_t>(d) * sizeof(float*)));
    if (m_analysisMemory == nullptr || m_rows == nullptr)
        return false;
    std::memset(m_analysisMemory, 0, floats * sizeof(float));
    float* at = m_analysisMemory;
    m_delay = at;
    at += static_cast<size_t>(d) * kRowWidth;
    for (LONG r = 0; r < d; ++r)
        m_rows[r] = m_delay + static_cast<size_t>(r) * kRowWidth;
    m_mono = at;
    at += d;
    for (float*& band : m_bands) {
        band = at;
        at += d;
    }
    m_histories = at;
    at += static_cast<size_t>(kHistoryCount) * kHistory;
    for (float*& ramp : m_ramps) {
        ramp = at;
        at += n;
    }
    const double perSecond[kRampTables] = {6.0, -6.0, 3.0, -3.0};
    for (LONG t = 0; t < kRampTables; ++t) {
        for (LONG i = 0; i < n; ++i) {
            const double db = (i + 1) * perSecond[t] / static_cast<double>(rate);
            m_ramps[t][i] = static_cast<float>(std::pow(10.0, db / 20.0));
        }
    }
    ResetAnalysis();
    return true;
}

void CAdaptiveVolume::ResetAnalysis() {
    m_frames = 0;
    m_nonRising = m_onsetCount = m_quietCount = m_lowLerCount = 0;
    m_deficitSum = 0.0f;
    m_quietestSlot = -1;
    m_quietestValue = 0.0f;
    m_preOnsetLevel = 0.0f;
    m_signReset = 0;
    m_gainDb = 0.0f;
    m_currentGain = 1.0f;
    m_gateStartFrame = m_quietRestartFrame = m_lastPeakFrame = m_frameOfC = 0;
    for (BiquadSection* s : {&m_kStage1, &m_kStage2, &m_lowPass[0], &m_lowPass[1], &m_lowPass[2],
                             &m_highPass[0], &m_highPass[1], &m_highPass[2]})
        s->s1 = s->s2 = 0.0f;
    const LONG d = m_delayLength;
    std::memset(m_delay, 0, sizeof(float) * static_cast<size_t>(d) * kRowWidth);
    std::memset(m_mono, 0, sizeof(float) * static_cast<size_t>(d));
    for (float* band : m_bands)
        std::memset(band, 0, sizeof(float) * static_cast<size_t>(d));
    m_writePosition = m_analysisPosition = 0;
    m_gainPosition = d - 2 * m_frameLength;
    m_outputPosition = d - 3 * m_frameLength;  // output runs 3 N behind input
    m_w = 0;
    m_wPrev = kHistory - 1;
    m_c = kHistory - 2;
    m_cPrev = kHistory - 3;
    m_s = m_c;
    for (LONG h = 0; h < kHistoryCount; ++h) {
        const bool zero =
            h == kFramePower || h == kMomentaryPower || h == kWeightedLer || h >= kBandEnergy1;
        std::fill(Slots(static_cast<History>(h)), Slots(static_cast<History>(h)) + kHistory,
                  zero ? 0.0f : kSilenceDb);
    }
    m_lastMomentary = m_lastShortTerm = m_lastIntegrated = kSilenceDb;
}

void CAdaptiveVolume::ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                                   LONG inputCount, LONG frames) {
    const LONG channels = std::min(outputCount, inputCount);
    const float scale = m_scale != 0.0f ? m_scale : 1.0f;
    // The delay rows hold the samples divided by the scale; dividing by a power of two is
    // multiplying by its exact reciprocal, the same float either way.
    int exponent = 0;
    if (std::frexp(scale, &exponent) == 0.5f)
        ProcessFrames<true>(outputs, inputs, frames, channels, scale);
    else
        ProcessFrames<false>(outputs, inputs, frames, channels, scale);
    // Channels past the rows' width pass through the scale and back.
    for (LONG c = kRowWidth; c < channels; ++c) {
        for (LONG i = 0; i < frames; ++i)
            outputs[c][i] = inputs[c][i] / scale * scale;
    }
}

template <bool PowerOfTwoScale>
void CAdaptiveVolume::ProcessFrames(float* const* outputs, float* const* inputs, LONG samples,
                                    LONG channels, float scale) {
    const LONG d = m_delayLength;
    const LONG n = m_frameLength;
    const float inverse = 1.0f / scale;
    const auto unscaled = [scale, inverse](float x) {
        return PowerOfTwoScale ? x * inverse : x / scale;
    };
    channels = std::min<LONG>(channels, kRowWidth);
    // Whole rows move eight frames at a time where the processor has AVX and four at a time in
    // vector lanes elsewhere, the same floats as one at a time.
    const bool transposing = channels == kRowWidth && plat::vec::FloatWidth() >= 4;
    const bool eightWide = channels == kRowWidth && plat::vec::FloatWidth() >= 8;
    // Stretches of samples up to the next frame's end: each is written into the delay rows
    // (and its measured fold-down into the mono ring) before the rows three frames behind are
    // read out, so the outputs may be the inputs. The frames start on multiples of N, as do
    // the rings' ends, so a stretch never crosses an end.
    for (LONG i = 0; i < samples;) {
        LONG written = m_writePosition - m_analysisPosition;
        if (written < 0)
            written += d;
        const LONG run =
            std::min({samples - i, n - written, d - m_writePosition, d - m_outputPosition});
        float* rows = m_delay + static_cast<size_t>(m_writePosition) * kRowWidth;
        // Eight channels fill whole rows: four frames at a time, each half-row a transposed
        // group of four channels.
        const LONG eightFrames = eightWide ? run & ~7 : 0;
        if (eightFrames > 0)
            RowsFromEight<PowerOfTwoScale>(rows, inputs, i, eightFrames, scale, inverse);
        const LONG fourFrames = transposing ? run & ~3 : 0;
        for (LONG k = eightFrames; k < fourFrames; k += 4) {
            for (LONG half = 0; half < 2; ++half) {
                FloatLanes r[4];
                for (LONG m = 0; m < 4; ++m)
                    std::memcpy(&r[m], inputs[4 * half + m] + i + k, sizeof(FloatLanes));
                enhance::Transpose4(r[0], r[1], r[2], r[3]);
                for (LONG m = 0; m < 4; ++m) {
                    const FloatLanes v = PowerOfTwoScale ? r[m] * inverse : r[m] / scale;
                    std::memcpy(rows + (k + m) * kRowWidth + 4 * half, &v, sizeof(v));
                }
            }
        }
        for (LONG c = 0; c < channels; ++c) {
            const float* in = inputs[c] + i;
            for (LONG k = fourFrames; k < run; ++k)
                rows[k * kRowWidth + c] = unscaled(in[k]);
        }
        // The measured signal: a stereo or surround fold-down without the LFE (channel 3), the
        // centre at +3 dB; any other layout is measured on its first channel.
        float* mono = m_mono + m_writePosition;
        const auto x = [&](LONG c, LONG k) { return unscaled(inputs[c][i + k]); };
        switch (channels) {
            case 2:
                for (LONG k = 0; k < run; ++k)
                    mono[k] = (x(0, k) + x(1, k)) * 0.5f;
                break;
            case 6:
                for (LONG k = 0; k < run; ++k)
                    mono[k] = (x(0, k) + x(1, k) + kSqrt2 * x(2, k) + x(4, k) + x(5, k)) * 0.5f;
                break;
            case 8:
                for (LONG k = 0; k < run; ++k)
                    mono[k] = (x(0, k) + x(1, k) + kSqrt2 * x(2, k) + x(4, k) + x(5, k) + x(6, k) +
                               x(7, k)) *
                              0.5f;
                break;
            default:
                for (LONG k = 0; k < run; ++k)
                    mono[k] = rows[k * kRowWidth];
                break;
        }
        const float* out = m_delay + static_cast<size_t>(m_outputPosition) * kRowWidth;
        if (eightFrames > 0)
            EightFromRowsWide(outputs, i, out, eightFrames, scale);
        for (LONG k = eightFrames; k < fourFrames; k += 4) {
            for (LONG half = 0; half < 2; ++half) {
                FloatLanes r[4];
                for (LONG m = 0; m < 4; ++m)
                    std::memcpy(&r[m], out + (k + m) * kRowWidth + 4 * half, sizeof(FloatLanes));
                enhance::Transpose4(r[0], r[1], r[2], r[3]);
                for (LONG m = 0; m < 4; ++m) {
                    const FloatLanes v = r[m] * scale;
                    std::memcpy(outputs[4 * half + m] + i + k, &v, sizeof(v));
                }
            }
        }
        for (LONG c = 0; c < channels; ++c) {
            float* o = outputs[c] + i;
            for (LONG k = fourFrames; k < run; ++k)
                o[k] = out[k * kRowWidth + c] * scale;
        }
        m_writePosition = m_writePosition + run == d ? 0 : m_writePosition + run;
        m_outputPosition = m_outputPosition + run == d ? 0 : m_outputPosition + run;
        i += run;
        if (written + run == n)
            AnalyseFrame();
    }
}

float CAdaptiveVolume::HighestOver(History h, LONG first, LONG last) const {
    const float* slots = Slots(h);
    const LONG count = std::min<LONG>(Wrap(last - first) + 1, kHistory);
    // Stepping over the ring's end rather than dividing per slot.
    LONG slot = Wrap(first);
    float highest = slots[slot];
    for (LONG k = 1; k < count; ++k) {
        if (++slot == kHistory)
            slot = 0;
        highest = std::max(highest, slots[slot]);
    }
    return highest;
}

float CAdaptiveVolume::LowestOver(History h, LONG first, LONG count) const {
    // The lowest of a set is the same taken in any order: the ring's two pieces, four slots at
    // a time.
    const float* slots = Slots(h);
    const LONG start = Wrap(first);
    const LONG head = std::min(count, kHistory - start);
    float lowest = slots[start];
    for (const auto& [from, n] : {std::pair{start, head}, std::pair{0, count - head}}) {
        const float* at = slots + from;
        LONG k = 0;
        if (n >= 4) {
            enhance::FloatLanes low;
            __builtin_memcpy(&low, at, sizeof low);
            for (k = 4; k + 4 <= n; k += 4) {
                enhance::FloatLanes v;
                __builtin_memcpy(&v, at + k, sizeof v);
                low = v < low ? v : low;
            }
            lowest = std::min({lowest, low[0], low[1], low[2], low[3]});
        }
        for (; k < n; ++k)
            lowest = std::min(lowest, at[k]);
    }
    return lowest;
}

float CAdaptiveVolume::MeanOver(History h, LONG first, LONG count) const {
    const float* slots = Slots(h);
    double sum = 0.0;
    for (LONG k = 0, slot = Wrap(first); k < count; ++k) {
        sum += slots[slot];
        if (++slot == kHistory)
            slot = 0;
    }
    return static_cast<float>(sum / count);
}

LONG CAdaptiveVolume::GetGateLength() const {
    return Wrap(m_c - m_s) + 1;
}

void CAdaptiveVolume::AdvanceSlots() {
    m_w = Wrap(m_w + 1);
    m_wPrev = Wrap(m_w - 1);
    m_c = Wrap(m_w - kLookAhead);
    m_cPrev = Wrap(m_c - 1);
    if (m_s == m_w)
        m_s = Wrap(m_s + 1);
}

void CAdaptiveVolume::RebaseFrameNumbers() {
    if (m_frames < kRebaseAt)
        return;
    // A multiple of H keeps every frame number on its slot.
    for (LONG* frame :
         {&m_frames, &m_gateStartFrame, &m_quietRestartFrame, &m_lastPeakFrame, &m_frameOfC})
        *frame -= kRebaseBy;
}

void CAdaptiveVolume::AnalyseFrame() {
    const LONG n = m_frameLength;
    RebaseFrameNumbers();
    if (m_frames - m_frameOfC > kLookAhead)
        m_frameOfC = m_frames - kLookAhead;
    if (m_frameOfC - m_gateStartFrame + 1 > kGateWindow)
        m_gateStartFrame = m_frameOfC - (kGateWindow - 1);

    float* x = m_mono + m_analysisPosition;
    float** rows = m_rows + m_gainPosition;  // the frame whose gain is decided now
    float* bands[4];
    for (LONG b = 0; b < 4; ++b)
        bands[b] = m_bands[b] + m_analysisPosition;
    m_gainPosition = (m_gainPosition + n) % m_delayLength;
    m_analysisPosition = (m_analysisPosition + n) % m_delayLength;

    // 1-2. K-weighting in place, then the four bands of the weighted signal.
    BiquadSection* const weighting[2] = {&m_kStage1, &m_kStage2};
    BiquadSection* const split[6] = {&m_lowPass[0],  &m_highPass[0], &m_lowPass[1],
                                     &m_highPass[1], &m_lowPass[2],  &m_highPass[2]};
    WeightAndSplit(x, bands, n, weighting, split);

    // 3-4. Band energies, and the energy-weighted low-energy ratio at the analysed slot.
    // The bands' histories lie one after another (kBandEnergy1 and the three after it), so their
    // windows are read side by side.
    for (LONG b = 0; b < 4; ++b) {
        const double energy = SumOfSquares(bands[b], n);
        Slots(static_cast<History>(kBandEnergy1 + b))[m_w] = static_cast<float>(energy / n);
    }
    LowEnergyRatio lers[4];
    cb_STE2LER4(Slots(kBandEnergy1), kHistory, m_c, kLerWindow, lers);
    double ratioSum = 0.0;
    double meanSum = 0.0;
    for (const LowEnergyRatio& ler : lers) {
        ratioSum += static_cast<double>(ler.mean) * ler.ratio;
        meanSum += ler.mean;
    }
    Slots(kWeightedLer)[m_c] =
        meanSum > 0.0 ? static_cast<float>(ratioSum / meanSum) : kUndefinedLer;

    // 5-7. Frame power and level, the level's peak hold, momentary and short-term loudness.
    const double power = SumOfSquares(x, n) / n;
    Slots(kFramePower)[m_w] = static_cast<float>(power);
    const float level = PowerToDb(power);
    Slots(kFrameLevel)[m_w] = level;
    float hold = Slots(kFramePeakHold)[m_wPrev] + kPeakDecay;
    if (level > hold) {
        hold = level;
        m_lastPeakFrame = m_frames;
    }
    Slots(kFramePeakHold)[m_w] = hold;
    const float momentaryPower =
        MeanOver(kFramePower, m_w - (kMomentaryWindow - 1), kMomentaryWindow);
    Slots(kMomentaryPower)[m_w] = momentaryPower;
    Slots(kMomentaryLoudness)[m_w] = m_lastMomentary = PowerToDb(momentaryPower);
    Slots(kShortTermLoudness)[m_w] = m_lastShortTerm =
        PowerToDb(MeanOver(kFramePower, m_w - (kShortTermWindow - 1), kShortTermWindow));

    // 8. Warm-up: the first frames only fill the histories; their gain frames keep unity.
    if (m_frames < kLookAhead) {
        AdvanceSlots();
        m_s = 0;
        m_gateStartFrame = m_quietRestartFrame = m_frameOfC = 0;
        ++m_frames;
        return;
    }
    // 9. The slope around the first analysed slot reads the slots before it.
    if (m_frames == kLookAhead) {
        for (LONG k = 1; k <= kLookAhead; ++k) {
            Slots(kMomentaryLoudness)[Wrap(m_c - k)] = Slots(kMomentaryLoudness)[m_c];
            Slots(kShortTermLoudness)[Wrap(m_c - k)] = Slots(kShortTermLoudness)[m_c];
        }
    }

    // 10. Slopes, the slope's peak hold and the gated integrated loudness.
    const float momentarySlope =
        LoudnessSlope(Slots(kMomentaryLoudness), kHistory, m_c, kLookAhead);
    Slots(kMomentarySlope)[m_c] = momentarySlope;
    Slots(kShortTermSlope)[m_c] =
        LoudnessSlope(Slots(kShortTermLoudness), kHistory, m_c, kLookAhead);
    Slots(kSlopePeakHold)[m_c] =
        std::max(Slots(kSlopePeakHold)[m_cPrev] + kPeakDecay, momentarySlope);
    Slots(kIntegratedLoudness)[m_c] = m_lastIntegrated =
        GatedLoudness(Slots(kMomentaryPower), Slots(kMomentaryLoudness), kHistory, m_s, m_c);

    const float d = HighestOver(kFramePeakHold, m_c, m_c + kLookAhead) - m_lastIntegrated;
    UpdateCounters(d);
    CutGateAfterOnsets(d);
    FollowQuietStretch();
    RefreshPeakHold();
    ApplyGain(rows);

    AdvanceSlots();
    ++m_frames;
}

void CAdaptiveVolume::UpdateCounters(float d) {
    const float* momentary = Slots(kMomentaryLoudness);
    const float integrated = Slots(kIntegratedLoudness)[m_c];
    const float ler = Slots(kWeightedLer)[m_c];
    if (ler >= 0.0f && ler < 0.1f)
        Saturating(m_lowLerCount);
    else
        m_lowLerCount = 0;

    if (Slots(kShortTermSlope)[m_c] <= 0.0f)
        Saturating(m_nonRising);
    else
        m_nonRising = 0;
    if (m_nonRising != 0) {
        // The span reaches back as far as the stretch has lasted, but never round the ring.
        const LONG span = std::min<LONG>(m_nonRising + kLookAhead + 1, kHistory);
        const float lowest = LowestOver(kMomentaryLoudness, m_w - span + 1, span);
        if (Slots(kMomentarySlope)[m_c] > 6.0f || momentary[m_c] < -70.0f ||
            momentary[m_w] - lowest > 3.0f)
            m_nonRising = 0;
    }

    if (m_onsetCount != 0 && integrated > HighestOver(kMomentaryLoudness, m_c, m_c + kLookAhead)) {
        m_onsetCount = 0;
        m_preOnsetLevel = 0.0f;
        m_signReset = 0;
    }
    if (d > 15.0f || (d > 12.0f && HighestOver(kMomentarySlope, m_c - 8, m_c) > 3.0f)) {
        Saturating(m_onsetCount);
        if (m_onsetCount == 1) {
            m_signReset = 0;
            m_preOnsetLevel = MeanOver(kIntegratedLoudness, m_c - 8, 9);
        }
    }
}

void CAdaptiveVolume::CutGateAfterOnsets(float d) {
    const float f = d > 9.0f ? std::min((d - 9.0f) / 11.0f, 1.0f) : 0.0f;
    const float g = std::min(static_cast<float>(m_onsetCount) / 20.0f, 1.0f);
    LONG length = static_cast<LONG>((1.0f - g) * (1.0f - f) * 1000.0f + 0.5f);
    length = std::max(length, m_onsetCount);
    length = std::max<LONG>(length, 1);  // the analysed slot always stays in the gate
    if (length < GetGateLength()) {
        m_s = Wrap(m_c - length + 1);
        m_gateStartFrame = m_frameOfC - length + 1;
    }
}

void CAdaptiveVolume::FollowQuietStretch() {
    const float momentary = Slots(kMomentaryLoudness)[m_c];
    // How far below the integrated loudness the programme sits; deeper than -70 dB counts as
    // -70, so that a stretch of silence does not outweigh everything before it.
    const float e = std::max(momentary - Slots(kIntegratedLoudness)[m_c], -70.0f);
    if (e <= -1.0f) {
        Saturating(m_quietCount);
        m_deficitSum += e;
        if (m_quietestSlot < 0 || momentary < m_quietestValue) {
            m_quietestSlot = m_c;
            m_quietestValue = momentary;
        }
    } else {
        m_quietCount = 0;
        m_deficitSum = 0.0f;
        m_quietestSlot = -1;
        m_quietestValue = 0.0f;
    }
    if (m_quietCount <= 0)
        return;
    const float a = m_deficitSum / static_cast<float>(m_quietCount);
    const float r = m_deficitSum / (a < -40.0f ? -1000.0f : a < -30.0f ? -1500.0f : -2000.0f);
    const float q = std::clamp(r, 0.0f, 1.0f);
    LONG length = static_cast<LONG>((1.0f - q) * 1000.0f + 0.5f);
    if (m_quietestSlot >= 0)
        length = std::max(length, Wrap(m_c - m_quietestSlot) + 1);
    if (length < GetGateLength())
        m_quietRestartFrame = std::max(m_frameOfC - length + 1, m_quietRestartFrame);
    if (m_nonRising == 0 && m_gateStartFrame < m_quietRestartFrame) {
        m_gateStartFrame = m_quietRestartFrame;
        m_s = Wrap(m_quietRestartFrame);
    }
}

void CAdaptiveVolume::RefreshPeakHold() {
    if (m_lastPeakFrame >= m_gateStartFrame)
        return;
    // The hold restarts at the gate start: a peak that left the gate no longer counts.
    float* hold = Slots(kFramePeakHold);
    const float* level = Slots(kFrameLevel);
    LONG slot = Wrap(m_gateStartFrame);
    hold[slot] = level[slot];
    // Taken from a frame level, so a later refresh for the same gate start would find the same.
    m_lastPeakFrame = m_gateStartFrame;
    for (LONG k = m_gateStartFrame + 1; k <= m_frames; ++k) {
        const LONG previous = slot;
        slot = slot + 1 == kHistory ? 0 : slot + 1;
        hold[slot] = hold[previous] + kPeakDecay;
        if (level[slot] > hold[slot]) {
            hold[slot] = level[slot];
            m_lastPeakFrame = k;
        }
    }
}

float CAdaptiveVolume::GainForLevel(float x) const {
    float y;
    if (m_curve == 0) {
        if (x < -70.0f)
            y = x + 20.0f;
        else if (x < -46.0f)
            y = (x + 70.0f) * 0.625f - 50.0f;
        else if (x < -23.0f)
            y = (x + 46.0f) * 0.52173912f - 35.0f;
        else if (x < 0.0f)
            y = (12.0f / 23.0f) * (x + 23.0f) - 23.0f;
        else
            y = x - 11.0f;
    } else {
        if (x < -46.0f)
            y = x + 20.0f;
        else if (x < -23.0f)
            y = (x + 46.0f) * 0.13043478f - 26.0f;
        else if (x < 0.0f)
            y = (3.0f / 23.0f) * (x + 23.0f) - 23.0f;
        else
            y = x - 20.0f;
    }
    return std::clamp(y + (m_target + 23.0f) - x, -23.0f, 30.0f);
}

float CAdaptiveVolume::RampByLaw(float** rows, float target) const {
    const LONG n = m_frameLength;
    const double c0 = m_currentGain;
    const double span = 20.0 * std::log10(static_cast<double>(target) + kGainFloor) -
                        20.0 * std::log10(c0 + kGainFloor);
    // g_i = c0 10^((i span / N) / 20), stepped by the constant ratio between rows.
    const double step = std::pow(10.0, span / n / 20.0);
    double g = c0;
    for (LONG i = 0; i < n; ++i) {
        g *= step;
        const auto gain = static_cast<float>(g);
        for (LONG c = 0; c < kRowWidth; ++c)
            rows[i][c] *= gain;
    }
    return static_cast<float>(g);
}

float CAdaptiveVolume::RampByTable(float** rows, const float* table) const {
    const LONG n = m_frameLength;
    float gain = m_currentGain;
    for (LONG i = 0; i < n; ++i) {
        gain = m_currentGain * table[i];
        for (LONG c = 0; c < kRowWidth; ++c)
            rows[i][c] *= gain;
    }
    return gain;
}

float CAdaptiveVolume::RampGainUp(float** rows, float target, const float* table) const {
    const LONG n = m_frameLength;
    if (table == nullptr || target / m_currentGain < table[n - 1] / table[0])
        return RampByLaw(rows, target);
    return RampByTable(rows, table);
}

float CAdaptiveVolume::RampGainDown(float** rows, float target, const float* table) const {
    const LONG n = m_frameLength;
    if (table == nullptr || target / m_currentGain > table[n - 1] / table[0])
        return RampByLaw(rows, target);
    return RampByTable(rows, table);
}

void CAdaptiveVolume::ApplyGain(float** rows) {
    const float integrated = Slots(kIntegratedLoudness)[m_c];
    const float p = HighestOver(kFramePeakHold, m_c + 1, m_c + kLookAhead);
    const float t = std::clamp(p - m_preOnsetLevel, 12.0f, 21.0f);
    const float gainA = GainForLevel(p) + (21.0f - t);
    const float gainB = GainForLevel(integrated);
    float wanted = m_onsetCount > 0 && gainA <= gainB ? gainA : gainB;
    wanted = std::clamp(wanted, -23.0f, 30.0f);
    float last;
    if (m_onsetCount == 0) {
        float target = static_cast<float>(std::pow(10.0, wanted / 20.0));
        if (m_lowLerCount == 0 || target <= 1.0f) {
            if (std::fabs(wanted - m_gainDb) < 1.0f)
                target = m_currentGain;
            last = target <= m_currentGain ? RampGainDown(rows, target, m_ramps[kDown6])
                                           : RampGainUp(rows, target, m_ramps[kUp6]);
        } else if (m_lowLerCount < 200) {
            last = m_currentGain;
            for (LONG i = 0; i < m_frameLength; ++i) {
                for (LONG c = 0; c < kRowWidth; ++c)
                    rows[i][c] *= last;
            }
        } else {
            // A long stretch of even, low-dynamics programme: back towards unity at 3 dB/s.
            last = m_currentGain > 1.0f ? RampGainDown(rows, 1.0f, m_ramps[kDown3])
                                        : RampGainUp(rows, 1.0f, m_ramps[kUp3]);
        }
    } else {
        if (std::fabs(wanted - m_gainDb) < 1.0f)
            wanted = m_gainDb;
        if (m_signReset == 0 &&
            ((wanted < 0.0f && m_gainDb > 0.0f) || (wanted > 0.0f && m_gainDb < 0.0f))) {
            m_gainDb = 0.0f;
            m_currentGain = 1.0f;
            m_signReset = 1;
        }
        float step = wanted - m_gainDb;
        if (step > 0.25f) {
            step = 0.25f;
        } else if (step < 0.0f) {
            const float m = std::clamp(Slots(kSlopePeakHold)[m_c], 3.0f, 10.0f);
            step = std::max(step, -1.0f - (m - 3.0f) * 0.71428573f);
        }
        const auto target = static_cast<float>(std::pow(10.0, (m_gainDb + step) / 20.0));
        last = RampByLaw(rows, target);
    }
    m_currentGain = last;
    m_gainDb = GainDb(last);
}
