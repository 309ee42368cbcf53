/*
 * Holds two engines behind one interface and routes each block to the selected one. Format, level,
 * frequency and gain go to both engines as they arrive, so the idle one is ready for a switch.
 * Either engine pointer may be null after a failed allocation, and the code tests for that before
 * it forwards a call. The object lives in memory from DspAlloc, so its life starts in Create and
 * must end through Destroy.
 */
#include "driver/effects/enhance/virtual_bass.h"

#include <cstring>
#include <new>

#include "driver/effects/enhance/engine_memory.h"
#include "driver/effects/enhance/virtual_bass_engines.h"

using enhance::DeleteInEngineBlock;
using enhance::NewInEngineBlock;

namespace {

constexpr LONG kEngineBlock = 256;
constexpr float kSixteenBitScale = 32768.0f;

}  // namespace

LONG CVirtualBass::Create(ULONG sampleRate, LONG channels, IVirtualBass** out) {
    if (out == nullptr)
        return 1;
    *out = nullptr;
    void* memory = DspAlloc(sizeof(CVirtualBass));
    // The result is 1 here as well, so a caller learns of the failure only from the null left in
    // *out.
    if (memory == nullptr)
        return 1;
    auto* bass = new (memory) CVirtualBass;
    bass->m_engineA = NewInEngineBlock<CVirtualBassEngineA>(sampleRate, kEngineBlock, channels,
                                                            channels, kSixteenBitScale);
    bass->m_engineB = NewInEngineBlock<CVirtualBassEngineB>(sampleRate, kEngineBlock, channels,
                                                            channels, kSixteenBitScale);
    // By now each engine either exists or is null, and the setters skip a null one, so one failed
    // engine does not keep the other from its starting values.
    bass->SetLevel(bass->m_level);
    bass->SetFrequency(bass->m_frequency);
    *out = bass;
    return 1;
}

CVirtualBass::~CVirtualBass() {
    DeleteInEngineBlock(m_engineA);
    DeleteInEngineBlock(m_engineB);
}

LONG CVirtualBass::SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                             LONG blockLength) {
    if (m_engineA != nullptr)
        m_engineA->SetFormat(rate, inputChannels, outputChannels, blockLength);
    if (m_engineB != nullptr)
        m_engineB->SetFormat(rate, inputChannels, outputChannels, blockLength);
    return 1;
}

void CVirtualBass::SetEngine(ULONG select) {
    m_engineSelect = select;
}

void CVirtualBass::SetLevel(LONG level) {
    m_level = level;
    if (m_engineA != nullptr)
        m_engineA->SetLevel(static_cast<float>(level));
    if (m_engineB != nullptr)
        m_engineB->SetLevel(static_cast<float>(level));
}

void CVirtualBass::SetFrequency(LONG hertz) {
    m_frequency = hertz;
    if (m_engineA != nullptr)
        m_engineA->SetFrequency(hertz);
    if (m_engineB != nullptr)
        m_engineB->SetFrequency(hertz);
}

void CVirtualBass::SetLevelFloat(float level) {
    m_levelFloat = level;
    if (m_engineA != nullptr)
        m_engineA->SetLevel(level);
    if (m_engineB != nullptr)
        m_engineB->SetLevel(level);
}

void CVirtualBass::SetEngineParam(float value) {
    const float gain = value == 0.0f ? 1.0f : value;
    if (m_engineA != nullptr)
        m_engineA->SetBassGain(gain);
    if (m_engineB != nullptr)
        m_engineB->SetBassGain(gain);
}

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
    CVirtualBassEngine* engine = nullptr;
    if (m_engineSelect == 0)
        engine = m_engineA;
    else if (m_engineSelect == 1)
        engine = m_engineB;
    else
        return static_cast<LONG>(m_engineSelect);
    if (engine == nullptr) {
        // The engine asked for could not be made: the block plays dry.
        for (LONG c = 0; c < outputCount && c < inputCount; ++c) {
            // memcpy needs buffers that do not overlap, so a channel processed in place is
            // skipped; it already holds its dry samples.
            if (outputs[c] != inputs[c])
                std::memcpy(outputs[c], inputs[c], sizeof(float) * static_cast<size_t>(frames));
        }
        return 0;
    }
    return engine->ProcessBlocks(outputs, outputCount, inputs, inputCount, frames);
}

// The destructor runs by hand because Create built the object with placement new. DspFree comes
// last, as the destructor still reads the engine pointers from this memory, and nothing may use
// the object afterwards.
void CVirtualBass::Destroy() {
    this->~CVirtualBass();
    DspFree(this);
}
