/*
 * Turns chained calls into the bytes a simulated USB audio device returns as its descriptors.
 * Device and string calls fill members directly, while descriptor calls encode their fields
 * little-endian and queue an item on the configuration started last. Values that depend on
 * neighbouring items wait: Build() passes each configuration to BuildConfiguration(), which counts
 * endpoints and interfaces, writes the AudioControl headers and sums the lengths before joining
 * the bytes. Call order is therefore wire order, and an override that edits an interface or header
 * must follow the call that queued it. Build() changes no builder state, so it can be repeated.
 */
#include "sim/headset/descriptor_builder.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

namespace sim {

namespace {

// USB multi-byte fields are little-endian, so the low byte goes first: 0x1234 becomes 34 12.
void Put16(std::vector<UCHAR>& b, USHORT v) {
    b.push_back(UCHAR(v));
    b.push_back(UCHAR(v >> 8));
}

void Put32(std::vector<UCHAR>& b, ULONG v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(UCHAR(v >> (8 * i)));
}

// Used for sampling rates, which class 1.0 stores in three bytes: 48000 (0x00BB80) becomes 80 BB
// 00. Bits 24 to 31 are dropped.
void Put24(std::vector<UCHAR>& b, ULONG v) {
    b.push_back(UCHAR(v));
    b.push_back(UCHAR(v >> 8));
    b.push_back(UCHAR(v >> 16));
}

// A descriptor of the given type whose bLength is its size.
std::vector<UCHAR> Descriptor(UCHAR type, std::initializer_list<UCHAR> body = {}) {
    // Byte 0 holds a zero for now, because callers go on pushing fields. Append() or
    // BuildConfiguration() stores the length once the descriptor is complete.
    std::vector<UCHAR> b{0, type};
    b.insert(b.end(), body);
    return b;
}

std::vector<UCHAR> CsInterfaceDescriptor(UCHAR subtype) {
    return Descriptor(USB_AUDIO_CS_INTERFACE, {subtype});
}

}  // namespace

USB_DEVICE_DESCRIPTOR DeviceDescriptors::DeviceDescriptor() const {
    USB_DEVICE_DESCRIPTOR d{};
    // The copy is bounded by both sizes, so a shortened array leaves the remaining fields zero
    // instead of reading past its end.
    std::memcpy(&d, device.data(), std::min(device.size(), sizeof(d)));
    return d;
}

USB_CONFIGURATION_DESCRIPTOR DeviceDescriptors::ConfigurationHeader(size_t index) const {
    USB_CONFIGURATION_DESCRIPTOR c{};
    // An index past the last configuration throws std::out_of_range from at().
    const auto& bytes = configurations.at(index);
    std::memcpy(&c, bytes.data(), std::min(bytes.size(), sizeof(c)));
    return c;
}

DescriptorBuilder& DescriptorBuilder::Device(USHORT idVendor, USHORT idProduct) {
    device_.idVendor = idVendor;
    device_.idProduct = idProduct;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::UsbVersion(USHORT bcdUSB) {
    device_.bcdUSB = bcdUSB;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::DeviceClass(UCHAR cls, UCHAR subClass, UCHAR protocol) {
    device_.bDeviceClass = cls;
    device_.bDeviceSubClass = subClass;
    device_.bDeviceProtocol = protocol;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::MaxPacketSize0(UCHAR size) {
    device_.bMaxPacketSize0 = size;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::DeviceRelease(USHORT bcdDevice) {
    device_.bcdDevice = bcdDevice;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::NumConfigurationsOverride(UCHAR count) {
    // Changes just the reported count; Build() still emits the configurations that were started.
    numConfigurations_ = count;
    return *this;
}

// Finds the lowest unused index by probing upward: with 1 and 3 taken it returns 2. With 1 to 255
// all taken, the UCHAR wraps to 0, which String() keeps out of the map, so the loop ends and
// String() then rejects the 0.
UCHAR DescriptorBuilder::NextStringIndex() const {
    UCHAR index = 1;
    while (strings_.count(index))
        ++index;
    return index;
}

DescriptorBuilder& DescriptorBuilder::Manufacturer(std::u16string text) {
    // The index must be picked before String() stores the text, since storing makes it taken. A
    // repeated call picks a new index and leaves the earlier string in the map.
    device_.iManufacturer = NextStringIndex();
    return String(device_.iManufacturer, std::move(text));
}

DescriptorBuilder& DescriptorBuilder::Product(std::u16string text) {
    device_.iProduct = NextStringIndex();
    return String(device_.iProduct, std::move(text));
}

DescriptorBuilder& DescriptorBuilder::SerialNumber(std::u16string text) {
    device_.iSerialNumber = NextStringIndex();
    return String(device_.iSerialNumber, std::move(text));
}

DescriptorBuilder& DescriptorBuilder::String(UCHAR index, std::u16string text) {
    // bLength is one byte: 2 header bytes and at most 126 UTF-16 units.
    if (index == 0 || text.size() > 126)
        throw std::invalid_argument("string index 0 or string longer than 126 characters");
    // A string already at this index is replaced, including one placed there by Manufacturer(),
    // Product() or SerialNumber(), whose device field keeps pointing at it.
    strings_[index] = std::move(text);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::Languages(std::vector<USHORT> languages) {
    languages_ = std::move(languages);
    return *this;
}

// Later descriptor calls go to this new configuration, and there is no way back to an earlier one.
// The value is neither checked nor advanced, so a second configuration needs its own value passed
// in to be distinguishable.
DescriptorBuilder& DescriptorBuilder::Configuration(UCHAR value, UCHAR attributes, UCHAR maxPower) {
    Config c;
    c.value = value;
    c.attributes = attributes;
    c.maxPower = maxPower;
    configs_.push_back(std::move(c));
    return *this;
}

// Starts a default configuration if there is none, so descriptor calls work without a prior
// Configuration(). The reference points into configs_ and may dangle after the next
// Configuration() call, so use it at once.
DescriptorBuilder::Config& DescriptorBuilder::Current() {
    if (configs_.empty())
        Configuration();
    return configs_.back();
}

DescriptorBuilder& DescriptorBuilder::TotalLengthOverride(USHORT wTotalLength) {
    Current().totalLength = wTotalLength;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::NumInterfacesOverride(UCHAR count) {
    Current().numInterfaces = count;
    return *this;
}

// Common end of the descriptor calls apart from AcHeader(). The bytes must be complete here,
// because the length is taken from their size. Raw bytes keep their own first byte and may even be
// empty.
DescriptorBuilder& DescriptorBuilder::Append(Kind kind, std::vector<UCHAR> bytes) {
    if (kind != Kind::Raw && kind != Kind::AcHeader)
        bytes[0] = UCHAR(bytes.size());
    Item item;
    item.kind = kind;
    item.bytes = std::move(bytes);
    Current().items.push_back(std::move(item));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::Interface(UCHAR number, UCHAR alternateSetting, UCHAR cls,
                                                UCHAR subClass, UCHAR protocol, UCHAR iInterface) {
    // The third body byte is bNumEndpoints, at offset 4 of the whole descriptor. It stays zero
    // until BuildConfiguration() knows which endpoints follow.
    return Append(Kind::Interface,
                  Descriptor(USB_INTERFACE_DESCRIPTOR_TYPE,
                             {number, alternateSetting, 0, cls, subClass, protocol, iInterface}));
}

DescriptorBuilder& DescriptorBuilder::NumEndpointsOverride(UCHAR count) {
    auto& items = Current().items;
    // Searching backwards finds the latest interface of the current configuration; interfaces of
    // earlier configurations are not considered.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->kind == Kind::Interface) {
            it->numEndpoints = count;
            return *this;
        }
    }
    throw std::logic_error("NumEndpointsOverride before any interface");
}

DescriptorBuilder& DescriptorBuilder::Endpoint(UCHAR address, UCHAR attributes,
                                               USHORT maxPacketSize, UCHAR interval) {
    auto b = Descriptor(USB_ENDPOINT_DESCRIPTOR_TYPE, {address, attributes});
    Put16(b, maxPacketSize);
    b.push_back(interval);
    // Kind::Endpoint is what makes the descriptor count towards bNumEndpoints of the interface
    // before it.
    return Append(Kind::Endpoint, std::move(b));
}

DescriptorBuilder& DescriptorBuilder::AudioEndpoint(UCHAR address, UCHAR attributes,
                                                    USHORT maxPacketSize, UCHAR interval,
                                                    UCHAR refresh, UCHAR synchAddress) {
    auto b = Descriptor(USB_ENDPOINT_DESCRIPTOR_TYPE, {address, attributes});
    Put16(b, maxPacketSize);
    b.push_back(interval);
    b.push_back(refresh);
    b.push_back(synchAddress);
    return Append(Kind::Endpoint, std::move(b));
}

// Queues the parameters without bytes, because the total and the default list depend on items that
// may be added later. Leaving out the interfaces asks for the derived list, whereas an empty
// vector gives an empty list.
DescriptorBuilder& DescriptorBuilder::AcHeader(USHORT bcdADC,
                                               std::optional<std::vector<UCHAR>> interfaces) {
    Item item;
    item.kind = Kind::AcHeader;
    item.bcdADC = bcdADC;
    item.collection = std::move(interfaces);
    Current().items.push_back(std::move(item));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::AcHeaderTotalLengthOverride(USHORT wTotalLength) {
    auto& items = Current().items;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->kind == Kind::AcHeader) {
            it->headerTotal = wTotalLength;
            return *this;
        }
    }
    throw std::logic_error("AcHeaderTotalLengthOverride before any header");
}

DescriptorBuilder& DescriptorBuilder::InputTerminal(UCHAR id, USHORT terminalType, UCHAR channels,
                                                    USHORT channelConfig, UCHAR assocTerminal,
                                                    UCHAR iTerminal) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AC_INPUT_TERMINAL);
    b.push_back(id);
    Put16(b, terminalType);
    // The wire order differs from the parameter order: the associated terminal comes before the
    // channel fields.
    b.push_back(assocTerminal);
    b.push_back(channels);
    Put16(b, channelConfig);
    b.push_back(0);  // iChannelNames
    b.push_back(iTerminal);
    return Append(Kind::Plain, std::move(b));
}

DescriptorBuilder& DescriptorBuilder::OutputTerminal(UCHAR id, USHORT terminalType, UCHAR sourceId,
                                                     UCHAR assocTerminal, UCHAR iTerminal) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AC_OUTPUT_TERMINAL);
    b.push_back(id);
    Put16(b, terminalType);
    b.push_back(assocTerminal);
    b.push_back(sourceId);
    b.push_back(iTerminal);
    return Append(Kind::Plain, std::move(b));
}

// Writes controlSize bytes per entry, low byte first, so bits above 8 * controlSize are lost and a
// size of 1 keeps bits 0 to 7. The length is 7 + entries * controlSize: three entries of one byte
// give 10.
DescriptorBuilder& DescriptorBuilder::FeatureUnit(UCHAR id, UCHAR sourceId,
                                                  std::vector<ULONG> controls, UCHAR controlSize,
                                                  UCHAR iFeature) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AC_FEATURE_UNIT);
    b.push_back(id);
    b.push_back(sourceId);
    b.push_back(controlSize);
    for (ULONG bits : controls)
        for (UCHAR i = 0; i < controlSize; ++i)
            b.push_back(i < 4 ? UCHAR(bits >> (8 * i)) : 0);
    b.push_back(iFeature);
    return Append(Kind::Plain, std::move(b));
}

