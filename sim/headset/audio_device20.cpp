/*
 * Answers for a simulated USB Audio Class 2.0 device, adding to AudioDevice10 what that class
 * version does differently: clock entities, 32-bit control bitmaps, RANGE requests and
 * alternate-setting validity. Parsing fills maps of clocks, controls and terminal links; class
 * requests and feedback reads then work on those maps. A stream gets its rate indirectly, from its
 * interface to the linked terminal and on to the clock named in that terminal's descriptor.
 * ApplyClockRate copies a clock's state into the streams behind it, so code that changes a rate
 * must call it afterwards.
 */
#include "sim/headset/audio_device20.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace sim {

// Looks for an AudioControl interface with the 2.0 protocol code, and only in the first
// configuration. A device without configurations is not one of these.
bool IsAudio20Device(const DeviceDescriptors& descriptors) {
    if (descriptors.configurations.empty())
        return false;
    const std::vector<uint8_t>& bytes = descriptors.configurations.front();
    constexpr size_t kInterfaceLength = 9;
    // Each descriptor starts with its own length, which is also the step to the next one. A length
    // below 2 ends the walk, since a zero would otherwise keep it on the same spot forever.
    for (size_t at = 0; at + 2 <= bytes.size() && bytes[at] >= 2; at += bytes[at]) {
        // The interface descriptor must be long enough and lie wholly inside the buffer before
        // bytes 5 to 7 (class, subclass, protocol) are read. Descriptors of other types are
        // stepped over by their own length.
        if (bytes[at + 1] != USB_INTERFACE_DESCRIPTOR_TYPE || bytes[at] < kInterfaceLength ||
            at + kInterfaceLength > bytes.size())
            continue;
        if (bytes[at + 5] == USB_DEVICE_CLASS_AUDIO &&
            bytes[at + 6] == USB_AUDIO_SUBCLASS_AUDIOCONTROL &&
            bytes[at + 7] == USB_AUDIO_PROTOCOL_2_0)
            return true;
    }
    return false;
}

using plat::BusTime;
using plat::ControlResult;

namespace {

bool IsIn(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    return USB_REQUEST_TYPE_DIRECTION(setup.bmRequestType) == BMREQUEST_DEVICE_TO_HOST;
}

// Appends the low bytes of the value, lowest first, as USB sends numbers. Put(b, 48000, 4) adds 80
// BB 00 00. A negative value cast to ULONG keeps its two's complement form in however many bytes
// are sent.
void Put(std::vector<uint8_t>& b, ULONG value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i)
        b.push_back(uint8_t(value >> (8 * i)));
}

// Reads up to four little-endian bytes as a signed number; empty input gives 0.
LONG ReadSigned(std::span<const uint8_t> data) {
    ULONG v = 0;
    for (size_t i = 0; i < data.size() && i < 4; ++i)
        v |= ULONG(data[i]) << (8 * i);
    // Shorter values need their sign bit spread upwards. The bytes 00 FF give 0xFF00 with sign bit
    // 0x8000, so 0xFFFF0000 is or-ed in and the result is -256. Four bytes already fill the LONG,
    // and empty input must stay out because its shift count would wrap around.
    if (data.size() < 4 && !data.empty()) {
        const ULONG sign = 1u << (8 * data.size() - 1);
        if (v & sign)
            v |= ~((sign << 1) - 1);
    }
    return LONG(v);
}

}  // namespace

// Parsing runs in this body because the maps it fills belong to this class and do not exist while
// the base is being constructed. A virtual call made at that earlier time would also reach the
// base's version of a method.
AudioDevice20::AudioDevice20(DeviceDescriptors descriptors)
    : AudioDevice10(std::move(descriptors), Unparsed{}) {
    ParseConfiguration();
    // Done after the whole configuration is parsed, because linking a clock to its streams needs
    // the terminals and streaming settings as well, whatever order their descriptors come in.
    for (const auto& [id, clock] : clocks_)
        ApplyClockRate(id);
}

// Handles the two entity kinds whose state is built differently here and leaves the rest to the
// base, including a clock source descriptor too short to hold its controls byte.
void AudioDevice20::AddEntity(UCHAR id, const Entity& entity) {
    const std::vector<uint8_t>& bytes = entity.descriptor;
    if (entity.subtype == USB_AUDIO_AC_FEATURE_UNIT) {
        AddFeatureUnitControls20(id, bytes);
    } else if (entity.subtype == USB_AUDIO20_AC_CLOCK_SOURCE && bytes.size() >= 6) {
        ClockSourceState& clock = clocks_[id];
        clock.rates.assign(std::begin(kDefaultRates), std::end(kDefaultRates));
        // A new clock runs at the first default rate, so the order of kDefaultRates decides the
        // starting rate. Byte 5 holds the read and write bits that ClockRequest checks.
        clock.rate = clock.rates.front();
        clock.controls = bytes[5];
    } else {
        AudioDevice10::AddEntity(id, entity);
    }
}

