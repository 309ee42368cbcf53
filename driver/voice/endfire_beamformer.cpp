/*
 * Supplies the steps that steer a microphone pair along its axis: the delayed primary, the
 * backward and forward differences, the adaptation gate and the post-filter. Within a hop
 * MakeReference must run before MakeGate, which turns both differences into spectra, and MakeGate
 * before PostFilter, which reuses the backward power. Histories and smoothed spectra persist
 * between hops, while m_re and m_im are scratch that each analysis overwrites.
 */
#include "driver/voice/endfire_beamformer.h"

#include <cmath>
#include <cstring>

#include "driver/voice/voice_memory.h"
#include "driver/voice/voice_transforms.h"

namespace {

inline constexpr ULONG kTagTdef = plat::PoolTag("TDEF");
constexpr double kSoundSpeed = 342.0;
constexpr LONG kLagrangeOrder = 20;

}  // namespace

CEndfireBeamformer::CEndfireBeamformer(CVoiceTransforms* transforms, ULONG rate, float filterMs,
                                       float frameMs, float hopMs, ULONG twoBand, float spacingMm,
                                       float fullScale)
    : CBeamformerBase(transforms, rate, filterMs, frameMs, hopMs, twoBand, fullScale) {
    if (!CBeamformerBase::IsValid())
        return;
    const ULONG bandRate = m_bandRate;
    // Half the filter length at 8 kHz, a quarter at other rates: a 16 ms filter gives 64 samples
    // at both 8 and 16 kHz. The delay lets the causal filter use reference samples newer than the
    // primary sample.
    m_primaryDelay = bandRate == 8000 ? LONG(m_filterMs * 8.0f * 0.5f)
                                      : LONG(double(bandRate) * m_filterMs / 1000.0 * 0.25);
    m_filter->SetStep(0.2f, 1.0f, 1);
    m_estimator = voice::PoolNew<CBeamRefEstimator>(kTagTdef, transforms, frameMs, hopMs, bandRate);
    if (m_estimator == nullptr || !m_estimator->IsValid())
        return;
    m_estimator->SetRatioBounds(0.8f, 1.5f, 0.04f);
    m_estimator->SetUp(1, 64.0f, 0.1f);
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG ov = m_overlap;
    const LONG hop = m_hopPerBand;
    // The sum must match the carving below and the memset in Reset: four arrays of ov, six of k,
    // one of hop and three of n.
    m_work = voice::PoolFloats(SIZE_T(4 * ov + 6 * k + hop + 3 * n), kTagTdef);
    // Overlap and hop must be equal because PostFilter adds frames by halves.
    if (m_work == nullptr || ov != hop)
        return;
    float* p = m_work;
    m_outHistory = p, p += ov;
    m_backHistory = p, p += ov;
    m_foreHistory = p, p += ov;
    m_overlapAdd = p, p += ov;
    m_powerOut = p, p += k;
    m_powerB = p, p += k;
    m_powerF = p, p += k;
    m_smoothB = p, p += k;
    m_smoothF = p, p += k;
    m_gain = p, p += k;
    m_forward = p, p += hop;
    m_window = p, p += n;
    m_re = p, p += n;
    m_im = p;
    // Steering: the travel time between the microphones in samples.
    m_steering = float(double(bandRate) * double(spacingMm) / 1000.0 / kSoundSpeed);
    // Written as a negated comparison so that NaN is caught along with negative values; these and
    // delays above 64 samples fall back to no steering.
    if (!(m_steering >= 0.0f) || m_steering > 64.0f)
        m_steering = 0.0f;
    m_integerDelay = LONG(std::lround(m_steering));
    // At 16 kHz, 25 mm gives 1.17 samples, 0.17 off a whole one, so interpolation is used; 21 mm
    // gives 0.98 and is simply rounded to 1.
    m_fractional = std::fabs(m_steering - float(m_integerDelay)) > 0.15f;
    if (m_fractional) {
        m_delay1 = voice::PoolNew<CFractionalDelay>(kTagTdef, m_steering, hop, kLagrangeOrder, 0u);
        m_delay2 = voice::PoolNew<CFractionalDelay>(kTagTdef, m_steering, hop, kLagrangeOrder, 0u);
        if (m_delay1 == nullptr || !m_delay1->IsValid() || m_delay2 == nullptr ||
            !m_delay2->IsValid())
            return;
        // The interpolators bring latency of their own, so the whole-sample path is lengthened to
        // line up with their output.
        m_historyLength = m_delay1->Latency() - 1 + LONG(std::floor(m_steering));
    } else {
        m_historyLength = m_integerDelay;
    }
    m_primaryHistory = voice::PoolFloats(SIZE_T(m_primaryDelay + hop), kTagTdef);
    m_history1 = voice::PoolFloats(SIZE_T(m_historyLength + hop), kTagTdef);
    m_history2 = voice::PoolFloats(SIZE_T(m_historyLength + hop), kTagTdef);
    if (m_primaryHistory == nullptr || m_history1 == nullptr || m_history2 == nullptr)
        return;
    // Builds the window and band edges, so it can run only after m_work has been carved up.
    Reset();
    m_success = 1;
}