DescriptorBuilder& DescriptorBuilder::SelectorUnit(UCHAR id, std::vector<UCHAR> sources,
                                                   UCHAR iSelector) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AC_SELECTOR_UNIT);
    b.push_back(id);
    b.push_back(UCHAR(sources.size()));
    b.insert(b.end(), sources.begin(), sources.end());
    b.push_back(iSelector);
    return Append(Kind::Plain, std::move(b));
}

// The control bitmap is copied as given and is not checked against the number of input and output
// channels; the caller must size it.
DescriptorBuilder& DescriptorBuilder::MixerUnit(UCHAR id, std::vector<UCHAR> sources,
                                                UCHAR channels, USHORT channelConfig,
                                                std::vector<UCHAR> controls, UCHAR iMixer) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AC_MIXER_UNIT);
    b.push_back(id);
    b.push_back(UCHAR(sources.size()));
    b.insert(b.end(), sources.begin(), sources.end());
    b.push_back(channels);
    Put16(b, channelConfig);
    b.push_back(0);  // iChannelNames
    b.insert(b.end(), controls.begin(), controls.end());
    b.push_back(iMixer);
    return Append(Kind::Plain, std::move(b));
}

// The body starts after the subtype, as length, type and subtype are put in front of it. Directly
// after an AudioControl header's units, the result counts towards that header's total.
DescriptorBuilder& DescriptorBuilder::CsInterface(UCHAR subtype, std::vector<UCHAR> body) {
    auto b = CsInterfaceDescriptor(subtype);
    b.insert(b.end(), body.begin(), body.end());
    return Append(Kind::Plain, std::move(b));
}

