// Test support: a class 2.0 dongle of another maker, known only by its descriptors.
#pragma once

#include "platform/usb/audio20_descriptors.h"
#include "sim/headset/descriptor_builder.h"

namespace sim_test {

// A class 2.0 dongle of another maker read from its descriptors, as real ones are: USB 2.00,
// endpoint zero of 64 bytes, clock 1 -> IT 2 (streaming) -> FU 3 -> OT 4 (headphones), one
// 32-bit stereo setting whose asynchronous OUT endpoint holds 392 bytes (49 frames) every
// microframe, with its feedback endpoint. Nothing in it needs high speed, nothing rules it out.
inline sim::DescriptorBuilder Class20DongleDescriptors() {
    constexpr UCHAR kClockRw = USB_AUDIO20_CONTROL_RW(USB_AUDIO20_CS_SAM_FREQ_CONTROL);
    constexpr ULONG kMuteRw = USB_AUDIO20_CONTROL_RW(USB_AUDIO_MUTE_CONTROL);
    constexpr ULONG kVolumeRw = USB_AUDIO20_CONTROL_RW(USB_AUDIO_VOLUME_CONTROL);
    sim::DescriptorBuilder b;
    b.Device(0x1234, 0x5678).UsbVersion(0x0200).Manufacturer(u"Maker").Product(u"Dongle");
    b.Configuration();
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL,
                USB_AUDIO_PROTOCOL_2_0)
        .AcHeader(USB_AUDIO20_BCD_ADC)
        .ClockSource(1, USB_AUDIO20_CLOCK_INTERNAL_PROGRAMMABLE, kClockRw)
        .InputTerminal20(2, USB_AUDIO_TERMINAL_USB_STREAMING, 1, 2, 0x3)
        .FeatureUnit20(3, 2, {kMuteRw | kVolumeRw, 0, 0})
        .OutputTerminal20(4, USB_AUDIO_TERMINAL_HEADPHONES, 3, 1);
    b.Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING,
                USB_AUDIO_PROTOCOL_2_0);
    b.Interface(1, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING,
                USB_AUDIO_PROTOCOL_2_0)
        .AsGeneral20(2, 0, USB_AUDIO_FORMAT_TYPE_I, USB_AUDIO20_FORMAT_PCM, 2, 0x3)
        .FormatType20(USB_AUDIO_FORMAT_TYPE_I, 4, 32)
        .Endpoint(0x01, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS, 392, 1)
        .AsIsoEndpoint20()
        .Endpoint(0x81, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_USAGE_FEEDBACK, 4, 4);
    return b;
}

}  // namespace sim_test
