#include "driver/effects/enhance/smart_volume.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver/effects/enhance/engine_memory.h"
#include "driver/effects/enhance/float_lanes.h"
#include "driver/engine/core/parameter_block.h"

namespace {

using enhance::AllocateFloats;
using Words = DspParameterBlock;

constexpr LONG kHalfTaps = 51;
constexpr LONG kDelay = CSmartVolume::kTaps - 1;

// Loudness weighting, symmetric about tap 50 (taps 0 to 50 given): doubled, about -12 dB at
// DC, 0 dB near 400 Hz, +7 dB at 2 to 3 kHz, 0 dB near 15 kHz and -3.5 dB at 20 kHz. One table
// for 48 kHz, one for every other output rate.
constexpr float k48kHalf[kHalfTaps] = {
    -0.001456522f, -0.001453699f, -0.001619618f, -0.001612991f, -0.001788453f, -0.001936617f,
    -0.002220964f, -0.002326371f, -0.002623952f, -0.002864069f, -0.00316416f,  -0.003253959f,
    -0.003629787f, -0.003846253f, -0.004163969f, -0.004220788f, -0.004659615f, -0.004831718f,
    -0.005130147f, -0.00526829f,  -0.005784335f, -0.005913758f, -0.006190224f, -0.00633402f,
    -0.00696773f,  -0.006961033f, -0.007433683f, -0.007703874f, -0.008599447f, -0.008615408f,
    -0.009422306f, -0.010053358f, -0.011141272f, -0.011151886f, -0.012417668f, -0.013178065f,
    -0.014693483f, -0.014596192f, -0.017430065f, -0.018283647f, -0.02037837f,  -0.019892672f,
    -0.025130944f, -0.025762893f, -0.027679408f, -0.024277216f, -0.035116564f, -0.017695159f,
    -0.003639226f, 0.1965439f,    0.6591155f};
constexpr float kGeneralHalf[kHalfTaps] = {
    -0.001659146f, -0.001523661f, -0.001665286f, -0.001570205f, -0.001626211f, -0.00161171f,
    -0.001806434f, -0.001802825f, -0.002043407f, -0.002228803f, -0.002561001f, -0.002660458f,
    -0.003153663f, -0.003290446f, -0.003699583f, -0.003773764f, -0.004426406f, -0.004363642f,
    -0.004915518f, -0.004964528f, -0.005616471f, -0.005474097f, -0.006231244f, -0.006297368f,
    -0.006795798f, -0.006776973f, -0.007592431f, -0.007587543f, -0.008140487f, -0.008506549f,
    -0.009509832f, -0.009443607f, -0.01078359f,  -0.011229859f, -0.012666662f, -0.01226195f,
    -0.015108444f, -0.014548287f, -0.01746185f,  -0.01703719f,  -0.022444375f, -0.019456651f,
    -0.025837433f, -0.024914552f, -0.03285184f,  -0.023375219f, -0.03862778f,  -0.021857603f,
    -0.015266382f, 0.18682593f,   0.6926921f};

// Release steps per sample, as a share of the distance to the target.
constexpr float kLevellingRelease = 204800.0f;
constexpr float kCeilingRelease = 10240.0f;
constexpr float kLevellingAttack = 1024.0f;
// The smallest step: one unit in the last place of the gain, so a ramp always moves.
constexpr float kMinStepShare = 1.0f / 8388608.0f;

using Floats4 = float __attribute__((vector_size(16)));
using Bits4 = uint32_t __attribute__((vector_size(16)));

// The largest magnitude over the block's whole groups of four samples; fewer than four
// samples measure 0. The largest of a set is exact in any order, so eight running maxima side
// by side (two vectors) give the value one running maximum gives; a NaN, never larger than
// anything, is passed over in both.
float MeasurePeak(const float* x, LONG n) {
    const LONG whole = n & ~LONG{3};
    const Bits4 magnitude = {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu};
    const auto abs4 = [&](const float* at) {
        Bits4 bits;
        std::memcpy(&bits, at, sizeof(bits));
        bits &= magnitude;
        Floats4 v;
        std::memcpy(&v, &bits, sizeof(v));
        return v;
    };
    Floats4 a = {}, b = {};
    LONG i = 0;
    for (; i + 8 <= whole; i += 8) {
        const Floats4 u = abs4(x + i);
        const Floats4 v = abs4(x + i + 4);
        a = a < u ? u : a;
        b = b < v ? v : b;
    }
    if (i < whole) {
        const Floats4 u = abs4(x + i);
        a = a < u ? u : a;
    }
    float peak = 0.0f;
    for (int l = 0; l < 4; ++l)
        peak = std::max({peak, a[l], b[l]});
    return peak;
}

// Sample k of the block gets the gain c + (k + 1) x step, held at the target t from below
// (rising) or above, and the last gain is returned. Each gain is formed on its own from k, so
// four side by side are the same floats as one at a time.
float RampBlock(float* x, LONG frames, float c, float step, float t, bool rising) {
    const auto hold = [&](float g) { return rising ? std::min(g, t) : std::max(g, t); };
    LONG k = 0;
    const Floats4 first = {1.0f, 2.0f, 3.0f, 4.0f};
    for (; k + 4 <= frames; k += 4) {
        const Floats4 g = c + (first + static_cast<float>(k)) * step;
        const Floats4 held = rising ? (t < g ? t : g) : (g < t ? t : g);
        Floats4 v;
        std::memcpy(&v, x + k, sizeof(v));
        v *= held;
        std::memcpy(x + k, &v, sizeof(v));
    }
    for (; k < frames; ++k)
        x[k] *= hold(c + static_cast<float>(k + 1) * step);
    return frames > 0 ? hold(c + static_cast<float>(frames) * step) : c;
}

}  // namespace

