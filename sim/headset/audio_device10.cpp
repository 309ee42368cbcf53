/*
 * Plays the device side of a USB Audio Class 1.0 headset: it parses the first configuration into
 * entities, controls and streams, then answers control requests and moves isochronous and
 * interrupt data against that state. Control values live in controls_, written by the host's
 * requests and by local calls alike; the isochronous paths read them again as they handle packets,
 * so a new volume or mute acts from the next packet that carries audio. Streams are keyed by
 * endpoint address, and the alternate setting in force picks their format through ActiveStream.
 * ChangeControl, PressButton, PlugJack and SwitchTerminalType also queue status messages, which
 * the host collects through InterruptIn. A bus reset drops those messages and stops the streams
 * but leaves control values, rates and microphone sources as they were.
 */
#include "sim/headset/audio_device10.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace sim {

using plat::BusTime;
using plat::ControlResult;
using plat::Handshake;
using plat::InterruptResult;

namespace {

// Emits the low bytes of the two's complement form, so a negative value keeps its sign in the
// width given: -2560 in two bytes is 0xF600, sent as 00 F6. The cast to ULONG makes the shift act
// on plain bits. Sizes used here are 1, 2 and 4, which keeps the shift below the 32 bits of the
// type.
std::vector<uint8_t> LittleEndian(LONG value, UCHAR size) {
    std::vector<uint8_t> b(size);
    for (UCHAR i = 0; i < size; ++i)
        b[i] = uint8_t(ULONG(value) >> (8 * i));
    return b;
}

// Takes at most four bytes and reads missing high bytes as zero, so empty input gives 0. The
// caller says whether the value is signed, since the bytes alone cannot tell.
LONG ReadLittleEndian(std::span<const uint8_t> data, bool isSigned) {
    ULONG v = 0;
    for (size_t i = 0; i < data.size() && i < 4; ++i)
        v |= ULONG(data[i]) << (8 * i);
    if (isSigned && data.size() < 4 && !data.empty()) {
        // Extends the sign of a value shorter than four bytes. For 00 F6, v is 0xF600 and sign is
        // 0x8000; the bit is set, so the upper half is filled and 0xFFFFF600 reads as -2560.
        // Without this a volume below 0 dB would arrive as a large positive number and be clamped
        // to the maximum.
        const ULONG sign = 1u << (8 * data.size() - 1);
        if (v & sign)
            v |= ~((sign << 1) - 1);
    }
    return LONG(v);
}

bool IsIn(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    return USB_REQUEST_TYPE_DIRECTION(setup.bmRequestType) == BMREQUEST_DEVICE_TO_HOST;
}

}  // namespace

// Fills in the width, range and starting value for a selector. False means the selector has no
// model here; AddFeatureUnitControls then creates no control, and requests for it stall.
bool AudioDevice10::DefaultControl(UCHAR selector, ControlState& control) {
    LONG& cur = control.cur;
    LONG& min = control.min;
    LONG& max = control.max;
    LONG& res = control.res;
    UCHAR& size = control.size;
    bool& ranged = control.ranged;
    ranged = true;
    switch (selector) {
        case USB_AUDIO_MUTE_CONTROL:
        case USB_AUDIO_AUTOMATIC_GAIN_CONTROL:
        case USB_AUDIO_BASS_BOOST_CONTROL:
        case USB_AUDIO_LOUDNESS_CONTROL:
            // Clearing ranged has two effects elsewhere: Constrain reduces a value to 0 or 1, and
            // the GET_MIN, GET_MAX and GET_RES requests stall.
            size = 1, ranged = false, cur = min = max = res = 0;
            return true;
        case USB_AUDIO_VOLUME_CONTROL:  // -60 dB to 0 dB in 1 dB steps, at -10 dB
            // Volume words count 1/256 dB, so -60 dB is -15360 and the starting -10 dB is -2560.
            // The negative minimum also tells FeatureUnitRequest to read the host's bytes as
            // signed.
            size = 2, min = -60 * 256, max = 0, res = 256, cur = -10 * 256;
            return true;
        case USB_AUDIO_BASS_CONTROL:
        case USB_AUDIO_MID_CONTROL:
        case USB_AUDIO_TREBLE_CONTROL:  // -12 dB to +12 dB in 1 dB steps
            // One byte in quarter decibels: 48 / 4 is 12 dB, and the step of 4 is 1 dB.
            size = 1, min = -48, max = 48, res = 4, cur = 0;
            return true;
        case USB_AUDIO_DELAY_CONTROL:  // 0 to 16 ms in 1/64 ms
            size = 2, min = 0, max = 1024, res = 1, cur = 0;
            return true;
        default:
            return false;
    }
}

// Packs the jack's properties into one 32-bit word; the masks keep the four-bit fields from
// spilling into their neighbours. An always connected jack with colour 3, connection type 1,
// geometric location 2 and general location 0 gives 0x100 + 0x3000 + 0x10000 + 0x2000000 =
// 0x02013100.
ULONG Jack::Word() const {
    return (alwaysConnected ? 1u << 8 : 0u) | ULONG(colourIndex & 15) << 12 |
           ULONG(connectionType) << 16 | ULONG(geometricLocation & 15) << 24 |
           ULONG(generalLocation & 15) << 28;
}

// Adds a rate to an alternate setting that already exists; an unknown endpoint or setting gives
// false. The rate goes to the end of the list, so a setting that had rates keeps its default, and
// the rate the stream plays now does not change. A continuous setting still judges support by its
// bounds, not by this list.
bool AudioDevice10::AddRate(UCHAR endpointAddress, UCHAR alternateSetting, ULONG rate) {
    Stream* stream = FindStream(endpointAddress);
    if (!stream)
        return false;
    auto alt = stream->alternates.find(alternateSetting);
    if (alt == stream->alternates.end())
        return false;
    alt->second.rates.push_back(rate);
    return true;
}

bool AudioDevice10::AltFormat::Supports(ULONG rate) const {
    if (continuous)
        return rate >= lower && rate <= upper;
    return std::find(rates.begin(), rates.end(), rate) != rates.end();
}

// The rate a stream takes when nothing has chosen one. Zero means that no rate is known, and IsoIn
// then sends empty packets.
ULONG AudioDevice10::AltFormat::DefaultRate() const {
    if (continuous)
        return lower;
    return rates.empty() ? 0 : rates.front();
}

// Estimates the rate from the frames in one packet and picks the nearest listed one. There are
// 8000 microframes in a second, so 44 frames over 8 microframes carry 44000 Hz, which picks 44100
// over 48000. The strict comparison keeps the earlier candidate on a tie, and the lower bound of
// one microframe avoids a division by zero.
ULONG AudioDevice10::AltFormat::RateCarried(size_t frames, uint64_t microframes) const {
    const double carried = double(frames) * 8000.0 / double(std::max<uint64_t>(microframes, 1));
    ULONG nearest = DefaultRate();
    for (ULONG rate : rates)
        if (std::fabs(double(rate) - carried) < std::fabs(double(nearest) - carried))
            nearest = rate;
    return nearest;
}

AudioDevice10::AudioDevice10(DeviceDescriptors descriptors)
    : StandardDevice(std::move(descriptors)) {
    ParseConfiguration();
}

