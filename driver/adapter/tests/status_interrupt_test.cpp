// The status interrupt of the class 1.0 function on the simulated headset: buttons pressed on the
// headset reach the device's callback object and the topology filter as control changes; a jack
// unplugged and plugged in again takes the endpoint's filter away and brings it back; malformed
// status messages are ignored and the thread goes on; a stalled status pipe ends the thread until
// the next return to full power; devices without a 2-byte interrupt IN pipe run no thread.
#include <mutex>
#include <set>

#include "contract/topology_property_sets.h"
#include "control_changes.h"
#include "driver/adapter/functions/usb_audio10_function.h"
#include "driver/device/nodes/node_interfaces.h"
#include "headset_shapes.h"
#include "platform/ks/ksmedia.h"

namespace mtest {
namespace {

using namespace sim::default_headset;

constexpr ULONGLONG kMs = plat::kTicksPerMs;

// The topology filter opened in the kernel with its control-change event enabled on every node
// that offers it, all signalling one event; closed again when it goes.
struct ControlChangeEvent {
    explicit ControlChangeEvent(sim::Machine& machine) : machine(machine) {
        const std::u16string link = machine.FindInterface(KSCATEGORY_TOPOLOGY, u"GlobalTopo");
        EXPECT_EQ(machine.OpenFilter(link, &filter), STATUS_SUCCESS);
        EXPECT_EQ(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE),
                  STATUS_SUCCESS);
        EXPECT_EQ(ObReferenceObjectByHandle(handle, EVENT_ALL_ACCESS, *ExEventObjectType,
                                            KernelMode, reinterpret_cast<PVOID*>(&event), nullptr),
                  STATUS_SUCCESS);
        KSEVENTDATA data{};
        data.NotificationType = KSEVENTF_EVENT_HANDLE;
        data.EventHandle.Event = handle;
        // The filter has fewer than 32 nodes.
        ULONG enabled = 0;
        for (ULONG node = 0; node < 32; ++node) {
            auto request = plat::KsEventRequest(KSEVENTSETID_AudioControlChange,
                                                KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE, node);
            IO_STATUS_BLOCK io{};
            if (NT_SUCCESS(plat::DeviceIoControlFile(filter, IOCTL_KS_ENABLE_EVENT, request.data(),
                                                     ULONG(request.size()), &data, sizeof(data),
                                                     &io)))
                ++enabled;
        }
        EXPECT_GT(enabled, 0u);
    }
    ~ControlChangeEvent() {
        // Closing the filter drops its events.
        machine.Close(filter);
        ObDereferenceObject(event);
        ZwClose(handle);
    }
    bool Signalled() const { return KeReadStateEvent(event) != 0; }

    sim::Machine& machine;
    PFILE_OBJECT filter = nullptr;
    HANDLE handle = nullptr;
    PKEVENT event = nullptr;
};

class StatusInterruptTest : public ShapedHeadsetTest {
protected:
    void SetUp() override {
        ShapedHeadsetTest::SetUp();
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        Listen();
    }
    void TearDown() override {
        StopListening();
        ShapedHeadsetTest::TearDown();
    }
    void Listen() {
        ASSERT_EQ(Adapter()->RegisterCallback(&Notifications::Record, &seen_, &registration_),
                  STATUS_SUCCESS);
        Settle();
        seen_.Take();  // the refresh of every unit when the thread starts
    }
    void StopListening() {
        if (registration_ && Adapter())
            Adapter()->UnregisterCallback(registration_);
        registration_ = nullptr;
    }
    // Longer than the status endpoint's polling interval (32 ms), so the bus has polled it and
    // the thread has acted on what it got.
    static void Settle() { plat::AdvanceTime(80 * kMs); }