// Registers the controls that a feature unit's bitmaps declare. The bitmaps start at byte 5, four
// bytes for each channel, with entry 0 as the master channel. A descriptor without room for even
// one bitmap adds nothing.
void AudioDevice20::AddFeatureUnitControls20(UCHAR unit, const std::vector<uint8_t>& descriptor) {
    if (descriptor.size() < USB_AUDIO20_FEATURE_UNIT_FIXED_LENGTH + 4)
        return;
    const size_t entries = (descriptor.size() - USB_AUDIO20_FEATURE_UNIT_FIXED_LENGTH) / 4;
    // The channel becomes one byte of the control key, so counting past 255 would wrap and
    // overwrite the master's entries.
    for (size_t channel = 0; channel < entries && channel < 256; ++channel) {
        const ULONG bits = UsbAudio20Read32(&descriptor[5 + 4 * channel]);
        // A 32-bit bitmap has two bits for each selector, hence 16 selectors, numbered from 1.
        for (UCHAR selector = 1; selector <= 16; ++selector) {
            const Access access{(bits & USB_AUDIO20_CONTROL_READ(selector)) != 0,
                                (bits & USB_AUDIO20_CONTROL_WRITE(selector)) != 0};
            if (!access.read && !access.write)
                continue;
            ControlState c;
            // A declared control for which DefaultControl has no values gets no entry in either
            // map, and FeatureUnitRequest20 stalls requests for it. The two maps are filled
            // together under the same key.
            if (!DefaultControl(selector, c))
                continue;
            controls_[{unit, selector, UCHAR(channel)}] = c;
            access_[{unit, selector, UCHAR(channel)}] = access;
        }
    }
}

// Turns one alternate setting into a stream format. The setting is registered only if it has a
// data endpoint, a general descriptor and a format descriptor; an idle setting without endpoints
// therefore leaves no trace here.
void AudioDevice20::ParseStreamingSetting(UCHAR number, const AltSetting& alt) {
    AltFormat format;
    bool general = false, haveFormat = false;
    UCHAR formatType = 0;
    ULONG formats = 0;
    const EndpointInfo* data = FirstIsoEndpoint(alt, USB_ENDPOINT_USAGE_DATA);
    const EndpointInfo* feedback = FirstIsoEndpoint(alt, USB_ENDPOINT_USAGE_FEEDBACK);
    for (const auto& bytes : alt.descriptors) {
        if (bytes[1] == USB_AUDIO_CS_ENDPOINT && bytes.size() >= 4) {
            format.endpointAttributes = bytes[3];
        } else if (bytes[1] == USB_AUDIO_CS_INTERFACE && bytes.size() >= 3) {
            if (bytes[2] == USB_AUDIO_AS_GENERAL && bytes.size() >= USB_AUDIO20_AS_GENERAL_LENGTH) {
                general = true;
                format.terminalLink = bytes[USB_AUDIO20_AS_TERMINAL_LINK];
                formatType = bytes[USB_AUDIO20_AS_FORMAT_TYPE];
                formats = UsbAudio20Read32(&bytes[USB_AUDIO20_AS_FORMATS]);
                // The channel count comes from the general descriptor, while sample size and
                // resolution come from the format descriptor, so both are needed to know the size
                // of a frame. Of several format descriptors the first long enough one counts.
                format.format.channels = bytes[USB_AUDIO20_AS_CHANNELS];
            } else if (bytes[2] == USB_AUDIO_AS_FORMAT_TYPE &&
                       bytes.size() >= USB_AUDIO20_FORMAT_TYPE_I_LENGTH && !haveFormat) {
                haveFormat = true;
                format.format.subframeSize = bytes[USB_AUDIO20_FORMAT_SUBSLOT_SIZE];
                format.format.bitResolution = bytes[USB_AUDIO20_FORMAT_BIT_RESOLUTION];
            }
        }
    }
    if (data == nullptr || !general || !haveFormat)
        return;
    // Linear PCM plays through the headphones' volume; raw data (DSD) and compressed streams go
    // to the converter as they come.
    if (formatType == USB_AUDIO_FORMAT_TYPE_I && (formats & USB_AUDIO20_FORMAT_PCM))
        format.formatTag = USB_AUDIO_FORMAT_PCM;
    else if (formatType == USB_AUDIO_FORMAT_TYPE_I && (formats & USB_AUDIO20_FORMAT_IEEE_FLOAT))
        format.formatTag = USB_AUDIO_FORMAT_IEEE_FLOAT;
    else
        format.formatTag = USB_AUDIO_FORMAT_TYPE_I_UNDEFINED;
    // Raw data counts only when neither PCM nor float is declared: a setting with both the PCM and
    // the raw bit is tagged PCM and rawData stays false.
    format.rawData = formatType == USB_AUDIO_FORMAT_TYPE_I &&
                     (formats & USB_AUDIO20_FORMAT_TYPE_I_RAW_DATA) != 0 &&
                     format.formatTag == USB_AUDIO_FORMAT_TYPE_I_UNDEFINED;
    // Kept for the interface as a whole, not for each setting. An entry here also marks the
    // interface as one that StreamingInterfaceRequest and RestrictAlternateSetting accept. It has
    // to be read from the format before the format is moved away below.
    terminalOfInterface_[number] = format.terminalLink;
    AddStreamingSetting(number, alt.descriptor.bAlternateSetting, *data, std::move(format));
    // Only an IN endpoint can report a rate to the host. The map goes from feedback address to
    // data address, the direction IsoIn needs; FeedbackEndpoint searches it the other way.
    if (feedback && USB_ENDPOINT_DIRECTION_IN(feedback->address))
        feedbackOf_[feedback->address] = data->address;
}

