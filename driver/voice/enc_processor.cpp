/*
 * Cleans one hop of two-microphone voice with two adaptive filters in series and a spectral gain.
 * Process fixes the order: the input pass fills the block stage's buffers and two envelopes, the
 * envelopes become that stage's weights, its result m_noiseRef feeds the cancel stage, and both
 * signals then drive the post-filter. Filter states, smoothed energies, the delay line and the
 * overlap tail carry over between calls, so hops must arrive in sequence. Construction either
 * completes or leaves m_success at 0, which turns Process into a no-op apart from the fill
 * position.
 */
#include "driver/voice/enc_processor.h"

#include <cmath>
#include <cstring>

#include "driver/voice/enc_input_pass.h"
#include "driver/voice/voice_memory.h"
#include "driver/voice/voice_transforms.h"

namespace {

// Sixth-order band-passes of the blocking-stage control. Their odd numerator taps are zero, and
// the control's loop leaves those products out.
constexpr float kBand16b[] = {0.0886329f, 0.0f, -0.265899f, 0.0f, 0.265899f, 0.0f, -0.0886329f};
const float kBand16a[] = {1.0f, -3.31044f, 4.57657f, -3.64706f, 1.90882f, -0.593625f, 0.0679488f};
constexpr float kBand8b[] = {0.469267f, 0.0f, -1.4078f, 0.0f, 1.4078f, 0.0f, -0.469267f};
static_assert(kBand16b[1] == 0.0f && kBand16b[3] == 0.0f && kBand16b[5] == 0.0f &&
                  kBand8b[1] == 0.0f && kBand8b[3] == 0.0f && kBand8b[5] == 0.0f,
              "the taps the control's loop leaves out");
const float kBand8a[] = {1.0f,      -0.409915f,  -1.47805f, 0.313267f,
                         0.966938f, -0.0924681f, -0.219473f};

// Responses of the speech path from the first to the second microphone, in time order.
const float kReference0At16k[24] = {
    0.00946411f,  0.00537474f,  -0.0118495f,  -0.0113386f,  0.0301578f,   0.0891716f,
    0.114341f,    0.0850957f,   0.0339891f,   0.00509725f,  0.00615683f,  0.0127903f,
    0.00747227f,  -0.00348779f, -0.00829988f, -0.00674979f, -0.00504076f, -0.00461231f,
    -0.00282581f, 0.000531678f, 0.00306363f,  0.00373235f,  0.00325884f,  0.00201198f};
// The first twelve taps are every second tap of the 16 kHz response: 24 taps span 3 ms at 8 kHz
// but 1.5 ms at 16 kHz, so the rest covers later time.
const float kReference0At8k[24] = {
    0.00946411f,  -0.0118495f,   0.0301578f,    0.114341f,     0.0339891f,    0.00615683f,
    0.00747227f,  -0.00829988f,  -0.00504076f,  -0.00282581f,  0.00306363f,   0.00325884f,
    0.000175436f, -0.00105029f,  1.49541e-05f,  -0.000504546f, -0.000586925f, 0.00046776f,
    0.000378599f, -0.000169511f, -0.000170415f, -0.000504978f, 0.000989148f,  -0.000304899f};
const float kReference1At16k[24] = {
    0.00631992f,  -0.0112282f,  0.0218844f,   -0.0230601f, 0.122406f,    0.140992f,
    0.0287352f,   0.0203138f,   0.0166148f,   0.00239558f, -0.0164394f,  0.0213656f,
    8.84311e-05f, -0.00316403f, -0.00816056f, 0.00032724f, 0.000288497f, 0.000906241f,
    0.00239396f,  0.00478376f,  0.00479424f,  0.00245165f, 0.00362205f,  0.00198792f};
const float kReference1At8k[24] = {
    0.0117184f,   -0.0155997f,  0.184418f,    0.144807f,   -0.0109102f,  0.0174368f,
    -0.00110876f, -0.00590663f, -0.00204926f, 0.00737361f, 0.00751291f,  0.00659247f,
    0.000908689f, 0.00343229f,  0.00267516f,  0.00131961f, 0.000798645f, 0.00387999f,
    0.00263479f,  0.00341589f,  0.00194603f,  0.00307383f, 0.00341033f,  0.00261622f};

}  // namespace

