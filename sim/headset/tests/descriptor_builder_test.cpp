/*
 * Holds the simulated headsets' USB descriptors to exact bytes. The expected arrays are written
 * out by hand and compared with what the builder yields, so a change of layout, length or count
 * shows up as a differing byte. The builder writes descriptors in call order, and Build() works
 * out lengths, totals and counts unless an override replaces them. Sets broken on purpose go to
 * the platform's validity check, and the default headset's set is walked with the USBD parsing
 * calls. The last test ties the seed files on disk to the same configurations.
 */
#include "sim/headset/descriptor_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/usb/usbd.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/variant_d_headset.h"
#include "sim/headset/variant_headsets.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(DescriptorBuilder, SmallFixtureIsByteExact) {
    sim::DescriptorBuilder b;
    b.Device(0x1234, 0x5678).Manufacturer(u"M").Product(u"Pr");
    b.Configuration(1, USB_CONFIG_BUS_POWERED, 50);
    // AcHeader() is given no list, yet the expected header names interface 1, which is only added
    // further down: the header can be settled only once the interfaces are known. The interrupt
    // endpoint lies outside the header's total of 40.
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x0003)
        .FeatureUnit(2, 1, {sim::kMute, sim::kVolume, sim::kVolume})
        .OutputTerminal(3, USB_AUDIO_TERMINAL_HEADPHONES, 2)
        .Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 2, 32);
    // Both settings belong to interface 1, so the configuration counts two interfaces, not three,
    // while its total of 117 includes the bytes of all thirteen descriptors.
    b.Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    b.Interface(1, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(1, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(2, 2, 16, {48000})
        .AudioEndpoint(0x01, 0x09, 196, 1)
        .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);
    const sim::DeviceDescriptors d = b.Build();

    const Bytes device = {18,   1,    0x10, 0x01, 0,    0, 0, 64, 0x34,
                          0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 0,  1};
    EXPECT_EQ(d.device, device);
    // clang-format off
    const Bytes config = {
        9, 2, 117, 0, 2, 1, 0, 0x80, 50,                   // configuration
        9, 4, 0, 0, 1, 1, 1, 0, 0,                         // interface 0, AudioControl
        9, 0x24, 1, 0x00, 0x01, 40, 0, 1, 1,               // header: 9 + 12 + 10 + 9 = 40
        12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 0x03, 0, 0, 0,   // input terminal
        10, 0x24, 6, 2, 1, 1, 0x01, 0x02, 0x02, 0,         // feature unit
        9, 0x24, 3, 3, 0x02, 0x03, 0, 2, 0,                // output terminal
        7, 5, 0x81, 3, 2, 0, 32,                           // interrupt endpoint
        9, 4, 1, 0, 0, 1, 2, 0, 0,                         // interface 1 alt 0
        9, 4, 1, 1, 1, 1, 2, 0, 0,                         // interface 1 alt 1
        7, 0x24, 1, 1, 1, 0x01, 0x00,                      // AS_GENERAL
        11, 0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0x00,     // Type I, 48000 Hz
        9, 5, 0x01, 0x09, 196, 0, 1, 0, 0,                 // isochronous endpoint
        7, 0x25, 1, 0x01, 0, 0, 0,                         // class-specific endpoint
    };
    // clang-format on
    ASSERT_EQ(d.configurations.size(), 1u);
    EXPECT_EQ(d.configurations[0], config);
    EXPECT_EQ(d.strings.at(1), u"M");
    EXPECT_EQ(d.strings.at(2), u"Pr");
}