// Leaves the descriptors unread, so entities, controls and streams must be added by other means
// before the device can answer for them.
AudioDevice10::AudioDevice10(DeviceDescriptors descriptors, Unparsed)
    : StandardDevice(std::move(descriptors)) {}

// The message names only the entity. Selector and channel are accepted but not sent, so a host has
// to read the entity's controls again to learn what changed.
void AudioDevice10::QueueChange(UCHAR entity, UCHAR, UCHAR) {
    QueueStatus(
        {USB_AUDIO_STATUS_INTERRUPT_PENDING | USB_AUDIO_STATUS_ORIGINATOR_AC_INTERFACE, entity});
}

// Reads the first configuration only. The first audio control setting found supplies the entities
// and later ones are passed over, since controlInterface_ is then set; streaming settings are
// gathered from all alternates of all interfaces.
void AudioDevice10::ParseConfiguration() {
    if (Descriptors().configurations.empty())
        return;
    const auto interfaces = ParseInterfaces(Descriptors().configurations.front());
    for (const auto& [number, info] : interfaces) {
        for (const AltSetting& alt : info.alternates) {
            const USB_INTERFACE_DESCRIPTOR& d = alt.descriptor;
            if (d.bInterfaceClass != USB_DEVICE_CLASS_AUDIO)
                continue;
            if (d.bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOCONTROL && !controlInterface_) {
                controlInterface_ = number;
                for (const auto& bytes : alt.descriptors) {
                    // The entity id is the fourth byte, so shorter descriptors cannot name one.
                    // The header is left out because it holds a version number in that place,
                    // which would be taken for an id.
                    if (bytes[1] != USB_AUDIO_CS_INTERFACE || bytes.size() < 4)
                        continue;
                    const UCHAR subtype = bytes[2];
                    if (subtype == USB_AUDIO_AC_HEADER)
                        continue;
                    const UCHAR id = bytes[3];
                    if (entities_.count(id))
                        continue;  // the first entity with an id counts
                    entities_[id] = {subtype, std::vector<uint8_t>(bytes.begin(), bytes.end())};
                    AddEntity(id, entities_[id]);
                }
                // The first interrupt IN endpoint of the control interface becomes the status
                // endpoint, the one that InterruptIn serves from the queue.
                for (const EndpointInfo& ep : alt.endpoints)
                    if (ep.Type() == USB_ENDPOINT_TYPE_INTERRUPT &&
                        USB_ENDPOINT_DIRECTION_IN(ep.address) && !statusEndpoint_)
                        statusEndpoint_ = ep.address;
            } else if (d.bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING) {
                ParseStreamingSetting(number, alt);
            }
        }
    }
}

// Creates the mutable state behind an entity; the descriptor itself stays unchanged in entities_.
// A selector starts on input 1, because pins count from 1. One without pins gets no state, and
// SelectorUnitRequest stalls for it.
void AudioDevice10::AddEntity(UCHAR id, const Entity& entity) {
    const std::vector<uint8_t>& bytes = entity.descriptor;
    if (entity.subtype == USB_AUDIO_AC_FEATURE_UNIT)
        AddFeatureUnitControls(id, bytes);
    if (entity.subtype == USB_AUDIO_AC_SELECTOR_UNIT && bytes.size() >= 5 && bytes[4] > 0)
        selectors_[id] = 1;
}

// The usage bits tell a data endpoint from a feedback endpoint, as both are isochronous. The
// result points into alt and must not outlive it; null means there is no match.
const StandardDevice::EndpointInfo* AudioDevice10::FirstIsoEndpoint(const AltSetting& alt,
                                                                    UCHAR usage) {
    for (const EndpointInfo& ep : alt.endpoints)
        if (ep.Type() == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
            (ep.attributes & USB_ENDPOINT_USAGE_MASK) == usage)
            return &ep;
    return nullptr;
}

// Collects one alternate setting's format and adds it only if the setting has both an isochronous
// data endpoint and a format descriptor. A setting without bandwidth therefore leaves no entry,
// and while the host has it selected ActiveStream finds no stream.
void AudioDevice10::ParseStreamingSetting(UCHAR number, const AltSetting& alt) {
    AltFormat format;
    bool haveFormat = false;
    const EndpointInfo* data = FirstIsoEndpoint(alt, USB_ENDPOINT_USAGE_DATA);
    for (const auto& bytes : alt.descriptors) {
        if (bytes[1] == USB_AUDIO_CS_ENDPOINT && bytes.size() >= 4) {
            format.endpointAttributes = bytes[3];
        } else if (bytes[1] == USB_AUDIO_CS_INTERFACE && bytes.size() >= 3) {
            if (bytes[2] == USB_AUDIO_AS_GENERAL && bytes.size() >= 7) {
                format.terminalLink = bytes[3];
                format.formatTag = USHORT(bytes[5] | bytes[6] << 8);
            } else if (bytes[2] == USB_AUDIO_AS_FORMAT_TYPE && bytes.size() >= 8 && !haveFormat) {
                haveFormat = true;
                format.format.channels = bytes[4];
                format.format.subframeSize = bytes[5];
                format.format.bitResolution = bytes[6];
                const UCHAR n = bytes[7];
                // A rate count of zero announces a continuous range: two three-byte rates at
                // offsets 8 and 11, which need 14 bytes in all.
                if (n == 0 && bytes.size() >= 14) {
                    format.continuous = true;
                    format.lower = UsbAudioReadSampleRate(&bytes[8]);
                    format.upper = UsbAudioReadSampleRate(&bytes[11]);
                }
                // Reads whole entries only, however many the count claims. With a count of 3 in a
                // 14-byte descriptor, the entries end at 11, 14 and 17, so two rates are taken and
                // the third is dropped.
                for (size_t i = 0; i < n && 8 + 3 * i + 3 <= bytes.size(); ++i)
                    format.rates.push_back(UsbAudioReadSampleRate(&bytes[8 + 3 * i]));
            }
        }
    }
    // Decided after the loop because the endpoint's attributes can come after the format among the
    // descriptors. IsoOut uses this flag to work out the rate from the data.
    format.rateUntold = !(format.endpointAttributes & USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);
    if (data != nullptr && haveFormat)
        AddStreamingSetting(number, alt.descriptor.bAlternateSetting, *data, std::move(format));
}

// Alternate settings that use the same endpoint share one Stream, so its rate, sink and source
// carry over from one setting to another. The first non-zero default rate stays, and a setting
// number added twice keeps the later format. Giving each stream a silent source lets IsoIn render
// without checking for null.
AudioDevice10::Stream& AudioDevice10::AddStreamingSetting(UCHAR number, UCHAR alternateSetting,
                                                          const EndpointInfo& data,
                                                          AltFormat format) {
    format.maxPacketSize = USB_ENDPOINT_MAX_PACKET_SIZE(data.maxPacketSize);
    format.interval = data.interval;
    format.synchronization = UCHAR(data.attributes & USB_ENDPOINT_SYNC_MASK);
    Stream& stream = streams_[data.address];
    stream.interfaceNumber = number;
    stream.address = data.address;
    if (stream.rate == 0)
        stream.rate = format.DefaultRate();
    stream.alternates[alternateSetting] = std::move(format);
    if (!stream.source)
        stream.source = std::make_unique<SilenceSource>();
    return stream;
}

