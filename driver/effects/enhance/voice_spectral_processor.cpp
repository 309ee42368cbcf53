/*
 * Applies a real gain per frequency bin to audio, one hop at a time. Process builds a frame from
 * saved history and the new hop, hands its power to m_estimator, scales the spectrum by the
 * resulting gains and adds the output to the tail of the previous frame. The constructor builds
 * m_estimator in noise mode, while in centre mode it points at m_center; until it is set, Process
 * only copies its input. History and tail carry over between calls, so hops must arrive in order,
 * and Reset clears both.
 */
#include "driver/effects/enhance/voice_spectral_processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/effects/enhance/engine_memory.h"
#include "driver/effects/enhance/radix2_fft.h"
#include "driver/effects/enhance/voice_gain_estimator.h"

// Kept to this file: the voice engine has helpers of the same names, and both go into the driver.
namespace {

// out[i] = a[i] x b[i].
void MultiplyBlocks(const float* a, const float* b, float* out, LONG n) {
    for (LONG i = 0; i < n; ++i)
        out[i] = a[i] * b[i];
}

}  // namespace

CVoiceSpectralProcessor::CVoiceSpectralProcessor(ULONG mode, LONG rate, LONG fftLength, LONG frame,
                                                 LONG hop, float scale)
    : m_mode(mode),
      m_scale(scale),
      m_rate(rate),
      m_fftLength(fftLength),
      m_frame(frame),
      m_hop(hop),
      m_bins(fftLength / 2 + 1),
      m_overlap(frame - hop) {
    // The geometry the overlap-add needs: a power-of-two transform that holds the frame, and an
    // overlap no longer than the hop.
    if (fftLength < 8 || (fftLength & (fftLength - 1)) != 0 || frame > fftLength || hop <= 0 ||
        m_overlap <= 0 || m_overlap > hop) {
        m_valid = 0;
        return;
    }
    if (!m_fft.Create(fftLength)) {
        m_valid = 0;
        return;
    }
    if (mode == kNoise) {
        m_estimator = enhance::NewInEngineBlock<CVoiceGainEstimator>(
            static_cast<ULONG>(CVoiceGainEstimator::kNoise), fftLength, rate, hop, scale);
        if (m_estimator == nullptr || m_estimator->IsValid() == 0) {
            m_valid = 0;
            return;
        }
    }
    // Three overlap-long arrays (the tail and two histories), two power spectra, two transform
    // buffers and the window. The pointers set below must use up exactly this total: for 512
    // points, a frame of 480 and a hop of 320 it is 3 * 160 + 2 * (257 + 512) + 480 = 2498.
    m_blockLength = 3 * m_overlap + 2 * (m_bins + fftLength) + frame;
    m_block = enhance::AllocateFloats(m_blockLength);
    if (m_block == nullptr) {
        m_valid = 0;
        return;
    }
    float* p = m_block;
    m_power1 = p;
    p += m_bins;
    m_power2 = p;
    p += m_bins;
    m_window = p;
    p += frame;
    m_spectrum1 = p;
    p += fftLength;
    m_spectrum2 = p;
    p += fftLength;
    m_tail = p;
    p += m_overlap;
    m_history1 = p;
    p += m_overlap;
    m_history2 = p;
    // -30 dB is a gain of about 0.0316; InitCenterMode later replaces it with 0.1.
    m_gainFloor = std::pow(10.0f, -30.0f / 20.0f);
    if (m_estimator != nullptr)
        m_estimator->SetGainFloor(m_gainFloor);
    MakeOverlapWindow(m_window, m_overlap, frame);
    if (m_estimator != nullptr)
        m_estimator->Reset();
}

CVoiceSpectralProcessor::~CVoiceSpectralProcessor() {
    enhance::DeleteInEngineBlock(m_center);
    // In centre mode m_estimator is the same object as m_center, already deleted above, so
    // deleting it here too would release it twice.
    if (m_mode == kNoise)
        enhance::DeleteInEngineBlock(m_estimator);
    m_estimator = nullptr;
    DspFreeAndClear(m_block);
}

CVoiceSpectralProcessor* CVoiceSpectralProcessor::CreateCenterMode(LONG rate, LONG fftLength,
                                                                   LONG frame, LONG hop,
                                                                   float scale) {
    auto* processor = enhance::NewInEngineBlock<CVoiceSpectralProcessor>(
        static_cast<ULONG>(kCenter), rate, fftLength, frame, hop, scale);
    // A processor whose setup fails is still returned, with its valid flag at 0, so a caller has
    // to check both the pointer and IsValid.
    if (processor != nullptr)
        processor->InitCenterMode();
    return processor;
}