CEndfireBeamformer::~CEndfireBeamformer() {
    voice::PoolDelete(m_delay1);
    voice::PoolDelete(m_delay2);
    voice::PoolFree(m_primaryHistory);
    voice::PoolFree(m_history1);
    voice::PoolFree(m_history2);
    voice::PoolFree(m_work);
    voice::PoolDelete(m_estimator);
}

void CEndfireBeamformer::Reset() {
    const LONG n = m_frameLength;
    std::memset(m_work, 0,
                sizeof(float) * size_t(4 * m_overlap + 6 * m_binCount + m_hopPerBand + 3 * n));
    // The window lies inside the block just cleared and has to be rebuilt each time.
    MakeSqrtHannWindow(m_window, m_overlap, n);
    m_beta = 0.7f;
    const double perHz = double(n) / double(m_bandRate);
    const double edges[4] = {500.0, 1500.0, 2500.0, 3500.0};
    // A 256-sample frame at 16 kHz gives edges 8, 24, 40 and 56; clamping keeps the sums inside
    // the spectrum for short frames.
    for (int i = 0; i < 4; ++i) {
        m_edges[i] = LONG(edges[i] * perHz + 0.5);
        if (m_edges[i] > m_binCount - 1)
            m_edges[i] = m_binCount - 1;
    }
    // A reset also returns the threshold to 2, discarding an earlier SetParameter choice.
    SetParameter(0);
}

// A higher threshold keeps the gate open at stronger forward signals, so adaptation stops less
// often.
void CEndfireBeamformer::SetParameter(ULONG value) {
    m_ratioThreshold = value != 0 ? 4.0f : 2.0f;
}

void CEndfireBeamformer::SetBeamCriteria(ULONG criterion) {
    if (criterion == 0)
        m_estimator->SetRatioBounds(0.5f, 1.2f, 0.03f);
    else if (criterion == 2)
        m_estimator->SetRatioBounds(1.0f, 2.0f, 0.05f);
    else
        m_estimator->SetRatioBounds(0.8f, 1.5f, 0.04f);
}

// Delays x by `delay` samples through a history of that many samples kept across hops.
static void DelayThrough(const float* x, float* out, float* history, LONG delay, LONG hop) {
    // history holds the last `delay` inputs, then room for the hop.
    std::memcpy(history + delay, x, sizeof(float) * size_t(hop));
    // With delay 3 and hop 4, a history of a b c followed by x0 to x3 yields a b c x0 and keeps x1
    // to x3. A delay of 0 passes the input through. The buffer must hold delay + hop samples.
    std::memcpy(out, history, sizeof(float) * size_t(hop));
    std::memmove(history, history + hop, sizeof(float) * size_t(delay));
}

void CEndfireBeamformer::MakePrimary(float* first, float*) {
    DelayThrough(first, m_primary, m_primaryHistory, m_primaryDelay, m_hopPerBand);
}