// Makes a control for each bit set in the unit's control maps, where the selector and the model
// are both known. Entry 0 is the master and the following entries are the channels. The limit of
// 256 keeps the channel within the one byte it has in the map key, where a larger number would
// wrap onto an earlier channel.
void AudioDevice10::AddFeatureUnitControls(UCHAR unit, const std::vector<uint8_t>& descriptor) {
    if (descriptor.size() < 7)
        return;
    const auto* fu = reinterpret_cast<const USB_AUDIO_FEATURE_UNIT_DESCRIPTOR*>(descriptor.data());
    const ULONG entries = UsbAudioFeatureUnitEntryCount(fu);
    for (ULONG channel = 0; channel < entries && channel < 256; ++channel) {
        const ULONG bits = UsbAudioFeatureUnitControls(fu, channel);
        for (UCHAR selector = 1; selector <= USB_AUDIO_LOUDNESS_CONTROL; ++selector) {
            if (!(bits & USB_AUDIO_FU_CONTROL_BIT(selector)))
                continue;
            ControlState c;
            if (!DefaultControl(selector, c))
                continue;
            controls_[{unit, selector, UCHAR(channel)}] = c;
        }
    }
}

// Brings a value to one the control can hold; the local setters and the host's SET_CUR both pass
// through here. A volume of -2500 with minimum -15360 and step 256 lies 50.2 steps up, rounds to
// 50 and becomes -2560. With a step of 0 the value is only clamped.
LONG AudioDevice10::Constrain(const ControlState& control, LONG value) {
    if (!control.ranged)
        return value != 0 ? 1 : 0;
    // The silence word lies below a normal range, so clamping would turn it into the quietest
    // audible setting. If the minimum is itself that word, the ordinary path already keeps it.
    if (control.size == 2 && control.min < 0 && value == USB_AUDIO_VOLUME_SILENCE &&
        control.min != USB_AUDIO_VOLUME_SILENCE)
        return value;  // silence is a volume setting of its own
    value = std::clamp(value, control.min, control.max);
    if (control.res > 0) {
        const LONG steps = LONG(std::lround(double(value - control.min) / control.res));
        value = control.min + steps * control.res;
        // Rounding can pass the maximum when the range is not a whole number of steps. From 0 to
        // 10 in steps of 4, the value 10 is 2.5 steps, rounds to 3 and gives 12; one step back
        // leaves 8.
        if (value > control.max)
            value -= control.res;
    }
    return value;
}

// An absent control gives nullopt rather than 0, since 0 is a real setting (0 dB, or not muted).
std::optional<LONG> AudioDevice10::ControlValue(UCHAR unit, UCHAR selector, UCHAR channel) const {
    auto it = controls_.find({unit, selector, channel});
    if (it == controls_.end())
        return std::nullopt;
    return it->second.cur;
}

// Makes the host's SET_CUR stall for this one control while reads go on working. Local changes
// through SetControlValue or PressButton ignore the flag.
bool AudioDevice10::RefuseControlWrites(UCHAR unit, UCHAR selector, UCHAR channel, bool refuse) {
    auto it = controls_.find({unit, selector, channel});
    if (it == controls_.end())
        return false;
    it->second.refusesWrites = refuse;
    return true;
}

// Changes the value without telling the host; ChangeControl is the variant that also queues a
// status message. The value is constrained first, so ControlValue may return something other than
// what was passed.
bool AudioDevice10::SetControlValue(UCHAR unit, UCHAR selector, UCHAR channel, LONG value) {
    auto it = controls_.find({unit, selector, channel});
    if (it == controls_.end())
        return false;
    it->second.cur = Constrain(it->second, value);
    return true;
}

// Sets one range for all ranged channels of the unit's control and fits their current values into
// it. Narrowing the volume to a maximum of -5120 (-20 dB) with the step at 256 moves a control at
// -2560 down to -5120. An inverted range is refused because std::clamp requires ordered bounds.
// False can also mean that no control matched.
bool AudioDevice10::SetControlRange(UCHAR unit, UCHAR selector, LONG min, LONG max, LONG res) {
    if (min > max || res < 0)
        return false;
    bool any = false;
    for (auto& [key, control] : controls_) {
        if (std::get<0>(key) != unit || std::get<1>(key) != selector || !control.ranged)
            continue;
        control.min = min;
        control.max = max;
        control.res = res;
        control.cur = Constrain(control, control.cur);
        any = true;
    }
    return any;
}

bool AudioDevice10::ChangeControl(UCHAR unit, UCHAR selector, UCHAR channel, LONG value) {
    if (!SetControlValue(unit, selector, channel, value))
        return false;
    // Queued after the value is stored, so a host that reacts to the message reads the new
    // setting.
    QueueChange(unit, selector, channel);
    return true;
}

std::optional<UCHAR> AudioDevice10::SelectorInput(UCHAR unit) const {
    auto it = selectors_.find(unit);
    if (it == selectors_.end())
        return std::nullopt;
    return it->second;
}

bool AudioDevice10::DeclareVendorTerminal(UCHAR terminal, std::vector<TerminalTypeInfo> types,
                                          UCHAR presence) {
    const std::optional<USHORT> own = TerminalType(terminal);
    // A host that finds fewer than two types listed takes the descriptor's type for the terminal,
    // and one that finds more may set any of them: a terminal whose types leave its own out would
    // report a type in force that the host was never offered.
    if (!own || std::none_of(types.begin(), types.end(),
                             [&](const TerminalTypeInfo& t) { return t.type == *own; }))
        return false;
    // The first type in the list is in force at the start, whichever position the terminal's own
    // type has. The check above also proves the list non-empty, which is what lets other methods
    // index types[current] without a test. Declaring a terminal again replaces its types, current
    // choice and presence.
    vendorTerminals_[terminal] = {std::move(types), 0, presence};
    return true;
}

// The type written in the descriptor, whatever the host or SwitchTerminalType has since put in
// force; CurrentTerminalType gives that one. Other kinds of entity and short descriptors give
// nullopt.
std::optional<USHORT> AudioDevice10::TerminalType(UCHAR terminal) const {
    auto it = entities_.find(terminal);
    if (it == entities_.end() || it->second.descriptor.size() < 6 ||
        (it->second.subtype != USB_AUDIO_AC_INPUT_TERMINAL &&
         it->second.subtype != USB_AUDIO_AC_OUTPUT_TERMINAL))
        return std::nullopt;
    return USHORT(it->second.descriptor[4] | it->second.descriptor[5] << 8);
}

std::optional<USHORT> AudioDevice10::CurrentTerminalType(UCHAR terminal) const {
    auto it = vendorTerminals_.find(terminal);
    if (it == vendorTerminals_.end())
        return std::nullopt;
    return it->second.types[it->second.current].type;
}

UCHAR AudioDevice10::Presence(UCHAR terminal) const {
    auto it = vendorTerminals_.find(terminal);
    return it == vendorTerminals_.end() ? 0 : it->second.presence;
}

