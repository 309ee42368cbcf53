// A USB Audio Class 1.0 device: the model behind the simulated headsets. It implements the bus's
// device contract (platform/usb/usb_device.h):
// - The descriptors come from sim::DescriptorBuilder; the device parses its own configuration to
//   learn its interfaces, endpoints, units and terminals, and serves the raw bytes unchanged, so a
//   deliberately broken set reaches the host exactly as built.
// - Controls (feature-unit volume, mute and the rest, selector inputs, endpoint sampling rates,
//   the maker's terminal-type, jack and presence requests) live in the device; a request that
//   names something the descriptors do not declare is stalled, as a real device does.
// - Things a person does to the headset (plugging a jack, pressing a button) change the device's
//   state and queue a status word on the interrupt endpoint.
// - The device has a crystal of its own (sim::DeviceClock), which may drift against the bus's
//   frames by a set number of ppm. What it clocks is what each streaming endpoint's
//   synchronisation type says: an asynchronous (or unsynchronised) endpoint runs its converter
//   on it, so a microphone delivers samples at the device's rate and a speaker's DAC plays at it
//   whatever the host sends; a synchronous endpoint locks its converter to the bus's frames; an
//   adaptive speaker locks its DAC to the data it receives (SpeakerSink), an adaptive microphone
//   to the frames. A speaker records every packet it receives with the frame it came in.
// - The feature units act on the sound as a real headset's do: the playback units' volume and
//   mute on what the speaker plays, the microphone's units on what the microphone sends.
//
// From its configuration (index 0) the device learns its AudioControl interface, the status
// interrupt endpoint, its units and terminals, and for every AudioStreaming endpoint the format
// and rates of each alternate setting. It then answers:
// - feature-unit requests (GET/SET CUR, GET MIN/MAX/RES) for every control and channel the unit's
//   bmaControls declare; volume and tone values are clamped into the range and snapped to its
//   resolution, volume 0x8000 (silence) is accepted as is; the graphic equalizer is not modelled;
//   the volume and mute of the units between a speaker's streaming terminal and its output
//   terminal act on what the speaker plays (SpeakerSink::Output), as a headset's analog stage
//   does; the other units pass the signal unchanged;
// - selector-unit requests (inputs 1..bNrInPins);
// - sampling-frequency (and pitch) requests to an active streaming endpoint that declares them;
//   a speaker's setting that lists several rates and declares no sampling-frequency control
//   plays the rate its packets carry (the listed one nearest the first packet's);
// - the maker's vendor requests to terminals that were declared with DeclareVendorTerminal:
//   current terminal type (read and set), the accepted types, the jack descriptions of the
//   current type and the presence bits; and vendor requests to the "other" recipient from a
//   register table (chip configuration bytes);
// and stalls every other class or vendor request.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "sim/headset/device_clock.h"
#include "sim/headset/hid_function.h"
#include "sim/headset/signal_source.h"
#include "sim/headset/speaker_sink.h"
#include "sim/headset/standard_device.h"

namespace sim {

// The maker's vendor requests (interface recipient, wIndex = terminal << 8 | interface).
inline constexpr UCHAR kVendorGetOrSetTerminal = 0x81;  // with the wValue below
inline constexpr UCHAR kVendorListTerminalTypes = 0x86;
inline constexpr USHORT kVendorTerminalTypeValue = 0x0800;
inline constexpr USHORT kVendorJackDescriptionsValue = 0x02FF;
inline constexpr USHORT kVendorPresenceValue = 0x0200;

// One jack of a terminal as the jack-description request reports it.
struct Jack {
    ULONG channelMapping = 0;  // channel bits served by this jack; also its presence bits
    UCHAR colourIndex = 0;     // 4 bits
    UCHAR connectionType = 0;
    UCHAR geometricLocation = 0;   // 4 bits
    UCHAR generalLocation = 0;     // 4 bits
    bool alwaysConnected = false;  // no presence detection

    // The 32-bit description word: "always connected" in bits 8-11, colour 12-15, connection
    // type 16-23, geometric location 24-27, general location 28-31.
    ULONG Word() const;
};

// One terminal type a terminal can take, with the jacks it has in that role.
struct TerminalTypeInfo {
    USHORT type = 0;
    std::vector<Jack> jacks;
};

class AudioDevice10 : public StandardDevice {
public:
    enum class Button { VolumeUp, VolumeDown, Mute, MicrophoneMute };

