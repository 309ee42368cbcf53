// Voice clarity: the mixing buses' dialogue-enhancement stage, a block-based engine on 256-frame
// blocks created through CreateVoiceClarity.
#pragma once

#include "driver/engine/blocks/block_processor.h"

// The control interface the engine keeps; entry order is fixed.
struct IVoiceClarity {
    virtual LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockHint) = 0;
    virtual void SetLevel(LONG level) = 0;
    // 0 turns the second stage off.
    virtual void SetSecondLevel(LONG level) = 0;
    virtual LONG GetLevel() = 0;
    virtual LONG GetSecondLevel() = 0;
    virtual LONG Process(float* const* outputs, LONG outputCount, float* const* inputs,
                         LONG inputCount, LONG frames) = 0;
    // Frees the engine's own state, runs the base's destructor and releases the memory.
    virtual void Destroy() = 0;

protected:
    ~IVoiceClarity() = default;
};

class CVoiceClarity : public CBlockProcessor, public IVoiceClarity {
public:
    // Constructed in DspAlloc memory with (rate, nominal block 256, channels in, channels out,
    // scale 32768): sets its defaults (level 5, second stage off) and formats itself.
    CVoiceClarity(ULONG sampleRate, LONG nominalBlock, LONG inputChannels, LONG outputChannels,
                  float scale);

    LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockHint) override;
    void SetLevel(LONG level) override;
    void SetSecondLevel(LONG level) override;
    LONG GetLevel() override;
    LONG GetSecondLevel() override;
    LONG Process(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
                 LONG frames) override;
    void Destroy() override;

protected:
    ~CVoiceClarity() override;
    void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG frames) override;
    void PrepareState() override;

private:
    LONG m_level = 5;
    LONG m_secondLevel = 0;
};
