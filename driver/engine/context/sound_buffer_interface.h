// The interfaces of an engine sound source: the main interface the wave stream and the stream
// manager drive and the format-change interface. Entry order is fixed: the wave miniport and the
// stream manager call these tables by position.
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"

// {F289CF21-C5D5-11D3-AF00-0050044F07BE}
inline constexpr GUID IID_IDspBufferSource = {
    0xF289CF21, 0xC5D5, 0x11D3, {0xAF, 0x00, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};

// The volume control table (IDspNodeControl and SetChannelVolume, entries 0-13) continued
// by the sound source's own entries (29 in all); answered under IID_IDspSoundBuffer.
struct IDspSoundBuffer : IDspVolumeControl {
    // Sets the source up on a voice; atPlay 1 when Play asks for it.
    virtual NTSTATUS AcquireVoice(ULONG atPlay) = 0;  // 14
    // Conversion routines: the frame count is the current read's.
    virtual NTSTATUS ReadMono8(float* out) = 0;                                    // 15
    virtual NTSTATUS ReadMono16(float* out) = 0;                                   // 16
    virtual NTSTATUS ReadStereo8ToMono16(SHORT* out) = 0;                          // 17
    virtual NTSTATUS ReadStereo8(float* mono, float* left, float* right) = 0;      // 18
    virtual NTSTATUS ReadStereo16ToMono16(SHORT* out) = 0;                         // 19
    virtual NTSTATUS ReadStereo16(float* mono, float* left, float* right) = 0;     // 20
    virtual NTSTATUS ReadQuad16(float* const* channels, ULONG frames) = 0;         // 21
    virtual NTSTATUS Read51_16(float* const* channels, ULONG frames) = 0;          // 22
    virtual NTSTATUS Read71_16(float* const* channels, ULONG frames) = 0;          // 23
    virtual NTSTATUS ReadMapped16(float* const* channels, ULONG frames) = 0;       // 24
    virtual NTSTATUS ClearChannel(float* buffer, ULONG frames, ULONG offset) = 0;  // 25
    virtual NTSTATUS DeinterleaveStereo16(const SHORT* source, ULONG samplesPerFrame, float* left,
                                          float* right, ULONG frames, ULONG offset) = 0;  // 26
    // 1 when the send's mono down-mix buffer is there or not needed, 0 when it cannot be had.
    virtual NTSTATUS AllocateDownmix() = 0;                   // 27
    virtual NTSTATUS RenderSend(float* const* channels) = 0;  // 28
};

// The format-change interface of a sound source.
struct IDspBufferSource : IUnknown {
    // An 18-byte WAVEFORMATEX; refused with DSPERR_INVALIDCALL while the source plays.
    virtual HRESULT SetFormat(const WAVEFORMATEX* format) = 0;
};
