// Builds the descriptors of a simulated device in the order they appear on the wire, so a test
// reads like the descriptor dump it describes:
//
//   sim::DescriptorBuilder b;
//   b.Device(0x1234, 0x0001).Manufacturer(u"Maker").Product(u"Headset");
//   b.Configuration();
//   b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
//       .AcHeader()
//       .InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x0003)
//       .FeatureUnit(2, 1, {kMute, kVolume, kVolume})
//       .OutputTerminal(3, USB_AUDIO_TERMINAL_HEADPHONES, 2);
//   b.Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
//   ...
//   sim::DeviceDescriptors d = b.Build();
//
// The builder fills in what is derived: every bLength, wTotalLength of the configuration and of
// the AudioControl header, bNumInterfaces, each interface's bNumEndpoints and the header's list of
// streaming interfaces. Broken sets for tests: Raw() appends bytes exactly as given, the
// overrides replace a derived value, and the built bytes can be edited afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/audio20_descriptors.h"

namespace sim {

// Feature-unit control bits for FeatureUnit().
inline constexpr ULONG kMute = USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_MUTE_CONTROL);
inline constexpr ULONG kVolume = USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_VOLUME_CONTROL);
inline constexpr ULONG kBass = USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_BASS_CONTROL);
inline constexpr ULONG kMid = USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_MID_CONTROL);
inline constexpr ULONG kTreble = USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_TREBLE_CONTROL);
inline constexpr ULONG kGraphicEqualizer =
    USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_GRAPHIC_EQUALIZER_CONTROL);
inline constexpr ULONG kAutomaticGain = USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_AUTOMATIC_GAIN_CONTROL);
inline constexpr ULONG kDelay = USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_DELAY_CONTROL);
inline constexpr ULONG kBassBoost = USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_BASS_BOOST_CONTROL);
inline constexpr ULONG kLoudness = USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_LOUDNESS_CONTROL);

// What a device serves for GET_DESCRIPTOR.
struct DeviceDescriptors {
    std::vector<uint8_t> device;                       // 18 bytes
    std::vector<std::vector<uint8_t>> configurations;  // by index
    std::map<UCHAR, std::u16string> strings;           // by index (not 0)
    std::vector<USHORT> languages{USB_LANGUAGE_ENGLISH_US};

    // Typed views; the caller knows the bytes are long enough (device: 18, configuration: 9).
    USB_DEVICE_DESCRIPTOR DeviceDescriptor() const;
    USB_CONFIGURATION_DESCRIPTOR ConfigurationHeader(size_t index = 0) const;
};

class DescriptorBuilder {
public:
    // Device descriptor fields; bNumConfigurations follows the configurations built.
    DescriptorBuilder& Device(USHORT idVendor, USHORT idProduct);
    DescriptorBuilder& UsbVersion(USHORT bcdUSB);
    DescriptorBuilder& DeviceClass(UCHAR cls, UCHAR subClass, UCHAR protocol);
    DescriptorBuilder& MaxPacketSize0(UCHAR size);
    DescriptorBuilder& DeviceRelease(USHORT bcdDevice);
    DescriptorBuilder& NumConfigurationsOverride(UCHAR count);

    // Strings. Manufacturer, Product and SerialNumber take the next free index from 1 and set the
    // device's index field; String() puts a string at a chosen index. At most 126 characters.
    DescriptorBuilder& Manufacturer(std::u16string text);
    DescriptorBuilder& Product(std::u16string text);
    DescriptorBuilder& SerialNumber(std::u16string text);
    DescriptorBuilder& String(UCHAR index, std::u16string text);
    DescriptorBuilder& Languages(std::vector<USHORT> languages);

    // Starts a configuration; the calls below append to the last one started.
    DescriptorBuilder& Configuration(UCHAR value = 1, UCHAR attributes = USB_CONFIG_BUS_POWERED,
                                     UCHAR maxPower = 50);
    DescriptorBuilder& TotalLengthOverride(USHORT wTotalLength);
    DescriptorBuilder& NumInterfacesOverride(UCHAR count);

