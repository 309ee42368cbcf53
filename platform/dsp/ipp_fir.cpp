#include "platform/dsp/ipp_fir.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <new>

// The multi-rate filter keeps, per output phase r (0 .. up - 1), the taps h[r + up * j] in
// reverse order, so that every output is one forward dot product over the most recent inputs.
// The input history is a doubled ring (each sample written twice, H apart) so that any window of
// up to H inputs is contiguous. Times are kept on the up-sampled grid: t is the index of the next
// output there, base the index of the next input; both are moved back by one iteration's span
// after every iteration, so they stay small.
struct IppsFIRState_32f {
    int tapsLen;
    int upFactor;
    int downFactor;
    int upPhase;
    int phaseLen;  // taps per output phase
    int historyLen;
    int writeIndex;
    long long t;
    long long base;
    Ipp32f* phaseTaps;  // upFactor rows of phaseLen
    Ipp32f* history;    // 2 * historyLen
};

namespace {

constexpr size_t kAlign = 64;

size_t AlignUp(size_t n) {
    return (n + kAlign - 1) / kAlign * kAlign;
}

int PhaseLength(int tapsLen, int upFactor) {
    return (tapsLen + upFactor - 1) / upFactor;
}

// Inputs the ring must keep: a whole phase behind the oldest input an iteration's outputs use.
int HistoryLength(int tapsLen, int upFactor, int downFactor) {
    return PhaseLength(tapsLen, upFactor) + downFactor;
}

size_t StateBytes(int tapsLen, int upFactor, int downFactor) {
    const size_t rows = size_t(upFactor) * size_t(PhaseLength(tapsLen, upFactor));
    const size_t history = 2 * size_t(HistoryLength(tapsLen, upFactor, downFactor));
    // The slack lets the state start at the next aligned address of any buffer.
    return kAlign + AlignUp(sizeof(IppsFIRState_32f)) + AlignUp(rows * sizeof(Ipp32f)) +
           AlignUp(history * sizeof(Ipp32f));
}

bool FactorsValid(int tapsLen, int upFactor, int downFactor) {
    return tapsLen > 0 && upFactor > 0 && downFactor > 0 && tapsLen <= (1 << 20) &&
           upFactor <= 1024 && downFactor <= 1024;
}

long long FloorDiv(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

void Push(IppsFIRState_32f* s, Ipp32f x) {
    s->history[s->writeIndex] = x;
    s->history[s->writeIndex + s->historyLen] = x;
    if (++s->writeIndex == s->historyLen)
        s->writeIndex = 0;
}

// Eight running sums (sum k adds the products i = k mod 8 in turn, the products past the last
// whole eight go to sum 0), kept in two vector registers without reordering one sum.
Ipp32f Dot(const Ipp32f* a, const Ipp32f* b, int n) {
    __m128 low = _mm_setzero_ps(), high = _mm_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        low = _mm_add_ps(low, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
        high = _mm_add_ps(high, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
    }
    alignas(16) Ipp32f acc[8];
    _mm_store_ps(acc, low);
    _mm_store_ps(acc + 4, high);
    for (; i < n; ++i)
        acc[0] += a[i] * b[i];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// Four outputs of one row whose windows lie `stride` apart, each summed as Dot sums it: the
// taps are read once for the four. The AVX form keeps each output's eight sums in one register
// (no fused multiply-add: every product is rounded before it is added).
// The four outputs from their eight sums each (low: sums 0-3, high: sums 4-7 of output j):
// transposed so that one register holds sum k of all four, the products past the last whole
// eight are added to sum 0 in turn, and the sums are finished in Dot's order, four at once.
inline void FinishFour(__m128 (&low)[4], __m128 (&high)[4], const Ipp32f* a, const Ipp32f* b,
                       int stride, int from, int n, Ipp32f* out, int outStride) {
    _MM_TRANSPOSE4_PS(low[0], low[1], low[2], low[3]);
    _MM_TRANSPOSE4_PS(high[0], high[1], high[2], high[3]);
    for (int i = from; i < n; ++i) {
        const __m128 window = _mm_set_ps(b[3 * stride + i], b[2 * stride + i], b[stride + i], b[i]);
        low[0] = _mm_add_ps(low[0], _mm_mul_ps(_mm_set1_ps(a[i]), window));
    }
    const __m128 result =
        _mm_add_ps(_mm_add_ps(_mm_add_ps(low[0], high[0]), _mm_add_ps(low[1], high[1])),
                   _mm_add_ps(_mm_add_ps(low[2], high[2]), _mm_add_ps(low[3], high[3])));
    if (outStride == 1) {
        _mm_storeu_ps(out, result);
        return;
    }
    alignas(16) Ipp32f four[4];
    _mm_store_ps(four, result);
    for (int j = 0; j < 4; ++j)
        out[j * outStride] = four[j];
}

void DotFour(const Ipp32f* a, const Ipp32f* b, int stride, int n, Ipp32f* out, int outStride) {
    __m128 low0 = _mm_setzero_ps(), low1 = low0, low2 = low0, low3 = low0;
    __m128 high0 = low0, high1 = low0, high2 = low0, high3 = low0;
    const Ipp32f *b0 = b, *b1 = b + stride, *b2 = b + 2 * stride, *b3 = b + 3 * stride;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128 tl = _mm_loadu_ps(a + i), th = _mm_loadu_ps(a + i + 4);
        low0 = _mm_add_ps(low0, _mm_mul_ps(tl, _mm_loadu_ps(b0 + i)));
        high0 = _mm_add_ps(high0, _mm_mul_ps(th, _mm_loadu_ps(b0 + i + 4)));
        low1 = _mm_add_ps(low1, _mm_mul_ps(tl, _mm_loadu_ps(b1 + i)));
        high1 = _mm_add_ps(high1, _mm_mul_ps(th, _mm_loadu_ps(b1 + i + 4)));
        low2 = _mm_add_ps(low2, _mm_mul_ps(tl, _mm_loadu_ps(b2 + i)));
        high2 = _mm_add_ps(high2, _mm_mul_ps(th, _mm_loadu_ps(b2 + i + 4)));
        low3 = _mm_add_ps(low3, _mm_mul_ps(tl, _mm_loadu_ps(b3 + i)));
        high3 = _mm_add_ps(high3, _mm_mul_ps(th, _mm_loadu_ps(b3 + i + 4)));
    }
    __m128 low[4] = {low0, low1, low2, low3}, high[4] = {high0, high1, high2, high3};
    FinishFour(low, high, a, b, stride, i, n, out, outStride);
}

__attribute__((target("avx"))) void DotFourWide(const Ipp32f* a, const Ipp32f* b, int stride, int n,
                                                Ipp32f* out, int outStride) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    const Ipp32f *b0 = b, *b1 = b + stride, *b2 = b + 2 * stride, *b3 = b + 3 * stride;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 taps = _mm256_loadu_ps(a + i);
        acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(taps, _mm256_loadu_ps(b0 + i)));
        acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(taps, _mm256_loadu_ps(b1 + i)));
        acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(taps, _mm256_loadu_ps(b2 + i)));
        acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(taps, _mm256_loadu_ps(b3 + i)));
    }
    __m128 low[4] = {_mm256_castps256_ps128(acc0), _mm256_castps256_ps128(acc1),
                     _mm256_castps256_ps128(acc2), _mm256_castps256_ps128(acc3)};
    __m128 high[4] = {_mm256_extractf128_ps(acc0, 1), _mm256_extractf128_ps(acc1, 1),
                      _mm256_extractf128_ps(acc2, 1), _mm256_extractf128_ps(acc3, 1)};
    _mm256_zeroupper();
    FinishFour(low, high, a, b, stride, i, n, out, outStride);
}

