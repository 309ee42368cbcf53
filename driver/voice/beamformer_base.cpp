/*
 * Estimates the delay between two microphones, delays a signal by a fraction of a sample, and runs
 * the per-hop pipeline of the canceller with its gain matching. Each hop, Process asks the derived
 * class for primary, reference and gate, hands them to the adaptive filter and may pass the result
 * on to the post-filter. Constructors record failure by leaving a success flag at zero, and the
 * processing calls return early while it is unset. Calibrate and Tdoa are not part of the pipeline
 * itself; a derived class calls them from its hooks.
 */
#include "driver/voice/beamformer_base.h"

#include <cmath>
#include <cstring>

#include "driver/voice/voice_memory.h"
#include "driver/voice/voice_transforms.h"

namespace {

inline constexpr ULONG kTagTdma = plat::PoolTag("TDMA");
inline constexpr ULONG kTagGcc = plat::PoolTag("GCC");
inline constexpr ULONG kTagSamp = plat::PoolTag("SAMP");

// Fifth-order calibration low-pass: about -7 dB at 1 kHz, at least -20 dB above 2 kHz.
const float kCal16b[] = {0.0653128847f, -0.150787085f, 0.0919322073f,
                         0.0919322073f, -0.150787085f, 0.0653128847f};
const float kCal16a[] = {1.0f, -3.60410094f, 5.35062265f, -4.04851103f, 1.55433595f, -0.239430755f};
const float kCal8b[] = {0.107391164f,  -0.0768406764f, 0.0939584896f,
                        0.0939584896f, -0.0768406764f, 0.107391164f};
const float kCal8a[] = {1.0f,         -2.19377255f, 2.41255164f,
                        -1.35770655f, 0.430424094f, -0.0424788408f};

}  // namespace

CTdoaEstimator::CTdoaEstimator(CVoiceTransforms* transforms, ULONG bandRate, float fullScale)
    : m_transforms(transforms) {
    // The frame lasts 32 ms with half overlap: at 16000 Hz m_n is 512, m_hop 256 and m_bins 257.
    // The band edges below then fall on bins 16 and 96.
    m_n = LONG(double(bandRate) * 32.0 / 1000.0 + 0.5);
    m_hop = m_n / 2;
    m_bins = m_n / 2 + 1;
    m_floor = fullScale * fullScale * 1e-5f;
    if (m_n < 8 || transforms == nullptr)
        return;
    const SIZE_T n = SIZE_T(m_n);
    const SIZE_T bins = SIZE_T(m_bins);
    // One block backs all the arrays, nine of m_n floats and nine of m_bins. An array added below
    // needs its share added here, and the destructor frees only m_memory.
    m_memory = voice::PoolFloats(9 * n + 9 * bins, kTagGcc);
    if (m_memory == nullptr)
        return;
    float* p = m_memory;
    m_frame1 = p, p += n;
    m_frame2 = p, p += n;
    m_spec1Re = p, p += n;
    m_spec1Im = p, p += n;
    m_spec2Re = p, p += n;
    m_spec2Im = p, p += n;
    m_normRe = p, p += n;
    m_normIm = p, p += n;
    m_window = p, p += n;
    m_p1 = p, p += bins;
    m_p2 = p, p += bins;
    m_cRe = p, p += bins;
    m_cIm = p, p += bins;
    m_sP1 = p, p += bins;
    m_sP2 = p, p += bins;
    m_sCRe = p, p += bins;
    m_sCIm = p, p += bins;
    m_normalisedCopy = p;
    MakeSqrtHannWindow(m_window, m_hop, m_n);
    m_b500 = LONG(double(m_n) * 500.0 / double(bandRate) + 0.5);
    m_b3000 = LONG(double(m_n) * 3000.0 / double(bandRate) + 0.5);
    if (m_b3000 > m_bins)
        m_b3000 = m_bins;
    m_success = 1;
}

CTdoaEstimator::~CTdoaEstimator() {
    voice::PoolFree(m_memory);
}

