// Test stand-ins for the enhancement stages that are not built yet; see enhance_standins.h.
#include "driver/engine/testing/enhance_standins.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/effects/enhance/pitch_shifter.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"

EnhanceStandInLog g_enhanceStandInLog;

void CopyBlock(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
               LONG frames) {
    for (LONG c = 0; c < outputCount && c < inputCount; ++c) {
        if (outputs[c] != inputs[c])
            std::memcpy(outputs[c], inputs[c], sizeof(float) * static_cast<size_t>(frames));
    }
    ++g_enhanceStandInLog.blocksProcessed;
}

// Formats a stand-in block engine for a rate with no conversion.
LONG FormatPlain(ULONG rate, LONG inputs, LONG outputs, LONG block, ULONG& streamRate,
                 ULONG& processingRate, LONG& processingBlock, LONG& inputChannels,
                 LONG& outputChannels, LONG& nominalBlock) {
    streamRate = rate;
    processingRate = rate;
    processingBlock = 256;
    inputChannels = inputs;
    outputChannels = outputs;
    nominalBlock = block;
    return 1;
}

namespace {

LONG ClampKey(LONG key) {
    return std::clamp<LONG>(key, -12, 12);
}

}  // namespace

// Pitch shifter.
CPitchShifter::CPitchShifter(CEngineContext* engine) : m_engine(engine) {}

LONG CPitchShifter::Init(LONG channels, LONG blockCapacity, LONG longSplice) {
    if (channels != 2 && channels != 4 && channels != 6 && channels != 8)
        return 0;
    if (m_initialised)
        return 1;
    m_samples = static_cast<float*>(
        DspAlloc(sizeof(float) * static_cast<size_t>(channels * blockCapacity)));
    if (m_samples == nullptr)
        return 0;
    m_channels = channels;
    m_blockCapacity = blockCapacity;
    m_initialised = 1;
    if (m_engine != nullptr)
        m_requestedKey =
            ClampKey(m_engine->GetParameterBlock()->GetLong(DspParameterBlock::kKeyShift));
    return 1;
}

void CPitchShifter::SetKey(LONG semitones) {
    m_requestedKey = ClampKey(semitones);
}

LONG CPitchShifter::Process(float* const* channels, LONG frames) {
    ++g_enhanceStandInLog.pitchProcessCalls;
    g_enhanceStandInLog.pitchLastKey = m_requestedKey;
    return frames;
}

void CPitchShifter::FreeBuffers() {
    if (m_samples != nullptr)
        DspFree(m_samples);
    m_samples = nullptr;
    m_initialised = 0;
}