// Only mode 0 and rate 16000 are tested for; every other mode gets the second response and every
// other rate the 8 kHz table.
const float* EncReferenceResponse(LONG mode, ULONG rate) {
    if (mode == 0)
        return rate == 16000 ? kReference0At16k : kReference0At8k;
    return rate == 16000 ? kReference1At16k : kReference1At8k;
}

CEncProcessor::CEncProcessor(CVoiceTransforms* transforms, ULONG rate, float frameMs, float hopMs,
                             ULONG twoBand, float fullScale)
    : CFrameProcessor(transforms, rate, 2, frameMs, hopMs, twoBand, fullScale) {
    if (!m_success)
        return;
    // Cleared again after the base succeeded and set only on the last line, so each early return
    // leaves an invalid object whose destructor releases what was already allocated.
    m_success = 0;
    const ULONG processingRate = m_bandRate;
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG ov = m_overlap;
    const LONG hop = m_hopPerBand;
    if (ov < 0 || ov > n)
        return;
    m_postFilter = voice::PoolNew<CEncPostFilter>(voice::kTagHea1, frameMs, hopMs, processingRate);
    // One block, carved up below: three arrays of k bins, three of ov samples (two histories and
    // the output tail) and five of n (window and two complex spectra). A new array needs both a
    // larger size here and its place in the chain.
    m_referenceHistory = voice::PoolFloats(SIZE_T(3 * (k + ov) + 5 * n), voice::kTagHea1);
    if (m_postFilter == nullptr || !m_postFilter->IsValid() || m_referenceHistory == nullptr)
        return;
    m_primaryHistory = m_referenceHistory + ov;
    m_primaryPower = m_primaryHistory + ov;
    m_referencePower = m_primaryPower + k;
    m_postGain = m_referencePower + k;
    m_outTail = m_postGain + k;
    m_window = m_outTail + ov;
    m_primaryRe = m_window + n;
    m_primaryIm = m_primaryRe + n;
    m_referenceRe = m_primaryIm + n;
    m_referenceIm = m_referenceRe + n;
    // The same window serves analysis and synthesis; the two square roots multiply to a Hann
    // slope, which is what lets overlapping frames add up evenly.
    MakeSqrtHannWindow(m_window, ov, n);
    // Adding 0.5 rounds to the nearest bin: a 256-sample frame at 16 kHz gives 3.2, hence bin 3,
    // and 24 for 1500 Hz.
    m_bin200 = LONG(double(n) * 200.0 / double(processingRate) + 0.5);
    m_bin1500 = LONG(double(n) * 1500.0 / double(processingRate) + 0.5);
    // Equal, non-zero starting powers (60 dB below full scale) make the first ratio start from 1,
    // on the noise-dominant side of the threshold.
    m_primaryBandPower = m_referenceBandPower = m_fullScale * m_fullScale * 1e-6f;

    m_bandFilter0 = voice::PoolNew<CIirFilter>(voice::kTagHea1);
    m_bandFilter1 = voice::PoolNew<CIirFilter>(voice::kTagHea1);
    m_primaryEnvelope = voice::PoolFloats(SIZE_T(2 * hop), voice::kTagHea1);
    if (m_bandFilter0 == nullptr || m_bandFilter1 == nullptr || m_primaryEnvelope == nullptr)
        return;
    m_secondaryEnvelope = m_primaryEnvelope + hop;
    const BOOLEAN at16k = processingRate == 16000;
    for (CIirFilter* filter : {m_bandFilter0, m_bandFilter1}) {
        if (at16k)
            filter->SetCoefficients(kBand16b, 7, kBand16a, 7);
        else
            filter->SetCoefficients(kBand8b, 7, kBand8a, 7);
        if (!filter->IsValid())
            return;
    }
    // The high-passes are handed to the input pass only once their orders are confirmed; any other
    // order fails the construction.
    for (LONG c = 0; c < 2; ++c)
        if (!m_highPass[c]->HasOrders(4, 4))
            return;
    m_highPassInProcess = 1;
    // Microphones switched off deliver exact zeros: the filters, followers and both adaptive
    // stages (and in two bands the base's band filters) then decay through the subnormal range.
    m_flushDenormals = 1;

    m_cancelStage = voice::PoolNew<CEncAdaptiveFilter>(voice::kTagHea1, processingRate,
                                                       at16k ? 12.0f : 16.0f, hopMs, m_fullScale);
    // 1.5 ms at 16 kHz and 3 ms at 8 kHz both come to 24 taps, the length of the response tables
    // loaded below. Changing either duration means changing the tables.
    m_blockStage = voice::PoolNew<CEncAdaptiveFilter>(voice::kTagHea1, processingRate,
                                                      at16k ? 1.5f : 3.0f, hopMs, m_fullScale);
    m_noiseRef = voice::PoolFloats(SIZE_T(hop), voice::kTagHea1);
    // Weights, desired signal and delay line are handled in units of one hop here, so a stage with
    // a different block length cannot be used.
    if (m_cancelStage == nullptr || !m_cancelStage->IsValid() || m_blockStage == nullptr ||
        !m_blockStage->IsValid() || m_noiseRef == nullptr || m_cancelStage->BlockLength() != hop ||
        m_blockStage->BlockLength() != hop)
        return;
    m_cancelStage->SetAdaptation(0.001f, 10.0f, 1);
    m_stage2Threshold = 4.0f;
    m_blockStage->SetAdaptation(0.002f, 16.0f, 1);
    m_blockStage->SetCheck(1, 1);
    // Response and check setting match what SetReferenceMode(1) applies, in line with the initial
    // m_referenceMode.
    m_blockStage->LoadReference(EncReferenceResponse(1, processingRate), m_blockStage->Taps());
    m_blockStage->SetPosteriorError(1);
    m_cancelStage->SetPosteriorError(1);
    // One-pole coefficients for time constants of 3 ms and 8 ms: at 16 kHz 1 - 1000/48000 = 0.979
    // and 1 - 1000/128000 = 0.992.
    m_fastCoef = 1.0f - 1000.0f / (3.0f * float(processingRate));
    m_slowCoef = 1.0f - 1000.0f / (8.0f * float(processingRate));
    m_ratioHigh = 2.828f;
    m_ratioLow = 1.414f;
    m_success = 1;
}

