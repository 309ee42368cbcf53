// The stream of an AudioStreaming interface as the audio function makes it while it parses the
// device: the render stream for playback, the capture stream for recording, of the function's
// class.
#pragma once

#include "driver/device/endpoint_stream.h"

// Constructs the class 1.0 render (Capture 0) or capture stream of the AudioStreaming interface,
// whose endpoint ends at the terminal node TerminalNodeId, in zero-filled non-paged memory, and
// returns it with one reference; STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated.
NTSTATUS CreateUsbStream10(ULONG Capture, ULONG InterfaceNumber, ULONG TerminalNodeId,
                           CEndpointStream** Stream);

// The same for the variant D chip, whose playback streams are S/PDIF-capable render streams
// (usb_stream10_render_spdif.h).
NTSTATUS CreateUsbStream10Spdif(ULONG Capture, ULONG InterfaceNumber, ULONG TerminalNodeId,
                                CEndpointStream** Stream);
// The class 2.0 stream of the AudioStreaming interface, whose terminal runs on the clock whose node
// is ClockNodeId, the same way.
NTSTATUS CreateUsbStream20(ULONG Capture, ULONG InterfaceNumber, ULONG TerminalNodeId,
                           ULONG ClockNodeId, CEndpointStream** Stream);
