// FIR filters on 32-bit float samples: the multi-rate filter (interpolate by an up factor,
// filter, keep one of every down factor) whose state lives in a caller-supplied work buffer, and
// the direct single-sample filter over a caller-owned delay line.
#pragma once

#include "platform/dsp/ipp_core.h"

// A multi-rate filter's state, built by ippsFIRMRInit_32f inside the caller's work buffer (so a
// caller that takes all its memory up front never allocates again).
struct IppsFIRState_32f;

// Bytes of work buffer a multi-rate state for these taps and factors needs.
IppStatus ippsFIRMRGetStateSize_32f(int tapsLen, int upFactor, int downFactor, int* pBufferSize);

// Builds the state in pBuffer (at least the size above). The phases say which of the up factor's
// outputs the filter starts at and which of the down factor's inputs it keeps; pDlyLine, when
// given, holds the tapsLen / upFactor most recent inputs (oldest first), else the history is
// silence.
IppStatus ippsFIRMRInit_32f(IppsFIRState_32f** ppState, const Ipp32f* pTaps, int tapsLen,
                            int upFactor, int upPhase, int downFactor, int downPhase,
                            const Ipp32f* pDlyLine, Ipp8u* pBuffer);

// Runs numIters iterations: each takes downFactor inputs and writes upFactor outputs. The
// filtered signal is the input with upFactor - 1 zeros after every sample, so an interpolator's
// output is 1 / upFactor of the input's level until the caller scales it.
IppStatus ippsFIR_32f(const Ipp32f* pSrc, Ipp32f* pDst, int numIters, IppsFIRState_32f* pState);

// One sample in, one out: writes src into the delay line of 2 * tapsLen floats at *pDlyLineIndex
// and tapsLen further on (so the last tapsLen inputs are always contiguous), writes
// sum(pTaps[k] * x[n - k]) to *pDstVal and advances the index modulo tapsLen.
IppStatus ippsFIROne_Direct_32f(Ipp32f src, Ipp32f* pDstVal, const Ipp32f* pTaps, int tapsLen,
                                Ipp32f* pDlyLine, int* pDlyLineIndex);