void CVoiceSpectralProcessor::InitCenterMode() {
    if (m_valid == 0)
        return;
    m_center =
        enhance::NewInEngineBlock<CVoiceCenterEstimator>(m_fftLength, m_rate, m_hop, m_scale);
    if (m_center == nullptr || m_center->IsValid() == 0) {
        m_valid = 0;
        return;
    }
    // Set before SetFloorLevel, so that the floor reaches the new estimator as well.
    m_estimator = m_center;
    SetFloorLevel(20.0f);
    Reset();
    // Reset touches the estimator in noise mode only, hence the separate call.
    m_center->Reset();
}

void CVoiceSpectralProcessor::SetFloorLevel(float level) {
    // A level of 20 gives 0.1. Levels below 6, negative ones included, count as 6, so the floor
    // gain never exceeds about 0.501.
    m_gainFloor = std::pow(10.0f, -std::max(6.0f, level) / 20.0f);
    if (m_estimator != nullptr)
        m_estimator->SetGainFloor(m_gainFloor);
}

void CVoiceSpectralProcessor::Reset() {
    if (m_block == nullptr)
        return;
    std::memset(m_block, 0, sizeof(float) * static_cast<size_t>(m_blockLength));
    // The window lies inside m_block and has just been zeroed; without rebuilding it, every later
    // frame would be multiplied to silence.
    MakeOverlapWindow(m_window, m_overlap, m_frame);
    if (m_mode == kNoise && m_estimator != nullptr)
        m_estimator->Reset();
}

void CVoiceSpectralProcessor::ResetAll() {
    Reset();
    if (m_mode == kCenter && m_center != nullptr)
        m_center->Reset();
}

// The frame of one input: its history and the new hop, windowed, zero-padded, transformed.
void CVoiceSpectralProcessor::Analyse(float* spectrum, float* history, const float* input,
                                      float* power) {
    std::memcpy(spectrum, history, sizeof(float) * static_cast<size_t>(m_overlap));
    std::memcpy(spectrum + m_overlap, input, sizeof(float) * static_cast<size_t>(m_hop));
    std::fill(spectrum + m_frame, spectrum + m_fftLength, 0.0f);
    // Saved before the window is applied in place, because the next frame needs the plain samples.
    // As the overlap is no longer than the hop, they all come from the new input.
    std::memcpy(history, spectrum + m_frame - m_overlap,
                sizeof(float) * static_cast<size_t>(m_overlap));
    MultiplyBlocks(spectrum, m_window, spectrum, m_frame);
    m_fft.Forward(spectrum);
    m_fft.Power(spectrum, power);
}

void CVoiceSpectralProcessor::Process(float* output, const float* input1, const float* input2) {
    if (m_valid == 0 || m_estimator == nullptr || output == nullptr || input1 == nullptr ||
        (m_mode == kCenter && input2 == nullptr)) {
        // A processor that could not be built passes its input through.
        if (output != nullptr && input1 != nullptr && output != input1)
            std::memmove(output, input1, sizeof(float) * static_cast<size_t>(m_hop));
        return;
    }
    // The inputs are copied into the spectrum buffers before output is written, so output may be
    // the same buffer as an input.
    Analyse(m_spectrum1, m_history1, input1, m_power1);
    if (m_mode == kCenter)
        Analyse(m_spectrum2, m_history2, input2, m_power2);
    m_estimator->ProcessFrame(m_power1, m_mode == kCenter ? m_power2 : nullptr);
    // A real gain per bin keeps the spectrum conjugate-symmetric, so the half spectrum is all
    // the inverse needs.
    m_fft.ApplyGains(m_spectrum1, m_estimator->OutputGains());
    m_fft.Inverse(m_spectrum1);
    float* y = m_spectrum1;
    MultiplyBlocks(y, m_window, y, m_frame);
    // With a hop of 320 and an overlap of 160, samples 0 to 159 add the previous tail, 160 to 319
    // come from this frame alone, and 320 to 479 become the next tail. What the inverse leaves
    // beyond the frame is not used.
    for (LONG i = 0; i < m_overlap; ++i)
        output[i] = m_tail[i] + y[i];
    for (LONG i = m_overlap; i < m_hop; ++i)
        output[i] = y[i];
    // Has to come after the sum above, which still needs the previous frame's tail.
    std::memcpy(m_tail, y + m_hop, sizeof(float) * static_cast<size_t>(m_overlap));
}
