// Smart volume: the output chain's level control and the per-channel speaker gains, processed in
// place on planar float channels.
#pragma once

#include "platform/kernel/ntdef.h"

class DspParameterBlock;

class CSmartVolume {
public:
    static constexpr LONG kMaxChannels = 8;

    // Every channel gain 1.0; the owner sets the channel gains before Init.
    CSmartVolume(LONG channels, LONG blockCapacity, DspParameterBlock* parameters);

    // Builds its filters for the output rate: 1 on success (also when already initialised),
    // 0 when memory runs out.
    LONG Init(ULONG sampleRate);
    void SetParams(LONG value);
    // channel-count gains.
    void SetChannelGains(const float* gains);
    // frames at most the block capacity.
    void Process(float* const* channels, LONG frames);
    void FreeBuffers();

private:
    LONG m_channels = 0;
    LONG m_blockCapacity = 0;
    DspParameterBlock* m_parameters = nullptr;
    LONG m_levellingMode = 0;
    ULONG m_initialised = 0;
    float m_channelGains[kMaxChannels] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
};
