#include "driver/effects/enhance/pitch_shifter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "driver/effects/enhance/float_lanes.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"

namespace {

// 65536 x 2^(key/12) for keys -12 .. +12.
constexpr ULONG kKeySteps[25] = {32768, 34717, 36781,  38968,  41285,  43740,  46341, 49097, 52016,
                                 55109, 58386, 61858,  65536,  69433,  73562,  77936, 82570, 87480,
                                 92682, 98193, 104032, 110218, 116772, 123716, 131072};

constexpr LONG kCarried = 2;

LONG ClampKey(LONG key) {
    return std::clamp<LONG>(key, CPitchShifter::kMinKey, CPitchShifter::kMaxKey);
}

SHORT Saturate(float x) {
    if (x > 32767.0f)
        return 32767;
    if (x < -32768.0f)
        return -32768;
    return static_cast<SHORT>(x);  // toward zero
}

// The integer part of a 16.16 position as the signed 16-bit index it stands for.
LONG IndexOf(ULONG position) {
    return static_cast<SHORT>(static_cast<USHORT>(position >> 16));
}

}  // namespace

CPitchShifter::CPitchShifter(CEngineContext* engine) : m_engine(engine) {}

ULONG CPitchShifter::StepForKey(LONG key) {
    return kKeySteps[ClampKey(key) - kMinKey];
}

LONG CPitchShifter::Init(LONG channels, LONG blockCapacity, LONG longSplice) {
    if (channels != 2 && channels != 4 && channels != 6 && channels != 8)
        return 0;
    if (m_initialised != 0)
        return 1;
    // The resampling position's index is 16-bit; no owner needs more than a few hundred.
    if (blockCapacity < 2 || blockCapacity > 4096)
        return 0;
    m_minSplice = longSplice == 1 ? 500 : 300;
    m_maxSplice = longSplice == 1 ? kLongestSplice : 450;
    m_channels = channels;
    m_blockCapacity = blockCapacity;
    m_resampledCapacity = 2 * (m_maxSplice + blockCapacity);
    m_outputCapacity = 2 * m_resampledCapacity;
    const LONG perChannel = 3 * m_resampledCapacity + blockCapacity + kCarried;
    m_allocationLength = perChannel * channels;
    const size_t bytes = sizeof(SHORT) * static_cast<size_t>(m_allocationLength);
    m_samples = static_cast<SHORT*>(DspAlloc(bytes));
    if (m_samples == nullptr)
        return 0;
    const size_t positions = 2 * static_cast<size_t>(blockCapacity) + 2;
    auto* plan = static_cast<ULONG*>(DspAlloc(3 * positions * sizeof(ULONG)));
    if (plan == nullptr) {
        DspFree(m_samples);
        m_samples = nullptr;
        return 0;
    }
    m_positionIndex = reinterpret_cast<LONG*>(plan);
    m_positionWeights = plan + positions;
    m_positionOdd = plan + 2 * positions;
    std::memset(m_samples, 0, bytes);
    for (LONG c = 0; c < channels; ++c) {
        SHORT* base = m_samples + static_cast<size_t>(c) * static_cast<size_t>(perChannel);
        m_input[c] = base + kCarried;
        m_resampled[c] = m_input[c] + blockCapacity;
        m_queue[c] = m_resampled[c] + m_resampledCapacity;
    }
    m_initialised = 1;
    m_position = 0;
    m_inputCount = 0;
    m_resampledCount = 0;
    m_resampledStart = 0;
    m_queueStart = 0;
    m_queued = m_resampledCapacity;  // zeros: the latency
    m_untilSplice = 0;
    m_currentKey = 0;
    m_lastSplice = 600;
    m_step = 65536;
    m_timeScale = 32768;
    if (m_engine != nullptr && m_engine->GetParameterBlock() != nullptr)
        m_requestedKey.store(
            ClampKey(m_engine->GetParameterBlock()->GetLong(DspParameterBlock::kKeyShift)),
            std::memory_order_relaxed);
    return 1;
}

void CPitchShifter::SetKey(LONG semitones) {
    m_requestedKey.store(ClampKey(semitones), std::memory_order_relaxed);
}

