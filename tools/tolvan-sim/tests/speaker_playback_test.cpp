// tolvan-sim's playback on the simulated machine in virtual time: a short programme goes through
// the real driver to the default headset or the class 2.0 one, and the recording and report it
// writes are read back.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "contract/known_headsets.h"
#include "sim/headset/audio_device20.h"
#include "sim/headset/descriptor_builder.h"
#include "sim/headset/headset20.h"
#include "sim/testing/class20_dongle.h"
#include "tools/tolvan-sim/descriptor_file.h"
#include "tools/tolvan-sim/headset_choice.h"
#include "tools/tolvan-sim/microphone_recording.h"
#include "tools/tolvan-sim/speaker_playback.h"
#include "tools/tolvan-sim/tests/loaded_machine.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Writes `frames` frames of a sine of `hz` at `amplitude` on every channel through libsndfile.
void WriteSine(const std::string& path, int format, int channels, int rate, int frames, double hz,
               double amplitude) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<double> samples(size_t(frames) * size_t(channels));
    for (int n = 0; n < frames; ++n)
        for (int c = 0; c < channels; ++c)
            samples[size_t(n) * size_t(channels) + size_t(c)] =
                amplitude * std::sin(2 * kPi * hz * n / rate);
    EXPECT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

struct Recording {
    SF_INFO info{};
    std::vector<int16_t> samples;
};

Recording ReadRecording(const std::string& path) {
    Recording recording;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &recording.info);
    if (!file)
        return recording;
    recording.samples.resize(size_t(recording.info.frames) * size_t(recording.info.channels));
    sf_readf_short(file, recording.samples.data(), recording.info.frames);
    sf_close(file);
    return recording;
}

using tolvan_sim_test::ReportLine;

class SpeakerPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim_.loaded, STATUS_SUCCESS);
        ASSERT_EQ(Plug(), STATUS_SUCCESS);
    }
    virtual NTSTATUS Plug() { return machine_->PlugDefaultHeadset(); }

    tolvan_sim_test::LoadedMachine sim_{"speaker-playback"};
    ptest::ScratchMachineRoot& root_ = sim_.root;
    std::unique_ptr<sim::Machine>& machine_ = sim_.machine;
};

