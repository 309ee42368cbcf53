// CSoftwareMuteNode: a mute (code 2, one channel) that the device does not have: the audio
// function puts it on an endpoint's path between two terminals, and the endpoint's stream engine
// applies it to the audio. Setting it only stores the value; Process silences the chunk while the
// value is non-zero.
#pragma once

#include "driver/device/nodes/switch_node.h"
#include "driver/device/software_processing_interface.h"

// Pool tag of the software processing objects' values ("DSPs").
#define SOFTWARE_PROCESSING_TAG ((ULONG)0x73505344)

class CSoftwareMuteNode : public ISoftwareProcessing, public CSwitchNode {
public:
    explicit CSoftwareMuteNode(ULONG ElementId);

    DECLARE_STD_UNKNOWN()

    // Exactly one channel (else STATUS_INSUFFICIENT_RESOURCES); the value starts at 0.
    NTSTATUS Init(ULONG SourceId, ULONG ChannelCount) override;

    NTSTATUS Reserved1() override;
    NTSTATUS Reserved2() override;
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    NTSTATUS Reset() override;
};

// Zeroes a chunk: every channel buffer for PCM, the interleaved bytes for other sample types.
void SilenceChunk(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames);
// Multiplies every PCM channel buffer by a gain; other sample types are left alone.
void ScaleChunk(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames, float Gain);