// Returns 0 when the endpoint has no stream or the stream's interface has no terminal link; USB
// audio reserves entity id 0, so it cannot be mistaken for a clock.
UCHAR AudioDevice20::StreamClock(UCHAR endpointAddress, bool in) {
    const Stream* stream = DefaultStream(endpointAddress, in);
    if (!stream)
        return 0;
    auto terminal = terminalOfInterface_.find(stream->interfaceNumber);
    return terminal == terminalOfInterface_.end() ? 0 : ClockOfTerminal(terminal->second);
}

// Input and output terminals keep the clock id at different offsets, so the subtype picks the
// offset. The id is returned as the descriptor states it, without a check that clocks_ has such an
// entry; callers must cope with a failed lookup.
UCHAR AudioDevice20::ClockOfTerminal(UCHAR terminal) const {
    auto it = entities_.find(terminal);
    if (it == entities_.end())
        return 0;
    const std::vector<uint8_t>& d = it->second.descriptor;
    if (it->second.subtype == USB_AUDIO_AC_INPUT_TERMINAL && d.size() > USB_AUDIO20_IT_CLOCK_SOURCE)
        return d[USB_AUDIO20_IT_CLOCK_SOURCE];
    if (it->second.subtype == USB_AUDIO_AC_OUTPUT_TERMINAL &&
        d.size() > USB_AUDIO20_OT_CLOCK_SOURCE)
        return d[USB_AUDIO20_OT_CLOCK_SOURCE];
    return 0;
}

// Brings every stream linked to this clock in line with it. One clock may drive several streams,
// so a rate set for one of them changes the others too.
void AudioDevice20::ApplyClockRate(UCHAR clockId) {
    auto clock = clocks_.find(clockId);
    if (clock == clocks_.end())
        return;
    for (auto& [address, stream] : streams_) {
        auto terminal = terminalOfInterface_.find(stream.interfaceNumber);
        if (terminal == terminalOfInterface_.end() || ClockOfTerminal(terminal->second) != clockId)
            continue;
        for (auto& [setting, alt] : stream.alternates)
            alt.rates = clock->second.rates;
        // The started flag is cleared only when the rate really differs, so replacing the rate
        // list leaves a stream alone if its current rate survives.
        if (stream.rate != clock->second.rate) {
            stream.rate = clock->second.rate;
            stream.started = false;
        }
    }
}

// Replaces the clock's list and drops any continuous range, which would otherwise take precedence
// in Offers. The current rate is kept if the new list has it: a clock at 48000 given 44100 and
// 96000 falls back to 44100. An unknown clock or an empty list changes nothing and returns false.
bool AudioDevice20::SetClockRates(UCHAR clockId, std::vector<ULONG> rates) {
    auto clock = clocks_.find(clockId);
    if (clock == clocks_.end() || rates.empty())
        return false;
    clock->second.rates = std::move(rates);
    clock->second.range.reset();
    if (!clock->second.Offers(clock->second.rate))
        clock->second.rate = clock->second.rates.front();
    ApplyClockRate(clockId);
    return true;
}

// Narrows or widens each clock's list to the rates that fit the packets of its streams. A rate
// stays if at least one setting behind the clock can carry it, even when the other settings
// cannot.
void AudioDevice20::OfferRatesTheSettingsCarry() {
    // The rates such devices run at; the lowest ones every setting carries, so the list starts
    // where the default one does.
    static constexpr ULONG kLadder[] = {44100,  48000,  88200,  96000,  176400,
                                        192000, 352800, 384000, 705600, 768000};
    const bool high = IsHighSpeedCapable();
    for (const auto& [clockId, clock] : clocks_) {
        std::vector<ULONG> rates;
        for (ULONG rate : kLadder) {
            bool carried = false;
            for (const auto& [address, stream] : streams_) {
                auto terminal = terminalOfInterface_.find(stream.interfaceNumber);
                if (terminal == terminalOfInterface_.end() ||
                    ClockOfTerminal(terminal->second) != clockId)
                    continue;
                for (const auto& [setting, alt] : stream.alternates)
                    carried = carried || PacketCarries(alt, rate, high);
            }
            if (carried)
                rates.push_back(rate);
        }
        // A clock none of whose settings carries a rate of the list keeps the default rates.
        if (!rates.empty())
            SetClockRates(clockId, std::move(rates));
    }
}

