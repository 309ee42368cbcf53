/*
 * Adds brightness to the first two channels: the rectified 4 to 12 kHz band supplies harmonics
 * above 12 kHz, a high shelf supplies presence, and both are summed with the delayed input.
 * SetFormat frees and rebuilds the filters and delay lines, and SetLevel sets the two gains and
 * the shelf corner. Each block then goes through one four-lane pass that carries band and shelf
 * together, and a second that high-passes the rectified band. Further channels are only delayed,
 * by the same total, so the channels stay in line. Below the lowest supported rate nothing is
 * built and blocks are copied through.
 */
#include "driver/effects/enhance/clarivex_enhancer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/effects/enhance/engine_memory.h"
#include "driver/engine/blocks/channel_mix.h"

namespace {

// Row count of both tables below; CoefficientSetFor returns 0 to 4 and its result indexes them
// unchecked in BuildChannels, so the three must change together.
constexpr LONG kSets = 5;
constexpr float kPi = 3.14159265358979323846f;

// Fourth-order band-pass, 4 to 12 kHz with about 1 dB of ripple and about -40 dB below 1 kHz,
// per processing rate; b0..b4 then 1, a1..a4.
constexpr float kBandPass[kSets][2][5] = {
    {{0.31178033f, 1e-15f, -0.61105901f, -1e-15f, 0.31178033f},
     {1.0f, -1e-15f, -0.0675498f, 1e-15f, 0.31771627f}},
    {{0.19287792f, -0.009212108f, -0.36261925f, -0.009212108f, 0.19287792f},
     {1.0f, -1.2433923f, 0.9629689f, -0.59902936f, 0.3506912f}},
    {{0.16963324f, -0.011549674f, -0.31259364f, -0.011549674f, 0.16963324f},
     {1.0f, -1.5188876f, 1.2976114f, -0.7910471f, 0.36967155f}},
    {{0.058966827f, -0.026138762f, -0.065344274f, -0.026138762f, 0.058966827f},
     {1.0f, -2.996115f, 3.6852694f, -2.2316375f, 0.5736681f}},
    {{0.023318185f, -0.03351127f, 0.020408958f, -0.03351127f, 0.023318185f},
     {1.0f, -3.591905f, 4.951672f, -3.1103487f, 0.7528606f}},
};

// First-order Butterworth high-pass at 12 kHz for each set's rate (b1 = -b0).
constexpr float kHighPass[kSets][2][2] = {
    {{0.29289323f, -0.29289323f}, {1.0f, 0.41421357f}},
    {{0.46521556f, -0.46521556f}, {1.0f, 0.069568887f}},
    {{0.5f, -0.5f}, {1.0f, 0.0f}},
    {{0.70710677f, -0.70710677f}, {1.0f, -0.41421357f}},
    {{0.83408934f, -0.83408934f}, {1.0f, -0.66817862f}},
};

using enhance::AllocateFloats;
using enhance::AllocateLanes;
using enhance::DelayLine;
using enhance::DeleteInEngineBlock;
using enhance::FloatLanes;
using enhance::NewInEngineBlock;
using enhance::ZeroPhaseLanes;

// The recursions overlap their feedback: the band-pass's fourth-order steps would otherwise
// wait on four subtractions in turn.
ZeroPhaseLanes* MakeLanes(LONG order, LONG block) {
    // Callers test only for null, so a failed Init must end in a null return: this relies on
    // DeleteInEngineBlock nulling the pointer it is given.
    auto* lanes = NewInEngineBlock<ZeroPhaseLanes>();
    if (lanes != nullptr && !NT_SUCCESS(lanes->Init(order, CClarivexEnhancer::kLookAhead, block,
                                                    ZeroPhaseLanes::Feedback::kOverlapped)))
        DeleteInEngineBlock(lanes);
    return lanes;
}

// Same contract as MakeLanes: a line whose Init fails is deleted and comes back as null.
DelayLine* MakeDelay(LONG delay, LONG block) {
    DelayLine* line = NewInEngineBlock<DelayLine>();
    if (line != nullptr && !line->Init(delay, block))
        DeleteInEngineBlock(line);
    return line;
}

}  // namespace