CEncProcessor::~CEncProcessor() {
    voice::PoolDelete(m_postFilter);
    voice::PoolDelete(m_cancelStage);
    voice::PoolDelete(m_blockStage);
    voice::PoolDelete(m_bandFilter0);
    voice::PoolDelete(m_bandFilter1);
    // Only the head of each shared block is freed; the other frame arrays and m_secondaryEnvelope
    // point into these blocks.
    voice::PoolFree(m_referenceHistory);
    voice::PoolFree(m_primaryEnvelope);
    voice::PoolFree(m_noiseRef);
}

// Modes 1 and above share one response and differ only in the second check argument (1 or 2); mode
// 0 has its own response and passes 0. The mode is remembered even when there is no valid stage to
// load.
void CEncProcessor::SetReferenceMode(LONG mode) {
    m_referenceMode = mode;
    if (m_blockStage == nullptr || !m_blockStage->IsValid())
        return;
    m_blockStage->LoadReference(EncReferenceResponse(mode, m_bandRate), m_blockStage->Taps());
    m_blockStage->SetCheck(1, mode == 0 ? 0 : (mode == 1 ? 1 : 2));
}

float CEncProcessor::GetOutputLevelDb() const {
    return 20.0f * std::log10(m_levelFactor);
}

void CEncProcessor::Process(float* output, float* input0, float* input1, float*) {
    if (!m_success) {
        m_fillPosition = 0;
        return;
    }
    const LONG hop = m_hopPerBand;
    // Has to come first: it fills the block stage's input and desired buffers and the envelopes
    // that the weights are computed from.
    FilterInputs(input0, input1);
    UpdateBlockWeights();
    float* blockInput = m_blockStage->Input();
    float* blockDesired = m_blockStage->Desired();
    m_blockStage->Run(blockInput, blockDesired, m_noiseRef, m_blockStage->PriorOut(), hop);
    DelayDesired();
    // Needs the delayed first microphone and the fresh noise reference of this same hop, and must
    // set the weights before the cancel stage runs.
    UpdateCancelControl(m_cancelStage->Desired(), m_noiseRef);
    m_cancelStage->Run(m_noiseRef, m_cancelStage->Desired(), output, m_cancelStage->PriorOut(),
                       hop);
    // De-emphasis waits until the cancel stage has used m_noiseRef, because that stage compares it
    // with a desired signal that is still pre-emphasised.
    DeEmphasisTwo(output, m_deState0, m_noiseRef, m_deState1, hop);
    PostFilter(output, m_noiseRef);
    m_fillPosition = 0;
}

