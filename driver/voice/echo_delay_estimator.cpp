/*
 * Measures the delay between reference and microphone and provides the line that applies a delay.
 * Feed band-limits and decimates each hop to 64 samples, gathers sixteen hops into a frame and
 * passes it to AnalyseFrame, which accepts or ignores it; once nine estimates are accepted, their
 * median stands until Reset. The arrays lie in one allocation whose order Reset relies on.
 * CDelayLine is independent of the estimator and keeps its past samples in a single sliding
 * buffer.
 */
#include "driver/voice/echo_delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/voice/voice_memory.h"
#include "driver/voice/voice_transforms.h"

namespace {

inline constexpr ULONG kTagEstd = plat::PoolTag("ESTD");
inline constexpr ULONG kTagSamp = plat::PoolTag("SAMP");

// Band-passes that keep 1.0-1.6 kHz (16 kHz) or 1.0-1.5 kHz (8 kHz) clean for the 4 kHz analysis.
const float kPre16b[] = {0.019572055f,  -0.12315692f, 0.343081921f, -0.530912459f,
                         0.42737484f,   0.0f,         -0.42737484f, 0.530912459f,
                         -0.343081921f, 0.12315692f,  -0.019572055f};
const float kPre16a[] = {1.0f,        -7.79061651f, 28.082798f,  -61.6023216f,
                         90.9926147f, -94.5217438f, 69.9181671f, -36.3700638f,
                         12.738884f,  -2.71544695f, 0.267941713f};
const float kPre8b[] = {0.0636893585f, -0.151372313f, 0.165119037f,  -0.189005226f, 0.229024634f,
                        -0.189005226f, 0.165119037f,  -0.151372313f, 0.0636893585f};
const float kPre8a[] = {1.0f,         -3.50891089f, 6.65546608f,   -8.33420467f, 7.54330158f,
                        -4.91133261f, 2.28389406f,  -0.697424591f, 0.120113246f};

// The 513 bins from zero to half the sampling rate; for real input the remaining ones are their
// mirrored conjugates.
constexpr LONG kBins = CEchoDelayEstimator::kFrame / 2 + 1;

}  // namespace

CEchoDelayEstimator::CEchoDelayEstimator(CVoiceTransforms* transforms, ULONG rate, float fullScale)
    : m_transforms(transforms) {
    m_decimate = rate != 4000 ? 1 : 0;
    m_factor = LONG(rate / 4000);
    m_hop = LONG(double(rate) * 16.0 / 1000.0 + 0.5);
    // The hop must hold 64 picks at the decimation step: 16 kHz gives a factor of 4 and a hop of
    // 256, just enough. Rates below 4000 give factor 0 and leave the object invalid.
    if (m_factor < 1 || m_hop < kPerHop * m_factor || transforms == nullptr)
        return;
    if (m_decimate) {
        m_referenceFilter = voice::PoolNew<CIirFilter>(kTagEstd);
        m_microphoneFilter = voice::PoolNew<CIirFilter>(kTagEstd);
        if (m_referenceFilter == nullptr || m_microphoneFilter == nullptr)
            return;
        for (CIirFilter* f : {m_referenceFilter, m_microphoneFilter}) {
            if (rate == 16000)
                f->SetCoefficients(kPre16b, 11, kPre16a, 11);
            else
                f->SetCoefficients(kPre8b, 9, kPre8a, 9);
            if (!f->IsValid())
                return;
        }
    }
    // The terms follow the order of the pointers below. At 16 kHz they come to 8961 + 2 * 256 =
    // 9473 floats.
    const SIZE_T total = 2 * kFrame + (kHistory + kFrame) + kHistory + 4 * kFrame + kBins + kFrame +
                         2 * SIZE_T(m_hop);
    m_memory = voice::PoolFloats(total, kTagEstd);
    if (m_memory == nullptr)
        return;
    m_referenceFrame = m_memory;
    m_microphoneFrame = m_referenceFrame + kFrame;
    m_historyFrame = m_microphoneFrame + kFrame;
    m_correlation = m_historyFrame + kHistory + kFrame;
    m_micRe = m_correlation + kHistory;
    m_micIm = m_micRe + kFrame;
    m_refRe = m_micIm + kFrame;
    m_refIm = m_refRe + kFrame;
    m_micPower = m_refIm + kFrame;
    m_window = m_micPower + kBins;
    m_work = m_window + kFrame;
    // Compared with a mean square, so the reference counts as active from an RMS of one thousandth
    // of full scale.
    m_activityFloor = fullScale * fullScale * 1e-6f;
    m_divisionFloor = fullScale * fullScale * 1e-10f;
    // Set before Reset, which does nothing on an object that is not marked as built.
    m_success = 1;
    Reset();
}

