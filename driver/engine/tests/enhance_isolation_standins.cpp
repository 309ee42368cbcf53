// Stand-ins for enhancement stages that exist, used only by the engine's own tests, which must
// isolate the engine from what the stages do to the audio; see enhance_standins.h. Every other
// program that links the engine object runs the real stages.
#include <algorithm>
#include <new>

#include "driver/effects/enhance/adaptive_volume.h"
#include "driver/effects/enhance/clarivex_enhancer.h"
#include "driver/effects/enhance/graphic_eq.h"
#include "driver/effects/enhance/pitch_shifter.h"
#include "driver/effects/enhance/smart_volume.h"
#include "driver/effects/enhance/virtual_bass.h"
#include "driver/effects/enhance/voice_clarity.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/testing/enhance_standins.h"

// Graphic equaliser.
void CGraphicEq::Init(float* const* buffers, LONG channels, CEngineContext* engine) {
    m_channels = channels;
    m_engine = engine;
    // Without an engine there is no parameter block, and the rate below counts as 0.
    m_parameters = engine != nullptr ? engine->GetParameterBlock() : nullptr;
    const ULONG rate = engine != nullptr ? engine->GetInternalRate() : 0;
    // 96000 selects set 2 and 192000 set 3; any other rate, such as 44100, 48000 or the 0 of a
    // missing engine, selects set 1.
    m_coefficientSet = rate == 96000 ? 2 : rate == 192000 ? 3 : 1;
    // Copies kMaxChannels pointers whatever channels says, so the caller's array must have that
    // many entries. The samples are not copied.
    for (LONG c = 0; c < kMaxChannels; ++c)
        m_buffers[c] = buffers[c];
}

void CGraphicEq::ResetGainCache() {
    // There is no cache to drop here; the count lets a test see that the reset was asked for.
    ++g_enhanceStandInLog.equaliserGainResets;
}

void CGraphicEq::Process(LONG frames) {
    ++g_enhanceStandInLog.equaliserProcessCalls;
}

// Smart volume.
CSmartVolume::CSmartVolume(LONG channels, LONG blockCapacity, DspParameterBlock* parameters)
    : m_channels(channels), m_blockCapacity(blockCapacity), m_parameters(parameters) {}

// Allocates nothing, so it reports success for any rate.
LONG CSmartVolume::Init(ULONG sampleRate) {
    m_initialised = 1;
    return 1;
}

void CSmartVolume::SetParams(LONG value) {
    m_levellingMode = value;
    // The log is global and keeps only the latest value, so two instances can't be told apart in
    // it.
    g_enhanceStandInLog.smartVolumeLastParams = value;
}

void CSmartVolume::SetChannelGains(const float* gains) {
    // The second bound holds the index below kMaxChannels even if the object was made with more
    // channels.
    for (LONG c = 0; c < m_channels && c < kMaxChannels; ++c)
        m_channelGains[c] = gains[c];
}

// Works in place: with a gain of 0.5, a sample of 0.8 becomes 0.4. There is no ramp, so a new gain
// applies in full from the first sample of the next call.
void CSmartVolume::Process(float* const* channels, LONG frames) {
    ++g_enhanceStandInLog.smartVolumeProcessCalls;
    for (LONG c = 0; c < m_channels && c < kMaxChannels; ++c) {
        for (LONG i = 0; i < frames; ++i)
            channels[c][i] *= m_channelGains[c];
    }
}

void CSmartVolume::FreeBuffers() {
    m_initialised = 0;
}

// Enhancer.
CClarivexEnhancer::CClarivexEnhancer(ULONG sampleRate, LONG nominalBlock, LONG inputChannels,
                                     LONG outputChannels, float scale) {
    Init(sampleRate, nominalBlock, inputChannels, outputChannels, scale);
    // Formats the stage at once, with a block length of 256 and not nominalBlock; a later
    // SetFormat replaces these values.
    SetFormat(sampleRate, inputChannels, outputChannels, 256);
}
CClarivexEnhancer::~CClarivexEnhancer() = default;

