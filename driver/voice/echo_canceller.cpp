/*
 * Takes one hop of far-end reference and microphone and writes the microphone with its echo
 * reduced, carrying state from hop to hop. The constructor builds the helper objects and one float
 * block that the working arrays share, and sets m_valid once its checks have passed. Process
 * settles the echo delay first, then emphasises both inputs in place, runs the path filter and
 * hands its error and echo estimate to PostFilter and the level control. Reset turns delay
 * estimation and gain control off, so SetDelayEstimation and SetGainControl belong after it.
 */
#include "driver/voice/echo_canceller.h"

#include <cmath>
#include <cstring>

#include "driver/voice/flush_denormals.h"
#include "driver/voice/voice_memory.h"
#include "driver/voice/voice_transforms.h"

namespace {

inline constexpr ULONG kTagTda = plat::PoolTag("TD_A");

}  // namespace

CFarEndDetector::CFarEndDetector(ULONG bandRate, float fullScale) {
    // The decays give the same time constants at 8 and 16 kHz: about 62.5 ms for the level (500 or
    // 1000 samples) and 16 ms for the floor envelope (128 or 256 samples).
    if (bandRate == 8000) {
        m_levelDecay = 0.998002f;
        m_floorDecay = 0.992218f;
    } else {
        m_levelDecay = 0.999f;
        m_floorDecay = 0.996101f;
    }
    m_offset = fullScale * 0.01f;
    // With a full scale of 1 and the floor still at 0.1, the state turns on above 0.1 * 2 + 0.01 =
    // 0.21 and off below 0.1 * 1.414 + 0.01 = 0.1514; between the two it holds.
    m_floorEnvelope = m_floor = fullScale * 0.1f;
}

LONG CFarEndDetector::Update(float sample) {
    float gate = 0.0f;
    Gate(&sample, &gate, 1);
    return m_state;
}

void CFarEndDetector::Gate(const float* x, float* gate, LONG n) {
    GateEach(n, gate, [x](LONG i) { return x[i]; });
}

CEchoCanceller::CEchoCanceller(CVoiceTransforms* transforms, ULONG aecMode, ULONG rate,
                               float frameMs, float hopMs, float filterMs, ULONG twoBand,
                               float fullScale)
    : CFrameProcessor(transforms, rate, 2, frameMs, hopMs, twoBand, fullScale), m_aecMode(aecMode) {
    if (!IsBuilt())
        return;
    const ULONG bandRate = m_bandRate;
    if (aecMode == 0 || aecMode == 1)
        m_detector = voice::PoolNew<CFarEndDetector>(kTagTda, bandRate, m_fullScale);
    m_pathFilter =
        voice::PoolNew<CEchoPathFilter>(voice::kTagTdbn, bandRate, filterMs, hopMs, m_fullScale);
    m_agc = voice::PoolNew<CVoiceAgc>(kTagTda, LONG(bandRate), 16.0f, -20.0f, 32768.0f);
    m_estimator = voice::PoolNew<CMcraAuxEstimator>(kTagTda, transforms, frameMs, hopMs, bandRate);
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG ov = m_overlap;
    const LONG hop = m_hopPerBand;
    // Reset clears the block with this same sum, so a new array must be added here, there and in
    // the pointers below.
    m_work = voice::PoolFloats(SIZE_T(3 * ov + 3 * k + 3 * n + 2 * hop), kTagTda);
    m_delayEstimator =
        voice::PoolNew<CEchoDelayEstimator>(kTagTda, transforms, bandRate, m_fullScale);
    // The overlap must equal the hop because PostFilter passes the hop as the length of the
    // histories and of the overlap-add half, which are allocated with the overlap.
    if (m_detector == nullptr || m_pathFilter == nullptr || !m_pathFilter->IsValid() ||
        m_agc == nullptr || !m_agc->IsValid() || m_estimator == nullptr ||
        !m_estimator->IsValid() || m_work == nullptr || m_delayEstimator == nullptr ||
        !m_delayEstimator->IsValid() || ov != hop)
        return;
    m_errorHistory = m_work;
    m_echoHistory = m_errorHistory + ov;
    m_overlapAdd = m_echoHistory + ov;
    m_errorPower = m_overlapAdd + ov;
    m_echoPower = m_errorPower + k;
    m_gain = m_echoPower + k;
    m_window = m_gain + k;
    m_re = m_window + n;
    m_im = m_re + n;
    m_echoEstimate = m_im + n;
    m_gate = m_echoEstimate + hop;
    // The path filter counts 2 per adapted sample, so the first divergence check comes after one
    // second of adaptation. A passed check sets the count back to half the limit, so the next
    // follows after half a second.
    m_divergenceLimit = 2 * LONG(bandRate);
    m_divergenceNext = LONG(bandRate);
    SetAecMode(aecMode);
    m_valid = 1;
    Reset();
}