// Tells whether the endpoint's largest packet holds the busiest packet of this rate. At high speed
// with interval 1, 48000 Hz makes 6 frames a packet, plus one spare; with two channels of 4 bytes
// that is 7 * 8 = 56 bytes.
bool AudioDevice20::PacketCarries(const AltFormat& alt, ULONG rate, bool highSpeed) {
    // A high-speed interval is 2^(bInterval-1) microframes (held to 1..4, as hosts do).
    const UCHAR interval = std::clamp<UCHAR>(alt.interval, 1, 4);
    const ULONG packetsPerSecond = highSpeed ? 8000u >> (interval - 1) : 1000u;
    const ULONG block = ULONG(alt.format.subframeSize) * alt.format.channels;
    // The nominal frames of a packet, rounded up, and the one more an adaptive or asynchronous
    // stream sends when its clock runs ahead.
    const ULONG frames = (rate + packetsPerSecond - 1) / packetsPerSecond + 1;
    // A format with no channels or no sample size would make empty packets that fit anywhere, so
    // it is refused.
    return block != 0 && frames * block <= alt.maxPacketSize;
}

// Puts the clock on one continuous range in place of its list. The list stays stored, but Offers
// and the RANGE reply use the range while it is set. A current rate outside the range or off its
// steps becomes the minimum.
bool AudioDevice20::SetClockRange(UCHAR clockId, ULONG minimum, ULONG maximum, ULONG resolution) {
    auto clock = clocks_.find(clockId);
    if (clock == clocks_.end() || minimum > maximum)
        return false;
    clock->second.range = {minimum, maximum, resolution};
    if (!clock->second.Offers(clock->second.rate))
        clock->second.rate = minimum;
    ApplyClockRate(clockId);
    return true;
}

// With a range, the rate must also lie a whole number of steps above the minimum: for 44100 to
// 48000 in steps of 100, 44200 passes and 44150 does not. A resolution of 0 accepts every rate
// between the bounds.
bool AudioDevice20::ClockSourceState::Offers(ULONG rate) const {
    if (range) {
        const auto [minimum, maximum, resolution] = *range;
        return rate >= minimum && rate <= maximum &&
               (resolution == 0 || (rate - minimum) % resolution == 0);
    }
    return std::find(rates.begin(), rates.end(), rate) != rates.end();
}

std::optional<ULONG> AudioDevice20::ClockRate(UCHAR clockId) const {
    auto clock = clocks_.find(clockId);
    if (clock == clocks_.end())
        return std::nullopt;
    return clock->second.rate;
}

// Asks without side effects, whereas a host's read of the same control in ClockRequest counts the
// settling down by one.
bool AudioDevice20::ClockValid(UCHAR clockId) const {
    auto clock = clocks_.find(clockId);
    return clock != clocks_.end() && clock->second.unsettled == 0;
}

// Makes a setting valid only while its clock runs at one of these rates. A new call replaces the
// earlier set, and an empty set makes the setting invalid at every rate. The interface must have a
// parsed streaming setting.
bool AudioDevice20::RestrictAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                             std::vector<ULONG> rates) {
    if (!terminalOfInterface_.count(interfaceNumber))
        return false;
    restricted_[{interfaceNumber, alternateSetting}] = std::set<ULONG>(rates.begin(), rates.end());
    return true;
}

void AudioDevice20::SetVendorControlMap(UCHAR unit, std::vector<uint8_t> map) {
    vendorMaps_[unit] = std::move(map);
    // The map's bitmaps declare vendor controls (0x80 | selector) of the unit.
    const std::vector<uint8_t>& m = vendorMaps_[unit];
    // The map is stored before this check, so even one too short for bitmaps can be read back with
    // a MEM request. Bytes 16 and 17 hold the length and the bitmaps begin at 18.
    if (m.size() < 18)
        return;
    // The smaller of the stated and the real length bounds the reads. A length of 26 leaves room
    // for channels 0 and 1, at bytes 18 and 22.
    const size_t length = std::min<size_t>(m.size(), size_t(m[16] | m[17] << 8));
    for (size_t channel = 0; 18 + 4 * channel + 4 <= length && channel < 256; ++channel) {
        const ULONG bits = UsbAudio20Read32(&m[18 + 4 * channel]);
        for (UCHAR selector = 1; selector <= 16; ++selector) {
            const Access access{(bits & USB_AUDIO20_CONTROL_READ(selector)) != 0,
                                (bits & USB_AUDIO20_CONTROL_WRITE(selector)) != 0};
            ControlState c;
            if (!access.read && !access.write)
                continue;
            // The maker's vendor switch (0x90) is a one-byte switch, off at first.
            if (selector == kVendorSwitchSelector)
                c.size = 1, c.ranged = false, c.cur = c.min = c.max = c.res = 0;
            else if (!DefaultControl(selector, c))
                continue;
            // The high bit keeps a vendor control apart from the standard one with the same
            // number: selector 2 is stored as 0x82. FeatureUnitRequest20 looks up the selector
            // byte as sent, so it serves both kinds alike.
            const ControlKey key{unit, UCHAR(0x80 | selector), UCHAR(channel)};
            controls_[key] = c;
            access_[key] = access;
        }
    }
}

