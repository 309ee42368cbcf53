// The render mixer's back end: the block from the internal rate to the output rate, interleaved
// frames in the device's channel order and sample format written into the render link's ring
// (wrapping on a frame boundary at its end), the engine's two stereo input nodes, the device
// channel map and the peak meters.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include <xmmintrin.h>

#include "driver/effects/enhance/decimator_6x.h"
#include "driver/effects/enhance/interpolator_4x.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/render_mixer.h"

namespace {

// Half-band interpolator: h[k] weighs the pair of inputs k and 35 - k positions behind.
constexpr float kInterpolator[18] = {
    -6.45986029e-06f, 4.39219912e-05f, -0.000144555204f, 0.000363999192f, -0.000784948352f,
    0.00152267446f,   -0.00273014139f, 0.00460334076f,   -0.00738883438f, 0.0113980426f,
    -0.0170379393f,   0.0248792991f,   -0.0358130336f,   0.0514326319f,   -0.0750921518f,
    0.115522794f,     -0.204926863f,   0.634159148f};

// The ring takes little-endian samples: on a little-endian host those are the value's low bytes
// as they lie in memory, copied at once.
void PutLe(PUCHAR p, uint32_t value, int bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &value, static_cast<size_t>(bytes));
    } else {
        for (int i = 0; i < bytes; ++i)
            p[i] = static_cast<UCHAR>(value >> (8 * i));
    }
}

uint32_t GetLe(const UCHAR* p, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint32_t>(p[i]) << (8 * i);
    return value;
}

int32_t To24(float x) {
    const float y = x * 256.0f;
    if (y >= 8388607.0f)
        return 8388607;
    if (y <= -8388608.0f)
        return -8388608;
    return static_cast<int32_t>(y);
}

// One sample in each output format, as the device takes it.
struct Pcm16 {
    static constexpr ULONG kBytes = 2;
    static void Put(PUCHAR p, float x) {
        int32_t v;
        if (x >= 32767.0f)
            v = 32767;
        else if (x <= -32768.0f)
            v = -32768;
        else
            v = static_cast<int32_t>(x >= 0.0f ? x + 0.5f : x - 0.5f);
        PutLe(p, static_cast<uint32_t>(v), 2);
    }
};

struct Pcm24 {
    static constexpr ULONG kBytes = 3;
    static void Put(PUCHAR p, float x) { PutLe(p, static_cast<uint32_t>(To24(x)), 3); }
};

struct Pcm24In32High {
    static constexpr ULONG kBytes = 4;
    static void Put(PUCHAR p, float x) { PutLe(p, static_cast<uint32_t>(To24(x)) << 8, 4); }
};

struct Pcm24In32Low {
    static constexpr ULONG kBytes = 4;
    static void Put(PUCHAR p, float x) { PutLe(p, static_cast<uint32_t>(To24(x)), 4); }
};

struct Float32 {
    static constexpr ULONG kBytes = 4;
    static void Put(PUCHAR p, float x) {
        float v;
        if (x >= 32768.0f)
            v = 1.0f;
        else if (x <= -32768.0f)
            v = -1.0f;
        else
            v = x * 3.0517578e-05f;
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        PutLe(p, bits, 4);
    }
};

// A format code no writer knows: the engine refuses such codes, and should one get through the
// device hears silence rather than whatever the ring held before.
struct Unwritten {
    static constexpr ULONG kBytes = 4;
    static void Put(PUCHAR p, float) { PutLe(p, 0, 4); }
};

template <typename Format>
void WriteInterleaved(const float* const* sources, ULONG channels, ULONG first, ULONG count,
                      PUCHAR p) {
    for (ULONG f = first; f < first + count; ++f) {
        for (ULONG k = 0; k < channels; ++k, p += Format::kBytes)
            Format::Put(p, sources[k][f]);
    }
}

// The 16-bit ring, four frames at a time. Each channel's four samples become 16-bit words by
// Pcm16::Put's rule (limits first, then half a step away from zero and truncation) in the same
// float operations, so every word is the same. On a little-endian host two channels' words are
// then joined into one 32-bit word per frame (the even channel in the low half, as the ring
// lays them out) and the pairs of a frame are gathered by shuffles, so four frames of 7.1 go out
// as four whole vectors.
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = LONG __attribute__((vector_size(16)));
using Words4 = uint32_t __attribute__((vector_size(16)));