void CPitchShifter::FreeBuffers() {
    DspFreeAndClear(m_samples);
    DspFreeAndClear(m_positionIndex);
    m_positionWeights = m_positionOdd = nullptr;
    std::fill(std::begin(m_input), std::end(m_input), nullptr);
    std::fill(std::begin(m_resampled), std::end(m_resampled), nullptr);
    std::fill(std::begin(m_queue), std::end(m_queue), nullptr);
    m_initialised = 0;
}

LONG CPitchShifter::Process(float* const* channels, LONG frames) {
    if (m_initialised == 0 || channels == nullptr || frames <= 0)
        return frames;
    const LONG n = std::min(frames, m_blockCapacity);
    UpdateKey();
    ConvertIn(channels, n);
    Resample(n);
    TimeScale();
    ConvertOut(channels, n);
    return frames;
}

LONG CPitchShifter::ProcessInt16(SHORT* const* channels, LONG frames) {
    if (m_initialised == 0 || channels == nullptr || frames <= 0)
        return frames;
    const LONG n = std::min(frames, m_blockCapacity);
    UpdateKey();
    CopyIn(channels, n);
    Resample(n);
    TimeScale();
    ConvertOutInt16(channels, n);
    return frames;
}

void CPitchShifter::UpdateKey() {
    const LONG requested = m_requestedKey.load(std::memory_order_relaxed);
    if (requested == m_currentKey)
        return;
    m_currentKey = requested;
    m_step = StepForKey(m_currentKey);
    m_timeScale = static_cast<LONG>(0x80000000u / m_step);
}

void CPitchShifter::ConvertIn(float* const* channels, LONG n) {
    using enhance::FloatLanes;
    using IntLanes = int __attribute__((vector_size(16)));
    const FloatLanes high = {32767.0f, 32767.0f, 32767.0f, 32767.0f};
    const FloatLanes low = {-32768.0f, -32768.0f, -32768.0f, -32768.0f};
    // Limited first, then cut toward zero: the same as Saturate for every number (a NaN, which
    // Saturate's cut turns into 0, is made 0 first so that the packing cannot saturate it).
    const auto limited = [&](const float* at) {
        FloatLanes x;
        __builtin_memcpy(&x, at, sizeof x);
#if defined(__SSE2__)
        // The operand order keeps a NaN: min(high, x) is x > high ? high : x.
        x = _mm_min_ps(high, x);
        x = _mm_max_ps(low, x);
#else
        x = x > high ? high : x;
        x = x < low ? low : x;
#endif
        x = x == x ? x : FloatLanes{};
        return __builtin_convertvector(x, IntLanes);
    };
    for (LONG c = 0; c < m_channels; ++c) {
        const float* in = channels[c];
        SHORT* out = m_input[c];
        LONG i = 0;
#if defined(__SSE2__)
        // Eight at a time, packed into words in one step (every value is already in range).
        for (; i + 8 <= n; i += 8) {
            const __m128i words = _mm_packs_epi32(reinterpret_cast<__m128i>(limited(in + i)),
                                                  reinterpret_cast<__m128i>(limited(in + i + 4)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), words);
        }
#endif
        for (; i + 4 <= n; i += 4) {
            const IntLanes q = limited(in + i);
            for (LONG j = 0; j < 4; ++j)
                out[i + j] = static_cast<SHORT>(q[j]);
        }
        for (; i < n; ++i)
            out[i] = Saturate(in[i]);
    }
    m_inputCount = n;
}

void CPitchShifter::CopyIn(SHORT* const* channels, LONG n) {
    for (LONG c = 0; c < m_channels; ++c)
        std::memcpy(m_input[c], channels[c], sizeof(SHORT) * static_cast<size_t>(n));
    m_inputCount = n;
}

