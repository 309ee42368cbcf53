/*
 * Plays the device side of USB's default control pipe from a set of stored descriptors. Control is
 * the way in: it sends each request to the standard, class or vendor handler, trims the answer to
 * what the host asked for and logs the exchange. The standard requests read and change the shared
 * state: address, configuration, current alternate settings, halted endpoints and remote wakeup.
 * SetConfiguration fills interfaces_ by parsing the chosen configuration, and interface and
 * endpoint requests are checked against that map, so they stall until a configuration is set,
 * endpoint zero excepted. BusReset takes all of this state back to the start.
 */
#include "sim/headset/standard_device.h"

#include <cstring>

#include "platform/usb/usbd.h"

namespace sim {

using plat::ControlResult;

namespace {

// USB sends words low byte first, whatever the host's own order: 0x0102 becomes 02 01.
std::vector<uint8_t> Word(USHORT v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}

// The length byte counts the two header bytes and two per UTF-16 unit, so it has room for 126
// units. "Mic" gives 08 03 4D 00 69 00 63 00.
std::vector<uint8_t> StringDescriptor(const std::u16string& text) {
    std::vector<uint8_t> b{uint8_t(2 + 2 * text.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (char16_t c : text) {
        b.push_back(uint8_t(c));
        b.push_back(uint8_t(c >> 8));
    }
    return b;
}

}  // namespace

// Searches by the setting's declared number, not by its place in the list, since the descriptors
// may come in any order. Null tells SET_INTERFACE to refuse the setting.
const StandardDevice::AltSetting* StandardDevice::InterfaceInfo::Find(
    UCHAR alternateSetting) const {
    for (const AltSetting& alt : alternates)
        if (alt.descriptor.bAlternateSetting == alternateSetting)
            return &alt;
    return nullptr;
}

StandardDevice::StandardDevice(DeviceDescriptors descriptors)
    : descriptors_(std::move(descriptors)) {}

// Gathers evidence from each setting of each configuration before deciding, because one endpoint
// that high speed forbids outweighs all the signs in its favour. It parses the raw descriptors, so
// the device need not be configured.
bool StandardDevice::DescriptorsShowHighSpeed(const DeviceDescriptors& descriptors) {
    if (descriptors.device.size() < sizeof(USB_DEVICE_DESCRIPTOR) ||
        descriptors.DeviceDescriptor().bcdUSB < 0x0200)
        return false;
    // What only high speed allows shows it; what high speed forbids rules it out: an endpoint
    // zero of other than 64 bytes, a bulk endpoint of other than 512, an interrupt interval above
    // 16 (at high speed an exponent of microframes).
    bool highOnly = false;
    bool fullOnly = descriptors.DeviceDescriptor().bMaxPacketSize0 != 64;
    // Weaker evidence than highOnly: it decides when the endpoints would fit either speed.
    bool audio20 = false;
    for (const std::vector<uint8_t>& configuration : descriptors.configurations) {
        for (const auto& [number, info] : ParseInterfaces(configuration)) {
            for (const AltSetting& alt : info.alternates) {
                const bool audio = alt.descriptor.bInterfaceClass == USB_DEVICE_CLASS_AUDIO;
                const bool audioStreaming =
                    audio && alt.descriptor.bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
                if (audio && alt.descriptor.bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOCONTROL &&
                    alt.descriptor.bInterfaceProtocol == USB_AUDIO_PROTOCOL_2_0)
                    audio20 = true;
                for (const EndpointInfo& e : alt.endpoints) {
                    // The low 11 bits are the packet size and the next two the extra transactions
                    // per microframe: 0x1400 means 1024 bytes and two extra transactions.
                    const USHORT size = e.maxPacketSize & 0x7FF;
                    // More transactions per microframe exist only at high speed.
                    if ((e.maxPacketSize >> 11) & 3)
                        highOnly = true;
                    switch (e.Type()) {
                        case USB_ENDPOINT_TYPE_ISOCHRONOUS:
                            // Full speed carries at most 1023 bytes a frame; a full-speed audio
                            // endpoint sends one packet every frame (bInterval 1), so another
                            // interval counts microframes.
                            if (size > 1023 || (audioStreaming && e.interval > 1))
                                highOnly = true;
                            break;
                        case USB_ENDPOINT_TYPE_INTERRUPT:
                            if (size > 64)
                                highOnly = true;
                            if (e.interval > 16)
                                fullOnly = true;
                            break;
                        // A size of 512 speaks for high speed and 64 against it. One such as 256
                        // sets both flags, and fullOnly wins below.
                        case USB_ENDPOINT_TYPE_BULK:
                            if (size > 64)
                                highOnly = true;
                            if (size != 512)
                                fullOnly = true;
                            break;
                        default:
                            break;
                    }
                }
            }
        }
    }
    // What high speed forbids settles it first.
    if (fullOnly)
        return false;
    // Class 2.0 audio devices are high-speed devices in practice, though many declare endpoints
    // that would also fit full speed: taken as such unless something rules it out.
    return highOnly || audio20;
}

// A speed set explicitly overrides the descriptors; otherwise they are parsed again on each call.
bool StandardDevice::IsHighSpeedCapable() const {
    switch (speed_) {
        case Speed::Full:
            return false;
        case Speed::High:
            return true;
        case Speed::FromDescriptors:
            break;
    }
    return DescriptorsShowHighSpeed(descriptors_);
}

void StandardDevice::BusReset(bool highSpeed) {
    // High speed takes both sides: the bus must offer it and the device must be capable of it.
    highSpeed_ = highSpeed && IsHighSpeedCapable();
    address_ = 0;
    configuration_ = 0;
    remoteWakeup_ = false;
    interfaces_.clear();
    halted_.clear();
    // Called last, so the hook finds the device at address 0 and unconfigured.
    OnBusReset();
}

// The pointer leads into interfaces_, so it must not be kept across a bus reset or a change of
// configuration, which empty or rebuild the map.
const StandardDevice::InterfaceInfo* StandardDevice::Interface(UCHAR number) const {
    auto it = interfaces_.find(number);
    return it == interfaces_.end() ? nullptr : &it->second;
}

// Looks at the current setting of each interface alone: an endpoint declared in a setting that is
// not selected is not found. The address is compared with its direction bit, so 0x81 and 0x01 are
// different endpoints.
const StandardDevice::InterfaceInfo* StandardDevice::InterfaceOfActiveEndpoint(
    UCHAR address, const EndpointInfo** endpoint) const {
    for (const auto& [number, info] : interfaces_) {
        const AltSetting* alt = info.Current();
        if (alt == nullptr)
            continue;
        for (const EndpointInfo& ep : alt->endpoints) {
            if (ep.address == address) {
                // The caller may pass null when it needs just the interface. When nothing matches,
                // *endpoint is left unwritten.
                if (endpoint)
                    *endpoint = &ep;
                return &info;
            }
        }
    }
    return nullptr;
}

bool StandardDevice::EndpointExists(UCHAR address) const {
    // Endpoint zero belongs to no interface and exists even when unconfigured. The mask drops the
    // direction bit, so 0x00 and 0x80 both pass.
    return (address & USB_ENDPOINT_ADDRESS_MASK) == 0 ||
           InterfaceOfActiveEndpoint(address, nullptr) != nullptr;
}

// Walks the configuration once, descriptor by descriptor, and files each under the interface
// setting it follows. A buffer too short for the header gives an empty map.
std::map<UCHAR, StandardDevice::InterfaceInfo> StandardDevice::ParseInterfaces(
    std::span<const uint8_t> configuration) {
    std::map<UCHAR, InterfaceInfo> result;
    if (configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return result;
    USB_CONFIGURATION_DESCRIPTOR header;
    std::memcpy(&header, configuration.data(), sizeof(header));
    // The declared length may differ from the bytes at hand; the smaller of the two bounds the
    // walk.
    const size_t total = std::min<size_t>(header.wTotalLength, configuration.size());

    // The setting that following descriptors belong to. It points into a vector that may move when
    // it grows, so it is taken afresh after each push_back of a setting.
    AltSetting* alt = nullptr;
    size_t offset = 0;
    while (offset + 2 <= total) {
        const uint8_t length = configuration[offset];
        const uint8_t type = configuration[offset + 1];
        // Ends the walk at the first descriptor that is too short for its type or runs past the
        // end; what was parsed before it is kept.
        if (length < plat::MinimumDescriptorLength(type) || length > total - offset)
            break;
        std::span<const uint8_t> d = configuration.subspan(offset, length);
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            AltSetting setting;
            std::memcpy(&setting.descriptor, d.data(), sizeof(setting.descriptor));
            // Creates the entry at an interface's first setting; later settings with the same
            // number join it.
            InterfaceInfo& info = result[setting.descriptor.bInterfaceNumber];
            info.number = setting.descriptor.bInterfaceNumber;
            info.alternates.push_back(std::move(setting));
            alt = &info.alternates.back();
        } else if (alt != nullptr && offset != 0) {
            // The configuration header and whatever else precedes the first interface are skipped.
            // An interface association descriptor further on is filed under the setting before it,
            // as the walk goes by position alone.
            alt->descriptors.push_back(d);
            if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
                USB_ENDPOINT_DESCRIPTOR ep;
                // Copies the standard seven bytes. Audio class 1.0 endpoint descriptors are nine
                // bytes long, and their last two can be read from the entry in descriptors.
                std::memcpy(&ep, d.data(), sizeof(ep));
                alt->endpoints.push_back(
                    {ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize, ep.bInterval});
            }
        }
        offset += length;
    }
    return result;
}

ControlResult StandardDevice::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                      std::span<const uint8_t> outData) {
    ControlResult result;
    const bool in = USB_REQUEST_TYPE_DIRECTION(setup.bmRequestType) == BMREQUEST_DEVICE_TO_HOST;
    // For an OUT request the data must be exactly wLength bytes. An IN request carries none, so
    // outData is not checked there.
    if (!in && outData.size() != setup.wLength) {
        result = ControlResult::Stall();  // the data stage does not match the setup packet
    } else {
        switch (USB_REQUEST_TYPE_TYPE(setup.bmRequestType)) {
            case BMREQUEST_STANDARD:
                result = StandardRequest(setup, outData);
                break;
            case BMREQUEST_CLASS:
                result = ClassRequest(setup, outData);
                break;
            case BMREQUEST_VENDOR:
                result = VendorRequest(setup, outData);
                break;
            default:
                result = ControlResult::Stall();
                break;
        }
    }
    // A device may answer with less than wLength but never more: a host asking for 8 bytes of the
    // 18-byte device descriptor gets the first 8. Done here, it covers class and vendor answers
    // too.
    if (!result.stalled && result.data.size() > setup.wLength)
        result.data.resize(setup.wLength);
    // Logged after trimming, so the log holds what the host received, stalls included.
    log_.push_back({setup, std::vector<uint8_t>(outData.begin(), outData.end()), result});
    return result;
}

// A stall is how a USB device refuses a request, and this handler knows no class requests.
ControlResult StandardDevice::ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET&,
                                           std::span<const uint8_t>) {
    return ControlResult::Stall();
}

