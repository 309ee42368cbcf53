// The sound buffer's PCM conversion: work format and mix rate, where source channels land,
// scaling of 8-, 16-, 24- and 32-bit samples to floats in the 16-bit scale, and linear
// resampling to the mix rate with a 16.16 phase carried from read to read.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "driver/effects/enhance/float_lanes.h"
#include "driver/engine/context/sound_buffer.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"
#include "platform/dsp/float_vectors.h"

#include "driver/engine/context/reverb_parameters.h"
#include "driver/engine/context/voice_source.h"

// The 512-bit vector helpers are always inlined into the function built for those vectors, so the
// warning about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr float kWideScale = 1.0f / 65536.0f;
// A back pair folds into the sides as the render mixer's six-channel matrix folds it.
constexpr float kFoldSide = kMatrixSurroundWeight;
constexpr float kFoldNear = kBackFoldNear;
constexpr float kFoldFar = kBackFoldFar;

// Engine channel of each source channel for the direct layouts.
constexpr LONG kSixChannelMap[6] = {0, 1, 4, 5, 2, 3};
constexpr LONG kEightChannelMap[8] = {0, 1, 4, 5, 6, 7, 2, 3};

// Interpolated values of one source channel from the staging buffer; k is the source frame,
// f the 16-bit fraction towards frame k + 1. The integer widths share their rounding: division
// (toward zero) in the plain layouts, shifts (toward minus infinity) in the mapped one.
template <typename Width>
struct IntegerSampler {
    const UCHAR* raw;
    ULONG channels;
    LONGLONG Numerator(ULONG k, ULONG f, ULONG c) const {
        return Width::Sample(raw, size_t{k} * channels + c) * (65536 - f) +
               Width::Sample(raw, size_t{k + 1} * channels + c) * f;
    }
    LONG Int16(ULONG k, ULONG f, ULONG c) const {
        return static_cast<LONG>(Numerator(k, f, c) / 65536);
    }
    float Value(ULONG k, ULONG f, ULONG c) const { return static_cast<float>(Int16(k, f, c)); }
    float Mapped(ULONG k, ULONG f, ULONG c) const {
        return static_cast<float>(Numerator(k, f, c) >> 16);
    }
    float MappedHalf(ULONG k, ULONG f, ULONG c) const {
        return static_cast<float>(Numerator(k, f, c) >> 17);
    }
    // Value(k, 0, c): with no fraction the interpolation gives the sample itself, exactly.
    float At(ULONG k, ULONG c) const {
        return static_cast<float>(Width::Sample(raw, size_t{k} * channels + c));
    }
};

// 8-bit samples are unsigned around 128 and scale by 256.
struct Width8 {
    static LONGLONG Sample(const UCHAR* raw, size_t at) { return (LONGLONG{raw[at]} - 128) * 256; }
};

struct Width16 {
    static LONGLONG Sample(const UCHAR* raw, size_t at) {
        SHORT v;
        std::memcpy(&v, raw + at * 2, 2);
        return v;
    }
};

using Sampler8 = IntegerSampler<Width8>;
using Sampler16 = IntegerSampler<Width16>;

// 24- and 32-bit sources are held as floats already scaled.
struct SamplerWide {
    const UCHAR* raw;
    ULONG channels;
    float Sample(ULONG frame, ULONG c) const {
        float v;
        std::memcpy(&v, raw + (size_t{frame} * channels + c) * 4, 4);
        return v;
    }
    float Value(ULONG k, ULONG f, ULONG c) const {
        return (Sample(k, c) * static_cast<float>(65536 - f) +
                Sample(k + 1, c) * static_cast<float>(f)) *
               kWideScale;
    }
    LONG Int16(ULONG k, ULONG f, ULONG c) const { return static_cast<LONG>(Value(k, f, c)); }
    float Mapped(ULONG k, ULONG f, ULONG c) const { return Value(k, f, c); }
    float MappedHalf(ULONG k, ULONG f, ULONG c) const { return Value(k, f, c) * 0.5f; }
};

// A stream read at its own rate from a whole frame: output i is source frame i, with no
// interpolation to do.
bool IsStraight(ULONG phase, ULONG ratio) {
    return phase == 0 && ratio == 0x10000;
}

template <typename Sampler>
concept CopiesStraight = requires(const Sampler& s) {
    s.At(0u, 0u);
};

