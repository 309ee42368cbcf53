/*
 * Cancels the echo of a reference signal in two input channels, joins the results with an endfire
 * or a broadside beamformer, and suppresses residual echo and noise with one gain per frequency
 * bin. The constructor sets m_valid as its last step, and Process produces no output without it.
 * Process runs the cancellers, the beamformer and then CombinedPostFilter, which reads the echo
 * estimate and noise reference of the earlier stages, so that order must stay. While m_delaySwitch
 * is set, the first canceller's delay state decides whether a hop is cancelled or just beamformed.
 */
#include "driver/voice/aec_array.h"

#include <cstring>

#include "driver/voice/flush_denormals.h"
#include "driver/voice/voice_memory.h"
#include "driver/voice/voice_transforms.h"

namespace {

inline constexpr ULONG kTagAec = plat::PoolTag("AEC_");

}  // namespace

CAecArray::CAecArray(CVoiceTransforms* transforms, ULONG endfire, ULONG aecMode, ULONG rate,
                     float frameMs, float hopMs, float filterMs, float spacingMm, ULONG twoBand,
                     float fullScale)
    : CFrameProcessor(transforms, rate, 3, frameMs, hopMs, twoBand, fullScale),
      m_aecMode(aecMode),
      m_spacing(spacingMm),
      m_endfireFlag(endfire) {
    if (!IsBuilt())
        return;
    const ULONG bandRate = m_bandRate;
    // The sub-processors run at the band rate, not the rate passed in. Their own post filters are
    // switched off because CombinedPostFilter does that work once, after the channels are joined.
    for (CEchoCanceller** c : {&m_canceller1, &m_canceller2}) {
        *c = voice::PoolNew<CEchoCanceller>(kTagAec, transforms, aecMode, bandRate, frameMs, hopMs,
                                            filterMs, twoBand, 32768.0f);
        if (*c == nullptr || !(*c)->IsValid())
            return;
        (*c)->SetGainControl(0);
        (*c)->SetInputHighPass(0);
        (*c)->SetPostFilter(0);
        (*c)->SetDelayEstimation(0);
    }
    CBeamformerBase* beamformer = nullptr;
    // Only one beamformer is created, and later code tells the two modes apart by which pointer is
    // not null.
    if (endfire) {
        m_endfire = voice::PoolNew<CEndfireBeamformer>(kTagAec, transforms, bandRate, 8.0f, frameMs,
                                                       hopMs, twoBand, spacingMm, 32768.0f);
        if (m_endfire == nullptr || !m_endfire->IsValid())
            return;
        beamformer = m_endfire;
    } else {
        m_broadside = voice::PoolNew<CBroadsideBeamformer>(kTagAec, transforms, bandRate, 8.0f,
                                                           frameMs, hopMs, twoBand, 32768.0f);
        if (m_broadside == nullptr || !m_broadside->IsValid())
            return;
        beamformer = m_broadside;
    }
    beamformer->SetPostFilter(0);
    beamformer->SetInputHighPass(0);
    m_echoEstimator =
        voice::PoolNew<CMcraAuxEstimator>(kTagAec, transforms, frameMs, hopMs, bandRate);
    m_noiseEstimator =
        voice::PoolNew<CBeamRefEstimator>(kTagAec, transforms, frameMs, hopMs, bandRate);
    if (m_echoEstimator == nullptr || !m_echoEstimator->IsValid() || m_noiseEstimator == nullptr ||
        !m_noiseEstimator->IsValid())
        return;
    // Both branches apply the same settings as SetBeamCriteria(1), so a change to one place
    // belongs in the other too.
    if (endfire) {
        m_noiseEstimator->SetRatioBounds(0.8f, 1.5f, 0.04f);
    } else {
        m_broadside->SetBeamCriteria(1);
        m_broadside->SetLevelCorrection(1);
        m_noiseEstimator->SetUp(1, 32.0f, 0.1f);
        m_noiseEstimator->SetRatioBounds(1.0f, 2.0f, 0.04f);
        m_noiseEstimator->softAbsence = 0;
    }
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG ov = m_overlap;
    const LONG hop = m_hopPerBand;
    // Analyse and the overlap-add use the hop length for the overlap as well, so the two must be
    // equal.
    if (ov != hop)
        return;
    // One block holds all the work arrays, and the total must match the carving below. With hop =
    // ov = 128, k = 129 and n = 256 it is 384 + 512 + 645 + 768 = 2309 floats, and m_im starts at
    // 2053.
    m_work = voice::PoolFloats(SIZE_T(3 * hop + 4 * ov + 5 * k + 3 * n), kTagAec);
    if (m_work == nullptr)
        return;
    float* p = m_work;
    m_cancelled1 = p, p += hop;
    m_cancelled2 = p, p += hop;
    m_referenceCopy = p, p += hop;
    m_history1 = p, p += ov;
    m_historyEcho = p, p += ov;
    m_historyBeam = p, p += ov;
    m_overlapAdd = p, p += ov;
    m_power1 = p, p += k;
    m_powerEcho = p, p += k;
    m_powerBeam = p, p += k;
    m_gain1 = p, p += k;
    m_gain2 = p, p += k;
    m_window = p, p += n;
    m_re = p, p += n;
    m_im = p;
    // The window is applied at analysis and again at synthesis, which makes a Hann window whose
    // overlapping halves add up to one, for example 0.25 + 0.75.
    MakeSqrtHannWindow(m_window, ov, n);
    m_postFilter = 1;
    m_delaySwitch = 0;
    m_fillPosition = m_blockPhase = 0;
    m_valid = 1;
}