CEchoDelayEstimator::~CEchoDelayEstimator() {
    voice::PoolDelete(m_referenceFilter);
    voice::PoolDelete(m_microphoneFilter);
    voice::PoolFree(m_memory);
}

void CEchoDelayEstimator::Reset() {
    if (!m_success)
        return;
    // One call clears the reference, microphone and history frames, which works only while these
    // three stay adjacent in the allocation.
    std::memset(m_referenceFrame, 0, sizeof(float) * size_t(2 * kFrame + kHistory + kFrame));
    std::memset(m_correlation, 0, sizeof(float) * size_t(kHistory));
    std::memset(m_estimates, 0, sizeof(m_estimates));
    m_count = 0;
    m_result = 0.0f;
    m_hopCounter = 0;
    m_frameReady = 0;
    m_writePos = 0;
    m_gateThreshold = 0.7f;
    m_lag = 0;
    MakeHannWindow(m_window, kFrame);
}

// Returns 0 until nine estimates are in, and also when construction failed, so a caller can treat
// 0 as no decision. A hop shorter than 16 ms is padded with zeros, and a longer one is cut.
float CEchoDelayEstimator::Feed(const float* reference, const float* microphone, LONG hopLength) {
    if (!m_success)
        return 0.0f;
    const LONG take = hopLength < m_hop ? hopLength : m_hop;
    if (m_decimate) {
        float* ref = m_work;
        float* mic = m_work + m_hop;
        CIirFilter* const filters[2] = {m_referenceFilter, m_microphoneFilter};
        float* const inputs[2] = {const_cast<float*>(reference), const_cast<float*>(microphone)};
        float* const outputs[2] = {ref, mic};
        CIirFilter::FilterSideBySide(filters, inputs, outputs, 2, take);
        // Picks every m_factor-th filtered sample. At 16 kHz the last pick is 63 * 4 = 252, inside
        // the 256-sample hop.
        for (LONG i = 0; i < kPerHop; ++i) {
            const LONG at = i * m_factor;
            m_referenceFrame[m_writePos + i] = at < take ? ref[at] : 0.0f;
            m_microphoneFrame[m_writePos + i] = at < take ? mic[at] : 0.0f;
        }
    } else {
        for (LONG i = 0; i < kPerHop; ++i) {
            m_referenceFrame[m_writePos + i] = i < take ? reference[i] : 0.0f;
            m_microphoneFrame[m_writePos + i] = i < take ? microphone[i] : 0.0f;
        }
    }
    m_writePos += kPerHop;
    if (++m_hopCounter >= kHopsPerFrame) {
        m_hopCounter = 0;
        m_frameReady = 1;
        m_writePos = 0;
    }
    if (m_frameReady) {
        AnalyseFrame();
        m_frameReady = 0;
    }
    return m_result;
}

