// A jack on the headset as a program of the machine's user mode sees it through the
// configuration library: the boom microphone unplugged and plugged in again goes from the
// headset's status interrupt endpoint through the driver, which takes the microphone's endpoint
// away and registers it again, to the plug-and-play manager's interface notifications and the
// gateway's socket, and reaches vornaLib's callback as device removal and arrival; the endpoint
// list the library makes after each is the driver's. A volume changed on the headset itself is
// reported as a volume event, and the library reads the new value.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract/device_interface_classes.h"
#include "outside/vornalib/vorna_lib.h"
#include "platform/kernel/clock.h"
#include "platform/ks/ksmedia.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/headset20.h"
#include "sim/machine/gateway_server.h"
#include "sim/testing/served_machine_test.h"

namespace {

namespace hs = sim::default_headset;

// The events the library raised.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, int>> seen;

    static void Callback(void* context, void*, int type, int kind) {
        auto* self = static_cast<Events*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->seen.emplace_back(type, kind);
        self->changed.notify_all();
    }
    size_t CountLocked(int type, int kind) const {
        size_t n = 0;
        for (const auto& e : seen)
            n += e.first == type && e.second == kind;
        return n;
    }
    size_t Count(int type, int kind) {
        std::lock_guard<std::mutex> guard(lock);
        return CountLocked(type, kind);
    }
    // Bounded only so that a lost event fails instead of hanging.
    bool WaitFor(int type, int kind, size_t count = 1) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30),
                                [&] { return CountLocked(type, kind) >= count; });
    }
    std::vector<std::pair<int, int>> Take() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(seen, {});
    }
};

// One endpoint as the library lists it, without its key (the library's own).
struct Listed {
    uint32_t endpointType;
    uint32_t dataFlow;
    uint32_t state;
    std::u16string displayName;
    bool operator==(const Listed&) const = default;
};

class JackEventsTest : public stest::ServedMachineTest {
protected:
    JackEventsTest() : ServedMachineTest("jack-events", VORNA_LIB_MODULE) {}
    void SetUp() override {
        ServedMachineTest::SetUp();
        if (HasFatalFailure())
            return;
        init_ = Take<PFN_VornaLibInitWithGUID>("VornaLibInitWithGUID");
        uninit_ = Take<PFN_VornaLibUnInit>("VornaLibUnInit");
        createDeviceList_ = Take<PFN_CreateDeviceList>("CreateDeviceList");
        getDeviceCount_ = Take<PFN_GetDeviceCount>("GetDeviceCount");
        getDeviceById_ = Take<PFN_GetDeviceById>("GetDeviceById");
        propertyControl_ = Take<PFN_PropertyControl>("PropertyControl");
        const auto registerCallback =
            Take<PFN_RegisterCallbackFunction>("RegisterCallbackFunction");
        ASSERT_TRUE(init_ && uninit_ && createDeviceList_ && getDeviceCount_ && getDeviceById_ &&
                    propertyControl_ && registerCallback);
        ASSERT_EQ(registerCallback(&Events::Callback, &events_), kVornaOk);
        ASSERT_EQ(init_(&GUID_EnumPrivateInterface), kVornaOk);
        ASSERT_EQ(createDeviceList_(), kVornaOk);
    }
    // The status thread's first pass over every unit is over before the library listens.
    void BeforeServing() override { plat::AdvanceTime(80 * plat::kTicksPerMs); }
    void CloseLibrary() override {
        if (uninit_)
            uninit_();
    }
    std::vector<std::pair<DeviceIdentity, Listed>> Endpoints(uint32_t flow) {
        uint32_t count = 0;
        EXPECT_EQ(getDeviceCount_(flow, &count), kVornaOk);
        std::vector<std::pair<DeviceIdentity, Listed>> list;
        for (uint32_t i = 0; i < count; ++i) {
            VornaDeviceEntry entry{};
            EXPECT_EQ(getDeviceById_(flow, i, &entry), kVornaOk);
            list.push_back({entry.identity,
                            {entry.identity.endpointType, entry.identity.dataFlow,
                             entry.identity.state, entry.displayName}});
        }
        return list;
    }
    static std::vector<Listed> Kinds(const std::vector<std::pair<DeviceIdentity, Listed>>& list) {
        std::vector<Listed> kinds;
        for (const auto& e : list)
            kinds.push_back(e.second);
        return kinds;
    }
    // The library's reading of a property as a number (its answers are decimal text).
    double Number(DeviceIdentity id, const char16_t* name, int32_t channel) {
        std::vector<uint8_t> value(kVornaBufferBytes), parameter(kVornaBufferBytes);
        std::memcpy(parameter.data(), &channel, sizeof(channel));
        void* v = value.data();
        void* p = parameter.data();
        EXPECT_EQ(propertyControl_(&id, name, &v, &p, 0), kVornaOk);
        std::string narrow;
        for (const char16_t* c = reinterpret_cast<const char16_t*>(value.data()); *c; ++c)
            narrow += char(*c);
        return std::strtod(narrow.c_str(), nullptr);
    }
    // A volume changed on the headset (its words are 1/256 dB; the library reads decibels).
    struct VolumeChange {
        const char* what;
        uint32_t flow;
        UCHAR unit;
        UCHAR channel;
        LONG value;
        int event;
    };
    // The change raises its event and the library reads the new value.
    void CheckVolumeChange(const VolumeChange& c) {
        events_.Take();
        OnHeadset([&](sim::AudioDevice10& h) {
            ASSERT_TRUE(h.ChangeControl(c.unit, USB_AUDIO_VOLUME_CONTROL, c.channel, c.value));
        });
        ASSERT_TRUE(events_.WaitFor(c.event, 0)) << c.what;
        const DeviceIdentity endpoint = Endpoints(c.flow).front().first;
        // The library's channels count from 0; the master is channel 0 as well.
        const int32_t channel = c.channel == 0 ? 0 : int32_t(c.channel) - 1;
        EXPECT_DOUBLE_EQ(Number(endpoint, u"VolumeControl", channel), double(c.value) / 256)
            << c.what;
    }
    template <class Change>
    void OnHeadset(Change change) {
        machine_->Bus().WithDevice(
            [&](plat::UsbDevice& d) { change(static_cast<sim::AudioDevice10&>(d)); });
        // Longer than the status endpoint's polling interval, so the driver has acted on it.
        plat::AdvanceTime(80 * plat::kTicksPerMs);
    }

