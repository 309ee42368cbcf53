// Programmes in formats the speaker's pin does not take, as a user plays them with tolvan-sim:
// the tool converts them to a format the pin offers and says so, as an application's audio stack
// does, and the DAC receives the programme at its level; a rate the speaker does not run at is
// refused with the rates it does run at.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "sim/testing/class20_dongle.h"
#include "tools/tolvan-sim/exit_status.h"
#include "tools/tolvan-sim/tests/program_run.h"

namespace {

using simtest::ProgramRun;
using simtest::RunProgram;
using simtest::Says;

// 0.2 s of 1 kHz at -6 dBFS on both channels, in libsndfile's `format`.
std::string WriteTone(const ptest::ScratchFolder& folder, const std::string& name, int format,
                      int rate) {
    const std::string path = folder.Host(name);
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return "";
    std::vector<double> samples;
    for (int n = 0; n < rate / 5; ++n) {
        const double v = 0.5 * std::sin(2 * 3.14159265358979 * 1000 * n / rate);
        samples.insert(samples.end(), {v, v});
    }
    sf_writef_double(file, samples.data(), sf_count_t(samples.size() / 2));
    sf_close(file);
    return path;
}

// The level the headset received, read from "peak level: X dBFS (Y dBFS as the headset
// received it, ...)"; NaN when the report has none.
double ReceivedPeak(const std::string& output) {
    const std::string key = " dBFS as the headset received it";
    const size_t end = output.find(key);
    if (end == std::string::npos)
        return std::nan("");
    const size_t start = output.rfind('(', end);
    return std::stod(output.substr(start + 1, end - start - 1));
}

TEST(TolvanSimProgrammeFormats, FilesThePinDoesNotTakeAreConvertedAndPlayAtTheirLevel) {
    ptest::ScratchFolder folder("tolvan-sim-formats");
    const struct {
        int format;
        const char* named;
    } cases[] = {
        {SF_FORMAT_FLOAT, "32-bit float, 48000 Hz, 2 channels"},
        {SF_FORMAT_PCM_32, "32-bit PCM, 48000 Hz, 2 channels"},
        {SF_FORMAT_DOUBLE, "64-bit float, 48000 Hz, 2 channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        const std::string wav = WriteTone(folder, "tone.wav", c.format, 48000);
        ASSERT_FALSE(wav.empty());
        const ProgramRun run = RunProgram(folder, {"--play", wav});
        EXPECT_EQ(run.status, sim::kExitRan) << run.output;
        EXPECT_TRUE(Says(run, std::string("conversion: the driver does not take ") + c.named +
                                  "; the tool converted it to 24-bit PCM, 48000 Hz, 2 channels, "
                                  "as an application's audio stack does"))
            << run.output;
        EXPECT_NEAR(ReceivedPeak(run.output), -6.0, 0.2) << run.output;
    }
}

std::string DescriptorFileOf(const sim::DeviceDescriptors& d) {
    std::string bytes(d.device.begin(), d.device.end());
    for (const auto& configuration : d.configurations)
        bytes += std::string(configuration.begin(), configuration.end());
    return bytes;
}

// A programme above the rates the driver's effects engine takes (the class 2.0 dongle's 384 kHz)
// is converted to the engine's highest and said why.
TEST(TolvanSimProgrammeFormats, AProgrammeAboveTheEnginesRatesIsConvertedAndSaidWhy) {
    ptest::ScratchFolder folder("tolvan-sim-formats");
    folder.WriteBytes("dongle", DescriptorFileOf(sim_test::Class20DongleDescriptors().Build()));
    const std::string wav = WriteTone(folder, "tone.wav", SF_FORMAT_PCM_16, 384000);
    ASSERT_FALSE(wav.empty());
    const ProgramRun run =
        RunProgram(folder, {"--descriptors", folder.Host("dongle"), "--play", wav});
    EXPECT_EQ(run.status, sim::kExitRan) << run.output;
    EXPECT_TRUE(Says(run,
                     "conversion: the driver does not take 16-bit PCM, 384000 Hz, 2 "
                     "channels; the tool converted it to 16-bit PCM, 192000 Hz, 2 channels, "
                     "as an application's audio stack does; the driver's effects engine "
                     "takes at most 192000 Hz (the highest rate the speaker's playback pin "
                     "offers)"))
        << run.output;
    EXPECT_NEAR(ReceivedPeak(run.output), -6.0, 0.3) << run.output;
}

// Device rates that cannot play: the class 2.0 dongle's speaker offers 384 kHz, beyond the
// driver's effects engine; the default headset's does not run at 96 kHz; a headset whose speaker
// runs at 32 kHz alone, a rate the effects engine does not render at, is said as the device's
// rate at its first stream, not blamed on the programme. Each names the rates the speaker runs
// at.
TEST(TolvanSimProgrammeFormats, ADeviceRateThatCannotPlayIsSaidWithTheRatesTheSpeakerRunsAt) {
    ptest::ScratchFolder folder("tolvan-sim-formats");
    const std::string wav = simtest::ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    folder.WriteBytes("dongle", DescriptorFileOf(sim_test::Class20DongleDescriptors().Build()));
    folder.WriteBytes("32k", simtest::HeadphonesDescriptorFile({32000}));
    const struct {
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {{"--descriptors", folder.Host("dongle"), "--rate", "384000"},
         "the speaker's device stream cannot run at 384000 Hz: the driver's effects engine runs "
         "at most at 192000 Hz (the highest rate its playback pin offers); the speaker runs at "
         "44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000 Hz"},
        {{"--rate", "96000"},
         "the speaker does not run at 96000 Hz (0xC0000272 STATUS_NO_MATCH); it runs at 44100, "
         "48000 Hz (--rate takes one of them)"},
        {{"--descriptors", folder.Host("32k")},
         "the headset's stream cannot be opened: the device's playback format runs at 32000 Hz, "
         "a rate the effects engine does not render at; it renders at 8000, 44100, 48000, 88200, "
         "96000, 176400 and 192000 Hz (0x80070057 E_INVALIDARG); the speaker runs at 32000 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--play", wav});
        const ProgramRun run = RunProgram(folder, arguments);
        EXPECT_EQ(run.status, sim::kExitFailed) << run.output;
        EXPECT_TRUE(Says(run, c.says)) << run.output;
        EXPECT_FALSE(Says(run, "does not accept")) << run.output;
    }
}

// A speaker that lists 32 kHz then 48 kHz (or 44.1 kHz) and has no sampling-frequency control
// cannot be told a rate: the driver runs it at the first rate its effects engine renders and the
// device plays the rate the packets carry. The programme reaches the DAC at its pitch, and no
// conversion to the first listed rate is said.
TEST(TolvanSimProgrammeFormats, ASpeakerWithoutARateControlPlaysTheRateItsPacketsCarry) {
    ptest::ScratchFolder folder("tolvan-sim-formats");
    const std::string tone = WriteTone(folder, "tone.wav", SF_FORMAT_PCM_16, 48000);
    ASSERT_FALSE(tone.empty());
    for (const ULONG second : {48000u, 44100u}) {
        SCOPED_TRACE(second);
        folder.WriteBytes("untold", simtest::HeadphonesDescriptorFile({32000, second}, 0));
        const ProgramRun run =
            RunProgram(folder, {"--descriptors", folder.Host("untold"), "--play", tone});
        EXPECT_EQ(run.status, sim::kExitRan) << run.output;
        std::ifstream in(run.out + "/report.txt");
        std::stringstream report;
        report << in.rdbuf();
        EXPECT_NE(report.str().find("DAC stream: 16-bit PCM (16 significant bits), " +
                                    std::to_string(second) + " Hz, 2 channels\n"),
                  std::string::npos)
            << report.str();
        // The engine converts only to a rate the device plays.
        const size_t converts = report.str().find("device rate: ");
        EXPECT_EQ(converts,
                  second == 48000 ? std::string::npos : report.str().find("device rate: 44100 Hz"))
            << report.str();
        EXPECT_EQ(converts == std::string::npos, second == 48000) << report.str();
        // The tone's rising zero crossings over 0.1 s of its middle: 1 kHz at the file's rate.
        SF_INFO info{};
        SNDFILE* file = sf_open((run.out + "/dac.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << run.output;
        std::vector<double> dac(size_t(info.frames) * size_t(info.channels));
        sf_readf_double(file, dac.data(), info.frames);
        sf_close(file);
        ASSERT_EQ(info.samplerate, int(second));
        size_t onset = 0;
        while (onset < dac.size() / 2 && std::fabs(dac[2 * onset]) < 0.01)
            ++onset;
        const size_t from = onset + second / 20, to = from + second / 10;
        ASSERT_LT(to + 1, dac.size() / 2);
        int crossings = 0;
        for (size_t n = from; n < to; ++n)
            crossings += dac[2 * n] < 0 && dac[2 * n + 2] >= 0;
        EXPECT_NEAR(crossings, 100, 1);
    }
}

}  // namespace
