// Virtual bass: the render mixer's bass-extension stage. A wrapper over two block-based engines
// (A and B) of which the selected one runs; the engine reaches it through IVirtualBass.
#pragma once

#include "driver/engine/blocks/block_processor.h"

// Entry order is fixed.
struct IVirtualBass {
    virtual LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                           LONG blockLength) = 0;
    virtual void SetEngine(ULONG select) = 0;  // 0 engine A, 1 engine B
    virtual void SetLevel(LONG level) = 0;
    virtual void SetFrequency(LONG hertz) = 0;
    virtual void SetLevelFloat(float level) = 0;
    virtual void SetEngineParam(float value) = 0;
    virtual ULONG GetEngine() = 0;
    virtual LONG GetLevel() = 0;
    virtual LONG GetFrequency() = 0;
    virtual float GetLevelFloat() = 0;
    // Outputs first; in place when the arrays are the same.
    virtual LONG Process(float* const* outputs, LONG outputCount, float* const* inputs,
                         LONG inputCount, LONG frames) = 0;
    // Frees both engines and the wrapper.
    virtual void Destroy() = 0;

protected:
    ~IVirtualBass() = default;
};

class CVirtualBass : public IVirtualBass {
public:
    // Allocates the wrapper and both engines for 256-frame blocks (engine 0, level 5, frequency
    // 150 Hz) and stores its interface, or null when the wrapper cannot be allocated. Returns 1.
    static LONG Create(ULONG sampleRate, LONG channels, IVirtualBass** out);

    LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockLength) override;
    void SetEngine(ULONG select) override;
    void SetLevel(LONG level) override;
    void SetFrequency(LONG hertz) override;
    void SetLevelFloat(float level) override;
    void SetEngineParam(float value) override;
    ULONG GetEngine() override;
    LONG GetLevel() override;
    LONG GetFrequency() override;
    float GetLevelFloat() override;
    LONG Process(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
                 LONG frames) override;
    void Destroy() override;

private:
    CVirtualBass() = default;
    ~CVirtualBass() = default;

    ULONG m_engineSelect = 0;
    LONG m_level = 5;
    LONG m_frequency = 150;
    float m_levelFloat = 5.0f;
    CBlockProcessor* m_engineA = nullptr;
    CBlockProcessor* m_engineB = nullptr;
};