// Each class-specific descriptor the builder writes, byte by byte.
TEST(DescriptorBuilder, ClassSpecificLayouts) {
    // Builds a configuration with one interface and whatever `add` appends, then cuts off the
    // first 18 bytes (9 of configuration, 9 of interface) so that only the descriptor under test
    // is left.
    auto single = [](auto add) {
        sim::DescriptorBuilder b;
        b.Device(1, 2).Configuration();
        b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
        add(b);
        Bytes config = b.Build().configurations[0];
        return Bytes(config.begin() + 18, config.end());
    };
    EXPECT_EQ(single([](sim::DescriptorBuilder& b) {
                  b.SelectorUnit(7, {1, 4, 5}, 3);
              }),
              (Bytes{9, 0x24, 5, 7, 3, 1, 4, 5, 3}));
    EXPECT_EQ(single([](sim::DescriptorBuilder& b) {
                  b.MixerUnit(9, {1, 4}, 2, 0x0003, {0xC0}, 0);
              }),
              (Bytes{13, 0x24, 4, 9, 2, 1, 4, 2, 0x03, 0x00, 0, 0xC0, 0}));
    // Loudness is bit 9, so mute and loudness together are 0x0201 and need two-byte entries.
    // Volume alone then takes two bytes as well, which makes the length 7 + 2 * 2 = 11.
    EXPECT_EQ(single([](sim::DescriptorBuilder& b) {
                  b.FeatureUnit(5, 4, {sim::kMute | sim::kLoudness, sim::kVolume}, 2);
              }),
              (Bytes{11, 0x24, 6, 5, 4, 2, 0x01, 0x02, 0x02, 0x00, 0}));
    // A rate count of 0 marks a continuous range, followed by its lowest and highest rate in three
    // bytes each: 8000 is 0x001F40, 96000 is 0x017700.
    EXPECT_EQ(
        single([](sim::DescriptorBuilder& b) { b.FormatTypeIContinuous(2, 3, 24, 8000, 96000); }),
        (Bytes{14, 0x24, 2, 1, 2, 3, 24, 0, 0x40, 0x1F, 0x00, 0x00, 0x77, 0x01}));
    EXPECT_EQ(single([](sim::DescriptorBuilder& b) { b.AsIsoEndpoint(0x81, 2, 0x0102); }),
              (Bytes{7, 0x25, 1, 0x81, 2, 0x02, 0x01}));
    EXPECT_EQ(single([](sim::DescriptorBuilder& b) {
                  b.CsInterface(USB_AUDIO_AC_EXTENSION_UNIT, {3, 0});
              }),
              (Bytes{5, 0x24, 8, 3, 0}));
    // An AudioControl header lists the streaming interfaces it was given.
    EXPECT_EQ(single([](sim::DescriptorBuilder& b) {
                  // The list is written as given, though this configuration has no interface 4 or
                  // 6. Eight fixed bytes and two entries make both the length and the total 10.
                  b.AcHeader(0x0100, std::vector<UCHAR>{4, 6});
              }),
              (Bytes{10, 0x24, 1, 0x00, 0x01, 10, 0, 2, 4, 6}));
}

TEST(DescriptorBuilder, OverridesAndRawBytesBuildBrokenSets) {
    // The common start is 26 bytes: configuration 9, interface 9 and a header of 8, which lists no
    // streaming interface because none is added.
    auto base = [] {
        sim::DescriptorBuilder b;
        b.Device(1, 2).Configuration();
        b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL).AcHeader();
        return b;
    };
    // A processing unit given as raw bytes still counts in the header's total.
    auto processing = base();
    processing.Raw({13, 0x24, USB_AUDIO_AC_PROCESSING_UNIT, 7, 0, 1, 1, 1, 2, 0, 0, 0, 0});
    Bytes withUnit = processing.Build().configurations[0];
    EXPECT_EQ(withUnit.size(), 9u + 9u + 8u + 13u);
    // The header begins at byte 18 and its total length at offset 5, so this is the low byte of
    // the total, 21.
    EXPECT_EQ(withUnit[18 + 5], 8 + 13);
    EXPECT_TRUE(plat::IsConfigurationDescriptorValid(withUnit.data(), ULONG(withUnit.size())));

    auto zeroLength = base();
    // A walker that steps by bLength would never get past a descriptor of length 0, so the
    // validity check must refuse it. The builder still counts the three bytes really appended: 26
    // + 3 = 29.
    zeroLength.Raw({0, 0x24, 2});
    Bytes z = zeroLength.Build().configurations[0];
    EXPECT_EQ(z.size(), 29u);
    EXPECT_FALSE(plat::IsConfigurationDescriptorValid(z.data(), ULONG(z.size())));

    auto tooLong = base();
    // Overrides change only the fields, not the bytes that follow: the set claims 200 bytes but
    // holds 26.
    tooLong.TotalLengthOverride(200).NumInterfacesOverride(4).NumEndpointsOverride(3);
    Bytes t = tooLong.Build().configurations[0];
    EXPECT_EQ(t[2], 200);
    EXPECT_EQ(t[4], 4);
    EXPECT_EQ(t[9 + 4], 3);
    EXPECT_FALSE(plat::IsConfigurationDescriptorValid(t.data(), ULONG(t.size())));

    auto header = base();
    header.AcHeaderTotalLengthOverride(0x300);
    EXPECT_EQ(header.Build().configurations[0][18 + 6], 3);
}

