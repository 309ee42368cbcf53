/*
 * Takes signal frames to spectra and back, with FFT objects made on demand and plain loops over
 * float arrays. AnalyseFrame joins kept and new samples, windows them and leaves spectrum and
 * power; SynthesiseFrame applies a gain and returns to time, where OverlapAddHalves can join
 * successive frames. Both directions run through TransformCached, which may reorder the cache as
 * it looks up a size. The shared work buffer is also scratch space for DivideWithFloor, so what a
 * caller keeps there does not outlast that call.
 */
#include "driver/voice/voice_transforms.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "driver/voice/voice_memory.h"

CVoiceTransforms::CVoiceTransforms() {
    for (int i = 0; i < kSizeCount; ++i)
        m_sizes[i] = 8u << i;
}

CVoiceTransforms::~CVoiceTransforms() {
    ReleaseTransformCache();
    ReleaseSharedTransformBuffer();
}

LONG CVoiceTransforms::TransformCached(const float* re, const float* im, float* reOut, float* imOut,
                                       LONG n) {
    for (int place = 0; place < kSizeCount; ++place) {
        if (m_sizes[place] != ULONG(n))
            continue;
        // The object is made on the first request for its size. If the pool refuses, the place
        // stays null and the next request for that size tries again.
        if (m_objects[place] == nullptr) {
            m_objects[place] = voice::PoolNew<CFftTransform>(voice::kTagVoip);
            if (m_objects[place] != nullptr)
                m_objects[place]->SetSize(n);
        }
        CFftTransform* object = m_objects[place];
        // Places 0 to 4 stay put, which spares the shifting for sizes in steady use. From the
        // starting order, asking for 256 (place 5) gives 256, 8, 16, 32, 64, 128 in the first six
        // places; size and object must move together.
        if (place > 4) {
            const ULONG size = m_sizes[place];
            for (int i = place; i > 0; --i) {
                m_sizes[i] = m_sizes[i - 1];
                m_objects[i] = m_objects[i - 1];
            }
            m_sizes[0] = size;
            m_objects[0] = object;
        }
        if (object == nullptr)
            return 0;
        return object->Transform(re, im, reOut, imOut, n);
    }
    return 0;
}

void CVoiceTransforms::ForwardFft(float* re, float* im, LONG n) {
    std::memset(im, 0, sizeof(float) * size_t(n));
    TransformCached(re, im, re, im, n);
    for (LONG i = 0; i < n; ++i)
        im[i] = -im[i];
}

void CVoiceTransforms::InverseFft(float* re, float* im, LONG n) {
    // The forward transform with the parts exchanged conjugates the input and the output.
    TransformCached(im, re, im, re, n);
    const float scale = 1.0f / float(n);
    for (LONG i = 0; i < n; ++i) {
        re[i] *= scale;
        im[i] *= -scale;
    }
    // The transform leaves sample i at place n - i, so the real part is turned round here. Places
    // 0 and n / 2 are their own partners: for n = 8 the swaps are 1-7, 2-6 and 3-5.
    for (LONG i = 1; i < n / 2; ++i) {
        const float t = re[i];
        re[i] = re[n - i];
        re[n - i] = t;
    }
}

void CVoiceTransforms::SynthesiseFrame(float* re, float* im, const float* gain, LONG bins,
                                       const float* window, LONG n) {
    if (gain != nullptr) {
        VectorMultiply(re, gain, re, bins);
        VectorMultiply(im, gain, im, bins);
    }
    // The mirror must follow the gain, because it copies the scaled lower bins upwards; before it,
    // the upper half would keep unscaled values and the frame would no longer come out real.
    MirrorConjugate(re, im, n);
    InverseFft(re, im, n);
    VectorMultiply(re, window, re, n);
}

float* CVoiceTransforms::GetSharedTransformBuffer(LONG n) {
    // m_capacity counts n, not floats: n = 512 allocates 1536 floats, and a later n = 256 gets the
    // same block. Growing frees the old block without copying it, so earlier pointers to either
    // buffer become invalid.
    if (n > m_capacity) {
        ReleaseSharedTransformBuffer();
        m_shared = voice::LibraryFloats(SIZE_T(3) * SIZE_T(n));
        m_companion = voice::PoolFloats(SIZE_T(3) * SIZE_T(n), voice::kTagIppf);
        // Both buffers exist or neither does; with the capacity back at 0, the next request
        // allocates afresh.
        if (m_shared == nullptr || m_companion == nullptr) {
            ReleaseSharedTransformBuffer();
            return nullptr;
        }
        m_sharedN = m_shared + n;
        m_capacity = n;
    }
    return m_shared;
}

