/*
 * Lifts speech out of a mix, one hop at a time. For two or four channels it filters the mid signal
 * for presence, extracts a voice estimate from mid and side, and adds both back to the delayed
 * direct sound, with a slow tracker setting the voice gain; mono and surround layouts only get the
 * peak filters. An optional second stage then runs noise processors on the result. SetFormat picks
 * the internal rate and hop and leads to PrepareState, which builds the parts, reapplies the
 * levels and clears all history. The stages share one workspace cut into ten slices.
 */
#include "driver/effects/enhance/voice_clarity.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/effects/enhance/engine_memory.h"
#include "driver/effects/enhance/voice_spectral_processor.h"
#include "driver/engine/blocks/channel_mix.h"

namespace {

using enhance::DeleteInEngineBlock;
using enhance::NewInEngineBlock;

constexpr float kPi = 3.14159265358979323846f;
constexpr float kPeakFrequencies[2] = {1750.0f, 3250.0f};
constexpr float kPeakQ = 2.0f;
// The tracker follows the voice-to-rest ratio around -10 dB: up below -11, down above -9.
constexpr float kTrackBelow = -11.0f;
constexpr float kTrackAbove = -9.0f;

// Amplitude decibels, not power: -6 dB gives about 0.501 and -3 dB about 0.708.
float FromDb(float db) {
    return std::pow(10.0f, db / 20.0f);
}

struct VoiceFilterSet {
    float bandB[3];
    float bandA[3];
    LONG bandOrder;  // coefficients in each of b and a
    float highB[2];
    float highA[2];
};

// The voice band-pass (peak near 2 kHz, about -6 dB at 500 Hz and 7 kHz) and the 300 Hz
// first-order high-pass, by internal rate.
VoiceFilterSet VoiceFilters(ULONG rate) {
    // 44.1 kHz shares the 48 kHz set, so its corners sit lower by 44.1/48: the 300 Hz high-pass
    // turns at about 276 Hz there.
    switch (rate) {
        case 48000:
        case 44100:
            return {{0.21723115f, 0.0f, -0.21723115f},
                    {1.0f, -1.5144997f, 0.5655377f},
                    3,
                    {0.9807407f, -0.9807407f},
                    {1.0f, -0.96148145f}};
        case 32000:
            return {{0.2812955f, 0.0f, -0.2812955f},
                    {1.0f, -1.3467714f, 0.437409f},
                    3,
                    {0.97138214f, -0.97138214f},
                    {1.0f, -0.94276434f}};
        case 16000:
            return {{0.48035493f, 0.0f, -0.48035493f},
                    {1.0f, -0.7394947f, 0.03929011f},
                    3,
                    {0.9443111f, -0.9443111f},
                    {1.0f, -0.8886221f}};
        default:
            // At 8 kHz, and at rates not listed above, the band-pass is the same first-order
            // high-pass as the second filter. The third zeros only fill the arrays: bandOrder 2
            // keeps them from being loaded.
            return {{0.8941682f, -0.8941682f, 0.0f},
                    {1.0f, -0.78833646f, 0.0f},
                    2,
                    {0.8941682f, -0.8941682f},
                    {1.0f, -0.78833646f}};
    }
}

// A section with `count` coefficients in b and in a.
enhance::IirSection* MakeFilter(const float* b, LONG count, const float* a) {
    // Init takes the order, one less than the coefficient count: three coefficients make a
    // second-order section, two a first-order one.
    auto* filter = NewInEngineBlock<enhance::IirSection>();
    if (filter != nullptr && !filter->Init(count - 1, b, a))
        DeleteInEngineBlock(filter);
    return filter;
}

}  // namespace