// The jack number counts within the type now in force, so the same number can mean another jack
// after a switch. A status message is queued even if the presence bits end up unchanged.
bool AudioDevice10::PlugJack(UCHAR terminal, size_t jack, bool plugged) {
    auto it = vendorTerminals_.find(terminal);
    if (it == vendorTerminals_.end())
        return false;
    const auto& jacks = it->second.types[it->second.current].jacks;
    if (jack >= jacks.size())
        return false;
    // A jack sets or clears the bits of its channel mapping, of which the low eight are kept.
    // Plugging a jack with mapping 3 turns presence 0 into 3, and unplugging it gives 0 again.
    // Jacks that share a bit also share its state.
    const UCHAR bits = UCHAR(jacks[jack].channelMapping);
    it->second.presence =
        plugged ? UCHAR(it->second.presence | bits) : UCHAR(it->second.presence & ~bits);
    QueueChange(terminal, USB_AUDIO20_TE_CONNECTOR_CONTROL, 0);
    return true;
}

// The device's own change of type, which is why it queues a message; the host's change in
// TerminalVendorRequest does not. The first entry with the type wins, presence keeps its bits, and
// an unknown type changes nothing.
bool AudioDevice10::SwitchTerminalType(UCHAR terminal, USHORT type) {
    auto it = vendorTerminals_.find(terminal);
    if (it == vendorTerminals_.end())
        return false;
    const auto& types = it->second.types;
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i].type == type) {
            it->second.current = i;
            QueueStatus(
                {USB_AUDIO_STATUS_INTERRUPT_PENDING | USB_AUDIO_STATUS_ORIGINATOR_AC_INTERFACE,
                 terminal});
            return true;
        }
    }
    return false;
}

// Stores the bytes that VendorRequest returns for this exact combination of request, value and
// index. A second call with the same three replaces the answer.
void AudioDevice10::SetVendorRegister(UCHAR request, USHORT value, USHORT index,
                                      std::vector<uint8_t> answer) {
    vendorRegisters_[{request, value, index}] = std::move(answer);
}

void AudioDevice10::MapButton(Button button, UCHAR unit) {
    buttons_[button] = unit;
}

// Acts on the master and channel controls the unit has, each from its own value, then queues one
// message for them all. Returns false, with nothing queued, if the button is not mapped or the
// unit lacks the control.
bool AudioDevice10::PressButton(Button button) {
    auto mapped = buttons_.find(button);
    if (mapped == buttons_.end())
        return false;
    const UCHAR unit = mapped->second;
    const UCHAR selector = (button == Button::VolumeUp || button == Button::VolumeDown)
                               ? USB_AUDIO_VOLUME_CONTROL
                               : USB_AUDIO_MUTE_CONTROL;
    bool any = false;
    for (auto& [key, control] : controls_) {
        if (std::get<0>(key) != unit || std::get<1>(key) != selector)
            continue;
        if (selector == USB_AUDIO_MUTE_CONTROL) {
            // Each control flips by itself, so a master and a channel that differed before the
            // press still differ after it.
            control.cur = control.cur ? 0 : 1;
        } else {
            // Silence is not a point on the scale, so stepping starts from the minimum instead:
            // with the default range, one press up from silence gives -59 dB. Constrain holds
            // further presses at the ends of the range.
            const LONG from = control.cur == USB_AUDIO_VOLUME_SILENCE ? control.min : control.cur;
            const LONG step = button == Button::VolumeUp ? control.res : -control.res;
            control.cur = Constrain(control, from + step);
        }
        any = true;
    }
    if (any)
        QueueChange(unit, selector, 0);
    return any;
}

void AudioDevice10::QueueStatus(std::vector<uint8_t> message) {
    status_.push_back(std::move(message));
}

// The device owns the function. The pointer returned stays valid until another one is attached or
// the device is destroyed.
HidFunction* AudioDevice10::AttachHid(UCHAR interfaceNumber, UCHAR endpointAddress) {
    hid_ = std::make_unique<HidFunction>(interfaceNumber, endpointAddress);
    return hid_.get();
}

ControlResult AudioDevice10::InterfaceDescriptorRequest(
    const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    if (hid_ && setup.wIndex == hid_->InterfaceNumber())
        return hid_->DescriptorRequest(setup);
    return ControlResult::Stall();
}

// Clearing started makes IsoIn find its place in the signal again, and clearing rateTaken lets
// IsoOut learn the rate again from the first packet after the reset.
void AudioDevice10::OnBusReset() {
    status_.clear();
    if (hid_)
        hid_->Reset();
    for (auto& [address, stream] : streams_) {
        stream.started = false;
        stream.rateTaken = false;
        stream.sink.StopDac();
    }
}

// Restarts the streams of the interface and checks that their rate suits the new setting. It reads
// the setting from the interface's current field, so that field must be updated before this call.
void AudioDevice10::OnAlternateSettingChanged(UCHAR interfaceNumber) {
    for (auto& [address, stream] : streams_) {
        if (stream.interfaceNumber != interfaceNumber)
            continue;
        stream.started = false;
        stream.rateTaken = false;
        stream.sink.StopDac();
        const InterfaceInfo* iface = StandardDevice::Interface(interfaceNumber);
        if (iface == nullptr)
            continue;
        auto alt = stream.alternates.find(iface->current);
        // A setting that cannot play the rate in force falls back to its own first rate.
        if (alt != stream.alternates.end() && !alt->second.Supports(stream.rate))
            stream.rate = alt->second.DefaultRate();
    }
}

AudioDevice10::Stream* AudioDevice10::FindStream(UCHAR address) {
    auto it = streams_.find(address);
    return it == streams_.end() ? nullptr : &it->second;
}

const AudioDevice10::Stream* AudioDevice10::FindStream(UCHAR address) const {
    auto it = streams_.find(address);
    return it == streams_.end() ? nullptr : &it->second;
}

// Address 0 stands for the first stream in the direction asked for. An explicit address is looked
// up without regard to direction, which is why Speaker, SetMicrophone and RestartMicrophoneSignal
// test the direction again.
AudioDevice10::Stream* AudioDevice10::DefaultStream(UCHAR address, bool in) {
    if (address != 0)
        return FindStream(address);
    for (auto& [a, stream] : streams_)
        if ((USB_ENDPOINT_DIRECTION_IN(a) != 0) == in)
            return &stream;
    return nullptr;
}

// Finds a stream only while the device is configured and the interface's current setting has a
// format for this endpoint. The format is written only on success, so callers must test the stream
// before using it. It points into the stream's alternates and is not a copy.
const AudioDevice10::Stream* AudioDevice10::ActiveStream(UCHAR address,
                                                         const AltFormat** format) const {
    const Stream* stream = FindStream(address);
    if (stream == nullptr || !IsConfigured())
        return nullptr;
    const InterfaceInfo* iface = StandardDevice::Interface(stream->interfaceNumber);
    if (iface == nullptr)
        return nullptr;
    auto alt = stream->alternates.find(iface->current);
    if (alt == stream->alternates.end())
        return nullptr;
    if (format)
        *format = &alt->second;
    return stream;
}

AudioDevice10::Stream* AudioDevice10::ActiveStream(UCHAR address, const AltFormat** format) {
    // Shares the const lookup. Casting the const away is valid because this overload runs on a
    // non-const device, whose streams are not const either.
    return const_cast<Stream*>(std::as_const(*this).ActiveStream(address, format));
}

