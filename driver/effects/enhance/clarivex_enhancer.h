// The high-frequency enhancer: the mixing buses' brightness stage, a block-based engine on
// 256-frame blocks at the stream rate, created through CreateClarivexEnhancer.
#pragma once

#include "driver/engine/blocks/block_processor.h"

// The control interface the engine keeps; entry order is fixed.
struct IClarivexEnhancer {
    virtual LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                           LONG blockLength) = 0;
    virtual void SetLevel(LONG level) = 0;
    virtual LONG GetLevel() = 0;
    virtual LONG Process(float* const* outputs, LONG outputCount, float* const* inputs,
                         LONG inputCount, LONG frames) = 0;
    virtual void Destroy() = 0;

protected:
    ~IClarivexEnhancer() = default;
};

class CClarivexEnhancer : public CBlockProcessor, public IClarivexEnhancer {
public:
    // Constructed in DspAlloc memory with (rate, nominal block 256, channels in, channels out,
    // scale 32768): level 5.
    CClarivexEnhancer(ULONG sampleRate, LONG nominalBlock, LONG inputChannels, LONG outputChannels,
                      float scale);

    LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockLength) override;
    void SetLevel(LONG level) override;
    LONG GetLevel() override;
    LONG Process(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
                 LONG frames) override;
    void Destroy() override;

protected:
    ~CClarivexEnhancer() override;
    void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG frames) override;
    void PrepareState() override;

private:
    LONG m_level = 5;
};
