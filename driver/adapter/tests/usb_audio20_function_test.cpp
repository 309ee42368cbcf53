// The class 2.0 audio function on simulated class 2.0 headsets: what the driver makes of the
// headset (endpoints, paths, the clock's rates as formats, the raw-data setting only where the
// device says it is valid), the class 2.0 entities' requests and answers (two-bit control
// bitmaps, RANGE, the clock's RANGE, terminals with and without the connector control), the
// descriptor sets it refuses, and the 6-byte interrupt messages: a jack unplugged and plugged
// in takes the filter away and brings it back, a volume changed on the headset is reported with
// its node, and messages that are not the function's change nothing.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include "control_changes.h"
#include "driver/adapter/functions/known_devices.h"
#include "driver/adapter/functions/usb_audio20_function.h"
#include "driver/adapter/tests/asio_fixture.h"
#include "driver/device/asio_private_interface.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/settings_store.h"
#include "driver/device/software_processing_interface.h"
#include "driver/device/units/clock_source20.h"
#include "driver/device/units/feature_unit20.h"
#include "driver/device/units/terminal20.h"
#include "headset_shapes.h"
#include "platform/testing/kernel_test.h"
#include "platform/usb/audio20_descriptors.h"
#include "sim/headset/headset20.h"
#include "sim/machine/render_session.h"

namespace mtest {
namespace {

namespace hs = sim::headset20;
using sim::DescriptorBuilder;

constexpr ULONGLONG kMs = plat::kTicksPerMs;
constexpr ULONG kMuteRw = USB_AUDIO20_CONTROL_RW(USB_AUDIO_MUTE_CONTROL);
constexpr ULONG kVolumeRw = USB_AUDIO20_CONTROL_RW(USB_AUDIO_VOLUME_CONTROL);
constexpr USHORT kConnector = USB_AUDIO20_CONTROL_READ(USB_AUDIO20_TE_CONNECTOR_CONTROL);
constexpr UCHAR kClockRw = USB_AUDIO20_CONTROL_RW(USB_AUDIO20_CS_SAM_FREQ_CONTROL) |
                           USB_AUDIO20_CONTROL_READ(USB_AUDIO20_CS_CLOCK_VALID_CONTROL);

// A class 2.0 device of a chosen shape: the AudioControl interface 0 with clock 9 and the units
// `units` declares, then one playback interface 1 on IT 1 (16-bit stereo PCM, alternate 1, or
// the settings given).
struct Setting20 {
    UCHAR formatType;
    ULONG formats;
    UCHAR subslot;
    UCHAR channels;
};
DescriptorBuilder Shape20(const Units& units, std::vector<Setting20> settings = {{1, 1, 2, 2}},
                          UCHAR terminalLink = 1) {
    DescriptorBuilder b;
    b.Device(0x1234, 0x5678).UsbVersion(0x0200).Manufacturer(u"Maker").Product(u"Test 2.0");
    b.Configuration();
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL,
                USB_AUDIO_PROTOCOL_2_0)
        .AcHeader(USB_AUDIO20_BCD_ADC)
        .ClockSource(9, USB_AUDIO20_CLOCK_INTERNAL_PROGRAMMABLE, kClockRw);
    units(b);
    b.Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING,
                USB_AUDIO_PROTOCOL_2_0);
    UCHAR alternate = 1;
    for (const Setting20& s : settings) {
        b.Interface(1, alternate++, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING,
                    USB_AUDIO_PROTOCOL_2_0)
            .AsGeneral20(terminalLink, 0x04, s.formatType, s.formats, s.channels, 0x3)
            .FormatType20(s.formatType, s.subslot, UCHAR(8 * s.subslot))
            .Endpoint(terminalLink == 1 ? 0x01 : 0x81,
                      USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS,
                      USHORT(25 * s.subslot * s.channels), 1)
            .AsIsoEndpoint20();
    }
    return b;
}

// IT 1 (streaming, clock 9) -> FU 2 (master mute and volume, volume per channel) -> OT 3
// (speaker, clock 9, with or without the connector control).
void Playback20(DescriptorBuilder& b, USHORT outputControls = 0) {
    b.InputTerminal20(1, USB_AUDIO_TERMINAL_USB_STREAMING, 9, 2, 0x3)
        .FeatureUnit20(2, 1, {kMuteRw | kVolumeRw, kVolumeRw, kVolumeRw})
        .OutputTerminal20(3, USB_AUDIO_TERMINAL_SPEAKER, 2, 9, outputControls);
}

class Function20Test : public ShapedHeadsetTest {
protected:
    NTSTATUS Start20(const DescriptorBuilder& b,
                     const std::function<void(sim::AudioDevice20&)>& setUp = {}) {
        auto device = std::make_unique<sim::AudioDevice20>(b.Build());
        if (setUp)
            setUp(*device);
        return machine_->Plug(std::move(device));
    }
    NTSTATUS StartHeadset() { return machine_->Plug(sim::MakeHeadset20()); }
    sim::AudioDevice20& Headset20() { return *machine_->Bus().DeviceAs<sim::AudioDevice20>(); }
    CUSBAudio20Function* Function() {
        auto* adapter = static_cast<CUSBAdapter*>(Adapter());
        return static_cast<CUSBAudio20Function*>(adapter->GetFunction());
    }
    template <class T>
    T* Unit(ULONG id) {
        CUnit* unit = nullptr;
        return NT_SUCCESS(Function()->FindUnit(id, &unit)) ? static_cast<T*>(unit) : nullptr;
    }
    // The class requests to the AudioControl interface the device answered since the last call.
    std::vector<sim::StandardDevice::ControlRecord> TakeRequests() {
        std::vector<sim::StandardDevice::ControlRecord> requests;
        machine_->Bus().WithDevice([&](plat::UsbDevice& d) {
            auto& device = static_cast<sim::AudioDevice20&>(d);
            for (const auto& r : device.ControlLog())
                if (USB_REQUEST_TYPE_TYPE(r.setup.bmRequestType) == BMREQUEST_CLASS)
                    requests.push_back(r);
            device.ClearControlLog();
        });
        return requests;
    }
    // Longer than the status endpoint's polling interval (16 ms).
    static void Settle() { plat::AdvanceTime(60 * kMs); }
};