// Gives the stored rate even while the stream is idle; ActiveFormat answers only while the setting
// is in use.
std::optional<ULONG> AudioDevice10::SamplingRate(UCHAR endpointAddress) const {
    const Stream* stream = FindStream(endpointAddress);
    if (stream == nullptr)
        return std::nullopt;
    return stream->rate;
}

SpeakerSink* AudioDevice10::Speaker(UCHAR endpointAddress) {
    Stream* stream = DefaultStream(endpointAddress, false);
    if (stream == nullptr || USB_ENDPOINT_DIRECTION_IN(stream->address))
        return nullptr;
    return &stream->sink;
}

// Takes ownership of the source and destroys the previous one. Clearing signalBegun makes the next
// IsoIn start the new signal at its frame 0. Null is refused, because IsoIn calls the source
// without a check.
bool AudioDevice10::SetMicrophone(std::unique_ptr<SignalSource> source, UCHAR endpointAddress) {
    Stream* stream = DefaultStream(endpointAddress, true);
    if (stream == nullptr || !USB_ENDPOINT_DIRECTION_IN(stream->address) || !source)
        return false;
    stream->source = std::move(source);
    stream->signalBegun = false;
    return true;
}

// Keeps the source but makes the next IsoIn packet that can carry audio the new start of its
// signal.
bool AudioDevice10::RestartMicrophoneSignal(UCHAR endpointAddress) {
    Stream* stream = DefaultStream(endpointAddress, true);
    if (stream == nullptr || !USB_ENDPOINT_DIRECTION_IN(stream->address))
        return false;
    stream->signalBegun = false;
    return true;
}

std::optional<StreamFormat> AudioDevice10::ActiveFormat(UCHAR endpointAddress) const {
    const AltFormat* alt = nullptr;
    const Stream* stream = ActiveStream(endpointAddress, &alt);
    if (stream == nullptr)
        return std::nullopt;
    // The setting supplies channels and sample size, while the rate comes from the stream, since
    // one setting may allow several rates.
    StreamFormat f = alt->format;
    f.rate = stream->rate;
    return f;
}

// Passes a speaker packet to the stream's sink with the format, converter clock and gains now in
// force. False means that no active OUT stream has this address, or is what the sink returned.
bool AudioDevice10::IsoOut(UCHAR endpointAddress, BusTime time, std::span<const uint8_t> data) {
    const AltFormat* alt = nullptr;
    Stream* stream = ActiveStream(endpointAddress, &alt);
    if (stream == nullptr || USB_ENDPOINT_DIRECTION_IN(endpointAddress))
        return false;
    // A speaker that lists several rates and cannot be told one plays the rate its packets
    // carry, taken from the stream's first packet; the host's SET_CUR it stalled told it nothing.
    if (alt->rateUntold && alt->rates.size() > 1 && !stream->rateTaken && !data.empty() &&
        alt->format.BlockAlign() != 0) {
        // With blocks of 4 bytes, a packet of 192 bytes holds 48 frames; over 8 microframes that
        // is 48000 Hz. An empty packet is not used for this, so the rate stays open until data
        // arrive.
        stream->rate =
            alt->RateCarried(data.size() / alt->format.BlockAlign(), ServiceMicroframes(*alt));
        stream->rateTaken = true;
    }
    StreamFormat format = alt->format;
    format.rate = stream->rate;
    const SpeakerSink::OutputStage stage = OutputStageOf(*alt);
    return stream->sink.Receive(time, Interface(stream->interfaceNumber)->current, format, data,
                                clock_, DacClockOf(*alt), alt->maxPacketSize, &stage);
}

void AudioDevice10::IsoOutMissed(UCHAR endpointAddress, BusTime, size_t bytes) {
    const AltFormat* alt = nullptr;
    Stream* stream = ActiveStream(endpointAddress, &alt);
    if (stream != nullptr && !USB_ENDPOINT_DIRECTION_IN(endpointAddress))
        stream->sink.Missed(alt->format.BlockAlign(), bytes);
}

// Lists the entities that feed this one, from the place where its kind of descriptor keeps them.
// Mixers, selectors, processing and extension units hold a pin count followed by the ids: a
// selector with 2 at offset 4 has its sources at 5 and 6. A count that runs past the descriptor is
// cut at its end. Input terminals have no sources.
std::vector<UCHAR> AudioDevice10::SourcesOf(const Entity& entity) {
    const std::vector<uint8_t>& d = entity.descriptor;
    auto pins = [&](size_t countAt) {
        std::vector<UCHAR> sources;
        for (size_t i = 0; countAt < d.size() && i < d[countAt] && countAt + 1 + i < d.size(); ++i)
            sources.push_back(d[countAt + 1 + i]);
        return sources;
    };
    switch (entity.subtype) {
        case USB_AUDIO_AC_OUTPUT_TERMINAL:
            return d.size() > 7 ? std::vector<UCHAR>{d[7]} : std::vector<UCHAR>{};
        case USB_AUDIO_AC_FEATURE_UNIT:
            return d.size() > 4 ? std::vector<UCHAR>{d[4]} : std::vector<UCHAR>{};
        case USB_AUDIO_AC_MIXER_UNIT:
        case USB_AUDIO_AC_SELECTOR_UNIT:
            return pins(4);
        case USB_AUDIO_AC_PROCESSING_UNIT:
        case USB_AUDIO_AC_EXTENSION_UNIT:
            return pins(6);
        default:
            return {};
    }
}

// Walks from the stream's terminal towards the output, looking at each step for an entity that
// names the present one as a source. With input terminal 1, feature unit 2 fed by 1 and output
// terminal 3 fed by 2, the result is {2}. If several entities share a source, the first in
// entities_ is followed.
std::vector<UCHAR> AudioDevice10::FeatureUnitsAfter(UCHAR terminal) const {
    std::vector<UCHAR> units;
    UCHAR at = terminal;
    // Bounded by the entities' count, so a descriptor set that loops cannot hold the device.
    for (size_t step = 0; step < entities_.size(); ++step) {
        auto next = std::find_if(entities_.begin(), entities_.end(), [&](const auto& e) {
            const std::vector<UCHAR> sources = SourcesOf(e.second);
            return std::find(sources.begin(), sources.end(), at) != sources.end();
        });
        if (next == entities_.end())
            break;
        if (next->second.subtype == USB_AUDIO_AC_FEATURE_UNIT)
            units.push_back(next->first);
        if (next->second.subtype == USB_AUDIO_AC_OUTPUT_TERMINAL)
            break;
        at = next->first;
    }
    return units;
}

// Tells the sink what paces the converter: bus frames for a synchronous endpoint, the incoming
// data for an adaptive one and the device's own clock for the rest.
SpeakerSink::DacClock AudioDevice10::DacClockOf(const AltFormat& alt) {
    switch (alt.synchronization) {
        case USB_ENDPOINT_SYNC_SYNCHRONOUS:
            return SpeakerSink::DacClock::Frames;
        case USB_ENDPOINT_SYNC_ADAPTIVE:
            return SpeakerSink::DacClock::Data;
        default:
            return SpeakerSink::DacClock::Device;
    }
}

