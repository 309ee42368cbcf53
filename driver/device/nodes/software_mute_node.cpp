/*
 * Applies a mute in software to chunks of audio, using the value bytes inherited from CSwitchNode.
 * A control call changes the byte through the inherited SetValue, and the next Process call reads
 * it; there is no other link between the two. The helpers for silencing and scaling a chunk depend
 * on the sample type, since it decides how Data is laid out.
 */
#include "driver/device/nodes/software_mute_node.h"

#include "platform/dsp/ipp_vector.h"

void SilenceChunk(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    if (SampleTypeOf(Format) == WAVE_FORMAT_PCM) {
        auto** channels = static_cast<float**>(Data);
        for (ULONG c = 0; c < Format->Format.nChannels; ++c)
            ippsZero_32f(channels[c], int(Frames));
    } else {
        // Here Data is one block of bytes, not an array of channel pointers: 480 frames with an
        // nBlockAlign of 4 clear 1920 bytes.
        RtlZeroMemory(Data, SIZE_T(Format->Format.nBlockAlign) * Frames);
    }
}

void ScaleChunk(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames, float Gain) {
    if (SampleTypeOf(Format) != WAVE_FORMAT_PCM)
        return;
    auto** channels = static_cast<float**>(Data);
    for (ULONG c = 0; c < Format->Format.nChannels; ++c)
        ippsMulC_32f_I(Gain, channels[c], int(Frames));
}

CSoftwareMuteNode::CSoftwareMuteNode(ULONG ElementId) : CSwitchNode(ElementId, kNodeMute) {}

NTSTATUS CSoftwareMuteNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_ISoftwareProcessing)) {
        *Interface = static_cast<ISoftwareProcessing*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CSwitchNode::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS CSoftwareMuteNode::Init(ULONG SourceId, ULONG ChannelCount) {
    if (ChannelCount != 1)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Read at DISPATCH_LEVEL by Process: non-paged.
    NTSTATUS status = AllocateValues(NonPagedPool, 2, SOFTWARE_PROCESSING_TAG);
    if (NT_SUCCESS(status))
        status = SetSourceIds(1, &SourceId);
    // Set last: if a first Init fails, the count stays 0 and the inherited GetValue and SetValue
    // reject every channel.
    if (NT_SUCCESS(status))
        m_ChannelCount = 1;
    return status;
}

NTSTATUS CSoftwareMuteNode::Reserved1() {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CSoftwareMuteNode::Reserved2() {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CSoftwareMuteNode::Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    // The single value at index 0 mutes all channels of the stream, and without a value array the
    // audio passes unchanged.
    if (m_Values && m_Values[0] != 0)
        SilenceChunk(Format, Data, Frames);
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareMuteNode::Reset() {
    return STATUS_SUCCESS;
}