// Queued as a plain item, so it does not add to bNumInterfaces. Call it before the first interface
// of the group, since the items keep call order.
DescriptorBuilder& DescriptorBuilder::InterfaceAssociation(UCHAR firstInterface, UCHAR count,
                                                           UCHAR cls, UCHAR subClass,
                                                           UCHAR protocol, UCHAR iFunction) {
    return Append(Kind::Plain,
                  Descriptor(USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE,
                             {firstInterface, count, cls, subClass, protocol, iFunction}));
}

DescriptorBuilder& DescriptorBuilder::AcHeader20Category(UCHAR category) {
    auto& items = Current().items;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->kind == Kind::AcHeader) {
            // Stored on any header but written just for class 2.0 ones; a class 1.0 header has no
            // category byte.
            it->category = category;
            return *this;
        }
    }
    throw std::logic_error("AcHeader20Category before any header");
}

DescriptorBuilder& DescriptorBuilder::ClockSource(UCHAR id, UCHAR attributes, UCHAR controls,
                                                  UCHAR assocTerminal, UCHAR iClockSource) {
    auto b = CsInterfaceDescriptor(USB_AUDIO20_AC_CLOCK_SOURCE);
    b.insert(b.end(), {id, attributes, controls, assocTerminal, iClockSource});
    return Append(Kind::Plain, std::move(b));
}