LONG CPitchShifter::PlanPositions(LONG n) {
    // From the carried samples on (the index starts at -1 or 0) to the last pair of the block:
    // at most 2 n + 2 positions, as the step is at least a half.
    LONG count = 0;
    for (LONG i = IndexOf(m_position); i < n - 1; i = IndexOf(m_position)) {
        const ULONG f = m_position & 0xFFFF;
        const ULONG half = f >> 1;
        m_positionIndex[count] = i;
        m_positionWeights[count] = (half << 16) | ((0u - half) & 0xFFFFu);
        m_positionOdd[count] = (f & 1u) != 0 ? ~0u : 0u;
        ++count;
        m_position += m_step;
    }
    return count;
}

void CPitchShifter::ResampleChannel(LONG c, LONG at, LONG count) {
    // Linear interpolation between neighbours in 32-bit integers, (a (65536 - f) + b f) >> 16,
    // written as a 65536 + 2 (b - a) (f >> 1) + (b - a) (f & 1): the same sum, whose middle
    // term is one multiply-add of the words (a, b) and (-f / 2, f / 2). Indexes -1 and -2 read
    // the previous block's last two samples.
    const SHORT* in = m_input[c];
    SHORT* out = m_resampled[c] + at;
    const LONG* index = m_positionIndex;
    const ULONG* weights = m_positionWeights;
    const ULONG* oddMasks = m_positionOdd;
    LONG k = 0;
#if defined(__SSE2__)
    const auto pairAt = [in](LONG i) {
        int pair;
        __builtin_memcpy(&pair, in + i, sizeof pair);  // a in the low word, b in the high one
        return _mm_cvtsi32_si128(pair);
    };
    const auto mixedAt = [&](LONG k4) {
        const __m128i pairs =
            _mm_unpacklo_epi64(_mm_unpacklo_epi32(pairAt(index[k4]), pairAt(index[k4 + 1])),
                               _mm_unpacklo_epi32(pairAt(index[k4 + 2]), pairAt(index[k4 + 3])));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + k4));
        const __m128i odd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(oddMasks + k4));
        const __m128i first = _mm_slli_epi32(pairs, 16);
        const __m128i difference =
            _mm_sub_epi32(_mm_srai_epi32(pairs, 16), _mm_srai_epi32(first, 16));
        const __m128i half = _mm_madd_epi16(pairs, w);
        // Wrapping 32-bit sums: the terms may pass 2^31, the total never does.
        __m128i mixed = _mm_add_epi32(first, _mm_add_epi32(half, half));
        mixed = _mm_add_epi32(mixed, _mm_and_si128(difference, odd));
        return _mm_srai_epi32(mixed, 16);
    };
    for (; k + 8 <= count; k += 8) {
        // Each result lies between its neighbours, so the packing never saturates.
        const __m128i words = _mm_packs_epi32(mixedAt(k), mixedAt(k + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), words);
    }
#endif
    for (; k < count; ++k) {
        const LONG i = index[k];
        const auto f = static_cast<LONG>((weights[k] >> 16) * 2 + (oddMasks[k] & 1));
        const LONG mixed = in[i] * (65536 - f) + in[i + 1] * f;
        out[k] = static_cast<SHORT>(mixed >> 16);
    }
}

void CPitchShifter::Resample(LONG n) {
    // A block adds at most 2 n + 2 samples; the kept samples move to the front only when they
    // would not fit behind their start.
    if (m_resampledStart + m_resampledCount + 2 * n + 2 > m_resampledCapacity) {
        for (LONG c = 0; c < m_channels; ++c)
            std::memmove(m_resampled[c], m_resampled[c] + m_resampledStart,
                         sizeof(SHORT) * static_cast<size_t>(m_resampledCount));
        m_resampledStart = 0;
    }
    const LONG positions = PlanPositions(n);
    // A full buffer (only after the output queue has overflowed) drops the positions past its
    // end.
    const LONG at = m_resampledStart + m_resampledCount;
    const LONG room = std::max<LONG>(
        0, std::min(m_resampledCapacity - m_resampledCount, m_resampledCapacity - at));
    const LONG count = std::min(positions, room);
    for (LONG c = 0; c < m_channels; ++c)
        ResampleChannel(c, at, count);
    m_resampledCount += count;
    for (LONG c = 0; c < m_channels; ++c) {
        m_input[c][-2] = m_input[c][n - 2];
        m_input[c][-1] = m_input[c][n - 1];
    }
    m_position -= static_cast<ULONG>(n) << 16;
}