    explicit AudioDevice10(DeviceDescriptors descriptors);

    bool IsoOut(UCHAR endpointAddress, plat::BusTime time, std::span<const uint8_t> data) override;
    void IsoOutMissed(UCHAR endpointAddress, plat::BusTime time, size_t bytes) override;
    bool IsoIn(UCHAR endpointAddress, plat::BusTime time, size_t maxBytes,
               std::vector<uint8_t>& data) override;
    plat::InterruptResult InterruptIn(UCHAR endpointAddress, size_t maxBytes) override;

    std::optional<UCHAR> ControlInterfaceNumber() const { return controlInterface_; }
    std::optional<UCHAR> StatusEndpoint() const { return statusEndpoint_; }
    DeviceClock& Clock() { return clock_; }
    const DeviceClock& Clock() const { return clock_; }

    // Feature-unit controls, by unit id, control selector and channel (0 = master). Values are as
    // on the wire (volume in 1/256 dB, tone in 1/4 dB, switches 0 or 1). False / empty when the
    // descriptors do not declare the control.
    std::optional<LONG> ControlValue(UCHAR unit, UCHAR selector, UCHAR channel) const;
    bool SetControlValue(UCHAR unit, UCHAR selector, UCHAR channel, LONG value);
    // A chip that stalls every SET_CUR to one channel of a control (a register it will not take)
    // while `refuse` holds; reads still answer. False when the descriptors do not declare it.
    bool RefuseControlWrites(UCHAR unit, UCHAR selector, UCHAR channel, bool refuse = true);
    // Range of a ranged control on every channel that has it; the current value is kept inside.
    bool SetControlRange(UCHAR unit, UCHAR selector, LONG min, LONG max, LONG res);
    // A change made on the device itself: sets the value and queues a status word for the unit.
    bool ChangeControl(UCHAR unit, UCHAR selector, UCHAR channel, LONG value);

    std::optional<UCHAR> SelectorInput(UCHAR unit) const;

    // A chip whose feature unit keeps its volume registers in a scale of its own: what the
    // analog stage makes of a register word, in decibels (silence, 0x8000, stays silence).
    // Without a scale a word is 1/256 dB.
    using VolumeScale = double (*)(SHORT word);
    void SetVolumeScale(UCHAR unit, VolumeScale scale) { volumeScales_[unit] = scale; }

    // Terminals that answer the maker's vendor requests; the first type is the one in force.
    // presence: the presence bits (one per channel-mapping bit) until jacks are plugged. False
    // when `terminal` is no terminal or its descriptor's wTerminalType is not among `types`.
    bool DeclareVendorTerminal(UCHAR terminal, std::vector<TerminalTypeInfo> types, UCHAR presence);
    // The wTerminalType of a terminal's descriptor; empty when `terminal` is no terminal.
    std::optional<USHORT> TerminalType(UCHAR terminal) const;
    std::optional<USHORT> CurrentTerminalType(UCHAR terminal) const;
    UCHAR Presence(UCHAR terminal) const;
    // Plugs or unplugs jack `jack` of the terminal's current type and queues a status word.
    bool PlugJack(UCHAR terminal, size_t jack, bool plugged);
    // The headset puts a declared terminal in another of its types on its own (a switch on the
    // headset) and queues a status word from the terminal. False when the terminal was not
    // declared or does not offer the type.
    bool SwitchTerminalType(UCHAR terminal, USHORT type);

    // Answer of a vendor IN request to the "other" recipient.
    void SetVendorRegister(UCHAR request, USHORT value, USHORT index, std::vector<uint8_t> answer);

    // Buttons act on a feature unit: volume steps by the resolution, mute toggles.
    void MapButton(Button button, UCHAR unit);
    bool PressButton(Button button);

    // The HID interface of the headset's buttons and knob (hid_function.h), served on the
    // interface and endpoint that its descriptors declare. Null when the device has none.
    HidFunction* AttachHid(UCHAR interfaceNumber, UCHAR endpointAddress);
    HidFunction* Hid() { return hid_.get(); }