// The interval field is an exponent: 2 to the power of interval - 1, counted in microframes at
// high speed and in frames of 8 microframes otherwise. Interval 4 at high speed and interval 1 at
// full speed both give 8 microframes, or 1 ms. Clamping keeps 0 and values above 16 from producing
// a wild shift.
uint64_t AudioDevice10::ServiceMicroframes(const AltFormat& alt) const {
    const UCHAR exponent = UCHAR(std::clamp<int>(alt.interval, 1, 16) - 1);
    return IsHighSpeed() ? (uint64_t(1) << exponent) : (uint64_t(8) << exponent);
}

const DeviceClock& AudioDevice10::ConverterClockOf(const AltFormat& alt) const {
    // Only a free-running (asynchronous or unsynchronised) source counts on the crystal; the
    // others keep the bus's frames, as a crystal that never drifts from them does.
    static const DeviceClock kFrames;
    const bool own = alt.synchronization == USB_ENDPOINT_SYNC_ASYNCHRONOUS ||
                     alt.synchronization == USB_ENDPOINT_SYNC_NONE;
    return own ? clock_ : kFrames;
}

// The reverse of FeatureUnitsAfter: it starts at the output terminal a microphone stream links to
// and goes back towards the input. Where a unit has several inputs, the first one is followed.
// Units are listed from the stream's end; the order does not affect the gain, as StageOf
// multiplies them.
std::vector<UCHAR> AudioDevice10::FeatureUnitsBefore(UCHAR terminal) const {
    std::vector<UCHAR> units;
    UCHAR at = terminal;
    // Bounded by the entities' count, so a descriptor set that loops cannot hold the device.
    for (size_t step = 0; step < entities_.size(); ++step) {
        auto entity = entities_.find(at);
        if (entity == entities_.end())
            break;
        const std::vector<UCHAR> sources = SourcesOf(entity->second);
        if (sources.empty())
            break;
        at = sources.front();
        auto source = entities_.find(at);
        if (source == entities_.end() || source->second.subtype == USB_AUDIO_AC_INPUT_TERMINAL)
            break;
        if (source->second.subtype == USB_AUDIO_AC_FEATURE_UNIT)
            units.push_back(at);
    }
    return units;
}

SpeakerSink::OutputStage AudioDevice10::OutputStageOf(const AltFormat& alt) const {
    return StageOf(alt, FeatureUnitsAfter(alt.terminalLink));
}

SpeakerSink::OutputStage AudioDevice10::StageOf(const AltFormat& alt,
                                                const std::vector<UCHAR>& units) const {
    using Coding = SpeakerSink::OutputStage::Coding;
    SpeakerSink::OutputStage stage;
    // Raw data and formats with an unlisted tag return before gains are set, so their stage
    // carries a coding but no volume.
    if (alt.rawData) {
        stage.coding = Coding::Dsd;
        return stage;
    }
    switch (alt.formatTag) {
        case USB_AUDIO_FORMAT_PCM:
            stage.coding = Coding::SignedPcm;
            break;
        case USB_AUDIO_FORMAT_PCM8:
            stage.coding = Coding::UnsignedPcm8;
            break;
        case USB_AUDIO_FORMAT_IEEE_FLOAT:
            stage.coding = Coding::Float;
            break;
        default:
            stage.coding = Coding::Other;
            return stage;
    }
    // Volume in 1/256 dB, master and channel adding up; the silence setting or a mute on the
    // master or the channel silences it.
    stage.gains.assign(alt.format.channels, 1.0);
    for (UCHAR unit : units) {
        // A unit with its own entry in volumeScales_ turns volume words into decibels its own way;
        // the others use 1/256 dB.
        const auto scaled = volumeScales_.find(unit);
        // A word the unit does not have adds nothing.
        auto decibels = [&](std::optional<LONG> word) {
            if (!word)
                return 0.0;
            return scaled != volumeScales_.end() ? scaled->second(SHORT(*word))
                                                 : double(*word) / 256.0;
        };
        const std::optional<LONG> masterVolume = ControlValue(unit, USB_AUDIO_VOLUME_CONTROL, 0);
        const bool masterMute = ControlValue(unit, USB_AUDIO_MUTE_CONTROL, 0).value_or(0) != 0;
        for (UCHAR c = 0; c < alt.format.channels; ++c) {
            const std::optional<LONG> volume =
                ControlValue(unit, USB_AUDIO_VOLUME_CONTROL, UCHAR(c + 1));
            const bool mute =
                masterMute ||
                ControlValue(unit, USB_AUDIO_MUTE_CONTROL, UCHAR(c + 1)).value_or(0) != 0;
            // Decibels add, so master and channel at -2560 each give -20 dB and a factor of 0.1. A
            // gain of 0 stays 0 through later units, because they multiply it. An absent volume
            // compares unequal to the silence word and so does not mute.
            if (mute || masterVolume == USB_AUDIO_VOLUME_SILENCE ||
                volume == USB_AUDIO_VOLUME_SILENCE)
                stage.gains[c] = 0;
            else
                stage.gains[c] *=
                    std::pow(10.0, (decibels(masterVolume) + decibels(volume)) / 20.0);
        }
    }
    return stage;
}

// Fills one microphone packet. False means that no active IN stream has this address; true with
// empty data means the stream is there but has nothing to send.
bool AudioDevice10::IsoIn(UCHAR endpointAddress, BusTime time, size_t maxBytes,
                          std::vector<uint8_t>& data) {
    data.clear();
    const AltFormat* alt = nullptr;
    Stream* stream = ActiveStream(endpointAddress, &alt);
    if (stream == nullptr || !USB_ENDPOINT_DIRECTION_IN(endpointAddress))
        return false;
    StreamFormat format = alt->format;
    format.rate = stream->rate;
    const size_t block = format.BlockAlign();
    // Without a block size or rate no frame count can be worked out, so the packet goes out empty.
    if (block == 0 || format.rate == 0)
        return true;

    // The packet covers the endpoint's service interval; the device has ready what its clock
    // produced of the signal from the signal's start to the end of that interval. The signal runs
    // on while no stream sends it: a stream that starts again skips what played meanwhile.
    const uint64_t interval = ServiceMicroframes(*alt);
    const uint64_t now = time.Microframes();
    const DeviceClock& clock = ConverterClockOf(*alt);
    const bool begins = !stream->signalBegun;
    if (begins) {
        stream->signalBegun = true;
        stream->signalOrigin = int64_t(now);
    } else if (now < stream->last) {
        // The bus counts from anew (another bus): the time between is unknown, so the signal goes
        // on from where the last packet left it.
        stream->signalOrigin =
            int64_t(now) - (int64_t(stream->last + interval) - stream->signalOrigin);
    }
    // On a start or a change of time base, counts what the signal has already played as produced.
    // Without this the first packet after a pause would try to send the whole backlog.
    if (begins || !stream->started || now < stream->last) {
        stream->started = true;
        stream->produced =
            clock.FramesIn(format.rate, uint64_t(int64_t(now) - stream->signalOrigin));
    }
    stream->last = now;
    // Counts frames from the signal's origin instead of per packet, so fractions are not lost. At
    // 44100 Hz and 1 ms a packet is due 44.1 frames; on an exact clock ten packets carry 441 in
    // total, not 440.
    const uint64_t due =
        clock.FramesIn(format.rate, uint64_t(int64_t(now + interval) - stream->signalOrigin));
    const uint64_t ready = due > stream->produced ? due - stream->produced : 0;
    // Whole blocks only, within both the host's buffer and the endpoint's packet size. If 50
    // frames are ready and 48 fit, the other 2 remain due, because produced advances only by what
    // was sent.
    const size_t room = std::min<size_t>(maxBytes, alt->maxPacketSize) / block;
    const size_t frames = size_t(std::min<uint64_t>(ready, room));
    data.resize(frames * block);
    if (frames > 0) {
        // The source is asked for frames by their position in the signal, so rendering continues
        // exactly where the last packet stopped.
        stream->source->Render(format, stream->produced, frames, data.data());
        // The microphone's feature units (volume, mute) act before the converter.
        SpeakerSink::ApplyStage(format, StageOf(*alt, FeatureUnitsBefore(alt->terminalLink)), data);
    }
    stream->produced += frames;
    return true;
}