ControlResult StandardDevice::VendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET&,
                                            std::span<const uint8_t>) {
    return ControlResult::Stall();
}

// Reached from GET_DESCRIPTOR once the interface is known to exist. Hosts fetch class descriptors
// this way, such as a HID report descriptor.
ControlResult StandardDevice::InterfaceDescriptorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET&) {
    return ControlResult::Stall();
}

// A case that finds the direction, recipient, state or index wrong breaks out to the stall at the
// end, before it has changed anything.
ControlResult StandardDevice::StandardRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                              std::span<const uint8_t>) {
    const UCHAR recipient = USB_REQUEST_TYPE_RECIPIENT(setup.bmRequestType);
    const bool in = USB_REQUEST_TYPE_DIRECTION(setup.bmRequestType) == BMREQUEST_DEVICE_TO_HOST;
    switch (setup.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR:
            // wIndex is tested before it is cut to a byte; otherwise 0x0101 would pass for
            // interface 1. A request that fails here stalls at the next check, as its recipient is
            // not the device.
            if (in && recipient == BMREQUEST_TO_INTERFACE && IsConfigured() &&
                setup.wIndex <= 0xFF && Interface(UCHAR(setup.wIndex)))
                return InterfaceDescriptorRequest(setup);
            if (!in || recipient != BMREQUEST_TO_DEVICE)
                break;
            return GetDescriptor(setup);

        case USB_REQUEST_SET_ADDRESS:
            // USB addresses have seven bits, and a configured device must not be moved to another
            // one.
            if (in || recipient != BMREQUEST_TO_DEVICE || setup.wValue > 127 || configuration_ != 0)
                break;
            address_ = UCHAR(setup.wValue);
            return ControlResult::Ack();

        case USB_REQUEST_GET_CONFIGURATION:
            if (!in || recipient != BMREQUEST_TO_DEVICE)
                break;
            // An unconfigured device answers 0.
            return ControlResult::In({configuration_}, setup.wLength);

        case USB_REQUEST_SET_CONFIGURATION:
            if (in || recipient != BMREQUEST_TO_DEVICE || setup.wValue > 0xFF)
                break;
            return SetConfiguration(UCHAR(setup.wValue));

        case USB_REQUEST_GET_INTERFACE: {
            if (!in || recipient != BMREQUEST_TO_INTERFACE || !IsConfigured())
                break;
            const InterfaceInfo* info = Interface(UCHAR(setup.wIndex));
            // The lookup above used just the low byte of wIndex, so a larger index is refused here
            // before info is used.
            if (info == nullptr || setup.wIndex > 0xFF)
                break;
            return ControlResult::In({info->current}, setup.wLength);
        }

        case USB_REQUEST_SET_INTERFACE: {
            if (in || recipient != BMREQUEST_TO_INTERFACE || !IsConfigured() ||
                setup.wIndex > 0xFF || setup.wValue > 0xFF)
                break;
            auto it = interfaces_.find(UCHAR(setup.wIndex));
            // Both the interface and the setting are checked first, so a refused request leaves
            // the old setting and its halts in place.
            if (it == interfaces_.end() || it->second.Find(UCHAR(setup.wValue)) == nullptr)
                break;
            // Selecting a setting resets the data toggles and halts of its endpoints.
            if (const AltSetting* old = it->second.Current())
                for (const EndpointInfo& ep : old->endpoints)
                    halted_.erase(ep.address);
            // Has to follow the loop above: from here on Current() means the new setting, and the
            // old one's endpoints could no longer be found through it.
            it->second.current = UCHAR(setup.wValue);
            OnAlternateSettingChanged(it->first);
            return ControlResult::Ack();
        }

        case USB_REQUEST_GET_STATUS: {
            if (!in)
                break;
            if (recipient == BMREQUEST_TO_DEVICE) {
                USHORT status = 0;
                // The power bit comes from the first configuration whichever one is selected, so
                // the request also works before any is. Self-powered with remote wakeup enabled
                // gives 3.
                if (!descriptors_.configurations.empty() &&
                    (descriptors_.ConfigurationHeader(0).bmAttributes & USB_CONFIG_SELF_POWERED))
                    status |= USB_GETSTATUS_SELF_POWERED;
                if (remoteWakeup_)
                    status |= USB_GETSTATUS_REMOTE_WAKEUP_ENABLED;
                return ControlResult::In(Word(status), setup.wLength);
            }
            if (recipient == BMREQUEST_TO_INTERFACE) {
                if (!IsConfigured() || setup.wIndex > 0xFF || !Interface(UCHAR(setup.wIndex)))
                    break;
                // The standard defines no status bits for an interface, so a valid one answers
                // zero.
                return ControlResult::In(Word(0), setup.wLength);
            }
            if (recipient == BMREQUEST_TO_ENDPOINT) {
                const UCHAR address = UCHAR(setup.wIndex);
                // Endpoint zero gets through even when unconfigured; other endpoints must be in a
                // current setting.
                if (setup.wIndex > 0xFF || !EndpointExists(address))
                    break;
                return ControlResult::In(
                    Word(IsEndpointHalted(address) ? USB_GETSTATUS_ENDPOINT_HALTED : 0),
                    setup.wLength);
            }
            break;
        }

        case USB_REQUEST_CLEAR_FEATURE:
        case USB_REQUEST_SET_FEATURE: {
            if (in)
                break;
            // The two requests differ just in this flag. Features other than the two handled
            // below, such as test mode, stall.
            const bool set = setup.bRequest == USB_REQUEST_SET_FEATURE;
            if (recipient == BMREQUEST_TO_DEVICE && setup.wValue == USB_FEATURE_REMOTE_WAKEUP) {
                remoteWakeup_ = set;
                return ControlResult::Ack();
            }
            if (recipient == BMREQUEST_TO_ENDPOINT && setup.wValue == USB_FEATURE_ENDPOINT_STALL) {
                const UCHAR address = UCHAR(setup.wIndex);
                if (setup.wIndex > 0xFF || !EndpointExists(address))
                    break;
                // Acknowledged but not stored: the control endpoint has to go on answering, or the
                // host could not clear the halt.
                if ((address & USB_ENDPOINT_ADDRESS_MASK) == 0)
                    return ControlResult::Ack();
                // The halt stays until it is cleared here, the interface's setting is selected
                // again, or the device is configured or reset.
                if (set)
                    halted_.insert(address);
                else
                    halted_.erase(address);
                return ControlResult::Ack();
            }
            break;
        }

        default:
            break;
    }
    return ControlResult::Stall();
}