    PFN_VornaLibInitWithGUID init_ = nullptr;
    PFN_VornaLibUnInit uninit_ = nullptr;
    PFN_CreateDeviceList createDeviceList_ = nullptr;
    PFN_GetDeviceCount getDeviceCount_ = nullptr;
    PFN_GetDeviceById getDeviceById_ = nullptr;
    PFN_PropertyControl propertyControl_ = nullptr;
    Events events_;
};

TEST_F(JackEventsTest, TheMicrophoneJackUnpluggedAndPluggedAgainIsRemovalAndArrival) {
    const auto render = Kinds(Endpoints(0));
    const auto capture = Kinds(Endpoints(1));
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture.front().endpointType, 2u);  // a microphone
    ASSERT_FALSE(render.empty());
    const auto links = machine_->Interfaces(GUID_EnumPrivateInterface);
    events_.Take();

    // Unplugged: the microphone's endpoint is gone, each of its interfaces told once; the
    // headphones stay.
    OnHeadset([](sim::AudioDevice10& h) { h.PlugJack(hs::kMicrophoneTerminal, 0, false); });
    const size_t gone = links.size() - machine_->Interfaces(GUID_EnumPrivateInterface).size();
    ASSERT_GT(gone, 0u);
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindRemoval, gone));
    ASSERT_EQ(createDeviceList_(), kVornaOk);
    EXPECT_TRUE(Endpoints(1).empty());
    EXPECT_EQ(Kinds(Endpoints(0)), render);

    // Plugged in again: the same endpoint under the same name, arriving as it went.
    OnHeadset([](sim::AudioDevice10& h) { h.PlugJack(hs::kMicrophoneTerminal, 0, true); });
    EXPECT_EQ(machine_->Interfaces(GUID_EnumPrivateInterface), links);
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindArrival, gone));
    ASSERT_EQ(createDeviceList_(), kVornaOk);
    EXPECT_EQ(Kinds(Endpoints(1)), capture);
    EXPECT_EQ(Kinds(Endpoints(0)), render);
    // Nothing else was told: the pushes come over one connection in order, removals first.
    const auto seen = events_.Take();
    ASSERT_EQ(seen.size(), 2 * gone);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], std::make_pair(int(kVornaEventDevice),
                                          int(i < gone ? kVornaKindRemoval : kVornaKindArrival)))
            << i;
    // The re-registered endpoint serves its properties.
    const DeviceIdentity microphone = Endpoints(1).front().first;
    EXPECT_EQ(Number(microphone, u"MuteControl", 0), 0);
}

