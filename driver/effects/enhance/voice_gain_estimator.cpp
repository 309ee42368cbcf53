/*
 * Turns the power spectra of successive frames into one suppression gain per bin. Each frame first
 * yields a noise indicator, then a noise power and signal-to-noise ratios, then a Wiener gain and
 * a presence probability whose floored product is the output; a hook finally lets the derived
 * estimator smooth its low bins. The previous frame's Wiener gain, ratio, presence and absence
 * feed the next one, so the order of the steps inside a frame matters and Reset is needed between
 * unrelated signals. In noise mode at 8 and 16 kHz the per-bin arrays hold bands, which are
 * expanded to bins only at the end.
 */
#include "driver/effects/enhance/voice_gain_estimator.h"

#include <algorithm>
#include <cmath>

#include "driver/effects/enhance/engine_memory.h"
#include "driver/effects/enhance/voice_noise_tracker.h"

namespace {

using enhance::AllocateFloats;

constexpr float kDecisionDirected = 0.92f;  // weight of last frame's clean estimate
// The least weight of the old noise value in centre mode; it rises to 1 as the presence
// probability reaches 1.
constexpr float kCenterNoiseSmoothing = 0.85f;
// Each frame moves the absence probability 5% of the way to its new indicator, a memory of roughly
// 20 frames.
constexpr float kAbsenceSmoothing = 0.95f;
// Below 1 so that 1 - q never reaches zero: a strong bin can still bring its presence back up
// after a long silence.
constexpr float kMaxAbsence = 0.99f;
constexpr float kLowSnr = 0.8f;  // posterior SNR below which a bin counts as noise
constexpr float kHighSnr = 2.4f;

// The bin of a frequency, rounded: float arithmetic, + 0.5 and truncated.
LONG BinOf(LONG fft, float hertz, LONG rate) {
    // With 1024 points at 48 kHz, 1000 Hz falls on bin 21, 3400 Hz on bin 73 and 8000 Hz on bin
    // 171.
    return static_cast<LONG>(static_cast<float>(fft) * hertz / static_cast<float>(rate) + 0.5f);
}

}  // namespace

// The floor must be positive, or a zero in b would divide by zero.
void RatioWithFloor(const float* a, const float* b, float* out, float floor, LONG n) {
    for (LONG i = 0; i < n; ++i)
        out[i] = a[i] / std::max(b[i], floor);
}

// The power floor follows the square of the sample scale: 32768 gives about 10737. Any failure
// below clears m_valid and returns early; the destructor then releases whatever was already built.
CVoiceGainEstimator::CVoiceGainEstimator(ULONG mode, LONG fftLength, LONG rate, LONG hop,
                                         float scale)
    : m_mode(mode),
      m_fftLength(fftLength),
      m_bins(fftLength / 2 + 1),
      m_rate(rate),
      m_powerFloor(scale * scale * 1e-5f) {
    if (fftLength < 8 || rate <= 0 || hop <= 0) {
        m_valid = 0;
        return;
    }
    m_bin1000 = BinOf(fftLength, 1000.0f, rate);
    m_bin3400 = BinOf(fftLength, 3400.0f, rate);
    if (mode == kCenter) {
        m_end = m_bin3400;
    } else {
        if (rate == 8000 || rate == 16000) {
            m_bands = enhance::NewInEngineBlock<CVoiceBandSmoother>(rate, fftLength);
            if (m_bands == nullptr || m_bands->IsValid() == 0) {
                m_valid = 0;
                return;
            }
            // From here on m_end counts bands rather than bins, and so do the arrays sized by it.
            m_end = m_bands->GetBandCount();
        } else {
            m_end = BinOf(fftLength, 8000.0f, rate);
        }
        // The tracker is given the hop in milliseconds: 256 samples at 48 kHz are about 5.33 ms.
        m_tracker = enhance::NewInEngineBlock<CVoiceNoiseTracker>(
            m_end, static_cast<float>(hop) * 1000.0f / static_cast<float>(rate), scale);
        if (m_tracker == nullptr || m_tracker->IsValid() == 0) {
            m_valid = 0;
            return;
        }
    }
    // Every processed bin must exist in the spectrum (the smoothing kernels read up to 7 bins
    // beyond the 8 kHz bin).
    if (m_end <= kFirstBin + 1 || m_end > m_bins) {
        m_valid = 0;
        return;
    }
    const LONG e = m_end;
    const LONG b = m_bins;
    const LONG centre = mode == kCenter ? 8 * e : 0;
    // The size must match the slicing below: ten arrays of m_end, three of m_bins and, in centre
    // mode, eight more of m_end. Adding an array means changing both places.
    m_block = AllocateFloats(10 * e + 3 * b + centre);
    if (m_block == nullptr) {
        m_valid = 0;
        return;
    }
    float* p = m_block;
    for (float** array : {&m_noise, &m_previousSnr, &m_priori, &m_presence, &m_absence,
                          &m_wienerGain, &m_smoothed, &m_indicator, &m_snr, &m_gainFloors}) {
        *array = p;
        p += e;
    }
    for (float** array : {&m_floor, &m_outputGain, &m_workGain}) {
        *array = p;
        p += b;
    }
    if (mode == kCenter) {
        for (float** array : {&m_lower, &m_upper, &m_numerator, &m_denominator, &m_smoothedMid,
                              &m_midFloor, &m_smoothedSide, &m_sideFloor}) {
            *array = p;
            p += e;
        }
        SetThresholds(2.0f, 4.0f);
    }
    SetGainFloor(m_gainFloor);
    Reset();
}