DescriptorBuilder& DescriptorBuilder::InputTerminal20(UCHAR id, USHORT terminalType,
                                                      UCHAR clockSource, UCHAR channels,
                                                      ULONG channelConfig, USHORT controls,
                                                      UCHAR assocTerminal, UCHAR iTerminal) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AC_INPUT_TERMINAL);
    b.push_back(id);
    Put16(b, terminalType);
    b.insert(b.end(), {assocTerminal, clockSource, channels});
    Put32(b, channelConfig);
    b.push_back(0);  // iChannelNames
    Put16(b, controls);
    b.push_back(iTerminal);
    return Append(Kind::Plain, std::move(b));
}

DescriptorBuilder& DescriptorBuilder::OutputTerminal20(UCHAR id, USHORT terminalType,
                                                       UCHAR sourceId, UCHAR clockSource,
                                                       USHORT controls, UCHAR assocTerminal,
                                                       UCHAR iTerminal) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AC_OUTPUT_TERMINAL);
    b.push_back(id);
    Put16(b, terminalType);
    b.insert(b.end(), {assocTerminal, sourceId, clockSource});
    Put16(b, controls);
    b.push_back(iTerminal);
    return Append(Kind::Plain, std::move(b));
}

// Unlike FeatureUnit() there is no control-size byte, because each entry is four bytes. A host
// gets the entry count from the length, 6 + 4 * entries: 18 bytes mean three entries.
DescriptorBuilder& DescriptorBuilder::FeatureUnit20(UCHAR id, UCHAR sourceId,
                                                    std::vector<ULONG> controls, UCHAR iFeature) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AC_FEATURE_UNIT);
    b.push_back(id);
    b.push_back(sourceId);
    for (ULONG bits : controls)
        Put32(b, bits);
    b.push_back(iFeature);
    return Append(Kind::Plain, std::move(b));
}

DescriptorBuilder& DescriptorBuilder::SelectorUnit20(UCHAR id, std::vector<UCHAR> sources,
                                                     UCHAR controls, UCHAR iSelector) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AC_SELECTOR_UNIT);
    b.push_back(id);
    b.push_back(UCHAR(sources.size()));
    b.insert(b.end(), sources.begin(), sources.end());
    b.push_back(controls);
    b.push_back(iSelector);
    return Append(Kind::Plain, std::move(b));
}

DescriptorBuilder& DescriptorBuilder::AsGeneral20(UCHAR terminalLink, UCHAR controls,
                                                  UCHAR formatType, ULONG formats, UCHAR channels,
                                                  ULONG channelConfig) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AS_GENERAL);
    b.insert(b.end(), {terminalLink, controls, formatType});
    Put32(b, formats);
    b.push_back(channels);
    Put32(b, channelConfig);
    b.push_back(0);  // iChannelNames
    return Append(Kind::Plain, std::move(b));
}