// A setting must exist, and without a restriction that is enough. A restricted one depends on the
// clock's present rate, so the answer can change with a rate request; if no rate can be found, it
// is invalid.
bool AudioDevice20::AlternateSettingValid(UCHAR interfaceNumber, UCHAR alternateSetting) const {
    const InterfaceInfo* iface = Interface(interfaceNumber);
    if (iface == nullptr || iface->Find(alternateSetting) == nullptr)
        return false;
    auto restriction = restricted_.find({interfaceNumber, alternateSetting});
    if (restriction == restricted_.end())
        return true;
    auto terminal = terminalOfInterface_.find(interfaceNumber);
    const std::optional<ULONG> rate = terminal == terminalOfInterface_.end()
                                          ? std::nullopt
                                          : ClockRate(ClockOfTerminal(terminal->second));
    return rate && restriction->second.count(*rate) != 0;
}

// Looks at the read bits of the connector control in the terminal's 16-bit control field, which
// sits at a different offset for each terminal kind. Both bytes of the field must be present.
bool AudioDevice20::HasConnector(UCHAR terminal) const {
    auto it = entities_.find(terminal);
    if (it == entities_.end())
        return false;
    const std::vector<uint8_t>& d = it->second.descriptor;
    size_t at = 0;
    if (it->second.subtype == USB_AUDIO_AC_INPUT_TERMINAL)
        at = USB_AUDIO20_IT_CONTROLS;
    else if (it->second.subtype == USB_AUDIO_AC_OUTPUT_TERMINAL)
        at = USB_AUDIO20_OT_CONTROLS;
    else
        return false;
    return d.size() > at + 1 && (UsbAudio20Read16(&d[at]) &
                                 USB_AUDIO20_CONTROL_READ(USB_AUDIO20_TE_CONNECTOR_CONTROL)) != 0;
}

// Returns 0 if the data endpoint has no feedback partner; endpoint 0 is the control pipe, so the
// value is free for that.
UCHAR AudioDevice20::FeedbackEndpoint(UCHAR dataEndpoint) const {
    for (const auto& [feedback, data] : feedbackOf_)
        if (data == dataEndpoint)
            return feedback;
    return 0;
}

// The bytes follow the layout of a CUR request: channel and selector are the low and high byte of
// wValue, interface and entity those of wIndex. The host can use them directly to read the changed
// control again.
void AudioDevice20::QueueChange(UCHAR entity, UCHAR selector, UCHAR channel) {
    QueueStatus({0, USB_AUDIO20_CUR, channel, selector, controlInterface_.value_or(0), entity});
}

// ---------------------------------------------------------------------------------------------
// Requests.

ControlResult AudioDevice20::ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                          std::span<const uint8_t> outData) {
    if (!IsConfigured() ||
        USB_REQUEST_TYPE_RECIPIENT(setup.bmRequestType) != BMREQUEST_TO_INTERFACE)
        return AudioDevice10::ClassRequest(setup, outData);
    // The low byte of wIndex is the interface and the high byte the entity. Entity 0 addresses the
    // interface itself, which is how the streaming requests further down are told apart.
    const UCHAR iface = UCHAR(setup.wIndex);
    if (controlInterface_ && iface == *controlInterface_) {
        const UCHAR id = UCHAR(setup.wIndex >> 8);
        auto it = entities_.find(id);
        if (it == entities_.end())
            return ControlResult::Stall();
        switch (it->second.subtype) {
            case USB_AUDIO20_AC_CLOCK_SOURCE:
                return ClockRequest(id, setup, outData);
            case USB_AUDIO_AC_FEATURE_UNIT:
                return FeatureUnitRequest20(id, setup, outData);
            case USB_AUDIO_AC_SELECTOR_UNIT:
                return SelectorRequest20(id, setup, outData);
            case USB_AUDIO_AC_INPUT_TERMINAL:
            case USB_AUDIO_AC_OUTPUT_TERMINAL:
                return TerminalRequest20(id, setup, outData);
            default:
                return ControlResult::Stall();
        }
    }
    if (terminalOfInterface_.count(iface) && (setup.wIndex >> 8) == 0)
        return StreamingInterfaceRequest(setup);
    return AudioDevice10::ClassRequest(setup, outData);
}