CVoiceGainEstimator::~CVoiceGainEstimator() {
    DspFreeAndClear(m_block);
    enhance::DeleteInEngineBlock(m_tracker);
    enhance::DeleteInEngineBlock(m_bands);
}

void CVoiceGainEstimator::Reset() {
    if (m_block == nullptr)
        return;
    for (LONG k = 0; k < m_end; ++k) {
        // Starting from full presence and unit gain lets the first frames through rather than
        // muting them, and in centre mode holds the noise estimate at first.
        m_presence[k] = 1.0f;
        m_previousSnr[k] = 1.0f;
        m_absence[k] = 1.0f;
        m_wienerGain[k] = 1.0f;
        m_noise[k] = 0.0f;
    }
    if (m_mode == kCenter) {
        for (LONG k = 0; k < m_end; ++k) {
            // Smoothed powers start level with their floors, so silence shows no excess, gives a
            // ratio of 0 and counts as noise.
            m_smoothedMid[k] = m_powerFloor;
            m_midFloor[k] = m_powerFloor;
            m_smoothedSide[k] = m_powerFloor;
            m_sideFloor[k] = m_powerFloor;
        }
    }
}

void CVoiceGainEstimator::SetThresholds(float lower, float upper) {
    if (m_mode != kCenter || m_lower == nullptr)
        return;
    std::fill(m_lower, m_lower + m_end, lower);
    std::fill(m_upper, m_upper + m_end, upper);
}

void CVoiceGainEstimator::SetGainFloor(float floor) {
    // Before the block exists only the value is remembered; the constructor calls this again once
    // the arrays are there.
    m_gainFloor = std::max(floor, 0.01f);
    if (m_block == nullptr)
        return;
    std::fill(m_gainFloors, m_gainFloors + m_end, m_gainFloor);
    std::fill(m_floor, m_floor + m_bins, m_gainFloor);
    m_outputGain[0] = m_gainFloor;
    m_outputGain[1] = m_gainFloor;
    // ProcessFrame does not write the bins above m_end unless bands are in use, so the values set
    // here persist: the floor in centre mode, unity in noise mode. With bands, the expansion
    // supplies the output gains.
    if (m_mode == kCenter)
        std::fill(m_outputGain + m_end, m_outputGain + m_bins, m_gainFloor);
    else if (m_bands == nullptr)
        std::fill(m_outputGain + m_end, m_outputGain + m_bins, 1.0f);
}

// The noise mode's input: the power smoothed along frequency, more widely at higher bins
// where speech harmonics are denser than the bins.
void CVoiceGainEstimator::SmoothPower(const float* power) {
    if (m_bands != nullptr) {
        m_bands->Analyse(m_smoothed, power);
        return;
    }
    const SmoothingKernel seven = GetSmoothingKernel(1);
    const SmoothingKernel fifteen = GetSmoothingKernel(2);
    for (LONG k = 0; k < m_end; ++k) {
        // With 1024 points at 48 kHz, bins 0 to 20 are copied unsmoothed, bins 21 to 72 use the
        // first kernel and bins 73 to 170 the second.
        const SmoothingKernel* kernel = k < m_bin1000 ? nullptr : k < m_bin3400 ? &seven : &fifteen;
        if (kernel == nullptr) {
            m_smoothed[k] = power[k];
            continue;
        }
        // The kernel is centred on k, which needs an odd length: 15 taps would read from k - 7 to
        // k + 7.
        const LONG h = (kernel->length - 1) / 2;
        float sum = 0.0f;
        for (LONG t = 0; t < kernel->length; ++t)
            sum += kernel->taps[t] * power[k - h + t];
        m_smoothed[k] = sum;
    }
}