// The limits compare as Pcm16::Put's do, so a NaN passes them both, as there: the minimum
// instruction gives its second operand unless the first is below it, and the maximum unless
// the first is above it. The half step takes the value's sign, which for -0.0 gives -0.5 where
// Put adds +0.5: both truncate to 0.
[[gnu::always_inline]] inline Words4 ConvertTo16(const float* x) {
    const Floats4 high = {32767.0f, 32767.0f, 32767.0f, 32767.0f};
    const Floats4 low = {-32768.0f, -32768.0f, -32768.0f, -32768.0f};
    const Words4 sign = {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u};
    const Words4 half = {0x3F000000u, 0x3F000000u, 0x3F000000u, 0x3F000000u};
    Floats4 v;
    std::memcpy(&v, x, sizeof(v));
    const Floats4 c = _mm_max_ps(low, _mm_min_ps(high, v));
    const Floats4 step = std::bit_cast<Floats4>((std::bit_cast<Words4>(c) & sign) | half);
    return std::bit_cast<Words4>(__builtin_convertvector(c + step, Ints4));
}

// Frame f of the result holds channel a's word in its low half and channel b's in its high one.
[[gnu::always_inline]] inline Words4 JoinPair(const float* a, const float* b) {
    return (ConvertTo16(a) & 0xFFFFu) | (ConvertTo16(b) << 16);
}

template <ULONG Channels>
[[gnu::always_inline]] inline void WriteFour16(const float* const* sources, ULONG f, PUCHAR p) {
    Words4 pairs[Channels / 2];
    for (ULONG k = 0; k < Channels / 2; ++k)
        pairs[k] = JoinPair(sources[2 * k] + f, sources[2 * k + 1] + f);
    Words4 out[Channels / 2];
    if constexpr (Channels == 2) {
        out[0] = pairs[0];
    } else if constexpr (Channels == 4) {
        out[0] = __builtin_shufflevector(pairs[0], pairs[1], 0, 4, 1, 5);
        out[1] = __builtin_shufflevector(pairs[0], pairs[1], 2, 6, 3, 7);
    } else if constexpr (Channels == 6) {
        const Words4 front = __builtin_shufflevector(pairs[0], pairs[1], 0, 4, 1, 5);
        const Words4 back = __builtin_shufflevector(pairs[0], pairs[1], 2, 6, 3, 7);
        const Words4 middle = __builtin_shufflevector(pairs[1], pairs[2], 1, 5, 2, 6);
        out[0] = __builtin_shufflevector(front, pairs[2], 0, 1, 4, 2);
        out[1] = __builtin_shufflevector(middle, back, 0, 1, 4, 5);
        out[2] = __builtin_shufflevector(pairs[2], back, 2, 6, 7, 3);
    } else {
        static_assert(Channels == 8);
        const Words4 low01 = __builtin_shufflevector(pairs[0], pairs[1], 0, 4, 1, 5);
        const Words4 high01 = __builtin_shufflevector(pairs[0], pairs[1], 2, 6, 3, 7);
        const Words4 low23 = __builtin_shufflevector(pairs[2], pairs[3], 0, 4, 1, 5);
        const Words4 high23 = __builtin_shufflevector(pairs[2], pairs[3], 2, 6, 3, 7);
        out[0] = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
        out[1] = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
        out[2] = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
        out[3] = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
    }
    std::memcpy(p, out, sizeof(out));
}

template <ULONG Channels>
void WriteRun16(const float* const* sources, ULONG first, ULONG count, PUCHAR p) {
    ULONG f = first;
    if constexpr (std::endian::native == std::endian::little) {
        for (; f + 4 <= first + count; f += 4, p += 8 * Channels)
            WriteFour16<Channels>(sources, f, p);
    }
    for (; f < first + count; ++f) {
        for (ULONG k = 0; k < Channels; ++k, p += 2)
            Pcm16::Put(p, sources[k][f]);
    }
}

void WriteInterleaved16(const float* const* sources, ULONG channels, ULONG first, ULONG count,
                        PUCHAR p) {
    switch (channels) {
        case 2:
            WriteRun16<2>(sources, first, count, p);
            break;
        case 4:
            WriteRun16<4>(sources, first, count, p);
            break;
        case 6:
            WriteRun16<6>(sources, first, count, p);
            break;
        case 8:
            WriteRun16<8>(sources, first, count, p);
            break;
        default:
            WriteInterleaved<Pcm16>(sources, channels, first, count, p);
            break;
    }
}

LONG Saturate(LONGLONG v, LONGLONG low, LONGLONG high) {
    return static_cast<LONG>(std::clamp(v, low, high));
}

}  // namespace

ULONG CRenderMixer::ConvertRate() {
    switch (m_conversion) {
        case kTwice:
            Interpolate2x();
            return 2 * kBlock;
        case kFourTimes:
            for (ULONG c = 0; c < m_outputChannels; ++c)
                m_interpolators[c]->Process(m_working[c], m_output[c]);
            return 4 * kBlock;
        case kSixth: {
            // Every channel's decimator has the same phase, so the last one's count holds for all.
            ULONG frames = 0;
            for (ULONG c = 0; c < m_outputChannels; ++c) {
                frames = m_decimators[c]->Process(m_working[c], m_output[c], kBlock);
            }
            return frames;
        }
        default:
            for (ULONG c = 0; c < m_outputChannels; ++c)
                std::memcpy(m_output[c], m_working[c], kBlock * sizeof(float));
            return kBlock;
    }
}

