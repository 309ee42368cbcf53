// Test stand-ins for the enhancement stages that are not built yet; see enhance_standins.h.
#include "driver/engine/testing/enhance_standins.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/effects/enhance/pitch_shifter.h"
#include "driver/effects/enhance/virtual_bass.h"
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

// The virtual-bass engines: block processors at the stream rate whose block step copies.
class VirtualBassEngineStandIn : public CBlockProcessor {
public:
    VirtualBassEngineStandIn(ULONG rate, LONG channels) {
        Init(rate, 256, channels, channels, 32768.0f);
        Format(rate, channels, channels, 256);
    }
    void Format(ULONG rate, LONG inputs, LONG outputs, LONG block) {
        FormatPlain(rate, inputs, outputs, block, m_streamRate, m_processingRate, m_processingBlock,
                    m_inputChannels, m_outputChannels, m_nominalBlock);
        SetFormat();
        PrepareState();
    }

protected:
    void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG frames) override {
        CopyBlock(outputs, outputCount, inputs, inputCount, frames);
    }
};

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

// Virtual bass.
LONG CVirtualBass::Create(ULONG sampleRate, LONG channels, IVirtualBass** out) {
    *out = nullptr;
    void* memory = DspAlloc(sizeof(CVirtualBass));
    if (memory == nullptr)
        return 1;
    auto* bass = new (memory) CVirtualBass;
    bass->m_engineA = NewInEngineBlock<VirtualBassEngineStandIn>(sampleRate, channels);
    bass->m_engineB = NewInEngineBlock<VirtualBassEngineStandIn>(sampleRate, channels);
    *out = bass;
    return 1;
}

LONG CVirtualBass::SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                             LONG blockLength) {
    for (CBlockProcessor* engine : {m_engineA, m_engineB}) {
        if (engine != nullptr)
            static_cast<VirtualBassEngineStandIn*>(engine)->Format(rate, inputChannels,
                                                                   outputChannels, blockLength);
    }
    return 1;
}
void CVirtualBass::SetEngine(ULONG select) {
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
    CBlockProcessor* engine = m_engineSelect == 0   ? m_engineA
                              : m_engineSelect == 1 ? m_engineB
                                                    : nullptr;
    if (engine == nullptr)
        return static_cast<LONG>(m_engineSelect);
    return engine->ProcessBlocks(outputs, outputCount, inputs, inputCount, frames);
}

void CVirtualBass::Destroy() {
    DeleteInEngineBlock(m_engineA);
    DeleteInEngineBlock(m_engineB);
    this->~CVirtualBass();
    DspFree(this);
}