// Sets m_indicator to 1 for noise, 0 for voice and a linear ramp between, then folds it into the
// slow absence probability. It relies on the tracker or the smoothed mid power having been updated
// for this frame.
void CVoiceGainEstimator::Indicators(const float* power2) {
    const LONG e = m_end;
    if (m_mode == kNoise) {
        const float* snr = m_tracker->PosteriorSnr();
        for (LONG k = kFirstBin; k < e; ++k) {
            const float g = snr[k];
            // A ratio of 1.6 lies halfway between the limits and gives 0.5.
            m_indicator[k] = g < kLowSnr    ? 1.0f
                             : g > kHighSnr ? 0.0f
                                            : (kHighSnr - g) / (kHighSnr - kLowSnr);
        }
    } else {
        for (LONG k = kFirstBin; k < e; ++k) {
            m_numerator[k] = std::max(m_smoothedMid[k] - m_midFloor[k], 0.0f);
            m_smoothedSide[k] = 0.15f * power2[k] + 0.85f * m_smoothedSide[k];
            // The positive minimum keeps a nearly silent side signal from dividing by zero.
            m_denominator[k] = std::max(m_smoothedSide[k] - m_sideFloor[k], m_powerFloor);
        }
        RatioWithFloor(m_numerator + kFirstBin, m_denominator + kFirstBin, m_snr + kFirstBin,
                       m_powerFloor, e - kFirstBin);
        for (LONG k = kFirstBin; k < e; ++k) {
            const float r = m_snr[k];
            // With thresholds 3 and 7 a ratio of 5 gives 0.5. The ramp is reached only when lower
            // <= r < upper, so its divisor is positive even if both thresholds are set equal.
            m_indicator[k] = r >= m_upper[k]  ? 0.0f
                             : r < m_lower[k] ? 1.0f
                                              : (m_upper[k] - r) / (m_upper[k] - m_lower[k]);
        }
    }
    // After Reset q is 1; a first frame of clear voice brings it to 0.95, one of noise to the 0.99
    // cap.
    for (LONG k = kFirstBin; k < e; ++k)
        m_absence[k] =
            std::min(kAbsenceSmoothing * m_absence[k] + (1.0f - kAbsenceSmoothing) * m_indicator[k],
                     kMaxAbsence);
}