void CVoiceTransforms::ReleaseSharedTransformBuffer() {
    voice::LibraryFree(m_shared);
    voice::PoolFree(m_companion);
    m_shared = m_sharedN = m_companion = nullptr;
    m_capacity = 0;
}

void CVoiceTransforms::ReleaseTransformCache() {
    // PoolDelete also nulls each place, so the cache stays usable: m_sizes keeps its order and the
    // objects are made again when asked for.
    for (auto& object : m_objects)
        voice::PoolDelete(object);
}

void CVoiceTransforms::DivideWithFloor(const float* a, const float* b, float* dst, float floor,
                                       LONG n) {
    float* floored = GetSharedTransformBuffer(n);
    // Without the work buffer the same quotients are formed one at a time, so a failed allocation
    // does not change the result.
    if (floored == nullptr) {
        for (LONG i = 0; i < n; ++i)
            dst[i] = a[i] / (b[i] > floor ? b[i] : floor);
        return;
    }
    // A NaN in b fails the comparison and is replaced by floor.
    for (LONG i = 0; i < n; ++i)
        floored[i] = b[i] > floor ? b[i] : floor;
    VectorDivide(a, floored, dst, n);
}

namespace {

// Exponents below this give a power of exactly 1 (see VectorPower).
constexpr float kNegligibleExponent = 1.6e-10f;

}  // namespace

void VectorExp(float* x, LONG n) {
    for (LONG i = 0; i < n; ++i)
        x[i] = std::exp(x[i]);
}

void VectorLog10(float* x, LONG n) {
    // The factor is 1 / ln 10: for 1000, 6.9078 * 0.4342945 gives 3.
    for (LONG i = 0; i < n; ++i)
        x[i] = std::log(x[i]) * 0.4342945f;
}

void VectorSqrt(float* x, LONG n) {
    for (LONG i = 0; i < n; ++i)
        x[i] = std::sqrt(x[i]);
}

void VectorPower(float* x, const float* y, LONG n) {
    for (LONG i = 0; i < n; ++i) {
        // Elements before the first negative one have already been raised to 1e-5 when the scalar
        // path starts; later ones have not. With x = {0, -2} and y = {1, 2} the results are 1e-5
        // and 4.
        if (x[i] < 0.0f) {
            // A negative base has no logarithm: every element takes the scalar power.
            for (LONG j = 0; j < n; ++j)
                x[j] = std::pow(x[j], y[j]);
            return;
        }
        if (x[i] < 1e-5f)
            x[i] = 1e-5f;
    }
    for (LONG i = 0; i < n; ++i) {
        // An exponent this small leaves |y log x| below 2^-26 for every finite base from 1e-5
        // (|log x| < 89 there), and exp rounds each such value to exactly 1 (below 1 a float
        // step is 2^-24): the result without the two calls. A speech presence that has died
        // away in a bin takes this path.
        if (std::fabs(y[i]) < kNegligibleExponent && x[i] <= std::numeric_limits<float>::max())
            x[i] = 1.0f;
        else
            x[i] = std::exp(y[i] * std::log(x[i]));
    }
}

void VectorPowConst(float c, float* x, LONG n) {
    // c^x is exp(x ln c), so one logarithm serves the whole array and c must be positive: c = 10
    // and x = 2 give exp(4.605) = 100.
    const float lc = std::log(c);
    for (LONG i = 0; i < n; ++i)
        x[i] = std::exp(lc * x[i]);
}

void VectorAdd(const float* a, const float* b, float* dst, LONG n) {
    for (LONG i = 0; i < n; ++i)
        dst[i] = a[i] + b[i];
}

void VectorSubtract(const float* a, const float* b, float* dst, LONG n) {
    for (LONG i = 0; i < n; ++i)
        dst[i] = b[i] - a[i];
}

void VectorMultiply(const float* a, const float* b, float* dst, LONG n) {
    for (LONG i = 0; i < n; ++i)
        dst[i] = a[i] * b[i];
}

float VectorSum(const float* x, LONG n) {
    float sum = 0.0f;
    for (LONG i = 0; i < n; ++i)
        sum += x[i];
    return sum;
}

void VectorZero(float* x, LONG n) {
    if (n > 0)
        std::memset(x, 0, sizeof(float) * size_t(n));
}

void VectorCopy(const float* src, float* dst, LONG n) {
    if (n > 0 && src != dst)
        std::memmove(dst, src, sizeof(float) * size_t(n));
}

void VectorScaleInPlace(float c, float* x, LONG n) {
    for (LONG i = 0; i < n; ++i)
        x[i] *= c;
}

void VectorScale(float c, const float* src, float* dst, LONG n) {
    for (LONG i = 0; i < n; ++i)
        dst[i] = c * src[i];
}

