// Virtual bass: the render mixer's bass-extension stage, which makes low bass audible on small
// speakers and headphones by adding harmonics of the bass band. A wrapper over two engines of
// which the selected one runs (0: engine A, time-domain generators; 1: engine B, spectral
// synthesis); both always receive every setting, so a switch keeps level and frequency. The
// render mixer creates it at its internal rate and reaches it through IVirtualBass.
#pragma once

#include "driver/engine/blocks/block_processor.h"

class CVirtualBassEngineA;
class CVirtualBassEngineB;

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

class CVirtualBass final : public IVirtualBass {
public:
    // Allocates the wrapper and both engines for 256-frame blocks and hands both the wrapper's
    // starting settings (engine 0, level 5, 150 Hz), so that what the getters report is what
    // the engines do. Stores the interface, or null when the wrapper cannot be allocated; an
    // engine that cannot be allocated is left out. Returns 1.
    static LONG Create(ULONG sampleRate, LONG channels, IVirtualBass** out);

    LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockLength) override;
    void SetEngine(ULONG select) override;
    void SetLevel(LONG level) override;
    void SetFrequency(LONG hertz) override;
    void SetLevelFloat(float level) override;
    // The multichannel bass gain of both engines; 0 stands for 1.0.
    void SetEngineParam(float value) override;
    ULONG GetEngine() override;
    LONG GetLevel() override;
    LONG GetFrequency() override;
    float GetLevelFloat() override;
    // Engine 0 or 1 runs (returning the blocks it completed); with the selected engine missing
    // the block passes unchanged and 0 is returned; any other selection returns itself and
    // touches nothing.
    LONG Process(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
                 LONG frames) override;
    void Destroy() override;

    CVirtualBassEngineA* GetEngineA() const { return m_engineA; }
    CVirtualBassEngineB* GetEngineB() const { return m_engineB; }

private:
    CVirtualBass() = default;
    ~CVirtualBass();

    ULONG m_engineSelect = 0;
    LONG m_level = 5;
    LONG m_frequency = 150;
    float m_levelFloat = 5.0f;
    CVirtualBassEngineA* m_engineA = nullptr;
    CVirtualBassEngineB* m_engineB = nullptr;
};