TEST(DefaultHeadset, DescriptorsAreWellFormedAndFindable) {
    const sim::DeviceDescriptors d = sim::DefaultHeadsetDescriptors().Build();
    Bytes config = d.configurations.at(0);
    ASSERT_TRUE(plat::IsConfigurationDescriptorValid(config.data(), ULONG(config.size())));
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    EXPECT_EQ(c->bNumInterfaces, 4);  // control, playback, capture, HID
    EXPECT_EQ(d.DeviceDescriptor().idVendor, sim::default_headset::kVendorId);
    EXPECT_EQ(d.strings.at(sim::default_headset::kVendorStringIndex), u"QZF601");

    PUSB_INTERFACE_DESCRIPTOR ac = USBD_ParseConfigurationDescriptorEx(c, c, -1, -1, 1, 1, -1);
    ASSERT_NE(ac, nullptr);
    EXPECT_EQ(ac->bInterfaceProtocol, 0);
    EXPECT_EQ(ac->bNumEndpoints, 1);
    auto* header = reinterpret_cast<PUSB_AUDIO_AC_HEADER_DESCRIPTOR>(
        USBD_ParseDescriptors(c, c->wTotalLength, ac, USB_AUDIO_CS_INTERFACE));
    ASSERT_NE(header, nullptr);
    // Only the two streaming interfaces are listed; the HID interface is not part of the audio
    // function.
    EXPECT_EQ(header->bInCollection, 2);
    EXPECT_EQ(header->baInterfaceNr[0], 1);
    EXPECT_EQ(header->baInterfaceNr[1], 2);
    // The header's total reaches exactly to the interrupt endpoint.
    auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
        USBD_ParseDescriptors(c, c->wTotalLength, ac, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(header) + header->wTotalLength,
              reinterpret_cast<UCHAR*>(endpoint));
    EXPECT_EQ(USHORT(endpoint->wMaxPacketSize), 2);
    // The audio class's endpoint form: bRefresh and bSynchAddress follow, both 0.
    ASSERT_EQ(endpoint->bLength, 9);
    // The struct ends after seven bytes, so the last two are read through a byte pointer, once the
    // length has shown that they exist.
    EXPECT_EQ(reinterpret_cast<UCHAR*>(endpoint)[7], 0);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(endpoint)[8], 0);

    PUSB_INTERFACE_DESCRIPTOR playback = USBD_ParseConfigurationDescriptorEx(c, c, 1, 1, 1, 2, 0);
    PUSB_INTERFACE_DESCRIPTOR capture = USBD_ParseConfigurationDescriptorEx(c, c, 2, 1, 1, 2, 0);
    ASSERT_NE(playback, nullptr);
    ASSERT_NE(capture, nullptr);
    // The search starts past the interface descriptor (9 bytes) and AS_GENERAL (7). Both
    // class-specific descriptors have the same type, so a search from the interface would find
    // AS_GENERAL first.
    auto* format = reinterpret_cast<PUSB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR>(USBD_ParseDescriptors(
        c, c->wTotalLength, reinterpret_cast<UCHAR*>(playback) + 9 + 7, USB_AUDIO_CS_INTERFACE));
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->bDescriptorSubtype, USB_AUDIO_AS_FORMAT_TYPE);
    EXPECT_EQ(format->bNrChannels, 2);
    EXPECT_EQ(format->bSamFreqType, 2);
    EXPECT_EQ(UsbAudioReadSampleRate(format->tSamFreq[0]), 48000u);
    // Rates take three bytes each from offset 8, so the second begins at 8 + 3 = 11.
    EXPECT_EQ(UsbAudioReadSampleRate(reinterpret_cast<UCHAR*>(format) + 11), 44100u);
}

// The descriptor-walk fuzz target starts from the simulated headsets' configurations. With
// TOLVAN_WRITE_SEEDS=<dir> the seeds are (re)written there; otherwise each committed seed must
// still match what its headset serves.
TEST(DefaultHeadset, WritesFuzzSeeds) {
    const std::pair<const char*, Bytes> kSeeds[] = {
        {"default_headset.bin", sim::DefaultHeadsetDescriptors().Build().configurations.at(0)},
        {"variant_b_headset.bin", sim::MakeVariantBHeadset()->Descriptors().configurations.at(0)},
        {"variant_c_headset.bin", sim::MakeVariantCHeadset()->Descriptors().configurations.at(0)},
        {"variant_d_headset.bin", sim::MakeVariantDHeadset()->Descriptors().configurations.at(0)},
    };
    for (const auto& [name, config] : kSeeds) {
        if (const char* dir = std::getenv("TOLVAN_WRITE_SEEDS")) {
            std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(config.data()),
                       std::streamsize(config.size()));
            continue;
        }
        const char* source = std::getenv("TOLVAN_SOURCE_DIR");
        // GTEST_SKIP returns from the test, so without the source directory no seed is compared.
        if (source == nullptr)
            GTEST_SKIP() << "TOLVAN_SOURCE_DIR not set";
        std::ifstream in(std::filesystem::path(source) / "platform/usb/tests/data" / name,
                         std::ios::binary);
        ASSERT_TRUE(in) << name << " missing";
        // istreambuf_iterator gives the raw bytes; a formatted istream_iterator would drop those
        // that look like whitespace.
        const Bytes seed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(seed, config) << name
                                << ": regenerate with TOLVAN_WRITE_SEEDS=platform/usb/tests/data";
    }
}

}  // namespace