using DotFourFn = void (*)(const Ipp32f*, const Ipp32f*, int, int, Ipp32f*, int);

// The processor's code path, chosen once, as the vendor library picks its own.
DotFourFn ChooseDotFour() {
    static const DotFourFn chosen = __builtin_cpu_supports("avx") ? DotFourWide : DotFour;
    return chosen;
}

// Outputs per iteration that ippsFIR_32f plans before it runs, and the floats of its linear
// window (larger filters work each output's row and distance out as they go, on the ring).
constexpr int kPlannedOutputs = 16;
constexpr int kWindowFloats = 2048;

// Iterations of the planned path: the ring's inputs laid out in order with the new inputs after
// them, so every output's window is contiguous; four iterations at a time share each row's taps.
// Afterwards the ring holds the window's last inputs, newest last.
void RunPlanned(IppsFIRState_32f* s, const Ipp32f* src, Ipp32f* dst, int numIters, const int* row,
                const int* back) {
    const int up = s->upFactor, down = s->downFactor, len = s->phaseLen, hist = s->historyLen;
    const DotFourFn dotFour = ChooseDotFour();
    alignas(32) Ipp32f window[kWindowFloats];
    const int chunk = (kWindowFloats - hist) / down;
    for (int done = 0; done < numIters;) {
        const int iters = numIters - done < chunk ? numIters - done : chunk;
        std::memcpy(window, s->history + s->writeIndex, size_t(hist) * sizeof(Ipp32f));
        std::memcpy(window + hist, src, size_t(iters) * size_t(down) * sizeof(Ipp32f));
        // The iteration's newest input is window[hist - 1 + (it + 1) * down].
        const auto first = [&](int k) { return window + hist - 1 + down - back[k] - len + 1; };
        const auto taps = [&](int k) { return s->phaseTaps + row[k] * len; };
        int from = 0;
        if (up == 2) {
            // Both phases of four iterations, then interleaved as the outputs follow each other.
            for (; from + 4 <= iters; from += 4) {
                alignas(16) Ipp32f even[4], odd[4];
                dotFour(taps(0), first(0) + from * down, down, len, even, 1);
                dotFour(taps(1), first(1) + from * down, down, len, odd, 1);
                const __m128 e = _mm_load_ps(even), o = _mm_load_ps(odd);
                _mm_storeu_ps(dst + 2 * from, _mm_unpacklo_ps(e, o));
                _mm_storeu_ps(dst + 2 * from + 4, _mm_unpackhi_ps(e, o));
            }
        }
        for (int k = 0; k < up; ++k) {
            int it = from;
            for (; it + 4 <= iters; it += 4)
                dotFour(taps(k), first(k) + it * down, down, len, dst + it * up + k, up);
            for (; it < iters; ++it)
                dst[it * up + k] = Dot(taps(k), first(k) + it * down, len);
        }
        const Ipp32f* last = window + iters * down;
        std::memcpy(s->history, last, size_t(hist) * sizeof(Ipp32f));
        std::memcpy(s->history + hist, last, size_t(hist) * sizeof(Ipp32f));
        s->writeIndex = 0;
        src += iters * down;
        dst += iters * up;
        done += iters;
    }
}

}  // namespace