// Serves two endpoints: the HID function's reports and the audio status queue. Both stall while
// the device is unconfigured, the endpoint is halted or its interface does not have it active. An
// empty status queue answers NAK, which tells the host to ask again later.
InterruptResult AudioDevice10::InterruptIn(UCHAR endpointAddress, size_t maxBytes) {
    if (hid_ && endpointAddress == hid_->EndpointAddress()) {
        if (!IsConfigured() || IsEndpointHalted(endpointAddress) ||
            !InterfaceOfActiveEndpoint(endpointAddress, nullptr))
            return {Handshake::Stall, {}};
        return hid_->Poll(maxBytes);
    }
    if (!statusEndpoint_ || endpointAddress != *statusEndpoint_ || !IsConfigured() ||
        IsEndpointHalted(endpointAddress) || !InterfaceOfActiveEndpoint(endpointAddress, nullptr))
        return {Handshake::Stall, {}};
    if (status_.empty())
        return {Handshake::Nak, {}};
    std::vector<uint8_t> message = std::move(status_.front());
    status_.pop_front();
    // The message has already left the queue, so bytes beyond the host's limit are dropped and do
    // not come with the next poll.
    if (message.size() > maxBytes)
        message.resize(maxBytes);
    return {Handshake::Ack, std::move(message)};
}

// Sends a class request to whatever handles it. For an audio entity the low byte of wIndex is the
// control interface and the high byte the entity, so 0x0200 is entity 2 on interface 0. The HID
// test compares the whole word and comes first. Only feature and selector units answer; other
// entities stall.
ControlResult AudioDevice10::ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                          std::span<const uint8_t> outData) {
    if (!IsConfigured())
        return ControlResult::Stall();
    const UCHAR recipient = USB_REQUEST_TYPE_RECIPIENT(setup.bmRequestType);
    if (recipient == BMREQUEST_TO_ENDPOINT)
        return EndpointRequest(setup, outData);
    // Only while the configuration has the interface (a test may have built it away).
    if (recipient == BMREQUEST_TO_INTERFACE && hid_ && setup.wIndex == hid_->InterfaceNumber())
        return Interface(hid_->InterfaceNumber()) ? hid_->ClassRequest(setup, outData)
                                                  : ControlResult::Stall();
    if (recipient != BMREQUEST_TO_INTERFACE || !controlInterface_ ||
        UCHAR(setup.wIndex) != *controlInterface_)
        return ControlResult::Stall();
    const UCHAR id = UCHAR(setup.wIndex >> 8);
    auto it = entities_.find(id);
    if (it == entities_.end())
        return ControlResult::Stall();
    switch (it->second.subtype) {
        case USB_AUDIO_AC_FEATURE_UNIT:
            return FeatureUnitRequest(id, setup, outData);
        case USB_AUDIO_AC_SELECTOR_UNIT:
            return SelectorUnitRequest(id, it->second, setup, outData);
        default:
            return ControlResult::Stall();
    }
}

ControlResult AudioDevice10::FeatureUnitRequest(UCHAR unit,
                                                const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                std::span<const uint8_t> outData) {
    // The high byte of wValue is the selector and the low byte the channel: 0x0201 is the volume
    // (selector 2) of channel 1. The lookup is exact, so a channel without this control stalls. In
    // the switch below, a break also leads to the stall at the end.
    auto it = controls_.find({unit, UCHAR(setup.wValue >> 8), UCHAR(setup.wValue)});
    if (it == controls_.end())
        return ControlResult::Stall();
    ControlState& control = it->second;
    const bool in = IsIn(setup);
    switch (setup.bRequest) {
        case USB_AUDIO_SET_CUR:
            if (in || outData.size() != control.size || control.refusesWrites)
                break;
            // The sign of the minimum decides how the bytes are read: 00 F6 is -2560 for a volume,
            // while a delay stays unsigned. The value is then fitted to the range, so the host may
            // read back a neighbouring step. No status message is queued, since the host made the
            // change itself.
            control.cur = Constrain(control, ReadLittleEndian(outData, control.min < 0));
            return ControlResult::Ack();
        case USB_AUDIO_GET_CUR:
            if (!in)
                break;
            return ControlResult::In(LittleEndian(control.cur, control.size), setup.wLength);
        case USB_AUDIO_GET_MIN:
        case USB_AUDIO_GET_MAX:
        case USB_AUDIO_GET_RES: {
            if (!in || !control.ranged)
                break;
            const LONG v = setup.bRequest == USB_AUDIO_GET_MIN   ? control.min
                           : setup.bRequest == USB_AUDIO_GET_MAX ? control.max
                                                                 : control.res;
            return ControlResult::In(LittleEndian(v, control.size), setup.wLength);
        }
        default:
            break;
    }
    return ControlResult::Stall();
}

ControlResult AudioDevice10::SelectorUnitRequest(UCHAR unit, const Entity& entity,
                                                 const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                 std::span<const uint8_t> outData) {
    auto it = selectors_.find(unit);
    if (it == selectors_.end() || setup.wValue != 0)
        return ControlResult::Stall();
    // The number of pins. AddEntity gives a selector its state only when its descriptor reaches
    // this byte, so finding that state comes first.
    const UCHAR inputs = entity.descriptor[4];
    const bool in = IsIn(setup);
    switch (setup.bRequest) {
        case USB_AUDIO_SET_CUR:
            if (in || outData.size() != 1 || outData[0] < 1 || outData[0] > inputs)
                break;
            it->second = outData[0];
            return ControlResult::Ack();
        case USB_AUDIO_GET_CUR:
            if (!in)
                break;
            return ControlResult::In({it->second}, setup.wLength);
        case USB_AUDIO_GET_MIN:
            if (!in)
                break;
            return ControlResult::In({1}, setup.wLength);
        case USB_AUDIO_GET_MAX:
            if (!in)
                break;
            return ControlResult::In({inputs}, setup.wLength);
        case USB_AUDIO_GET_RES:
            if (!in)
                break;
            return ControlResult::In({1}, setup.wLength);
        default:
            break;
    }
    return ControlResult::Stall();
}