CVoiceClarity::CVoiceClarity(ULONG sampleRate, LONG nominalBlock, LONG inputChannels,
                             LONG outputChannels, float scale) {
    Init(sampleRate, nominalBlock, inputChannels, outputChannels, scale);
    m_valid = 1;
    // One allocation serves every format, because the slices have a fixed length; SetFormat
    // therefore never has to resize them.
    m_work = enhance::AllocateFloats(10 * kWorkLength);
    if (m_work == nullptr) {
        m_valid = 0;
        return;
    }
    float** roles[10] = {&m_voice,    &m_mid,       &m_side,       &m_leftOut, &m_rightOut,
                         &m_enhanced, &m_leftDelay, &m_rightDelay, &m_leftSum, &m_rightSum};
    for (LONG i = 0; i < 10; ++i)
        *roles[i] = m_work + i * kWorkLength;
    // Several of these gains are only starting values: PrepareState calls SetLevel, which derives
    // the peak and tracker limits again from m_level. At level 5 the tracker limits come out the
    // same, 1 dB and -4 dB.
    m_midSideScale = FromDb(-3.0f);
    m_downmixScale = FromDb(-6.0f);
    m_enhancedMidGain = FromDb(-6.0f);
    m_directGain = 1.0f;
    m_trackerMax = FromDb(1.0f);
    m_maxLevel = static_cast<float>(kMaxLevel);
    m_voiceGain = FromDb(-6.0f);
    m_trackerThreshold = -10.0f;
    m_trackerMin = FromDb(-4.0f);
    m_trackerGain = FromDb(-4.0f);
    m_trackerEnabled = 1;
    m_enabled = 1;
    m_level = 5;
    m_secondStageOn = 0;
    m_secondLevel = 0;
    // The floor is a power, so it goes with the square of the sample scale; doubling the scale
    // makes it four times as large.
    m_powerFloor = scale * scale * 1e-5f;
    // This comes last because it builds the parts, which need the workspace, m_level and
    // m_secondLevel to be set.
    SetFormat(sampleRate, inputChannels, outputChannels, 256);
}

CVoiceClarity::~CVoiceClarity() {
    FreeParts();
    DspFreeAndClear(m_work);
}

// Returns 1 even when the engine ends up bypassed, so the result does not tell a caller whether
// the voice path runs.
LONG CVoiceClarity::SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockHint) {
    m_streamRate = rate;
    m_inputChannels = inputChannels;
    m_outputChannels = outputChannels;
    m_nominalBlock = blockHint;
    m_splitMode = 0;
    LONG latency = 0;
    m_hop = 256;
    if (rate == 96000 || rate == 192000) {
        // The voice band is all below 24 kHz: work at 48 kHz and keep the rest aside, delayed
        // by the hop the voice path adds.
        m_processingRate = 48000;
        m_splitMode = 1;
        latency = 256;
    } else if (rate == 11025 || rate == 22050) {
        m_processingRate = 44100;
    } else if (rate == 8000 || rate == 16000) {
        m_processingRate = rate;
        // An 8 ms hop: 128 samples at 16 kHz and 64 at 8 kHz. Rounding keeps an inexact product
        // from losing a sample.
        m_hop = static_cast<LONG>(std::lround(rate * 0.008));
    } else {
        m_processingRate = rate;
    }
    // Frames overlap by half, so the overlap equals the hop. At 48 kHz that is a hop of 256, a
    // frame of 512 and a transform of 1024; at 16 kHz it is 128, 256 and 256.
    m_frame = 2 * m_hop;
    m_fftLength = rate == 8000 || rate == 16000 ? 2 * m_hop : 1024;
    m_overlap = m_frame - m_hop;
    m_processingBlock = m_hop;
    // The old parts were made for the previous hop and transform, so they go before anything can
    // run with the new sizes.
    FreeParts();
    SetLatency(latency);
    // A failure lasts for the life of the object: only the constructor sets m_valid to 1, so later
    // format changes end here too.
    if (m_valid == 0) {
        Bypass();
        return 1;
    }
    if (NT_SUCCESS(CBlockProcessor::SetFormat()))
        PrepareState();
    return 1;
}

void CVoiceClarity::FreeParts() {
    for (CVoiceSpectralProcessor*& p : m_second)
        DeleteInEngineBlock(p);
    DeleteInEngineBlock(m_extractor);
    DeleteInEngineBlock(m_highPass);
    DeleteInEngineBlock(m_bandPass);
    for (enhance::IirSection*& f : m_peaks)
        DeleteInEngineBlock(f);
}