CEchoCanceller::~CEchoCanceller() {
    voice::PoolDelete(m_detector);
    voice::PoolDelete(m_pathFilter);
    voice::PoolDelete(m_agc);
    voice::PoolDelete(m_estimator);
    voice::PoolDelete(m_delayEstimator);
    voice::PoolDelete(m_delayLine);
    voice::PoolFree(m_work);
}

// Can be called while running. The second argument weights the error power in the step's
// normaliser: at 5.0 a loud residual, such as near-end speech, shrinks the step far more than at
// 0.75.
void CEchoCanceller::SetAecMode(ULONG mode) {
    m_aecMode = mode;
    if (m_pathFilter == nullptr)
        return;
    if (mode == 1 || mode == 3)
        m_pathFilter->SetStep(0.7f, 0.75f, 1);
    else
        m_pathFilter->SetStep(0.4f, 5.0f, 1);
}

// Restarts the measurement whether switched on or off. An older delay line stays allocated but
// idle until Process replaces it.
void CEchoCanceller::SetDelayEstimation(ULONG on) {
    m_delaySwitch = on;
    m_estimatedDelay = 0.0f;
    m_delayState = 0;
    m_delaySamples = 0;
    if (m_delayEstimator != nullptr)
        m_delayEstimator->Reset();
}

// Needs a fully built object, since the path filter and the work block are used unchecked. The
// delay estimator is not cleared here but in SetDelayEstimation.
void CEchoCanceller::Reset() {
    m_inputHighPass = 1;
    m_preReference = m_preMicrophone = m_deOutput = m_deEcho = 0.0f;
    m_fillPosition = m_blockPhase = 0;
    m_agcActive = m_agcConfigured = 0;
    m_pathFilter->Reset();
    m_postFilter = 1;
    std::memset(m_work, 0,
                sizeof(float) *
                    size_t(3 * m_overlap + 3 * m_binCount + 3 * m_frameLength + 2 * m_hopPerBand));
    // Must follow the clearing above, which also wipes the window.
    MakeSqrtHannWindow(m_window, m_overlap, m_frameLength);
    m_estimatedDelay = 0.0f;
    m_delaySwitch = 0;
    m_delayState = 0;
    m_delaySamples = 0;
}

void CEchoCanceller::EstimateDelay(const float* reference, const float* microphone) {
    const float d = m_delayEstimator->Feed(reference, microphone, m_hopPerBand);
    m_estimatedDelay = d;
    if (d <= 0.0f)
        return;
    m_delayState = -1;
    if (d > 5.0f) {
        // The line is made 2 or 3 ms shorter than measured so that the reference still leads its
        // echo, as a causal filter needs. A result of 20 ms gives 17 ms, or 272 samples at 16 kHz;
        // 6 ms gives 4 ms, or 64 samples.
        m_estimatedDelay = d >= 8.0f ? d - 3.0f : d - 2.0f;
        m_delaySamples = LONG(double(m_bandRate) * m_estimatedDelay / 1000.0 + 0.5);
    } else {
        // Up to 5 ms the path filter covers the delay itself, so no line is built and the level
        // control returns at once.
        m_delaySwitch = 0;
        m_delaySamples = 0;
        m_agcActive = m_agcConfigured;
    }
}