// 16-bit stereo read at its own rate, a vector of frames at a time (4 everywhere, 16 where the
// processor has AVX-512; one at a time with Floats a plain float). On a little-endian host a frame
// read as one 32-bit word holds the left sample in its low half and the right one in its high half;
// shifting with the sign gives both samples as integers exactly, their floats are the plain path's,
// and the mean is formed by the same two operations, so every value is the same to the bit.
template <typename Ints, typename Floats>
[[gnu::always_inline]] inline void CopyStereo16Lanes(const UCHAR* raw, float* left, float* right,
                                                     float* mono, ULONG count) {
    constexpr ULONG kLanes = sizeof(Floats) / sizeof(float);
    ULONG i = 0;
    if constexpr (kLanes > 1 && std::endian::native == std::endian::little) {
        for (; i + kLanes <= count; i += kLanes) {
            Ints frames;
            std::memcpy(&frames, raw + size_t{i} * 4, sizeof(frames));
            const Floats l = __builtin_convertvector((frames << 16) >> 16, Floats);
            const Floats r = __builtin_convertvector(frames >> 16, Floats);
            const Floats m = (l + r) * 0.5f;
            std::memcpy(left + i, &l, sizeof(l));
            std::memcpy(right + i, &r, sizeof(r));
            std::memcpy(mono + i, &m, sizeof(m));
        }
    }
    for (; i < count; ++i) {
        SHORT frame[2];
        std::memcpy(frame, raw + size_t{i} * 4, sizeof(frame));
        const float l = frame[0];
        const float r = frame[1];
        left[i] = l;
        right[i] = r;
        mono[i] = (l + r) * 0.5f;
    }
}

__attribute__((target("avx512f"))) void CopyStereo16Widest(const UCHAR* raw, float* left,
                                                           float* right, float* mono, ULONG count) {
    using Ints16 = LONG __attribute__((vector_size(64)));
    CopyStereo16Lanes<Ints16, plat::vec::v16>(raw, left, right, mono, count);
}

void CopyStereo16(const UCHAR* raw, float* left, float* right, float* mono, ULONG count) {
    using Ints4 = LONG __attribute__((vector_size(16)));
    const size_t width = plat::vec::FloatWidth();
    if (width >= 16)
        CopyStereo16Widest(raw, left, right, mono, count);
    else if (width >= 4)
        CopyStereo16Lanes<Ints4, plat::vec::v4>(raw, left, right, mono, count);
    else
        CopyStereo16Lanes<LONG, float>(raw, left, right, mono, count);
}

// 16-bit 7.1 read at its own rate, eight frames at a time where the processor has 256-bit
// vectors: each frame's eight samples are widened and converted (a 16-bit integer is a float
// exactly), and the 8 x 8 block of floats is transposed so that each channel's eight frames lie
// side by side. The floats are the plain copy's, exactly. Returns the frames copied (a multiple
// of eight); the caller copies the rest. Inlined into the function built for AVX.
[[gnu::always_inline]] inline ULONG CopyEight16Lanes(const UCHAR* raw, float* const* to,
                                                     ULONG count) {
    using Shorts8 = int16_t __attribute__((vector_size(16)));
    using Ints8 = LONG __attribute__((vector_size(32)));
    using Floats8 = plat::vec::v8;
    constexpr ULONG kFrameBytes = 16;
    if constexpr (std::endian::native != std::endian::little)
        return 0;
    ULONG i = 0;
    for (; i + 8 <= count; i += 8) {
        // The loops are unrolled whole, so that the block stays in registers.
        Floats8 row[8];
#pragma GCC unroll 8
        for (ULONG f = 0; f < 8; ++f) {
            Shorts8 frame;
            std::memcpy(&frame, raw + (size_t{i} + f) * kFrameBytes, sizeof(frame));
            row[f] = __builtin_convertvector(__builtin_convertvector(frame, Ints8), Floats8);
        }
        enhance::Transpose8(row);
#pragma GCC unroll 8
        for (ULONG c = 0; c < 8; ++c)
            plat::vec::Store(to[c] + i, row[c]);
    }
    return i;
}

__attribute__((target("avx"))) ULONG CopyEight16Wide(const UCHAR* raw, float* const* to,
                                                     ULONG count) {
    return CopyEight16Lanes(raw, to, count);
}

