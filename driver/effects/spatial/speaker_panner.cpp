#include "driver/effects/spatial/speaker_panner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/effects/spatial/block_loops.h"
#include "driver/effects/spatial/speaker_arc.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/speaker_layouts.h"
#include "platform/dsp/float_vectors.h"

// The 256- and 512-bit vector helpers are always inlined into the functions built for those
// vectors, so the warning about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr float kEpsilon = 1.1920929e-7f;
// Never an exact zero: the stages behind must not meet denormal-prone silence.
constexpr float kFloorGain = 1e-12f;
// -3 dB: the LFE folded into two speakers keeps its power.
constexpr float kLfeFoldGain = 0.70795f;

struct OutputLayout {
    ULONG code;
    ULONG outputs;  // 0: as many as positioned inputs
    ULONG lfeFold;
};
constexpr OutputLayout kOutputLayouts[] = {
    {SpeakerCode::kHeadphones, 0, 1},  {SpeakerCode::kStereo, 0, 1},
    {SpeakerCode::kQuad, 4, 1},        {SpeakerCode::kSurround, 4, 1},
    {SpeakerCode::k51, 5, 0},          {SpeakerCode::k71, 7, 0},
    {SpeakerCode::kSixFourMain, 4, 0}, {SpeakerCode::kSixStereoMain, 0, 0},
};

constexpr float kAngles4[] = {-45, 45, -135, 135};
constexpr float kAngles5[] = {-45, 45, -135, 135, 0};
constexpr float kAngles7[] = {-45, 45, -120, 120, 0, -165, 165};
constexpr float kDefaultChannelAngles[8] = {-45, 45, -135, 135, 0, -165, 165, 90};

}  // namespace

CSpeakerPanner::CSpeakerPanner(ULONG channelCount, ULONG speakerConfig)
    : m_inputCount(channelCount > 0 ? std::min(channelCount - 1, kPositioned) : 0),
      m_outputCount(m_inputCount),
      m_lfeFold(0),
      m_changed(0) {
    for (const OutputLayout& l : kOutputLayouts) {
        if (l.code == speakerConfig) {
            m_outputCount = l.outputs != 0 ? l.outputs : m_inputCount;
            m_lfeFold = l.lfeFold;
        }
    }
    // Before any angle is set every channel goes unchanged to the output of its own number.
    for (ULONG i = 0; i < kPositioned; ++i) {
        m_targetA[i] = m_targetB[i] = m_speakerA[i] = m_speakerB[i] = i;
        m_targetGainA[i] = m_gainA[i] = 1.0f;
        m_targetGainB[i] = m_gainB[i] = kFloorGain;
    }
}

ULONG CSpeakerPanner::Init() {
    for (ULONG i = 0; i < m_inputCount; ++i) {
        m_channelBuffers[i] = static_cast<float*>(DspAlloc(kMaxFrames * sizeof(float)));
        if (m_channelBuffers[i] == nullptr) {
            FreeBuffers();
            return 0;
        }
    }
    m_lfeBuffer = static_cast<float*>(DspAlloc(kMaxFrames * sizeof(float)));
    if (m_lfeBuffer == nullptr) {
        FreeBuffers();
        return 0;
    }
    const float* angles = m_outputCount == 4   ? kAngles4
                          : m_outputCount == 5 ? kAngles5
                          : m_outputCount == 7 ? kAngles7
                                               : nullptr;
    for (ULONG k = 0; k < m_outputCount; ++k) {
        m_outputAngles[k] =
            angles != nullptr ? angles[k]
                              : 360.0f / static_cast<float>(m_outputCount) * static_cast<float>(k);
    }
    std::memcpy(m_channelAngles, kDefaultChannelAngles, sizeof(m_channelAngles));
    m_lfeGain = m_lfeGainInUse = 1.0f;
    return 1;
}

void CSpeakerPanner::FreeBuffers() {
    for (float*& buffer : m_channelBuffers) {
        DspFreeAndClear(buffer);
    }
    DspFreeAndClear(m_lfeBuffer);
}

