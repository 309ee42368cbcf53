// The installed panel on a system that answers 5.1 (Windows XP), against the served machine in
// this process: the headset's mixer device is the system's, kept beside the driver by the mixer
// watcher, and the volume and mute changes made at the driver by another program reach the main
// window as that mixer's control changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "contract/topology_property_sets.h"
#include "driver/adapter/driver_entry.h"
#include "outside/vornalib/endpoint_list.h"
#include "outside/vornalib/ks_link.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/speaker_vol_handler.h"
#include "panel/testing/skin_test_support.h"
#include "platform/kernel/clock.h"
#include "platform/ks/ks_request_records.h"
#include "platform/win32/system_info.h"
#include "platform/win32user/device_notification.h"
#include "platform/win32user/mmsystem.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/gateway_server.h"
#include "tools/tolvan-panel/device_change_watcher.h"
#include "tools/tolvan-panel/mixer_watcher.h"
#include "tools/tolvan-panel/tests/in_process_machine.h"
#include "tools/tolvan-panel/tests/served_panel.h"

namespace {

using MixerChange = panel_test::CRecordingMainDialog::MixerChange;

// The numbers in order, for a failure's message.
std::string Listed(const std::set<DWORD>& numbers) {
    std::string text = "{";
    for (DWORD n : numbers)
        text += (text.size() > 1 ? " " : "") + std::to_string(n);
    return text + "}";
}

// Bounded only so that a change that never comes fails instead of hanging.
template <class Ready>
bool Until(Ready ready, bool pump) {
    for (int i = 0; i < 3000; ++i) {
        if (pump)
            skin_support::PumpMessages();
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A test double between the mixer watcher and its connection: the wave filter it is told of does
// not answer the watcher's next opens, as a filter whose device has not started it yet.
class CSilentFilterLink : public vorna::KsLink {
public:
    explicit CSilentFilterLink(vorna::KsLink& through) : through_(through) {}

    void Silence(const std::u16string& link, int opens) {
        std::lock_guard<std::mutex> guard(lock_);
        silent_ = link;
        opens_ = opens;
    }
    int SilentOpensLeft() {
        std::lock_guard<std::mutex> guard(lock_);
        return opens_;
    }

    std::vector<std::u16string> Interfaces(const GUID& interfaceClass) override {
        return through_.Interfaces(interfaceClass);
    }
    uint64_t Open(const std::u16string& link) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (link == silent_ && opens_ > 0) {
                --opens_;
                return 0;
            }
        }
        return through_.Open(link);
    }
    void Close(uint64_t file) override { through_.Close(file); }
    NTSTATUS Send(uint64_t file, const std::vector<uint8_t>& request, std::vector<uint8_t>* value,
                  uint32_t* returned = nullptr) override {
        return through_.Send(file, request, value, returned);
    }

private:
    vorna::KsLink& through_;
    std::mutex lock_;
    std::u16string silent_;
    int opens_ = 0;
};

class PanelMixerBeforeVista : public ::testing::Test {
protected:
    void SetUp() override {
        plat::SetWindowsVersion(5, 1, 2600);
        plat::ResetMixers();
        plat::ResetDeviceNotifications();
        ASSERT_EQ(installed_.Install(), "");
        root_ = installed_.folder.Root().string();
        setenv("TOLVAN_ROOT", root_.c_str(), 1);
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        std::string error;
        const std::string socket = root_ + "/gateway.sock";
        ASSERT_TRUE(server_->Start(socket, &error)) << error;
        // As the program starts them: the mixers first, following the devices before the
        // windows hear of a change.
        mixers_.LookThrough(&silent_);
        ASSERT_TRUE(mixers_.Start(socket, &error)) << error;
        ASSERT_TRUE(changes_.Start(socket, kAudioInterfaceClass, &error, [&] { mixers_.Rescan(); }))
            << error;
        ASSERT_TRUE(other_.Connect(
            socket, [](const gateway::Notification&) {}, &error))
            << error;
        bound_ = std::make_unique<served_panel::CServedBinding>(root_);
        ASSERT_EQ(bound_->binding.Initialize(), 1);
        panel_ = std::make_unique<served_panel::CRunningPanel>(0);
        ASSERT_EQ(panel_->app.isVistaOrLater, 0);
        ASSERT_TRUE(panel_->OpenOn(u"SpeakerVol"));
        ASSERT_TRUE(Until([&] { return Page() != nullptr; }, true));
        skin_support::PumpMessages();

        FindSpeaker();
        // The headset's status pipe runs first with the first requests and tells of each of its
        // controls, which the mixer hears as a change of every one; that is heard before the
        // tests begin.
        OtherSetsMute(0);
        plat::AdvanceTime(80 * plat::kTicksPerMs);
        std::set<DWORD> controls;
        for (const vorna::Endpoint& e : endpoints_) {
            controls.insert(e.volumeNodes.begin(), e.volumeNodes.end());
            controls.insert(e.muteNodes.begin(), e.muteNodes.end());
        }
        std::set<DWORD> heard;
        ASSERT_TRUE(Until(
            [&] {
                heard.clear();
                for (const MixerChange& c : Dialog().mixerChanges)
                    heard.insert(c.id);
                return std::includes(heard.begin(), heard.end(), controls.begin(), controls.end());
            },
            true))
            << "controls " << Listed(controls) << ", changes heard of " << Listed(heard);
        skin_support::PumpMessagesFor(300);
    }
    // Another program on the machine, which sets the speaker's controls at the driver, finds it.
    void FindSpeaker() {
        vorna::CloseEndpoints(otherKs_, &endpoints_);
        endpoints_ = vorna::DiscoverEndpoints(otherKs_);
        const auto speaker =
            std::find_if(endpoints_.begin(), endpoints_.end(), [](const vorna::Endpoint& e) {
                return e.identity.dataFlow == 0 && e.identity.endpointType == vorna::kTypeSpeaker;
            });
        ASSERT_NE(speaker, endpoints_.end());
        ASSERT_FALSE(speaker->volumeNodes.empty());
        ASSERT_FALSE(speaker->muteNodes.empty());
        speaker_ = *speaker;
    }
    // The microphone's wave filter as the other program finds it; empty while it finds none.
    std::u16string MicrophoneLink() {
        std::vector<vorna::Endpoint> found = vorna::DiscoverEndpoints(otherKs_);
        std::u16string link;
        for (const vorna::Endpoint& e : found)
            if (e.identity.dataFlow == 1 && e.identity.endpointType == vorna::kTypeMicrophone)
                link = e.waveLink;
        vorna::CloseEndpoints(otherKs_, &found);
        return link;
    }
    void PlugMicrophone(bool plugged) {
        machine_->Bus().WithDevice([&](plat::UsbDevice& d) {
            static_cast<sim::AudioDevice10&>(d).PlugJack(sim::default_headset::kMicrophoneTerminal,
                                                         0, plugged);
        });
        plat::AdvanceTime(80 * plat::kTicksPerMs);
        server_->DevicesChanged();
    }
    bool HeardLineChange(DWORD line) {
        const auto& changes = Dialog().mixerChanges;
        return std::any_of(changes.begin(), changes.end(), [&](const MixerChange& c) {
            return c.message == MM_MIXM_LINE_CHANGE && c.handle != nullptr && c.id == line;
        });
    }
    void TearDown() override {
        panel_.reset();
        bound_.reset();
        vorna::CloseEndpoints(otherKs_, &endpoints_);
        other_.Close();
        changes_.Stop();
        mixers_.Stop();
        EXPECT_EQ(mixerGetNumDevs(), 0u);
        served_panel::EndInProcessMachine(server_, machine_);
        plat::ResetMixers();
        plat::ResetDeviceNotifications();
        plat::SetWindowsVersion(0, 0, 0);
    }
    CSpeakerVolHandler* Page() {
        return dynamic_cast<CSpeakerVolHandler*>(panel_->PageShown(u"SpeakerVol"));
    }
    panel_test::CRecordingMainDialog& Dialog() { return panel_->dialog; }
    // The other program sets the speaker's left channel to the level (in 1/65536 dB) through the
    // topology's own set, which tells the node's change as the system's volume control does.
    void OtherSetsLevel(LONG level) {
        std::vector<uint8_t> value(sizeof(LONG));
        std::memcpy(value.data(), &level, sizeof(level));
        ASSERT_EQ(otherKs_.Send(speaker_.topology,
                                plat::KsChannelPropertyRequest(
                                    TopologyPropertySet, kTopologyLevelWithEvent,
                                    KSPROPERTY_TYPE_SET, speaker_.volumeNodes.front(), 0),
                                &value),
                  STATUS_SUCCESS);
    }
    // The other program sets the speaker's mute through the standard set, which tells nothing.
    void OtherSetsMute(LONG on) {
        ASSERT_EQ(otherKs_.SetNodeChannel(speaker_.topology, speaker_.muteNodes.front(),
                                          KSPROPERTY_AUDIO_MUTE, 0, on),
                  STATUS_SUCCESS);
    }
    // Whether the main window has a message of that kind waiting, left where it is.
    bool Waiting(UINT message, MSG* found = nullptr) {
        MSG msg{};
        const bool waiting =
            PeekMessageW(&msg, Dialog().m_hWnd, message, message, PM_NOREMOVE) != FALSE;
        if (waiting && found != nullptr)
            *found = msg;
        return waiting;
    }
    // The volume news the window handled until the balance timer first ran, and forgets them.
    std::vector<UINT> TakeNews() {
        auto& news = panel_->dialog.volumeNews;
        std::vector<UINT> taken(news.begin(), std::find(news.begin(), news.end(), UINT(WM_TIMER)));
        news.clear();
        panel_->dialog.mixerChanges.clear();
        return taken;
    }

