#include "platform/dsp/ipp_fir.h"

#include <cstdint>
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
    s->writeIndex = (s->writeIndex + 1) % s->historyLen;
}

// Eight running sums, so the compiler can keep them in vector lanes without reordering one sum.
Ipp32f Dot(const Ipp32f* a, const Ipp32f* b, int n) {
    Ipp32f acc[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k)
            acc[k] += a[i + k] * b[i + k];
    for (; i < n; ++i)
        acc[0] += a[i] * b[i];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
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