// Reads m_hop samples from each pointer, so callers must supply 16 ms per call.
float CTdoaEstimator::Estimate(const float* first, const float* second) {
    if (!m_success)
        return 0.0f;
    const LONG n = m_n;
    const LONG h = m_hop;
    // The new hop fills the upper half of the frame; the lower half holds the previous hop, moved
    // there near the end of the last call.
    std::memcpy(m_frame1 + h, first, sizeof(float) * size_t(h));
    std::memcpy(m_frame2 + h, second, sizeof(float) * size_t(h));
    VectorMultiply(m_frame1, m_window, m_spec1Re, n);
    VectorMultiply(m_frame2, m_window, m_spec2Re, n);
    m_transforms->ForwardFft(m_spec1Re, m_spec1Im, n);
    m_transforms->ForwardFft(m_spec2Re, m_spec2Im, n);
    for (LONG k = m_b500; k < m_b3000; ++k) {
        const float r1 = m_spec1Re[k], i1 = m_spec1Im[k];
        const float r2 = m_spec2Re[k], i2 = m_spec2Im[k];
        m_p1[k] = r1 * r1 + i1 * i1;
        m_p2[k] = r2 * r2 + i2 * i2;
        // The first spectrum is the conjugated one, which puts the correlation peak at a positive
        // index when the second signal lags.
        m_cRe[k] = r1 * r2 + i1 * i2;
        m_cIm[k] = i2 * r1 - i1 * r2;
        // Each average keeps 0.45 of its old value and takes 0.55 of the new one. Powers and cross
        // terms must share the factor, or their ratio below no longer measures coherence.
        m_sP1[k] = (m_sP1[k] - m_p1[k]) * m_smoothing + m_p1[k];
        m_sP2[k] = (m_sP2[k] - m_p2[k]) * m_smoothing + m_p2[k];
        m_sCRe[k] = (m_sCRe[k] - m_cRe[k]) * m_smoothing + m_cRe[k];
        m_sCIm[k] = (m_sCIm[k] - m_cIm[k]) * m_smoothing + m_cIm[k];
    }
    std::memset(m_normRe, 0, sizeof(float) * size_t(n));
    std::memset(m_normIm, 0, sizeof(float) * size_t(n));
    for (LONG k = m_b500; k < m_b3000; ++k) {
        // Dividing by the averaged powers stops loud bins from dominating the peak. The floor
        // avoids a division by almost zero and shrinks the weight of near-silent bins.
        float norm = std::sqrt(m_sP1[k] * m_sP2[k]);
        if (norm < m_floor)
            norm = m_floor;
        m_normRe[k] = m_sCRe[k] / norm;
        m_normIm[k] = m_sCIm[k] / norm;
        // The inverse transform overwrites m_normRe, so the values read through NormalisedReal are
        // kept apart.
        m_normalisedCopy[k] = m_normRe[k];
    }
    std::memcpy(m_frame1, m_frame1 + h, sizeof(float) * size_t(h));
    std::memcpy(m_frame2, m_frame2 + h, sizeof(float) * size_t(h));
    // Only bins inside the band were filled; the upper half must mirror them for the correlation
    // to come out real.
    MirrorConjugate(m_normRe, m_normIm, n);
    m_transforms->InverseFft(m_normRe, m_normIm, n);
    LONG p = 0;
    for (LONG i = 1; i < n; ++i)
        if (m_normRe[i] > m_normRe[p])
            p = i;
    // The correlation is circular, so the upper half holds negative lags: with m_n 512, index 510
    // means -2. The neighbours wrap round the ends for the same reason.
    float lag = float(p < n / 2 ? p : p - n);
    const float below = m_normRe[p == 0 ? n - 1 : p - 1];
    const float above = m_normRe[p == n - 1 ? 0 : p + 1];
    // Fits a parabola through the peak and its neighbours. With 0.5 below, 1.0 at the peak and 0.7
    // above, d is -0.8 and the lag moves by +0.125. A nearly flat top skips the division.
    const float d = above + below - 2.0f * m_normRe[p];
    if (std::fabs(d) > 1e-5f)
        lag += 0.5f * (below - above) / d;
    m_last = lag;
    return lag;
}