// A 1 kHz tone at -12 dBFS, 48 kHz 16-bit stereo, read from a file: the pin takes the driver's
// proposal; the device runs at the driver's stored output format, 44.1 kHz, so the engine
// converts and the packets carry 44 frames with a 45th in every tenth; the DAC records the tone
// at its pitch and about its level less the headset's volume (-20 dB from the start), and
// nothing runs dry or over.
TEST_F(SpeakerPlaybackTest, AShortProgrammeReachesTheDacAndIsReported) {
    const std::string input = root_.Host("tone.wav");
    WriteSine(input, SF_FORMAT_PCM_16, 2, 48000, 24000, 1000, 0.25);
    sim::Programme programme;
    std::string error;
    ASSERT_TRUE(sim::ReadProgramme(input, &programme, &error)) << error;
    EXPECT_EQ(programme.Frames(), 24000u);

    sim::SpeakerPlayback playback(*machine_);
    ASSERT_TRUE(playback.Play(programme, root_.Path(), &error)) << error;
    const sim::PlaybackFigures& figures = playback.Figures();
    EXPECT_TRUE(figures.negotiation.tookProposal);
    EXPECT_EQ(figures.dacFormat.rate, 44100u);
    EXPECT_EQ(figures.dacFormat.channels, 2u);
    ASSERT_EQ(figures.packetSizes.size(), 2u);
    EXPECT_EQ(figures.packetSizes[0].first, 176u);
    EXPECT_EQ(figures.packetSizes[1].first, 180u);
    EXPECT_NEAR(double(figures.packetSizes[0].second) / double(figures.packetSizes[1].second), 9,
                0.1);
    EXPECT_GE(figures.packets, 500u + sim::SpeakerPlayback::kTailMs);
    EXPECT_EQ(figures.dac.underruns, 0u);
    EXPECT_EQ(figures.dac.overruns, 0u);
    EXPECT_EQ(figures.dac.badPackets, 0u);
    // The path holds about one ring of the render link (46 ms at 44.1 kHz) and the buffers around
    // it.
    EXPECT_GT(figures.latencyMs, 20.0);
    EXPECT_LT(figures.latencyMs, 120.0);

    const Recording dac = ReadRecording(root_.Host(sim::SpeakerPlayback::kDacFile));
    ASSERT_EQ(dac.info.channels, 2);
    ASSERT_EQ(dac.info.samplerate, 44100);
    EXPECT_EQ(uint64_t(dac.info.frames), figures.recordedFrames);
    // Rising zero crossings of the left channel over the tone's steady middle: 1 kHz.
    const size_t onset = size_t(std::find_if(dac.samples.begin(), dac.samples.end(),
                                             [](int16_t s) { return std::abs(s) > 128; }) -
                                dac.samples.begin()) /
                         2;
    ASSERT_LT(onset + 22050, size_t(dac.info.frames));
    int crossings = 0;
    int peak = 0;
    for (size_t n = onset + 4410; n < onset + 17640; ++n) {
        const int before = dac.samples[2 * n], now = dac.samples[2 * n + 2];
        crossings += before < 0 && now >= 0;
        peak = std::max(peak, std::abs(now));
    }
    EXPECT_NEAR(crossings, 300, 1);
    EXPECT_NEAR(20 * std::log10(peak / 32768.0), -12.0 - 20.0, 3.0);

    const std::string report = root_.ReadBytes(sim::SpeakerPlayback::kReportFile);
    std::printf("%s", report.c_str());
    EXPECT_EQ(ReportLine(report, "packets sent"), std::to_string(figures.packets));
    EXPECT_NE(ReportLine(report, "format negotiated").find("proposed 16-bit PCM, 48000 Hz"),
              std::string::npos);
    EXPECT_EQ(ReportLine(report, "DAC stream"),
              "16-bit PCM (16 significant bits), 44100 Hz, 2 channels");
    EXPECT_EQ(ReportLine(report, "underruns"), "0 (0 frames of silence played)");
    EXPECT_EQ(ReportLine(report, "overruns"), "0 (0 frames dropped)");
    EXPECT_NE(ReportLine(report, "latency from application write to DAC").find(" ms"),
              std::string::npos);
    EXPECT_EQ(ReportLine(report, "packet-size pattern (first 20)"), "176 x9, 180, 176 x9, 180");
    EXPECT_EQ(ReportLine(report, "picture").rfind(sim::SpeakerPlayback::kPictureFile, 0), 0u);
    EXPECT_EQ(root_.ReadBytes(sim::SpeakerPlayback::kPictureFile).substr(1, 3), "PNG");
}

