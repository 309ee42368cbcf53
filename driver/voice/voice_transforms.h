// Transforms and vector helpers of the voice modules.
//
// Each voice engine owns one CVoiceTransforms: a cache of FFT objects for the thirteen
// power-of-two sizes from 8 to 32768 and a shared work buffer. Keeping them per engine lets two
// capture endpoints process at the same time without sharing a transform's work area, and lets
// one engine's destruction free only what it made. A size is created on its first use; a size
// found in the sixth place or later moves to the front, so the sizes in use stay among the
// first five.
//
// ForwardFft returns X[k] = sum x[n] e^(+j 2 pi k n / N) (the conjugate of the usual forward
// spectrum); the time-difference estimators are written in this convention. InverseFft is its
// exact inverse and returns the real frame in the real array.
#pragma once

#include "driver/voice/signal_block.h"

class CVoiceTransforms {
public:
    static constexpr int kSizeCount = 13;

    CVoiceTransforms();
    ~CVoiceTransforms();
    CVoiceTransforms(const CVoiceTransforms&) = delete;
    CVoiceTransforms& operator=(const CVoiceTransforms&) = delete;

    // Complex forward transform of size n through the cache; 0 (nothing computed) for a size
    // outside the thirteen or when its object cannot be made.
    LONG TransformCached(const float* re, const float* im, float* reOut, float* imOut, LONG n);
    void ForwardFft(float* re, float* im, LONG n);
    void InverseFft(float* re, float* im, LONG n);
    // Back to time after a suppression gain: the lower `bins` of the spectrum are scaled by
    // gain (left as they stand when gain is null), the upper half is mirrored from them, and the
    // inverse transform is windowed, in place in re.
    void SynthesiseFrame(float* re, float* im, const float* gain, LONG bins, const float* window,
                         LONG n);

    // The shared buffer, grown to at least 3n floats (null when it cannot be had).
    float* GetSharedTransformBuffer(LONG n);
    // Its companion of the same length.
    float* SharedCompanion() { return m_companion; }
    void ReleaseSharedTransformBuffer();
    void ReleaseTransformCache();

    // dst = a / max(b, floor).
    void DivideWithFloor(const float* a, const float* b, float* dst, float floor, LONG n);

    // The size held at a place of the cache (for inspection).
    ULONG SizeAt(int place) const { return m_sizes[place]; }

private:
    ULONG m_sizes[kSizeCount];
    CFftTransform* m_objects[kSizeCount] = {};
    float* m_shared = nullptr;
    float* m_sharedN = nullptr;
    float* m_companion = nullptr;
    LONG m_capacity = 0;
};

// The transform facade of a module: the cached transform of its engine behind the signal-block
// interface.
class CFftObject : public CSignalTransform {
public:
    explicit CFftObject(CVoiceTransforms& cache) : m_cache(cache) {}
    LONG TransformCached(const float* re, const float* im, float* reOut, float* imOut, LONG n) {
        return m_cache.TransformCached(re, im, reOut, imOut, n);
    }
    LONG TransformInPlace(float* re, float* im, LONG n) override {
        return m_cache.TransformCached(re, im, re, im, n);
    }

private:
    CVoiceTransforms& m_cache;
};

// Float vector helpers over n elements. Operand order matters: VectorSubtract forms b - a and
// VectorDivide a / b.
void VectorExp(float* x, LONG n);
void VectorLog10(float* x, LONG n);
void VectorSqrt(float* x, LONG n);
// x = x^y element by element; bases below 1e-5 are raised to 1e-5 first.
void VectorPower(float* x, const float* y, LONG n);
// x = c^x.
void VectorPowConst(float c, float* x, LONG n);
void VectorAdd(const float* a, const float* b, float* dst, LONG n);
void VectorSubtract(const float* a, const float* b, float* dst, LONG n);
void VectorMultiply(const float* a, const float* b, float* dst, LONG n);
float VectorSum(const float* x, LONG n);
void VectorZero(float* x, LONG n);
void VectorCopy(const float* src, float* dst, LONG n);
void VectorScaleInPlace(float c, float* x, LONG n);
void VectorScale(float c, const float* src, float* dst, LONG n);
float VectorEnergy(const float* x, LONG n);
void PowerSpectrum(const float* re, const float* im, float* dst, LONG n);
// One analysis frame of a hop-by-hop transform: the `overlap` samples kept from the frame before
// and `hop` new ones, windowed into re; history then keeps the frame's last `overlap` samples as
// they were before the window. re and im are transformed in place (n points) and power gets the
// power of the first `bins` bins.
void AnalyseFrame(CVoiceTransforms* transforms, const float* window, float* history, LONG overlap,
                  const float* input, LONG hop, LONG n, float* re, float* im, float* power,
                  LONG bins);
void VectorDivide(const float* a, const float* b, float* dst, LONG n);
void VectorMaxInPlace(float* x, const float* y, LONG n);
float VectorMean(const float* x, LONG n);
void ApplyFloor(float* x, float floor, LONG n);
void ApplyCeiling(float* x, float ceiling, LONG n);
// dst[i] = the sum over j of window[j] * src[i - h + j] (j = 0 ... 2h, added in turn from 0.0),
// and src[i] itself within h of either end.
void SmoothAcross(float* dst, const float* src, const float* window, LONG h, LONG count);
// De-emphasis (y = x + 0.95 y before) of two signals in place, in one loop so that their
// recursions overlap; the states carry from block to block.
void DeEmphasisTwo(float* x, float& stateX, float* y, float& stateY, LONG n);
// Completes bins n/2 + 1 ... n - 1 as the conjugate mirror of the lower half.
void MirrorConjugate(float* re, float* im, LONG n);
// Half-overlap add of a synthesised frame of 2 * hop samples: output is its first half plus the
// second half of the frame before, kept in tail, which then takes this frame's second half.
void OverlapAddHalves(const float* frame, float* tail, float* output, LONG hop);
