// The tolvan-sim program as a user runs it: descriptor sets the driver refuses end it with status 3
// and the cause in words beside the driver's status; --speed forces the headset's speed; a value
// the program cannot take ends it with status 2.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/descriptor_builder.h"
#include "sim/testing/class20_dongle.h"
#include "tools/tolvan-sim/exit_status.h"
#include "tools/tolvan-sim/programme.h"
#include "tools/tolvan-sim/tests/program_run.h"

namespace {

namespace hs = sim::default_headset;

// The default headset's descriptors as a file holds them (no strings), changed by `change`.
template <class Change>
std::string DescriptorFile(Change change) {
    sim::DeviceDescriptors d = sim::DefaultHeadsetDescriptors().Build();
    change(d.device, d.configurations[0]);
    return std::string(d.device.begin(), d.device.end()) +
           std::string(d.configurations[0].begin(), d.configurations[0].end());
}

// Calls `visit` on every descriptor of a configuration with the interface it lies in.
template <class Visit>
void EachDescriptor(std::vector<uint8_t>& configuration, Visit visit) {
    const uint8_t* interface = nullptr;
    for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2;
         at += configuration[at]) {
        if (configuration[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE)
            interface = &configuration[at];
        visit(&configuration[at], interface);
    }
}

bool IsClassSpecific(const uint8_t* d, const uint8_t* interface, UCHAR subClass, UCHAR subtype) {
    return interface && d[1] == USB_AUDIO_CS_INTERFACE && interface[5] == USB_DEVICE_CLASS_AUDIO &&
           interface[6] == subClass && d[2] == subtype;
}

// A device of the maker's that the driver lists by its ids: it needs no chip string.
void ListedDevice(std::vector<uint8_t>& device) {
    device[8] = 0x7A;
    device[9] = 0x2E;
    device[10] = 0x01;
    device[11] = 0x0A;
}

using simtest::ProgramRun;
using simtest::Says;

// Runs tolvan-sim with `arguments` in an output folder of its own and a machine root of its own,
// or the one named `root` (which runs of the same name share).
ProgramRun RunProgram(const ptest::ScratchFolder& folder, const std::vector<std::string>& arguments,
                      const std::string& root = "") {
    return simtest::RunProgram(folder, arguments, {.root = root});
}

TEST(TolvanSimProgram, AHeadsetTheDriverRefusesEndsItWithTheCauseInWords) {
    ptest::ScratchFolder folder("tolvan-sim-program");
    const struct {
        const char* what;
        std::string descriptors;
        const char* says;
    } cases[] = {
        {"a headset of another chip (a file holds no strings)", DescriptorFile([](auto&, auto&) {}),
         "0xC0000001 STATUS_UNSUCCESSFUL: no vendor string at index 0x50 or 0x32: the driver "
         "serves the maker's chips and the devices it lists"},
        {"a class 1.0 headset's descriptors marked class 2.0",
         DescriptorFile([](auto&, std::vector<uint8_t>& c) {
             EachDescriptor(c, [](uint8_t* d, const uint8_t*) {
                 if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[5] == USB_DEVICE_CLASS_AUDIO &&
                     d[6] == USB_AUDIO_SUBCLASS_AUDIOCONTROL)
                     d[7] = 0x20;
             });
         }),
         "0xC000000D STATUS_INVALID_PARAMETER: an audio-control descriptor of subtype 0x02 has "
         "12 bytes where its kind needs 16"},
        {"a feature unit with a volume control and no mute",
         DescriptorFile([](std::vector<uint8_t>& device, std::vector<uint8_t>& c) {
             ListedDevice(device);
             EachDescriptor(c, [](uint8_t* d, const uint8_t* interface) {
                 if (IsClassSpecific(d, interface, USB_AUDIO_SUBCLASS_AUDIOCONTROL,
                                     USB_AUDIO_AC_FEATURE_UNIT) &&
                     d[3] == hs::kPlaybackFeatureUnit)
                     // Bit 0 of each channel's controls is its mute; iFeature comes last.
                     for (size_t at = 6; at + 1 < d[0]; at += d[5])
                         d[at] &= uint8_t(~1u);
             });
         }),
         "0xC000009A STATUS_INSUFFICIENT_RESOURCES: feature unit 2 has a volume control but no "
         "mute"},
        {"a streaming interface linking a terminal nothing declares",
         DescriptorFile([](std::vector<uint8_t>& device, std::vector<uint8_t>& c) {
             ListedDevice(device);
             EachDescriptor(c, [](uint8_t* d, const uint8_t* interface) {
                 if (IsClassSpecific(d, interface, USB_AUDIO_SUBCLASS_AUDIOSTREAMING,
                                     USB_AUDIO_AS_GENERAL) &&
                     d[3] == hs::kPlaybackInputTerminal)
                     d[3] = 0x7E;
             });
         }),
         "0xC0000001 STATUS_UNSUCCESSFUL: a streaming interface links terminal 126, which no "
         "parsed audio-control interface declares"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        folder.WriteBytes("descriptors", c.descriptors);
        const ProgramRun run = RunProgram(folder, {"--descriptors", folder.Host("descriptors")});
        EXPECT_EQ(run.status, sim::kExitRefused) << run.output;
        EXPECT_NE(
            run.output.find(std::string("tolvan-sim: the driver refused the headset: ") + c.says),
            std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("no pool leaks"), std::string::npos) << run.output;
    }
}

using simtest::ShortProgramme;

TEST(TolvanSimProgram, SpeedIsForcedWithSpeedAndBadValuesAreRefused) {
    ptest::ScratchFolder folder("tolvan-sim-program");
    const std::string wav = ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    const struct {
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {{}, "the headset's device started at full speed"},
        {{"--speed", "high"}, "the headset's device started at high speed"},
        {{"--speed", "full"}, "the headset's device started at full speed"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--play", wav, "--mic", wav});
        const ProgramRun run = RunProgram(folder, arguments);
        EXPECT_EQ(run.status, sim::kExitRan) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
    const ProgramRun bad = RunProgram(folder, {"--speed", "medium"});
    EXPECT_EQ(bad.status, sim::kExitUsage);
    EXPECT_NE(bad.output.find("--speed takes full or high, not \"medium\""), std::string::npos)
        << bad.output;
}

// A headset made to refuse writes to a control (--refuse-writes): a run whose controls check sets
// that control says the refused set and ends with the status of a failed step, as a refused effect
// does; one that never sets it runs as usual. A control the headset does not have, or an address
// that is not one, is a command line that cannot be taken.
TEST(TolvanSimProgram, ARefusedControlOfTheRunEndsItAsAFailedStep) {
    ptest::ScratchFolder folder("tolvan-sim-program");
    const std::string wav = ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    const struct {
        const char* control;
        int status;
        const char* says;
    } cases[] = {
        // A refused set reads back what the driver held: the headset's -20 dB.
        {"2:2:1", sim::kExitFailed,
         "speaker volume (16.16 dB) -786432 set on node 3 channel 0 through the gateway: "
         "0xC0000001 STATUS_UNSUCCESSFUL, reads back -1310720\n"},
        {"5:1:0", sim::kExitFailed,
         "microphone mute 1 set on node 2 channel 0 through the gateway: 0xC0000001 "
         "STATUS_UNSUCCESSFUL"},
        {"2:1:0", sim::kExitRan, "kernel layer shut down cleanly, no pool leaks"},
        {"2:9:1", sim::kExitUsage,
         "the headset has no control 9 on channel 1 of unit 2 to refuse writes to"},
        {"2:2", sim::kExitUsage, "--refuse-writes takes UNIT:SELECTOR:CHANNEL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        const ProgramRun run =
            RunProgram(folder, {"--refuse-writes", c.control, "--play", wav, "--mic", wav});
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        // A failed run names the step that failed as it ends, after the long output.
        const std::string closing =
            "tolvan-sim: the run ends with status 1: the controls check "
            "failed (said above)\n";
        EXPECT_EQ(Says(run, closing), c.status == sim::kExitFailed) << run.output;
    }
}

// --help names the identities a descriptor file starts under, and each of them does: a class 1.0
// headset only as one of those, a class 2.0 headset as any (its function needs no chip string);
// the maker's own class 1.0 headset, which the driver knows by its chip's string, is refused.
TEST(TolvanSimProgram, ADescriptorFileStartsUnderTheIdentitiesHelpNames) {
    ptest::ScratchFolder folder("tolvan-sim-program");
    const std::string wav = ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    const ProgramRun help = simtest::RunProgram(folder, {"--help"}, {.out = "-"});
    const std::string says = "a class 1.0 headset only as ";
    const size_t from = help.output.find(says);
    ASSERT_NE(from, std::string::npos) << help.output;
    std::vector<std::pair<unsigned, unsigned>> listed;
    for (size_t at = from + says.size();;) {
        unsigned vendor = 0, product = 0;
        ASSERT_EQ(std::sscanf(help.output.c_str() + at, "%4X:%4X", &vendor, &product), 2)
            << help.output.substr(at, 40);
        listed.emplace_back(vendor, product);
        at += 9;
        if (help.output.compare(at, 2, ", ") != 0)
            break;
        at += 2;
    }
    ASSERT_FALSE(listed.empty());
    auto withIdentity = [](std::vector<uint8_t> device, unsigned vendor, unsigned product) {
        device[8] = uint8_t(vendor);
        device[9] = uint8_t(vendor >> 8);
        device[10] = uint8_t(product);
        device[11] = uint8_t(product >> 8);
        return device;
    };
    const std::string headphones = simtest::HeadphonesDescriptorFile({48000, 44100});
    const std::vector<uint8_t> device10(headphones.begin(), headphones.begin() + 18);
    const std::string configuration10 = headphones.substr(18);
    // Another maker's class 2.0 dongle, 1234:5678, in no table of the driver's.
    const sim::DeviceDescriptors class20 = sim_test::Class20DongleDescriptors().Build();
    struct Case {
        std::string what;
        std::string descriptors;
        int status;
    };
    std::vector<Case> cases;
    for (const auto& [vendor, product] : listed) {
        const std::vector<uint8_t> d = withIdentity(device10, vendor, product);
        cases.push_back({"class 1.0 as a listed identity",
                         std::string(d.begin(), d.end()) + configuration10, sim::kExitRan});
    }
    const std::vector<uint8_t> maker = withIdentity(device10, 0x3C77, 0x0240);
    cases.push_back({"class 1.0 as the maker's headset",
                     std::string(maker.begin(), maker.end()) + configuration10, sim::kExitRefused});
    cases.push_back(
        {"class 2.0 under an identity no table holds",
         std::string(class20.device.begin(), class20.device.end()) +
             std::string(class20.configurations[0].begin(), class20.configurations[0].end()),
         sim::kExitRan});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        folder.WriteBytes("identity", c.descriptors);
        const ProgramRun run = RunProgram(
            folder, {"--descriptors", folder.Host("identity"), "--play", wav, "--mic", wav});
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_EQ(Says(run, "the headset's device started"), c.status == sim::kExitRan)
            << run.output;
    }
}

// A class 2.0 headset at full speed whose device rate the endpoints' packets cannot carry: the
// playback and the recording each say why they failed, the report keeps both, and the run's last
// line names them.
TEST(TolvanSimProgram, AFailedPlaybackAndRecordingSayWhyInTheOutputAndTheReport) {
    ptest::ScratchFolder folder("tolvan-sim-program");
    const std::string wav = ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    const ProgramRun run = RunProgram(folder, {"--headset", "hires", "--speed", "full", "--rate",
                                               "96000", "--play", wav, "--mic", wav});
    EXPECT_EQ(run.status, sim::kExitFailed) << run.output;
    const std::string packets = "needs 384-byte packets; the endpoint carries 100 at full speed";
    const size_t recording = run.output.find("tolvan-sim: recording " + wav);
    ASSERT_NE(recording, std::string::npos) << run.output;
    const size_t failed = run.output.find(" failed: ", recording);
    ASSERT_NE(failed, std::string::npos) << run.output;
    const std::string line = run.output.substr(failed, run.output.find('\n', failed) - failed);
    EXPECT_NE(line.find(" at full speed"), std::string::npos) << line;
    std::ifstream in(run.out + "/report.txt");
    std::stringstream report;
    report << in.rdbuf();
    EXPECT_NE(report.str().find(packets), std::string::npos) << report.str();
    EXPECT_NE(report.str().find("recording " + wav), std::string::npos) << report.str();
    const std::string last =
        "tolvan-sim: the run ends with status 1: the playback and the "
        "recording failed (each said above)\n";
    ASSERT_GE(run.output.size(), last.size());
    EXPECT_EQ(run.output.substr(run.output.size() - last.size()), last) << run.output;
}

std::string PlaybackOnlyDescriptorFile() {
    return simtest::HeadphonesDescriptorFile({48000, 44100});
}

// A microphone alone, with the maker's ids the driver lists: IT 1 microphone (mono) -> FU 2
// (mute, volume) -> OT 3 USB streaming; interface 1 alt 1 16-bit mono at 48 kHz, asynchronous IN
// 0x81 of `maxPacket` bytes. No speaker.
std::string MicrophoneOnlyDescriptorFile(USHORT maxPacket) {
    sim::DescriptorBuilder b;
    b.Device(hs::kVendorId, hs::kProductId).UsbVersion(0x0110).MaxPacketSize0(64);
    b.Configuration();
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(1, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0)
        .FeatureUnit(2, 1, {sim::kMute | sim::kVolume, 0})
        .OutputTerminal(3, USB_AUDIO_TERMINAL_USB_STREAMING, 2);
    b.Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    b.Interface(1, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(3, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(1, 2, 16, {48000})
        .AudioEndpoint(0x81, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS,
                       maxPacket, 1)
        .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);
    sim::DeviceDescriptors d = b.Build();
    ListedDevice(d.device);
    return std::string(d.device.begin(), d.device.end()) +
           std::string(d.configurations[0].begin(), d.configurations[0].end());
}

// A microphone alone has nothing to play the programme on: the playback step is skipped and said
// so, as a recording is without a microphone, and the recording runs. One whose endpoint takes
// packets of no bytes is refused its recording in words that say so.
TEST(TolvanSimProgram, AMicrophoneAloneSkipsThePlaybackAndSaysWhyItCannotRecord) {
    ptest::ScratchFolder folder("tolvan-sim-program");
    const std::string wav = ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    folder.WriteBytes("descriptors", MicrophoneOnlyDescriptorFile(98));
    const ProgramRun run =
        RunProgram(folder, {"--descriptors", folder.Host("descriptors"), "--play", wav});
    EXPECT_EQ(run.status, sim::kExitRan) << run.output;
    for (const char* says :
         {"playback skipped: the headset has no speaker endpoint to play through",
          "the application's recording is in"})
        EXPECT_NE(run.output.find(says), std::string::npos) << says << "\n" << run.output;

    folder.WriteBytes("silent", MicrophoneOnlyDescriptorFile(0));
    const ProgramRun silent =
        RunProgram(folder, {"--descriptors", folder.Host("silent"), "--play", wav});
    EXPECT_NE(silent.status, sim::kExitRan) << silent.output;
    EXPECT_NE(silent.output.find("the microphone's endpoint 0x81 (interface 1, setting 1) takes "
                                 "packets of 0 bytes, so it carries no sound"),
              std::string::npos)
        << silent.output;
}

// Steps that do not apply to the headset are skipped and said so: headphones without a
// microphone play the programme and keep their controls, the recording is skipped, and the run
// ends as one that did its job.
TEST(TolvanSimProgram, AStepThatDoesNotApplyToTheHeadsetIsSkippedAndSaid) {
    ptest::ScratchFolder folder("tolvan-sim-program");
    const std::string wav = ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    folder.WriteBytes("descriptors", PlaybackOnlyDescriptorFile());
    const ProgramRun run =
        RunProgram(folder, {"--descriptors", folder.Host("descriptors"), "--play", wav});
    EXPECT_EQ(run.status, sim::kExitRan) << run.output;
    for (const char* says :
         {"peak level", "tolvan-sim: 1 endpoint, ", ": render, kind HP, 2 formats, ",
          "1 physical connection between the filters",
          "recording skipped: the headset has no microphone endpoint to record from",
          "microphone mute skipped: the headset has no microphone endpoint with a mute",
          "no pool leaks"})
        EXPECT_NE(run.output.find(says), std::string::npos) << says << "\n" << run.output;
    EXPECT_EQ(run.output.find("recording the speech-like signal"), std::string::npos) << run.output;
}

// The variant D headset keeps its speaker volume in software (the chip's own stays where it is):
// the controls check sets the speaker's own volume and the microphone's own mute, as a
// configuration client finds them, says which sent no class request, and the run ends as one
// that did its job.
TEST(TolvanSimProgram, AVariantDRunEndsAsOneThatDidItsJob) {
    ptest::ScratchFolder folder("tolvan-sim-program");
    const std::string wav = ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    const ProgramRun run =
        RunProgram(folder, {"--headset", "variant-d", "--play", wav, "--mic", wav});
    EXPECT_EQ(run.status, sim::kExitRan) << run.output;
    for (const char* says : {"sent no class request: the driver applies it in software",
                             "after the replug the headset's feature unit 8 mute channel 0",
                             "a software control, started afresh", "no pool leaks"})
        EXPECT_NE(run.output.find(says), std::string::npos) << says << "\n" << run.output;
    EXPECT_EQ(run.output.find("NOT restored"), std::string::npos) << run.output;
}

// A user's noise file (--mic-noise) is heard as a far noise beside the talker: the run measures
// the microphone's noise canceller off and on, on the default headset, and says the speech and
// noise levels in its output and its report. The talker lasts 1.3 s, long enough to measure.
TEST(TolvanSimProgram, TheNoiseCancellersFiguresAreReportedWithAUsersNoiseFile) {
    ptest::ScratchFolder folder("tolvan-sim-program");
    const std::string wav = ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    const sim::Programme programme = sim::DefaultProgramme();
    const std::string talker = folder.Host("talker.wav");
    std::string error;
    ASSERT_TRUE(
        sim::WritePcmWav(talker,
                         std::vector<uint8_t>(programme.bytes.begin(),
                                              programme.bytes.begin() + programme.bytes.size() / 3),
                         2, 48000, 2, &error))
        << error;
    const ProgramRun run =
        RunProgram(folder, {"--play", wav, "--mic", talker, "--mic-noise", talker});
    EXPECT_EQ(run.status, sim::kExitRan) << run.output;
    const std::string says =
        "noise canceller (mic.enc): the talker and the noise each recorded alone, the canceller "
        "started afresh for each; levels from 0.5 s on against what the voice capsule hears of "
        "them\n";
    const size_t at = run.output.find("tolvan-sim: " + says);
    ASSERT_NE(at, std::string::npos) << run.output;
    for (const char* part : {"speech", "noise"}) {
        const size_t line = run.output.find(std::string("tolvan-sim:   ") + part, at);
        ASSERT_NE(line, std::string::npos) << run.output;
        EXPECT_LT(run.output.find(" dB off, ", line), run.output.find('\n', line)) << run.output;
    }
    // "..., the report in PATH, its picture in ..."
    const std::string reportIn = ", the report in ";
    const size_t from = run.output.find(reportIn);
    ASSERT_NE(from, std::string::npos) << run.output;
    const size_t start = from + reportIn.size();
    std::ifstream in(run.output.substr(start, run.output.find(", its picture", start) - start));
    std::stringstream report;
    report << in.rdbuf();
    EXPECT_NE(report.str().find(says + "  speech: "), std::string::npos) << report.str();
}

// The controls check leaves the headset's controls as it found them: a second run on the same
// machine (which the driver gives the settings it stored) records the microphone as the first
// did, and sets and reports the same controls.
TEST(TolvanSimProgram, ConsecutiveRunsOnOneMachineReportTheSame) {
    ptest::ScratchFolder folder("tolvan-sim-program");
    const std::string wav = ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    auto controls = [](const std::string& output) {
        std::string lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("tolvan-sim: controls: ", 0) == 0)
                lines += line + "\n";
        return lines;
    };
    std::vector<ProgramRun> runs;
    for (int run = 0; run < 2; ++run)
        runs.push_back(RunProgram(folder, {"--play", wav, "--mic", wav}, "shared"));
    for (const ProgramRun& run : runs) {
        EXPECT_EQ(run.status, sim::kExitRan) << run.output;
        EXPECT_NE(run.output.find("delay from the microphone's signal: "), std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("the microphone's signal: not found"), std::string::npos)
            << run.output;
    }
    EXPECT_EQ(controls(runs[1].output), controls(runs[0].output));
}

}  // namespace