void CPitchShifter::MakeQueueRoom(LONG count) {
    // The queue's samples move to the front only when `count` more would not fit behind them.
    if (m_queueStart + m_queued + count <= m_outputCapacity)
        return;
    for (LONG c = 0; c < m_channels; ++c)
        std::memmove(m_queue[c], m_queue[c] + m_queueStart,
                     sizeof(SHORT) * static_cast<size_t>(m_queued));
    m_queueStart = 0;
}

void CPitchShifter::Enqueue(LONG from, LONG count) {
    count = std::min(count, FreeSpace());
    if (count <= 0)
        return;
    MakeQueueRoom(count);
    for (LONG c = 0; c < m_channels; ++c)
        std::memcpy(m_queue[c] + m_queueStart + m_queued, m_resampled[c] + m_resampledStart + from,
                    sizeof(SHORT) * static_cast<size_t>(count));
    m_queued += count;
}

void CPitchShifter::EnqueueCrossFade(LONG fadeOut, LONG fadeIn, LONG count, LONG length) {
    // From the segment at fadeOut to the one at fadeIn over `length` samples, of which the
    // first `count` are written.
    count = std::min(count, FreeSpace());
    if (count <= 0)
        return;
    MakeQueueRoom(count);
    const LONG span = length - 1;
    for (LONG c = 0; c < m_channels; ++c) {
        const SHORT* out = m_resampled[c] + m_resampledStart + fadeOut;
        const SHORT* in = m_resampled[c] + m_resampledStart + fadeIn;
        SHORT* queue = m_queue[c] + m_queueStart + m_queued;
        // The sums are whole numbers below 2^26 and the span is below 2^10: their quotient cut
        // toward zero is the integer quotient when it is made with the reciprocal raised by
        // 2^-40, which lifts an exact quotient off the whole number below it and adds less than
        // 2^-24 (the quotient is below 2^15), far short of the next whole number, at least
        // 1 / span away.
        const double reciprocal = 1.0 / static_cast<double>(span) * (1.0 + 0x1p-40);
        for (LONG j = 0; j < count; ++j) {
            const double mixed =
                static_cast<double>(out[j]) * (span - j) + static_cast<double>(in[j]) * j;
            queue[j] = static_cast<SHORT>(static_cast<LONG>(mixed * reciprocal));
        }
    }
    m_queued += count;
}

namespace {

// sum of r[t] r[t + lag] for t < count, exactly.
int64_t CrossSum(const SHORT* r, LONG lag, LONG count) {
    int64_t sum = 0;
    LONG t = 0;
#if defined(__SSE2__)
    // Each multiply-add gives a[t] b[t] + a[t+1] b[t+1] in a 32-bit lane, split into its high
    // and low halves, which add up without overflow over any splice. The one sum that does not
    // fit, 2^31 (all four words -32768), wraps to -2^31, which no other sum gives: it is
    // counted and made good at the end.
    const __m128i lowHalf = _mm_set1_epi32(0xFFFF);
    const __m128i wrapped = _mm_set1_epi32(INT32_MIN);
    __m128i highs = _mm_setzero_si128();
    __m128i lows = _mm_setzero_si128();
    __m128i wraps = _mm_setzero_si128();
    for (; t + 8 <= count; t += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + t));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + t + lag));
        const __m128i products = _mm_madd_epi16(a, b);
        highs = _mm_add_epi32(highs, _mm_srai_epi32(products, 16));
        lows = _mm_add_epi32(lows, _mm_and_si128(products, lowHalf));
        wraps = _mm_sub_epi32(wraps, _mm_cmpeq_epi32(products, wrapped));
    }
    alignas(16) int32_t h[4], l[4], w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(h), highs);
    _mm_store_si128(reinterpret_cast<__m128i*>(l), lows);
    _mm_store_si128(reinterpret_cast<__m128i*>(w), wraps);
    for (int j = 0; j < 4; ++j)
        sum += int64_t{h[j]} * 65536 + l[j] + int64_t{w[j]} * (int64_t{1} << 32);