// 16-bit 7.1 read at its own rate, four frames at a time: the four frames' 32 samples are
// transposed by shuffles so that each channel's four samples lie side by side, then widened
// and converted in vector lanes. The floats are the plain copy's, exactly. `to` holds the
// destination of each source channel.
void CopyEight16(const UCHAR* raw, float* const* to, ULONG count) {
    using Shorts8 = int16_t __attribute__((vector_size(16)));
    using Shorts4 = int16_t __attribute__((vector_size(8)));
    using Words4 = uint32_t __attribute__((vector_size(16)));
    using Ints4 = LONG __attribute__((vector_size(16)));
    using Floats4 = float __attribute__((vector_size(16)));
    constexpr ULONG kFrameBytes = 16;
    ULONG i = 0;
    // The widest frames first; four and then one at a time for the rest.
    if (plat::vec::FloatWidth() >= 8)
        i = CopyEight16Wide(raw, to, count);
    if (plat::vec::FloatWidth() >= 4 && std::endian::native == std::endian::little) {
        const auto store = [](float* out, Shorts4 samples) {
            const Floats4 v =
                __builtin_convertvector(__builtin_convertvector(samples, Ints4), Floats4);
            std::memcpy(out, &v, sizeof(v));
        };
        for (; i + 4 <= count; i += 4) {
            Shorts8 frame[4];
            std::memcpy(frame, raw + size_t{i} * kFrameBytes, sizeof(frame));
            // Channels 0 to 3 (low) and 4 to 7 (high) of two frames, alternating frame by frame:
            // each 32-bit word is then one channel's samples of the two frames.
            const auto low01 = std::bit_cast<Words4>(
                __builtin_shufflevector(frame[0], frame[1], 0, 8, 1, 9, 2, 10, 3, 11));
            const auto high01 = std::bit_cast<Words4>(
                __builtin_shufflevector(frame[0], frame[1], 4, 12, 5, 13, 6, 14, 7, 15));
            const auto low23 = std::bit_cast<Words4>(
                __builtin_shufflevector(frame[2], frame[3], 0, 8, 1, 9, 2, 10, 3, 11));
            const auto high23 = std::bit_cast<Words4>(
                __builtin_shufflevector(frame[2], frame[3], 4, 12, 5, 13, 6, 14, 7, 15));
            // Each half of these holds one channel's four frames in order.
            const Shorts8 pairs[4] = {
                std::bit_cast<Shorts8>(__builtin_shufflevector(low01, low23, 0, 4, 1, 5)),
                std::bit_cast<Shorts8>(__builtin_shufflevector(low01, low23, 2, 6, 3, 7)),
                std::bit_cast<Shorts8>(__builtin_shufflevector(high01, high23, 0, 4, 1, 5)),
                std::bit_cast<Shorts8>(__builtin_shufflevector(high01, high23, 2, 6, 3, 7)),
            };
            for (ULONG k = 0; k < 4; ++k) {
                store(to[2 * k] + i, __builtin_shufflevector(pairs[k], pairs[k], 0, 1, 2, 3));
                store(to[2 * k + 1] + i, __builtin_shufflevector(pairs[k], pairs[k], 4, 5, 6, 7));
            }
        }
    }
    for (; i < count; ++i) {
        SHORT frame[8];
        std::memcpy(frame, raw + size_t{i} * kFrameBytes, sizeof(frame));
        for (ULONG c = 0; c < 8; ++c)
            to[c][i] = frame[c];
    }
}

// One source channel read at its own rate from a whole frame: output i is source frame i.
template <typename Sampler>
void CopyChannelStraight(const Sampler& s, ULONG channel, float* out, ULONG count) {
    for (ULONG i = 0; i < count; ++i)
        out[i] = s.At(i, channel);
}

// The direct layouts that place every source channel on engine channels unchanged, as
// (source, engine) pairs; none (count 0) for the folds onto six channels, which mix channels.
struct Placements {
    ULONG count = 0;
    ULONG source[9] = {};
    ULONG engine[9] = {};
    void Add(ULONG from, LONG to, ULONG work) {
        if (to >= 0 && static_cast<ULONG>(to) < work) {
            source[count] = from;
            engine[count] = static_cast<ULONG>(to);
            ++count;
        }
    }
};

// Calls body(output index, k, f) for count outputs starting at the given phase.
template <typename Body>
void ForEachOutput(ULONG offset, ULONG count, ULONG phase, ULONG ratio, Body body) {
    ULONG pos = phase;
    for (ULONG i = 0; i < count; ++i) {
        body(offset + i, pos >> 16, pos & 0xFFFF);
        pos += ratio;
    }
}