// With the delay switch on, state 0 measures, -1 builds the line and 1 runs through it; the first
// two pass the microphone through unchanged. Otherwise both input blocks may be overwritten, so
// callers must not expect them back intact.
void CEchoCanceller::Process(float* output, float* reference, float* microphone, float*) {
    const LONG hop = m_hopPerBand;
    if (!m_valid) {
        m_fillPosition = 0;
        return;
    }
    const CFlushDenormals flush;
    float* ref = reference;
    if (m_delaySwitch) {
        if (m_delayState == 1 && m_delayLine != nullptr) {
            // Emphasis below writes into the line's own buffer. That does no harm, because Run
            // drops these output samples on its next call.
            ref = const_cast<float*>(m_delayLine->Run(reference, hop));
        } else if (m_delayState == 0) {
            // Cleared before the estimate, since EstimateDelay may turn it back on in the same
            // call.
            m_agcActive = 0;
            EstimateDelay(reference, microphone);
            std::memcpy(output, microphone, sizeof(float) * size_t(hop));
            m_fillPosition = 0;
            return;
        } else if (m_delayState == -1 && m_delaySamples > 0) {
            voice::PoolDelete(m_delayLine);
            m_delayLine = voice::PoolNew<CDelayLine>(kTagTda, m_delaySamples, hop);
            if (m_delayLine != nullptr && m_delayLine->IsValid()) {
                // Feeds this hop in and ignores the output, so that the next hop follows on
                // without a gap.
                m_delayLine->Run(reference, hop);
                m_delayState = 1;
            } else {
                // Without a line the canceller works on the reference as it comes.
                voice::PoolDelete(m_delayLine);
                m_delaySwitch = 0;
            }
            m_pathFilter->Reset();
            m_agcActive = m_agcConfigured;
            std::memcpy(output, microphone, sizeof(float) * size_t(hop));
            m_fillPosition = 0;
            return;
        } else {
            m_delaySwitch = 0;
        }
    }
    m_referenceInUse = ref;
    const BOOLEAN emphasis = m_aecMode == 0 || m_aecMode == 1;
    if (emphasis) {
        m_pathFilter->CheckDivergence(m_divergenceLimit, m_divergenceNext);
        // Both signals are pre-emphasised as the detector takes each reference sample, beside
        // its recursions; the filters' states stay in registers (a store into the blocks could
        // otherwise be taken to change them).
        float preReference = m_preReference;
        float preMicrophone = m_preMicrophone;
        m_detector->GateEach(
            hop, m_gate, [&](LONG i) __attribute__((always_inline)) {
                // The raw sample is kept because the block is overwritten here, while the next
                // difference needs the unemphasised value. A steady 1000 becomes 1000 - 950 = 50.
                const float r = ref[i];
                const float emphasised = r - 0.95f * preReference;
                ref[i] = emphasised;
                preReference = r;
                const float m = microphone[i];
                microphone[i] = m - 0.95f * preMicrophone;
                preMicrophone = m;
                return emphasised;
            });
        m_preReference = preReference;
        m_preMicrophone = preMicrophone;
        m_pathFilter->SetGate(m_gate);
    }
    if (emphasis)
        m_pathFilter->FilterDeEmphasised(ref, microphone, output, m_echoEstimate, hop, m_deOutput,
                                         m_deEcho);
    else
        m_pathFilter->Filter(ref, microphone, output, m_echoEstimate, hop);
    if (m_postFilter) {
        PostFilter(output);
        if (m_agcActive)
            m_agc->Process(output, output, hop);
    }
    m_fillPosition = 0;
}

void CEchoCanceller::PostFilter(float* output) {
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG h = m_hopPerBand;
    AnalyseFrame(m_transforms, m_window, m_echoHistory, h, m_echoEstimate, h, n, m_re, m_im,
                 m_echoPower, k);
    // The error must be analysed after the echo: both use m_re and m_im, and the synthesis below
    // needs the error's spectrum there.
    AnalyseFrame(m_transforms, m_window, m_errorHistory, h, output, h, n, m_re, m_im, m_errorPower,
                 k);
    m_estimator->Process(m_errorPower, m_echoPower);
    m_estimator->GetGain(m_gain);
    m_transforms->SynthesiseFrame(m_re, m_im, m_gain, k, m_window, n);
    OverlapAddHalves(m_re, m_overlapAdd, output, h);
}