ControlResult AudioDevice20::ClockRequest(UCHAR clockId, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                          std::span<const uint8_t> outData) {
    ClockSourceState& clock = clocks_[clockId];
    const UCHAR selector = UCHAR(setup.wValue >> 8);
    const bool in = IsIn(setup);
    // The low byte is a channel number, and a clock has no channels.
    if ((setup.wValue & 0xFF) != 0)
        return ControlResult::Stall();
    if (selector == USB_AUDIO20_CS_SAM_FREQ_CONTROL) {
        if (setup.bRequest == USB_AUDIO20_CUR && in &&
            (clock.controls & USB_AUDIO20_CONTROL_READ(USB_AUDIO20_CS_SAM_FREQ_CONTROL))) {
            std::vector<uint8_t> b;
            Put(b, clock.rate, 4);
            return ControlResult::In(std::move(b), setup.wLength);
        }
        if (setup.bRequest == USB_AUDIO20_CUR && !in && outData.size() == 4 &&
            (clock.controls & USB_AUDIO20_CONTROL_WRITE(USB_AUDIO20_CS_SAM_FREQ_CONTROL))) {
            const ULONG rate = UsbAudio20Read32(outData.data());
            if (!clock.Offers(rate))
                return ControlResult::Stall();
            // Setting the rate already in use is acknowledged without unsettling the clock or
            // touching the streams.
            if (rate != clock.rate) {
                clock.rate = rate;
                // Makes the clock report itself invalid for the next settleReads_ validity reads.
                // With 2, the host reads 0, 0 and then 1.
                clock.unsettled = settleReads_;
                ApplyClockRate(clockId);
            }
            return ControlResult::Ack();
        }
        if (setup.bRequest == USB_AUDIO20_RANGE && in) {
            // One discrete subrange per rate: MIN = MAX = the rate, RES = 0 (or the one range).
            std::vector<uint8_t> b;
            if (clock.range) {
                Put(b, 1, 2);
                for (ULONG v : *clock.range)
                    Put(b, v, 4);
                return ControlResult::In(std::move(b), setup.wLength);
            }
            // A two-byte count is followed by 12 bytes for each rate, so three rates make 38
            // bytes.
            Put(b, ULONG(clock.rates.size()), 2);
            for (ULONG rate : clock.rates) {
                Put(b, rate, 4);
                Put(b, rate, 4);
                Put(b, 0, 4);
            }
            return ControlResult::In(std::move(b), setup.wLength);
        }
    } else if (selector == USB_AUDIO20_CS_CLOCK_VALID_CONTROL &&
               setup.bRequest == USB_AUDIO20_CUR && in &&
               (clock.controls & USB_AUDIO20_CONTROL_READ(USB_AUDIO20_CS_CLOCK_VALID_CONTROL))) {
        // The answer is taken before the countdown, so the read that uses up the last count still
        // reports invalid.
        const uint8_t valid = clock.unsettled == 0 ? 1 : 0;
        if (clock.unsettled > 0)
            --clock.unsettled;
        return ControlResult::In({valid}, setup.wLength);
    }
    return ControlResult::Stall();
}

ControlResult AudioDevice20::FeatureUnitRequest20(UCHAR unit,
                                                  const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                  std::span<const uint8_t> outData) {
    const bool in = IsIn(setup);
    if (setup.bRequest == USB_AUDIO20_MEM) {
        // The vendor control map: wValue is the offset into it.
        auto map = vendorMaps_.find(unit);
        if (!in || map == vendorMaps_.end() || setup.wValue >= map->second.size())
            return ControlResult::Stall();
        return ControlResult::In(
            std::vector<uint8_t>(map->second.begin() + setup.wValue, map->second.end()),
            setup.wLength);
    }
    // The high byte of wValue is the selector and the low byte the channel, the same order in
    // which the control maps are keyed.
    const ControlKey key{unit, UCHAR(setup.wValue >> 8), UCHAR(setup.wValue)};
    auto it = controls_.find(key);
    auto access = access_.find(key);
    if (it == controls_.end() || access == access_.end())
        return ControlResult::Stall();
    ControlState& control = it->second;
    if (setup.bRequest == USB_AUDIO20_CUR) {
        if (in && access->second.read) {
            std::vector<uint8_t> b;
            Put(b, ULONG(control.cur), control.size);
            return ControlResult::In(std::move(b), setup.wLength);
        }
        // The data must have exactly the control's width, which also tells ReadSigned where the
        // sign bit is. What gets stored is the result of Constrain, so a later read may differ
        // from the value written.
        if (!in && access->second.write && outData.size() == control.size) {
            control.cur = Constrain(control, ReadSigned(outData));
            return ControlResult::Ack();
        }
    } else if (setup.bRequest == USB_AUDIO20_RANGE && in && control.ranged) {
        std::vector<uint8_t> b;
        Put(b, 1, 2);
        Put(b, ULONG(control.min), control.size);
        Put(b, ULONG(control.max), control.size);
        Put(b, ULONG(control.res), control.size);
        return ControlResult::In(std::move(b), setup.wLength);
    }
    return ControlResult::Stall();
}

