// The classes behind every endpoint that live above the device model: the USB stream of an
// AudioStreaming interface (which embeds the endpoint's stream engine) and the wave miniport of
// the endpoint's filter. The audio functions make their streams, and the start-up hands each
// endpoint its wave miniport factory, through this table; the driver fills it when it loads.
// An entry left empty makes a device that needs it fail to start with STATUS_NOT_IMPLEMENTED.
#pragma once

#include "driver/device/endpoint_stream.h"

// Constructs the class 1.0 render (Capture 0) or capture stream of the AudioStreaming interface,
// whose endpoint ends at the terminal node TerminalNodeId, in zero-filled non-paged memory, and
// returns it with one reference; STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated.
using PENDPOINT_STREAM_FACTORY = NTSTATUS (*)(ULONG Capture, ULONG InterfaceNumber,
                                              ULONG TerminalNodeId, CEndpointStream** Stream);

// Constructs the class 2.0 render (Capture 0) or capture stream of the AudioStreaming interface,
// whose terminal runs on the clock whose node is ClockNodeId, the same way.
using PENDPOINT_STREAM_FACTORY20 = NTSTATUS (*)(ULONG Capture, ULONG InterfaceNumber,
                                                ULONG TerminalNodeId, ULONG ClockNodeId,
                                                CEndpointStream** Stream);

struct EndpointClasses {
    PENDPOINT_STREAM_FACTORY CreateStream10 = nullptr;
    // The variant D chip's streams: its render stream is switched by the chip's HID registers.
    PENDPOINT_STREAM_FACTORY CreateStream10Spdif = nullptr;
    PENDPOINT_STREAM_FACTORY20 CreateStream20 = nullptr;
    PWAVE_MINIPORT_FACTORY CreateWaveMiniport = nullptr;
};

const EndpointClasses& GetEndpointClasses();
// Replaces the table (at driver load, before any device starts).
void SetEndpointClasses(const EndpointClasses& Classes);