TEST_F(Function20Test, TheHeadsetStartsWithItsClockFormatsAndPaths) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    // The recording goes through a selector: the endpoint is the recording's.
    EXPECT_EQ(EndpointNames(), (std::vector<std::u16string>{u"SPKOut00", u"RecIn00"}));
    // One clock node with the clock's rates.
    const auto clocks = NodesOfType(kNodeClock);
    ASSERT_EQ(clocks.size(), 1u);
    PVOID face = nullptr;
    ASSERT_EQ(clocks[0]->QueryInterface(IID_IClockSource, &face), STATUS_SUCCESS);
    auto* clock = static_cast<IClockSource*>(face);
    ULONG rates[8] = {}, count = 8;
    EXPECT_EQ(clock->GetRates(&count, rates), STATUS_SUCCESS);
    clock->Release();
    EXPECT_EQ(std::vector<ULONG>(rates, rates + count),
              std::vector<ULONG>(std::begin(sim::AudioDevice20::kDefaultRates),
                                 std::end(sim::AudioDevice20::kDefaultRates)));

    // Playback: every PCM setting at every rate, setting by setting, then DSD at the two rates
    // the device allows its 32-bit raw setting at, and at the three it allows its 64-bit one at.
    const auto playback = Formats(0);
    ASSERT_EQ(playback.size(), 6u * 6 + 2 + 3);
    size_t at = 0;
    for (const hs::PcmSetting& s : hs::kPcmSettings) {
        for (ULONG rate : sim::AudioDevice20::kDefaultRates) {
            const WAVEFORMATEXTENSIBLE& f = playback[at++];
            EXPECT_EQ(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
            EXPECT_EQ(f.Format.nSamplesPerSec, rate);
            EXPECT_EQ(f.Format.nChannels, s.channels);
            EXPECT_EQ(f.Format.wBitsPerSample, 8 * s.subslot);
            EXPECT_EQ(f.Samples.wValidBitsPerSample, s.bits);
            EXPECT_EQ(f.Format.nBlockAlign, s.subslot * s.channels);
            EXPECT_EQ(f.dwChannelMask, s.channels == 8 ? 0x63Fu : 0x3u);
        }
    }
    for (ULONG rate : hs::kDsdRates) {
        EXPECT_EQ(playback[at].SubFormat, KSDATAFORMAT_SUBTYPE_DSD);
        EXPECT_EQ(playback[at].Format.wBitsPerSample, 32);
        EXPECT_EQ(playback[at++].Format.nSamplesPerSec, rate);
    }
    // Capture: the same PCM settings, then its 64-bit raw setting.
    const auto capture20 = Formats(1);
    ASSERT_EQ(capture20.size(), 6u * 6 + 3);
    for (const auto* formats : {&playback, &capture20}) {
        size_t dsd = formats->size() - std::size(hs::kDsd64Rates);
        for (ULONG rate : hs::kDsd64Rates) {
            const WAVEFORMATEXTENSIBLE& f = (*formats)[dsd++];
            EXPECT_EQ(f.SubFormat, KSDATAFORMAT_SUBTYPE_DSD);
            EXPECT_EQ(f.Format.nSamplesPerSec, rate);
            EXPECT_EQ(f.Format.nChannels, 2);
            EXPECT_EQ(f.Format.wBitsPerSample, 64);
            EXPECT_EQ(f.Samples.wValidBitsPerSample, 64);
            EXPECT_EQ(f.Format.nBlockAlign, 16);
        }
    }

    // The capture path: a selector between the microphone's feature unit and the line input,
    // and no second recording selector.
    const auto capture = ElementTypes(1);
    EXPECT_EQ(std::count(capture.begin(), capture.end(), kNodeSelector), 1);
    EXPECT_EQ(Endpoint(1)->GetEndpointKind(), ULONG(kKindRecording));
    // The device record as the class 2.0 endpoints derive it.
    DeviceFeatureInfo render{}, microphone{};
    ASSERT_EQ(Adapter()->GetDeviceInfo(0, &render), STATUS_SUCCESS);
    ASSERT_EQ(Adapter()->GetDeviceInfo(1, &microphone), STATUS_SUCCESS);
    const DeviceFeatureInfo& device = FindFunction(ChipFunction::Audio20)->record;
    EXPECT_EQ(render.featureMask, device.featureMask & 0x3FE0FF);
    EXPECT_EQ(render.flags, device.flags);
    EXPECT_EQ(microphone.featureMask, device.featureMask & 0x28000);
    EXPECT_EQ(microphone.flags, 0x12u);
    EXPECT_EQ(microphone.decoderMask, 0u);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// Descriptor sets and what the driver makes of them.
TEST_F(Function20Test, EntitiesTheFunctionDoesNotModelRefuseTheDevice) {
    struct Case {
        const char* name;
        Units units;
        NTSTATUS start;
        std::function<void(sim::AudioDevice20&)> setUp = {};
    };
    const Case cases[] = {
        {"a playback path", [](DescriptorBuilder& b) { Playback20(b); }, STATUS_SUCCESS},
        {"a clock selector",
         [](DescriptorBuilder& b) {
             Playback20(b);
             b.CsInterface(USB_AUDIO20_AC_CLOCK_SELECTOR, {11, 1, 9, 0x03, 0});
         },
         STATUS_UNSUCCESSFUL},
        {"an effect unit",
         [](DescriptorBuilder& b) {
             Playback20(b);
             b.CsInterface(USB_AUDIO20_AC_EFFECT_UNIT, {12, 0, 0, 2, 0, 0, 0, 0, 0});
         },
         STATUS_UNSUCCESSFUL},
        {"a clock with a continuous range", [](DescriptorBuilder& b) { Playback20(b); },
         STATUS_INVALID_PARAMETER,
         [](sim::AudioDevice20& d) { d.SetClockRange(9, 8000, 48000, 1); }},
        {"a terminal on a clock that does not exist",
         [](DescriptorBuilder& b) {
             b.InputTerminal20(1, USB_AUDIO_TERMINAL_USB_STREAMING, 7, 2, 0x3)
                 .FeatureUnit20(2, 1, {kMuteRw | kVolumeRw, 0, 0})
                 .OutputTerminal20(3, USB_AUDIO_TERMINAL_HEADPHONES, 2, 9);
         },
         STATUS_UNSUCCESSFUL},
        {"a connector without the maker's jack descriptions",
         [](DescriptorBuilder& b) { Playback20(b, kConnector); }, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NTSTATUS status = Start20(Shape20(c.units), c.setUp);
        EXPECT_EQ(status, c.start);
        EXPECT_EQ(machine_->DeviceStarted(), NT_SUCCESS(c.start));
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

// On a recording path the sum presents itself as the path's source.
TEST_F(Function20Test, AnExtensionUnitStandsAsASumOfItsInputs) {
    ASSERT_EQ(Start20(Shape20(
                  [](DescriptorBuilder& b) {
                      b.InputTerminal20(4, USB_AUDIO_TERMINAL_MICROPHONE, 9, 2, 0x3)
                          .CsInterface(USB_AUDIO20_AC_EXTENSION_UNIT,
                                       {13, 0x34, 0x12, 1, 4, 2, 0x03, 0, 0, 0, 0, 0, 0})
                          .OutputTerminal20(6, USB_AUDIO_TERMINAL_USB_STREAMING, 13, 9);
                  },
                  {{1, 1, 2, 2}}, 6)),
              STATUS_SUCCESS);
    CUnit* unit = Unit<CUnit>(13);
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->NodeCount(), 1u);
    EXPECT_EQ(unit->GetSourceCount(), 1u);
    // As the recording's source pin it has no sources of its own.
    ITopologyElement* sum = unit->NodeAt(0);
    EXPECT_EQ(sum->GetSourceCount(), 0u);
    PVOID face = nullptr;
    ASSERT_EQ(sum->QueryInterface(IID_ISumNodeMode, &face), STATUS_SUCCESS);
    static_cast<PUNKNOWN>(face)->Release();
    ASSERT_EQ(sum->QueryInterface(IID_ITerminal, &face), STATUS_SUCCESS);
    static_cast<PUNKNOWN>(face)->Release();
    EXPECT_EQ(Endpoint(0)->IsCapture(), 1u);
    EXPECT_EQ(machine_->Interfaces(KSCATEGORY_CAPTURE).size(), 1u);
}

// The second setting's formats, after the first's 16-bit PCM at every rate.
TEST_F(Function20Test, FormatsFollowTheSettingsBmFormats) {
    struct Case {
        const char* name;
        Setting20 setting;
        std::vector<ULONG> rates;      // the clock's
        std::vector<ULONG> validAt;    // rates at which the setting is valid (empty: always)
        std::vector<GUID> subFormats;  // per format, in order
        std::vector<ULONG> formatRates;
    };
    const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM, dsd = KSDATAFORMAT_SUBTYPE_DSD,
               ac3 = KsSubFormatFromTag(0x0092), wma = KsSubFormatFromTag(0x0164);
    const Case cases[] = {
        {"PCM at every rate", {1, 1, 4, 2}, {44100, 48000}, {}, {pcm, pcm}, {44100, 48000}},
        {"raw data where valid",
         {1, 0x80000000, 4, 2},
         {44100, 88200, 176400},
         {88200},
         {dsd},
         {88200}},
        {"raw data by bit 15", {1, 0x8000, 4, 2}, {44100, 48000}, {}, {dsd, dsd}, {44100, 48000}},
        {"IEC 61937 AC-3 and WMA Pro",
         {3, 0x1001, 2, 2},
         {44100, 48000},
         {},
         {ac3, wma, ac3, wma},
         {44100, 44100, 48000, 48000}},
        {"floating point is not offered", {1, 0x4, 4, 2}, {48000}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(
            Start20(Shape20([](DescriptorBuilder& b) { Playback20(b); }, {{1, 1, 2, 2}, c.setting}),
                    [&](sim::AudioDevice20& d) {
                        d.SetClockRates(9, c.rates);
                        if (!c.validAt.empty())
                            d.RestrictAlternateSetting(1, 2, c.validAt);
                    }),
            STATUS_SUCCESS);
        std::vector<GUID> subFormats;
        std::vector<ULONG> rates;
        const auto formats = Formats(0);
        for (size_t i = c.rates.size(); i < formats.size(); ++i) {
            subFormats.push_back(formats[i].SubFormat);
            rates.push_back(formats[i].Format.nSamplesPerSec);
        }
        EXPECT_EQ(subFormats, c.subFormats);
        EXPECT_EQ(rates, c.formatRates);
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

// An ASIO client's DSD mode, channels and rates count only the raw settings its stream can be
// registered in: 64-bit samples at the DSD bit rate / 64. A 32-bit raw setting, whose rate a
// wider reading of the rate rule would take, offers an ASIO client nothing.
TEST_F(Function20Test, DsdReachesAsioOnlyThroughA64BitRawSetting) {
    for (const UCHAR subslot : {UCHAR(4), UCHAR(8)}) {
        SCOPED_TRACE(int(subslot));
        ASSERT_EQ(Start20(Shape20([](DescriptorBuilder& b) { Playback20(b); },
                                  {{1, 1, 2, 2}, {1, 0x80000000, subslot, 2}}),
                          [](sim::AudioDevice20& d) {
                              d.SetClockRates(9, {44100, 88200});
                          }),
                  STATUS_SUCCESS);
        const std::u16string link =
            machine_->FindInterface(GUID_AsioPrivateInterface, kAsioReferenceString);
        ASSERT_FALSE(link.empty());
        {
            AsioClient client(link);
            if (subslot == 4) {
                EXPECT_EQ(client.Set(asio::kSetDataMode, asio::kModeDsd), STATUS_UNSUCCESSFUL);
                EXPECT_EQ(client.Get(asio::kGetDataMode), asio::kModePcm);
            } else {
                ASSERT_EQ(client.Set(asio::kSetDataMode, asio::kModeDsd), STATUS_SUCCESS);
                asio::ChannelCounts counts{};
                ASSERT_EQ(client.Request(asio::kGetChannelCounts, nullptr, 0, &counts, 16),
                          STATUS_SUCCESS);
                EXPECT_EQ(counts.outputs, 2u);
                for (ULONG rate : {2822400u, 5644800u})
                    EXPECT_EQ(client.Set(asio::kCanSampleRate, rate), STATUS_SUCCESS) << rate;
                // 128 x 44.1 kHz: no setting at 176.4 kHz; 64 x 44.1 kHz + 64: no setting at 44.101
                // kHz; not a whole number of 64-bit samples a second.
                for (ULONG rate : {11289600u, 2822464u, 2822432u})
                    EXPECT_EQ(client.Set(asio::kCanSampleRate, rate), STATUS_UNSUCCESSFUL) << rate;
            }
        }
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

TEST_F(Function20Test, TheClockSourceReadsItsDiscreteRates) {
    ASSERT_EQ(Start20(Shape20([](DescriptorBuilder& b) { Playback20(b); }),
                      [](sim::AudioDevice20& d) {
                          d.SetClockRates(9, {44100, 48000});
                      }),
              STATUS_SUCCESS);
    auto* clock = Unit<CClockSource20>(9);
    ASSERT_NE(clock, nullptr);
    ULONG count = 0;
    EXPECT_EQ(clock->GetRateCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    ULONG rates[5] = {};
    count = 5;
    EXPECT_EQ(clock->GetRates(&count, rates), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(rates, rates + count), (std::vector<ULONG>{44100, 48000}));
    EXPECT_EQ(clock->GetRates(nullptr, rates), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(clock->SetCurrentRate(48000), STATUS_SUCCESS);
    ULONG rate = 0, valid = 9;
    EXPECT_EQ(clock->GetCurrentRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(clock->IsClockValid(&valid), STATUS_SUCCESS);
    EXPECT_EQ(valid, 0u);  // settling
    EXPECT_EQ(clock->SetCurrentRate(32000), STATUS_UNSUCCESSFUL);
    // The clock node passes a rate to the clock source and keeps it when the device took it.
    const auto node = NodesOfType(kNodeClock);
    ASSERT_EQ(node.size(), 1u);
    PVOID face = nullptr;
    ASSERT_EQ(node[0]->QueryInterface(IID_IClockSource, &face), STATUS_SUCCESS);
    auto* clockNode = static_cast<IClockSource*>(face);
    EXPECT_EQ(clockNode->SetCurrentRate(44100), STATUS_SUCCESS);
    EXPECT_EQ(Headset20().ClockRate(9), 44100u);
    EXPECT_EQ(clockNode->SetCurrentRate(96000), STATUS_UNSUCCESSFUL);
    clockNode->GetCurrentRate(&rate);
    EXPECT_EQ(rate, 44100u);
    clockNode->Release();
}

TEST_F(Function20Test, FeatureUnitControlsFollowTheTwoBitBitmaps) {
    ASSERT_EQ(Start20(Shape20([](DescriptorBuilder& b) {
                  b.InputTerminal20(1, USB_AUDIO_TERMINAL_USB_STREAMING, 9, 8, 0x63F)
                      .FeatureUnit20(2, 1,
                                     {USB_AUDIO20_CONTROL_READ(USB_AUDIO_MUTE_CONTROL), 0xC, 0xC,
                                      0xC, 0xC, 0xC, 0xC, 0xC, 0xC})
                      .OutputTerminal20(3, USB_AUDIO_TERMINAL_SPEAKER, 2, 9);
              })),
              STATUS_SUCCESS);
    auto* fu = Unit<CFeatureUnit20>(2);
    ASSERT_NE(fu, nullptr);
    ULONG count = 0;
    EXPECT_EQ(fu->GetChannelCount(kControlMute, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(fu->GetChannelCount(kControlVolume, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(fu->GetChannelCount(kControlBass, &count), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(fu->GetChannelCount(CFeatureUnit20::kVendorVolume, &count),
              STATUS_INVALID_PARAMETER);  // no vendor control map

    TakeRequests();
    // A read-only mute reads but does not write.
    UCHAR mute = 9;
    EXPECT_EQ(fu->GetControl(kControlMute, 0, &mute), STATUS_SUCCESS);
    EXPECT_EQ(fu->SetControl(kControlMute, 0, UCHAR(1)), STATUS_INVALID_PARAMETER);
    // Channel index 1 is logical channel 2; channel index 4 is channel 5, not exchanged.
    EXPECT_EQ(fu->SetControl(kControlVolume, 1, LONG(-10 * 65536)), STATUS_SUCCESS);
    EXPECT_EQ(fu->SetControl(kControlVolume, 4, LONG(-10 * 65536)), STATUS_SUCCESS);
    const auto requests = TakeRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].setup.bmRequestType, 0xA1);
    EXPECT_EQ(requests[0].setup.bRequest, USB_AUDIO20_CUR);
    EXPECT_EQ(requests[0].setup.wValue, 0x0100);
    EXPECT_EQ(requests[1].setup.bmRequestType, 0x21);
    EXPECT_EQ(requests[1].setup.wValue, 0x0202);
    EXPECT_EQ(requests[1].setup.wIndex, 0x0200);
    EXPECT_EQ(requests[1].outData, (std::vector<uint8_t>{0x00, 0xF6}));
    EXPECT_EQ(requests[2].setup.wValue, 0x0205);

    // RANGE: one subrange of words, in 16.16.
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice20&>(d).SetControlRange(2, USB_AUDIO_VOLUME_CONTROL, -12800, 0,
                                                            256);
    });
    LONG maximum = 1, minimum = 1, resolution = 1;
    EXPECT_EQ(fu->GetRange(kControlVolume, &maximum, &minimum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(ULONG(minimum), 0xFFCE0000u);
    EXPECT_EQ(resolution, 0x10000);
    EXPECT_EQ(TakeRequests().at(0).setup.bRequest, USB_AUDIO20_RANGE);

    // A device change of the volume refreshes the volume node and reports it; control 6 has no
    // node.
    ULONG node = 0;
    EXPECT_EQ(fu->ReadStatusChange(kControlVolume, 0, &node), STATUS_SUCCESS);
    EXPECT_EQ(NodesOfType(kNodeVolume).at(0)->GetId(), node);
    EXPECT_EQ(fu->ReadStatusChange(6, 0, &node), STATUS_UNSUCCESSFUL);
}

// A face of an object, with a reference; null when it has none.
template <class T>
T* Referenced(ITopologyElement* Object, REFIID Id) {
    PVOID face = nullptr;
    return Object && NT_SUCCESS(Object->QueryInterface(Id, &face)) ? static_cast<T*>(face)
                                                                   : nullptr;
}

// The maker's vendor control map, read through the memory request: its switch (0x90) becomes a
// write-confirmed switch node, its volume (0x82) the software volume node that the endpoint's
// processing applies to the stream with a gain per channel, 10^(level / 20) of the level it
// holds. The map's length comes first (two bytes at offset 16), then the whole map.
TEST_F(Function20Test, TheVendorControlMapGivesASwitchAndASoftwareVolume) {
    // Master: the switch (vendor control 0x10, bits 30 and 31); channels 1 and 2: the volume
    // (vendor control 2).
    const ULONG kSwitchRw = USB_AUDIO20_CONTROL_RW(0x10);
    const ULONG kMap[] = {kSwitchRw, kVolumeRw, kVolumeRw};
    std::vector<uint8_t> map(18, 0xA5);
    map[16] = uint8_t(18 + sizeof(kMap));
    map[17] = 0;
    for (ULONG bits : kMap)
        for (int b = 0; b < 4; ++b)
            map.push_back(uint8_t(bits >> (8 * b)));
    ASSERT_EQ(Start20(Shape20([](DescriptorBuilder& b) { Playback20(b); }),
                      [&](sim::AudioDevice20& d) { d.SetVendorControlMap(2, map); }),
              STATUS_SUCCESS);
    auto* fu = Unit<CFeatureUnit20>(2);
    ASSERT_NE(fu, nullptr);
    ASSERT_TRUE(fu->HasVendorMap());
    std::vector<std::pair<USHORT, USHORT>> memReads;  // {wValue, wLength}
    machine_->Bus().WithDevice([&](plat::UsbDevice& d) {
        for (const auto& r : static_cast<sim::AudioDevice20&>(d).ControlLog())
            if (r.setup.bRequest == USB_AUDIO20_MEM && r.setup.wIndex == 0x0200)
                memReads.emplace_back(r.setup.wValue, r.setup.wLength);
    });
    EXPECT_EQ(memReads, (std::vector<std::pair<USHORT, USHORT>>{{0x0010, 2}, {0x0000, 30}}));
    ULONG count = 0;
    EXPECT_EQ(fu->GetChannelCount(CFeatureUnit20::kVendorVolume, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(fu->GetChannelCount(CFeatureUnit20::kVendorSwitch, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);

    // The switch goes to the device under its vendor selector, unchanged.
    const auto switches = NodesOfType(kNodeDeviceSwitch);
    ASSERT_EQ(switches.size(), 1u);
    ISwitchNode* vendorSwitch = Referenced<ISwitchNode>(switches[0], IID_ISwitchNode);
    ASSERT_NE(vendorSwitch, nullptr);
    TakeRequests();
    EXPECT_EQ(vendorSwitch->SetValue(0, 1), STATUS_SUCCESS);
    vendorSwitch->Release();
    const auto writes = TakeRequests();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0].setup.bRequest, USB_AUDIO20_CUR);
    EXPECT_EQ(writes[0].setup.wValue, 0x9000);
    EXPECT_EQ(writes[0].outData, std::vector<uint8_t>{1});
    EXPECT_EQ(Headset20().ControlValue(2, 0x90, 0), 1);

    // The software volume: the newest volume node, processing the endpoint's audio with the
    // device's level (-10 dB) at first, then with the one set (-6 dB on channel 2).
    ISoftwareProcessing* processing = nullptr;
    ILevelNode* volume = nullptr;
    for (ITopologyElement* node : NodesOfType(kNodeVolume))
        if (auto* p = Referenced<ISoftwareProcessing>(node, IID_ISoftwareProcessing)) {
            processing = p;
            volume = Referenced<ILevelNode>(node, IID_ILevelNode);
        }
    ASSERT_NE(processing, nullptr);
    ASSERT_NE(volume, nullptr);
    processing->Release();
    auto* endpoint = static_cast<CStreamEngine*>(Endpoint(0));
    ASSERT_NE(endpoint, nullptr);
    endpoint->m_CurrentWaveFormat = sim::WaveFormatOf(2, 48000, 16).WaveFormatExt;
    auto played = [&] {
        std::vector<int16_t> pcm = {16000, 16000, -8000, -8000};
        EXPECT_EQ(endpoint->ProcessBuffer(pcm.data(), ULONG(pcm.size() * 2)), STATUS_SUCCESS);
        return pcm;
    };
    const double kMinus10 = std::pow(10.0, -10.0 / 20), kMinus6 = std::pow(10.0, -6.0 / 20);
    std::vector<int16_t> heard = played();
    EXPECT_NEAR(heard[0], 16000 * kMinus10, 2);
    EXPECT_NEAR(heard[1], 16000 * kMinus10, 2);
    EXPECT_NEAR(heard[2], -8000 * kMinus10, 2);
    TakeRequests();
    EXPECT_EQ(volume->SetLevel(1, -6 * 65536), STATUS_SUCCESS);
    const auto levelWrites = TakeRequests();
    ASSERT_FALSE(levelWrites.empty());
    EXPECT_EQ(levelWrites[0].setup.wValue, 0x8202);
    EXPECT_EQ(levelWrites[0].outData, (std::vector<uint8_t>{0x00, 0xFA}));
    volume->Release();
    heard = played();
    EXPECT_NEAR(heard[0], 16000 * kMinus10, 2);
    EXPECT_NEAR(heard[1], 16000 * kMinus6, 2);
    EXPECT_NEAR(heard[3], -8000 * kMinus6, 2);
}

TEST_F(Function20Test, TerminalsWithoutTheConnectorControlHaveOneTypeAndNoJacks) {
    ASSERT_EQ(
        Start20(Shape20([](DescriptorBuilder& b) { Playback20(b); }),
                [](sim::AudioDevice20& d) {
                    d.DeclareVendorTerminal(
                        3, {{USB_AUDIO_TERMINAL_HEADPHONES, {}}, {USB_AUDIO_TERMINAL_SPEAKER, {}}},
                        0x3);
                }),
        STATUS_SUCCESS);
    EXPECT_EQ(NodesOfType(kNodeOutputTerminal).size(), 1u);
    EXPECT_TRUE(NodesOfType(kNodeProcessing).empty());
    auto* ot = Unit<COutputTerminal20>(3);
    ASSERT_NE(ot, nullptr);
    ULONG count = 9, clock = 0;
    EXPECT_EQ(ot->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    JackRecord records[2];
    EXPECT_EQ(ot->GetJackRecords(sizeof(records), records, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ot->GetClockSourceId(&clock), STATUS_SUCCESS);
    EXPECT_EQ(clock, 9u);
    EXPECT_EQ(ot->GetClockSourceId(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(Function20Test, WithTheConnectorControlAnOutputTerminalTakesItsTypesAndJacks) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    auto* ot = Unit<COutputTerminal20>(hs::kSpeakerTerminal);
    ASSERT_NE(ot, nullptr);
    ULONG count = 0;
    EXPECT_EQ(ot->GetJackCount(&count, 0), STATUS_SUCCESS);
    ASSERT_EQ(count, 1u);
    JackRecord jack{};
    EXPECT_EQ(ot->GetJackRecords(sizeof(jack), &jack, 0), STATUS_SUCCESS);
    EXPECT_EQ(jack.channelMapping, 0xFFu);
    EXPECT_EQ(jack.connected, 1u);
    EXPECT_EQ(jack.presenceDetect, 0u);
    // The microphone's boom: connected while plugged in.
    auto* it = Unit<CInputTerminal20>(hs::kMicrophoneTerminal);
    ASSERT_NE(it, nullptr);
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice20&>(d).PlugJack(hs::kMicrophoneTerminal, 0, false);
    });
    EXPECT_EQ(it->GetJackRecords(sizeof(jack), &jack, 0), STATUS_SUCCESS);
    EXPECT_EQ(jack.connected, 0u);
    EXPECT_EQ(it->ReadStatusChange(3, 0, nullptr), STATUS_UNSUCCESSFUL);
}

// A new output type on a class 2.0 speaker terminal: the endpoint's filter goes, the endpoint
// takes the name of its new kind, and "UpdateMiniportDelay" milliseconds later (at most
// kMaxUpdateMiniportDelayMs, whatever the setting asks) its filter comes back under that name.
TEST_F(Function20Test, ANewOutputTypeBringsTheFilterBackAfterTheSettingsDelay) {
    const sim::Jack cable{0x3, 1, 1, 0, 0, true};
    ASSERT_EQ(Start20(Shape20([](DescriptorBuilder& b) { Playback20(b, kConnector); }),
                      [&](sim::AudioDevice20& d) {
                          d.DeclareVendorTerminal(3,
                                                  {{USB_AUDIO_TERMINAL_SPEAKER, {cable}},
                                                   {USB_AUDIO_TERMINAL_HEADPHONES, {cable}}},
                                                  0x3);
                      }),
              STATUS_SUCCESS);
    const auto choices = NodesOfType(kNodeProcessing);
    ASSERT_EQ(choices.size(), 1u);
    // The node lives as long as the function.
    ITerminalTypeSelector* choice =
        Referenced<ITerminalTypeSelector>(choices[0], IID_ITerminalTypeSelector);
    ASSERT_NE(choice, nullptr);
    choice->Release();
    ASSERT_EQ(References(KSCATEGORY_RENDER), std::vector<std::u16string>{u"SPKOut00Wave"});
    struct Case {
        ULONG delayMs;  // the setting
        ULONG waitMs;   // the wait it gives
        ULONG kind;
        const char16_t* name;  // of its filter
    };
    const Case kCases[] = {
        {250, 250, kKindHeadphones, u"HPOut00Wave"},
        {60000, CUSBAudio20Function::kMaxUpdateMiniportDelayMs, kKindSpeaker, u"SPKOut00Wave"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.delayMs);
        ULONG delay = c.delayMs;
        ASSERT_EQ(AccessSettingsValue(machine_->Fdo(), kSettingsWrite, nullptr,
                                      u"UpdateMiniportDelay", REG_BINARY, &delay, sizeof(delay)),
                  STATUS_SUCCESS);
        // A system thread selects: its wait holds virtual time where a test's own thread in a
        // wait would let it run.
        std::atomic<bool> done{false};
        ktest::SystemThread selecting([&] {
            EXPECT_EQ(choice->SelectKind(c.kind), STATUS_SUCCESS);
            done = true;
        });
        // The filter goes as soon as the device took the type; the selection then waits, from
        // within the last millisecond, in virtual time.
        for (int i = 0; i < 1000 && !machine_->Interfaces(KSCATEGORY_RENDER).empty(); ++i)
            plat::AdvanceTime(1 * kMs);
        EXPECT_TRUE(machine_->Interfaces(KSCATEGORY_RENDER).empty());
        plat::AdvanceTime((c.waitMs - 2) * kMs);
        EXPECT_FALSE(done);
        EXPECT_TRUE(machine_->Interfaces(KSCATEGORY_RENDER).empty());
        plat::AdvanceTime(2 * kMs);
        selecting.Join();
        EXPECT_EQ(References(KSCATEGORY_RENDER), std::vector<std::u16string>{c.name});
    }
}

TEST(InterruptMessage20, OnlyClassCurMessagesOfTheInterfaceAreChanges) {
    struct Case {
        std::vector<UCHAR> bytes;
        bool decoded;
        bool change;
    };
    const Case cases[] = {
        {{0, 1, 0, 2, 0, 5}, true, true},  {{1, 1, 0, 2, 0, 5}, true, false},  // vendor-specific
        {{2, 1, 0, 2, 0, 5}, true, false},                                     // from an endpoint
        {{0, 2, 0, 2, 0, 5}, true, false},                                     // a RANGE change
        {{0, 1, 0, 2, 1, 5}, true, false},                                     // another interface
        {{0, 1, 0, 2, 0}, false, false},   {{0, 1, 0, 2, 0, 5, 0}, false, false},
    };
    for (const Case& c : cases) {
        InterruptMessage20 message{};
        const bool decoded =
            DecodeInterruptMessage20(c.bytes.data(), ULONG(c.bytes.size()), &message);
        EXPECT_EQ(decoded, c.decoded);
        if (decoded) {
            EXPECT_EQ(IsEntityChange20(message, 0), c.change);
            EXPECT_EQ(message.entity, 5);
            EXPECT_EQ(message.selector, 2);
        }
    }
}

class Interrupt20Test : public Function20Test {
protected:
    void SetUp() override {
        Function20Test::SetUp();
        ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
        ASSERT_EQ(Adapter()->RegisterCallback(&Notifications::Record, &seen_, &registration_),
                  STATUS_SUCCESS);
        Settle();
        seen_.Take();
    }
    void TearDown() override {
        if (registration_ && Adapter())
            Adapter()->UnregisterCallback(registration_);
        Function20Test::TearDown();
    }
    void Queue(std::vector<uint8_t> message) {
        machine_->Bus().WithDevice([&](plat::UsbDevice& d) {
            static_cast<sim::AudioDevice20&>(d).QueueStatus(std::move(message));
        });
        Settle();
    }

    Notifications seen_;
    PVOID registration_ = nullptr;
};

// The speaker's cable: its filter goes with it and comes back with it. (The recording has a line
// input beside the microphone, which has no presence detection: it stays.)
TEST_F(Interrupt20Test, AJackUnpluggedAndPluggedInTakesTheFilterAwayAndBack) {
    EXPECT_EQ(Function()->GetDataPipeIndex(), CUSBAudio20Function::kNoDataPipe);
    EXPECT_EQ(machine_->Interfaces(KSCATEGORY_RENDER).size(), 1u);
    auto plug = [&](bool plugged) {
        machine_->Bus().WithDevice([&](plat::UsbDevice& d) {
            static_cast<sim::AudioDevice20&>(d).PlugJack(hs::kSpeakerTerminal, 0, plugged);
        });
        Settle();
    };
    plug(false);
    EXPECT_TRUE(machine_->Interfaces(KSCATEGORY_RENDER).empty());
    EXPECT_EQ(machine_->Interfaces(KSCATEGORY_CAPTURE).size(), 1u);
    plug(true);
    EXPECT_EQ(machine_->Interfaces(KSCATEGORY_RENDER).size(), 1u);
    // The terminal's other controls and messages that are not the function's change nothing:
    // the cable goes back in without its own message, and only those come.
    plug(false);
    machine_->Bus().WithDevice([&](plat::UsbDevice& d) {
        auto& device = static_cast<sim::AudioDevice20&>(d);
        device.PlugJack(hs::kSpeakerTerminal, 0, true);
        while (device.PendingStatus())
            device.InterruptIn(hs::kStatusEndpoint, 6);
        for (const auto& m : std::vector<std::vector<uint8_t>>{
                 {0, 1, 0, 3, 0, hs::kSpeakerTerminal},  // another control
                 {1, 1, 0, 2, 0, hs::kSpeakerTerminal},  // vendor-specific
                 {0, 2, 0, 2, 0, hs::kSpeakerTerminal},  // RANGE
                 {0, 1, 0, 2, 1, hs::kSpeakerTerminal},  // another interface
                 {0, 1, 0, 2, 0, 99},                    // no such entity
                 {0, 1, 0, 2, 0}})                       // cut short
            device.QueueStatus(m);
    });
    Settle();
    Settle();
    EXPECT_TRUE(machine_->Interfaces(KSCATEGORY_RENDER).empty());
    EXPECT_TRUE(Function()->IsInterruptThreadRunning());
    // A well-formed connector message brings it back.
    Queue({0, 1, 0, 2, 0, hs::kSpeakerTerminal});
    EXPECT_EQ(machine_->Interfaces(KSCATEGORY_RENDER).size(), 1u);
}

TEST_F(Interrupt20Test, AVolumeChangedOnTheHeadsetIsReportedWithItsNode) {
    ULONG volumeNode = ULONG(-1), muteNode = ULONG(-1);
    auto* fu = Unit<CFeatureUnit20>(hs::kPlaybackFeatureUnit);
    ASSERT_NE(fu, nullptr);
    for (ULONG i = 0; i < fu->NodeCount(); ++i) {
        if (fu->NodeAt(i)->GetType() == kNodeVolume)
            volumeNode = fu->NodeAt(i)->GetId();
        if (fu->NodeAt(i)->GetType() == kNodeMute)
            muteNode = fu->NodeAt(i)->GetId();
    }
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice20&>(d).ChangeControl(hs::kPlaybackFeatureUnit,
                                                          USB_AUDIO_VOLUME_CONTROL, 1, -30 * 256);
    });
    Settle();
    EXPECT_EQ(seen_.Take(), std::vector<ULONG>{volumeNode});
    // The node took the device's value.
    PVOID face = nullptr;
    ITopologyElement* node = nullptr;
    ASSERT_EQ(Function()->FindNode(volumeNode, &node), STATUS_SUCCESS);
    ASSERT_EQ(node->QueryInterface(IID_ILevelNode, &face), STATUS_SUCCESS);
    LONG level = 0;
    static_cast<ILevelNode*>(face)->GetLevel(0, &level);
    static_cast<ILevelNode*>(face)->Release();
    EXPECT_EQ(level, -30 * 65536);
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice20&>(d).PressButton(sim::AudioDevice10::Button::Mute);
    });
    Settle();
    EXPECT_EQ(seen_.Take(), std::vector<ULONG>{muteNode});
    // A control with no node, and a unit that is not there, are not reported.
    Queue({0, 1, 0, 4, 0, hs::kPlaybackFeatureUnit});
    Queue({0, 1, 0, 2, 0, 99});
    EXPECT_TRUE(seen_.Take().empty());
}

TEST_F(Interrupt20Test, AStalledStatusPipeIsPolledAgainAfterTheNextReturnToFullPower) {
    machine_->Bus().InjectFault({plat::UsbFault::Kind::Stall, hs::kStatusEndpoint, -1, 0, 1});
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice20&>(d).PressButton(sim::AudioDevice10::Button::Mute);
    });
    Settle();
    EXPECT_TRUE(seen_.Take().empty());
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_FALSE(Function()->IsInterruptThreadRunning());
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_TRUE(Function()->IsInterruptThreadRunning());
    // The message the stall held back comes through now.
    Settle();
    EXPECT_EQ(seen_.Take().size(), 1u);
}

}  // namespace
}  // namespace mtest