ControlResult AudioDevice20::SelectorRequest20(UCHAR unit,
                                               const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                               std::span<const uint8_t> outData) {
    auto it = selectors_.find(unit);
    if (it == selectors_.end() || setup.wValue != USB_AUDIO20_SU_SELECTOR_CONTROL << 8)
        return ControlResult::Stall();
    const UCHAR inputs = entities_[unit].descriptor[4];
    const bool in = IsIn(setup);
    if (setup.bRequest == USB_AUDIO20_CUR && in)
        return ControlResult::In({it->second}, setup.wLength);
    // Inputs are numbered from 1, so 0 is refused like a number above the input count.
    if (setup.bRequest == USB_AUDIO20_CUR && !in && outData.size() == 1 && outData[0] >= 1 &&
        outData[0] <= inputs) {
        it->second = outData[0];
        return ControlResult::Ack();
    }
    // One subrange: the two-byte count 1, then minimum 1, maximum and step 1 in a byte each.
    if (setup.bRequest == USB_AUDIO20_RANGE && in)
        return ControlResult::In({1, 0, 1, inputs, 1}, setup.wLength);
    return ControlResult::Stall();
}

ControlResult AudioDevice20::TerminalRequest20(UCHAR terminal,
                                               const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                               std::span<const uint8_t> outData) {
    const bool in = IsIn(setup);
    // Every terminal request depends on a readable connector control, the maker's own ones
    // included.
    if (!HasConnector(terminal))
        return ControlResult::Stall();
    auto declared = vendorTerminals_.find(terminal);
    if (setup.wValue == USB_AUDIO20_TE_CONNECTOR_CONTROL << 8 &&
        setup.bRequest == USB_AUDIO20_CUR && in) {
        // What is plugged in, as a cluster: its channel count and positions. A terminal without
        // declared jacks has everything plugged in.
        const ULONG plugged = declared == vendorTerminals_.end() ? 0xFF : declared->second.presence;
        // The channel count is the number of set bits: without declared jacks 0xFF gives 8, and
        // the reply is 08 FF 00 00 00 00. The last byte is a string index, 0 for no name.
        std::vector<uint8_t> b{uint8_t(std::popcount(plugged))};
        Put(b, plugged, 4);
        b.push_back(0);
        return ControlResult::In(std::move(b), setup.wLength);
    }
    // The maker's controls live only on the terminals declared to have them.
    if (declared == vendorTerminals_.end())
        return ControlResult::Stall();
    VendorTerminal& vendor = declared->second;
    if (setup.wValue == kVendorTerminalTypeValue) {
        if (setup.bRequest == USB_AUDIO20_CUR && in) {
            std::vector<uint8_t> b;
            Put(b, vendor.types[vendor.current].type, 2);
            return ControlResult::In(std::move(b), setup.wLength);
        }
        if (setup.bRequest == USB_AUDIO20_CUR && !in && outData.size() == 2) {
            const USHORT wanted = USHORT(outData[0] | outData[1] << 8);
            // The host chooses by type value, not by position, and the first match wins. The
            // choice also decides which jacks the description request below reports.
            for (size_t i = 0; i < vendor.types.size(); ++i) {
                if (vendor.types[i].type == wanted) {
                    vendor.current = i;
                    return ControlResult::Ack();
                }
            }
            return ControlResult::Stall();
        }
        if (setup.bRequest == USB_AUDIO20_RANGE && in) {
            // One subrange per type: MIN = MAX = the type, RES 0.
            std::vector<uint8_t> b;
            Put(b, ULONG(vendor.types.size()), 2);
            for (const TerminalTypeInfo& t : vendor.types) {
                Put(b, t.type, 2);
                Put(b, t.type, 2);
                Put(b, 0, 2);
            }
            return ControlResult::In(std::move(b), setup.wLength);
        }
    }
    if (setup.wValue == kVendorJackDescriptionsValue && setup.bRequest == USB_AUDIO20_CUR && in) {
        const auto& jacks = vendor.types[vendor.current].jacks;
        // The count has to fit one byte, so the list is cut at 255 jacks. Each jack adds 8 bytes:
        // two jacks make a reply of 17.
        std::vector<uint8_t> b{uint8_t(std::min<size_t>(jacks.size(), 255))};
        for (size_t i = 0; i < b[0]; ++i) {
            Put(b, jacks[i].channelMapping, 4);
            Put(b, jacks[i].Word(), 4);
        }
        return ControlResult::In(std::move(b), setup.wLength);
    }
    return ControlResult::Stall();
}

