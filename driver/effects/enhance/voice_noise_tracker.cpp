/*
 * Follows the stationary noise power in frequency bins by tracking minima of the smoothed power,
 * and supplies the smoothing along frequency that goes with it. In CVoiceNoiseTracker the first
 * frame seeds the arrays; each later one smooths the power, updates the current sub-window's
 * minimum, derives the noise from the stored minima and ends with a ratio that steers the next
 * frame's smoothing. CVoiceBandSmoother turns bins into bands with Analyse and back with
 * ExpandToBins, both relying on the band layout fixed in its constructor. A constructor that fails
 * clears m_valid, after which the processing methods return without writing.
 */
#include "driver/effects/enhance/voice_noise_tracker.h"

#include <algorithm>
#include <cstring>

#include "driver/effects/enhance/engine_memory.h"

namespace {

using enhance::AllocateFloats;

// Marks a sub-window that has seen no frame: the first doubled power compared with it replaces it,
// and in the search over all sub-windows it loses to a real minimum.
constexpr float kUnsetMinimum = 1e32f;
// The minimum search covers about 1.5 s: eight sub-windows of 192 ms.
constexpr float kSubWindowMilliseconds = 192.0f;

// Symmetric kernels built from their first half and centre.
template <int N>
struct Kernel {
    float taps[2 * N - 1] = {};
    constexpr explicit Kernel(const float (&half)[N]) {
        for (int i = 0; i < N; ++i) {
            taps[i] = half[i];
            // At i = N - 1 both writes hit the centre: for N = 4 the indices 3 and 2 * 4 - 2 - 3
            // are the same.
            taps[2 * N - 2 - i] = half[i];
        }
    }
};

constexpr float kIdentityHalf[2] = {0.0f, 1.0f};
// Mirrored, each smoothing kernel adds up to about 1.01, here 2 * 0.37897 + 0.25195 = 1.00989, so
// a flat spectrum comes out about one percent higher.
constexpr float kSevenHalf[4] = {0.04122f, 0.12446f, 0.21329f, 0.25195f};
constexpr float kFifteenHalf[8] = {0.0067553f, 0.019974f, 0.038909f, 0.061916f,
                                   0.085955f,  0.10716f,  0.12175f,  0.12695f};
constexpr float kThirtyOneHalf[16] = {
    0.00078877f, 0.0028576f, 0.0056907f, 0.0093171f, 0.013718f, 0.018819f, 0.024497f, 0.030572f,
    0.036825f,   0.043005f,  0.048842f,  0.054068f,  0.058432f, 0.061719f, 0.063761f, 0.064453f};
constexpr Kernel<2> kIdentity(kIdentityHalf);
constexpr Kernel<4> kSeven(kSevenHalf);
constexpr Kernel<8> kFifteen(kFifteenHalf);
constexpr Kernel<16> kThirtyOne(kThirtyOneHalf);

}  // namespace

SmoothingKernel GetSmoothingKernel(LONG index) {
    // The taps point into constant tables that live as long as the program. An index outside 0 to
    // 3 gives a null pointer and length 0.
    switch (index) {
        case 0:
            return {kIdentity.taps, 3};
        case 1:
            return {kSeven.taps, 7};
        case 2:
            return {kFifteen.taps, 15};
        case 3:
            return {kThirtyOne.taps, 31};
        default:
            return {nullptr, 0};
    }
}

void SmoothAcrossBins(float* out, const float* in, const float* kernel, LONG h, LONG count) {
    for (LONG i = 0; i < count; ++i) {
        // With count <= 2h this holds for every bin and the input is merely copied.
        if (i < h || i >= count - h) {
            out[i] = in[i];
            continue;
        }
        float sum = 0.0f;
        // Reads up to h bins behind i, so out must not be in: values already smoothed would enter
        // the sum.
        for (LONG t = 0; t <= 2 * h; ++t)
            sum += kernel[t] * in[i - h + t];
        out[i] = sum;
    }
}

// CVoiceNoiseTracker.

CVoiceNoiseTracker::CVoiceNoiseTracker(LONG bins, float hopMilliseconds, float scale)
    : m_bins(bins), m_hopMilliseconds(hopMilliseconds), m_powerFloor(scale * scale * 1e-5f) {
    if (bins <= kFirstBin || hopMilliseconds <= 0.0f) {
        m_valid = 0;
        return;
    }
    // Truncated to whole frames: a 10 ms hop gives 19. A hop above 192 ms would give 0 and is
    // raised to 1.
    m_subWindowLength = static_cast<LONG>(kSubWindowMilliseconds / hopMilliseconds);
    if (m_subWindowLength < 1)
        m_subWindowLength = 1;
    // Starting at the full length makes the first Update close a sub-window at once, so the noise
    // rests on a real minimum from then on.
    m_frameInSubWindow = m_subWindowLength;
    m_block = AllocateFloats(3 * bins);
    m_localMinimum = DspAllocZeroed<ULONG>(bins);
    m_pending = DspAllocZeroed<ULONG>(bins);
    for (float*& minima : m_minima)
        minima = AllocateFloats(bins);
    if (m_block == nullptr || m_localMinimum == nullptr || m_pending == nullptr) {
        m_valid = 0;
        return;
    }
    // These three are views into m_block, which is why the destructor frees only the block.
    m_smoothed = m_block;
    m_snr = m_block + bins;
    m_noise = m_block + 2 * bins;
    for (float* minima : m_minima) {
        if (minima == nullptr) {
            m_valid = 0;
            return;
        }
        std::fill(minima + kFirstBin, minima + bins, kUnsetMinimum);
    }
}

