// Simulated class 1.0 headsets of chosen shapes for tests of the driver's start path, and a
// machine fixture that plugs them and looks at what the driver made of them: endpoints, their
// paths and formats, the device's nodes.
#pragma once

#include <functional>
#include <vector>

#include "machine_fixture.h"
#include "platform/usb/audio_descriptors.h"
#include "sim/headset/descriptor_builder.h"

namespace mtest {

// The chip's vendor string the generic class 1.0 function looks for, and its index.
inline constexpr UCHAR kVendorStringIndex = 0x50;
inline constexpr char16_t kChipString[] = u"QZF601";

// One AudioStreaming interface: alternate setting 0 empty, 1 with one format.
struct StreamSpec {
    UCHAR terminalLink;
    UCHAR channels;
    std::vector<ULONG> rates;  // empty: the continuous range below
    ULONG lower = 0, upper = 0;
    USHORT formatTag = USB_AUDIO_FORMAT_PCM;
    UCHAR formatType = USB_AUDIO_FORMAT_TYPE_I;
};
using Units = std::function<void(sim::DescriptorBuilder&)>;

// A class 1.0 device: the AudioControl interface 0 with the units `units` declares, then the
// streaming interfaces 1, 2 ... of `streams`.
inline sim::DescriptorBuilder Shape(const Units& units, const std::vector<StreamSpec>& streams,
                                    bool vendorString = true) {
    sim::DescriptorBuilder b;
    b.Device(0x1234, 0x5678).Manufacturer(u"Maker").Product(u"Test Headset");
    if (vendorString)
        b.String(kVendorStringIndex, kChipString);
    b.Configuration();
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL).AcHeader();
    units(b);
    UCHAR number = 1;
    for (const StreamSpec& s : streams) {
        b.Interface(number, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
        b.Interface(number, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
            .AsGeneral(s.terminalLink, 1, s.formatTag);
        if (s.rates.empty())
            b.FormatTypeIContinuous(s.channels, 2, 16, s.lower, s.upper, s.formatType);
        else
            b.FormatTypeI(s.channels, 2, 16, s.rates, s.formatType);
        b.AudioEndpoint(UCHAR(number | (s.terminalLink >= 4 ? 0x80 : 0)),
                        USB_ENDPOINT_TYPE_ISOCHRONOUS, 200, 1)
            .AsIsoEndpoint(0);
        ++number;
    }
    return b;
}

// Playback: IT 1 (streaming) -> FU 2 -> OT 3 (headphones, or the type given).
inline void PlaybackPathTo(sim::DescriptorBuilder& b, USHORT outputType) {
    b.InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x3)
        .FeatureUnit(2, 1, {sim::kMute, sim::kVolume, sim::kVolume})
        .OutputTerminal(3, outputType, 2);
}
inline void PlaybackPath(sim::DescriptorBuilder& b) {
    PlaybackPathTo(b, USB_AUDIO_TERMINAL_HEADPHONES);
}
// Recording: IT 4 (microphone, or the type given) -> FU 5 -> OT 6 (streaming).
inline void RecordingPathFrom(sim::DescriptorBuilder& b, USHORT inputType) {
    b.InputTerminal(4, inputType, 1, 0)
        .FeatureUnit(5, 4, {sim::kMute | sim::kVolume | sim::kAutomaticGain, 0})
        .OutputTerminal(6, USB_AUDIO_TERMINAL_USB_STREAMING, 5);
}
inline void RecordingPath(sim::DescriptorBuilder& b) {
    RecordingPathFrom(b, USB_AUDIO_TERMINAL_MICROPHONE);
}
inline const StreamSpec kPlayback{1, 2, {48000}};
inline const StreamSpec kRecording{6, 1, {48000}};

class ShapedHeadsetTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        loaded_ = plat::TakePoolSnapshot();
    }
    NTSTATUS Start(const sim::DescriptorBuilder& b,
                   const std::function<void(sim::AudioDevice10&)>& setUp = {}) {
        auto device = std::make_unique<sim::AudioDevice10>(b.Build());
        if (setUp)
            setUp(*device);
        return machine_->Plug(std::move(device));
    }
    sim::AudioDevice10& Headset() { return *machine_->Bus().DeviceAs<sim::AudioDevice10>(); }
    IStreamEngine* Endpoint(ULONG index) {
        IStreamEngine* endpoint = nullptr;
        IAudioHal* hal = Adapter();
        if (!hal || !NT_SUCCESS(hal->GetEndpoint(index, &endpoint)))
            return nullptr;
        return endpoint;
    }
    // The endpoint's stream, when the test made the endpoints from the stream double.
    CTestDoubleUsbStream* StreamDouble(ULONG index) {
        IStreamEngine* endpoint = Endpoint(index);
        return endpoint ? static_cast<CTestDoubleUsbStream*>(static_cast<CStreamEngine*>(endpoint))
                        : nullptr;
    }
    // The type codes of an endpoint's elements in list order.
    std::vector<ULONG> ElementTypes(ULONG index) {
        std::vector<ULONG> types;
        IStreamEngine* stream = Endpoint(index);
        for (ULONG i = 0; stream && i < stream->GetElementCount(); ++i) {
            ITopologyElement* element = nullptr;
            if (NT_SUCCESS(stream->GetElement(i, &element)))
                types.push_back(element->GetType());
        }
        return types;
    }
    std::vector<WAVEFORMATEXTENSIBLE> Formats(ULONG index) {
        std::vector<WAVEFORMATEXTENSIBLE> formats;
        IStreamEngine* stream = Endpoint(index);
        for (ULONG i = 0; stream && i < stream->GetFormatCount(); ++i) {
            WAVEFORMATEXTENSIBLE f{};
            if (NT_SUCCESS(stream->GetFormat(i, &f)))
                formats.push_back(f);
        }
        return formats;
    }
    // The device's nodes of a type code, in the device's order.
    std::vector<ITopologyElement*> NodesOfType(ULONG type) {
        std::vector<ITopologyElement*> nodes;
        IAudioHal* hal = Adapter();
        for (ULONG i = 0; hal && i < hal->GetNodeCount(); ++i) {
            ITopologyElement* node = nullptr;
            if (NT_SUCCESS(hal->GetNode(i, &node)) && node->GetType() == type)
                nodes.push_back(node);
        }
        return nodes;
    }
    static ULONGLONG InjectedFailures() {
        ULONGLONG total = 0;
        for (const auto& [tag, usage] : plat::TakePoolSnapshot().tags)
            total += usage.failures;
        return total;
    }

    // The pool with the driver loaded and no device.
    plat::PoolSnapshot loaded_;
};

}  // namespace mtest