LONG CClarivexEnhancer::SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                                  LONG blockLength) {
    FormatPlain(rate, inputChannels, outputChannels, blockLength, m_streamRate, m_processingRate,
                m_processingBlock, m_inputChannels, m_outputChannels, m_nominalBlock);
    m_splitMode = (rate == 96000 || rate == 192000) ? 1 : 0;
    // Takes no arguments: the base works from the format fields passed to FormatPlain above, so it
    // has to run after that call.
    CBlockProcessor::SetFormat();
    PrepareState();
    return 1;
}
void CClarivexEnhancer::SetLevel(LONG level) {
    m_level = level;
}
LONG CClarivexEnhancer::GetLevel() {
    return m_level;
}
LONG CClarivexEnhancer::Process(float* const* outputs, LONG outputCount, float* const* inputs,
                                LONG inputCount, LONG frames) {
    // Counts calls and not blocks: the base gathers frames and runs ProcessBlock for each full
    // block, so a short call may lead to no block step.
    ++g_enhanceStandInLog.enhancerProcessCalls;
    return CBlockProcessor::Process(outputs, outputCount, inputs, inputCount, frames);
}
// The object must have been built with placement new in memory from DspAlloc: the destructor is
// called by hand, then the memory goes back to that allocator. No member may be touched
// afterwards.
void CClarivexEnhancer::Destroy() {
    this->~CClarivexEnhancer();
    DspFree(this);
}
void CClarivexEnhancer::ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                                     LONG inputCount, LONG frames) {
    // The level has no part in this; the output is the same copy whatever SetLevel was given.
    CopyBlock(outputs, outputCount, inputs, inputCount, frames);
}
// A copy keeps no history between blocks, so a new format leaves nothing to reset at this level.
void CClarivexEnhancer::PrepareState() {}

// Voice clarity.
CVoiceClarity::CVoiceClarity(ULONG sampleRate, LONG nominalBlock, LONG inputChannels,
                             LONG outputChannels, float scale) {
    Init(sampleRate, nominalBlock, inputChannels, outputChannels, scale);
    SetFormat(sampleRate, inputChannels, outputChannels, 256);
}
CVoiceClarity::~CVoiceClarity() = default;

// Follows the same order as the enhancer's SetFormat, without a split mode, and reports success
// for any rate or channel count.
LONG CVoiceClarity::SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockHint) {
    FormatPlain(rate, inputChannels, outputChannels, blockHint, m_streamRate, m_processingRate,
                m_processingBlock, m_inputChannels, m_outputChannels, m_nominalBlock);
    CBlockProcessor::SetFormat();
    PrepareState();
    return 1;
}
void CVoiceClarity::SetLevel(LONG level) {
    m_level = level;
}
void CVoiceClarity::SetSecondLevel(LONG level) {
    // Independent of the first level. Both are stored unclamped for their getters and change no
    // samples.
    m_secondLevel = level;
}
LONG CVoiceClarity::GetLevel() {
    return m_level;
}
LONG CVoiceClarity::GetSecondLevel() {
    return m_secondLevel;
}
LONG CVoiceClarity::Process(float* const* outputs, LONG outputCount, float* const* inputs,
                            LONG inputCount, LONG frames) {
    ++g_enhanceStandInLog.voiceClarityProcessCalls;
    return CBlockProcessor::Process(outputs, outputCount, inputs, inputCount, frames);
}
// Has the same condition as the enhancer's Destroy: the memory must come from DspAlloc.
void CVoiceClarity::Destroy() {
    this->~CVoiceClarity();
    DspFree(this);
}
void CVoiceClarity::ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                                 LONG inputCount, LONG frames) {
    CopyBlock(outputs, outputCount, inputs, inputCount, frames);
}
void CVoiceClarity::PrepareState() {}

// Adaptive volume.
CAdaptiveVolume::CAdaptiveVolume(ULONG sampleRate, LONG nominalBlock, LONG inputChannels,
                                 LONG outputChannels, float scale) {
    Init(sampleRate, nominalBlock, inputChannels, outputChannels, scale);
    SetFormat(sampleRate, inputChannels, outputChannels, 256);
}
CAdaptiveVolume::~CAdaptiveVolume() = default;

LONG CAdaptiveVolume::SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                                LONG blockHint) {
    FormatPlain(rate, inputChannels, outputChannels, blockHint, m_streamRate, m_processingRate,
                m_processingBlock, m_inputChannels, m_outputChannels, m_nominalBlock);
    CBlockProcessor::SetFormat();
    return 1;
}
void CAdaptiveVolume::SetLevel(float level) {
    // Maps 0 to 100 linearly onto -37 to -17: a level of 50 gives 50 * 0.2 - 37 = -27. Clamping
    // comes first, so 150 counts as 100 and gives -17.
    m_target = std::max(std::min(level, 100.0f), 0.0f) * 0.2f - 37.0f;
}
void CAdaptiveVolume::SetCurve(ULONG curve) {
    m_curve = curve;
}
float CAdaptiveVolume::GetLevel() {
    // Inverts SetLevel: (-27 + 37) * 100 / 20 = 50. It returns the clamped level, and rounding may
    // make it differ slightly from the one set.
    return (m_target + 37.0f) * 100.0f / 20.0f;
}
ULONG CAdaptiveVolume::GetCurve() {
    return m_curve;
}
LONG CAdaptiveVolume::Process(float* const* outputs, LONG outputCount, float* const* inputs,
                              LONG inputCount, LONG frames) {
    ++g_enhanceStandInLog.adaptiveVolumeProcessCalls;
    return CBlockProcessor::Process(outputs, outputCount, inputs, inputCount, frames);
}
void CAdaptiveVolume::Destroy() {
    this->~CAdaptiveVolume();
    DspFree(this);
}
void CAdaptiveVolume::ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                                   LONG inputCount, LONG frames) {
    // Neither the target nor the curve is applied, so tests see the input level unchanged.
    CopyBlock(outputs, outputCount, inputs, inputCount, frames);
}