CVoiceNoiseTracker::~CVoiceNoiseTracker() {
    DspFreeAndClear(m_block);
    for (float*& minima : m_minima)
        DspFreeAndClear(minima);
    DspFreeAndClear(m_localMinimum);
    DspFreeAndClear(m_pending);
}

void CVoiceNoiseTracker::Process(const float* y) {
    if (m_valid == 0)
        return;
    if (m_initialised == 0) {
        // Bins 0 and 1 get their values here and keep them, since the later loops start at
        // kFirstBin.
        for (LONG k = 0; k < m_bins; ++k) {
            m_snr[k] = 1.0f;
            m_noise[k] = y[k];
            m_smoothed[k] = y[k];
        }
        m_initialised = 1;
        return;
    }
    Update(y);
    // Update has capped the noise at the smoothed power, so the ratio falls below 1 only where
    // m_powerFloor exceeds that power, as in silence.
    for (LONG k = kFirstBin; k < m_bins; ++k)
        m_snr[k] = std::clamp(m_smoothed[k] / std::max(m_noise[k], m_powerFloor), 0.01f, 100.0f);
}

void CVoiceNoiseTracker::Update(const float* y) {
    // The smoothing constant is corrected by how well last frame's smoothed power tracked
    // this frame's power overall.
    float sp = 0.0f;
    float sy = 0.0f;
    for (LONG k = kFirstBin; k < m_bins; ++k) {
        sp += m_smoothed[k];
        sy += y[k];
    }
    // The floor keeps the division defined in silence. If the old smoothed total is twice the new
    // power, mismatch is 1 and beta 0.5, which is raised to 0.7 below; the correction thus stays
    // between 0.7 and 1.
    const float mismatch = sp / std::max(sy, m_powerFloor) - 1.0f;
    const float beta = 1.0f / (mismatch * mismatch + 1.0f);
    m_alphaCorrection = 0.7f * m_alphaCorrection + 0.3f * std::max(beta, 0.7f);

    float* minima = m_minima[m_subWindow];
    for (LONG k = kFirstBin; k < m_bins; ++k) {
        const float d = m_snr[k] - 1.0f;
        // At a ratio of 1, alpha is 0.98 times the correction and the power is averaged slowly. At
        // a ratio of 3, d * d + 1 is 5 and alpha drops to its limit of 0.3, so a sudden rise is
        // followed quickly.
        const float alpha = std::max(m_alphaMax * m_alphaCorrection / (d * d + 1.0f), 0.3f);
        m_smoothed[k] = alpha * m_smoothed[k] + (1.0f - alpha) * y[k];
        // The minimum of a fluctuating power lies below its mean, and the doubling makes up for
        // that. The minima are therefore stored already doubled.
        const float twice = 2.0f * m_smoothed[k];
        if (minima[k] > twice) {
            minima[k] = twice;
            m_localMinimum[k] = 1;
        } else {
            m_localMinimum[k] = 0;
        }
    }

    if (m_frameInSubWindow == m_subWindowLength) {
        for (LONG k = kFirstBin; k < m_bins; ++k) {
            // A minimum reached on this closing frame does not count as pending; only one set
            // earlier and not undercut now can raise the noise below.
            if (m_localMinimum[k] != 0)
                m_pending[k] = 0;
            // The closing sub-window takes part in the search. With a lowest of 10 and a pending
            // minimum of 11 the noise becomes 11; at 13, above 1.2 * 10, it stays 10.
            float lowest = m_minima[0][k];
            for (LONG u = 1; u < kSubWindows; ++u)
                lowest = std::min(lowest, m_minima[u][k]);
            m_noise[k] = lowest;
            // A minimum found late in the sub-window and only a little above the noise is
            // taken, so that a rising noise floor is followed sooner.
            if (m_pending[k] != 0 && m_noise[k] < minima[k] && minima[k] < 1.2f * m_noise[k])
                m_noise[k] = minima[k];
            m_pending[k] = 0;
        }
        // The next entry of the ring is the oldest. Emptying it drops its minimum from the search,
        // which lets the noise rise again.
        m_subWindow = (m_subWindow + 1) % kSubWindows;
        m_frameInSubWindow = 1;
        std::fill(m_minima[m_subWindow] + kFirstBin, m_minima[m_subWindow] + m_bins, kUnsetMinimum);
    } else {
        // On a sub-window's first frame the power is compared with the unset value, so a minimum
        // there says nothing and is skipped. Later ones lower the noise at once, without waiting
        // for the close.
        if (m_frameInSubWindow > 1) {
            for (LONG k = kFirstBin; k < m_bins; ++k) {
                if (m_localMinimum[k] != 0) {
                    m_pending[k] = 1;
                    m_noise[k] = std::min(m_noise[k], minima[k]);
                }
            }
        }
        ++m_frameInSubWindow;
    }
    // Needed because the minima hold twice the power and could otherwise put the noise above the
    // signal.
    for (LONG k = kFirstBin; k < m_bins; ++k)
        m_noise[k] = std::min(m_noise[k], m_smoothed[k]);
}

