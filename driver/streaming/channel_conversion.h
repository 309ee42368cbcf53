// CChannelConversion: up-mixes or down-mixes planar 32-bit float blocks between channel counts
// of up to eight, in place on the caller's array of channel buffers (entry i holds channel i in
// the usual wave order: L R; L R BL BR; L R C LFE BL BR; L R C LFE BL BR SL SR). The channel
// mask is not looked at.
//
// A down-mix to two channels folds the back channels in with opposite signs on the left and the
// right, as a matrix-surround encoder does. Pairs that have no rule (3, 5 or 7 channels, and the
// few down-mixes listed in the source) leave the buffers as they are. Equal counts, which is all
// the rate converter that owns one ever asks for, change nothing.
#pragma once

#include "driver/streaming/pool_object.h"
#include "platform/ks/ksmedia.h"

#define MAX_SOFTWARE_DSP_PROCESS_CHANNELS 8

// Pool tag of the channel conversion ("SrcC").
#define CHANNEL_CONVERSION_TAG ((ULONG)0x43637253)

class CChannelConversion : public CPoolObject {
public:
    CChannelConversion() = default;

    // Set once by the owner that creates the object; false when it already was.
    bool Init();
    bool IsInitialized() const { return m_Initialized != 0; }

    // Both formats 32-bit float (tag 3, or the float sub-format), at most eight channels each.
    bool SetFormat(const WAVEFORMATEXTENSIBLE* InFormat, const WAVEFORMATEXTENSIBLE* OutFormat);

    // Mixes `Frames` frames of the buffers in place. A 6-to-4 down-mix re-points entries 2 and 3
    // of the array at the former back pair instead of copying it. The last argument is unused.
    bool Process(float** Channels, LONG Frames, ULONG Reserved);

private:
    void UpMix(float** ch, LONG n, int inCount, int outCount);
    void DownMix(float** ch, LONG n, int inCount, int outCount);

    WAVEFORMATEXTENSIBLE m_InFormat{};
    WAVEFORMATEXTENSIBLE m_OutFormat{};
    UCHAR m_Initialized = 0;
};