ControlResult StandardDevice::GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    // wValue holds the type in its high byte and the index in its low byte: 0x0302 asks for string
    // 2.
    const UCHAR type = UCHAR(setup.wValue >> 8);
    const UCHAR index = UCHAR(setup.wValue);
    switch (type) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            if (index != 0)
                break;
            return ControlResult::In(descriptors_.device, setup.wLength);
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            // The index is a position in the list, unlike SET_CONFIGURATION's value, which is
            // matched against bConfigurationValue.
            if (index >= descriptors_.configurations.size())
                break;
            return ControlResult::In(descriptors_.configurations[index], setup.wLength);
        case USB_STRING_DESCRIPTOR_TYPE: {
            // String 0 is the list of language identifiers, not text: US English alone (0x0409)
            // gives 04 03 09 04.
            if (index == 0) {
                std::vector<uint8_t> b{uint8_t(2 + 2 * descriptors_.languages.size()),
                                       USB_STRING_DESCRIPTOR_TYPE};
                for (USHORT language : descriptors_.languages) {
                    b.push_back(uint8_t(language));
                    b.push_back(uint8_t(language >> 8));
                }
                return ControlResult::In(std::move(b), setup.wLength);
            }
            // The language the host puts in wIndex is not looked at, so each one gets the same
            // text.
            auto it = descriptors_.strings.find(index);
            if (it == descriptors_.strings.end())
                break;
            return ControlResult::In(StringDescriptor(it->second), setup.wLength);
        }
        case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE: {
            // Only a device that can run at both speeds has one.
            if (!IsHighSpeedCapable() || index != 0)
                break;
            const USB_DEVICE_DESCRIPTOR d = descriptors_.DeviceDescriptor();
            // Ten bytes made from the device descriptor, the last one reserved as zero. The stall
            // above is what tells a host that the device has no other speed.
            return ControlResult::In(
                {sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR), USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE,
                 uint8_t(d.bcdUSB), uint8_t(d.bcdUSB >> 8), d.bDeviceClass, d.bDeviceSubClass,
                 d.bDeviceProtocol, d.bMaxPacketSize0, d.bNumConfigurations, 0},
                setup.wLength);
        }
        default:
            break;
    }
    return ControlResult::Stall();
}