// Virtual bass: a wrapper without engines whose Process leaves the block as it is.
LONG CVirtualBass::Create(ULONG sampleRate, LONG channels, IVirtualBass** out) {
    *out = nullptr;
    // The result is 1 on both paths. A failed allocation shows only in *out, already null at this
    // point, so callers have to test the pointer.
    void* memory = DspAlloc(sizeof(CVirtualBass));
    if (memory == nullptr)
        return 1;
    *out = new (memory) CVirtualBass;
    return 1;
}
CVirtualBass::~CVirtualBass() = default;
LONG CVirtualBass::SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                             LONG blockLength) {
    return 1;
}
void CVirtualBass::SetEngine(ULONG select) {
    // Kept for GetEngine only; Process copies whichever engine is selected.
    m_engineSelect = select;
}
void CVirtualBass::SetLevel(LONG level) {
    m_level = level;
}
void CVirtualBass::SetFrequency(LONG hertz) {
    m_frequency = hertz;
}
void CVirtualBass::SetLevelFloat(float level) {
    m_levelFloat = level;
}
// The value is dropped, while the other settings are stored for their getters.
void CVirtualBass::SetEngineParam(float value) {}
ULONG CVirtualBass::GetEngine() {
    return m_engineSelect;
}
LONG CVirtualBass::GetLevel() {
    return m_level;
}
LONG CVirtualBass::GetFrequency() {
    return m_frequency;
}
float CVirtualBass::GetLevelFloat() {
    return m_levelFloat;
}
LONG CVirtualBass::Process(float* const* outputs, LONG outputCount, float* const* inputs,
                           LONG inputCount, LONG frames) {
    ++g_enhanceStandInLog.virtualBassProcessCalls;
    // Runs directly on the caller's frames with no block base in between, so this stage adds no
    // delay.
    CopyBlock(outputs, outputCount, inputs, inputCount, frames);
    return 0;
}
void CVirtualBass::Destroy() {
    this->~CVirtualBass();
    // Returns the memory that Create took from DspAlloc.
    DspFree(this);
}

// Pitch shifter: keeps the key rules the render mixer relies on (2, 4, 6 or 8 channels, the
// engine's key at Init, -12 .. +12) and leaves the audio untouched, also in the 16-bit form the
// voice changer runs.
CPitchShifter::CPitchShifter(CEngineContext* engine) : m_engine(engine) {}

LONG CPitchShifter::Init(LONG channels, LONG blockCapacity, LONG longSplice) {
    // Tested before m_initialised, so a wrong channel count gives 0 even on a shifter that is
    // already set up.
    if (channels != 2 && channels != 4 && channels != 6 && channels != 8)
        return 0;
    // A repeated Init succeeds but changes nothing: channels, capacity and buffer stay as first
    // set. Going on would overwrite m_samples and leak the old buffer, so another format needs
    // FreeBuffers first.
    if (m_initialised)
        return 1;
    // One buffer serves all channels: 2 channels of 256 frames need 512 samples, or 1024 bytes.
    m_samples = static_cast<SHORT*>(
        DspAlloc(sizeof(SHORT) * static_cast<size_t>(channels * blockCapacity)));
    // m_initialised is still 0 here, so a later Init can try again.
    if (m_samples == nullptr)
        return 0;
    m_channels = channels;
    m_blockCapacity = blockCapacity;
    m_initialised = 1;
    // Takes over the key already in the parameter block, so a shifter made late starts with the
    // current key. Without an engine the requested key stays as it was.
    if (m_engine != nullptr)
        SetKey(m_engine->GetParameterBlock()->GetLong(DspParameterBlock::kKeyShift));
    return 1;
}

void CPitchShifter::SetKey(LONG semitones) {
    // Clamped before it is stored, so 15 becomes 12 and -20 becomes -12. The atomic store allows a
    // key change from another thread while Process loads it.
    m_requestedKey.store(std::clamp<LONG>(semitones, kMinKey, kMaxKey));
}

LONG CPitchShifter::Process(float* const* channels, LONG frames) {
    ++g_enhanceStandInLog.pitchProcessCalls;
    // Read once per call: if the key changes twice between two calls, only the last value is
    // logged.
    g_enhanceStandInLog.pitchLastKey = m_requestedKey.load();
    return frames;
}

LONG CPitchShifter::ProcessInt16(SHORT* const* channels, LONG frames) {
    // Leaves the log alone, so 16-bit calls don't show in pitchProcessCalls.
    return frames;
}

void CPitchShifter::FreeBuffers() {
    DspFreeAndClear(m_samples);
    // Lets the next Init allocate again, for another channel count if need be.
    m_initialised = 0;
}