ULONG CSpeakerPanner::SetChannelAngle(ULONG slot, float azimuthDegrees, float gain) {
    // The slot indexes fixed tables; the property path hands it over unchecked.
    if (slot > kLfeSlot || !std::isfinite(azimuthDegrees) || !std::isfinite(gain))
        return 0;
    m_channelAngles[slot] = azimuthDegrees;
    const float angle = spatial::IntoHalfTurn(azimuthDegrees);
    if (slot == kLfeSlot) {
        m_lfeGain = m_lfeFold != 0 ? gain * kLfeFoldGain : gain;
        m_changed = 1;
        return 1;
    }
    if (m_outputCount == 0)
        return 1;
    const spatial::SpeakerArc arc =
        spatial::EnclosingSpeakers(m_outputAngles, m_outputCount, angle);
    const ULONG a = arc.a;
    const ULONG b = arc.b;
    float gainA = 1.0f;
    float gainB = kFloorGain;
    if (arc.span > kEpsilon) {
        const float f = arc.offset / arc.span;
        gainA = std::sqrt(1.0f - f);
        gainB = std::sqrt(f);
    }
    gainA *= gain;
    gainB *= gain;
    m_targetA[slot] = a;
    m_targetB[slot] = b;
    m_targetGainA[slot] = gainA != 0.0f ? gainA : kFloorGain;
    m_targetGainB[slot] = gainB != 0.0f ? gainB : kFloorGain;
    m_changed = 1;
    return 1;
}

namespace {

// One share of an output: an input times a gain, and times a cross-fade weight per frame when
// the output is cross-fading.
struct Share {
    const float* x;
    float gain;
    const float* weight;
};

// out = the sum of the shares in their order, from zero, two vectors of frames at a time in
// registers. Each frame sees the operations of adding share after share into a cleared buffer,
// whatever the vectors' width.
template <typename V, bool kWeighted>
[[gnu::always_inline]] inline V Term(const Share& share, ULONG t) {
    const V v = plat::vec::Load<V>(share.x + t) * share.gain;
    if constexpr (kWeighted)
        return v * plat::vec::Load<V>(share.weight + t);
    else
        return v;
}

template <typename V, bool kWeighted>
[[gnu::always_inline]] inline void SumSharesIn(const Share* shares, ULONG count, float* out,
                                               ULONG frames) {
    constexpr ULONG kWidth = sizeof(V) / sizeof(float);
    ULONG t = 0;
    for (; t + 2 * kWidth <= frames; t += 2 * kWidth) {
        V low{}, high{};
        for (ULONG j = 0; j < count; ++j) {
            low = low + Term<V, kWeighted>(shares[j], t);
            high = high + Term<V, kWeighted>(shares[j], t + kWidth);
        }
        plat::vec::Store(out + t, low);
        plat::vec::Store(out + t + kWidth, high);
    }
    for (; t < frames; ++t) {
        float sum = 0.0f;
        for (ULONG j = 0; j < count; ++j) {
            const float v = shares[j].x[t] * shares[j].gain;
            sum += kWeighted ? v * shares[j].weight[t] : v;
        }
        out[t] = sum;
    }
}

template <bool kWeighted>
__attribute__((target("avx"))) void SumSharesWide(const Share* shares, ULONG count, float* out,
                                                  ULONG frames) {
    SumSharesIn<plat::vec::v8, kWeighted>(shares, count, out, frames);
}

template <bool kWeighted>
__attribute__((target("avx512f"))) void SumSharesWidest(const Share* shares, ULONG count,
                                                        float* out, ULONG frames) {
    SumSharesIn<plat::vec::v16, kWeighted>(shares, count, out, frames);
}

template <bool kWeighted>
void SumShares(const Share* shares, ULONG count, float* out, ULONG frames) {
    const size_t width = plat::vec::FloatWidth();
    if (width >= 16)
        SumSharesWidest<kWeighted>(shares, count, out, frames);
    else if (width >= 8)
        SumSharesWide<kWeighted>(shares, count, out, frames);
    else if (width >= 4)
        SumSharesIn<plat::vec::v4, kWeighted>(shares, count, out, frames);
    else
        SumSharesIn<float, kWeighted>(shares, count, out, frames);
}

}  // namespace