// Construction may have stopped early, and one beamformer is never built, so null pointers are
// normal here. The arrays carved from m_work go with it.
CAecArray::~CAecArray() {
    voice::PoolDelete(m_canceller1);
    voice::PoolDelete(m_canceller2);
    voice::PoolDelete(m_endfire);
    voice::PoolDelete(m_broadside);
    voice::PoolDelete(m_echoEstimator);
    voice::PoolDelete(m_noiseEstimator);
    voice::PoolDelete(m_delayLine);
    voice::PoolFree(m_work);
}

// With the endfire beamformer the criterion only moves the noise estimator's bounds, and values
// other than 0 and 2 select the middle set. With broadside, 1 and 2 share their bounds but differ
// in softAbsence.
void CAecArray::SetBeamCriteria(ULONG c) {
    if (m_endfire != nullptr) {
        if (c == 0)
            m_noiseEstimator->SetRatioBounds(0.5f, 1.2f, 0.03f);
        else if (c == 2)
            m_noiseEstimator->SetRatioBounds(1.0f, 2.0f, 0.05f);
        else
            m_noiseEstimator->SetRatioBounds(0.8f, 1.5f, 0.04f);
        return;
    }
    m_broadside->SetBeamCriteria(c);
    m_broadside->SetLevelCorrection(c != 0);
    m_noiseEstimator->SetUp(1, 32.0f, 0.1f);
    if (c == 0)
        m_noiseEstimator->SetRatioBounds(0.6f, 1.8f, 0.03f);
    else
        m_noiseEstimator->SetRatioBounds(1.0f, 2.0f, 0.04f);
    m_noiseEstimator->softAbsence = c == 2 ? 1 : 0;
}

void CAecArray::SetAecMode(ULONG mode) {
    m_aecMode = mode;
    m_canceller1->SetAecMode(mode);
    m_canceller2->SetAecMode(mode);
}

void CAecArray::SetParameter(ULONG value) {
    Beamformer()->SetParameter(value);
}

void CAecArray::SetCalibration(ULONG on) {
    Beamformer()->SetCalibration(on);
}

