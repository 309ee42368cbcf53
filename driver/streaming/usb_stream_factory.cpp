#include "driver/streaming/usb_stream_factory.h"

#include "driver/streaming/usb_stream10_capture.h"
#include "driver/streaming/usb_stream10_render.h"

NTSTATUS CreateUsbStream10(ULONG Capture, ULONG InterfaceNumber, ULONG TerminalNodeId,
                           CEndpointStream** Stream) {
    if (!Stream)
        return STATUS_INVALID_PARAMETER;
    *Stream = nullptr;
    CUSBStream* stream = nullptr;
    if (Capture)
        stream = new (NonPagedPool, USB_STREAM_TAG)
            CUSBStream10Capture(nullptr, InterfaceNumber, TerminalNodeId);
    else
        stream = new (NonPagedPool, USB_STREAM_TAG)
            CUSBStream10Render(nullptr, InterfaceNumber, TerminalNodeId);
    if (!stream)
        return STATUS_INSUFFICIENT_RESOURCES;
    stream->AddRef();
    *Stream = stream;
    return STATUS_SUCCESS;
}