CFractionalDelay::CFractionalDelay(float delay, LONG hop, LONG order, ULONG integerCopy)
    : m_order(order), m_hop(hop), m_integerCopy(integerCopy) {
    if (delay < 0.0f || order < 1 || hop < 1)
        return;
    m_halfLow = order / 2;
    m_halfHigh = (order + 1) / 2;
    m_whole = LONG(std::floor(delay));
    m_fraction = delay - float(m_whole);
    // Covers both the interpolation taps and the whole-sample delay: order 3 and delay 2.3 give
    // halves 1 and 2, m_whole 2 and a history of 4 samples.
    m_historyLength = m_halfHigh + (m_halfLow > m_whole ? m_halfLow : m_whole);
    m_coefficients = voice::PoolFloats(SIZE_T(order + 1), kTagSamp);
    m_output = voice::PoolFloats(SIZE_T(hop), kTagSamp);
    m_integer = voice::PoolFloats(SIZE_T(hop), kTagSamp);
    m_history = voice::PoolFloats(SIZE_T(m_historyLength + hop), kTagSamp);
    if (m_coefficients == nullptr || m_output == nullptr || m_integer == nullptr ||
        m_history == nullptr)
        return;
    // Lagrange basis polynomials of the nodes -N/2 ... (N+1)/2 evaluated at the fraction.
    for (LONG m = -m_halfLow; m <= m_halfHigh; ++m) {
        // For order 1 and fraction 0.25 the weights come out as 0.75 and 0.25; at fraction 0 the
        // node at zero gets 1 and the others 0.
        double c = 1.0;
        for (LONG j = -m_halfLow; j <= m_halfHigh; ++j)
            if (j != m)
                c *= (double(m_fraction) - double(j)) / double(m - j);
        m_coefficients[m + m_halfLow] = float(c);
    }
    m_success = 1;
}

CFractionalDelay::~CFractionalDelay() {
    voice::PoolFree(m_coefficients);
    voice::PoolFree(m_output);
    voice::PoolFree(m_integer);
    voice::PoolFree(m_history);
}

LONG CFractionalDelay::Latency() const {
    return m_coefficients != nullptr ? m_halfHigh + 1 : m_historyLength;
}

// Returns how many samples were filtered. A larger n is cut to m_hop, so callers must compare the
// result with what they passed.
LONG CFractionalDelay::Process(const float* input, LONG n) {
    if (!m_success)
        return 0;
    if (n > m_hop)
        n = m_hop;
    const LONG m = m_historyLength;
    // The line keeps the last m samples of the previous call in front of the new ones.
    std::memmove(m_history, m_history + m_previous, sizeof(float) * size_t(m));
    std::memcpy(m_history + m, input, sizeof(float) * size_t(n));
    // The next call shifts by this length, which lets block sizes vary between calls.
    m_previous = n;
    // The start index cannot go negative, because the history holds at least m_halfHigh + m_whole
    // samples; the copy lags the input by exactly that many.
    if (m_integerCopy)
        std::memcpy(m_integer, m_history + (m - m_halfHigh - m_whole), sizeof(float) * size_t(n));
    for (LONG i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (LONG k = 0; k <= m_order; ++k)
            sum += m_coefficients[k] * m_history[i + k];
        m_output[i] = sum;
    }
    return n;
}

CBeamformerBase::CBeamformerBase(CVoiceTransforms* transforms, ULONG rate, float filterMs,
                                 float frameMs, float hopMs, ULONG twoBand, float fullScale)
    : CFrameProcessor(transforms, rate, 2, frameMs, hopMs, twoBand, fullScale) {
    m_filterMs = filterMs;
    if (!IsBuilt())
        return;
    const ULONG bandRate = m_bandRate;
    if (bandRate == 8000 && m_filterMs < 8.0f)
        m_filterMs = 8.0f;
    const LONG hop = m_hopPerBand;
    // m_primary owns six hop-sized buffers. The other five pointers are set into it further down
    // and must not be freed on their own.
    m_primary = voice::PoolFloats(SIZE_T(6 * hop), kTagTdma);
    m_tdoa = voice::PoolNew<CTdoaEstimator>(kTagTdma, transforms, bandRate, m_fullScale);
    m_filter = voice::PoolNew<CEchoPathFilter>(kTagTdma, bandRate, m_filterMs, hopMs, m_fullScale);
    m_calibrationLow1 = voice::PoolNew<CIirFilter>(kTagTdma);
    m_calibrationLow2 = voice::PoolNew<CIirFilter>(kTagTdma);
    if (m_primary == nullptr || m_tdoa == nullptr || !m_tdoa->IsValid() || m_filter == nullptr ||
        !m_filter->IsValid() || m_calibrationLow1 == nullptr || m_calibrationLow2 == nullptr)
        return;
    for (CIirFilter* f : {m_calibrationLow1, m_calibrationLow2}) {
        if (bandRate == 8000)
            f->SetCoefficients(kCal8b, 6, kCal8a, 6);
        else
            f->SetCoefficients(kCal16b, 6, kCal16a, 6);
        if (!f->IsValid())
            return;
    }
    m_noiseEstimate = m_primary + hop;
    m_gate = m_noiseEstimate + hop;
    m_reference = m_gate + hop;
    m_low1 = m_reference + hop;
    m_low2 = m_low1 + hop;
    for (LONG i = 0; i < hop; ++i)
        m_gate[i] = 1.0f;
    // A mean-square level 50 dB below full scale; Calibrate multiplies it by the block length.
    m_energyFloor = m_fullScale * m_fullScale * 1e-5f;
    m_postFilter = 1;
    m_valid = 1;
}

