// Recording on the simulated machine: the audio stack opens the recording filter the driver
// registered for the default headset's microphone, an application records through the port, and
// the headset is pulled out while it records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/adapter/driver_entry.h"
#include "driver/adapter/usb_adapter.h"
#include "driver/streaming/dsp_property_set.h"
#include "driver/streaming/testing/tone_fit.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/thread.h"
#include "platform/ks/ks_request.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/speech_like.h"
#include "sim/machine/capture_session.h"
#include "sim/machine/machine.h"
#include "sim/machine/render_session.h"
#include "sim/testing/machine_test.h"

namespace captest {
namespace {

using sim::default_headset::kMicrophoneChannels;

// A recording of the default headset's microphone (16-bit, 48 kHz) carries its 1 kHz tone at a
// quarter of full scale, and nothing else, on every channel.
void ExpectTheMicrophonesTone(const std::vector<uint8_t>& bytes) {
    std::vector<float> heard(bytes.size() / 2);
    for (size_t i = 0; i < heard.size(); ++i) {
        SHORT s;
        std::memcpy(&s, bytes.data() + 2 * i, 2);
        heard[i] = float(s / 32768.0);
    }
    for (USHORT channel = 0; channel < kMicrophoneChannels; ++channel) {
        SCOPED_TRACE(channel);
        const stest::Fit fit =
            stest::FitTone(heard, kMicrophoneChannels, channel, 48000, 1000.0, 48 * 50);
        EXPECT_NEAR(fit.amplitudeDb, 20 * std::log10(0.25), 0.5);
        EXPECT_LT(fit.residualDb, -50.0);
    }
}

class CaptureMachineTest : public sim_test::MachineTest {
protected:
    CaptureMachineTest() : MachineTest("capture-machine") {}
};

// The default headset's microphone plays its 1 kHz tone at a quarter of full scale; the
// application hears it at that level on both channels (the voice capsule's, twice). Pulled out
// mid-recording, the device takes the recording with it: no transfer is left on the bus, every
// thread has ended, and once the driver is unloaded nothing of it is left in the pool.
TEST_F(CaptureMachineTest, RecordingThenSurpriseRemoval) {
    const LONG threads = plat::SystemThreadsRunning();
    ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    const std::vector<std::u16string> recorders = machine_->Interfaces(KSCATEGORY_CAPTURE);
    ASSERT_EQ(recorders.size(), 1u);
    PFILE_OBJECT filter = nullptr, pin = nullptr;
    ASSERT_EQ(machine_->OpenFilter(recorders[0], &filter), STATUS_SUCCESS);
    const auto format = plat::KsPcmFormat(kMicrophoneChannels, 48000, 16);
    ASSERT_EQ(machine_->OpenPin(filter, 0, &format, sizeof(format), &pin), STATUS_SUCCESS);
    // One recording pin at a time (the port counts the pin's one instance).
    PFILE_OBJECT second = nullptr;
    EXPECT_FALSE(NT_SUCCESS(machine_->OpenPin(filter, 0, &format, sizeof(format), &second)));
    sim::AppStream app(96000);
    ASSERT_EQ(machine_->AttachStream(pin, &app), STATUS_SUCCESS);
    ASSERT_EQ(machine_->SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    plat::AdvanceTime(400 * plat::kTicksPerMs);
    std::vector<uint8_t> bytes(app.Buffered());
    ASSERT_EQ(app.Read(bytes.data(), bytes.size()), bytes.size());
    ASSERT_GT(bytes.size(), 2u * kMicrophoneChannels * 48 * 350);
    ExpectTheMicrophonesTone(bytes);

    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    plat::AdvanceTime(3000 * plat::kTicksPerMs);
    EXPECT_EQ(machine_->Bus().PendingTransfers(), 0u);
    EXPECT_EQ(plat::SystemThreadsRunning(), threads);
    machine_->UnloadDriver();
}

// The microphone's jack pulled out while an application records: the recording filter goes (the
// endpoints are registered anew without it) once the audio stack has let go of the pin, and
// comes back with the jack; recording then works again.
TEST_F(CaptureMachineTest, MicrophoneUnpluggedWhileRecording) {
    ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    auto record = [this](ULONG ms) {
        const std::vector<std::u16string> recorders = machine_->Interfaces(KSCATEGORY_CAPTURE);
        EXPECT_EQ(recorders.size(), 1u);
        if (recorders.empty())
            return size_t(0);
        PFILE_OBJECT filter = nullptr, pin = nullptr;
        EXPECT_EQ(machine_->OpenFilter(recorders[0], &filter), STATUS_SUCCESS);
        const auto format = plat::KsPcmFormat(kMicrophoneChannels, 48000, 16);
        EXPECT_EQ(machine_->OpenPin(filter, 0, &format, sizeof(format), &pin), STATUS_SUCCESS);
        sim::AppStream app(96000);
        EXPECT_EQ(machine_->AttachStream(pin, &app), STATUS_SUCCESS);
        EXPECT_EQ(machine_->SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        plat::AdvanceTime(ms * plat::kTicksPerMs);
        if (ms > 100) {
            machine_->Bus().WithDevice([](plat::UsbDevice& d) {
                static_cast<sim::AudioDevice10&>(d).PlugJack(
                    sim::default_headset::kMicrophoneTerminal, 0, false);
            });
            plat::AdvanceTime(100 * plat::kTicksPerMs);
        }
        const size_t heard = app.Buffered();
        machine_->SetPinState(pin, KSSTATE_STOP);
        machine_->Close(pin);
        machine_->Close(filter);
        return heard;
    };
    // Recording, then the jack goes mid-recording.
    EXPECT_GT(record(200), 2u * kMicrophoneChannels * 48 * 150);
    plat::AdvanceTime(100 * plat::kTicksPerMs);
    EXPECT_TRUE(machine_->Interfaces(KSCATEGORY_CAPTURE).empty());
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PlugJack(sim::default_headset::kMicrophoneTerminal, 0,
                                                     true);
    });
    plat::AdvanceTime(100 * plat::kTicksPerMs);
    EXPECT_GT(record(100), 2u * kMicrophoneChannels * 48 * 50);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    machine_->UnloadDriver();
}

// An application records through the capture session as tolvan-sim does: the filter takes the
// first preferred format the microphone has (two channels at 48 kHz on the default headset), and
// the recording is the voice capsule's speech-like signal on each channel, unbroken and at its
// level.
TEST_F(CaptureMachineTest, ACaptureSessionRecordsTheMicrophonesSignal) {
    ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    const std::vector<float> speech = sim::SpeechLikeSignal(48000, 0.6);
    machine_->Bus().WithDevice([&](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).SetMicrophone(
            std::make_unique<sim::RecordedSource>(speech, 48000, 1));
    });
    const std::vector<std::u16string> recorders = machine_->Interfaces(KSCATEGORY_CAPTURE);
    ASSERT_EQ(recorders.size(), 1u);
    sim::CaptureSession session(*machine_);
    ASSERT_EQ(session.Open(recorders[0], {{2, 44100}, {1, 48000}, {2, 48000}}), STATUS_SUCCESS);
    EXPECT_EQ(session.Format().nChannels, kMicrophoneChannels);
    EXPECT_EQ(session.Format().nSamplesPerSec, 48000u);
    std::vector<uint8_t> recorded;
    ASSERT_EQ(session.Record(800, &recorded), STATUS_SUCCESS);
    session.Close();
    std::vector<SHORT> all(recorded.size() / 2);
    std::memcpy(all.data(), recorded.data(), all.size() * 2);
    for (USHORT channel = 0; channel < kMicrophoneChannels; ++channel) {
        SCOPED_TRACE(channel);
        std::vector<SHORT> heard;
        for (size_t i = channel; i < all.size(); i += kMicrophoneChannels)
            heard.push_back(all[i]);
        // The recording is the signal from the microphone's first frame on (the device starts its
        // signal when the stream starts): any offset between them is a lost or repeated frame.
        auto first = [](auto begin, auto end, double level) {
            size_t i = 0;
            for (auto at = begin; at != end; ++at, ++i)
                if (std::fabs(double(*at)) >= level)
                    return i;
            return i;
        };
        const size_t onset = first(speech.begin(), speech.end(), 0.01);
        const size_t heardOnset = first(heard.begin(), heard.end(), 0.01 * 32768);
        ASSERT_EQ(heardOnset, onset);
        const size_t delay = 0;
        ASSERT_GT(heard.size(), delay + speech.size());
        double error = 0, power = 0;
        for (size_t i = 0; i < speech.size(); ++i) {
            const double want = speech[i];
            const double got = heard[delay + i] / 32768.0;
            error += (got - want) * (got - want);
            power += want * want;
        }
        // Only the sample format's rounding separates the two.
        EXPECT_GT(10 * std::log10(power / std::max(error, 1e-30)), 60.0);
    }
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    machine_->UnloadDriver();
}

// With selective suspend on, an idle headset is suspended; an application that opens the
// recording filter and its pin then wakes it (every create request wakes the device first), and
// the recording is the microphone's tone at its level. Once the recording has ended and the
// headset is idle again, it is suspended again.
TEST_F(CaptureMachineTest, OpeningARecordingPinWakesASuspendedHeadset) {
    ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    // The device parameter is read when the headset is plugged in again.
    HANDLE key = nullptr;
    ASSERT_EQ(
        IoOpenDeviceRegistryKey(machine_->Pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
        STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"SelectiveSuspendEnabled");
    ULONG one = 1;
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);
    ZwClose(key);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    auto adapter = [this] {
        return static_cast<CUSBAdapter*>(GetAdapterExtension(machine_->Fdo())->adapter);
    };
    ASSERT_TRUE(adapter()->IsSelectiveSuspendEnabled());
    plat::AdvanceTime(5100 * plat::kTicksPerMs);
    ASSERT_EQ(adapter()->GetPowerState(), ULONG(PowerDeviceD3));
    ASSERT_TRUE(machine_->Bus().IsSuspended());

    const std::vector<std::u16string> recorders = machine_->Interfaces(KSCATEGORY_CAPTURE);
    ASSERT_EQ(recorders.size(), 1u);
    sim::CaptureSession session(*machine_);
    ASSERT_EQ(session.Open(recorders[0], {{kMicrophoneChannels, 48000}}), STATUS_SUCCESS);
    EXPECT_EQ(adapter()->GetPowerState(), ULONG(PowerDeviceD0));
    EXPECT_FALSE(machine_->Bus().IsSuspended());
    std::vector<uint8_t> recorded;
    ASSERT_EQ(session.Record(400, &recorded), STATUS_SUCCESS);
    session.Close();
    ASSERT_GT(recorded.size(), 2u * kMicrophoneChannels * 48 * 350);
    ExpectTheMicrophonesTone(recorded);

    plat::AdvanceTime(5100 * plat::kTicksPerMs);
    EXPECT_EQ(adapter()->GetPowerState(), ULONG(PowerDeviceD3));
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    machine_->UnloadDriver();
}

// ENC switched on from user mode, as the control panel does, on a headset whose chip offers it:
// the talker's mouth is nearer the first microphone, so the second hears the voice 6 dB lower and
// 6 samples (40 mm) later, and both hear their own low hiss. The recording still carries the
// voice: the noise canceller takes out what the two microphones do not share as near-field
// speech, not the talker. The default headset is such a headset (its chip offers ENC, so its
// microphone has the second, reference capsule ENC needs); a headset with one microphone and this
// chip would hand the canceller the same signal twice, and it would take the voice out.
TEST_F(CaptureMachineTest, AVoiceSurvivesEncOnEveryHeadsetThatOffersIt) {
    const struct {
        const char* name;
        std::unique_ptr<sim::AudioDevice10> (*make)();
    } headsets[] = {
        {"a recording headset with two microphones",
         [] { return sim::MakeRecordingHeadset(2, {48000}); }},
        {"the default headset", [] { return sim::MakeDefaultHeadset(); }},
    };
    constexpr size_t kLag = 6;
    const std::vector<float> speech = sim::SpeechLikeSignal(48000, 2.0);
    std::vector<float> scene(2 * speech.size());
    uint32_t seed = 12345;
    auto hiss = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return 0.003f * (float(seed >> 8) / float(1u << 24) - 0.5f);
    };
    for (size_t n = 0; n < speech.size(); ++n) {
        scene[2 * n] = speech[n] + hiss();
        scene[2 * n + 1] = (n >= kLag ? 0.5f * speech[n - kLag] : 0.0f) + hiss();
    }
    ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    for (const auto& headset : headsets) {
        SCOPED_TRACE(headset.name);
        ASSERT_EQ(machine_->Plug(headset.make()), STATUS_SUCCESS);
        machine_->Bus().WithDevice([&](plat::UsbDevice& d) {
            static_cast<sim::AudioDevice10&>(d).SetMicrophone(
                std::make_unique<sim::RecordedSource>(scene, 48000, 2));
        });
        const std::vector<std::u16string> recorders = machine_->Interfaces(KSCATEGORY_CAPTURE);
        ASSERT_EQ(recorders.size(), 1u);
        uint64_t filter = 0;
        ASSERT_EQ(machine_->ClientGateway().CreateFile(recorders[0], &filter), STATUS_SUCCESS);
        KSPROPERTY enc{DspPropertySet, kDspPropMicEnc, KSPROPERTY_TYPE_SET};
        ULONG on = 1, returned = 0;
        ASSERT_EQ(machine_->ClientGateway().DeviceIoControl(
                      filter, IOCTL_KS_PROPERTY, &enc, sizeof(enc), &on, sizeof(on), &returned),
                  STATUS_SUCCESS);
        machine_->ClientGateway().CloseHandle(filter);

        sim::CaptureSession session(*machine_);
        ASSERT_EQ(session.Open(recorders[0], {{2, 48000}, {1, 48000}}), STATUS_SUCCESS);
        const size_t frameBytes = session.Format().nBlockAlign;
        std::vector<uint8_t> recorded;
        ASSERT_EQ(session.Record(2000, &recorded), STATUS_SUCCESS);
        session.Close();
        const size_t frames = recorded.size() / frameBytes;
        ASSERT_GT(frames, speech.size() * 9 / 10);
        std::vector<double> heard(frames);
        for (size_t i = 0; i < frames; ++i) {
            SHORT s;
            std::memcpy(&s, recorded.data() + frameBytes * i, 2);
            heard[i] = s / 32768.0;
        }
        // Past the first half second, where the canceller's filters settle: how closely the
        // recording follows the voice at the engine's delay (the best match within 100 ms,
        // searched coarsely, then sample by sample), and the energy it keeps of it there.
        constexpr size_t kMaxDelay = 4800, kCoarse = 16;
        const size_t from = 24000, to = std::min(frames, speech.size()) - kMaxDelay;
        double best = 0, voice = 0, kept = 0;
        size_t found = 0;
        auto tryDelay = [&](size_t delay) {
            double cross = 0, in = 0, out = 0;
            for (size_t n = from; n < to; ++n) {
                cross += speech[n] * heard[n + delay];
                in += double(speech[n]) * speech[n];
                out += heard[n + delay] * heard[n + delay];
            }
            const double match = cross / std::sqrt(std::max(in * out, 1e-30));
            if (match > best) {
                best = match;
                voice = in;
                kept = out;
                found = delay;
            }
        };
        for (size_t delay = 0; delay <= kMaxDelay; delay += kCoarse)
            tryDelay(delay);
        const size_t coarse = found;
        for (size_t delay = coarse > kCoarse ? coarse - kCoarse : 0;
             delay <= std::min(coarse + kCoarse, kMaxDelay); ++delay)
            tryDelay(delay);
        EXPECT_GT(best, 0.7) << "the recording no longer follows the voice";
        EXPECT_GT(10 * std::log10(std::max(kept, 1e-30) / voice), -10.0)
            << "the voice was taken out";
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
    machine_->UnloadDriver();
}

// Applications still playing and recording when the headset is pulled out close their sessions
// afterwards, as applications do once they hear the device went. The removal has closed their
// pins and filters already: the sessions only let go of their buffers, and every request on them
// says the device is not connected. A session left over from the old headset that closes after
// the replug leaves the new headset's applications alone.
TEST_F(CaptureMachineTest, SessionsClosedAfterTheRemovalLetGoOnlyOfWhatIsTheirs) {
    ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    auto openBoth = [this](sim::RenderSession& player, sim::CaptureSession& recorder) {
        const std::vector<std::u16string> players = machine_->Interfaces(KSCATEGORY_RENDER);
        const std::vector<std::u16string> recorders = machine_->Interfaces(KSCATEGORY_CAPTURE);
        ASSERT_EQ(players.size(), 1u);
        ASSERT_EQ(recorders.size(), 1u);
        ASSERT_EQ(player.Open(players[0], sim::WaveFormatOf(2, 48000, 16)), STATUS_SUCCESS);
        ASSERT_EQ(recorder.Open(recorders[0], {{kMicrophoneChannels, 48000}}), STATUS_SUCCESS);
        const std::vector<uint8_t> silence(19200);
        player.Write(silence.data(), silence.size());
        ASSERT_EQ(player.Start(), STATUS_SUCCESS);
        ASSERT_EQ(recorder.Start(), STATUS_SUCCESS);
    };
    auto stale = std::make_unique<sim::RenderSession>(*machine_);
    {
        sim::RenderSession player(*machine_);
        sim::CaptureSession recorder(*machine_);
        openBoth(player, recorder);
        ASSERT_EQ(stale->Open(machine_->Interfaces(KSCATEGORY_RENDER)[0],
                              sim::WaveFormatOf(2, 48000, 16)),
                  STATUS_SUCCESS);
        plat::AdvanceTime(200 * plat::kTicksPerMs);
        std::vector<uint8_t> recorded;
        EXPECT_EQ(recorder.Take(&recorded), STATUS_SUCCESS);
        EXPECT_GT(recorded.size(), 2u * kMicrophoneChannels * 48 * 150);

        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
        KSAUDIO_POSITION position{};
        EXPECT_EQ(player.Position(&position), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(player.Stop(), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(recorder.Stop(), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(recorder.Take(&recorded), STATUS_DEVICE_NOT_CONNECTED);
        player.Close();
        recorder.Close();
        EXPECT_FALSE(player.IsOpen());
        EXPECT_FALSE(recorder.IsOpen());
    }  // and their destructors close nothing twice

    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    sim::RenderSession player(*machine_);
    sim::CaptureSession recorder(*machine_);
    openBoth(player, recorder);
    stale.reset();
    plat::AdvanceTime(200 * plat::kTicksPerMs);
    KSAUDIO_POSITION position{};
    ASSERT_EQ(player.Position(&position), STATUS_SUCCESS);
    EXPECT_GT(position.PlayOffset, 192u * 150);
    std::vector<uint8_t> recorded;
    EXPECT_EQ(recorder.Take(&recorded), STATUS_SUCCESS);
    EXPECT_GT(recorded.size(), 2u * kMicrophoneChannels * 48 * 150);
    EXPECT_EQ(player.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(recorder.Stop(), STATUS_SUCCESS);
    player.Close();
    recorder.Close();
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    machine_->UnloadDriver();
}

}  // namespace
}  // namespace captest
