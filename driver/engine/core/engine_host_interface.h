// What the engine uses of the wave miniport that hosts it. The host side implements these
// interfaces; the engine only calls them.
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"

// {F0D71141-33B5-11D3-8120-0050046069C0}
inline constexpr GUID IID_IEngineHost = {
    0xF0D71141, 0x33B5, 0x11D3, {0x81, 0x20, 0x00, 0x50, 0x04, 0x60, 0x69, 0xC0}};

struct IEngineHost : IUnknown {
    // Request 1: create the render output node for the render mixer (any interface of it) in
    // format, connect it as the mixer's consumer and return its control interface.
    virtual NTSTATUS CreateOutputDevice(ULONG requestId, IDspNodeControl** outNode,
                                        IUnknown* renderMixer, const WAVEFORMATEX* format,
                                        ULONG lastArgument) = 0;
    virtual NTSTATUS OnSpeakerConfigChanged(ULONG speakerConfig) = 0;
    // The render period of the host's timer (the host calls the engine's tick from here).
    virtual NTSTATUS ServiceRenderPeriod() = 0;
};

// The data source of one render stream: the sound source pulls its PCM from here at
// DISPATCH_LEVEL. It has no query identifier of its own; it is handed to the engine directly.
struct IVoiceDataSource : IUnknown {
    // Copies frames x the stream's bytes per frame from the stream's cyclic buffer.
    virtual NTSTATUS ReadData(PVOID destination, ULONG frames) = 0;
    // Holds sink (one reference) as the stream's engine source; null releases it.
    virtual NTSTATUS SetSink(IUnknown* sink) = 0;
};