// Carries no sampling rates: in class 2.0 they belong to the clock source and are queried from it.
DescriptorBuilder& DescriptorBuilder::FormatType20(UCHAR formatType, UCHAR subslotSize,
                                                   UCHAR bitResolution) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AS_FORMAT_TYPE);
    b.insert(b.end(), {formatType, subslotSize, bitResolution});
    return Append(Kind::Plain, std::move(b));
}

DescriptorBuilder& DescriptorBuilder::AsIsoEndpoint20(UCHAR attributes, UCHAR controls,
                                                      UCHAR lockDelayUnits, USHORT lockDelay) {
    auto b = Descriptor(USB_AUDIO_CS_ENDPOINT,
                        {USB_AUDIO_EP_GENERAL, attributes, controls, lockDelayUnits});
    Put16(b, lockDelay);
    // The class-specific companion of an endpoint is a plain item, so the pair counts as one
    // endpoint.
    return Append(Kind::Plain, std::move(b));
}

DescriptorBuilder& DescriptorBuilder::AsGeneral(UCHAR terminalLink, UCHAR delay, USHORT formatTag) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AS_GENERAL);
    b.push_back(terminalLink);
    b.push_back(delay);
    Put16(b, formatTag);
    return Append(Kind::Plain, std::move(b));
}

// The rate count precedes the rates, giving 8 + 3 * rates bytes: two rates make 14. Pass at least
// one rate, because a count of 0 announces a continuous range, as FormatTypeIContinuous() writes
// it.
DescriptorBuilder& DescriptorBuilder::FormatTypeI(UCHAR channels, UCHAR subframeSize,
                                                  UCHAR bitResolution, std::vector<ULONG> rates,
                                                  UCHAR formatType) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AS_FORMAT_TYPE);
    b.insert(b.end(), {formatType, channels, subframeSize, bitResolution, UCHAR(rates.size())});
    for (ULONG rate : rates)
        Put24(b, rate);
    return Append(Kind::Plain, std::move(b));
}

DescriptorBuilder& DescriptorBuilder::FormatTypeIContinuous(UCHAR channels, UCHAR subframeSize,
                                                            UCHAR bitResolution, ULONG lower,
                                                            ULONG upper, UCHAR formatType) {
    auto b = CsInterfaceDescriptor(USB_AUDIO_AS_FORMAT_TYPE);
    // The final 0 stands where FormatTypeI() puts its rate count and tells the host that a lower
    // and an upper bound follow.
    b.insert(b.end(), {formatType, channels, subframeSize, bitResolution, 0});
    Put24(b, lower);
    Put24(b, upper);
    return Append(Kind::Plain, std::move(b));
}

DescriptorBuilder& DescriptorBuilder::AsIsoEndpoint(UCHAR attributes, UCHAR lockDelayUnits,
                                                    USHORT lockDelay) {
    auto b = Descriptor(USB_AUDIO_CS_ENDPOINT, {USB_AUDIO_EP_GENERAL, attributes, lockDelayUnits});
    Put16(b, lockDelay);
    return Append(Kind::Plain, std::move(b));
}

// An interface or endpoint given this way is not counted in bNumInterfaces or bNumEndpoints, but
// its bytes do count towards wTotalLength.
DescriptorBuilder& DescriptorBuilder::Raw(std::vector<UCHAR> bytes) {
    return Append(Kind::Raw, std::move(bytes));
}