// Picks the table row for a rate. Row 4 holds the 192 kHz values and is also the fallback for a
// rate not listed.
LONG CClarivexEnhancer::CoefficientSetFor(ULONG rate) {
    switch (rate) {
        case 32000:
            return 0;
        case 44100:
            return 1;
        case 48000:
            return 2;
        case 96000:
            return 3;
        default:
            return 4;
    }
}

// Gives the five b or a coefficients of a set, or null when the set is out of range.
const float* CClarivexEnhancer::BandPass(LONG set, bool denominator) {
    return set >= 0 && set < kSets ? kBandPass[set][denominator ? 1 : 0] : nullptr;
}

const float* CClarivexEnhancer::HighPass(LONG set, bool denominator) {
    return set >= 0 && set < kSets ? kHighPass[set][denominator ? 1 : 0] : nullptr;
}

CClarivexEnhancer::CClarivexEnhancer(ULONG sampleRate, LONG nominalBlock, LONG inputChannels,
                                     LONG outputChannels, float scale) {
    // The level is stored before SetFormat because PrepareState designs the shelf from it;
    // SetLevel afterwards fills in the two gains, which SetFormat leaves alone.
    Init(sampleRate, nominalBlock, inputChannels, outputChannels, scale);
    m_level = 5;
    SetFormat(sampleRate, inputChannels, outputChannels, 256);
    SetLevel(5);
}

CClarivexEnhancer::~CClarivexEnhancer() {
    FreeChannels();
}

LONG CClarivexEnhancer::SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                                  LONG blockLength) {
    // Never resampled: the stream rate is the processing rate.
    m_streamRate = rate;
    m_processingRate = rate;
    m_inputChannels = inputChannels;
    m_outputChannels = outputChannels;
    m_processingBlock = blockLength;
    m_nominalBlock = blockLength;
    m_splitMode = rate == 96000 || rate == 192000 ? 1 : 0;
    // The old filters and delays go first, since their coefficients and block size belong to the
    // previous format.
    FreeChannels();
    if (NT_SUCCESS(CBlockProcessor::SetFormat()))
        PrepareState();
    return 1;
}

// Releases everything BuildChannels makes. It also runs on a partly built or already empty engine,
// so each pointer has to be null once freed.
void CClarivexEnhancer::FreeChannels() {
    DspFreeAndClear(m_lanes);
    DspFreeAndClear(m_harmonics);
    DeleteInEngineBlock(m_bandAndShelf);
    DeleteInEngineBlock(m_highPass);
    for (LONG c = 0; c < 2; ++c) {
        DspFreeAndClear(m_shelfBuffer[c]);
        DeleteInEngineBlock(m_dryDelay[c]);
    }
    // By reference, so the array entry itself is cleared and not a copy of it.
    for (DelayLine*& line : m_outputDelay)
        DeleteInEngineBlock(line);
}