    DescriptorBuilder& Interface(UCHAR number, UCHAR alternateSetting, UCHAR cls, UCHAR subClass,
                                 UCHAR protocol = 0, UCHAR iInterface = 0);
    // Replaces the derived bNumEndpoints of the last interface.
    DescriptorBuilder& NumEndpointsOverride(UCHAR count);
    // Standard 7-byte endpoint descriptor.
    DescriptorBuilder& Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacketSize,
                                UCHAR interval);
    // The audio class's 9-byte endpoint descriptor (with bRefresh and bSynchAddress), which its
    // streaming endpoints and the AudioControl status endpoint use.
    DescriptorBuilder& AudioEndpoint(UCHAR address, UCHAR attributes, USHORT maxPacketSize,
                                     UCHAR interval, UCHAR refresh = 0, UCHAR synchAddress = 0);

    // AudioControl descriptors. The header's streaming-interface list defaults to every
    // AudioStreaming and MIDIStreaming interface of the configuration.
    DescriptorBuilder& AcHeader(USHORT bcdADC = USB_AUDIO_BCD_ADC_1_0,
                                std::optional<std::vector<UCHAR>> interfaces = std::nullopt);
    DescriptorBuilder& AcHeaderTotalLengthOverride(USHORT wTotalLength);
    DescriptorBuilder& InputTerminal(UCHAR id, USHORT terminalType, UCHAR channels,
                                     USHORT channelConfig, UCHAR assocTerminal = 0,
                                     UCHAR iTerminal = 0);
    DescriptorBuilder& OutputTerminal(UCHAR id, USHORT terminalType, UCHAR sourceId,
                                      UCHAR assocTerminal = 0, UCHAR iTerminal = 0);
    // controls[0] is the master entry, controls[i] logical channel i; bControlSize bytes each.
    DescriptorBuilder& FeatureUnit(UCHAR id, UCHAR sourceId, std::vector<ULONG> controls,
                                   UCHAR controlSize = 1, UCHAR iFeature = 0);
    DescriptorBuilder& SelectorUnit(UCHAR id, std::vector<UCHAR> sources, UCHAR iSelector = 0);
    DescriptorBuilder& MixerUnit(UCHAR id, std::vector<UCHAR> sources, UCHAR channels,
                                 USHORT channelConfig, std::vector<UCHAR> controls,
                                 UCHAR iMixer = 0);
    // Any class-specific interface descriptor: subtype and the bytes after it.
    DescriptorBuilder& CsInterface(UCHAR subtype, std::vector<UCHAR> body);

    // Class 2.0 (audio20_descriptors.h). AcHeader with bcdADC 2.00 builds the class 2.0 header
    // (bCategory, wTotalLength, bmControls) in place of the class 1.0 one. Control bitmaps have
    // two bits per control (USB_AUDIO20_CONTROL_READ / _WRITE / _RW).
    DescriptorBuilder& InterfaceAssociation(UCHAR firstInterface, UCHAR count, UCHAR cls,
                                            UCHAR subClass, UCHAR protocol, UCHAR iFunction = 0);
    DescriptorBuilder& AcHeader20Category(UCHAR category);
    DescriptorBuilder& ClockSource(UCHAR id, UCHAR attributes, UCHAR controls,
                                   UCHAR assocTerminal = 0, UCHAR iClockSource = 0);
    DescriptorBuilder& InputTerminal20(UCHAR id, USHORT terminalType, UCHAR clockSource,
                                       UCHAR channels, ULONG channelConfig, USHORT controls = 0,
                                       UCHAR assocTerminal = 0, UCHAR iTerminal = 0);
    DescriptorBuilder& OutputTerminal20(UCHAR id, USHORT terminalType, UCHAR sourceId,
                                        UCHAR clockSource, USHORT controls = 0,
                                        UCHAR assocTerminal = 0, UCHAR iTerminal = 0);
    // controls[0] is the master entry, controls[i] logical channel i; four bytes each.
    DescriptorBuilder& FeatureUnit20(UCHAR id, UCHAR sourceId, std::vector<ULONG> controls,
                                     UCHAR iFeature = 0);
    DescriptorBuilder& SelectorUnit20(UCHAR id, std::vector<UCHAR> sources, UCHAR controls = 0,
                                      UCHAR iSelector = 0);
    DescriptorBuilder& AsGeneral20(UCHAR terminalLink, UCHAR controls, UCHAR formatType,
                                   ULONG formats, UCHAR channels, ULONG channelConfig);
    DescriptorBuilder& FormatType20(UCHAR formatType, UCHAR subslotSize, UCHAR bitResolution);
    DescriptorBuilder& AsIsoEndpoint20(UCHAR attributes = 0, UCHAR controls = 0,
                                       UCHAR lockDelayUnits = 0, USHORT lockDelay = 0);

    // AudioStreaming descriptors.
    DescriptorBuilder& AsGeneral(UCHAR terminalLink, UCHAR delay, USHORT formatTag);
    DescriptorBuilder& FormatTypeI(UCHAR channels, UCHAR subframeSize, UCHAR bitResolution,
                                   std::vector<ULONG> rates,
                                   UCHAR formatType = USB_AUDIO_FORMAT_TYPE_I);
    DescriptorBuilder& FormatTypeIContinuous(UCHAR channels, UCHAR subframeSize,
                                             UCHAR bitResolution, ULONG lower, ULONG upper,
                                             UCHAR formatType = USB_AUDIO_FORMAT_TYPE_I);
    DescriptorBuilder& AsIsoEndpoint(UCHAR attributes, UCHAR lockDelayUnits = 0,
                                     USHORT lockDelay = 0);

    // Bytes appended exactly as given: nothing derived, nothing checked.
    DescriptorBuilder& Raw(std::vector<UCHAR> bytes);

    DeviceDescriptors Build() const;

private:
    enum class Kind { Plain, Interface, Endpoint, AcHeader, Raw };
    struct Item {
        Kind kind = Kind::Plain;
        std::vector<UCHAR> bytes;  // for AcHeader: filled in by Build()
        std::optional<UCHAR> numEndpoints;
        USHORT bcdADC = 0;
        UCHAR category = 0;  // class 2.0 header
        std::optional<std::vector<UCHAR>> collection;
        std::optional<USHORT> headerTotal;
    };
    struct Config {
        UCHAR value = 1, attributes = USB_CONFIG_BUS_POWERED, maxPower = 50;
        std::optional<USHORT> totalLength;
        std::optional<UCHAR> numInterfaces;
        std::vector<Item> items;
    };

    DescriptorBuilder& Append(Kind kind, std::vector<UCHAR> bytes);
    Config& Current();
    UCHAR NextStringIndex() const;
    static std::vector<UCHAR> BuildConfiguration(const Config& config);

    USB_DEVICE_DESCRIPTOR device_{sizeof(USB_DEVICE_DESCRIPTOR),
                                  USB_DEVICE_DESCRIPTOR_TYPE,
                                  0x0110,
                                  0,
                                  0,
                                  0,
                                  64,
                                  0,
                                  0,
                                  0x0100,
                                  0,
                                  0,
                                  0,
                                  0};
    std::optional<UCHAR> numConfigurations_;
    std::map<UCHAR, std::u16string> strings_;
    std::vector<USHORT> languages_{USB_LANGUAGE_ENGLISH_US};
    std::vector<Config> configs_;
};

}  // namespace sim
