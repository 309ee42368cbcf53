// What a user types after tolvan-vorna's options, against a served headset: each value is read
// whole and in its range or refused in words with status 2, and then nothing reaches the driver:
// a watcher of the volume sees it only when a value is taken. A test tone's file is named by a
// path here or on the machine's disk; a file that is not there, one that is no wave file the
// tone plays and a speaker the endpoint lacks are each said as what they are.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "outside/vornalib/testing/tone_wave.h"
#include "platform/testing/scratch_root.h"
#include "sim/testing/child_process.h"

namespace {

using stest::Child;

class TypedValuesTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("TOLVAN_ROOT", root_.Path().c_str(), 1); }
    void TearDown() override { unsetenv("TOLVAN_ROOT"); }

    int RunTool(const std::vector<std::string>& args, std::string* output) {
        Child tool;
        std::vector<std::string> all = {TOLVAN_VORNA};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_TRUE(tool.Start(all, root_.Host("tool" + std::to_string(runs_++) + ".log")));
        const int status = tool.Wait();
        *output = tool.Output();
        return status;
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    ptest::ScratchFolder root_{"typed-values"};
    int runs_ = 0;
};

TEST_F(TypedValuesTest, AValueThatIsNotWholeAndInRangeIsRefusedAndNothingIsSet) {
    Child server;
    ASSERT_TRUE(
        server.Start({TOLVAN_SIM, "--serve", "--out", root_.Host("out")}, root_.Host("sim.log")));
    ASSERT_TRUE(server.WaitForOutput("serving the machine's driver")) << server.Output();
    std::string output;
    ASSERT_EQ(RunTool({"--volume", "-15"}, &output), 0) << output;
    Child watcher;
    ASSERT_TRUE(watcher.Start({TOLVAN_VORNA, "--watch"}, root_.Host("watch.log")));
    ASSERT_TRUE(watcher.WaitForOutput("VolumeControl reads -15 dB\n")) << watcher.Output();

    root_.WriteBytes("C/sound/tone.wav", vtest::SineWave(48000, 4800, 1000, 12000));
    root_.WriteBytes("not-a-wave.wav", "RIFF but no wave");
    const std::string tone = "C:\\sound\\tone.wav";
    const struct {
        std::vector<std::string> args;
        std::string says;
    } refused[] = {
        {{"--volume", "abc"}, "--volume takes a level in dB (such as -10), not \"abc\""},
        {{"--volume", "5abc"}, "not \"5abc\""},
        {{"--volume", ""}, "not \"\""},
        {{"--volume", "   "}, "not \"   \""},
        {{"--volume", "1e999"}, "not \"1e999\""},
        {{"--volume", "-1e1"}, "not \"-1e1\""},
        {{"--volume", "nan"}, "not \"nan\""},
        {{"--volume", "inf"}, "not \"inf\""},
        {{"--volume", "-inf"}, "not \"-inf\""},
        {{"--volume", "0x10"}, "not \"0x10\""},
        {{"--volume", "1,5"}, "not \"1,5\""},
        {{"--volume", "99"}, "--volume takes a level from "},
        {{"--volume", "0.5"}, "dB (the playback endpoint's range), not \"0.5\""},
        {{"--volume", "-1000"}, "not \"-1000\""},
        {{"--mute", "abc"}, "--mute takes 0 (sound) or 1 (muted), not \"abc\""},
        {{"--mute", "2"}, "not \"2\""},
        {{"--mute", "1x"}, "not \"1x\""},
        {{"--mute", ""}, "not \"\""},
        {{"--eq-band", "abc", "5"}, "--eq-band takes a band from 1 to 10 first, not \"abc\""},
        {{"--eq-band", "11", "5"}, "not \"11\""},
        {{"--eq-band", "0", "5"}, "not \"0\""},
        {{"--eq-band", "3", "2.5"}, "the band's level in whole decibels from -20 to 20 second"},
        {{"--eq-band", "3", "21"}, "not \"21\""},
        {{"--eq-band", "3", "nan"}, "not \"nan\""},
        {{"--eq-band", "3", "0x5"}, "not \"0x5\""},
        {{"--eq-band", "3"}, "--eq-band takes two values after it, and nothing follows"},
        {{"--tone", tone, "--speaker", "0x3"},
         "--speaker takes one speaker's bit of a channel mask (0x1 front left"},
        {{"--tone", tone, "--speaker", "abc"}, "a test tone plays on one speaker at a time, not"},
        {{"--tone", tone, "--speaker", "0"}, "not \"0\""},
        {{"--tone", tone, "--speaker", "010"}, "not \"010\""},
        {{"--tone", tone, "--speaker", "0x800"}, "not \"0x800\""},
        {{"--tone", tone, "--speaker", "-1"}, "not \"-1\""},
        {{"--tone", tone}, "--tone and --speaker go together"},
        {{"--tone", "C:\\sound\\missing.wav", "--speaker", "0x1"},
         "--tone: there is no file C:\\sound\\missing.wav (a path here, or one on the machine's "
         "disk such as C:\\sound\\tone.wav, which is the file C/sound/tone.wav in TOLVAN_ROOT)"},
        {{"--tone", root_.Host("not-a-wave.wav"), "--speaker", "0x1"},
         "--tone: " + root_.Host("not-a-wave.wav") +
             " is not a wave file a test tone plays: not a RIFF wave file"},
        {{"--library", ""}, "--library takes the configuration library's file, not \"\""},
        {{"--effect", ""},
         "--effect takes the name of an effect's switch (such as Enable_EQ_GFX), not \"\""},
        {{"--effect-off", ""}, "--effect-off takes the name of an effect's switch"},
    };
    for (const auto& c : refused) {
        std::string command;
        for (const std::string& a : c.args)
            command += "[" + a + "] ";
        SCOPED_TRACE(command);
        EXPECT_EQ(RunTool(c.args, &output), 2) << output;
        EXPECT_EQ(output.rfind("tolvan-vorna: ", 0), 0u) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        EXPECT_EQ(output.find("set to"), std::string::npos) << output;
        EXPECT_EQ(output.find(": test tone "), std::string::npos) << output;
    }

    // Taken: a tone by its path here and on the machine's disk; "-0" is 0 dB and blanks around a
    // number are no part of it; a level between the headset's 0.5 dB steps sets the nearest step
    // and says so, and that step is what reads back.
    const struct {
        std::vector<std::string> args;
        std::string says;
    } taken[] = {
        {{"--tone", root_.Host("C/sound/tone.wav"), "--speaker", "2"}, "the test tone ended"},
        {{"--tone", tone, "--speaker", "0x1"}, "the test tone ended"},
        {{"--volume", "-10.2"},
         "VolumeControl set to -10 dB (the nearest of its 0.5 dB steps to -10.2 dB): done\n"
         "tolvan-vorna: VolumeControl channel 0 reads -10\n"
         "tolvan-vorna: VolumeControl channel 1 reads -10\n"},
        {{"--volume", "-0"}, "VolumeControl set to 0 dB: done"},
        {{"--volume", " -12.5 "}, "VolumeControl set to -12.5 dB: done"},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(RunTool(c.args, &output), 0) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
    // The watcher saw the three volumes taken, as another program set them, and no other.
    ASSERT_TRUE(watcher.WaitForOutput("VolumeControl changed to -12.5 dB\n")) << watcher.Output();
    EXPECT_EQ(Count(watcher.Output(), "changed to"), 3u) << watcher.Output();
    EXPECT_NE(watcher.Output().find("VolumeControl changed to -10 dB\n"), std::string::npos)
        << watcher.Output();
    EXPECT_NE(watcher.Output().find("VolumeControl changed to 0 dB\n"), std::string::npos)
        << watcher.Output();

    // A speaker the headphones do not have is the speaker's fault, not the file's.
    EXPECT_EQ(RunTool({"--tone", tone, "--speaker", "0x100"}, &output), 1) << output;
    EXPECT_NE(output.find("test tone C:\\sound\\tone.wav on speaker 0x100: the playback endpoint "
                          "has no such speaker (the library took it as wrong, -2)"),
              std::string::npos)
        << output;

    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Output();
    watcher.Wait();
}

}  // namespace
