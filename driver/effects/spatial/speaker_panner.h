// The virtual-speaker stage of the render mixer: every input channel is a virtual speaker at an
// azimuth of its own, and is spread with constant power onto the two real output speakers that
// enclose that azimuth, times a per-channel distance gain. The LFE is not positioned: it takes a
// gain of its own and is folded into the front pair when the layout has no LFE speaker. New
// gains are cross-faded in over one block.
//
// Channels are numbered by engine slot (0 FL, 1 FR, 2 SL, 3 SR, 4 C, 5 BL, 6 BR, 7 LFE); the
// mixer's planar buffers hold them in buffer order (0 FL, 1 FR, 2 SL, 3 SR, 4 C, 5 LFE, 6 BL,
// 7 BR). Azimuths are degrees, positive to the listener's right.
//
// A plain object in an engine block: constructed, Init (allocates), SetChannelAngle at any time
// from the control path, Process on every block, FreeBuffers before the block is freed.
#pragma once

#include "platform/kernel/ntdef.h"

class CSpeakerPanner {
public:
    static constexpr ULONG kMaxFrames = 128;
    static constexpr ULONG kPositioned = 7;
    static constexpr ULONG kLfeSlot = 7;

    // channelCount: the mixer's channel count (the LFE included); speakerConfig: its kept code.
    CSpeakerPanner(ULONG channelCount, ULONG speakerConfig);

    // 1, or 0 when a buffer cannot be allocated (nothing stays allocated then).
    ULONG Init();
    // Slot 0 to 7; a slot outside that range is refused with 0 and changes nothing.
    ULONG SetChannelAngle(ULONG slot, float azimuthDegrees, float gain);
    // In place on the mixer's eight buffers (buffer order); 0 and nothing touched above 128
    // frames.
    ULONG Process(float* const* buffers, ULONG frames);
    void FreeBuffers();

    ULONG GetOutputCount() const { return m_outputCount; }
    ULONG GetInputCount() const { return m_inputCount; }
    ULONG IsLfeFolded() const { return m_lfeFold; }

private:
    static ULONG BufferOf(ULONG output) { return output < 5 ? output : output + 1; }
    // Each output's shares of the pan in use (the targets), in the order they are summed.
    void ListSteadyShares();

    ULONG m_inputCount;
    ULONG m_outputCount;
    float m_outputAngles[7] = {};
    float m_channelAngles[8] = {};
    ULONG m_lfeFold;
    ULONG m_changed;
    float* m_channelBuffers[kPositioned] = {};
    // The LFE of a block with its gain, before it goes to its buffer or the front pair.
    float m_lfeOut[kMaxFrames] = {};
    // The cross-fade's weights of each frame: in for the new pan, out for the old.
    float m_fadeIn[kMaxFrames] = {};
    float m_fadeOut[kMaxFrames] = {};
    float* m_lfeBuffer = nullptr;
    float m_lfeGain = 1.0f;
    float m_lfeGainInUse = 1.0f;
    ULONG m_targetA[kPositioned];
    ULONG m_targetB[kPositioned];
    ULONG m_speakerA[kPositioned];
    ULONG m_speakerB[kPositioned];
    float m_targetGainA[kPositioned];
    float m_targetGainB[kPositioned];
    float m_gainA[kPositioned];
    float m_gainB[kPositioned];
    // The steady pan's shares of each output, listed when it is first used.
    struct SteadyShare {
        ULONG input;
        float gain;
    };
    SteadyShare m_steady[kPositioned][2 * kPositioned] = {};
    ULONG m_steadyCount[kPositioned] = {};
    ULONG m_steadyListed = 0;
};
