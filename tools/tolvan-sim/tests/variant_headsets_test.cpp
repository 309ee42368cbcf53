// tolvan-sim's playback and recording on the headsets of the maker's chip variants B and C (in
// virtual time, through the real driver): the DAC plays a tone at the level the chip's own
// register scale gives the headphone volume, before and after the volume is set through the
// driver, and the microphone is recorded in step.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/adapter/driver_entry.h"
#include "driver/adapter/functions/usb_audio10_function.h"
#include "driver/adapter/usb_adapter.h"
#include "driver/device/nodes/node_interfaces.h"
#include "sim/headset/variant_d_headset.h"
#include "sim/headset/variant_headsets.h"
#include "sim/machine/render_session.h"
#include "tools/tolvan-sim/microphone_recording.h"
#include "tools/tolvan-sim/speaker_playback.h"
#include "tools/tolvan-sim/tests/loaded_machine.h"

namespace {

constexpr LONG kDb = 0x10000;

// Half a second of a 1 kHz tone at -12 dBFS, 48 kHz 16-bit stereo.
sim::Programme Tone() {
    sim::Programme programme;
    programme.name = "tone";
    programme.format = sim::WaveFormatOf(2, 48000, 16);
    programme.bytes.resize(24000 * 4);
    auto* samples = reinterpret_cast<int16_t*>(programme.bytes.data());
    for (size_t n = 0; n < 24000; ++n)
        samples[2 * n] = samples[2 * n + 1] =
            int16_t(std::lround(0.25 * 32767 * std::sin(2 * M_PI * 1000.0 * double(n) / 48000)));
    return programme;
}

class VariantHeadsetPlaybackTest : public ::testing::Test {
protected:
    // Sets both channels of the headphone volume node: the device's first volume node, or the
    // volume node of the given unit.
    NTSTATUS SetHeadphoneVolume(LONG level, UCHAR unitId = 0) {
        AdapterExtension* extension = GetAdapterExtension(machine_->Fdo());
        IAudioHal* hal = extension ? extension->adapter : nullptr;
        CUnit* unit = nullptr;
        if (hal && unitId) {
            IAudioHal* function = static_cast<CUSBAdapter*>(hal)->GetFunction();
            if (!function ||
                !NT_SUCCESS(static_cast<CUSBAudio10Function*>(function)->FindUnit(unitId, &unit)))
                return STATUS_NOT_FOUND;
        }
        const ULONG count = unit ? unit->NodeCount() : hal ? hal->GetNodeCount() : 0;
        for (ULONG i = 0; i < count; ++i) {
            ITopologyElement* node = nullptr;
            if (unit)
                node = unit->NodeAt(i);
            else if (!NT_SUCCESS(hal->GetNode(i, &node)))
                continue;
            if (node->GetType() != kNodeVolume)
                continue;
            PVOID face = nullptr;
            NTSTATUS status = node->QueryInterface(IID_ILevelNode, &face);
            if (!NT_SUCCESS(status))
                return status;
            auto* volume = static_cast<ILevelNode*>(face);
            status = volume->SetLevel(0, level);
            if (NT_SUCCESS(status))
                status = volume->SetLevel(1, level);
            volume->Release();
            return status;
        }
        return STATUS_NOT_FOUND;
    }

    tolvan_sim_test::LoadedMachine sim_{"variant-playback"};
    ptest::ScratchMachineRoot& root_ = sim_.root;
    std::unique_ptr<sim::Machine>& machine_ = sim_.machine;
};

TEST_F(VariantHeadsetPlaybackTest, TheDacPlaysAtTheChipsScaleAndTheMicrophoneRecords) {
    struct Case {
        const char* name;
        std::unique_ptr<sim::AudioDevice10> (*make)();
        double startDb;    // the headset's own volume at start
        LONG set;          // then set through the driver
        double setDb;      // and what the chip makes of it
        UCHAR volumeUnit;  // the unit whose volume node plays (0: the first volume node)
        USHORT recordedChannels;
    };
    // Variant B's register decibels are decibels; variant C's 20th register decibel is -7.29 dB
    // on its curve, its first one -0.75 dB and its second -1 dB.
    const Case kCases[] = {
        {"B", sim::MakeVariantBHeadset, -20.0, -5 * kDb, -5.0, 0, 1},
        {"C", sim::MakeVariantCHeadset, -1866 / 256.0, -kDb, -1.0, 0, 1},
        // Variant D plays its volume in software on the stream, the chip staying at 0 dB.
        {"D", sim::MakeVariantDHeadset, 0.0, -3 * kDb, -3.0, sim::variant_d_headset::kPlaybackUnit,
         2},
    };
    ASSERT_EQ(sim_.loaded, STATUS_SUCCESS);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(machine_->Plug(c.make()), STATUS_SUCCESS);
        for (bool set : {false, true}) {
            if (set) {
                ASSERT_EQ(SetHeadphoneVolume(c.set, c.volumeUnit), STATUS_SUCCESS);
            }
            sim::SpeakerPlayback playback(*machine_);
            std::string error;
            ASSERT_TRUE(playback.Play(Tone(), root_.Path(), &error)) << error;
            const sim::PlaybackFigures& figures = playback.Figures();
            EXPECT_EQ(figures.dac.underruns, 0u);
            EXPECT_EQ(figures.dac.badPackets, 0u);
            EXPECT_NEAR(20 * std::log10(figures.peak), -12.0 + (set ? c.setDb : c.startDb), 0.5)
                << set;
        }
        sim::MicrophoneSignal signal = sim::DefaultMicrophoneSignal();
        signal.samples.resize(48000);
        sim::MicrophoneRecording recording(*machine_);
        std::string error;
        ASSERT_TRUE(recording.Record(signal, root_.Path(), &error)) << error;
        const sim::RecordingFigures& figures = recording.Figures();
        EXPECT_EQ(figures.taken.nChannels, c.recordedChannels);
        ASSERT_TRUE(figures.match.found);
        EXPECT_NEAR(figures.match.levelDb, 0.0, 0.1);
        EXPECT_EQ(figures.match.blocksOutOfStep, 0u);
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

}  // namespace