IppStatus ippsFIRMRGetStateSize_32f(int tapsLen, int upFactor, int downFactor, int* pBufferSize) {
    if (pBufferSize == nullptr)
        return ippStsNullPtrErr;
    if (!FactorsValid(tapsLen, upFactor, downFactor))
        return ippStsSizeErr;
    *pBufferSize = int(StateBytes(tapsLen, upFactor, downFactor));
    return ippStsNoErr;
}

IppStatus ippsFIRMRInit_32f(IppsFIRState_32f** ppState, const Ipp32f* pTaps, int tapsLen,
                            int upFactor, int upPhase, int downFactor, int downPhase,
                            const Ipp32f* pDlyLine, Ipp8u* pBuffer) {
    if (ppState == nullptr || pTaps == nullptr || pBuffer == nullptr)
        return ippStsNullPtrErr;
    if (!FactorsValid(tapsLen, upFactor, downFactor) || upPhase < 0 || upPhase >= upFactor ||
        downPhase < 0 || downPhase >= downFactor)
        return ippStsSizeErr;

    auto at = reinterpret_cast<uintptr_t>(pBuffer);
    at = (at + kAlign - 1) / kAlign * kAlign;
    auto* s = new (reinterpret_cast<void*>(at)) IppsFIRState_32f{};
    at += AlignUp(sizeof(IppsFIRState_32f));
    s->tapsLen = tapsLen;
    s->upFactor = upFactor;
    s->downFactor = downFactor;
    s->upPhase = upPhase;
    s->phaseLen = PhaseLength(tapsLen, upFactor);
    s->historyLen = HistoryLength(tapsLen, upFactor, downFactor);
    s->phaseTaps = reinterpret_cast<Ipp32f*>(at);
    at += AlignUp(size_t(upFactor) * size_t(s->phaseLen) * sizeof(Ipp32f));
    s->history = reinterpret_cast<Ipp32f*>(at);

    for (int r = 0; r < upFactor; ++r)
        for (int j = 0; j < s->phaseLen; ++j) {
            const int tap = r + j * upFactor;
            s->phaseTaps[r * s->phaseLen + (s->phaseLen - 1 - j)] =
                tap < tapsLen ? pTaps[tap] : 0.0f;
        }
    for (int i = 0; i < 2 * s->historyLen; ++i)
        s->history[i] = 0.0f;
    s->writeIndex = 0;
    if (pDlyLine != nullptr)
        for (int i = 0; i < s->phaseLen; ++i)
            Push(s, pDlyLine[i]);
    s->t = downPhase;
    s->base = 0;
    *ppState = s;
    return ippStsNoErr;
}