void CRenderMixer::Interpolate2x() {
    for (ULONG c = 0; c < m_outputChannels; ++c) {
        float* x = m_working[c];
        float* out = m_output[c];
        // kLanes neighbouring outputs side by side, each summed over the pairs in the same order
        // as one at a time: vector registers, the same result to the bit.
        constexpr LONG kLanes = 4;
        static_assert(kBlock % kLanes == 0);
        for (LONG i = 0; i < static_cast<LONG>(kBlock); i += kLanes) {
            float sum[kLanes] = {};
            for (LONG k = 0; k < 18; ++k) {
                for (LONG l = 0; l < kLanes; ++l)
                    sum[l] += kInterpolator[k] * (x[i + l - 35 + k] + x[i + l - k]);
            }
            for (LONG l = 0; l < kLanes; ++l) {
                out[2 * (i + l)] = sum[l];
                out[2 * (i + l) + 1] = x[i + l - 17];
            }
        }
        std::memcpy(x - kHistory, x + kBlock - kHistory, kHistory * sizeof(float));
    }
}

void CRenderMixer::WriteBlock(PUCHAR ring, ULONG ringSize, PULONG writeOffset, ULONG frames) {
    const ULONG bytesPerFrame = GetBytesPerFrame();
    const ULONG offset = *writeOffset;
    // A ring that cannot take one frame at the offset gets nothing, and the offset stays.
    if (ring == nullptr || ringSize < bytesPerFrame || offset >= ringSize)
        return;
    // Never more than the ring holds, whatever the block.
    frames = std::min(frames, ringSize / bytesPerFrame);
    const ULONG total = frames * bytesPerFrame;
    ULONG first = frames;
    ULONG second = 0;
    if (total > ringSize - offset) {
        first = (ringSize - offset) / bytesPerFrame;
        // The part from the ring's start never reaches back into the part just written.
        second = std::min(frames - first, offset / bytesPerFrame);
    }
    if (first > 0)
        WriteFrames(0, first, ring + offset);
    if (second > 0)
        WriteFrames(first, second, ring);
    if (m_outputRateInput != nullptr)
        MixOutputRateInput(ring + offset, first, ring, second);
    // A ring that is not a whole number of frames leaves its last bytes out rather than split a
    // frame over its end.
    *writeOffset =
        second > 0 ? second * bytesPerFrame : (offset + first * bytesPerFrame) % ringSize;
}

void CRenderMixer::WriteFrames(ULONG first, ULONG count, PUCHAR destination) const {
    const float* sources[8];
    for (ULONG k = 0; k < m_outputChannels; ++k)
        sources[k] = m_output[m_outputMap[k]];
    switch (m_sampleFormat) {
        case 0:
            WriteInterleaved16(sources, m_outputChannels, first, count, destination);
            break;
        case 1:
            WriteInterleaved<Pcm24>(sources, m_outputChannels, first, count, destination);
            break;
        case 2:
            WriteInterleaved<Pcm24In32High>(sources, m_outputChannels, first, count, destination);
            break;
        case 3:
            WriteInterleaved<Pcm24In32Low>(sources, m_outputChannels, first, count, destination);
            break;
        case 5:
            WriteInterleaved<Float32>(sources, m_outputChannels, first, count, destination);
            break;
        default:
            WriteInterleaved<Unwritten>(sources, m_outputChannels, first, count, destination);
            break;
    }
}

void CRenderMixer::MixStereoInput() {
    ULONG environment[3] = {};
    m_parameters->TakeEnvironment(environment, m_consumerBit);
    ULONG filled = 1;  // add into every pair
    const DspBufferTriple front{m_working[0], m_working[1], &filled};
    if (environment[0] == 0) {
        m_stereoInput->Process1(front, kBlock, 0);
        return;
    }
    const DspBufferTriple surround{m_working[2], m_working[3], &filled};
    const DspBufferTriple centre{m_working[4], m_working[5], &filled};
    const DspBufferTriple back{m_working[6], m_working[7], &filled};
    switch (m_outputChannels) {
        case 2:
            m_stereoInput->Process1(front, kBlock, 0);
            break;
        case 4:
            m_stereoInput->Process2(front, surround, kBlock, 0);
            break;
        case 6:
            m_stereoInput->Process3(front, surround, centre, kBlock, 0);
            break;
        default:
            m_stereoInput->Process4(front, surround, centre, back, kBlock, 0);
            break;
    }
}