// Stops at the first part that fails and leaves those already made in the members; PrepareState
// frees them.
bool CVoiceClarity::BuildParts() {
    const auto rate = static_cast<LONG>(m_processingRate);
    for (CVoiceSpectralProcessor*& p : m_second) {
        p = NewInEngineBlock<CVoiceSpectralProcessor>(
            static_cast<ULONG>(CVoiceSpectralProcessor::kNoise), rate, m_fftLength, m_frame, m_hop,
            m_scale);
        if (p == nullptr || p->IsValid() == 0)
            return false;
    }
    // New processors know nothing of the current setting, so the stored level is applied again to
    // give them their floor.
    SetSecondLevel(m_secondLevel);
    const VoiceFilterSet set = VoiceFilters(m_processingRate);
    m_bandPass = MakeFilter(set.bandB, set.bandOrder, set.bandA);
    m_highPass = MakeFilter(set.highB, 2, set.highA);
    if (m_bandPass == nullptr || m_highPass == nullptr)
        return false;
    m_extractor =
        CVoiceSpectralProcessor::CreateCenterMode(rate, m_fftLength, m_frame, m_hop, m_scale);
    if (m_extractor == nullptr || m_extractor->IsValid() == 0)
        return false;
    SetupPeakFilters();
    return m_peaks[0] != nullptr && m_peaks[1] != nullptr;
}

void CVoiceClarity::PrepareState() {
    // Starting from an empty set lets this run again without leaking the parts of an earlier call.
    FreeParts();
    if (m_valid == 0 || !BuildParts()) {
        // Run whole or not at all: the bus plays dry rather than through half an engine.
        m_valid = 0;
        FreeParts();
        Bypass();
        return;
    }
    m_rate = static_cast<float>(m_processingRate);
    m_rate16 = 16.0f * m_rate;
    // Hops per second, the rate at which the tracker steps: 48000 / 256 = 187.5. With limits of 1
    // dB and -4 dB, a hop moves the gain up by about 0.027 dB or down by about 0.0017 dB.
    const float hops = m_rate / static_cast<float>(m_hop);
    // The tracker crosses its whole range in 16 s downwards and in 1 s upwards.
    m_downStep = std::pow(10.0f, std::log10(m_trackerMin / m_trackerMax) / (16.0f * hops));
    m_upStep = std::pow(10.0f, std::log10(m_trackerMax / m_trackerMin) / hops);
    // Needs m_rate from above and the peak filters from BuildParts, since it loads their
    // coefficients and works out the steps.
    SetLevel(m_level);
    ResetState();
}

// Builds a peaking section whose gain is g at the centre frequency and 1 at zero frequency. The
// bandwidth term k shrinks as the peak widens. With g = 1 the numerator becomes 1, -c(1 + k), k,
// equal to the denominator, so the filter is flat. The caller must set omega, Q and gain first.
void CVoiceClarity::PeakCoefficients(LONG f) {
    const float w = m_peakOmega[f];
    const float t = std::tan(w / (2.0f * m_peakQ[f]));
    const float k = (1.0f - t) / (1.0f + t);
    const float c = std::cos(w);
    const float g = m_peakGain[f];
    m_peakB[f][0] = ((1.0f - k) * g + (1.0f + k)) * 0.5f;
    m_peakB[f][1] = -c * (1.0f + k);
    m_peakB[f][2] = ((1.0f + k) - (1.0f - k) * g) * 0.5f;
    m_peakA[f][0] = 1.0f;
    m_peakA[f][1] = -c * (1.0f + k);
    m_peakA[f][2] = k;
}

// Two presence peaks of +3 dB, Q 2, at 1.75 and 3.25 kHz (unity elsewhere).
void CVoiceClarity::SetupPeakFilters() {
    for (LONG f = 0; f < 2; ++f) {
        m_peakOmega[f] = 2.0f * kPi * kPeakFrequencies[f] / static_cast<float>(m_processingRate);
        // A power of 0.15 is 3 dB in amplitude, about 1.41. SetLevel replaces it once the filters
        // exist.
        m_peakGain[f] = std::pow(10.0f, 0.15f);
        m_peakQ[f] = kPeakQ;
        PeakCoefficients(f);
        m_peaks[f] = MakeFilter(m_peakB[f], 3, m_peakA[f]);
    }
}