CSmartVolume::CSmartVolume(LONG channels, LONG blockCapacity, DspParameterBlock* parameters)
    : m_channels(std::clamp<LONG>(channels, 0, kMaxChannels)),
      m_blockCapacity(blockCapacity),
      m_parameters(parameters) {
    m_gainsChanged = 1;
    for (LONG c = 0; c < kMaxChannels; ++c) {
        m_target[c] = 1.0f;
        m_current[c] = 1.0f;
        m_previousGains[c] = 1.0f;
        m_fastRamp[c] = 1;
    }
}

LONG CSmartVolume::Init(ULONG sampleRate) {
    if (m_initialised != 0)
        return 1;
    if (m_blockCapacity <= 0)
        return 0;
    // The 48 kHz table keeps its doubled first tap: replacing it by 1.0 would turn the
    // weighting's -12 dB at DC into +2 dB and ripple the whole response.
    const float* half = sampleRate == 48000 ? k48kHalf : kGeneralHalf;
    for (LONG k = 0; k < kTaps; ++k)
        m_taps[k] = 2.0f * half[k < kHalfTaps ? k : kTaps - 1 - k];
    for (LONG c = 0; c < m_channels; ++c) {
        m_side[c] = AllocateFloats(m_blockCapacity);
        m_delay[c] = AllocateFloats(kDelay + m_blockCapacity);
        if (m_side[c] == nullptr || m_delay[c] == nullptr) {
            FreeBuffers();
            return 0;
        }
    }
    m_initialised = 1;
    for (LONG c = 0; c < kMaxChannels; ++c) {
        m_fastRamp[c] = 1;
        m_shortPeak[c] = 0.0f;
        m_sidePeak[c] = 0.0f;
        m_longPeak[c] = 0.0f;
        std::fill(std::begin(m_peakHistory[c]), std::end(m_peakHistory[c]), 0.0f);
        std::fill(std::begin(m_sideHistory[c]), std::end(m_sideHistory[c]), 0.0f);
        m_previousTarget[c] = kMaxTarget;
        m_previousGains[c] = m_channelGains[c];
    }
    m_position = 0;
    m_settle = 2;
    return 1;
}

void CSmartVolume::SetParams(LONG value) {
    m_levellingMode = value;
    m_settle = 2;
    for (ULONG& flag : m_fastRamp)
        flag = 1;
}

void CSmartVolume::SetChannelGains(const float* gains) {
    if (gains == nullptr)
        return;
    for (LONG c = 0; c < m_channels; ++c)
        m_channelGains[c] = gains[c];
    if (m_levellingMode != 0) {
        m_gainsChanged = 1;
    } else {
        for (ULONG& flag : m_fastRamp)
            flag = 1;
    }
}