void CEndfireBeamformer::MakeReference(float* first, float* second) {
    const LONG hop = m_hopPerBand;
    Calibrate(first, second, hop, 0);
    // The subtracted terms: each microphone delayed by the full steering delay.
    if (!m_fractional) {
        DelayThrough(first, m_reference, m_history1, m_historyLength, hop);
        DelayThrough(second, m_forward, m_history2, m_historyLength, hop);
        for (LONG i = 0; i < hop; ++i) {
            const float delayedFirst = m_reference[i];
            const float delayedSecond = m_forward[i];
            // Sound from the talker reaches the second microphone one steering delay after the
            // first, so it cancels here; sound from behind cancels in the line below. Both arrays
            // held the delayed microphones until now and are overwritten in place.
            m_reference[i] = second[i] - delayedFirst;
            m_forward[i] = first[i] - delayedSecond;
        }
        return;
    }
    m_delay1->Process(first, hop);
    m_delay2->Process(second, hop);
    DelayThrough(first, m_reference, m_history1, m_historyLength, hop);
    DelayThrough(second, m_forward, m_history2, m_historyLength, hop);
    const float* f1 = m_delay1->Output();
    const float* f2 = m_delay2->Output();
    for (LONG i = 0; i < hop; ++i) {
        const float delayedFirst = m_reference[i];
        const float delayedSecond = m_forward[i];
        // Same differences as above, except that the undelayed terms are replaced by the
        // interpolators' outputs.
        m_reference[i] = f2[i] - delayedFirst;
        m_forward[i] = f1[i] - delayedSecond;
    }
}

void CEndfireBeamformer::MakeGate(float*, float*) {
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG ov = m_overlap;
    const LONG hop = m_hopPerBand;
    struct Signal {
        const float* hop;
        float* history;
        float* power;
        float* smooth;
    };
    const Signal signals[2] = {{m_reference, m_backHistory, m_powerB, m_smoothB},
                               {m_forward, m_foreHistory, m_powerF, m_smoothF}};
    for (const Signal& s : signals) {
        AnalyseFrame(m_transforms, m_window, s.history, ov, s.hop, hop, n, m_re, m_im, s.power, k);
        // Equals 0.7 times the old value plus 0.3 times the new power. The unsmoothed power stays
        // untouched for PostFilter.
        for (LONG b = 0; b < k; ++b)
            s.smooth[b] = (s.smooth[b] - s.power[b]) * m_beta + s.power[b];
    }
    float ratio = 0.0f;
    for (LONG band = 0; band < m_bands; ++band) {
        // Later bands start one bin past the shared edge, so no bin counts twice: 8 to 24, 25 to
        // 40, 41 to 56 in a 256-sample frame at 16 kHz.
        const LONG from = band == 0 ? m_edges[0] : m_edges[band] + 1;
        const LONG to = m_edges[band + 1];
        float fore = 0.0f;
        float back = 0.0f;
        for (LONG b = from; b <= to; ++b) {
            fore += m_smoothF[b];
            back += m_smoothB[b];
        }
        m_bandSums[2 * band] = fore;
        m_bandSums[2 * band + 1] = back;
        const float q = fore / (back > m_energyFloor ? back : m_energyFloor);
        // The largest band ratio decides, so speech standing out in a single band is enough to
        // close the gate for the whole hop.
        if (q > ratio)
            ratio = q;
    }
    m_lastRatio = ratio;
    // A ratio equal to the threshold already closes the gate; silence in both signals gives 0 and
    // leaves it open.
    const float gate = ratio < m_ratioThreshold ? 1.0f : 0.0f;
    for (LONG i = 0; i < hop; ++i)
        m_gate[i] = gate;
}

void CEndfireBeamformer::PostFilter(float* output, const float*, const float*) {
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG hop = m_hopPerBand;
    // Works in place on output and takes its noise spectrum from m_powerB, leaving the two signal
    // arguments aside.
    AnalyseFrame(m_transforms, m_window, m_outHistory, m_overlap, output, hop, n, m_re, m_im,
                 m_powerOut, k);
    m_estimator->Process(m_powerOut, m_powerB);
    m_estimator->GetGain(m_gain);
    m_transforms->SynthesiseFrame(m_re, m_im, m_gain, k, m_window, n);
    OverlapAddHalves(m_re, m_overlapAdd, output, hop);
}