// Returns false at the first failed allocation and leaves what it has built in place; PrepareState
// then frees it.
bool CClarivexEnhancer::BuildChannels() {
    const LONG n = std::min(m_processingBlock, ZeroPhaseFilter::kCapacity);
    const LONG set = CoefficientSetFor(m_processingRate);
    m_lanes = AllocateLanes(n);
    m_harmonics = AllocateLanes(n);
    m_bandAndShelf = MakeLanes(4, n);
    m_highPass = MakeLanes(1, n);
    if (m_lanes == nullptr || m_harmonics == nullptr || m_bandAndShelf == nullptr ||
        m_highPass == nullptr) {
        return false;
    }
    // Band-pass lanes 0 and 1 and high-pass lanes 0 and 1 belong to channels 0 and 1. The shelf
    // lanes get their coefficients later, from SetShelf.
    for (LONG c = 0; c < std::min<LONG>(2, m_inputChannels); ++c) {
        m_bandAndShelf->SetLane(kBandPass0 + c, kBandPass[set][0], kBandPass[set][1]);
        m_highPass->SetLane(c, kHighPass[set][0], kHighPass[set][1]);
        m_shelfBuffer[c] = AllocateFloats(n);
        // The dry path is delayed in two steps: kLookAhead to meet the shelf output, then the rest
        // of kDelay to meet the harmonics, which have been through a second look-ahead filter.
        m_dryDelay[c] = MakeDelay(kLookAhead, n);
        m_outputDelay[c] = MakeDelay(kDelay - kLookAhead, n);
        if (m_shelfBuffer[c] == nullptr || m_dryDelay[c] == nullptr ||
            m_outputDelay[c] == nullptr) {
            return false;
        }
    }
    for (LONG c = 2; c < m_inputChannels; ++c) {
        m_outputDelay[c] = MakeDelay(kDelay, n);
        if (m_outputDelay[c] == nullptr)
            return false;
    }
    return true;
}

void CClarivexEnhancer::PrepareState() {
    FreeChannels();
    if (m_processingRate >= kLowestRate) {
        // A channel without its filters would have no defined output, and without its delay
        // would fall out of line with the others: the engine runs whole or not at all.
        if (!BuildChannels()) {
            FreeChannels();
            Bypass();
            return;
        }
        SetLatency(kDelay);
        // Must follow BuildChannels: SetShelf can load the shelf lanes only once the filter
        // exists.
        SetShelf(m_level);
    }
    CBlockProcessor::Reset();
    for (ZeroPhaseLanes* lanes : {m_bandAndShelf, m_highPass}) {
        if (lanes != nullptr)
            lanes->Clear();
    }
    for (DelayLine* line : m_outputDelay) {
        if (line != nullptr)
            line->Clear();
    }
    for (DelayLine* line : m_dryDelay) {
        if (line != nullptr)
            line->Clear();
    }
}

// Level n gives the harmonics 2n - 8 dB and the shelf 1.2n dB, so level 5 means 2 dB (about 1.26)
// and 6 dB (about 2.0). The level is stored unclamped and GetLevel returns it as set; the gains
// and the shelf use the value capped at kMaxLevel.
void CClarivexEnhancer::SetLevel(LONG level) {
    m_level = level;
    m_enabled = level >= 1 ? 1 : 0;
    // Zero harmonics gain together with m_enabled at 0 leaves just the delayed input. The filters
    // and delays keep running, so the latency does not change.
    if (level <= 0) {
        m_harmonicsGain = 0.0f;
        return;
    }
    const auto effective = static_cast<float>(std::min(level, kMaxLevel));
    m_harmonicsGain = std::pow(10.0f, (2.0f * effective - 8.0f) / 20.0f);
    m_presenceGain = std::pow(10.0f, 1.2f * effective / 20.0f);
    SetShelf(std::min(level, kMaxLevel));
}

LONG CClarivexEnhancer::GetLevel() {
    return m_level;
}