// The output-rate input hands its samples over in the ring's integer form: 16-bit samples for a
// 16-bit ring, 32-bit samples otherwise, packed from the start of each scratch buffer. Sums
// saturate at the sample range rather than wrap.
void CRenderMixer::MixOutputRateInput(PUCHAR first, ULONG firstCount, PUCHAR second,
                                      ULONG secondCount) {
    const ULONG bytesPerSample = BytesPerSample();
    const ULONG bytesPerFrame = GetBytesPerFrame();
    const struct {
        PUCHAR destination;
        ULONG count;
    } segments[2] = {{first, firstCount}, {second, secondCount}};
    for (const auto& segment : segments) {
        if (segment.count == 0)
            continue;
        ULONG filled = 0;
        const ULONG count = std::min(segment.count, kOutputCapacity);
        m_outputRateInput->Process1(DspBufferTriple{m_inputScratch[0], m_inputScratch[1], &filled},
                                    count, 0);
        for (ULONG f = 0; f < count; ++f) {
            PUCHAR frame = segment.destination + f * bytesPerFrame;
            for (ULONG side = 0; side < 2 && side < m_outputChannels; ++side) {
                PUCHAR p = frame + side * bytesPerSample;
                if (m_sampleFormat == 0) {
                    SHORT in;
                    std::memcpy(&in, reinterpret_cast<const SHORT*>(m_inputScratch[side]) + f,
                                sizeof(in));
                    const auto ring = static_cast<int16_t>(GetLe(p, 2));
                    PutLe(p, static_cast<uint32_t>(Saturate(LONGLONG{ring} + in, -32768, 32767)),
                          2);
                } else {
                    LONG in;
                    std::memcpy(&in, reinterpret_cast<const LONG*>(m_inputScratch[side]) + f,
                                sizeof(in));
                    if (m_sampleFormat == 1) {
                        // A 24-bit input arrives shifted into a 32-bit container.
                        const int32_t ring = static_cast<int32_t>(GetLe(p, 3) << 8) >> 8;
                        PutLe(p,
                              static_cast<uint32_t>(
                                  Saturate(LONGLONG{ring} + (in >> 8), -8388608, 8388607)),
                              3);
                    } else {
                        const auto ring = static_cast<int32_t>(GetLe(p, 4));
                        const double sum = static_cast<double>(ring) + static_cast<double>(in);
                        const double limited = std::clamp(sum, -2147483647.0, 2147483647.0);
                        PutLe(p, static_cast<uint32_t>(static_cast<int32_t>(limited)), 4);
                    }
                }
            }
        }
    }
}

void CRenderMixer::SetChannelMap(const ULONG* map) {
    if (map == nullptr)
        return;
    const ULONG entries = std::min(std::max(m_outputChannels, m_inputChannels), 8u);
    // Entries name engine channels; one beyond the eight is kept out of the map.
    for (ULONG i = 0; i < entries; ++i)
        m_channelMap[i] = map[i] < 8 ? map[i] : m_channelMap[i];
    auto suits = [this](ULONG value) {
        switch (m_outputChannels) {
            case 2:
                return value <= 1;
            case 4:
                return value < 4;
            case 6:
                return value != 6 && value != 7;
            default:
                return true;
        }
    };
    if (m_outputChannels != 2 && m_outputChannels != 4 && m_outputChannels != 6) {
        std::memcpy(m_outputMap, m_channelMap, sizeof(m_outputMap));
        return;
    }
    // Order-preserving scan: an output with no suitable entry left keeps its previous entry.
    ULONG next = 0;
    for (ULONG k = 0; k < m_outputChannels; ++k) {
        for (ULONG i = next; i < 8; ++i) {
            if (suits(m_channelMap[i])) {
                m_outputMap[k] = m_channelMap[i];
                next = i + 1;
                break;
            }
        }
    }
}

HRESULT CRenderMixer::GetPeakMeters(USHORT* meters, ULONG count) const {
    if (meters == nullptr || count != m_outputChannels)
        return E_INVALIDARG;
    USHORT peaks[8];
    std::memcpy(peaks, m_parameters->WordAddress(DspParameterBlock::kPeakMeters), sizeof(peaks));
    std::fill(meters, meters + count, USHORT{0});
    ULONG k = 0;
    auto put = [&](ULONG a, ULONG b) {
        meters[k++] = peaks[a];
        meters[k++] = peaks[b];
    };
    put(0, 1);
    if (m_outputChannels >= 6)
        put(4, 5);
    if (m_outputChannels >= 4)
        put(2, 3);
    if (m_outputChannels == 8)
        put(6, 7);
    return 0;
}
