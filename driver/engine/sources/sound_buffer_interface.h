// The interfaces of an engine sound source: the main interface the wave stream and the stream
// manager drive, the format-change interface, and the data source the source's mixing voice (or
// the source splitter) pulls converted audio from. Entry order is fixed: voices, the splitter and
// the wave miniport call these tables by position.
#pragma once

#include "driver/engine/dsp_node.h"
#include "driver/engine/engine_host.h"

// {C42F8E00-6C63-11D4-AF01-0050044F07BE}: also answered by a mixing voice for its volume control.
inline constexpr GUID IID_IDspSoundBuffer = {0xC42F8E00, 0x6C63, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};
// {F289CF21-C5D5-11D3-AF00-0050044F07BE}
inline constexpr GUID IID_IDspBufferSource = {0xF289CF21, 0xC5D5, 0x11D3, {0xAF, 0x00, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};

// IDspNodeControl (entries 0-12), then the volume entry every volume-carrying node answers,
// then the sound source's own entries (29 in all). Nodes that answer this identifier only for
// their volume control (a mixing voice, the source splitter) keep the defaults from entry 14 on.
struct IDspSoundBuffer : IDspNodeControl {
    // Channel 0-7, or -1 for every channel; level 0-65535 (65535 = unity).
    virtual NTSTATUS SetChannelVolume(LONG channel, ULONG level) { return STATUS_NOT_IMPLEMENTED; }  // 13
    // Sets the source up on a voice; atPlay 1 when Play asks for it.
    virtual NTSTATUS AcquireVoice(ULONG atPlay) { return STATUS_NOT_IMPLEMENTED; }  // 14
    // Conversion routines: the frame count is the current read's.
    virtual NTSTATUS ReadMono8(float* out) { return 0; }                                          // 15
    virtual NTSTATUS ReadMono16(float* out) { return 0; }                                         // 16
    virtual NTSTATUS ReadStereo8ToMono16(SHORT* out) { return 0; }                                // 17
    virtual NTSTATUS ReadStereo8(float* mono, float* left, float* right) { return 0; }            // 18
    virtual NTSTATUS ReadStereo16ToMono16(SHORT* out) { return 0; }                               // 19
    virtual NTSTATUS ReadStereo16(float* mono, float* left, float* right) { return 0; }           // 20
    virtual NTSTATUS ReadQuad16(float* const* channels, ULONG frames) { return 0; }               // 21
    virtual NTSTATUS Read51_16(float* const* channels, ULONG frames) { return 0; }                // 22
    virtual NTSTATUS Read71_16(float* const* channels, ULONG frames) { return 0; }                // 23
    virtual NTSTATUS ReadMapped16(float* const* channels, ULONG frames) { return 0; }             // 24
    virtual NTSTATUS ClearChannel(float* buffer, ULONG frames, ULONG offset) { return 0; }        // 25
    virtual NTSTATUS DeinterleaveStereo16(const SHORT* source, ULONG samplesPerFrame, float* left, float* right,
                                          ULONG frames, ULONG offset) {
        return 0;
    }  // 26
    // 1 when the send's mono down-mix buffer is there or not needed, 0 when it cannot be had.
    virtual NTSTATUS AllocateDownmix() { return 0; }             // 27
    virtual NTSTATUS RenderSend(float* const* channels) { return 0; }  // 28
};

// The format-change interface of a sound source.
struct IDspBufferSource : IUnknown {
    // An 18-byte WAVEFORMATEX; refused with DSPERR_INVALIDCALL while the source plays.
    virtual HRESULT SetFormat(const WAVEFORMATEX* format) = 0;
};

// What a sound source hands the voice that pulls it: IVoiceDataSource (ReadData: for a
// one-channel source the output buffer itself, else a table of per-engine-channel buffers;
// SetSink: the voice registers or, with null, leaves), and the stereo read at entry 8 for direct
// two-channel sources. Unused entries answer STATUS_NOT_IMPLEMENTED.
struct IDspBufferDataSource : IVoiceDataSource {
    virtual NTSTATUS DataSourceReserved5() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS DataSourceReserved6() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS DataSourceReserved7() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS ReadStereo(float* mono, float* left, float* right, ULONG frames) = 0;  // 8
    virtual NTSTATUS DataSourceReserved9() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS DataSourceReserved10() { return STATUS_NOT_IMPLEMENTED; }
};