void CEncProcessor::FilterInputs(const float* input0, const float* input1) {
    CIirFilter* const bandFilters[2] = {m_bandFilter0, m_bandFilter1};
    EncInputPass pass;
    pass.input0 = input0;
    pass.input1 = input1;
    pass.blockInput = m_blockStage->Input();
    pass.blockDesired = m_blockStage->Desired();
    pass.primaryEnvelope = m_primaryEnvelope;
    pass.secondaryEnvelope = m_secondaryEnvelope;
    // The pass gets no high-pass unless the input high-pass is both enabled and assigned to this
    // processor.
    pass.highPass = m_inputHighPass && m_highPassInProcess ? m_highPass : nullptr;
    pass.band = bandFilters;
    pass.slowCoef = m_slowCoef;
    pass.fastCoef = m_fastCoef;
    pass.preState[0] = m_preState0;
    pass.preState[1] = m_preState1;
    pass.envelope[0] = m_envPrimary;
    pass.envelope[1] = m_envSecondary;
    pass.count = m_hopPerBand;
    voice::RunEncInputPass(pass);
    // The pass works on copies of the recursive states; without writing them back each hop would
    // restart from the old values and click at its edges.
    m_preState0 = pass.preState[0];
    m_preState1 = pass.preState[1];
    m_envPrimary = pass.envelope[0];
    m_envSecondary = pass.envelope[1];
}

void CEncProcessor::UpdateBlockWeights() {
    const LONG hop = m_hopPerBand;
    const float tiny = m_tinyFloor;
    const float low = m_ratioLow;
    const float high = m_ratioHigh;
    const float* const primary = m_primaryEnvelope;
    const float* const secondary = m_secondaryEnvelope;
    float* const weight = m_blockStage->Weight();
    // Independent from sample to sample: the divisions run in vector lanes.
    for (LONG i = 0; i < hop; ++i) {
        // With both envelopes at zero, r is 0 and so is the weight. Between the limits the weight
        // rises linearly: r = 2.121 gives (2.121 - 1.414) / 1.414 = 0.5.
        const float r = primary[i] / (secondary[i] > tiny ? secondary[i] : tiny);
        const float ramp = (r - low) / (high - low);
        weight[i] = r > high ? 1.0f : (r < low ? 0.0f : ramp);
    }
}

void CEncProcessor::DelayDesired() {
    const LONG hop = m_hopPerBand;
    const LONG delay = m_cancelStage->Delay();
    const float* input = m_blockStage->Input();
    float* desired = m_cancelStage->Desired();
    float* line = m_cancelStage->DelayLine();
    // [line | input] shifted by the delay: the first hop samples are the output, the last
    // delay samples the next line.
    const LONG fromLine = delay < hop ? delay : hop;
    // With a hop of 160 and a delay of 40, 40 samples come from the line and 120 from the input,
    // and the input's last 40 become the new line. With a delay of 200 the whole output comes from
    // the line.
    std::memcpy(desired, line, sizeof(float) * size_t(fromLine));
    if (hop > delay)
        std::memcpy(desired + delay, input, sizeof(float) * size_t(hop - delay));
    const LONG kept = delay > hop ? delay - hop : 0;
    // Must precede the copy below, which overwrites the end of the line. Source and destination
    // overlap once the delay exceeds two hops, hence memmove.
    std::memmove(line, line + hop, sizeof(float) * size_t(kept));
    std::memcpy(line + kept, input + hop + kept - delay, sizeof(float) * size_t(delay - kept));
}