void CAecArray::Process(float* output, float* reference, float* first, float* second) {
    if (!m_valid) {
        m_fillPosition = 0;
        return;
    }
    const CFlushDenormals flush;
    const LONG hop = m_hopPerBand;
    CBeamformerBase* beamformer = Beamformer();
    const float* ref = reference;
    if (m_delaySwitch) {
        const LONG state = m_canceller1->DelayState();
        if (state == 1 && m_delayLine != nullptr) {
            ref = m_delayLine->Run(reference, hop);
        } else if (state == 0) {
            // No cancellation happens while the delay is being estimated, so the beamformer gets
            // the raw channels and its own post filter stands in for the combined one.
            m_canceller1->EstimateDelay(reference, first);
            beamformer->SetPostFilter(1);
            beamformer->Process(output, first, second, nullptr);
            m_fillPosition = 0;
            return;
        } else if (state == -1 && m_canceller1->DelaySamples() > 0) {
            voice::PoolDelete(m_delayLine);
            // The new line is fed this hop at once, so the next call continues the reference
            // without a gap.
            m_delayLine = voice::PoolNew<CDelayLine>(kTagAec, m_canceller1->DelaySamples(), hop);
            if (m_delayLine != nullptr && m_delayLine->IsValid())
                m_delayLine->Run(reference, hop);
            else
                voice::PoolDelete(m_delayLine);
            m_canceller1->SetDelayState(1);
            m_canceller1->SetDelaySwitch(0);
            // The filters adapted to the undelayed reference no longer fit once it is delayed, so
            // both start again.
            m_canceller1->PathFilter()->Reset();
            m_canceller2->PathFilter()->Reset();
            beamformer->Process(output, first, second, nullptr);
            // Switched off after Process, so this last uncancelled hop is still filtered as
            // before; later hops go through CombinedPostFilter.
            beamformer->SetPostFilter(0);
            m_fillPosition = 0;
            return;
        } else {
            m_delaySwitch = 0;
        }
    }
    std::memcpy(m_referenceCopy, ref, sizeof(float) * size_t(hop));
    // The first canceller pre-emphasises its reference in place: it gets its own copy too.
    float* ref1 = m_re;
    // m_re can serve as scratch here because nothing needs its contents until Analyse overwrites
    // it in the post filter.
    std::memcpy(ref1, ref, sizeof(float) * size_t(hop));
    m_canceller1->Process(m_cancelled1, ref1, first, nullptr);
    m_canceller2->Process(m_cancelled2, m_referenceCopy, second, nullptr);
    beamformer->Process(output, m_cancelled1, m_cancelled2, nullptr);
    if (m_postFilter)
        CombinedPostFilter(output);
    m_fillPosition = 0;
}

// Leaves the spectrum in m_re and m_im, replacing that of the previous call. Each signal needs its
// own history, passed once per hop, because successive frames overlap.
void CAecArray::Analyse(const float* hop, float* history, float* power) {
    const LONG h = m_hopPerBand;
    AnalyseFrame(m_transforms, m_window, history, h, hop, h, m_frameLength, m_re, m_im, power,
                 m_binCount);
}

// The beam must be analysed last: the gains are applied to m_re and m_im, which hold only the
// latest spectrum. The echo gain is worked out from the first channel alone and then applied to
// the joined signal.
void CAecArray::CombinedPostFilter(float* output) {
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG h = m_hopPerBand;
    Analyse(m_canceller1->EchoEstimate(), m_historyEcho, m_powerEcho);
    Analyse(m_cancelled1, m_history1, m_power1);
    m_echoEstimator->Process(m_power1, m_powerEcho);
    m_echoEstimator->GetGain(m_gain1);
    Analyse(output, m_historyBeam, m_powerBeam);
    const float* noiseReference =
        m_endfire != nullptr ? m_endfire->BackwardPower() : m_broadside->DifferencePower();
    m_noiseEstimator->Process(m_powerBeam, noiseReference);
    m_noiseEstimator->GetGain(m_gain2);
    // Scaling both parts by the same factor keeps the phase: a gain of 0.5 turns 3 + 4i, magnitude
    // 5, into 1.5 + 2i, magnitude 2.5.
    for (LONG b = 0; b < k; ++b) {
        const float g = CombinedGain(m_gain1[b], m_gain2[b]);
        m_re[b] *= g;
        m_im[b] *= g;
    }
    m_transforms->SynthesiseFrame(m_re, m_im, nullptr, k, m_window, n);
    OverlapAddHalves(m_re, m_overlapAdd, output, h);
    // m_powerBeam still holds the power from before the gains, since the loop above scales just
    // the spectrum.
    if (m_broadside != nullptr)
        m_broadside->CorrectLevel(output, m_powerBeam);
}