    CUSBAudio10Function* Function() {
        auto* adapter = static_cast<CUSBAdapter*>(Adapter());
        return static_cast<CUSBAudio10Function*>(adapter->GetFunction());
    }
    // The element ids of a unit's nodes.
    std::set<ULONG> NodesOf(UCHAR unit) {
        CUnit* u = nullptr;
        std::set<ULONG> ids;
        if (NT_SUCCESS(Function()->FindUnit(unit, &u)))
            for (ULONG i = 0; i < u->NodeCount(); ++i)
                ids.insert(u->NodeAt(i)->GetId());
        return ids;
    }
    std::set<ULONG> Seen() {
        auto v = seen_.Take();
        return {v.begin(), v.end()};
    }

    Notifications seen_;
    PVOID registration_ = nullptr;
};

TEST_F(StatusInterruptTest, ButtonsOnTheHeadsetAreReportedAsControlChanges) {
    ASSERT_TRUE(Function()->IsInterruptThreadRunning());
    const std::set<ULONG> playback = NodesOf(kPlaybackFeatureUnit);
    const std::set<ULONG> microphone = NodesOf(kMicrophoneFeatureUnit);
    ASSERT_FALSE(playback.empty());
    ASSERT_FALSE(microphone.empty());

    struct Case {
        sim::AudioDevice10::Button button;
        const std::set<ULONG>& nodes;
    };
    for (const Case& c : {Case{sim::AudioDevice10::Button::VolumeUp, playback},
                          Case{sim::AudioDevice10::Button::Mute, playback},
                          Case{sim::AudioDevice10::Button::MicrophoneMute, microphone}}) {
        machine_->Bus().WithDevice(
            [&](plat::UsbDevice& d) { static_cast<sim::AudioDevice10&>(d).PressButton(c.button); });
        Settle();
        EXPECT_EQ(Seen(), c.nodes);
    }
}

TEST_F(StatusInterruptTest, AVolumeChangeOnTheHeadsetSignalsTheTopologyFiltersEvent) {
    ControlChangeEvent change(*machine_);
    Settle();
    EXPECT_FALSE(change.Signalled());

    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PressButton(sim::AudioDevice10::Button::VolumeDown);
    });
    Settle();
    EXPECT_TRUE(change.Signalled());
}

// A level set through the topology filter's private set 3 signals the node's control-change
// event; the same level set through the standard audio set does not.
TEST_F(StatusInterruptTest, ALevelSetThroughThePrivateSetSignalsTheEvent) {
    ControlChangeEvent change(*machine_);
    Settle();
    auto setEveryLevel = [&](const GUID& set, ULONG id) {
        ULONG levels = 0;
        for (ULONG node = 0; node < 32; ++node) {
            const auto request =
                plat::KsChannelPropertyRequest(set, id, KSPROPERTY_TYPE_SET, node, 0);
            LONG level = -6 * 0x10000;
            IO_STATUS_BLOCK io{};
            if (NT_SUCCESS(plat::DeviceIoControlFile(
                    change.filter, IOCTL_KS_PROPERTY, const_cast<uint8_t*>(request.data()),
                    ULONG(request.size()), &level, sizeof(level), &io)))
                ++levels;
        }
        return levels;
    };
    EXPECT_EQ(setEveryLevel(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL), 2u);
    Settle();
    EXPECT_FALSE(change.Signalled());
    EXPECT_EQ(setEveryLevel(TopologyPropertySet, kTopologyLevelWithEvent), 2u);
    EXPECT_TRUE(change.Signalled());
}

TEST_F(StatusInterruptTest, UnpluggingTheMicrophoneRemovesItsFilterAndPluggingItBringsItBack) {
    // The microphone's filters are whatever the start registered for it; they must all go and
    // all come back.
    const std::vector<std::u16string> capture = References(KSCATEGORY_CAPTURE);
    const std::vector<std::u16string> render = References(KSCATEGORY_RENDER);
    ASSERT_FALSE(capture.empty());
    for (const auto& name : capture)
        EXPECT_EQ(name.rfind(u"MicIn00", 0), 0u);
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PlugJack(kMicrophoneTerminal, 0, false);
    });
    Settle();
    EXPECT_TRUE(References(KSCATEGORY_CAPTURE).empty());
    EXPECT_EQ(References(KSCATEGORY_RENDER), render);

    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PlugJack(kMicrophoneTerminal, 0, true);
    });
    Settle();
    EXPECT_EQ(References(KSCATEGORY_CAPTURE), capture);
    // A terminal's change re-registers endpoints; it is not a control change.
    EXPECT_TRUE(Seen().empty());
}