void CEncProcessor::UpdateCancelControl(const float* desired, const float* reference) {
    const LONG hop = m_hopPerBand;
    float e1 = 0.0f;
    float e2 = 0.0f;
    for (LONG i = 0; i < hop; ++i) {
        e1 += desired[i] * desired[i];
        e2 += reference[i] * reference[i];
    }
    // Each update takes the energy of this hop plus the previous one. For a constant hop energy e
    // starting from silence the smoothed value goes 0.75e, 1.69e and on towards 2e.
    m_cancelEnergySmooth = 0.25f * m_cancelEnergySmooth + 0.75f * (e1 + m_cancelEnergyPrev);
    m_referenceEnergySmooth =
        0.25f * m_referenceEnergySmooth + 0.75f * (e2 + m_referenceEnergyPrev);
    m_cancelEnergyPrev = e1;
    m_referenceEnergyPrev = e2;
    const float floor = float(m_frameLength) * 1e-6f;
    const float ratio =
        m_cancelEnergySmooth / (m_referenceEnergySmooth > floor ? m_referenceEnergySmooth : floor);
    // One decision for the whole hop: above an energy ratio of 4 (6 dB) adaptation stops, since
    // near speech would pull the filter away. Two silent signals give ratio 0 and weight 1.
    const float weight = ratio > m_stage2Threshold ? 0.0f : 1.0f;
    float* w = m_cancelStage->Weight();
    for (LONG i = 0; i < hop; ++i)
        w[i] = weight;
}

// The window and scratch sizes are shared, but each signal needs its own history, which carries
// its past samples into the next frame.
void CEncProcessor::Analyse(const float* hop, float* history, float* re, float* im, float* power) {
    AnalyseFrame(m_transforms, m_window, history, m_overlap, hop, m_hopPerBand, m_frameLength, re,
                 im, power, m_binCount);
}

void CEncProcessor::UpdateNoiseDominance() {
    float s1 = 0.0f;
    float s2 = 0.0f;
    // The bin at 1500 Hz is excluded, so the bin count is m_bin1500 - m_bin200, the same factor
    // that scales the floor below.
    for (LONG k = m_bin200; k < m_bin1500; ++k) {
        s1 += m_primaryPower[k];
        s2 += m_referencePower[k];
    }
    m_primaryBandPower = 0.25f * m_primaryBandPower + 0.75f * s1;
    m_referenceBandPower = 0.25f * m_referenceBandPower + 0.75f * s2;
    const float floor = float(m_bin1500 - m_bin200) * 1e-6f;
    const float ratio =
        m_primaryBandPower / (m_referenceBandPower > floor ? m_referenceBandPower : floor);
    m_noiseDominantFlag = ratio > 4.0f ? 0 : 1;
    // Passed on before the post-filter processes the frame, so the flag belongs to the same hop as
    // the spectra.
    m_postFilter->SetNoiseDominant(m_noiseDominantFlag);
}

void CEncProcessor::PostFilter(float* out, const float* reference) {
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG ov = m_overlap;
    const LONG hop = m_hopPerBand;
    // The reference is analysed for its power only; the primary's complex spectrum is kept, as the
    // gain is applied to it.
    Analyse(reference, m_referenceHistory, m_referenceRe, m_referenceIm, m_referencePower);
    Analyse(out, m_primaryHistory, m_primaryRe, m_primaryIm, m_primaryPower);
    UpdateNoiseDominance();
    m_postFilter->Process(m_primaryPower, m_referencePower);
    // The harmonic search reads the bin power from this buffer, so it is filled before the gain is
    // fetched.
    std::memcpy(m_postFilter->PrimarySpectrum(), m_primaryPower, sizeof(float) * size_t(k));
    m_postFilter->GetGain(m_postGain);
    m_transforms->SynthesiseFrame(m_primaryRe, m_primaryIm, m_postGain, k, m_window, n);
    // With a hop of 160 and an overlap of 96, samples 0 to 95 add the previous tail, 96 to 159 are
    // copied, and 160 to 255 become the next tail.
    for (LONG i = 0; i < ov && i < hop; ++i)
        out[i] = m_primaryRe[i] + m_outTail[i];
    for (LONG i = ov; i < hop; ++i)
        out[i] = m_primaryRe[i];
    std::memcpy(m_outTail, m_primaryRe + hop, sizeof(float) * size_t(ov));
}