    served_panel::CInstalledMachine installed_;
    std::string root_;
    std::unique_ptr<sim::Machine> machine_ = std::make_unique<sim::Machine>();
    std::unique_ptr<sim::GatewayServer> server_ = std::make_unique<sim::GatewayServer>(*machine_);
    panel_install::CMixerWatcher mixers_;
    CSilentFilterLink silent_{mixers_.OwnLink()};
    panel_install::CDeviceChangeWatcher changes_;
    gateway::GatewayClient other_;
    vorna::GatewayKsLink otherKs_{other_};
    std::vector<vorna::Endpoint> endpoints_;
    vorna::Endpoint speaker_;
    std::unique_ptr<served_panel::CServedBinding> bound_;
    std::unique_ptr<served_panel::CRunningPanel> panel_;
};

// A level set at the driver by another program, or on the headset, is the mixer's control
// change of its node, on the window's mixer handle; the configuration library tells of the same
// change as a volume event. The two come by different ways and the window refreshes its volume
// pages once for both, after which the page shows what the headset holds.
TEST_F(PanelMixerBeforeVista, AChangeAtTheDriverIsTheMixersControlChangeAndOneRefresh) {
    ASSERT_EQ(mixerGetNumDevs(), 1u);
    MIXERCAPSW caps{};
    ASSERT_EQ(mixerGetDevCapsW(0, &caps, sizeof(caps)), MMRESULT(MMSYSERR_NOERROR));
    EXPECT_EQ(std::u16string(caps.szPname), u"USB Audio Device");
    EXPECT_EQ(caps.wMid, 0x3C77);
    EXPECT_EQ(caps.cDestinations, 2u);  // the speaker and the microphone
    ASSERT_NE(Dialog().mixer, nullptr);
    EXPECT_EQ(plat::OpenMixerHandleCount(), 1u);
    const DWORD volume = speaker_.volumeNodes.front();

    for (const LONG level : {-33 * 65536, -12 * 65536}) {
        SCOPED_TRACE(level);
        skin_support::PumpMessages();
        TakeNews();
        OtherSetsLevel(level);
        // Both ways have told the window before it handles either.
        MSG control{};
        ASSERT_TRUE(Until([&] { return Waiting(MM_MIXM_CONTROL_CHANGE, &control); }, false));
        ASSERT_TRUE(Until([&] { return Waiting(kMsgVolumeEvent); }, false));
        skin_support::PumpMessages();
        const auto changes = Dialog().mixerChanges;
        const std::vector<UINT> news = TakeNews();
        EXPECT_EQ(changes,
                  (std::vector<MixerChange>{{MM_MIXM_CONTROL_CHANGE, Dialog().mixer, volume}}));
        EXPECT_EQ(std::count(news.begin(), news.end(), kMsgRefreshVolumePages), 1);
        ASSERT_NE(Page(), nullptr);
        EXPECT_FALSE(Page()->HasVolumeStateChanged());
    }

    // The headset's knob: its feature unit tells a change without saying of which control.
    skin_support::PumpMessages();
    TakeNews();
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PressButton(sim::AudioDevice10::Button::VolumeDown);
    });
    plat::AdvanceTime(80 * plat::kTicksPerMs);
    const auto heard = [&] {
        for (const auto& change : Dialog().mixerChanges)
            if (change == MixerChange{MM_MIXM_CONTROL_CHANGE, Dialog().mixer, volume})
                return true;
        return false;
    };
    ASSERT_TRUE(Until(heard, true));
    ASSERT_TRUE(Until([&] { return !Page()->HasVolumeStateChanged(); }, true));
}