TEST_F(StatusInterruptTest, MalformedStatusMessagesAreIgnoredAndTheThreadGoesOn) {
    const std::vector<std::vector<uint8_t>> messages = {
        {},                                     // empty
        {0x80},                                 // short
        {0x80, kPlaybackFeatureUnit, 0, 0, 0},  // long
        {0x80, 0x63},                           // a unit the headset does not have
        {0x81, kPlaybackFeatureUnit},           // from an AudioStreaming interface
        {0x82, kPlaybackFeatureUnit},           // from an endpoint
    };
    for (const auto& m : messages) {
        machine_->Bus().WithDevice(
            [&](plat::UsbDevice& d) { static_cast<sim::AudioDevice10&>(d).QueueStatus(m); });
        Settle();
        EXPECT_TRUE(Seen().empty()) << m.size() << " bytes";
    }
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).QueueStatus({0x00, kMicrophoneFeatureUnit});
    });
    Settle();
    EXPECT_EQ(Seen(), NodesOf(kMicrophoneFeatureUnit));
}

TEST_F(StatusInterruptTest, AStalledStatusPipeIsPolledAgainAfterTheNextReturnToFullPower) {
    machine_->Bus().InjectFault({plat::UsbFault::Kind::Stall, kStatusEndpoint, -1, 0, 1});
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PressButton(sim::AudioDevice10::Button::Mute);
    });
    Settle();
    EXPECT_TRUE(Seen().empty());

    // Leaving D0 stops a thread that has already ended at once; D0 starts a new one, whose first
    // act is to have every unit read its state.
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_FALSE(Function()->IsInterruptThreadRunning());
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_TRUE(Function()->IsInterruptThreadRunning());
    Settle();
    EXPECT_TRUE(Seen().count(*NodesOf(kPlaybackFeatureUnit).begin()));
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PressButton(sim::AudioDevice10::Button::MicrophoneMute);
    });
    Settle();
    EXPECT_EQ(Seen(), NodesOf(kMicrophoneFeatureUnit));
}

TEST_F(StatusInterruptTest, TheThreadEndsWithTheDevice) {
    StopListening();
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    // The fixture's leak check shows the thread gave back its request and buffers.
}

using StatusPipeShapeTest = ShapedHeadsetTest;

TEST_F(StatusPipeShapeTest, OnlyATwoByteInterruptInPipeGetsAThread) {
    struct Case {
        const char* name;
        std::function<void(sim::DescriptorBuilder&)> endpoint;
        bool thread;
    };
    const Case cases[] = {
        {"none", [](sim::DescriptorBuilder&) {}, false},
        {"2-byte interrupt IN",
         [](sim::DescriptorBuilder& b) {
             b.AudioEndpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 2, 32);
         },
         true},
        {"6-byte interrupt IN",
         [](sim::DescriptorBuilder& b) {
             b.AudioEndpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 6, 32);
         },
         false},
        {"bulk IN",
         [](sim::DescriptorBuilder& b) { b.AudioEndpoint(0x81, USB_ENDPOINT_TYPE_BULK, 2, 0); },
         false},
    };
    for (const auto& c : cases) {
        const Units units = [&](sim::DescriptorBuilder& b) {
            PlaybackPath(b);
            c.endpoint(b);
        };
        ASSERT_EQ(Start(Shape(units, {kPlayback})), STATUS_SUCCESS) << c.name;
        auto* adapter = static_cast<CUSBAdapter*>(Adapter());
        auto* function = static_cast<CUSBAudio10Function*>(adapter->GetFunction());
        EXPECT_EQ(function->IsInterruptThreadRunning(), c.thread) << c.name;
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace mtest