ControlResult StandardDevice::SetConfiguration(UCHAR value) {
    // Zero is no configuration: the device keeps its address and loses its interfaces and halts.
    if (value == 0) {
        configuration_ = 0;
        interfaces_.clear();
        halted_.clear();
        OnConfigurationChanged();
        return ControlResult::Ack();
    }
    for (const auto& bytes : descriptors_.configurations) {
        if (bytes.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
            continue;
        USB_CONFIGURATION_DESCRIPTOR header;
        std::memcpy(&header, bytes.data(), sizeof(header));
        // Matched by the declared value, since configurations need not be numbered by their
        // position.
        if (header.bConfigurationValue != value)
            continue;
        configuration_ = value;
        // Parsed afresh even when this configuration was already selected, so choosing it again
        // resets each interface.
        interfaces_ = ParseInterfaces(bytes);
        halted_.clear();
        // USB starts each interface at setting 0, which for audio streaming is normally the one
        // without bandwidth.
        for (auto& [number, info] : interfaces_)
            info.current = 0;
        // The hook runs once the new state is complete, so it can look up interfaces and
        // endpoints.
        OnConfigurationChanged();
        return ControlResult::Ack();
    }
    // No configuration has this value: the one in force stays, with its settings and halts.
    return ControlResult::Stall();
}

}  // namespace sim