CBeamformerBase::~CBeamformerBase() {
    voice::PoolFree(m_primary);
    voice::PoolDelete(m_tdoa);
    voice::PoolDelete(m_filter);
    voice::PoolDelete(m_calibrationLow1);
    voice::PoolDelete(m_calibrationLow2);
}

void CBeamformerBase::Process(float* output, float* first, float* second, float*) {
    if (!m_valid) {
        m_fillPosition = 0;
        return;
    }
    // The order matters: a MakePrimary that calibrates scales both inputs in place, and the
    // reference and gate must see the matched signals.
    MakePrimary(first, second);
    MakeReference(first, second);
    MakeGate(first, second);
    m_filter->SetGate(m_gate);
    m_filter->Filter(m_reference, m_primary, output, m_noiseEstimate, m_hopPerBand);
    if (m_postFilter)
        PostFilter(output, m_noiseEstimate, m_reference);
    m_fillPosition = 0;
}

// Gathers energies until enough active signal has passed, then fixes one gain and applies it on
// later calls. State 0 is measuring, 1 scales the first microphone, 2 the second.
void CBeamformerBase::Calibrate(float* first, float* second, LONG n, ULONG lowBand) {
    if (!m_calibrationOn)
        return;
    if (m_calibrationState == 1) {
        VectorScaleInPlace(m_calibrationGain, first, n);
        return;
    }
    if (m_calibrationState == 2) {
        VectorScaleInPlace(m_calibrationGain, second, n);
        return;
    }
    const float* x1 = first;
    const float* x2 = second;
    // The filtered copies serve the measurement only. Each holds one hop, so n must not exceed
    // m_hopPerBand here.
    if (lowBand) {
        CIirFilter* const filters[2] = {m_calibrationLow1, m_calibrationLow2};
        float* const inputs[2] = {first, second};
        float* const outputs[2] = {m_low1, m_low2};
        CIirFilter::FilterSideBySide(filters, inputs, outputs, 2, n);
        x1 = m_low1;
        x2 = m_low2;
    }
    // Activity is judged on the first microphone alone. Quiet blocks do not count towards the
    // total, which is 48000 samples at 16000 Hz.
    const float e1 = VectorEnergy(x1, n);
    if (e1 <= float(n) * m_energyFloor)
        return;
    m_energy1 += e1;
    m_energy2 += VectorEnergy(x2, n);
    m_calibrationCount += n;
    if (m_calibrationCount < 3 * LONG(m_bandRate))
        return;
    const float r = m_energy2 > 0.0f ? std::sqrt(m_energy1 / m_energy2) : 0.0f;
    if (r >= 0.63f && r <= 1.6f) {
        // The quieter microphone is raised: energies 1.0 and 1.44 give r of 0.833 and a gain of
        // 1.2 on the first. The block that settles the gain is not scaled itself.
        if (m_energy1 < m_energy2) {
            m_calibrationState = 1;
            m_calibrationGain = 1.0f / r;
        } else {
            m_calibrationState = 2;
            m_calibrationGain = r;
        }
    } else {
        // A ratio outside the accepted range, including the 0 used for a silent second microphone,
        // discards the sums and starts the measurement again.
        m_energy1 = m_energy2 = 0.0f;
        m_calibrationCount = 0;
    }
}