    // Status words waiting for the interrupt endpoint.
    void QueueStatus(std::vector<uint8_t> message);
    size_t PendingStatus() const { return status_.size(); }

    // Streaming. Endpoint 0 means the first OUT (speaker) or IN (microphone) streaming endpoint.
    std::optional<ULONG> SamplingRate(UCHAR endpointAddress) const;
    SpeakerSink* Speaker(UCHAR endpointAddress = 0);
    // The microphone hears the source from its start at the first packet it sends after this,
    // and from then on as the headset's own clock runs: a stream that stops and starts again (the
    // host's recovery of a failed transfer, or the next recording) hears the signal where it has
    // got to meanwhile, as a real microphone hears a world that does not wait for the host.
    bool SetMicrophone(std::unique_ptr<SignalSource> source, UCHAR endpointAddress = 0);
    // The microphone's signal begins again from its start at the next packet, as when someone
    // starts talking into it anew; false when the headset has no such microphone.
    bool RestartMicrophoneSignal(UCHAR endpointAddress = 0);
    // Format of the streaming endpoint's alternate setting in force (rate included); empty when
    // no setting with the endpoint is selected.
    std::optional<StreamFormat> ActiveFormat(UCHAR endpointAddress) const;
    // A rate a streaming setting runs at besides those its descriptors list (a chip that says
    // less than it does); false when the endpoint has no such setting.
    bool AddRate(UCHAR endpointAddress, UCHAR alternateSetting, ULONG rate);

protected:
    // For a class that reads its configuration in a layout of its own: its constructor calls
    // ParseConfiguration, whose hooks are then its own.
    struct Unparsed {};
    AudioDevice10(DeviceDescriptors descriptors, Unparsed);

    // A change on the device that its interrupt endpoint reports: here the class 1.0 status word
    // of the entity (the control and channel are not part of it).
    virtual void QueueChange(UCHAR entity, UCHAR selector, UCHAR channel);

