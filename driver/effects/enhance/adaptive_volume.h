// Adaptive volume: the render mixer's loudness-based volume stage, a block-based engine on
// 256-frame blocks at the stream rate, created through CreateAdaptiveVolume.
#pragma once

#include "driver/engine/blocks/block_processor.h"

// The control interface the engine keeps; entry order is fixed.
struct IAdaptiveVolume {
    virtual LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockHint) = 0;
    // Level 0 to 100: target level x 0.2 - 37 dB.
    virtual void SetLevel(float level) = 0;
    virtual void SetCurve(ULONG curve) = 0;
    virtual float GetLevel() = 0;
    virtual ULONG GetCurve() = 0;
    virtual LONG Process(float* const* outputs, LONG outputCount, float* const* inputs,
                         LONG inputCount, LONG frames) = 0;
    virtual void Destroy() = 0;

protected:
    ~IAdaptiveVolume() = default;
};

class CAdaptiveVolume : public CBlockProcessor, public IAdaptiveVolume {
public:
    // Constructed in DspAlloc memory with (rate, nominal block 256, channels in, channels out,
    // scale 32768): processing rate equal to the stream rate, processing block 256, target
    // level -23 dB.
    CAdaptiveVolume(ULONG sampleRate, LONG nominalBlock, LONG inputChannels, LONG outputChannels,
                    float scale);

    LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockHint) override;
    void SetLevel(float level) override;
    void SetCurve(ULONG curve) override;
    float GetLevel() override;
    ULONG GetCurve() override;
    LONG Process(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
                 LONG frames) override;
    void Destroy() override;

protected:
    ~CAdaptiveVolume() override;
    void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG frames) override;

private:
    float m_target = -23.0f;  // dB
    ULONG m_curve = 0;
};