float VectorEnergy(const float* x, LONG n) {
    float sum = 0.0f;
    for (LONG i = 0; i < n; ++i)
        sum += x[i] * x[i];
    return sum;
}

void PowerSpectrum(const float* re, const float* im, float* dst, LONG n) {
    for (LONG i = 0; i < n; ++i)
        dst[i] = re[i] * re[i] + im[i] * im[i];
}

void AnalyseFrame(CVoiceTransforms* transforms, const float* window, float* history, LONG overlap,
                  const float* input, LONG hop, LONG n, float* re, float* im, float* power,
                  LONG bins) {
    std::memcpy(re, history, sizeof(float) * size_t(overlap));
    std::memcpy(re + overlap, input, sizeof(float) * size_t(hop));
    // History is saved from re before the window touches it, since the next frame needs the raw
    // samples. With overlap 384 and hop 128, it takes re[128] to re[511].
    std::memcpy(history, re + hop, sizeof(float) * size_t(overlap));
    VectorMultiply(re, window, re, overlap + hop);
    transforms->ForwardFft(re, im, n);
    PowerSpectrum(re, im, power, bins);
}

void VectorDivide(const float* a, const float* b, float* dst, LONG n) {
    for (LONG i = 0; i < n; ++i)
        dst[i] = a[i] / b[i];
}

void VectorMaxInPlace(float* x, const float* y, LONG n) {
    for (LONG i = 0; i < n; ++i)
        if (y[i] > x[i])
            x[i] = y[i];
}

float VectorMean(const float* x, LONG n) {
    return n > 0 ? VectorSum(x, n) / float(n) : 0.0f;
}

void SmoothAcross(float* dst, const float* src, const float* window, LONG h, LONG count) {
    // A count of 0 or 1 goes to the general loop, as the two end copies here need two elements.
    // dst must not be src: src[i - 1] is read after dst[i - 1] is written. Weights 0.25, 0.5, 0.25
    // turn 0, 4, 8, 4 into 0, 4, 6, 4.
    if (h == 1 && count >= 2) {
        // The three-point window, the same sums written out so that they run side by side.
        const float w0 = window[0];
        const float w1 = window[1];
        const float w2 = window[2];
        dst[0] = src[0];
        for (LONG i = 1; i < count - 1; ++i) {
            float sum = 0.0f;
            sum += src[i - 1] * w0;
            sum += src[i] * w1;
            sum += src[i + 1] * w2;
            dst[i] = sum;
        }
        dst[count - 1] = src[count - 1];
        return;
    }
    for (LONG i = 0; i < count; ++i) {
        // When count is at most 2h, no element has a full window and the whole array is copied.
        if (i < h || i >= count - h) {
            dst[i] = src[i];
            continue;
        }
        float sum = 0.0f;
        for (LONG j = 0; j <= 2 * h; ++j)
            sum += src[i - h + j] * window[j];
        dst[i] = sum;
    }
}

void DeEmphasisTwo(float* x, float& stateX, float* y, float& stateY, LONG n) {
    float lastX = stateX;
    float lastY = stateY;
    for (LONG i = 0; i < n; ++i) {
        // The output feeds back, not the input: 1, 0, 0 becomes 1, 0.95, 0.9025, and a steady
        // input settles at 20 times its value.
        lastX = x[i] + 0.95f * lastX;
        x[i] = lastX;
        lastY = y[i] + 0.95f * lastY;
        y[i] = lastY;
    }
    stateX = lastX;
    stateY = lastY;
}

void ApplyFloor(float* x, float floor, LONG n) {
    for (LONG i = 0; i < n; ++i)
        if (x[i] < floor)
            x[i] = floor;
}

void ApplyCeiling(float* x, float ceiling, LONG n) {
    for (LONG i = 0; i < n; ++i)
        if (x[i] > ceiling)
            x[i] = ceiling;
}

void MirrorConjugate(float* re, float* im, LONG n) {
    // For n = 8, bins 5, 6 and 7 come from 3, 2 and 1; bins 0 and 4 have no partner and stay as
    // they are.
    for (LONG k = n / 2 + 1; k < n; ++k) {
        re[k] = re[n - k];
        im[k] = -im[n - k];
    }
}

void OverlapAddHalves(const float* frame, float* tail, float* output, LONG hop) {
    for (LONG i = 0; i < hop; ++i) {
        // The old tail must be added before the next line replaces it. With hop 2, frame {1, 2, 3,
        // 4} and tail {10, 20}, output is {11, 22} and the tail becomes {3, 4}.
        output[i] = frame[i] + tail[i];
        tail[i] = frame[hop + i];
    }
}