// Keeps the level as given but clamps the copy used for the gains. Zero or less turns the voice
// stage off while the second stage can still run.
void CVoiceClarity::SetLevel(LONG level) {
    m_level = level;
    m_enabled = level > 0 ? 1 : 0;
    const float lv = std::clamp(static_cast<float>(level), 0.0f, m_maxLevel);
    float peakDb;
    if (m_inputChannels <= 2) {
        // Levels up to 3 all give 3 dB, and the peaks then rise to 6 dB at level 10. Level 5 gives
        // 3 + 2 * 3 / 7, about 3.9 dB, with the voice at -10 dB and the filtered mid at -17 dB.
        peakDb = 3.0f + (std::max(lv, 3.0f) - 3.0f) * 3.0f / (10.0f - 3.0f);
        m_voiceGain = FromDb(20.0f * lv / 10.0f - 20.0f);
        m_enhancedMidGain = FromDb(14.0f * lv / 10.0f - 24.0f);
    } else {
        peakDb = 6.0f * lv / 10.0f;
        m_centreGain = FromDb(12.0f * lv / 10.0f);
    }
    for (LONG f = 0; f < 2; ++f) {
        m_peakGain[f] = FromDb(peakDb);
        PeakCoefficients(f);
        if (m_peaks[f] != nullptr) {
            m_peaks[f]->LoadCoefficients(m_peakB[f], m_peakA[f]);
            // Clearing drops the history made under the old coefficients, so it does not ring
            // through the new ones.
            m_peaks[f]->Clear();
        }
    }
    // The lower limit never falls under -4 dB, and so never exceeds the upper one: level 0 makes
    // both -4 dB, and the steps become 1.
    m_trackerMax = FromDb(lv - 4.0f);
    m_trackerMin = FromDb(std::max(lv - 10.0f, -4.0f));
    // Without a rate there are no hops to count, so the steps wait for PrepareState.
    if (m_rate > 0.0f) {
        const float hops = m_rate / static_cast<float>(m_hop);
        m_downStep = std::pow(10.0f, std::log10(m_trackerMin / m_trackerMax) / (16.0f * hops));
        m_upStep = std::pow(10.0f, std::log10(m_trackerMax / m_trackerMin) / hops);
    }
}

// The second stage and the level tracker exclude each other: a level above zero stops the tracker,
// and TrackVoiceLevel then holds the gain at its upper limit. A level of zero or less leaves the
// processors' floor as it was.
void CVoiceClarity::SetSecondLevel(LONG level) {
    m_secondLevel = level;
    m_secondStageOn = level > 0 ? 1 : 0;
    m_trackerEnabled = level <= 0 ? 1 : 0;
    if (level > 0) {
        for (CVoiceSpectralProcessor* p : m_second) {
            if (p != nullptr)
                p->SetFloorLevel(static_cast<float>(level));
        }
    }
}

LONG CVoiceClarity::GetLevel() {
    return m_level;
}

LONG CVoiceClarity::GetSecondLevel() {
    return m_secondLevel;
}

LONG CVoiceClarity::Process(float* const* outputs, LONG outputCount, float* const* inputs,
                            LONG inputCount, LONG frames) {
    return CBlockProcessor::Process(outputs, outputCount, inputs, inputCount, frames);
}

void CVoiceClarity::Destroy() {
    // The destructor is called by hand because the object's memory goes back through DspFree
    // rather than delete. Nothing may use the object afterwards.
    this->~CVoiceClarity();
    DspFree(this);
}

void CVoiceClarity::ResetState() {
    CBlockProcessor::Reset();
    for (CVoiceSpectralProcessor* p : m_second) {
        if (p != nullptr)
            p->Reset();
    }
    if (m_extractor != nullptr)
        m_extractor->ResetAll();
    for (enhance::IirSection* f : {m_peaks[0], m_peaks[1], m_bandPass, m_highPass}) {
        if (f != nullptr)
            f->Clear();
    }
    // Both energies start at the floor, so the first ratio has no zero in it, and -10 dB lies
    // between the two tracking thresholds.
    m_energy[0] = m_powerFloor;
    m_energy[1] = m_powerFloor;
    m_trackedRatio = -10.0f;
    if (m_work != nullptr)
        std::memset(m_work, 0, sizeof(float) * 10 * kWorkLength);
}