void CEchoDelayEstimator::AnalyseFrame() {
    // The current frame goes behind the last 128 reference samples, so offset s compares the
    // microphone with the reference 128 - s samples earlier: 32 ms at s = 0, 0.25 ms at s = 127.
    std::memcpy(m_historyFrame + kHistory, m_referenceFrame, sizeof(float) * size_t(kFrame));
    const float activity = VectorEnergy(m_referenceFrame, kFrame) / float(kFrame);
    if (activity >= m_activityFloor) {
        float best = 0.0f;
        for (LONG s = 0; s < kHistory; ++s) {
            double c = 0.0;
            double a = 0.0;
            const float* r = m_historyFrame + s;
            for (LONG t = 0; t < kFrame; ++t) {
                const double p = double(r[t]) * m_microphoneFrame[t];
                c += p;
                a += std::fabs(p);
            }
            // The size of the sum over the sum of sizes lies between 0 and 1, and reaches 1 when
            // the products all share one sign. Taking the magnitude lets an inverted echo count as
            // well. The floor avoids division by zero on a silent microphone.
            m_correlation[s] = float(std::fabs(c) / std::max(a, double(m_divisionFloor)));
            best = std::max(best, m_correlation[s]);
        }
        m_gateValue = best;
        if (best >= m_gateThreshold) {
            // The one candidate segment starts at offset 0 of the history frame.
            float value = 0.0f;
            if (best > m_gateThreshold) {
                value = best;
                VectorMultiply(m_microphoneFrame, m_window, m_micRe, kFrame);
                m_transforms->ForwardFft(m_micRe, m_micIm, kFrame);
                PowerSpectrum(m_micRe, m_micIm, m_micPower, kBins);
                VectorMultiply(m_historyFrame, m_window, m_refRe, kFrame);
                m_transforms->ForwardFft(m_refRe, m_refIm, kFrame);
                for (LONG k = 0; k < kBins; ++k) {
                    const float mr = m_micRe[k], mi = m_micIm[k];
                    const float rr = m_refRe[k], ri = m_refIm[k];
                    // Microphone spectrum times the conjugate of the reference spectrum, so a
                    // positive lag means that the microphone is behind the segment. Dividing by
                    // the magnitude keeps the phase alone, which sharpens the peak.
                    const float re = mr * rr + mi * ri;
                    const float im = mi * rr - mr * ri;
                    float norm = std::sqrt(m_micPower[k] * (rr * rr + ri * ri));
                    if (norm < m_divisionFloor)
                        norm = m_divisionFloor;
                    m_micRe[k] = re / norm;
                    m_micIm[k] = im / norm;
                }
                // Fills the upper half, which still holds the microphone's transform, so that the
                // inverse comes out real and m_micRe alone can be searched.
                MirrorConjugate(m_micRe, m_micIm, kFrame);
                m_transforms->InverseFft(m_micRe, m_micIm, kFrame);
                LONG index = 0;
                float peak = std::fabs(m_micRe[0]);
                for (LONG i = 1; i < kFrame; ++i) {
                    const float v = std::fabs(m_micRe[i]);
                    if (v > peak) {
                        peak = v;
                        index = i;
                    }
                }
                // The upper half of the inverse transform stands for negative lags: index 976
                // becomes 976 - 1024 = -48.
                m_lag = index < kFrame / 2 ? index : index - kFrame;
            }
            (void)value;
            // The segment starts 32 ms early, so that much is added back. An echo 80 samples late
            // shows as lag -48, which gives -12 + 32 = 20 ms. The integer division drops fractions
            // of a millisecond.
            const float delay = float((m_lag * 1000) / 4000) + 32.0f;
            m_lastDelay = delay;
            // The list is full once a result stands; later frames no longer change it.
            if (m_count < kEstimates) {
                m_estimates[m_count] = delay;
                // An estimate outside the range leaves m_count alone, so the next one overwrites
                // its slot. With 256 ms frames, nine acceptances take at least 2.3 seconds.
                if (delay >= 1.0f && delay < 32.0f && ++m_count == kEstimates) {
                    float sorted[kEstimates];
                    std::memcpy(sorted, m_estimates, sizeof(sorted));
                    std::sort(sorted, sorted + kEstimates);
                    m_result = sorted[kEstimates / 2];
                }
            }
        }
    }
    // Done for quiet and rejected frames too; otherwise the next frame would be joined to history
    // that does not precede it.
    std::memcpy(m_historyFrame, m_referenceFrame + kFrame - kHistory,
                sizeof(float) * size_t(kHistory));
}

CDelayLine::CDelayLine(LONG delay, LONG hop) : m_delay(delay), m_hop(hop) {
    if (delay < 0 || hop < 1)
        return;
    m_buffer = voice::PoolFloats(SIZE_T(delay + hop), kTagSamp);
    m_success = m_buffer != nullptr;
}

CDelayLine::~CDelayLine() {
    voice::PoolFree(m_buffer);
}

// The buffer holds m_delay old samples followed by the new ones, and its first n are the output.
// With a delay of 3 and hops of 2, the first input sample comes out second in the second call. The
// caller may overwrite those n samples, as the next call discards them.
const float* CDelayLine::Run(const float* input, LONG n) {
    if (!m_success)
        return input;
    if (n > m_hop)
        n = m_hop;
    // The line left by the previous call starts after its output.
    std::memmove(m_buffer, m_buffer + m_previous, sizeof(float) * size_t(m_delay));
    std::memcpy(m_buffer + m_delay, input, sizeof(float) * size_t(n));
    // Remembers the length actually taken, so hops of varying size still join up.
    m_previous = n;
    return m_buffer;
}