void CSmartVolume::FreeBuffers() {
    for (LONG c = 0; c < kMaxChannels; ++c) {
        DspFreeAndClear(m_side[c]);
        DspFreeAndClear(m_delay[c]);
    }
    m_initialised = 0;
}

void CSmartVolume::Process(float* const* channels, LONG frames) {
    if (m_initialised == 0 || channels == nullptr || frames <= 0)
        return;
    frames = std::min(frames, m_blockCapacity);
    for (LONG c = 0; c < m_channels; ++c) {
        m_buffers[c] = channels[c];
        if (m_buffers[c] == nullptr)
            return;
    }
    if (m_levellingMode != 0)
        AnalyseLevelling(frames);
    else
        AnalyseCeiling(frames);
    for (LONG c = 0; c < m_channels; ++c) {
        Ramp(c, frames);
        Publish(c);
        m_fastRamp[c] = 0;
    }
}

// The current block's peak with the 19 blocks before it: the history slot about to be
// overwritten (200 blocks old) is not part of the short window.
float CSmartVolume::ShortWindowPeak(LONG channel, float peak) const {
    // The 19 slots behind the current position, in at most two runs of the circular history.
    const float* history = m_peakHistory[channel];
    const LONG recent = std::min(m_position, kShortWindow - 1);
    for (LONG h = m_position - recent; h < m_position; ++h)
        peak = std::max(peak, history[h]);
    for (LONG h = kHistory - (kShortWindow - 1 - recent); h < kHistory; ++h)
        peak = std::max(peak, history[h]);
    return peak;
}

void CSmartVolume::AnalyseCeiling(LONG frames) {
    const auto ceiling = static_cast<float>(m_parameters->GetLong(Words::kOutputGain));
    for (LONG c = 0; c < m_channels; ++c) {
        const float p = MeasurePeak(m_buffers[c], frames);
        m_shortPeak[c] = ShortWindowPeak(c, p);
        m_longPeak[c] = m_shortPeak[c];
        m_peakHistory[c][m_position] = p;
        const float g = m_channelGains[c];
        float target = g * m_shortPeak[c] > ceiling ? ceiling / m_shortPeak[c] : g;
        if (target < 0.0f)
            target = 0.0f;
        m_target[c] = target;
        m_previousTarget[c] = target;
    }
    m_position = (m_position + 1) % kHistory;
}

void CSmartVolume::Filter(LONG channel, LONG frames) {
    // The delay line holds the last kDelay inputs and the block goes behind them. Sixteen, then
    // four outputs are summed side by side, each over the taps in order, so the sums vectorise
    // (sixteen keep four independent vector sums in flight) and every output is still added up
    // tap after tap.
    float* line = m_delay[channel];
    std::memcpy(line + kDelay, m_buffers[channel], sizeof(float) * static_cast<size_t>(frames));
    float* __restrict out = m_side[channel];
    const float* __restrict x = line + kDelay;
    LONG i = 0;
    constexpr LONG kWide = 16;
    for (; i + kWide <= frames; i += kWide) {
        enhance::FloatLanes acc[kWide / 4] = {};
        for (LONG k = 0; k < kTaps; ++k) {
            const float h = m_taps[k];
            const enhance::FloatLanes tap = {h, h, h, h};
            const float* at = x + i - k;
#pragma GCC unroll 4
            for (LONG v = 0; v < kWide / 4; ++v) {
                enhance::FloatLanes input;
                std::memcpy(&input, at + 4 * v, sizeof(input));
                acc[v] += tap * input;
            }
        }
        std::memcpy(out + i, acc, sizeof(acc));
    }
    for (; i + 4 <= frames; i += 4) {
        float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (LONG k = 0; k < kTaps; ++k) {
            const float h = m_taps[k];
            const float* at = x + i - k;
            for (LONG v = 0; v < 4; ++v)
                acc[v] += h * at[v];
        }
        for (LONG v = 0; v < 4; ++v)
            out[i + v] = acc[v];
    }
    for (; i < frames; ++i) {
        float acc = 0.0f;
        for (LONG k = 0; k < kTaps; ++k)
            acc += m_taps[k] * x[i - k];
        out[i] = acc;
    }
    std::memmove(line, line + frames, sizeof(float) * kDelay);
}