// 8- and 24-bit files play and are reported: the pin is made in the file's own width when the
// driver proposes another, and the report names both formats.
TEST_F(SpeakerPlaybackTest, EightAndTwentyFourBitFilesPlayAndAreReported) {
    const struct {
        int format;
        const char* named;
    } cases[] = {
        {SF_FORMAT_PCM_U8, "8-bit PCM, 48000 Hz, 2 channels"},
        {SF_FORMAT_PCM_24, "24-bit PCM, 48000 Hz, 2 channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        const std::string input = root_.Host("tone.wav");
        WriteSine(input, c.format, 2, 48000, 4800, 1000, 0.25);
        sim::Programme programme;
        std::string error;
        ASSERT_TRUE(sim::ReadProgramme(input, &programme, &error)) << error;
        sim::SpeakerPlayback playback(*machine_);
        ASSERT_TRUE(playback.Play(programme, root_.Path(), &error)) << error;
        const std::string report = playback.Report(programme);
        EXPECT_NE(ReportLine("\n" + report, "programme").find(c.named), std::string::npos)
            << report;
        const std::string negotiated = ReportLine(report, "format negotiated");
        if (!playback.Figures().negotiation.tookProposal) {
            EXPECT_NE(negotiated.find(std::string("own format, ") + c.named), std::string::npos)
                << negotiated;
        }
    }
}

// Files the driver refuses are named with their format and what the pin offers; the machine
// plays on afterwards. (Sample formats the pin does not take are converted: see
// programme_formats_test.cpp.)
TEST_F(SpeakerPlaybackTest, FormatsTheDriverRefusesAreNamed) {
    struct Case {
        const char* file;
        int format;
        int channels;
        const char* named;
    };
    const Case cases[] = {
        {"nine.wav", SF_FORMAT_PCM_16, 9,
         "16-bit PCM, 48000 Hz, 9 channels; the speaker's pin offers 8 to 24-bit PCM at 100 to "
         "192000 Hz, up to 8 channels"},
    };
    for (const Case& c : cases) {
        const std::string input = root_.Host(c.file);
        WriteSine(input, c.format, c.channels, 48000, 4800, 1000, 0.25);
        sim::Programme programme;
        std::string error;
        ASSERT_TRUE(sim::ReadProgramme(input, &programme, &error)) << error;
        sim::SpeakerPlayback playback(*machine_);
        EXPECT_FALSE(playback.Play(programme, root_.Path(), &error)) << c.file;
        EXPECT_NE(error.find(std::string("does not accept ") + c.named), std::string::npos)
            << error;
    }
    sim::Programme quarter = sim::DefaultProgramme();
    quarter.bytes.resize(quarter.bytes.size() / 16);
    std::string error;
    sim::SpeakerPlayback playback(*machine_);
    EXPECT_TRUE(playback.Play(quarter, root_.Path(), &error)) << error;
}

// tolvan-sim on the class 2.0 headset: the speaker's device stream set to each rate the clock
// offers, a tone played at that rate reaches the DAC at its pitch and level with the clock source
// at the rate and nothing run dry or over, and the microphone records in step; a descriptor file
// of a class 2.0 device starts the class 2.0 model, a damaged one is refused with its status.
class Headset20PlaybackTest : public SpeakerPlaybackTest {
protected:
    NTSTATUS Plug() override { return machine_->Plug(sim::MakeHeadset20()); }
};

TEST_F(Headset20PlaybackTest, EveryRateOfTheClockPlaysAndRecords) {
    ASSERT_TRUE(machine_->DeviceStarted());
    for (const uint32_t rate : {44100u, 48000u, 96000u, 192000u}) {
        SCOPED_TRACE(rate);
        sim::SpeakerPlayback playback(*machine_);
        std::string error;
        ASSERT_TRUE(playback.SetDeviceRate(rate, &error)) << error;
        const std::string input = root_.Host("tone.wav");
        WriteSine(input, SF_FORMAT_PCM_16, 2, int(rate), int(rate / 4), 1000, 0.25);
        sim::Programme tone;
        ASSERT_TRUE(sim::ReadProgramme(input, &tone, &error)) << error;
        ASSERT_TRUE(playback.Play(tone, root_.Path(), &error)) << error;
        const sim::PlaybackFigures& figures = playback.Figures();
        EXPECT_EQ(figures.dacFormat.rate, rate);
        EXPECT_EQ(figures.clock, sim::headset20::kClockSource);
        EXPECT_EQ(figures.clockRate, rate);
        EXPECT_EQ(figures.dac.underruns, 0u);
        EXPECT_EQ(figures.dac.overruns, 0u);
        EXPECT_EQ(figures.dac.badPackets, 0u);
        // A packet every microframe: the rate's eighth of a millisecond, a frame more at times.
        for (const auto& [bytes, count] : figures.packetSizes) {
            const size_t frames = bytes / figures.dacFormat.BlockAlign();
            EXPECT_GE(frames, rate / 8000);
            EXPECT_LE(frames, rate / 8000 + 1);
        }
        const std::string report = root_.ReadBytes(sim::SpeakerPlayback::kReportFile);
        EXPECT_EQ(ReportLine(report, "clock source " + std::to_string(sim::headset20::kClockSource))
                      .rfind(std::to_string(rate) + " Hz", 0),
                  0u)
            << report;

        // The tone at its pitch (rising zero crossings over its steady middle) and at its level
        // less the headset's volume (-20 dB).
        const Recording dac = ReadRecording(root_.Host(sim::SpeakerPlayback::kDacFile));
        ASSERT_EQ(dac.info.samplerate, int(rate));
        ASSERT_EQ(dac.info.channels, 2);
        size_t onset = 0;
        while (onset < size_t(dac.info.frames) && std::abs(dac.samples[2 * onset]) <= 128)
            ++onset;
        ASSERT_LT(onset + rate / 5, size_t(dac.info.frames));
        int crossings = 0;
        int peak = 0;
        for (size_t n = onset + rate / 50; n < onset + rate / 5; ++n) {
            crossings += dac.samples[2 * n] < 0 && dac.samples[2 * n + 2] >= 0;
            peak = std::max(peak, int(std::abs(dac.samples[2 * n + 2])));
        }
        EXPECT_NEAR(crossings, 180, 1);
        EXPECT_NEAR(20 * std::log10(peak / 32768.0), -12.0 - 20.0, 1.0);
    }

    // The microphone's signal reaches the application in step.
    sim::MicrophoneSignal signal = sim::DefaultMicrophoneSignal();
    signal.samples.resize(signal.samples.size() / 4);
    sim::MicrophoneRecording recording(*machine_);
    std::string error;
    ASSERT_TRUE(recording.Record(signal, root_.Path(), &error)) << error;
    const sim::RecordingFigures& figures = recording.Figures();
    EXPECT_TRUE(figures.match.found);
    EXPECT_EQ(figures.match.blocksOutOfStep, 0u);
    EXPECT_NEAR(figures.match.levelDb, 0.0, 0.5);
}

// The class 2.0 headset's descriptors read from a file start the class 2.0 model with the
// headset's answers; the same file with its clock source cut short is refused by the driver
// with its status.
TEST_F(Headset20PlaybackTest, ADescriptorFileOfAClass20DeviceStartsOrIsRefused) {
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    sim::DeviceDescriptors built = sim::Headset20Descriptors().Build();
    ASSERT_TRUE(sim::IsAudio20Device(built));
    std::vector<uint8_t> bytes = built.device;
    for (const auto& configuration : built.configurations)
        bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    const std::string path = root_.Host("descriptors");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    sim::DeviceDescriptors read;
    std::string error;
    ASSERT_TRUE(sim::ReadDescriptorFile(path, &read, &error)) << error;
    sim::HeadsetChoice choice;
    choice.descriptors = read;
    std::string refusal;
    ASSERT_EQ(sim::PlugHeadset(*machine_, choice.Make(), &refusal), STATUS_SUCCESS) << refusal;
    EXPECT_TRUE(machine_->DeviceStarted());
    EXPECT_NE(machine_->Bus().DeviceAs<sim::AudioDevice20>(), nullptr);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);

    // The clock source descriptor (subtype 0x0A) cut to 5 bytes; what followed in it reads as a
    // class-specific descriptor of its own, so the configuration's length holds.
    std::vector<uint8_t>& configuration = read.configurations.front();
    size_t at = 0;
    while (at + 2 < configuration.size() &&
           !(configuration[at + 1] == 0x24 && configuration[at + 2] == 0x0A))
        at += configuration[at];
    ASSERT_LT(at + 2, configuration.size());
    const uint8_t length = configuration[at];
    ASSERT_GE(length, 8);
    configuration[at] = 5;
    configuration[at + 5] = uint8_t(length - 5);
    configuration[at + 6] = 0x24;
    configuration[at + 7] = 0;
    choice.descriptors = read;
    const NTSTATUS status = sim::PlugHeadset(*machine_, choice.Make(), &refusal);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_FALSE(machine_->DeviceStarted());
    EXPECT_NE(refusal.find(sim::StatusText(status)), std::string::npos) << refusal;
}