    plat::ControlResult ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                     std::span<const uint8_t> outData) override;
    plat::ControlResult VendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                      std::span<const uint8_t> outData) override;
    plat::ControlResult InterfaceDescriptorRequest(
        const USB_DEFAULT_PIPE_SETUP_PACKET& setup) override;
    void OnAlternateSettingChanged(UCHAR interfaceNumber) override;
    void OnBusReset() override;

    struct ControlState {
        UCHAR size = 1;
        bool ranged = false;  // has MIN/MAX/RES
        bool refusesWrites = false;
        LONG cur = 0, min = 0, max = 0, res = 0;
    };
    struct Entity {
        UCHAR subtype = 0;
        std::vector<uint8_t> descriptor;
    };
    struct AltFormat {
        StreamFormat format;  // rate 0: set per stream
        USHORT formatTag = 0;
        bool rawData = false;  // a class 2.0 setting's raw data: one-bit (DSD) audio
        UCHAR terminalLink = 0;
        std::vector<ULONG> rates;  // discrete
        bool continuous = false;
        ULONG lower = 0, upper = 0;
        USHORT maxPacketSize = 0;
        UCHAR interval = 1;
        UCHAR endpointAttributes = 0;  // class-specific bmAttributes
        UCHAR synchronization = 0;     // the data endpoint's USB_ENDPOINT_SYNC_* type
        // A class 1.0 setting whose endpoint has no sampling-frequency control: the host cannot
        // tell it a rate, so of several it takes the one its packets carry.
        bool rateUntold = false;
        bool Supports(ULONG rate) const;
        ULONG DefaultRate() const;
        // The setting's rate nearest to what a packet of `frames` carries every `microframes`.
        ULONG RateCarried(size_t frames, uint64_t microframes) const;
    };
    struct Stream {
        UCHAR interfaceNumber = 0;
        UCHAR address = 0;
        std::map<UCHAR, AltFormat> alternates;
        ULONG rate = 0;
        bool pitch = false;
        SpeakerSink sink;
        std::unique_ptr<SignalSource> source;
        bool rateTaken = false;  // an untold rate taken from the stream's first packet
        bool started = false;    // an IN stream is sending
        uint64_t last = 0;       // the microframe of its last packet
        uint64_t produced = 0;   // the signal's frames up to the next one to send
        // The microframe of the headset's clock at which the microphone's signal began (before
        // the bus's first frame when the bus's count went back), once it has begun.
        bool signalBegun = false;
        int64_t signalOrigin = 0;
    };
    struct VendorTerminal {
        std::vector<TerminalTypeInfo> types;
        size_t current = 0;
        UCHAR presence = 0;
    };
    using ControlKey = std::tuple<UCHAR, UCHAR, UCHAR>;  // unit, selector, channel

    // The defaults a control starts with, by selector; false for controls the model does not
    // serve.
    static bool DefaultControl(UCHAR selector, ControlState& control);

    // Reads the configuration: the AudioControl interface's entities (AddEntity) and status
    // endpoint, and every streaming setting (ParseStreamingSetting), each in the class's layout.
    void ParseConfiguration();
    virtual void AddEntity(UCHAR id, const Entity& entity);
    virtual void ParseStreamingSetting(UCHAR interfaceNumber, const AltSetting& alt);
    // The stream of the data endpoint gains the setting's format.
    Stream& AddStreamingSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                const EndpointInfo& data, AltFormat format);
    // The setting's first isochronous endpoint of the usage (data, feedback); null when none.
    static const EndpointInfo* FirstIsoEndpoint(const AltSetting& alt, UCHAR usage);
    void AddFeatureUnitControls(UCHAR unit, const std::vector<uint8_t>& descriptor);
    Stream* FindStream(UCHAR address);
    const Stream* FindStream(UCHAR address) const;
    Stream* DefaultStream(UCHAR address, bool in);
    // The stream and its format when its endpoint is in the alternate setting in force.
    Stream* ActiveStream(UCHAR address, const AltFormat** format);
    const Stream* ActiveStream(UCHAR address, const AltFormat** format) const;
    plat::ControlResult FeatureUnitRequest(UCHAR unit, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                           std::span<const uint8_t> outData);
    plat::ControlResult SelectorUnitRequest(UCHAR unit, const Entity& entity,
                                            const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                            std::span<const uint8_t> outData);
    plat::ControlResult EndpointRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                        std::span<const uint8_t> outData);
    plat::ControlResult TerminalVendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                              std::span<const uint8_t> outData);
    static LONG Constrain(const ControlState& control, LONG value);
    // The ids an entity takes its input from.
    static std::vector<UCHAR> SourcesOf(const Entity& entity);
    // The feature units a terminal's signal passes on its way downstream to an output terminal
    // (at a branch, the entity with the lowest id).
    std::vector<UCHAR> FeatureUnitsAfter(UCHAR terminal) const;
    // What the headphones make of a packet of this setting: its feature units' volume and mute.
    SpeakerSink::OutputStage OutputStageOf(const AltFormat& alt) const;
    // What clocks a speaker's DAC, and the clock of a microphone's converter, by the endpoint's
    // synchronisation type.
    static SpeakerSink::DacClock DacClockOf(const AltFormat& alt);
    // The microframes between two packets of the setting's data endpoint.
    uint64_t ServiceMicroframes(const AltFormat& alt) const;
    const DeviceClock& ConverterClockOf(const AltFormat& alt) const;
    // The feature units from the entity that feeds the terminal back to an input terminal.
    std::vector<UCHAR> FeatureUnitsBefore(UCHAR terminal) const;
    // The coding and gains of the units on a stream's path.
    SpeakerSink::OutputStage StageOf(const AltFormat& alt, const std::vector<UCHAR>& units) const;

    DeviceClock clock_;
    std::optional<UCHAR> controlInterface_;
    std::optional<UCHAR> statusEndpoint_;
    std::map<UCHAR, Entity> entities_;
    std::map<ControlKey, ControlState> controls_;
    std::map<UCHAR, UCHAR> selectors_;  // unit -> input in force
    std::map<UCHAR, VolumeScale> volumeScales_;
    std::map<UCHAR, Stream> streams_;  // by endpoint address
    std::map<UCHAR, VendorTerminal> vendorTerminals_;
    std::map<std::tuple<UCHAR, USHORT, USHORT>, std::vector<uint8_t>> vendorRegisters_;
    std::map<Button, UCHAR> buttons_;
    std::deque<std::vector<uint8_t>> status_;
    std::unique_ptr<HidFunction> hid_;
};

}  // namespace sim