void CVoiceGainEstimator::ProcessFrame(const float* power1, const float* power2) {
    if (m_valid == 0 || power1 == nullptr || (m_mode == kCenter && power2 == nullptr))
        return;
    const LONG e = m_end;
    if (m_mode == kCenter) {
        for (LONG k = kFirstBin; k < e; ++k)
            m_smoothedMid[k] = 0.15f * power1[k] + 0.85f * m_smoothedMid[k];
    } else {
        SmoothPower(power1);
        m_tracker->Process(m_smoothed);
    }
    Indicators(power2);

    // Noise power and the SNRs.
    if (m_mode == kNoise) {
        const float* noise = m_tracker->Noise();
        const float* snr = m_tracker->PosteriorSnr();
        for (LONG k = 0; k < e; ++k) {
            m_noise[k] = noise[k];
            m_snr[k] = snr[k];
        }
    } else {
        for (LONG k = kFirstBin; k < e; ++k) {
            // This uses the previous frame's presence: 1 freezes the noise estimate, 0.5 gives a
            // weight of 0.925 and 0 the fastest update, 0.85.
            const float alpha =
                kCenterNoiseSmoothing + (1.0f - kCenterNoiseSmoothing) * m_presence[k];
            m_noise[k] = alpha * m_noise[k] + (1.0f - alpha) * m_smoothedMid[k];
            // Only the part above the floor is scaled, so clear voice (indicator 0) drops the
            // noise to the floor and clear noise keeps it whole. The result is stored and is where
            // the next frame starts.
            m_noise[k] =
                m_midFloor[k] + std::max(m_noise[k] - m_midFloor[k], 0.0f) * m_indicator[k];
            m_snr[k] =
                std::clamp(m_smoothedMid[k] / std::max(m_noise[k], m_powerFloor), 0.01f, 100.0f);
        }
    }
    for (LONG k = kFirstBin; k < e; ++k) {
        const float g = m_wienerGain[k];
        // The Wiener gain and ratio here are still last frame's, so this must run before either is
        // overwritten. After Reset, a first ratio of 11 gives 0.92 x 1 + 0.08 x 10 = 1.72.
        const float xi = kDecisionDirected * g * g * m_previousSnr[k] +
                         (1.0f - kDecisionDirected) * std::max(m_snr[k] - 1.0f, 0.0f);
        m_priori[k] = std::clamp(xi, 0.01f, 100.0f);
        m_previousSnr[k] = m_snr[k];
    }

    // Gains: the Wiener gain, floored, times the presence probability.
    for (LONG k = kFirstBin; k < e; ++k) {
        const float xi = m_priori[k];
        float w = xi / (1.0f + xi);
        // In centre mode the indicator also cuts the gain directly, down to the floor for a bin
        // judged to be noise.
        if (m_mode == kCenter)
            w *= 1.0f - m_indicator[k];
        m_wienerGain[k] = std::max(w, m_gainFloor);
        // The unfloored w is used here; the floored copy is for the output and the next frame's
        // estimate.
        const float nu = m_snr[k] * w;
        const float q = m_absence[k];
        // With q = 0.5, xi = 3 and a ratio of 4, w is 0.75 and nu is 3, giving a presence of about
        // 0.83.
        m_workGain[k] = (1.0f - q) / std::max((1.0f - q) + q * (1.0f + xi) * std::exp(-nu), 0.01f);
    }
    // Presence smoothed across bins from the unsmoothed values; the ends keep theirs.
    for (LONG k = kFirstBin + 1; k < e - 1; ++k)
        m_presence[k] = 0.2f * m_workGain[k - 1] + 0.6f * m_workGain[k] + 0.2f * m_workGain[k + 1];
    m_presence[kFirstBin] = m_workGain[kFirstBin];
    m_presence[e - 1] = m_workGain[e - 1];

    // m_workGain is reused: its raw presence values have been consumed by the smoothing above, so
    // it can now hold band gains until they are expanded.
    float* gains = m_bands != nullptr ? m_workGain : m_outputGain;
    gains[0] = m_gainFloor;
    gains[1] = m_gainFloor;
    // With a floor of 0.1, presence 0.5 and Wiener gain 0.8 give 0.4, while 0.1 and 0.5 would give
    // 0.05 and are raised to 0.1.
    for (LONG k = kFirstBin; k < e; ++k)
        gains[k] = std::max(m_presence[k] * m_wienerGain[k], m_gainFloor);
    if (m_bands != nullptr)
        m_bands->ExpandToBins(m_outputGain, m_workGain);
    // Called after the expansion, so an override sees gains per bin in either case.
    AfterGains();
}

// CVoiceCenterEstimator.

CVoiceCenterEstimator::CVoiceCenterEstimator(LONG fftLength, LONG rate, LONG hop, float scale)
    : CVoiceGainEstimator(kCenter, fftLength, rate, hop, scale) {
    // With 1024 points at 48 kHz this is bin 11.
    m_bin500 = static_cast<LONG>(static_cast<double>(fftLength) * 500.0 / rate + 0.5);
    if (m_valid == 0)
        return;
    m_smoothedGains = AllocateFloats(m_bins);
    if (m_smoothedGains == nullptr) {
        m_valid = 0;
        return;
    }
    // Replaces the base's thresholds of 2 and 4, so the mid must dominate the side more strongly
    // before a bin counts as voice.
    SetThresholds(3.0f, 7.0f);
    Reset();
}

CVoiceCenterEstimator::~CVoiceCenterEstimator() {
    DspFreeAndClear(m_smoothedGains);
}

// Reset is not virtual, so the gain history is cleared only when it is called on the derived type.
void CVoiceCenterEstimator::Reset() {
    CVoiceGainEstimator::Reset();
    if (m_smoothedGains != nullptr)
        std::fill(m_smoothedGains, m_smoothedGains + m_bins, 0.0f);
}

// Below 500 Hz the gains are also smoothed over time: the mid/side decision there is slow to
// settle on low notes.
void CVoiceCenterEstimator::AfterGains() {
    // The average starts from 0 after Reset, so a steady gain of 0.8 comes out as 0.4, 0.6, 0.7
    // and so on. History is kept for the higher bins too, but only those below 500 Hz are written
    // back.
    for (LONG k = kFirstBin; k < m_bins; ++k)
        m_smoothedGains[k] = 0.5f * (m_smoothedGains[k] + m_outputGain[k]);
    for (LONG k = kFirstBin; k < m_bin500 && k < m_bins; ++k)
        m_outputGain[k] = m_smoothedGains[k];
}