// A mixer handle the window lets go of hears nothing more: reopened, only the new handle's changes
// come; the window's end closes it and its registration, and changes at the driver then reach no
// handle.
TEST_F(PanelMixerBeforeVista, AClosedMixerHearsNothingMore) {
    const HMIXER first = Dialog().mixer;
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(Dialog().OpenMixerNotifications());
    const HMIXER second = Dialog().mixer;
    ASSERT_NE(second, first);
    EXPECT_EQ(plat::OpenMixerHandleCount(), 1u);
    skin_support::PumpMessages();
    TakeNews();

    OtherSetsLevel(-30 * 65536);
    ASSERT_TRUE(Until([&] { return !Dialog().mixerChanges.empty(); }, true));
    OtherSetsLevel(-31 * 65536);
    ASSERT_TRUE(Until([&] { return Dialog().mixerChanges.size() >= 2; }, true));
    for (const auto& change : Dialog().mixerChanges)
        EXPECT_EQ(change.handle, second);

    Dialog().DestroyWindow();
    EXPECT_EQ(Dialog().mixer, nullptr);
    EXPECT_EQ(plat::OpenMixerHandleCount(), 0u);
    EXPECT_EQ(plat::DeviceNotificationCount(), 0u);
    EXPECT_EQ(mixerClose(second), MMRESULT(MMSYSERR_INVALHANDLE));
    OtherSetsLevel(-32 * 65536);
}