// Works in two passes: the first collects interface numbers from the whole configuration, so that
// a header can list interfaces queued after it; the second completes each item. The configuration
// descriptor comes last, when all sizes are known.
std::vector<UCHAR> DescriptorBuilder::BuildConfiguration(const Config& config) {
    const auto& items = config.items;

    // Interface numbers, and the streaming ones an AudioControl header lists by default.
    std::set<UCHAR> interfaces, streaming;
    for (const Item& item : items) {
        if (item.kind != Kind::Interface)
            continue;
        // Offset 2 is the interface number. The set merges alternate settings: interface 1 with
        // settings 0 and 1 counts once.
        interfaces.insert(item.bytes[2]);
        // Offsets 5 and 6 are the interface's class and subclass.
        if (item.bytes[5] == USB_DEVICE_CLASS_AUDIO &&
            (item.bytes[6] == USB_AUDIO_SUBCLASS_AUDIOSTREAMING ||
             item.bytes[6] == USB_AUDIO_SUBCLASS_MIDISTREAMING))
            streaming.insert(item.bytes[2]);
    }

    std::vector<std::vector<UCHAR>> out;
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        // Works on a copy, leaving the queued item as it was for another Build().
        std::vector<UCHAR> bytes = item.bytes;
        if (item.kind == Kind::Interface) {
            UCHAR endpoints = 0;
            // Counts up to the next interface and passes over other items: an interface followed
            // by AsGeneral(), FormatTypeI(), AudioEndpoint() and AsIsoEndpoint() gets 1. Each
            // alternate setting is its own item and so has its own count.
            for (size_t j = i + 1; j < items.size() && items[j].kind != Kind::Interface; ++j)
                if (items[j].kind == Kind::Endpoint)
                    ++endpoints;
            bytes[4] = item.numEndpoints.value_or(endpoints);
        } else if (item.kind == Kind::AcHeader) {
            // The derived list is in ascending interface number, not call order, because it comes
            // from a set.
            std::vector<UCHAR> collection =
                item.collection.value_or(std::vector<UCHAR>(streaming.begin(), streaming.end()));
            // Class 2.0 has no list of streaming interfaces (the association groups them) but a
            // category and a bitmap of the header's own controls.
            const bool class20 = item.bcdADC >= USB_AUDIO20_BCD_ADC;
            bytes = CsInterfaceDescriptor(USB_AUDIO_AC_HEADER);
            Put16(bytes, item.bcdADC);
            if (class20)
                bytes.push_back(item.category);
            // The header's total covers it and the unit and terminal descriptors after it.
            size_t total = class20 ? USB_AUDIO20_AC_HEADER_LENGTH : 8 + collection.size();
            // Adds the actual sizes of the class-specific items and stops at the first other item,
            // such as an endpoint or the next interface. With one streaming interface, a 9-byte
            // header followed by an input terminal (12), a three-entry feature unit (10) and an
            // output terminal (9) totals 40.
            for (size_t j = i + 1; j < items.size(); ++j) {
                const Item& next = items[j];
                const bool classSpecific = (next.kind == Kind::Plain || next.kind == Kind::Raw) &&
                                           next.bytes.size() >= 2 &&
                                           next.bytes[1] == USB_AUDIO_CS_INTERFACE;
                if (!classSpecific)
                    break;
                total += next.bytes.size();
            }
            Put16(bytes, item.headerTotal.value_or(USHORT(total)));
            if (class20) {
                bytes.push_back(0);  // bmControls
            } else {
                bytes.push_back(UCHAR(collection.size()));
                bytes.insert(bytes.end(), collection.begin(), collection.end());
            }
            // Set after the list is appended, as the list is part of the header's length.
            bytes[0] = UCHAR(bytes.size());
        }
        out.push_back(std::move(bytes));
    }

    std::vector<UCHAR> result = Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE);
    // Starts from the full 9-byte header size, because result holds just two bytes at this point.
    // A configuration with a single bare interface totals 9 + 9 = 18.
    size_t total = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    for (const auto& bytes : out)
        total += bytes.size();
    // An override replaces the reported number alone; the bytes appended below stay the same. A
    // derived total keeps its low 16 bits.
    Put16(result, config.totalLength.value_or(USHORT(total)));
    result.push_back(config.numInterfaces.value_or(UCHAR(interfaces.size())));
    result.push_back(config.value);
    result.push_back(0);  // iConfiguration
    result.push_back(config.attributes);
    result.push_back(config.maxPower);
    // Must come before the items are appended: here the size is the header's own 9 bytes, while
    // later it would include the whole configuration.
    result[0] = UCHAR(result.size());
    for (const auto& bytes : out)
        result.insert(result.end(), bytes.begin(), bytes.end());
    return result;
}

DeviceDescriptors DescriptorBuilder::Build() const {
    DeviceDescriptors d;
    // The count goes into a local copy, so device_ stays untouched and a later Build() derives it
    // afresh.
    USB_DEVICE_DESCRIPTOR device = device_;
    device.bNumConfigurations = numConfigurations_.value_or(UCHAR(configs_.size()));
    d.device.resize(sizeof(device));
    std::memcpy(d.device.data(), &device, sizeof(device));
    // Without a started configuration the list stays empty and the derived count is 0; Build()
    // does not add a default one.
    for (const Config& config : configs_)
        d.configurations.push_back(BuildConfiguration(config));
    d.strings = strings_;
    d.languages = languages_;
    return d;
}

}  // namespace sim