#endif
    for (; t < count; ++t)
        sum += int64_t{r[t]} * r[t + lag];
    return sum;
}

}  // namespace

LONG CPitchShifter::FindPeriod(LONG at) {
    // The length whose shifted copy differs least from the signal, per sample, on channel 0:
    // the sum of (r[t] - r[t + length])^2 over t < length is the energy of the first
    // 2 length samples less twice their cross sum at that lag, all whole numbers below 2^42,
    // added exactly.
    const SHORT* r = m_resampled[0] + m_resampledStart + at;
    int64_t energy = 0;  // of r[0 .. 2 length)
    LONG counted = 0;
    LONG best = m_minSplice;
    float bestDistance = 0.0f;
    for (LONG length = m_minSplice; length <= m_maxSplice; length += 2) {
        for (; counted < 2 * length; ++counted)
            energy += int64_t{r[counted]} * r[counted];
        const int64_t sum = energy - 2 * CrossSum(r, length, length);
        const float distance = static_cast<float>(sum) / static_cast<float>(length);
        if (length == m_minSplice || distance < bestDistance) {
            bestDistance = distance;
            best = length;
        }
    }
    return best;
}

void CPitchShifter::TimeScale() {
    const LONG m = m_resampledCount;
    LONG u = 0;
    if (m_currentKey == 0) {
        u = std::min(FreeSpace(), m);
        Enqueue(0, u);
    } else {
        for (;;) {
            if (m - u < 2 * m_maxSplice && (m - u == 0 || m_untilSplice == 0))
                break;
            if (m_untilSplice == 0) {
                const LONG p = FindPeriod(u);
                m_lastSplice = p;
                if (m_currentKey > 0) {
                    // Lengthen: the segment is played, then faded from what follows it back
                    // into itself, so it sounds twice.
                    m_copyLength = m_timeScale * p / (32768 - m_timeScale);
                    Enqueue(u, p);
                    EnqueueCrossFade(u + p, u, p, p);
                } else {
                    // Shorten: faded from the segment into the one after it, which is then
                    // skipped, so one segment is left out.
                    m_copyLength = p * 32768 / (m_timeScale - 32768);
                    EnqueueCrossFade(u, u + p, p, p);
                    u += p;
                }
                u += p;
                m_untilSplice = m_copyLength - p;
            }
            const LONG k = std::min(m - u, m_untilSplice);
            Enqueue(u, k);
            m_untilSplice -= k;
            u += k;
        }
    }
    // What was taken is left behind the start; Resample moves the rest forward when it must.
    m_resampledCount = m - u;
    m_resampledStart = m_resampledCount == 0 ? 0 : m_resampledStart + u;
}

void CPitchShifter::Dequeue(LONG n) {
    const LONG dropped = std::min(n, m_queued);
    m_queued -= dropped;
    m_queueStart = m_queued == 0 ? 0 : m_queueStart + dropped;
}

void CPitchShifter::ConvertOut(float* const* channels, LONG n) {
    const LONG count = std::min(m_queued, n);
    for (LONG c = 0; c < m_channels; ++c) {
        float* out = channels[c];
        const SHORT* queue = m_queue[c] + m_queueStart;
        for (LONG i = 0; i < count; ++i)
            out[i] = static_cast<float>(queue[i]);
        if (count > 0)
            out[0] += 1e-12f;  // keeps denormals out of the stages after it
        // A queue that ran short holds the sample standing there.
        for (LONG i = count + 1; i < n; ++i)
            out[i] = out[count];
    }
    Dequeue(n);
}

void CPitchShifter::ConvertOutInt16(SHORT* const* channels, LONG n) {
    const LONG count = std::min(m_queued, n);
    for (LONG c = 0; c < m_channels; ++c) {
        SHORT* out = channels[c];
        std::memcpy(out, m_queue[c] + m_queueStart, sizeof(SHORT) * static_cast<size_t>(count));
        for (LONG i = count + 1; i < n; ++i)
            out[i] = out[count];
    }
    Dequeue(n);
}