// 0.625 - 0.375 A(z) with the first-order all-pass A(z) = (k + z^-1) / (1 + k z^-1): 0.25 at DC,
// 1 at half the rate, the corner falling from 12 kHz as the level rises.
void CClarivexEnhancer::SetShelf(LONG level) {
    // At 48 kHz, level 5 puts the corner at 10 kHz: t is about 0.767 and k about -0.132.
    const auto lv = static_cast<float>(std::clamp<LONG>(level, 0, kMaxLevel));
    m_shelfCorner = 12000.0f - lv / 10.0f * 4000.0f;
    // The 48000 stands in for a rate of zero, which would otherwise be a divisor.
    const auto rate = static_cast<float>(m_processingRate != 0 ? m_processingRate : 48000);
    m_shelfOmega = 2.0f * kPi * m_shelfCorner / rate;
    const float t = std::tan(m_shelfOmega / 2.0f);
    const float k = (t - 1.0f) / (t + 1.0f);
    const float low = m_shelfLowGain;
    // b0 + b1 equals low (1 + k) and b0 - b1 equals 1 - k. Divided by 1 + k and 1 - k, they give a
    // gain of low at DC and 1 at half the rate, wherever the corner lies.
    m_shelfB[0] = ((1.0f - k) + low * k + low) * 0.5f;
    m_shelfB[1] = ((k - 1.0f) + low * k + low) * 0.5f;
    m_shelfA[0] = 1.0f;
    m_shelfA[1] = k;
    if (m_bandAndShelf != nullptr) {
        // The lanes are fourth order, so the first-order shelf is padded with zeros.
        const float b[ZeroPhaseLanes::kMaxOrder + 1] = {m_shelfB[0], m_shelfB[1]};
        const float a[ZeroPhaseLanes::kMaxOrder + 1] = {m_shelfA[0], m_shelfA[1]};
        for (LONG lane : {kShelf0, kShelf1}) {
            m_bandAndShelf->SetLane(lane, b, a);
            // Drops the state the old coefficients left in the shelf lanes; the band-pass lanes
            // keep theirs and run on undisturbed.
            m_bandAndShelf->ClearLane(lane);
        }
    }
}

LONG CClarivexEnhancer::Process(float* const* outputs, LONG outputCount, float* const* inputs,
                                LONG inputCount, LONG frames) {
    return CBlockProcessor::Process(outputs, outputCount, inputs, inputCount, frames);
}

void CClarivexEnhancer::Destroy() {
    // The memory goes back through DspFree, so the destructor is called by hand first. The object
    // must not be touched afterwards.
    this->~CClarivexEnhancer();
    DspFree(this);
}

void CClarivexEnhancer::ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                                     LONG inputCount, LONG frames) {
    if (m_processingRate < kLowestRate) {
        CopyChannels(outputs, outputCount, inputs, inputCount, frames);
        return;
    }
    const LONG channels = std::min(outputCount, inputCount);
    if (channels > 0)
        ProcessPair(outputs, inputs, std::min<LONG>(channels, 2), frames);
    for (LONG c = 2; c < channels; ++c) {
        const float* delayed = m_outputDelay[c]->Push(inputs[c], frames);
        std::memcpy(outputs[c], delayed, sizeof(float) * static_cast<size_t>(frames));
    }
}

