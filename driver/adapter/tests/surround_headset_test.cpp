// The 7.1 variant of the default headset on the simulated machine, through the driver's own start
// path, USB streams and wave miniports: its speaker filter stays registered while applications
// open, play and close pins, at the driver's default rate and after the restart that applies a
// stored rate, and the headset's status messages (read once when the status pipe starts, while
// the first pin plays) leave it in place.
#include "machine_fixture.h"

#include <cmath>

#include "driver/device/settings_store.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/miniport_wave_stream_dsp.h"
#include "platform/portcls/pin_client.h"
#include "sim/machine/render_session.h"

namespace mtest {
namespace {

class SurroundHeadsetTest : public MachineTest {
protected:
    std::u16string RenderLink() {
        const auto links = machine_->Interfaces(KSCATEGORY_RENDER);
        return links.empty() ? std::u16string() : links.front();
    }
    // Opens a pin in `format`, plays `ms` of tones (a pitch of its own on every channel) and
    // closes it again; the first failing status.
    NTSTATUS PlayOnce(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format, ULONG ms) {
        const std::u16string link = RenderLink();
        if (link.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        sim::RenderSession session(*machine_);
        NTSTATUS status = session.Open(link, format);
        if (!NT_SUCCESS(status))
            return status;
        const WAVEFORMATEX& wave = session.Format();
        std::vector<uint8_t> programme(size_t(wave.nAvgBytesPerSec) * ms / 1000);
        auto* samples = reinterpret_cast<int16_t*>(programme.data());
        const size_t frames = programme.size() / wave.nBlockAlign;
        for (size_t n = 0; n < frames; ++n)
            for (WORD c = 0; c < wave.nChannels; ++c)
                samples[n * wave.nChannels + c] =
                    int16_t(8000 * std::sin(2 * M_PI * (250.0 + 125.0 * c) * double(n) /
                                            wave.nSamplesPerSec));
        status = session.Play(programme, 0, 20);
        session.Close();
        return status;
    }
    // The speaker endpoint's stored output format becomes 16-bit stereo at `rate` and the device
    // starts again, so that its wave filter opens the device at that rate.
    NTSTATUS StoreRateAndRestart(DWORD rate) {
        sim::RenderSession session(*machine_);
        NTSTATUS status = session.Open(RenderLink(), sim::WaveFormatOf(8, 48000, 16));
        if (!NT_SUCCESS(status))
            return status;
        auto* stream = dynamic_cast<CMiniportWaveStreamDsp*>(plat::PcPinStream(session.Pin()));
        if (!stream)
            return STATUS_UNSUCCESSFUL;
        const LONG instance = LONG(stream->GetMiniport()->GetInstance());
        session.Close();
        WAVEFORMATEXTENSIBLE stored{};
        stored.Format = sim::WaveFormatOf(2, rate, 16).WaveFormatExt.Format;
        stored.Format.wFormatTag = WAVE_FORMAT_PCM;
        stored.Format.cbSize = 0;
        status = AccessIndexedSettingsValue(machine_->Fdo(), kSettingsWrite, &stored,
                                            sizeof(stored), u"CurrentFormat", instance);
        return NT_SUCCESS(status) ? machine_->StopAndStart() : status;
    }
};

TEST_F(SurroundHeadsetTest, TheSpeakerFilterStaysThroughPinsAndTheRateRestart) {
    ASSERT_EQ(machine_->Plug(sim::MakeSurroundHeadset()), STATUS_SUCCESS);
    EXPECT_EQ(EndpointNames(), (std::vector<std::u16string>{u"SPKOut00", u"MicIn00"}));
    const std::vector<std::u16string> speaker{u"SPKOut00Wave"};
    EXPECT_EQ(References(KSCATEGORY_RENDER), speaker);
    // The device's rate: the driver's default (no restart), then a stored one.
    struct RateCase {
        DWORD deviceRate;
        bool restart;
    };
    const RateCase kCases[] = {{CKernelLibWaveCyclic::kDefaultRate, false}, {48000, true}};
    for (const RateCase& c : kCases) {
        if (c.restart) {
            ASSERT_EQ(StoreRateAndRestart(c.deviceRate), STATUS_SUCCESS);
        }
        EXPECT_EQ(References(KSCATEGORY_RENDER), speaker) << c.deviceRate;
        for (const WORD channels : {WORD(8), WORD(2)}) {
            const auto format = sim::WaveFormatOf(channels, 48000, 16);
            SCOPED_TRACE(testing::Message() << channels << " channels, device at " << c.deviceRate);
            EXPECT_EQ(PlayOnce(format, 100), STATUS_SUCCESS);
            EXPECT_EQ(References(KSCATEGORY_RENDER), speaker);
            EXPECT_EQ(PlayOnce(format, 100), STATUS_SUCCESS);
        }
        machine_->Bus().WithDevice([&](plat::UsbDevice& device) {
            auto& headset = static_cast<sim::AudioDevice10&>(device);
            EXPECT_EQ(headset.SamplingRate(sim::default_headset::kPlaybackEndpoint), c.deviceRate);
            EXPECT_EQ(headset.CurrentTerminalType(sim::default_headset::kHeadphoneTerminal),
                      USB_AUDIO_TERMINAL_SPEAKER);
        });
    }
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace mtest