// CVoiceBandSmoother.

CVoiceBandSmoother::CVoiceBandSmoother(LONG rate, LONG fftLength)
    : m_fftLength(fftLength), m_rate(rate) {
    // m_halfWidth matches the widest kernel in use, that of level m_levels - 1: 31 taps reach 15
    // bins, 15 taps reach 7.
    if (rate == 16000) {
        m_divisor = 8;
        m_levels = 4;
        m_halfWidth = 15;
    } else if (rate == 8000) {
        m_divisor = 4;
        m_levels = 3;
        m_halfWidth = 7;
    } else {
        m_valid = 0;
        return;
    }
    // For 16 kHz and 256 points: 32 / 2 = 16 direct bands, three levels of 256 >> 5 = 8 bands and
    // the Nyquist band, so 3 * 8 + 16 + 1 = 41 bands for 129 bins.
    m_firstWidth = fftLength / m_divisor;
    m_directBands = m_firstWidth / 2;
    m_bins = fftLength / 2 + 1;
    m_bandsPerLevel = fftLength >> (m_levels + 1);
    m_bandCount = (m_levels - 1) * m_bandsPerLevel + m_directBands + 1;
    // The bands' widest reach must stay inside the mirrored spectrum.
    if (m_firstWidth < 2 || m_bandsPerLevel < 1 || m_halfWidth >= m_bins) {
        m_valid = 0;
        return;
    }
    m_work = AllocateFloats(2 * (m_bins + m_halfWidth));
    if (m_work == nullptr)
        m_valid = 0;
}

CVoiceBandSmoother::~CVoiceBandSmoother() {
    DspFreeAndClear(m_work);
}

void CVoiceBandSmoother::Analyse(float* out, const float* in) {
    if (m_valid == 0)
        return;
    const LONG h = m_halfWidth;
    // The spectrum mirrored at both ends, so every band's kernel finds its neighbours.
    float* padded = m_work;
    // The end bins are not repeated in the mirror: padded[h - 1] is in[1], not in[0].
    for (LONG j = 1; j <= h; ++j)
        padded[h - j] = in[j];
    for (LONG k = 0; k < m_bins; ++k)
        padded[h + k] = in[k];
    for (LONG j = 1; j <= h; ++j)
        padded[h + m_bins - 1 + j] = in[m_bins - 1 - j];
    const float* at = padded + h;  // at[k] = in[k], mirrored past either end

    for (LONG k = 0; k < m_directBands; ++k)
        out[k] = in[k];
    LONG band = m_directBands;
    SmoothingKernel kernel = GetSmoothingKernel(0);
    for (LONG level = 1; level < m_levels; ++level) {
        kernel = GetSmoothingKernel(level);
        const LONG reach = (kernel.length - 1) / 2;
        // Each level starts where the one before ends: with 256 points at 16 kHz, at bins 16, 32
        // and 64, with 2, 4 and 8 bins per band.
        const LONG first = m_fftLength * (1 << level) / 4 / m_divisor;
        for (LONG b = 0; b < m_bandsPerLevel; ++b, ++band) {
            // The kernel is centred on the band's lowest bin, not on its middle.
            const LONG centre = first + b * (1 << level);
            float sum = 0.0f;
            for (LONG t = 0; t < kernel.length; ++t)
                sum += kernel.taps[t] * at[centre - reach + t];
            out[band] = sum;
        }
    }
    // The Nyquist band, with the last level's kernel.
    const LONG reach = (kernel.length - 1) / 2;
    float sum = 0.0f;
    for (LONG t = 0; t < kernel.length; ++t)
        sum += kernel.taps[t] * at[m_fftLength / 2 - reach + t];
    out[band] = sum;
}

void CVoiceBandSmoother::ExpandToBins(float* out, const float* in) const {
    if (m_valid == 0)
        return;
    for (LONG k = 0; k < m_directBands; ++k)
        out[k] = in[k];
    LONG band = m_directBands;
    LONG bin = m_directBands;
    for (LONG level = 1; level < m_levels; ++level) {
        const LONG width = 1 << level;
        for (LONG b = 0; b < m_bandsPerLevel; ++b, ++band) {
            // The band value is repeated over its bins without interpolation. bin runs ahead of
            // band, so out must not be in: bands still to be read would be overwritten.
            for (LONG w = 0; w < width; ++w)
                out[bin++] = in[band];
        }
    }
    out[m_fftLength / 2] = in[band];
}