TEST_F(JackEventsTest, AVolumeChangedOnTheHeadsetIsReportedAndReadBack) {
    const VolumeChange cases[] = {
        {"headphones, left", 0, hs::kPlaybackFeatureUnit, 1, -20 * 256, kVornaEventVolume},
        {"headphones, right", 0, hs::kPlaybackFeatureUnit, 2, -6 * 256, kVornaEventVolume},
        {"microphone", 1, hs::kMicrophoneFeatureUnit, 0, -10 * 256, kVornaEventCaptureVolume},
    };
    for (const VolumeChange& c : cases)
        CheckVolumeChange(c);

    // After the microphone's jack was unplugged and plugged in again, its new endpoint reports
    // the same way.
    OnHeadset([](sim::AudioDevice10& h) { h.PlugJack(hs::kMicrophoneTerminal, 0, false); });
    OnHeadset([](sim::AudioDevice10& h) { h.PlugJack(hs::kMicrophoneTerminal, 0, true); });
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindArrival));
    ASSERT_EQ(createDeviceList_(), kVornaOk);
    CheckVolumeChange({"microphone after its jack came back", 1, hs::kMicrophoneFeatureUnit, 0,
                       -4 * 256, kVornaEventCaptureVolume});
}

// The class 2.0 headset's changes come as class 2.0 messages and reach the library the same way:
// volumes changed on its 7.1 speakers and on its microphone are volume events whose new values the
// library reads (the microphone shares its recording with the line input through a selector, and
// its endpoint is the microphone with the microphone's feature unit while the selector records
// it), and its speaker cable pulled out and plugged in again takes the speaker's endpoint away and
// brings it back.
class Jack20EventsTest : public JackEventsTest {
protected:
    NTSTATUS PlugHeadset() override { return machine_->Plug(sim::MakeHeadset20()); }
};

TEST_F(Jack20EventsTest, VolumesAndTheSpeakerCableReachTheLibrary) {
    namespace h20 = sim::headset20;
    CheckVolumeChange(
        {"speakers, front left", 0, h20::kPlaybackFeatureUnit, 1, -30 * 256, kVornaEventVolume});
    CheckVolumeChange(
        {"speakers, side right", 0, h20::kPlaybackFeatureUnit, 8, -12 * 256, kVornaEventVolume});
    const auto capture = Kinds(Endpoints(1));
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture.front().endpointType, 2u);  // the microphone, not the line input
    CheckVolumeChange({"microphone, left", 1, h20::kMicrophoneFeatureUnit, 1, -10 * 256,
                       kVornaEventCaptureVolume});
    CheckVolumeChange({"microphone, right", 1, h20::kMicrophoneFeatureUnit, 2, -3 * 256,
                       kVornaEventCaptureVolume});

    const auto render = Kinds(Endpoints(0));
    ASSERT_FALSE(render.empty());
    const auto links = machine_->Interfaces(GUID_EnumPrivateInterface);
    events_.Take();
    OnHeadset([](sim::AudioDevice10& h) { h.PlugJack(h20::kSpeakerTerminal, 0, false); });
    const size_t gone = links.size() - machine_->Interfaces(GUID_EnumPrivateInterface).size();
    ASSERT_GT(gone, 0u);
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindRemoval, gone));
    OnHeadset([](sim::AudioDevice10& h) { h.PlugJack(h20::kSpeakerTerminal, 0, true); });
    EXPECT_EQ(machine_->Interfaces(GUID_EnumPrivateInterface), links);
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindArrival, gone));
    ASSERT_EQ(createDeviceList_(), kVornaOk);
    EXPECT_EQ(Kinds(Endpoints(0)), render);
}

}  // namespace
