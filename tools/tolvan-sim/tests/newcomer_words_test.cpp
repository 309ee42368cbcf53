// tolvan-sim's words as a newcomer meets them: --help, usage errors that name the argument not
// taken, the effects a run starts with and ends with (levels named with their value), the
// volume the headset played at and why the device's rate differs from the programme's, and a
// served machine that takes --effects and --rate or refuses them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "sim/testing/child_process.h"
#include "tools/tolvan-sim/exit_status.h"
#include "tools/tolvan-sim/tests/program_run.h"

namespace {

using simtest::ProgramRun;
using simtest::RunProgram;
using simtest::Says;

// The line of the output that holds `text` (empty when none).
std::string LineWith(const std::string& output, const std::string& text) {
    const size_t at = output.find(text);
    if (at == std::string::npos)
        return "";
    const size_t start =
        output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
    return output.substr(start, output.find('\n', at) - start);
}

TEST(TolvanSimWords, HelpSaysEveryOptionWhereTheStateLivesAndTheExitStatuses) {
    ptest::ScratchFolder folder("tolvan-sim-words");
    const ProgramRun run = RunProgram(folder, {"--help"}, {.out = "-"});
    EXPECT_EQ(run.status, sim::kExitRan) << run.output;
    for (const char* says :
         {"usage: tolvan-sim", "  --headset NAME: ", "  --descriptors FILE: ",
          "  --speed full|high: ", "  --play FILE: ", "  --mic FILE: ", "  --mic-noise FILE: ",
          "  --rate HZ: ", "  --effects NAME=VALUE,...: ",
          "  --refuse-writes UNIT:SELECTOR:CHANNEL: ", "  --out DIR: ", "  --real-time: ",
          "  --serve: ", "  --help: ", "  lab: ", "  reverb: global reverb preset (0 off)",
          "remove it to start afresh", "Exit status: 0"})
        EXPECT_TRUE(Says(run, says)) << says << "\n" << run.output;
    EXPECT_FALSE(Says(run, "kernel layer up")) << run.output;
}

TEST(TolvanSimWords, EveryUsageErrorNamesTheArgumentNotTaken) {
    ptest::ScratchFolder folder("tolvan-sim-words");
    const std::string wav = simtest::ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    const std::string missing = folder.Host("missing.wav");
    folder.WriteBytes("descriptors", "not descriptors");
    const struct {
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {{"--bogus"}, "\"--bogus\" is not an option of tolvan-sim"},
        {{"--mic"}, "--mic takes FILE after it, and nothing follows"},
        {{"--out"}, "--out takes DIR after it, and nothing follows"},
        {{"--headset", "nosuch"}, "--headset: no headset is called \"nosuch\"; the headsets are:"},
        {{"--speed", "medium"}, "--speed takes full or high, not \"medium\""},
        {{"--rate", "fast"},
         "--rate takes the speaker's rate in Hz (8000 to 768000, such as "
         "96000), not \"fast\""},
        {{"--rate", "-48000"}, "--rate takes the speaker's rate in Hz"},
        {{"--effects", "reverb=99"},
         "--effects: reverb (global reverb preset (0 off)) takes 0 to 27, whole numbers, not "
         "\"99\""},
        {{"--play", missing}, "--play: " + missing + ": there is no such file\n"},
        {{"--mic", missing}, "--mic: " + missing + ": there is no such file\n"},
        {{"--mic-noise", missing}, "--mic-noise: " + missing + ": there is no such file\n"},
        {{"--play", folder.Host("")}, "--play: " + folder.Host("") + ": is a folder"},
        {{"--mic", folder.Host("descriptors")},
         "--mic: " + folder.Host("descriptors") + ": cannot read it as a sound file ("},
        // A second list adds to the first; a name in both with two values is refused.
        {{"--effects", "eq=on", "--effects", "reverb=5,eq=off"},
         "--effects: eq is given twice, as on and as off; give each name one value"},
        {{"--effects", "reverb=5,reverb=6"}, "--effects: reverb is given twice, as 5 and as 6"},
        {{"--descriptors", missing},
         "--descriptors: cannot read " + missing + " (No such file or directory)"},
        {{"--descriptors", folder.Host("descriptors")},
         "--descriptors: " + folder.Host("descriptors") + ": does not begin with"},
        {{"--refuse-writes", "2:2"}, "--refuse-writes takes UNIT:SELECTOR:CHANNEL"},
        {{"--refuse-writes", "2:9:1"},
         "--refuse-writes: the headset has no control 9 on channel 1 of unit 2"},
        {{"--serve", "--play", wav}, "--play plays nothing in a served machine"},
    };
    for (const auto& c : cases) {
        std::string command;
        for (const std::string& a : c.arguments)
            command += a + " ";
        SCOPED_TRACE(command);
        const ProgramRun run = RunProgram(folder, c.arguments, {.out = "-"});
        EXPECT_EQ(run.status, sim::kExitUsage) << run.output;
        EXPECT_TRUE(Says(run, "tolvan-sim: " + c.says)) << run.output;
        EXPECT_FALSE(Says(run, "kernel layer up")) << run.output;
        // The sound-file library's own words for a system error are not the tool's.
        EXPECT_FALSE(Says(run, "System error")) << run.output;
    }
}

// Effects that earlier runs stored are said as a run starts; the levels that are effects (the
// reverb's preset, smart volume, bass management) are named with their value after the writes.
TEST(TolvanSimWords, EffectsAreSaidAsARunStartsAndLevelsAreNamedWithTheirValue) {
    ptest::ScratchFolder folder("tolvan-sim-words");
    const std::string wav = simtest::ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    const ProgramRun first =
        RunProgram(folder,
                   // A second --effects adds to the first.
                   {"--headset", "lab", "--effects", "reverb=5,smartvolume=1", "--effects",
                    "bassmanagement=1,eq=on,reverb=5", "--play", wav, "--mic", wav},
                   {.root = "shared"});
    EXPECT_EQ(first.status, sim::kExitRan) << first.output;
    EXPECT_TRUE(Says(first,
                     "tolvan-sim: effects on after all writes: reverb=5, smartvolume=1, "
                     "bassmanagement=1, eq\n"))
        << first.output;
    const ProgramRun second =
        RunProgram(folder, {"--headset", "lab", "--play", wav, "--mic", wav}, {.root = "shared"});
    EXPECT_EQ(second.status, sim::kExitRan) << second.output;
    const std::string starts = LineWith(second.output, "effects on as the run starts: ");
    for (const char* effect : {"eq", "smartvolume=1", "reverb=5", "bassmanagement=1"})
        EXPECT_NE(starts.find(effect), std::string::npos) << effect << "\n" << starts;
    EXPECT_NE(starts.find(folder.Host("shared-root")), std::string::npos) << starts;
}

void WriteTone(const std::string& path, int rate, double seconds) {
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<short> samples;
    for (int n = 0; n < int(rate * seconds); ++n) {
        const auto s = short(std::lround(16384 * std::sin(2 * 3.14159265358979 * 1000 * n / rate)));
        samples.insert(samples.end(), {s, s});
    }
    sf_writef_short(file, samples.data(), sf_count_t(samples.size() / 2));
    sf_close(file);
}

// The report gives the volume the headset played at beside the level it received, and says why
// the device runs at another rate than the programme's.
TEST(TolvanSimWords, TheReportSaysTheHeadsetsVolumeAndWhyItsRateDiffers) {
    ptest::ScratchFolder folder("tolvan-sim-words");
    // The default headset's speaker runs at 44.1 kHz until a client sets another rate.
    const std::string tone = folder.Host("tone48.wav");
    WriteTone(tone, 48000, 0.2);
    const ProgramRun run = RunProgram(folder, {"--play", tone, "--mic", tone});
    EXPECT_EQ(run.status, sim::kExitRan) << run.output;
    EXPECT_TRUE(Says(run,
                     "device rate: 44100 Hz, the speaker's output format (--rate sets it); "
                     "the driver's effects engine converts the programme's 48000 Hz to it"))
        << run.output;
    const std::string peak = LineWith(run.output, "peak level: ");
    double played = 0, received = 0, volume = 0;
    ASSERT_EQ(std::sscanf(peak.c_str(),
                          "tolvan-sim:   peak level: %lf dBFS (%lf dBFS as the headset received "
                          "it, played at its volume of %lf dB)",
                          &played, &received, &volume),
              3)
        << peak;
    EXPECT_NEAR(received, -6.0, 0.3) << peak;
    EXPECT_NEAR(played, received + volume, 0.15) << peak;

    // A programme the tool converted first: the engine converts what the tool gave it.
    const std::string fast = folder.Host("tone384.wav");
    WriteTone(fast, 384000, 0.2);
    const ProgramRun converted = RunProgram(folder, {"--play", fast, "--mic", tone});
    EXPECT_EQ(converted.status, sim::kExitRan) << converted.output;
    EXPECT_TRUE(Says(converted, "the tool converted it to 16-bit PCM, 192000 Hz"))
        << converted.output;
    EXPECT_TRUE(Says(converted,
                     "device rate: 44100 Hz, the speaker's output format (--rate sets it); the "
                     "driver's effects engine converts the converted programme's 192000 Hz to it"))
        << converted.output;
    EXPECT_FALSE(Says(converted, "384000 Hz to it")) << converted.output;
}

// A served machine takes --effects and --rate before it serves, or refuses them and does not
// serve.
TEST(TolvanSimWords, AServedMachineAppliesEffectsAndRateOrRefusesThem) {
    ptest::ScratchFolder folder("tolvan-sim-words");
    const ProgramRun refused =
        RunProgram(folder, {"--serve", "--rate", "50000"}, {.root = "refused"});
    EXPECT_EQ(refused.status, sim::kExitFailed) << refused.output;
    EXPECT_TRUE(Says(refused, "the speaker does not run at 50000 Hz")) << refused.output;
    EXPECT_TRUE(Says(refused, "it runs at ")) << refused.output;
    EXPECT_FALSE(Says(refused, "serving the machine's driver")) << refused.output;

    stest::Child server;
    const std::string root = folder.Host("served-root");
    setenv("TOLVAN_ROOT", root.c_str(), 1);
    ASSERT_TRUE(server.Start({TOLVAN_SIM, "--serve", "--effects", "reverb=5", "--rate", "44100",
                              "--out", folder.Host("served-out")},
                             folder.Host("served.log")));
    unsetenv("TOLVAN_ROOT");
    ASSERT_TRUE(server.WaitForOutput("serving the machine's driver")) << server.Output();
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.Wait(), sim::kExitRan) << server.Output();
    for (const char* says : {"effects on after all writes: reverb=5",
                             "the speaker's device stream is set to 44100 Hz"})
        EXPECT_NE(server.Output().find(says), std::string::npos) << says << "\n" << server.Output();
}

}  // namespace