IppStatus ippsFIR_32f(const Ipp32f* pSrc, Ipp32f* pDst, int numIters, IppsFIRState_32f* pState) {
    if (pSrc == nullptr || pDst == nullptr || pState == nullptr)
        return ippStsNullPtrErr;
    if (numIters <= 0)
        return ippStsSizeErr;
    IppsFIRState_32f* s = pState;
    const int up = s->upFactor;
    const int down = s->downFactor;
    if (up <= kPlannedOutputs) {
        // An iteration moves t and base on by its span and back again, so every iteration's
        // k-th output reads the same phase row at the same distance behind the newest input.
        int row[kPlannedOutputs], back[kPlannedOutputs];
        for (int k = 0; k < up; ++k) {
            const long long t = s->t + (long long)k * down;
            const long long n = FloorDiv(t - s->upPhase, up);
            row[k] = int((t - s->upPhase) - n * up);
            back[k] = int((s->base + down - 1) - n);
        }
        if (s->historyLen <= kWindowFloats / 2) {
            RunPlanned(s, pSrc, pDst, numIters, row, back);
            return ippStsNoErr;
        }
    }
    for (int it = 0; it < numIters; ++it) {
        for (int k = 0; k < down; ++k)
            Push(s, *pSrc++);
        s->base += down;
        // The newest input sits just before the write index; its upper copy has a whole
        // history's worth of older inputs below it.
        const int newest = (s->writeIndex + s->historyLen - 1) % s->historyLen + s->historyLen;
        for (int k = 0; k < up; ++k) {
            const long long n = FloorDiv(s->t - s->upPhase, up);
            const int r = int((s->t - s->upPhase) - n * up);
            const int back = int((s->base - 1) - n);
            const Ipp32f* window = s->history + (newest - back - s->phaseLen + 1);
            *pDst++ = Dot(s->phaseTaps + r * s->phaseLen, window, s->phaseLen);
            s->t += down;
        }
        s->t -= (long long)up * down;
        s->base -= down;
    }
    return ippStsNoErr;
}

IppStatus ippsFIROne_Direct_32f(Ipp32f src, Ipp32f* pDstVal, const Ipp32f* pTaps, int tapsLen,
                                Ipp32f* pDlyLine, int* pDlyLineIndex) {
    if (pDstVal == nullptr || pTaps == nullptr || pDlyLine == nullptr || pDlyLineIndex == nullptr)
        return ippStsNullPtrErr;
    if (tapsLen <= 0 || *pDlyLineIndex < 0 || *pDlyLineIndex >= tapsLen)
        return ippStsSizeErr;
    const int i = *pDlyLineIndex;
    pDlyLine[i] = src;
    pDlyLine[i + tapsLen] = src;
    // pDlyLine[i + tapsLen - k] holds x[n - k].
    const Ipp32f* newest = pDlyLine + i + tapsLen;
    Ipp32f acc[4] = {};
    int k = 0;
    for (; k + 4 <= tapsLen; k += 4)
        for (int l = 0; l < 4; ++l)
            acc[l] += pTaps[k + l] * newest[-(k + l)];
    for (; k < tapsLen; ++k)
        acc[0] += pTaps[k] * newest[-k];
    *pDstVal = (acc[0] + acc[2]) + (acc[1] + acc[3]);
    *pDlyLineIndex = (i + 1) % tapsLen;
    return ippStsNoErr;
}