void CSpeakerPanner::ListSteadyShares() {
    for (ULONG k = 0; k < m_outputCount; ++k) {
        ULONG count = 0;
        for (ULONG i = 0; i < m_inputCount; ++i) {
            if (m_targetA[i] == k)
                m_steady[k][count++] = {i, m_targetGainA[i]};
            if (m_targetB[i] == k)
                m_steady[k][count++] = {i, m_targetGainB[i]};
        }
        m_steadyCount[k] = count;
    }
    m_steadyListed = 1;
}

ULONG CSpeakerPanner::Process(float* const* buffers, ULONG frames) {
    if (frames > kMaxFrames || m_lfeBuffer == nullptr)
        return 0;
    for (ULONG i = 0; i < m_inputCount; ++i)
        spatial::CopyBlock(buffers[BufferOf(i)], m_channelBuffers[i], frames);
    spatial::CopyBlock(buffers[5], m_lfeBuffer, frames);

    if (m_changed != 0) {
        const float step = frames != 0 ? 1.0f / static_cast<float>(frames) : 0.0f;
        for (ULONG t = 0; t < frames; ++t) {
            m_fadeIn[t] = static_cast<float>(t) * step;
            m_fadeOut[t] = 1.0f - m_fadeIn[t];
        }
    }
    // Each output sums its inputs in input order, the old pan's share before the new one's,
    // as a frame-by-frame sum would; it is written straight into its buffer, the inputs being
    // read from the private copies. A steady pan's shares are listed once, when it is taken.
    if (m_steadyListed == 0)
        ListSteadyShares();
    for (ULONG k = 0; k < m_outputCount; ++k) {
        Share shares[4 * kPositioned];
        ULONG count = 0;
        if (m_changed == 0) {
            for (ULONG j = 0; j < m_steadyCount[k]; ++j) {
                const SteadyShare& steady = m_steady[k][j];
                shares[count++] = {m_channelBuffers[steady.input], steady.gain, nullptr};
            }
            SumShares<false>(shares, count, buffers[BufferOf(k)], frames);
            continue;
        }
        const auto share = [&](ULONG speaker, const float* x, float gain, const float* weight) {
            if (speaker == k)
                shares[count++] = {x, gain, weight};
        };
        for (ULONG i = 0; i < m_inputCount; ++i) {
            const float* x = m_channelBuffers[i];
            share(m_speakerA[i], x, m_gainA[i], m_fadeOut);
            share(m_speakerB[i], x, m_gainB[i], m_fadeOut);
            share(m_targetA[i], x, m_targetGainA[i], m_fadeIn);
            share(m_targetB[i], x, m_targetGainB[i], m_fadeIn);
        }
        SumShares<true>(shares, count, buffers[BufferOf(k)], frames);
    }
    // The LFE's gain of every frame, then where it goes; each in a loop of its own.
    float* lfe = m_lfeOut;
    if (m_changed == 0) {
        for (ULONG t = 0; t < frames; ++t)
            lfe[t] = m_lfeBuffer[t] * m_lfeGain;
    } else {
        for (ULONG t = 0; t < frames; ++t)
            lfe[t] = m_lfeBuffer[t] * (m_lfeGainInUse * m_fadeOut[t] + m_lfeGain * m_fadeIn[t]);
    }
    if (m_lfeFold != 0) {
        float* __restrict left = buffers[0];
        float* __restrict right = buffers[1];
        for (ULONG t = 0; t < frames; ++t) {
            left[t] += lfe[t];
            right[t] += lfe[t];
        }
        std::memset(buffers[5], 0, frames * sizeof(float));
    } else {
        spatial::CopyBlock(lfe, buffers[5], frames);
    }
    if (m_changed != 0) {
        std::memcpy(m_speakerA, m_targetA, sizeof(m_speakerA));
        std::memcpy(m_speakerB, m_targetB, sizeof(m_speakerB));
        std::memcpy(m_gainA, m_targetGainA, sizeof(m_gainA));
        std::memcpy(m_gainB, m_targetGainB, sizeof(m_gainB));
        m_lfeGainInUse = m_lfeGain;
        m_changed = 0;
        m_steadyListed = 0;
    }
    if (frames != 0) {
        for (ULONG k = 0; k < m_outputCount; ++k)
            buffers[k][0] += kFloorGain;
        if (m_outputCount >= 5)
            buffers[m_outputCount][0] += kFloorGain;
    }
    return 1;
}