// Handles the sampling rate and pitch of an endpoint whose setting is in use, and only those that
// the setting's attributes announce. The endpoint address must fit in the low byte of wIndex, and
// the low byte of wValue must be zero. A request that breaks out of the switch stalls.
ControlResult AudioDevice10::EndpointRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                             std::span<const uint8_t> outData) {
    const AltFormat* alt = nullptr;
    Stream* stream = setup.wIndex > 0xFF ? nullptr : ActiveStream(UCHAR(setup.wIndex), &alt);
    if (stream == nullptr || (setup.wValue & 0xFF) != 0)
        return ControlResult::Stall();
    const UCHAR selector = UCHAR(setup.wValue >> 8);
    const bool in = IsIn(setup);
    if (selector == USB_AUDIO_SAMPLING_FREQ_CONTROL &&
        (alt->endpointAttributes & USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ)) {
        switch (setup.bRequest) {
            case USB_AUDIO_SET_CUR: {
                if (in || outData.size() != 3)
                    break;
                const ULONG rate = UsbAudioReadSampleRate(outData.data());
                // An unsupported rate stalls and leaves the old one in force; it is not rounded to
                // a near one.
                if (!alt->Supports(rate))
                    break;
                stream->rate = rate;
                // The count of frames produced belongs to the old rate. Clearing started makes
                // IsoIn work it out again at the new one.
                stream->started = false;
                return ControlResult::Ack();
            }
            case USB_AUDIO_GET_CUR:
            case USB_AUDIO_GET_MIN:
            case USB_AUDIO_GET_MAX: {
                if (!in)
                    break;
                ULONG rate = stream->rate;
                // Discrete rates need not be listed in order, so the list is searched for its
                // ends. With no rates listed, the rate in force is the answer for both limits.
                if (setup.bRequest != USB_AUDIO_GET_CUR) {
                    const bool min = setup.bRequest == USB_AUDIO_GET_MIN;
                    if (alt->continuous)
                        rate = min ? alt->lower : alt->upper;
                    else if (!alt->rates.empty())
                        rate = min ? *std::min_element(alt->rates.begin(), alt->rates.end())
                                   : *std::max_element(alt->rates.begin(), alt->rates.end());
                }
                std::vector<uint8_t> b(3);
                UsbAudioWriteSampleRate(b.data(), rate);
                return ControlResult::In(std::move(b), setup.wLength);
            }
            default:
                break;
        }
    } else if (selector == USB_AUDIO_PITCH_CONTROL &&
               (alt->endpointAttributes & USB_AUDIO_EP_ATTRIBUTE_PITCH)) {
        if (setup.bRequest == USB_AUDIO_SET_CUR && !in && outData.size() == 1) {
            stream->pitch = outData[0] != 0;
            return ControlResult::Ack();
        }
        if (setup.bRequest == USB_AUDIO_GET_CUR && in)
            return ControlResult::In({uint8_t(stream->pitch)}, setup.wLength);
    }
    return ControlResult::Stall();
}

// Requests to the "other" recipient read the stored registers, exact in request, value and index;
// this works even before the device is configured. Those to an interface go to the vendor
// terminals, and the rest stall.
ControlResult AudioDevice10::VendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                           std::span<const uint8_t> outData) {
    const UCHAR recipient = USB_REQUEST_TYPE_RECIPIENT(setup.bmRequestType);
    if (recipient == BMREQUEST_TO_OTHER) {
        // The setup packet is packed: its fields are copied out, not bound by reference.
        const USHORT value = setup.wValue, index = setup.wIndex;
        auto it = vendorRegisters_.find({setup.bRequest, value, index});
        if (!IsIn(setup) || it == vendorRegisters_.end())
            return ControlResult::Stall();
        return ControlResult::In(it->second, setup.wLength);
    }
    if (recipient == BMREQUEST_TO_INTERFACE)
        return TerminalVendorRequest(setup, outData);
    return ControlResult::Stall();
}

// Lets the host list and choose terminal types and read jacks and presence, for terminals set up
// by DeclareVendorTerminal. As in ClassRequest, wIndex holds the interface in its low byte and the
// terminal in its high byte. Only the terminal type can be written.
ControlResult AudioDevice10::TerminalVendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                   std::span<const uint8_t> outData) {
    if (!IsConfigured() || !controlInterface_ || UCHAR(setup.wIndex) != *controlInterface_)
        return ControlResult::Stall();
    auto it = vendorTerminals_.find(UCHAR(setup.wIndex >> 8));
    if (it == vendorTerminals_.end())
        return ControlResult::Stall();
    VendorTerminal& terminal = it->second;
    const bool in = IsIn(setup);

    if (setup.bRequest == kVendorGetOrSetTerminal && setup.wValue == kVendorTerminalTypeValue) {
        if (in)
            return ControlResult::In(LittleEndian(terminal.types[terminal.current].type, 2),
                                     setup.wLength);
        if (outData.size() != 2)
            return ControlResult::Stall();
        const USHORT wanted = USHORT(outData[0] | outData[1] << 8);
        // Selects among the declared types only. A type not in the list stalls and leaves the
        // current one in force, which keeps current a valid index.
        for (size_t i = 0; i < terminal.types.size(); ++i) {
            if (terminal.types[i].type == wanted) {
                terminal.current = i;
                return ControlResult::Ack();
            }
        }
        return ControlResult::Stall();
    }
    if (!in)
        return ControlResult::Stall();
    if (setup.bRequest == kVendorListTerminalTypes && setup.wValue == kVendorTerminalTypeValue) {
        // The count, then one entry of three words per type; the type is the first word.
        std::vector<uint8_t> b = LittleEndian(LONG(terminal.types.size()), 2);
        for (const TerminalTypeInfo& t : terminal.types) {
            const auto word = LittleEndian(t.type, 2);
            b.insert(b.end(), word.begin(), word.end());
            // Pads the entry to six bytes with two zero words. Two types thus make an answer of 2
            // + 2 * 6 = 14 bytes, which the setup packet's length may then shorten.
            b.insert(b.end(), 4, 0);
        }
        return ControlResult::In(std::move(b), setup.wLength);
    }
    if (setup.bRequest == kVendorGetOrSetTerminal && setup.wValue == kVendorJackDescriptionsValue) {
        const auto& jacks = terminal.types[terminal.current].jacks;
        // The count has one byte, so at most 255 jacks are described, and the loop runs to that
        // stored count to keep both in step. Each jack adds 8 bytes, its channel mapping and then
        // its packed word, so two jacks make 17 bytes.
        std::vector<uint8_t> b{uint8_t(std::min<size_t>(jacks.size(), 255))};
        for (size_t i = 0; i < b[0]; ++i) {
            const auto mapping = LittleEndian(LONG(jacks[i].channelMapping), 4);
            const auto word = LittleEndian(LONG(jacks[i].Word()), 4);
            b.insert(b.end(), mapping.begin(), mapping.end());
            b.insert(b.end(), word.begin(), word.end());
        }
        return ControlResult::In(std::move(b), setup.wLength);
    }
    // A six-byte answer with the presence bits in the second byte and zeros elsewhere; PlugJack
    // keeps those bits up to date.
    if (setup.bRequest == kVendorGetOrSetTerminal && setup.wValue == kVendorPresenceValue)
        return ControlResult::In({0, terminal.presence, 0, 0, 0, 0}, setup.wLength);
    return ControlResult::Stall();
}

}  // namespace sim