// The watcher looks at the headset again with every interface that arrives, while other programs
// go on changing its controls: each change made during a look still reaches the window's mixer,
// the one the last look's watch saw and the server had not pushed yet when the watch was let go
// among them.
TEST_F(PanelMixerBeforeVista, AChangeWhileTheWatcherLooksAgainIsNotLost) {
    ASSERT_NE(Dialog().mixer, nullptr);
    const DWORD volume = speaker_.volumeNodes.front();
    std::atomic<bool> looking{true};
    std::thread looks([&] {
        while (looking)
            mixers_.Rescan();
    });
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        skin_support::PumpMessages();
        TakeNews();
        OtherSetsLevel((-40 + i) * 65536);
        EXPECT_TRUE(Until(
            [&] {
                const auto& changes = Dialog().mixerChanges;
                return std::any_of(changes.begin(), changes.end(), [&](const MixerChange& c) {
                    return c.message == MM_MIXM_CONTROL_CHANGE && c.id == volume;
                });
            },
            true));
    }
    looking = false;
    looks.join();
}

// The microphone's jack unplugged and plugged in again: the headset stays, and its mixer tells
// the change of the microphone's line (the second: the speaker's is the first) each time.
TEST_F(PanelMixerBeforeVista, AJackPulledOrPluggedIsTheChangeOfItsLine) {
    const HMIXER mixer = Dialog().mixer;
    ASSERT_NE(mixer, nullptr);
    for (const bool plugged : {false, true}) {
        SCOPED_TRACE(plugged ? "plugged" : "pulled");
        skin_support::PumpMessages();
        TakeNews();
        PlugMicrophone(plugged);
        ASSERT_TRUE(Until([&] { return HeardLineChange(1); }, true));
        EXPECT_EQ(mixerGetNumDevs(), 1u);
    }
    // The microphone's interfaces that came back are the headset's audio interfaces arriving, on
    // which the window opens its mixer anew.
    EXPECT_NE(Dialog().mixer, nullptr);
    EXPECT_EQ(plat::OpenMixerHandleCount(), 1u);
}