// Reports the active setting or the set of valid ones. Both can only be read; other requests
// stall.
ControlResult AudioDevice20::StreamingInterfaceRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    const UCHAR number = UCHAR(setup.wIndex);
    const InterfaceInfo* iface = Interface(number);
    if (iface == nullptr || setup.bRequest != USB_AUDIO20_CUR || !IsIn(setup))
        return ControlResult::Stall();
    if (setup.wValue == USB_AUDIO20_AS_ACT_ALT_SETTING_CONTROL << 8)
        return ControlResult::In({iface->current}, setup.wLength);
    if (setup.wValue == USB_AUDIO20_AS_VAL_ALT_SETTINGS_CONTROL << 8) {
        // bControlSize, then one bit per alternate setting.
        UCHAR highest = 0;
        for (const AltSetting& alt : iface->alternates)
            highest = std::max(highest, alt.descriptor.bAlternateSetting);
        // The bitmap must reach the highest setting number: 3 needs one byte, 8 needs two. Valid
        // settings 0, 1 and 3 give the reply 01 0B, and numbers missing in between stay 0.
        const UCHAR size = UCHAR(highest / 8 + 1);
        std::vector<uint8_t> b(1 + size, 0);
        b[0] = size;
        for (UCHAR n = 0; n <= highest; ++n)
            if (AlternateSettingValid(number, n))
                b[1 + n / 8] |= uint8_t(1u << (n % 8));
        return ControlResult::In(std::move(b), setup.wLength);
    }
    return ControlResult::Stall();
}

// ---------------------------------------------------------------------------------------------
// Feedback.

double AudioDevice20::FeedbackHz(const Stream& stream) const {
    const double crystal = double(stream.rate) * (1.0 + double(clock_.DriftPpb()) * 1e-9);
    const SpeakerSink& sink = stream.sink;
    if (!sink.IsPlaying())
        return crystal;
    // The DAC keeps the level it started playing at: below it the host is asked for more.
    const double target = double(stream.rate) * sink.PrefillMs() / 1000.0;
    // A buffer under the target gives a positive nudge and one over it a negative nudge. The clamp
    // keeps a badly filled buffer from pushing the request far off the real rate.
    const double nudge = std::clamp((target - double(sink.FifoFrames())) * kFeedbackHzPerFrame,
                                    -kFeedbackMaxNudgeHz, kFeedbackMaxNudgeHz);
    return crystal + nudge;
}

// Produces feedback packets for the endpoints in feedbackOf_ and leaves other endpoints to the
// base. It returns false with empty data unless both the data stream and the feedback endpoint are
// active.
bool AudioDevice20::IsoIn(UCHAR endpointAddress, BusTime time, size_t maxBytes,
                          std::vector<uint8_t>& data) {
    auto feedback = feedbackOf_.find(endpointAddress);
    if (feedback == feedbackOf_.end())
        return AudioDevice10::IsoIn(endpointAddress, time, maxBytes, data);
    data.clear();
    const AltFormat* alt = nullptr;
    Stream* stream = ActiveStream(feedback->second, &alt);
    if (stream == nullptr || InterfaceOfActiveEndpoint(endpointAddress, nullptr) == nullptr)
        return false;
    if (feedbackOverride_) {
        // The override is sent as it stands, whatever the bus speed, and lastFeedbackHz_ keeps its
        // earlier value. The packet is still counted and cut to size below.
        data = *feedbackOverride_;
    } else {
        // Frames per packet of the data endpoint: a packet every 2^(bInterval-1) microframes at
        // high speed, every frame at full speed.
        const UCHAR exponent = UCHAR(std::clamp<int>(alt->interval, 1, 4) - 1);
        const double packetsPerSecond = IsHighSpeed() ? 8000.0 / double(1u << exponent) : 1000.0;
        const double hz = FeedbackHz(*stream);
        const double perPacket = hz / packetsPerSecond;
        // High speed uses 16 fraction bits in 4 bytes: 48000 Hz at 8000 packets is 6.0, sent as 00
        // 00 06 00. Full speed uses 14 fraction bits in 3 bytes: 44.1 frames become 722534, or
        // 0x0B0666.
        if (IsHighSpeed())
            Put(data, ULONG(std::llround(perPacket * 65536.0)), 4);
        else
            Put(data, ULONG(std::llround(perPacket * 16384.0)), 3);
        lastFeedbackHz_ = hz;
    }
    ++feedbackPackets_;
    if (data.size() > maxBytes)
        data.resize(maxBytes);
    return true;
}

}  // namespace sim