void CSmartVolume::AnalyseLevelling(LONG frames) {
    const auto ceiling = static_cast<float>(m_parameters->GetLong(Words::kOutputGain));
    for (LONG c = 0; c < m_channels; ++c) {
        const float g = m_channelGains[c];
        float ratio = 1.0f;
        if (m_gainsChanged != 0) {
            ratio = m_previousGains[c] != 0.0f ? g / m_previousGains[c] : 1.0f;
            m_previousGains[c] = g;
            if (ratio < 0.0f)
                ratio = 1.0f;
        }
        Filter(c, frames);
        const float p = MeasurePeak(m_buffers[c], frames);
        // The first block after a setting change has no settled filter history to measure.
        const float s = m_settle == 2 ? 0.0f : MeasurePeak(m_side[c], frames);

        float longPeak = p;
        float sidePeak = s;
        for (LONG h = 0; h < kHistory; ++h) {
            longPeak = std::max(longPeak, m_peakHistory[c][h]);
            sidePeak = std::max(sidePeak, m_sideHistory[c][h]);
        }
        m_shortPeak[c] = ShortWindowPeak(c, p);
        m_longPeak[c] = longPeak;
        m_sidePeak[c] = sidePeak;
        m_peakHistory[c][m_position] = p;
        m_sideHistory[c][m_position] = s;

        float target;
        if (sidePeak <= 1.0f) {
            // Silence pulls towards the square of the channel gain.
            target = g * g;
        } else {
            const float a = ceiling / longPeak;
            const auto b = static_cast<float>(
                std::sqrt(static_cast<double>(g) * ceiling * g / static_cast<double>(sidePeak)));
            if (a < b) {
                target = a;
                if (a < m_current[c])
                    m_fastRamp[c] = 1;
            } else {
                target = b;
                if (b < m_previousTarget[c] / 1.5f)
                    m_fastRamp[c] = 1;
            }
        }
        target = std::min(target, kMaxTarget);
        if (ratio != 1.0f) {
            target = std::min(target, ratio * m_current[c]);
            m_fastRamp[c] = 1;
        }
        if (m_settle != 0)
            m_fastRamp[c] = 1;
        m_target[c] = target;
        m_previousTarget[c] = target;
    }
    m_position = (m_position + 1) % kHistory;
    if (m_settle != 0)
        --m_settle;
    m_gainsChanged = 0;
}

// Moves the channel's gain towards its target over the block's samples, exactly: the gain
// applied to the last sample becomes the current gain.
void CSmartVolume::Ramp(LONG channel, LONG frames) {
    float* x = m_buffers[channel];
    const float c = m_current[channel];
    const float t = m_target[channel];
    const bool fast = m_fastRamp[channel] != 0;
    if (c == 1.0f && t == 1.0f)
        return;
    const float smallest = c * kMinStepShare;
    if (t > c) {
        float s = fast ? (t - c) / static_cast<float>(frames)
                       : (t - c) / (m_levellingMode != 0 ? kLevellingRelease : kCeilingRelease);
        s = std::max(s, smallest);
        m_current[channel] = RampBlock(x, frames, c, s, t, true);
    } else if (t < c) {
        float s = !fast && m_levellingMode != 0 ? (c - t) / kLevellingAttack
                                                : (c - t) / static_cast<float>(frames);
        s = std::max(s, smallest);
        m_current[channel] = RampBlock(x, frames, c, -s, t, false);
    } else {
        for (LONG k = 0; k < frames; ++k)
            x[k] *= c;
    }
}

void CSmartVolume::Publish(LONG channel) {
    const auto c = static_cast<ULONG>(channel);
    m_parameters->PutFloat(Words::kEnhancementState0 + c, m_current[channel]);
    const float level = std::clamp(m_shortPeak[channel] * m_current[channel], -32768.0f, 32767.0f);
    const auto word = static_cast<USHORT>(static_cast<SHORT>(level));
    // Two 16-bit levels per word, the even channel in the low half.
    const ULONG index = Words::kPeakMeters + c / 2;
    const ULONG shift = (c % 2) * 16;
    const ULONG old = m_parameters->GetWord(index);
    m_parameters->PutWord(index, (old & ~(0xFFFFu << shift)) | (ULONG{word} << shift));
}