// Channels 0 and (when there are two) 1: out = x delayed by 128 + G2 x the shelf of x + G1 x the
// 12 kHz high-pass of the rectified 4 to 12 kHz band.
void CClarivexEnhancer::ProcessPair(float* const* outputs, float* const* inputs, LONG channels,
                                    LONG frames) {
    const LONG n = std::min(frames, ZeroPhaseFilter::kCapacity);
    const float* x0 = inputs[0];
    const float* x1 = channels > 1 ? inputs[1] : nullptr;
    // Four frames at a time, lanes only moved: frame i's lanes are {x0, x1, x0, x1}.
    LONG i = 0;
    for (; i + 4 <= n; i += 4) {
        // With one channel, second stays zero and lanes 1 and 3 carry silence.
        FloatLanes first, second = {};
        __builtin_memcpy(&first, x0 + i, sizeof first);
        if (x1 != nullptr)
            __builtin_memcpy(&second, x1 + i, sizeof second);
        // With first {a0, a1, a2, a3} and second {b0, b1, b2, b3}, low is {a0, b0, a1, b1}, and
        // frame i becomes {a0, b0, a0, b0}: one pair for the band-pass, one for the shelf.
        const FloatLanes low = __builtin_shufflevector(first, second, 0, 4, 1, 5);
        const FloatLanes high = __builtin_shufflevector(first, second, 2, 6, 3, 7);
        m_lanes[i] = __builtin_shufflevector(low, low, 0, 1, 0, 1);
        m_lanes[i + 1] = __builtin_shufflevector(low, low, 2, 3, 2, 3);
        m_lanes[i + 2] = __builtin_shufflevector(high, high, 0, 1, 0, 1);
        m_lanes[i + 3] = __builtin_shufflevector(high, high, 2, 3, 2, 3);
    }
    for (; i < n; ++i) {
        const float second = x1 != nullptr ? x1[i] : 0.0f;
        m_lanes[i] = FloatLanes{x0[i], second, x0[i], second};
    }
    m_bandAndShelf->Process(m_lanes, m_lanes, n);
    // The band, rectified: its products above 12 kHz are the added harmonics. The shelf lanes
    // go to their own buffers first, four frames at a time as columns.
    static_assert(kBandPass0 == 0 && kBandPass1 == 1 && kShelf0 == 2 && kShelf1 == 3);
    // Clearing the sign bit takes the absolute value in the band lanes; the zero masks silence the
    // shelf lanes ahead of the high-pass. Rectifying a 7 kHz tone gives DC and 14 kHz among
    // others, and the high-pass favours the latter.
    const enhance::LaneMask bandMagnitudes = {0x7fffffff, 0x7fffffff, 0, 0};
    const auto harmonicsOf = [&](FloatLanes lanes) {
        return reinterpret_cast<FloatLanes>(reinterpret_cast<enhance::LaneMask>(lanes) &
                                            bandMagnitudes);
    };
    for (i = 0; i + 4 <= n; i += 4) {
        FloatLanes r0 = m_lanes[i], r1 = m_lanes[i + 1], r2 = m_lanes[i + 2], r3 = m_lanes[i + 3];
        // Taken before the transpose, which overwrites r0 to r3 with columns.
        m_harmonics[i] = harmonicsOf(r0);
        m_harmonics[i + 1] = harmonicsOf(r1);
        m_harmonics[i + 2] = harmonicsOf(r2);
        m_harmonics[i + 3] = harmonicsOf(r3);
        enhance::Transpose4(r0, r1, r2, r3);
        __builtin_memcpy(m_shelfBuffer[0] + i, &r2, sizeof r2);
        if (channels > 1)
            __builtin_memcpy(m_shelfBuffer[1] + i, &r3, sizeof r3);
    }
    for (; i < n; ++i) {
        m_shelfBuffer[0][i] = m_lanes[i][kShelf0];
        if (channels > 1)
            m_shelfBuffer[1][i] = m_lanes[i][kShelf1];
        m_harmonics[i] = harmonicsOf(m_lanes[i]);
    }
    m_highPass->Process(m_harmonics, m_harmonics, n);

    for (LONG c = 0; c < channels; ++c) {
        float* shelf = m_shelfBuffer[c];
        // The channel's input is read here, before its output is written below, so the two may
        // share a buffer.
        const float* dry = m_dryDelay[c]->Push(inputs[c], n);
        if (m_enabled != 0) {
            for (i = 0; i < n; ++i)
                shelf[i] = dry[i] + shelf[i] * m_presenceGain;
        } else {
            // Switched off, the dry signal still passes through the same buffer and second delay,
            // keeping that line's history continuous when the level changes.
            std::memcpy(shelf, dry, sizeof(float) * static_cast<size_t>(n));
        }
        const float* delayed = m_outputDelay[c]->Push(shelf, n);
        float* output = outputs[c];
        // Lane c of four frames' harmonics as a column.
        for (i = 0; i + 4 <= n; i += 4) {
            FloatLanes r0 = m_harmonics[i], r1 = m_harmonics[i + 1], r2 = m_harmonics[i + 2],
                       r3 = m_harmonics[i + 3];
            enhance::Transpose4(r0, r1, r2, r3);
            FloatLanes d;
            __builtin_memcpy(&d, delayed + i, sizeof d);
            // After the transpose, r0 holds four successive frames of channel 0 and r1 those of
            // channel 1.
            const FloatLanes out = m_harmonicsGain * (c == 0 ? r0 : r1) + d;
            __builtin_memcpy(output + i, &out, sizeof out);
        }
        for (; i < n; ++i)
            output[i] = m_harmonicsGain * m_harmonics[i][c] + delayed[i];
    }
}
