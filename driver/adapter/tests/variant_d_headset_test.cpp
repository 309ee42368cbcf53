// A headset with the maker's variant D chip through the driver's own start path: the function
// reads its switches, cuts the chip's configuration down, builds the chip's units and writes its
// HID control registers (a reset pulse, then the cache replayed); the speaker terminal routes the
// chip's output, the playback mute drives the LED, and on the device that has it the hardware
// switch, polled every 50 ms and debounced over 30 polls, forces the line monitor's mute and sets
// the render mode. Register writes from several threads keep each other's bits.
#include "machine_fixture.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "driver/adapter/functions/usb_audio10_function_d.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/settings_store.h"
#include "driver/streaming/usb_stream10_render_spdif.h"
#include "platform/kernel/clock.h"
#include "sim/headset/variant_d_headset.h"

namespace mtest {
namespace {

namespace vd = sim::variant_d_headset;
using Writes = std::vector<std::pair<UCHAR, USHORT>>;
constexpr ULONGLONG kMs = 10000;

class VariantDTest : public MachineTest {
protected:
    CUSBAudio10FunctionD* Function() {
        auto* adapter = static_cast<CUSBAdapter*>(Adapter());
        IAudioHal* hal = adapter ? adapter->GetFunction() : nullptr;
        return hal ? static_cast<CUSBAudio10FunctionD*>(static_cast<CUSBAudio10Function*>(hal))
                   : nullptr;
    }
    template <class Action>
    void WithChip(Action action) {
        machine_->Bus().WithDevice(
            [&](plat::UsbDevice& device) { action(static_cast<sim::VariantDDevice&>(device)); });
    }
    Writes TakeWrites() {
        Writes writes;
        WithChip([&](sim::VariantDDevice& chip) {
            writes = chip.RegisterWrites();
            chip.ClearRegisterWrites();
        });
        return writes;
    }
    USHORT ChipRegister(size_t index) {
        USHORT value = 0;
        WithChip([&](sim::VariantDDevice& chip) { value = chip.Register(index); });
        return value;
    }
    std::optional<LONG> Control(UCHAR unit, UCHAR selector, UCHAR channel) {
        std::optional<LONG> value;
        WithChip(
            [&](sim::VariantDDevice& chip) { value = chip.ControlValue(unit, selector, channel); });
        return value;
    }
    void SetSetting(PCWSTR name, ULONG value) {
        ASSERT_EQ(AccessSettingsValue(machine_->Fdo(), kSettingsWrite, nullptr, name, REG_BINARY,
                                      &value, sizeof(value)),
                  STATUS_SUCCESS);
    }
    // The node of a type belonging to a unit (lent).
    ITopologyElement* NodeOf(UCHAR unitId, ULONG type) {
        CUnit* unit = nullptr;
        if (!Function() || !NT_SUCCESS(Function()->FindUnit(unitId, &unit)))
            return nullptr;
        for (ULONG i = 0; i < unit->NodeCount(); ++i)
            if (unit->NodeAt(i)->GetType() == type)
                return unit->NodeAt(i);
        return nullptr;
    }
    template <class T>
    T* Face(ITopologyElement* node, REFIID id) {
        PVOID face = nullptr;
        if (!node || !NT_SUCCESS(node->QueryInterface(id, &face)))
            return nullptr;
        static_cast<PUNKNOWN>(face)->Release();
        return static_cast<T*>(face);
    }
};

TEST_F(VariantDTest, TheChipStartsAndItsRegistersAreRoutedResetAndReplayed) {
    ASSERT_EQ(machine_->Plug(sim::MakeVariantDHeadset()), STATUS_SUCCESS);
    ASSERT_NE(Function(), nullptr);
    EXPECT_EQ(EndpointNames().size(), 2u);
    EXPECT_EQ(References(KSCATEGORY_RENDER).size(), 1u);
    EXPECT_EQ(References(KSCATEGORY_CAPTURE).size(), 1u);
    // The speakers are routed while the terminal is parsed, then the output stage is reset
    // (register 5's bits 12 and 13 pulsed) and every owned register written again.
    // Last the node states are restored, the output selection among them.
    const Writes kStart = {{2, 0xE000}, {1, 0x3002}, {0, 0x2004}, {5, 0x0000}, {5, 0x3000},
                           {0, 0x2004}, {1, 0x3002}, {2, 0xE000}, {3, 0x143F}, {4, 0x0000},
                           {2, 0xE000}, {1, 0x3002}, {0, 0x2004}};
    EXPECT_EQ(TakeWrites(), kStart);
    // A masked write takes the other bits from the cache.
    ASSERT_EQ(Function()->WriteHidControl(2, 0x1234, 0x00FF), STATUS_SUCCESS);
    EXPECT_EQ(ChipRegister(2), 0xE034);
    EXPECT_EQ(Function()->WriteHidControl(6, 0, 0xFFFF), STATUS_UNSUCCESSFUL);
    // The default switches: no stereo-mix recording, the three others, the whole playback.
    EXPECT_EQ(Function()->Switch(kDisableStereoMixRecUnit), 1);
    EXPECT_EQ(Function()->Switch(kDisable8ChOutSupported), 0);
    DeviceFeatureInfo info{};
    ASSERT_EQ(Adapter()->GetDeviceInfo(0, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.featureMask, 0x3FE00Fu);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

TEST_F(VariantDTest, TheSpeakerTerminalRoutesTheChipsOutput) {
    ASSERT_EQ(machine_->Plug(sim::MakeVariantDHeadset()), STATUS_SUCCESS);
    auto* choice = Face<ITerminalTypeSelector>(NodeOf(vd::kSpeakerTerminal, kNodeProcessing),
                                               IID_ITerminalTypeSelector);
    ASSERT_NE(choice, nullptr);
    struct Route {
        ULONG kind;
        USHORT register2, register1Bit1, register0Bit15;
    };
    const Route kRoutes[] = {
        {kKindHeadphones, 0xFFE0, 0x2, 0},
        {kKindSpdif, 0xE7F8, 0, 0x8000},
        {kKindSpeaker, 0xE000, 0x2, 0},
    };
    for (const Route& r : kRoutes) {
        ASSERT_EQ(choice->SelectKind(r.kind), STATUS_SUCCESS) << r.kind;
        EXPECT_EQ(ChipRegister(2), r.register2) << r.kind;
        EXPECT_EQ(ChipRegister(1) & 0x2, r.register1Bit1) << r.kind;
        EXPECT_EQ(ChipRegister(0) & 0x8000, r.register0Bit15) << r.kind;
    }
    // Without headphones offered, the choice is refused and the chip left as it was.
    SetSetting(u"SupportHPOut", 0);
    ASSERT_EQ(machine_->StopAndStart(), STATUS_SUCCESS);
    choice = Face<ITerminalTypeSelector>(NodeOf(vd::kSpeakerTerminal, kNodeProcessing),
                                         IID_ITerminalTypeSelector);
    ASSERT_NE(choice, nullptr);
    const USHORT before[3] = {ChipRegister(0), ChipRegister(1), ChipRegister(2)};
    EXPECT_EQ(choice->SelectKind(kKindHeadphones), STATUS_UNSUCCESSFUL);
    for (size_t r = 0; r < 3; ++r)
        EXPECT_EQ(ChipRegister(r), before[r]) << r;
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// What an endpoint reports: its name, its kind and whether its wave filter is registered.
struct EndpointReport {
    std::u16string name;
    ULONG kind;
    bool registered;
    bool operator==(const EndpointReport&) const = default;
};
void PrintTo(const EndpointReport& r, std::ostream* out) {
    *out << std::string(r.name.begin(), r.name.end()) << " kind " << r.kind
         << (r.registered ? " registered" : " not registered");
}

// A new output selection is taken through the speaker terminal as a jack change: the render
// endpoint is renamed for its kind and every endpoint registers again by what its terminals
// report, so an endpoint whose filter had gone while its jack stays connected comes back too.
TEST_F(VariantDTest, AnOutputSelectionReregistersEveryEndpointByItsJacks) {
    ASSERT_EQ(machine_->Plug(sim::MakeVariantDHeadset()), STATUS_SUCCESS);
    auto* choice = Face<ITerminalTypeSelector>(NodeOf(vd::kSpeakerTerminal, kNodeProcessing),
                                               IID_ITerminalTypeSelector);
    ASSERT_NE(choice, nullptr);
    using Report = EndpointReport;
    auto reports = [&] {
        std::vector<Report> out;
        const std::vector<std::u16string> render = References(KSCATEGORY_RENDER);
        const std::vector<std::u16string> capture = References(KSCATEGORY_CAPTURE);
        for (ULONG i = 0; i < Function()->GetEndpointCount(); ++i) {
            IStreamEngine* endpoint = nullptr;
            WCHAR name[kEndpointNameBuffer] = {};
            if (!NT_SUCCESS(Function()->GetEndpoint(i, &endpoint)) ||
                !NT_SUCCESS(endpoint->GetName(name)))
                continue;
            const auto& interfaces = endpoint->IsCapture() ? capture : render;
            // A wave filter's reference string is the endpoint's name and "Wave".
            const std::u16string reference = std::u16string(name) + u"Wave";
            out.push_back(
                {name, endpoint->GetEndpointKind(),
                 std::find(interfaces.begin(), interfaces.end(), reference) != interfaces.end()});
        }
        return out;
    };
    auto dropCapture = [&] {
        for (ULONG i = 0; i < Function()->GetEndpointCount(); ++i) {
            IStreamEngine* endpoint = nullptr;
            if (NT_SUCCESS(Function()->GetEndpoint(i, &endpoint)) && endpoint->IsCapture()) {
                ASSERT_EQ(endpoint->UnregisterSubdevice(machine_->Fdo()), STATUS_SUCCESS);
            }
        }
    };
    const std::vector<Report> kStart = {{u"SPKOut00", kKindSpeaker, true},
                                        {u"RecIn00", kKindRecording, true}};
    ASSERT_EQ(reports(), kStart);
    const std::pair<ULONG, std::u16string> kSelections[] = {
        {kKindHeadphones, u"HPOut00"}, {kKindSpdif, u"SPDIFOut00"}, {kKindSpeaker, u"SPKOut00"}};
    for (const auto& [kind, name] : kSelections) {
        SCOPED_TRACE(kind);
        dropCapture();
        ASSERT_FALSE(reports()[1].registered);
        ASSERT_EQ(choice->SelectKind(kind), STATUS_SUCCESS);
        const std::vector<Report> expected = {{name, kind, true}, kStart[1]};
        EXPECT_EQ(reports(), expected);
    }
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

TEST_F(VariantDTest, ThePlaybackMuteDrivesTheLed) {
    ASSERT_EQ(machine_->Plug(sim::MakeVariantDHeadset()), STATUS_SUCCESS);
    struct Case {
        ULONG need, reverse;
        USHORT muted, unmuted;  // register 1 bits 4 and 5; 0: not written
    };
    const Case kCases[] = {{1, 0, 0x30, 0x10}, {1, 1, 0x10, 0x30}, {0, 0, 0, 0}};
    for (const Case& c : kCases) {
        SetSetting(u"NeedMuteLED", c.need);
        SetSetting(u"ReverseMuteLED", c.reverse);
        ASSERT_EQ(machine_->StopAndStart(), STATUS_SUCCESS);
        auto* mute = Face<ISwitchNode>(NodeOf(vd::kPlaybackUnit, kNodeMute), IID_ISwitchNode);
        ASSERT_NE(mute, nullptr);
        for (const auto& [value, led] : {std::pair{UCHAR(1), c.muted}, {UCHAR(0), c.unmuted}}) {
            TakeWrites();
            ASSERT_EQ(mute->SetValue(0, value), STATUS_SUCCESS);
            const Writes writes = TakeWrites();
            if (led == 0) {
                EXPECT_TRUE(writes.empty()) << c.need;
            } else {
                ASSERT_EQ(writes.size(), 1u) << c.need << c.reverse;
                EXPECT_EQ(writes[0].first, 1);
                EXPECT_EQ(writes[0].second & 0x30, led) << c.reverse << " " << int(value);
                // The other bits of the register stay.
                EXPECT_EQ(writes[0].second & ~0x30, 0x3002 & ~0x30);
            }
        }
    }
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// The device whose maker wired the switch: its line monitor's mute is forced while the switch
// is released and playback runs as it is; pressed for 30 polls, playback is silenced; a flicker
// from the released state plays at a quarter until it settles.
TEST_F(VariantDTest, TheDebouncedSwitchForcesTheMonitorMuteAndSetsTheRenderMode) {
    sim::DeviceDescriptors d = sim::VariantDHeadsetDescriptors().Device(0x2E7A, 0x0D01).Build();
    ASSERT_EQ(machine_->Plug(std::make_unique<sim::VariantDDevice>(d, true)), STATUS_SUCCESS);
    CUSBAudio10FunctionD* function = Function();
    ASSERT_NE(function, nullptr);
    ASSERT_TRUE(function->IsPollRunning());
    // The device's own register 1 and record.
    EXPECT_EQ(function->Register(1).value & 0xFFCF, 0x3002 & 0xFFCF);
    plat::AdvanceTime(10 * kMs);
    EXPECT_EQ(Control(vd::kLineMonitorUnit, USB_AUDIO_MUTE_CONTROL, 0), 1);
    EXPECT_EQ(function->RenderMode(), 0u);

    struct Step {
        bool pressed;
        ULONG polls;
        ULONG mode;
        LONG monitorMute;
    };
    const Step kSteps[] = {
        {true, 1, 1, 0},    // the first pressed poll: mixed, from the released state
        {true, 28, 1, 0},   // 29 pressed polls are not yet 30
        {true, 1, 2, 0},    // the 30th: silenced
        {false, 29, 2, 0},  // released again: the silence holds until 30 agree
        {false, 1, 0, 1},   // then playback runs and the monitor is forced off again
    };
    for (const Step& s : kSteps) {
        WithChip([&](sim::VariantDDevice& chip) { chip.PressSwitch(s.pressed); });
        size_t before = 0;
        WithChip([&](sim::VariantDDevice& chip) { before = chip.SwitchReports(); });
        plat::AdvanceTime(s.polls * 50 * kMs);
        size_t after = 0;
        WithChip([&](sim::VariantDDevice& chip) { after = chip.SwitchReports(); });
        EXPECT_EQ(after - before, s.polls);
        EXPECT_EQ(function->RenderMode(), s.mode) << s.pressed << " " << s.polls;
        EXPECT_EQ(Control(vd::kLineMonitorUnit, USB_AUDIO_MUTE_CONTROL, 0), s.monitorMute)
            << s.pressed << " " << s.polls;
    }
    // A switch that stops answering ends the poll; the next start of the device polls again.
    WithChip([&](sim::VariantDDevice& chip) { chip.FailSwitchReports(true); });
    plat::AdvanceTime(100 * kMs);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// The chip's render endpoint: its formats follow the output chosen on the speaker terminal, and
// every open of its stream tells the chip the S/PDIF rate and whether the data is PCM.
class VariantDSpdifTest : public VariantDTest {
protected:
    CUSBStream* RenderStream() {
        for (ULONG i = 0; Function() && i < Function()->GetEndpointCount(); ++i) {
            IStreamEngine* endpoint = nullptr;
            if (NT_SUCCESS(Function()->GetEndpoint(i, &endpoint)) && !endpoint->IsCapture())
                return static_cast<CUSBStream*>(static_cast<CStreamEngine*>(endpoint));
        }
        return nullptr;
    }
    NTSTATUS Choose(ULONG kind) {
        auto* choice = Face<ITerminalTypeSelector>(NodeOf(vd::kSpeakerTerminal, kNodeProcessing),
                                                   IID_ITerminalTypeSelector);
        return choice ? choice->SelectKind(kind) : STATUS_NOT_FOUND;
    }
    // {rate, alternate setting} of every format of the render endpoint with a tag.
    std::vector<std::pair<ULONG, ULONG>> FormatsOf(USHORT tag, ULONG channels = 2) {
        std::vector<std::pair<ULONG, ULONG>> found;
        CUSBStream* stream = RenderStream();
        for (ULONG i = 0; stream && i < stream->GetFormatCount(); ++i) {
            WAVEFORMATEXTENSIBLE f{};
            if (!NT_SUCCESS(stream->GetFormat(i, &f)) || SampleTypeOf(&f) != tag ||
                f.Format.nChannels != channels)
                continue;
            ULONG alternate = 0;
            stream->FindAlternateSetting(&f.Format, &alternate);
            found.emplace_back(f.Format.nSamplesPerSec, alternate);
        }
        return found;
    }
    // The endpoint's own entry of a stereo format.
    std::optional<WAVEFORMATEXTENSIBLE> Entry(USHORT tag, ULONG rate) {
        CUSBStream* stream = RenderStream();
        for (ULONG i = 0; stream && i < stream->GetFormatCount(); ++i) {
            WAVEFORMATEXTENSIBLE f{};
            if (NT_SUCCESS(stream->GetFormat(i, &f)) && SampleTypeOf(&f) == tag &&
                f.Format.nChannels == 2 && f.Format.nSamplesPerSec == rate)
                return f;
        }
        return std::nullopt;
    }
    static VOID IgnoreNotification(PVOID, PVOID, PVOID) {}
};

TEST_F(VariantDSpdifTest, TheFormatListsFollowTheChosenOutput) {
    ASSERT_EQ(machine_->Plug(sim::MakeVariantDHeadset()), STATUS_SUCCESS);
    using Formats = std::vector<std::pair<ULONG, ULONG>>;
    struct Case {
        ULONG kind;
        Formats ac3;    // {rate, alternate setting}
        Formats pcm96;  // stereo 96 kHz PCM
    };
    // Speakers offer neither; headphones 96 kHz PCM on setting 5; S/PDIF AC-3 at 44.1 and 48 kHz
    // on the stereo setting and at 96 kHz on setting 5, and 96 kHz PCM there too. Going back
    // removes what the other output added.
    const Case kCases[] = {
        {kKindSpeaker, {}, {}},
        {kKindHeadphones, {}, {{96000, 5}}},
        {kKindSpdif, {{44100, 2}, {48000, 2}, {96000, 5}}, {{96000, 5}}},
        {kKindHeadphones, {}, {{96000, 5}}},
        {kKindSpeaker, {}, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(Choose(c.kind), STATUS_SUCCESS);
        ASSERT_NE(RenderStream(), nullptr);
        EXPECT_EQ(RenderStream()->GetEndpointKind(), c.kind);
        EXPECT_EQ(FormatsOf(0x0092), c.ac3);
        Formats pcm96;
        for (const auto& f : FormatsOf(WAVE_FORMAT_PCM))
            if (f.first == 96000)
                pcm96.push_back(f);
        EXPECT_EQ(pcm96, c.pcm96);
        // The PCM the chip's descriptors list stays: stereo at 32, 44.1 and 48 kHz.
        EXPECT_TRUE(Entry(WAVE_FORMAT_PCM, 32000).has_value());
    }
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// Opening the stream for AC-3 at 48 kHz sets the rate code (0x2000 under 0x7000) and then the
// non-PCM mode (2 under 0x0002) of register 0; PCM at 32 kHz, a rate without a code, only the
// PCM mode. The chip receives exactly these reports, with register 0's other bits kept.
TEST_F(VariantDSpdifTest, EachOpenTellsTheChipItsRateAndMode) {
    ASSERT_EQ(machine_->Plug(sim::MakeVariantDHeadset()), STATUS_SUCCESS);
    ASSERT_EQ(Choose(kKindSpdif), STATUS_SUCCESS);
    const USHORT routed = ChipRegister(0);
    EXPECT_EQ(routed & 0x8000, 0x8000);
    struct Case {
        const char* name;
        USHORT tag;
        ULONG rate;
        Writes writes;
    };
    const USHORT ac3Rate = USHORT((routed & ~0x7000) | 0x2000);
    const Case kCases[] = {
        {"AC-3 at 48 kHz", 0x0092, 48000, {{0, ac3Rate}, {0, USHORT(ac3Rate | 0x2)}}},
        {"PCM at 32 kHz", WAVE_FORMAT_PCM, 32000, {{0, ac3Rate}}},
    };
    CUSBStream* stream = RenderStream();
    ASSERT_NE(stream, nullptr);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::optional<WAVEFORMATEXTENSIBLE> format = Entry(c.tag, c.rate);
        ASSERT_TRUE(format.has_value());
        TakeWrites();
        CUsbStreamClient* record = nullptr;
        ASSERT_EQ(stream->RegisterClient(kClientIdPassThrough, &*format, 5, 3, IgnoreNotification,
                                         nullptr, &record),
                  STATUS_SUCCESS);
        ULONG period = 5, frame = 0;
        EXPECT_EQ(stream->PrepareClient(record->ClientHandle, &period, &frame), STATUS_SUCCESS);
        EXPECT_EQ(TakeWrites(), c.writes);
        EXPECT_EQ(stream->ReleaseClient(record->ClientHandle), STATUS_SUCCESS);
        EXPECT_EQ(stream->UnregisterClient(record->ClientHandle), STATUS_SUCCESS);
    }
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// Writers of different bits of one register from several threads at once: none loses the
// other's bits (each write reads the cache and writes the chip under one lock).
TEST_F(VariantDTest, ConcurrentRegisterWritesKeepEachOthersBits) {
    ASSERT_EQ(machine_->Plug(sim::MakeVariantDHeadset()), STATUS_SUCCESS);
    CUSBAudio10FunctionD* function = Function();
    ASSERT_NE(function, nullptr);
    ASSERT_EQ(function->WriteHidControl(3, 0x0000, 0xFFFF), STATUS_SUCCESS);
    constexpr int kRounds = 40;
    auto writer = [&](USHORT bit) {
        for (int i = 0; i < kRounds; ++i)
            function->WriteHidControl(3, (i % 2) ? bit : 0, bit);
        function->WriteHidControl(3, bit, bit);
    };
    std::thread first(writer, USHORT(0x0001));
    std::thread second(writer, USHORT(0x0100));
    first.join();
    second.join();
    EXPECT_EQ(function->Register(3).value, 0x0101);
    EXPECT_EQ(ChipRegister(3), 0x0101);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// The switch poll runs on its own thread while property requests write the registers and the
// line monitor's mute from another: every write keeps the others' bits, the poll still settles
// the render mode, and the monitor's mute is what the force and the last request make of it.
// (Run under ThreadSanitizer by make test-tsan.)
TEST_F(VariantDTest, RegisterWritesAndMutesAgainstTheSwitchPoll) {
    sim::DeviceDescriptors d = sim::VariantDHeadsetDescriptors().Device(0x2E7A, 0x0D01).Build();
    ASSERT_EQ(machine_->Plug(std::make_unique<sim::VariantDDevice>(d, true)), STATUS_SUCCESS);
    CUSBAudio10FunctionD* function = Function();
    ASSERT_NE(function, nullptr);
    ASSERT_TRUE(function->IsPollRunning());
    auto* monitorMute = Face<ISwitchNode>(NodeOf(vd::kLineMonitorUnit, kNodeMute), IID_ISwitchNode);
    ASSERT_NE(monitorMute, nullptr);
    ASSERT_EQ(function->WriteHidControl(3, 0x0000, 0xFFFF), STATUS_SUCCESS);
    std::atomic<bool> done{false};
    std::thread requests([&] {
        for (int i = 0; !done.load() || i < 40; ++i) {
            function->WriteHidControl(3, (i % 2) ? 0x0010 : 0, 0x0010);
            function->WriteHidControl(4, USHORT(i), 0x00FF);
            monitorMute->SetValue(0, UCHAR(i % 2));
        }
        function->WriteHidControl(3, 0x0010, 0x0010);
        monitorMute->SetValue(0, 0);
    });
    // The switch flickers, then stays pressed for well over 30 polls.
    for (int i = 0; i < 10; ++i) {
        WithChip([&](sim::VariantDDevice& chip) { chip.PressSwitch(i % 2 == 0); });
        plat::AdvanceTime(50 * kMs);
    }
    WithChip([&](sim::VariantDDevice& chip) { chip.PressSwitch(true); });
    plat::AdvanceTime(40 * 50 * kMs);
    done.store(true);
    requests.join();
    function->WriteHidControl(3, 0x0100, 0x0100);
    EXPECT_EQ(function->Register(3).value, 0x0110);
    EXPECT_EQ(ChipRegister(3), 0x0110);
    EXPECT_EQ(function->RenderMode(), 2u);
    // Pressed: the force is released, so the monitor's mute is the last one asked for.
    EXPECT_EQ(Control(vd::kLineMonitorUnit, USB_AUDIO_MUTE_CONTROL, 0), 0);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace mtest
