/*
 * Scales the spectrum of overlapped frames by a gain that follows an estimate of the noise, then
 * adds the frames back together. The constructor carves one allocation into the work arrays and
 * raises m_valid only at its end, so an early return leaves Process idle. Two arrays carry signal
 * between calls: m_history, handed to the analysis, and m_tail, added to the next output.
 */
#include "driver/voice/noise_reducer.h"

#include <cstring>

#include "driver/voice/voice_memory.h"
#include "driver/voice/voice_transforms.h"

CNoiseReducer::CNoiseReducer(CVoiceTransforms* transforms, ULONG rate, float frameMs, float hopMs,
                             ULONG twoBand, float fullScale)
    : CFrameProcessor(transforms, rate, 1, frameMs, hopMs, twoBand, fullScale) {
    if (!IsBuilt())
        return;
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG ov = m_overlap;
    if (ov < 0 || ov > n)
        return;
    m_window = voice::PoolFloats(SIZE_T(3 * n + 2 * (k + ov)), voice::kTagSpxe);
    m_mcra =
        voice::PoolNew<CMcraEstimator>(voice::kTagSpxe, transforms, 0, frameMs, hopMs, m_bandRate);
    if (m_window == nullptr || m_mcra == nullptr || !m_mcra->IsValid())
        return;
    m_re = m_window + n;
    m_im = m_re + n;
    m_history = m_im + n;
    m_tail = m_history + ov;
    m_power = m_tail + ov;
    m_gain = m_power + k;
    m_mcra->SetUp(3, 128.0f, 0.3f);
    MakeSqrtHannWindow(m_window, ov, n);
    // The engine switches the input high-pass on again right after creation.
    m_inputHighPass = 0;
    std::memset(m_output, 0, sizeof(float) * size_t(m_fullHop));
    m_fillPosition = m_blockPhase = 0;
    m_mcra->Reset();
    // Read last, because SetUp rebuilds the smoothing window and clears the estimator's validity
    // if that allocation fails.
    m_valid = m_mcra->IsValid();
}

CNoiseReducer::~CNoiseReducer() {
    voice::PoolFree(m_window);
    voice::PoolDelete(m_mcra);
}

void CNoiseReducer::Process(float* output, float* input, float*, float*) {
    if (!m_valid) {
        m_fillPosition = 0;
        return;
    }
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG hop = m_hopPerBand;
    const LONG ov = m_overlap;
    AnalyseFrame(m_transforms, m_window, m_history, ov, input, hop, n, m_re, m_im, m_power, k);
    m_mcra->Process(m_power, nullptr);
    m_mcra->GetGain(m_gain);
    m_transforms->SynthesiseFrame(m_re, m_im, m_gain, k, m_window, n);
    for (LONG i = 0; i < ov && i < hop; ++i)
        output[i] = m_re[i] + m_tail[i];
    for (LONG i = ov; i < hop; ++i)
        output[i] = m_re[i];
    // Saved only after the output has used the old tail; the copy needs hop + ov to stay within
    // the n samples of m_re.
    std::memcpy(m_tail, m_re + hop, sizeof(float) * size_t(ov));
    m_fillPosition = 0;
}