void CVoiceClarity::ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                                 LONG inputCount, LONG frames) {
    // Only 1, 2, 4, 6 and 8 channels have a layout this stage knows; any other count passes.
    if (inputCount == 3 || inputCount == 5 || inputCount == 7) {
        CopyChannels(outputs, outputCount, inputs, inputCount, frames);
        return;
    }
    if (m_enabled != 0) {
        ProcessVoice(outputs, outputCount, inputs, inputCount, frames);
        // Runs in place on what the voice stage wrote, so the output count is also its input
        // count.
        if (m_secondStageOn != 0)
            ProcessSecondStage(outputs, outputCount, outputs, outputCount, frames);
    } else if (m_secondStageOn != 0) {
        ProcessSecondStage(outputs, outputCount, inputs, inputCount, frames);
    } else {
        DownmixToStereo(outputs, outputCount, inputs, inputCount, frames, 2.0f);
    }
}

void CVoiceClarity::RunPeaks(float* x, LONG n) {
    enhance::ProcessCascade(m_peaks, 2, x, x, n);
}

void CVoiceClarity::ProcessVoice(float* const* outputs, LONG outputCount, float* const* inputs,
                                 LONG inputCount, LONG n) {
    if (inputCount == 1) {
        // The filters run on a copy, which leaves the input intact when it is not also the output.
        std::memcpy(m_enhanced, inputs[0], sizeof(float) * static_cast<size_t>(n));
        RunPeaks(m_enhanced, n);
        std::memcpy(outputs[0], m_enhanced, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    if (inputCount == 2 || inputCount == 4) {
        const float* left = inputs[0];
        const float* right = inputs[1];
        for (LONG i = 0; i < n; ++i) {
            m_mid[i] = (left[i] + right[i]) * m_midSideScale;
            m_side[i] = (left[i] - right[i]) * m_midSideScale;
        }
        // The result goes to m_enhanced, not back into m_mid, because the extractor and the level
        // tracker below still need the unfiltered mid.
        enhance::IirSection* const presence[3] = {m_bandPass, m_peaks[0], m_peaks[1]};
        enhance::ProcessCascade(presence, 3, m_enhanced, m_mid, n);
        for (LONG i = 0; i < n; ++i) {
            m_enhanced[i] *= m_enhancedMidGain;
            m_leftSum[i] = left[i] + m_enhanced[i];
            m_rightSum[i] = right[i] + m_enhanced[i];
        }
        // The extractor takes no length and works by its own hop, so n has to be m_hop here.
        m_extractor->Process(m_voice, m_mid, m_side);
        m_highPass->Process(m_voice, m_voice, n);
        // Runs before the mix so that this block already uses the updated tracker gain.
        TrackVoiceLevel(m_mid, m_voice, n);
        // The voice estimate lags its input by the overlap; the sums are delayed to meet it.
        for (LONG i = 0; i < n; ++i) {
            const float voice = m_voice[i] * m_trackerGain * m_voiceGain;
            const float l = i < m_overlap ? m_leftDelay[i] : m_leftSum[i - m_overlap];
            const float r = i < m_overlap ? m_rightDelay[i] : m_rightSum[i - m_overlap];
            m_leftOut[i] = m_directGain * l + voice;
            m_rightOut[i] = m_directGain * r + voice;
        }
        // Since the overlap equals the hop, a full block reads only the delay slices above and
        // then stores its whole sum for the next: at 48 kHz the direct sound comes out 256 samples
        // late.
        std::memcpy(m_leftDelay, m_leftSum + n - m_overlap, sizeof(float) * m_overlap);
        std::memcpy(m_rightDelay, m_rightSum + n - m_overlap, sizeof(float) * m_overlap);
        std::memcpy(outputs[0], m_leftOut, sizeof(float) * static_cast<size_t>(n));
        if (outputCount > 1)
            std::memcpy(outputs[1], m_rightOut, sizeof(float) * static_cast<size_t>(n));
        for (LONG c = 2; c < outputCount && c < inputCount; ++c) {
            if (outputs[c] != inputs[c])
                std::memcpy(outputs[c], inputs[c], sizeof(float) * static_cast<size_t>(n));
        }
        return;
    }
    // 5.1 and 7.1: channel 2 is the centre, 3 the LFE, 4/5 the surrounds, 6/7 the backs.
    for (LONG i = 0; i < n; ++i)
        m_enhanced[i] = m_centreGain * inputs[2][i];
    RunPeaks(m_enhanced, n);
    if (outputCount == 2) {
        const bool backs = inputCount == 8;
        for (LONG i = 0; i < n; ++i) {
            // The centre goes to both sides at -3 dB and the whole sum is then cut by 6 dB for
            // headroom. A left sample of 1 with a filtered centre of 1 gives (1 + 0.708) * 0.501,
            // about 0.86.
            const float centre = m_midSideScale * m_enhanced[i];
            float l = inputs[0][i] + inputs[3][i] + inputs[4][i] + centre;
            float r = inputs[1][i] + inputs[3][i] + inputs[5][i] + centre;
            if (backs) {
                l += inputs[6][i];
                r += inputs[7][i];
            }
            m_leftOut[i] = l * m_downmixScale;
            m_rightOut[i] = r * m_downmixScale;
        }
        // Results are gathered in the workspace first, because an output may be one of the inputs
        // the loop still reads.
        std::memcpy(outputs[0], m_leftOut, sizeof(float) * static_cast<size_t>(n));
        std::memcpy(outputs[1], m_rightOut, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    for (LONG c = 0; c < outputCount && c < inputCount; ++c) {
        if (c == 2)
            std::memcpy(outputs[c], m_enhanced, sizeof(float) * static_cast<size_t>(n));
        else if (outputs[c] != inputs[c])
            std::memcpy(outputs[c], inputs[c], sizeof(float) * static_cast<size_t>(n));
    }
}

void CVoiceClarity::TrackVoiceLevel(const float* mid, const float* voice, LONG n) {
    float e1 = 0.0f;
    float e2 = 0.0f;
    for (LONG i = 0; i < n; ++i) {
        e1 += mid[i] * mid[i];
        e2 += voice[i] * voice[i];
    }
    // Three quarters of each energy comes from the current block, so the measure settles within a
    // few hops.
    m_energy[0] = 0.25f * m_energy[0] + 0.75f * e1;
    m_energy[1] = 0.25f * m_energy[1] + 0.75f * e2;
    // The rest is the mid energy less the voice energy, held at the floor when the voice takes up
    // all of it. With energies of 1.0 and 0.1 the ratio is 0.1 / 0.9, about -9.5 dB, where the
    // gain stays put.
    const float ratio =
        10.0f * std::log10(m_energy[1] / std::max(m_energy[0] - m_energy[1], m_powerFloor));
    // Rises are followed at once, falls slowly.
    m_trackedRatio = ratio > m_trackedRatio ? ratio : 0.02f * ratio + 0.98f * m_trackedRatio;
    if (m_trackerEnabled == 0) {
        m_trackerGain = m_trackerMax;
    } else if (m_trackedRatio < kTrackBelow) {
        // Multiplying by a constant step moves the gain evenly in decibels, and the limit stops it
        // at the end of its range.
        m_trackerGain = std::min(m_trackerGain * m_upStep, m_trackerMax);
    } else if (m_trackedRatio > kTrackAbove) {
        m_trackerGain = std::max(m_trackerGain * m_downStep, m_trackerMin);
    }
}

void CVoiceClarity::ProcessSecondStage(float* const* outputs, LONG outputCount,
                                       float* const* inputs, LONG inputCount, LONG n) {
    if (inputCount == 1) {
        m_second[0]->Process(outputs[0], inputs[0], nullptr);
        if (outputCount == 2)
            std::memcpy(outputs[1], outputs[0], sizeof(float) * static_cast<size_t>(n));
    } else if (inputCount == 2) {
        m_second[0]->Process(outputs[0], inputs[0], nullptr);
        if (outputCount > 1)
            m_second[1]->Process(outputs[1], inputs[1], nullptr);
    } else if (outputCount == 2) {
        // Reached only with the voice stage off, since after it the input and output counts are
        // equal. The downmix goes to the workspace so each processor gets a finished channel.
        DownmixToStereoUnrolled(m_leftOut, m_rightOut, inputs, inputCount, n, 2.0f);
        m_second[0]->Process(outputs[0], m_leftOut, nullptr);
        m_second[1]->Process(outputs[1], m_rightOut, nullptr);
    } else {
        // Layouts with more than two channels and no stereo output pass through without noise
        // processing.
        CopyChannels(outputs, outputCount, inputs, inputCount, n);
    }
}