// The microphone plugged in again whose filter does not answer yet at the look that lists it, and
// no arrival comes after: the watcher looks again by itself, and the line's change is told once
// the filter answers.
TEST_F(PanelMixerBeforeVista, AMicrophoneWhoseFilterAnswersLateIsStillTheChangeOfItsLine) {
    const std::u16string microphone = MicrophoneLink();
    ASSERT_FALSE(microphone.empty());
    // Only the test prompts the watcher's looks from here on.
    changes_.Stop();
    skin_support::PumpMessages();
    TakeNews();
    PlugMicrophone(false);
    ASSERT_TRUE(Until([&] { return MicrophoneLink().empty(); }, false));
    mixers_.Rescan();
    ASSERT_TRUE(Until([&] { return HeardLineChange(1); }, true));

    skin_support::PumpMessages();
    TakeNews();
    PlugMicrophone(true);
    ASSERT_TRUE(Until([&] { return MicrophoneLink() == microphone; }, false));
    silent_.Silence(microphone, 1);
    mixers_.Rescan();
    EXPECT_EQ(silent_.SilentOpensLeft(), 0);
    ASSERT_TRUE(Until([&] { return HeardLineChange(1); }, true));
    EXPECT_EQ(mixerGetNumDevs(), 1u);
    // Walked at last, the microphone's filter ends the looks.
    EXPECT_TRUE(Until([&] { return !mixers_.LookingAgain(); }, false));
}

// A look that walks every endpoint of the headset asks for no more: the topology filter and the
// adapter's own interface, listed among the private interfaces beside the wave filters, are not
// endpoints that have not answered yet (looks again on their account went on for seconds after
// every change of the devices, watching every control anew each time).
TEST_F(PanelMixerBeforeVista, ALookThatWalksEveryEndpointAsksForNoMore) {
    mixers_.Rescan();
    EXPECT_FALSE(mixers_.LookingAgain());
}

// The headset unplugged and plugged in again under the open window: its mixer device goes and
// comes back before the window hears of its audio interface, so the window's arrival opens the new
// device's mixer, and a change at the driver reaches it.
TEST_F(PanelMixerBeforeVista, AHeadsetPluggedInAgainBringsItsMixerBeforeTheWindowLooks) {
    const HMIXER first = Dialog().mixer;
    ASSERT_NE(first, nullptr);
    vorna::CloseEndpoints(otherKs_, &endpoints_);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_TRUE(Until([&] { return mixerGetNumDevs() == 0; }, true));
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_TRUE(Until(
        [&] { return Dialog().mixer != nullptr && Dialog().mixer != first && Page() != nullptr; },
        true))
        << Dialog().mixer << " " << first << " " << (Page() != nullptr) << " " << mixerGetNumDevs();
    EXPECT_EQ(mixerGetNumDevs(), 1u);
    EXPECT_EQ(plat::OpenMixerHandleCount(), 1u);

    FindSpeaker();
    // The window opened the mixer at the headset's first interface; the watcher follows the
    // controls of the endpoints it has walked, and the speaker's may have come after it last
    // looked. Once the other program sees the speaker, a look now follows its controls.
    mixers_.Rescan();
    skin_support::PumpMessages();
    TakeNews();
    OtherSetsLevel(-30 * 65536);
    ASSERT_TRUE(Until([&] { return !Dialog().mixerChanges.empty(); }, true));
    EXPECT_EQ(Dialog().mixerChanges.front().handle, Dialog().mixer);
}

}  // namespace