class DonglePlaybackTest : public SpeakerPlaybackTest {
protected:
    NTSTATUS Plug() override {
        sim::HeadsetChoice choice;
        choice.descriptors = sim_test::Class20DongleDescriptors().Build();
        choice.speed = speed_;
        std::string refusal;
        return sim::PlugHeadset(*machine_, choice.Make(), &refusal);
    }
    sim::StandardDevice::Speed speed_ = sim::StandardDevice::Speed::FromDescriptors;
};

// Taken as high speed, the dongle's clock offers what its packets carry, 44.1 to 384 kHz, and
// the high rates play at their rate in packets of a microframe.
TEST_F(DonglePlaybackTest, AClass20DongleRunsAtHighSpeedAndPlaysItsHighRates) {
    ASSERT_TRUE(machine_->DeviceStarted());
    auto* dongle = machine_->Bus().DeviceAs<sim::AudioDevice20>();
    ASSERT_NE(dongle, nullptr);
    EXPECT_TRUE(dongle->IsHighSpeed());
    for (const uint32_t rate : {88200u, 96000u, 176400u, 192000u}) {
        SCOPED_TRACE(rate);
        sim::SpeakerPlayback playback(*machine_);
        std::string error;
        ASSERT_TRUE(playback.SetDeviceRate(rate, &error)) << error;
        const std::string input = root_.Host("tone.wav");
        WriteSine(input, SF_FORMAT_PCM_16, 2, int(rate), int(rate / 8), 1000, 0.25);
        sim::Programme tone;
        ASSERT_TRUE(sim::ReadProgramme(input, &tone, &error)) << error;
        ASSERT_TRUE(playback.Play(tone, root_.Path(), &error)) << error;
        const sim::PlaybackFigures& figures = playback.Figures();
        EXPECT_EQ(figures.dacFormat.rate, rate);
        EXPECT_EQ(figures.clockRate, rate);
        EXPECT_EQ(figures.dac.underruns, 0u);
        EXPECT_EQ(figures.dac.badPackets, 0u);
        for (const auto& [bytes, count] : figures.packetSizes) {
            const size_t frames = bytes / figures.dacFormat.BlockAlign();
            EXPECT_GE(frames, rate / 8000);
            EXPECT_LE(frames, rate / 8000 + 1);
        }
    }
    // The clock answers the rates the setting carries, 384 kHz the last; the driver's effects
    // engine stops at 192 kHz, and a rate above it is refused with that limit.
    sim::SpeakerPlayback playback(*machine_);
    std::string error;
    EXPECT_FALSE(playback.SetDeviceRate(384000, &error));
    EXPECT_NE(error.find("the driver's effects engine runs at most at 192000 Hz"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("the speaker runs at 44100, 48000, 88200, 96000, 176400, 192000, 352800, "
                         "384000 Hz"),
              std::string::npos)
        << error;
    EXPECT_FALSE(playback.SetDeviceRate(705600, &error));
}

// The class 2.0 headset forced to full speed: its clock still offers 96 kHz, but a millisecond's
// packet of its endpoint holds 25 frames (room for a microframe's at high speed). A programme
// played with the device at 96 kHz fails with what the endpoint cannot carry, not with the
// programme's format blamed.
class Headset20FullSpeedTest : public SpeakerPlaybackTest {
protected:
    NTSTATUS Plug() override {
        auto headset = sim::MakeHeadset20();
        headset->SetSpeed(sim::StandardDevice::Speed::Full);
        return machine_->Plug(std::move(headset));
    }
};

TEST_F(Headset20FullSpeedTest, ADeviceRateThePacketsCannotCarryIsSaidSo) {
    ASSERT_TRUE(machine_->DeviceStarted());
    sim::SpeakerPlayback playback(*machine_);
    std::string error;
    ASSERT_TRUE(playback.SetDeviceRate(96000, &error)) << error;
    sim::Programme quarter = sim::DefaultProgramme();
    quarter.bytes.resize(quarter.bytes.size() / 16);
    EXPECT_FALSE(playback.Play(quarter, root_.Path(), &error));
    EXPECT_NE(error.find("96000 Hz on 2 channel(s) of 2 bytes needs 384-byte packets; the "
                         "endpoint carries 100 at full speed"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("does not accept"), std::string::npos) << error;
}

// A class 1.0 headset as its descriptor file holds it, on an identity the driver lists: IT 1 USB
// streaming (2 ch) -> FU 2 -> OT 3 headphones, 16-bit stereo at `speakerRates` (one format each,
// in that order) on interface 1; IT 4 microphone (1 ch) -> FU 5 -> OT 6 USB streaming, 16-bit
// mono at 16 kHz on interface 2.
std::string SpeakerAndMicrophoneDescriptorFile(const std::vector<ULONG>& speakerRates) {
    sim::DescriptorBuilder b;
    b.Device(headset_id::kOtherMakerVendor, headset_id::kOtherFixedRecordA)
        .UsbVersion(0x0110)
        .MaxPacketSize0(64);
    b.Configuration();
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x0003)
        .FeatureUnit(2, 1, {sim::kMute, sim::kVolume, sim::kVolume})
        .OutputTerminal(3, USB_AUDIO_TERMINAL_HEADPHONES, 2)
        .InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0)
        .FeatureUnit(5, 4, {sim::kMute | sim::kVolume, 0})
        .OutputTerminal(6, USB_AUDIO_TERMINAL_USB_STREAMING, 5);
    const ULONG highest = *std::max_element(speakerRates.begin(), speakerRates.end());
    b.Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    b.Interface(1, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(1, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(2, 2, 16, speakerRates)
        .AudioEndpoint(0x01, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ADAPTIVE,
                       USHORT((highest / 1000 + 1) * 4), 1)
        .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);
    b.Interface(2, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    b.Interface(2, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(6, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(1, 2, 16, {16000})
        .AudioEndpoint(0x82, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS, 34, 1)
        .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);
    const sim::DeviceDescriptors d = b.Build();
    std::string bytes(d.device.begin(), d.device.end());
    for (const auto& configuration : d.configurations)
        bytes.append(configuration.begin(), configuration.end());
    return bytes;
}

// A speaker whose only format is 32 kHz, a rate the driver's effects engine does not render at,
// cannot play: the first stream's refusal says so in words, with the status by its name, and no
// other format is tried (each try opens a stream the device can never run). Where the speaker
// also has a rate the engine renders, listed after its 32 kHz, the driver runs it there and the
// programme plays.
TEST_F(SpeakerPlaybackTest, ASpeakerAtARateTheEngineDoesNotRenderIsSaidAtOnce) {
    const struct {
        std::vector<ULONG> speakerRates;
        ULONG played;  // 0: refused
    } cases[] = {{{32000}, 0}, {{32000, 48000}, 48000}};
    sim::Programme quarter = sim::DefaultProgramme();
    quarter.bytes.resize(quarter.bytes.size() / 16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speakerRates.size());
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
        const std::string path = root_.Host("descriptors");
        const std::string bytes = SpeakerAndMicrophoneDescriptorFile(c.speakerRates);
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        sim::HeadsetChoice choice;
        choice.descriptors.emplace();
        std::string error;
        ASSERT_TRUE(sim::ReadDescriptorFile(path, &*choice.descriptors, &error)) << error;
        ASSERT_EQ(sim::PlugHeadset(*machine_, choice.Make(), &error), STATUS_SUCCESS) << error;
        ASSERT_TRUE(machine_->DeviceStarted());

        sim::SpeakerPlayback playback(*machine_);
        const bool played = playback.Play(quarter, root_.Path(), &error);
        if (c.played == 0) {
            EXPECT_FALSE(played);
            EXPECT_NE(error.find("the device's playback format runs at 32000 Hz, a rate the "
                                 "effects engine does not render at; it renders at 8000, 44100, "
                                 "48000, 88200, 96000, 176400 and 192000 Hz (0x80070057 "
                                 "E_INVALIDARG); the speaker runs at 32000 Hz"),
                      std::string::npos)
                << error;
            EXPECT_EQ(playback.Figures().formatsTried, 1u) << error;
        } else {
            ASSERT_TRUE(played) << error;
            EXPECT_EQ(playback.Figures().dacFormat.rate, c.played);
            EXPECT_GT(playback.Figures().peak, 0.01);
        }
    }
}

// What libsndfile reads goes to the driver in the file's own width, little-endian, 8-bit
// unsigned; what it cannot read is an error naming the file.
TEST(Programme, FilesAreReadInTheirOwnSampleFormat) {
    ptest::ScratchFolder folder("programme");
    struct Case {
        int format;
        WORD bits;
        bool floating;
        std::vector<uint8_t> firstSample;  // 0.5 of full scale
    };
    const Case cases[] = {
        {SF_FORMAT_PCM_U8, 8, false, {0xC0}},
        {SF_FORMAT_PCM_16, 16, false, {0x00, 0x40}},
        {SF_FORMAT_PCM_24, 24, false, {0x00, 0x00, 0x40}},
        {SF_FORMAT_PCM_32, 32, false, {0x00, 0x00, 0x00, 0x40}},
        {SF_FORMAT_FLOAT, 32, true, {0x00, 0x00, 0x00, 0x3F}},
    };
    for (const Case& c : cases) {
        const std::string path = folder.Host("half.wav");
        SF_INFO info{};
        info.channels = 1;
        info.samplerate = 44100;
        info.format = SF_FORMAT_WAV | c.format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        const double samples[] = {0.5, 0.0};
        sf_writef_double(file, samples, 2);
        sf_close(file);
        sim::Programme programme;
        std::string error;
        ASSERT_TRUE(sim::ReadProgramme(path, &programme, &error)) << error;
        const WAVEFORMATEX& wave = programme.format.WaveFormatExt.Format;
        EXPECT_EQ(wave.wBitsPerSample, c.bits);
        EXPECT_EQ(wave.nSamplesPerSec, 44100u);
        EXPECT_EQ(wave.nChannels, 1);
        EXPECT_EQ(
            IsEqualGUID(programme.format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
            c.floating);
        ASSERT_EQ(programme.bytes.size(), 2u * c.bits / 8);
        EXPECT_EQ(
            std::vector<uint8_t>(programme.bytes.begin(), programme.bytes.begin() + c.bits / 8),
            c.firstSample)
            << c.bits;
        EXPECT_EQ(programme.FirstAudibleByte(), 0u);
    }
    sim::Programme programme;
    std::string error;
    folder.WriteBytes("notes.wav", "not a sound file");
    EXPECT_FALSE(sim::ReadProgramme(folder.Host("notes.wav"), &programme, &error));
    EXPECT_NE(error.find("notes.wav: cannot read it as a sound file"), std::string::npos) << error;
    EXPECT_FALSE(sim::ReadProgramme(folder.Host("missing.wav"), &programme, &error));
    EXPECT_NE(error.find("missing.wav"), std::string::npos);
}

// The default programme: 48 kHz 16-bit stereo, four seconds at -6 dBFS, audible from its start.
TEST(Programme, TheDefaultProgrammeIsFourSecondsOfTonesAndASweep) {
    const sim::Programme programme = sim::DefaultProgramme();
    EXPECT_EQ(sim::DescribeFormat(programme.format), "16-bit PCM, 48000 Hz, 2 channels");
    EXPECT_DOUBLE_EQ(programme.Seconds(), 4.0);
    EXPECT_NEAR(20 * std::log10(sim::PeakOf(programme.bytes, 2)), -6.0, 0.1);
    EXPECT_LT(programme.FirstAudibleByte(), 48u * 4);
}

}  // namespace