ULONG BlockFrames(ULONG rate, ULONG mixRate) {
    return mixRate > 44100 ? static_cast<ULONG>(ULONGLONG{rate} * 256 / 48000)
                           : static_cast<ULONG>(ULONGLONG{rate} * 128 / 44100);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Work format, layout and staging.

ULONG CSoundBuffer::MixRateFor(ULONG sourceRate, bool fixed44k, ULONG outputRateCode) {
    if (sourceRate <= 11025)
        return 11025;
    if (sourceRate <= 22050)
        return 22050;
    if (sourceRate <= 44100 || fixed44k)
        return 44100;
    if (sourceRate <= 48000 || outputRateCode < 5)
        return 48000;
    if (sourceRate <= 96000 || outputRateCode < 6)
        return 96000;
    return 192000;
}

ULONG CSoundBuffer::StagingFramesFor(ULONG mixRate, ULONG maxFrequency) {
    return std::min(10 * BlockFrames(mixRate, mixRate), BlockFrames(maxFrequency, mixRate)) + 16;
}

ULONG CSoundBuffer::ComputeRatio(ULONG pitch, ULONG frequency, ULONG mixRate, ULONG maxFrequency) {
    if (mixRate == 0)
        return 0;
    // In 64 bits, so that an absurd frequency is limited rather than wrapped round.
    ULONGLONG ratio = (ULONGLONG{pitch} / 16 * frequency / mixRate) * 16;
    if (ratio / 16 * mixRate > ULONGLONG{maxFrequency} * 4096)
        ratio = (ULONGLONG{maxFrequency} * 4096 / mixRate) * 16;
    return static_cast<ULONG>(std::min<ULONGLONG>(ratio, kMaxRatio));
}

void CSoundBuffer::BuildChannelMap(ULONG channels, ULONG mask) {
    channels = std::min<ULONG>(channels, 8);
    if (mask == 0) {
        static constexpr LONG kThree[3] = {0, 1, 4};
        static constexpr LONG kFive[5] = {0, 1, 4, 2, 3};
        if (channels == 3)
            std::copy(std::begin(kThree), std::end(kThree), m_destinationMap);
        if (channels == 5)
            std::copy(std::begin(kFive), std::end(kFive), m_destinationMap);
        return;
    }
    ULONG next = 0;
    for (ULONG bit = 0; bit < 18 && next < channels; ++bit) {
        if ((mask & (1u << bit)) == 0)
            continue;
        LONG engine = -1;
        switch (1u << bit) {
            case 0x1:
                engine = 0;
                break;
            case 0x2:
                engine = 1;
                break;
            case 0x4:
                engine = 4;
                break;
            case 0x8:
                engine = 5;
                break;
            case 0x10:
            case 0x200:
                engine = 2;
                break;
            case 0x20:
            case 0x400:
                engine = 3;
                break;
            default:
                engine = -1;
                break;
        }
        m_destinationMap[next++] = engine;
    }
}

ULONG CSoundBuffer::EngineChannelsOf(ULONG channel, LONG* engine) const {
    const ULONG channels = SourceChannels();
    const ULONG work = WorkChannels();
    if (channel >= channels)
        return 0;
    if (m_directLayout == 0) {
        const LONG d = m_destinationMap[channel];
        if (d >= 0) {
            engine[0] = d;
            return 1;
        }
        engine[0] = 2;
        engine[1] = 3;
        return 2;
    }
    if (channels <= 4) {
        engine[0] = static_cast<LONG>(channel);
        return 1;
    }
    const bool folded = work == 6 && channels > 6;
    if (channels == 8 && !folded) {
        engine[0] = kEightChannelMap[channel];
        return 1;
    }
    if (channel < (folded ? 4u : 6u)) {
        engine[0] = kSixChannelMap[channel];
        return 1;
    }
    if (!folded) {
        engine[0] = 6;  // the one back channel of a seven-channel source feeds both back slots
        engine[1] = 7;
        return 2;
    }
    // Folded onto six: side and back channels share the surround pair.
    if (channels == 7 && channel != 6) {
        engine[0] = channel == 4 ? 2 : 3;
        return 1;
    }
    if (channels == 8 && channel >= 6) {
        engine[0] = channel == 6 ? 2 : 3;
        return 1;
    }
    engine[0] = 2;
    engine[1] = 3;
    return 2;
}

HRESULT CSoundBuffer::PrepareConversion() {
    const WAVEFORMATEX& source = m_sourceFormat.Format;
    const ULONG channels = source.nChannels;
    const ULONG mask = m_sourceFormat.dwChannelMask;
    const bool pcmTag = source.wFormatTag == WAVE_FORMAT_PCM;
    switch (channels) {
        case 2:
            m_directLayout = pcmTag || mask == 0 || mask == 3;
            break;
        case 4:
            m_directLayout = pcmTag || mask == 0 || mask == 0x603 || mask == 0x33;
            break;
        case 1:
        case 6:
        case 7:
        case 8:
            m_directLayout = 1;
            break;
        default:
            m_directLayout = 0;
            break;
    }
    if (m_directLayout == 0 && channels < 6)
        BuildChannelMap(channels, mask);

    const ULONG outputRateCode =
        m_engine->GetParameterBlock()->GetWord(DspParameterBlock::kOutputRateCode);
    const ULONG mixRate = MixRateFor(
        source.nSamplesPerSec, (m_is3D != 0 || m_sendWanted != 0) && source.nSamplesPerSec > 22050,
        outputRateCode);
    m_workFormat = m_sourceFormat;
    m_workFormat.Format.nSamplesPerSec = mixRate;
    m_workFormat.Format.nChannels = static_cast<WORD>(channels == 7         ? 8
                                                      : m_directLayout == 0 ? 6
                                                                            : channels);
    m_workFormat.Format.nBlockAlign =
        static_cast<WORD>(m_workFormat.Format.nChannels * source.wBitsPerSample / 8);
    m_workFormat.Format.nAvgBytesPerSec = m_workFormat.Format.nBlockAlign * mixRate;
    m_ratioDirty = 1;

    if (m_staging == nullptr) {
        const ULONG frames = StagingFramesFor(mixRate, m_engine->GetMaxSourceFrequency());
        const ULONG bytes = channels * SampleBytesInStaging() * frames;
        m_staging = static_cast<UCHAR*>(DspAlloc(bytes));
        if (m_staging == nullptr)
            return E_OUTOFMEMORY;
        std::memset(m_staging, 0, bytes);
        m_stagingBytes = bytes;
        m_stagingFrames = frames;
    }
    m_framesHeld = 0;
    return 0;
}

ULONG CSoundBuffer::SampleBytesInStaging() const {
    const ULONG bits = m_sourceFormat.Format.wBitsPerSample;
    return bits <= 16 ? bits / 8 : 4;
}

void CSoundBuffer::UnpackPcm24(UCHAR* samples, ULONG count) {
    // Backwards, so that every 3-byte sample is read before its 4-byte float overwrites it.
    for (ULONG j = count; j-- > 0;) {
        const UCHAR* in = samples + size_t{j} * 3;
        const ULONG word = (ULONG{in[0]} << 8) | (ULONG{in[1]} << 16) | (ULONG{in[2]} << 24);
        const float value = static_cast<float>(static_cast<LONG>(word)) * kWideScale;
        std::memcpy(samples + size_t{j} * 4, &value, 4);
    }
}

// ---------------------------------------------------------------------------------------------
// The common read step.

void CSoundBuffer::FillStaging(ULONG needed) {
    if (needed <= m_framesHeld)
        return;
    const ULONG channels = SourceChannels();
    const ULONG frameBytes = channels * SampleBytesInStaging();
    UCHAR* at = m_staging + size_t{m_framesHeld} * frameBytes;
    const ULONG fresh = needed - m_framesHeld;
    m_source->ReadData(at, fresh);
    const ULONG bits = m_sourceFormat.Format.wBitsPerSample;
    if (bits == 24) {
        UnpackPcm24(at, fresh * channels);
    } else if (bits == 32) {
        for (ULONG j = 0; j < fresh * channels; ++j) {
            LONG sample;
            std::memcpy(&sample, at + size_t{j} * 4, 4);
            const float value = static_cast<float>(sample) * kWideScale;
            std::memcpy(at + size_t{j} * 4, &value, 4);
        }
    }
    m_framesHeld = needed;
}

void CSoundBuffer::DropFrames(ULONG frames) {
    frames = std::min(frames, m_framesHeld);
    const ULONG frameBytes = SourceChannels() * SampleBytesInStaging();
    std::memmove(m_staging, m_staging + size_t{frames} * frameBytes,
                 size_t{m_framesHeld - frames} * frameBytes);
    m_framesHeld -= frames;
}

template <typename Emit>
void CSoundBuffer::ReadFrames(ULONG frames, const Emit& emit) {
    if (m_staging == nullptr || m_source == nullptr)
        return;
    if (m_ratioDirty != 0) {
        m_ratio = ComputeRatio(m_pitch, m_frequency, m_workFormat.Format.nSamplesPerSec,
                               m_engine->GetMaxSourceFrequency());
        m_ratioDirty = 0;
    }
    ULONG done = 0;
    while (done < frames) {
        // A read larger than the staging buffer holds is served in pieces.
        ULONG count = frames - done;
        if (m_ratio != 0) {
            const ULONGLONG room = (ULONGLONG{m_stagingFrames - 5} << 16) - m_phase;
            count = static_cast<ULONG>(std::min<ULONGLONG>(count, room / m_ratio));
        }
        const ULONG needed = static_cast<ULONG>(((ULONGLONG{m_ratio} * count + m_phase) >> 16) + 4);
        FillStaging(needed);
        emit(done, count, m_phase, m_ratio);
        const ULONGLONG pos = m_phase + ULONGLONG{m_ratio} * count;
        m_phase = static_cast<ULONG>(pos & 0xFFFF);
        DropFrames(static_cast<ULONG>(pos >> 16));
        done += count;
    }
}

// ---------------------------------------------------------------------------------------------
// Routines by layout.

template <typename Sampler>
void CSoundBuffer::ConvertMono(float* out, ULONG frames) {
    ReadFrames(frames, [&](ULONG offset, ULONG count, ULONG phase, ULONG ratio) {
        const Sampler s{m_staging, 1};
        if constexpr (CopiesStraight<Sampler>) {
            if (IsStraight(phase, ratio)) {
                for (ULONG i = 0; i < count; ++i)
                    out[offset + i] = s.At(i, 0);
                return;
            }
        }
        ForEachOutput(offset, count, phase, ratio,
                      [&](ULONG i, ULONG k, ULONG f) { out[i] = s.Value(k, f, 0); });
    });
}

template <typename Sampler>
void CSoundBuffer::ConvertStereo(float* mono, float* left, float* right, ULONG frames) {
    ReadFrames(frames, [&](ULONG offset, ULONG count, ULONG phase, ULONG ratio) {
        const Sampler s{m_staging, 2};
        if constexpr (std::is_same_v<Sampler, Sampler16>) {
            if (IsStraight(phase, ratio)) {
                CopyStereo16(m_staging, left + offset, right + offset, mono + offset, count);
                return;
            }
        }
        if constexpr (CopiesStraight<Sampler>) {
            if (IsStraight(phase, ratio)) {
                for (ULONG i = 0; i < count; ++i) {
                    const float l = s.At(i, 0);
                    const float r = s.At(i, 1);
                    left[offset + i] = l;
                    right[offset + i] = r;
                    mono[offset + i] = (l + r) * 0.5f;
                }
                return;
            }
        }
        ForEachOutput(offset, count, phase, ratio, [&](ULONG i, ULONG k, ULONG f) {
            const float l = s.Value(k, f, 0);
            const float r = s.Value(k, f, 1);
            left[i] = l;
            right[i] = r;
            mono[i] = (l + r) * 0.5f;
        });
    });
}

template <typename Sampler>
void CSoundBuffer::ConvertStereoToMono16(SHORT* out, ULONG frames) {
    ReadFrames(frames, [&](ULONG offset, ULONG count, ULONG phase, ULONG ratio) {
        const Sampler s{m_staging, 2};
        ForEachOutput(offset, count, phase, ratio, [&](ULONG i, ULONG k, ULONG f) {
            out[i] = static_cast<SHORT>((s.Int16(k, f, 0) + s.Int16(k, f, 1)) / 2);
        });
    });
}

template <typename Sampler>
void CSoundBuffer::ConvertDirect(float* const* channels, ULONG frames, Layout layout) {
    const ULONG sourceChannels = SourceChannels();
    const ULONG work = WorkChannels();
    // The seven- and eight-channel layouts fold onto six channels or spread onto eight, and
    // write nothing into any other work format.
    if ((layout == Layout::k71) && work != 6 && work != 8) {
        ReadFrames(frames, [](ULONG, ULONG, ULONG, ULONG) {});
        return;
    }
    auto put = [&](LONG engine, ULONG i, float value) {
        if (engine >= 0 && static_cast<ULONG>(engine) < work)
            channels[engine][i] = value;
    };
    // Where each source channel lands when none is folded, for the straight copy; the same
    // places as the per-frame routine below.
    Placements placements;
    if (layout == Layout::kQuad) {
        for (ULONG c = 0; c < 4; ++c)
            placements.Add(c, static_cast<LONG>(c), work);
    } else if (layout == Layout::k51 || (work == 8 && sourceChannels == 7)) {
        for (ULONG c = 0; c < 6; ++c)
            placements.Add(c, kSixChannelMap[c], work);
        if (layout == Layout::k71) {
            placements.Add(6, 6, work);
            placements.Add(6, 7, work);
        }
    } else if (work == 8) {
        for (ULONG c = 0; c < 8; ++c)
            placements.Add(c, kEightChannelMap[c], work);
    }
    ReadFrames(frames, [&](ULONG offset, ULONG count, ULONG phase, ULONG ratio) {
        const Sampler s{m_staging, sourceChannels};
        if constexpr (std::is_same_v<Sampler, Sampler16>) {
            if (IsStraight(phase, ratio) && sourceChannels == 8 && placements.count == 8) {
                float* to[8] = {};
                for (ULONG p = 0; p < placements.count; ++p)
                    to[placements.source[p]] = channels[placements.engine[p]] + offset;
                if (std::find(to, to + 8, nullptr) == to + 8) {
                    CopyEight16(m_staging, to, count);
                    return;
                }
            }
        }
        if constexpr (CopiesStraight<Sampler>) {
            if (IsStraight(phase, ratio) && placements.count != 0) {
                for (ULONG p = 0; p < placements.count; ++p)
                    CopyChannelStraight(s, placements.source[p],
                                        channels[placements.engine[p]] + offset, count);
                return;
            }
        }
        ForEachOutput(offset, count, phase, ratio, [&](ULONG i, ULONG k, ULONG f) {
            float v[8];
            for (ULONG c = 0; c < sourceChannels; ++c)
                v[c] = s.Value(k, f, c);
            if (layout == Layout::kQuad) {
                for (ULONG c = 0; c < 4; ++c)
                    put(static_cast<LONG>(c), i, v[c]);
            } else if (layout == Layout::k51) {
                for (ULONG c = 0; c < 6; ++c)
                    put(kSixChannelMap[c], i, v[c]);
            } else if (work == 8 && sourceChannels == 7) {
                for (ULONG c = 0; c < 6; ++c)
                    put(kSixChannelMap[c], i, v[c]);
                put(6, i, v[6]);
                put(7, i, v[6]);
            } else if (work == 8) {
                for (ULONG c = 0; c < 8; ++c)
                    put(kEightChannelMap[c], i, v[c]);
            } else {
                for (ULONG c = 0; c < 4; ++c)
                    put(kSixChannelMap[c], i, v[c]);
                if (sourceChannels == 7) {
                    put(2, i, kFoldSide * v[4] + (kFoldNear + kFoldFar) * v[6]);
                    put(3, i, kFoldSide * v[5] + (kFoldNear + kFoldFar) * v[6]);
                } else {
                    put(2, i, kFoldSide * v[6] + kFoldNear * v[4] + kFoldFar * v[5]);
                    put(3, i, kFoldSide * v[7] + kFoldNear * v[5] + kFoldFar * v[4]);
                }
            }
        });
    });
}

template <typename Sampler>
void CSoundBuffer::ConvertMapped(float* const* channels, ULONG frames) {
    const ULONG sourceChannels = SourceChannels();
    const ULONG work = WorkChannels();
    ReadFrames(frames, [&](ULONG offset, ULONG count, ULONG phase, ULONG ratio) {
        const Sampler s{m_staging, sourceChannels};
        ForEachOutput(offset, count, phase, ratio, [&](ULONG i, ULONG k, ULONG f) {
            for (ULONG c = 0; c < sourceChannels; ++c) {
                const LONG d = m_destinationMap[c];
                if (d >= 0) {
                    if (static_cast<ULONG>(d) < work)
                        channels[d][i] = s.Mapped(k, f, c);
                } else if (work > 3) {
                    const float half = s.MappedHalf(k, f, c);
                    channels[2][i] = half;
                    channels[3][i] = half;
                }
            }
        });
    });
}

NTSTATUS CSoundBuffer::ReadMono8(float* out) {
    ConvertMono<Sampler8>(out, m_framesRequested);
    return 0;
}

NTSTATUS CSoundBuffer::ReadMono16(float* out) {
    ConvertMono<Sampler16>(out, m_framesRequested);
    return 0;
}

NTSTATUS CSoundBuffer::ReadStereo8ToMono16(SHORT* out) {
    ConvertStereoToMono16<Sampler8>(out, m_framesRequested);
    return 0;
}

NTSTATUS CSoundBuffer::ReadStereo8(float* mono, float* left, float* right) {
    ConvertStereo<Sampler8>(mono, left, right, m_framesRequested);
    return 0;
}

NTSTATUS CSoundBuffer::ReadStereo16ToMono16(SHORT* out) {
    ConvertStereoToMono16<Sampler16>(out, m_framesRequested);
    return 0;
}

NTSTATUS CSoundBuffer::ReadStereo16(float* mono, float* left, float* right) {
    ConvertStereo<Sampler16>(mono, left, right, m_framesRequested);
    return 0;
}

NTSTATUS CSoundBuffer::ReadQuad16(float* const* channels, ULONG frames) {
    ConvertDirect<Sampler16>(channels, frames, Layout::kQuad);
    return 0;
}

NTSTATUS CSoundBuffer::Read51_16(float* const* channels, ULONG frames) {
    ConvertDirect<Sampler16>(channels, frames, Layout::k51);
    return 0;
}

NTSTATUS CSoundBuffer::Read71_16(float* const* channels, ULONG frames) {
    ConvertDirect<Sampler16>(channels, frames, Layout::k71);
    return 0;
}

NTSTATUS CSoundBuffer::ReadMapped16(float* const* channels, ULONG frames) {
    ConvertMapped<Sampler16>(channels, frames);
    return 0;
}

// 24-bit samples are floats by the time they are interpolated, so both wide widths share one
// path; the flag only matters when the staging buffer is filled.
void CSoundBuffer::ReadMonoWide(float* out, ULONG) {
    ConvertMono<SamplerWide>(out, m_framesRequested);
}

void CSoundBuffer::ReadStereoWide(float* mono, float* left, float* right, ULONG) {
    ConvertStereo<SamplerWide>(mono, left, right, m_framesRequested);
}

void CSoundBuffer::ReadQuadWide(float* const* channels, ULONG frames, ULONG) {
    ConvertDirect<SamplerWide>(channels, frames, Layout::kQuad);
}

void CSoundBuffer::Read51Wide(float* const* channels, ULONG frames, ULONG) {
    ConvertDirect<SamplerWide>(channels, frames, Layout::k51);
}

void CSoundBuffer::Read71Wide(float* const* channels, ULONG frames, ULONG) {
    ConvertDirect<SamplerWide>(channels, frames, Layout::k71);
}

void CSoundBuffer::ReadMappedWide(float* const* channels, ULONG frames, ULONG) {
    ConvertMapped<SamplerWide>(channels, frames);
}

NTSTATUS CSoundBuffer::ClearChannel(float* buffer, ULONG frames, ULONG offset) {
    if (buffer != nullptr)
        std::fill(buffer + offset, buffer + offset + frames, 0.0f);
    return 0;
}

NTSTATUS CSoundBuffer::DeinterleaveStereo16(const SHORT* source, ULONG samplesPerFrame, float* left,
                                            float* right, ULONG frames, ULONG offset) {
    if (source == nullptr || samplesPerFrame < 2)
        return 0;
    for (ULONG i = 0; i < frames; ++i) {
        left[offset + i] = static_cast<float>(source[size_t{i} * samplesPerFrame]);
        right[offset + i] = static_cast<float>(source[size_t{i} * samplesPerFrame + 1]);
    }
    return 0;
}

NTSTATUS CSoundBuffer::AllocateDownmix() {
    if (SourceChannels() < 3 || m_downmix != nullptr)
        return 1;
    m_downmix = static_cast<float*>(DspAlloc(128 * sizeof(float)));
    if (m_downmix == nullptr)
        return 0;
    std::fill(m_downmix, m_downmix + 128, 0.0f);
    return 1;
}

void CSoundBuffer::DownmixForSend(float* const* channels, ULONG frames) {
    if (m_downmix == nullptr || channels == nullptr)
        return;
    const ULONG sourceChannels = SourceChannels();
    const ULONG work = WorkChannels();
    // The engine channels summed (the low-frequency channel never) and the scale, by layout.
    static constexpr ULONG kQuad[] = {0, 1, 2, 3};
    static constexpr ULONG kSix[] = {0, 1, 2, 3, 4};
    static constexpr ULONG kSeven[] = {0, 1, 2, 3, 4, 6};
    static constexpr ULONG kEight[] = {0, 1, 2, 3, 4, 6, 7};
    const ULONG* sum = nullptr;
    ULONG count = 0;
    float scale = 0.25f;
    if (sourceChannels == 4) {
        sum = kQuad;
        count = 4;
        scale = 0.5f;
    } else if (sourceChannels == 6) {
        sum = kSix;
        count = 5;
    } else if (sourceChannels == 7 && work == 8) {
        sum = kSeven;
        count = 6;
    } else if (sourceChannels == 8 && work == 8) {
        sum = kEight;
        count = 7;
    } else {
        return;  // other layouts leave the send silent
    }
    frames = std::min<ULONG>(frames, 128);
    for (ULONG i = 0; i < frames; ++i) {
        float total = 0.0f;
        for (ULONG k = 0; k < count; ++k)
            total += channels[sum[k]][i];
        m_downmix[i] = total * scale;
    }
}

NTSTATUS CSoundBuffer::RenderSend(float* const* channels) {
    if (m_voiceSource == nullptr || channels == nullptr)
        return 0;
    if (m_reverbParameters != nullptr)
        m_reverbParameters->Apply();
    // The send takes the mono signal: the first output of a one- or two-channel read (the mono
    // mix of a stereo one), else the down-mix of the channels.
    float* mono = channels[0];
    if (SourceChannels() >= 3) {
        DownmixForSend(channels, m_framesRequested);
        mono = m_downmix;
    }
    if (mono != nullptr)
        m_voiceSource->Render(mono, mono, std::min<ULONG>(m_framesRequested, 128));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The two reads of the data source.

NTSTATUS CSoundBuffer::ReadData(PVOID channels, ULONG frames) {
    if (channels == nullptr)
        return 0;
    m_framesRequested = frames;
    const ULONG bits = m_sourceFormat.Format.wBitsPerSample;
    const ULONG wide24 = bits == 24 ? 1 : 0;
    const ULONG sourceChannels = SourceChannels();
    auto* table = static_cast<float* const*>(channels);
    float* monoTable[1] = {static_cast<float*>(channels)};
    if (sourceChannels == 1) {
        table = monoTable;
        auto* out = static_cast<float*>(channels);
        if (bits == 8) {
            ReadMono8(out);
        } else if (bits == 16) {
            ReadMono16(out);
        } else {
            ReadMonoWide(out, wide24);
        }
    } else if (m_directLayout == 0) {
        if (bits == 16) {
            ReadMapped16(table, frames);
        } else {
            ReadMappedWide(table, frames, wide24);
        }
    } else if (sourceChannels == 4 || sourceChannels >= 6) {
        const Layout layout = sourceChannels == 4   ? Layout::kQuad
                              : sourceChannels == 6 ? Layout::k51
                                                    : Layout::k71;
        if (bits == 16) {
            DispatchDirect(table, frames, layout);
        } else {
            if (layout == Layout::kQuad)
                ReadQuadWide(table, frames, wide24);
            if (layout == Layout::k51)
                Read51Wide(table, frames, wide24);
            if (layout == Layout::k71)
                Read71Wide(table, frames, wide24);
        }
    }
    // Direct two-channel sources are read through ReadStereo.
    RenderSend(table);
    return 0;
}

void CSoundBuffer::DispatchDirect(float* const* channels, ULONG frames, Layout layout) {
    if (layout == Layout::kQuad)
        ReadQuad16(channels, frames);
    if (layout == Layout::k51)
        Read51_16(channels, frames);
    if (layout == Layout::k71)
        Read71_16(channels, frames);
}

NTSTATUS CSoundBuffer::ReadStereo(float* mono, float* left, float* right, ULONG frames) {
    if (mono == nullptr || left == nullptr || right == nullptr)
        return 0;
    m_framesRequested = frames;
    const ULONG bits = m_sourceFormat.Format.wBitsPerSample;
    if (bits == 8) {
        ReadStereo8(mono, left, right);
    } else if (bits == 16) {
        ReadStereo16(mono, left, right);
    } else {
        ReadStereoWide(mono, left, right, bits == 24 ? 1 : 0);
    }
    float* first[1] = {mono};
    RenderSend(first);
    return 0;
}
