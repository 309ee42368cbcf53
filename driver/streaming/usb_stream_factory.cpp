/*
 * Builds the capture or render stream of an AudioStreaming interface and hands it over as a
 * CEndpointStream. The class 1.0 functions share one template and differ only in the playback
 * class they pass it, while class 2.0 builds its own pair because those constructors also take the
 * clock node. Past the check for a null Stream, each path clears the caller's pointer before
 * allocating, so a failed allocation leaves null there.
 */
#include "driver/streaming/usb_stream_factory.h"

#include "driver/streaming/usb_stream10_capture.h"
#include "driver/streaming/usb_stream10_render.h"
#include "driver/streaming/usb_stream10_render_spdif.h"
#include "driver/streaming/usb_stream20_capture.h"
#include "driver/streaming/usb_stream20_render.h"

namespace {

// The capture stream for recording, a stream of the Render class for playback.
template <class Render>
NTSTATUS CreateClass10Stream(ULONG Capture, ULONG InterfaceNumber, ULONG TerminalNodeId,
                             CEndpointStream** Stream) {
    if (!Stream)
        return STATUS_INVALID_PARAMETER;
    *Stream = nullptr;
    CUSBStream* stream = nullptr;
    // Any nonzero Capture picks recording and Render is then not used, so S/PDIF devices record
    // through the same class as the others.
    if (Capture)
        stream = new (NonPagedPool, USB_STREAM_TAG)
            CUSBStream10Capture(nullptr, InterfaceNumber, TerminalNodeId);
    else
        stream =
            new (NonPagedPool, USB_STREAM_TAG) Render(nullptr, InterfaceNumber, TerminalNodeId);
    if (!stream)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This is the reference the caller receives, so it is taken before the pointer is handed out.
    stream->AddRef();
    *Stream = stream;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreateUsbStream10(ULONG Capture, ULONG InterfaceNumber, ULONG TerminalNodeId,
                           CEndpointStream** Stream) {
    return CreateClass10Stream<CUSBStream10Render>(Capture, InterfaceNumber, TerminalNodeId,
                                                   Stream);
}

NTSTATUS CreateUsbStream10Spdif(ULONG Capture, ULONG InterfaceNumber, ULONG TerminalNodeId,
                                CEndpointStream** Stream) {
    return CreateClass10Stream<CUSBStream10RenderSpdif>(Capture, InterfaceNumber, TerminalNodeId,
                                                        Stream);
}

NTSTATUS CreateUsbStream20(ULONG Capture, ULONG InterfaceNumber, ULONG TerminalNodeId,
                           ULONG ClockNodeId, CEndpointStream** Stream) {
    if (!Stream)
        return STATUS_INVALID_PARAMETER;
    *Stream = nullptr;
    CUSBStream* stream = nullptr;
    if (Capture)
        stream = new (NonPagedPool, USB_STREAM_TAG)
            CUSBStream20Capture(nullptr, InterfaceNumber, TerminalNodeId, ClockNodeId);
    else
        stream = new (NonPagedPool, USB_STREAM_TAG)
            CUSBStream20Render(nullptr, InterfaceNumber, TerminalNodeId, ClockNodeId);
    // Nothing has been published yet, so the caller still sees the null stored above.
    if (!stream)
        return STATUS_INSUFFICIENT_RESOURCES;
    stream->AddRef();
    *Stream = stream;
    return STATUS_SUCCESS;
}
