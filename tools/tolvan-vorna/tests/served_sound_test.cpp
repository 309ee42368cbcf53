// The served machine's sound as a program in another process meets it through the gateway: a
// test tone as long as the library takes is played whole, not cut at the stream's first buffer
// while the program is told it ended; a tone whose headset is pulled out says it was cut short at
// once, not after the program's minute of waiting; and a headset known only by its descriptors
// (a class 2.0 dongle of another maker) leaves what it played in dac.wav as the others do.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "outside/vornalib/testing/tone_wave.h"
#include "platform/testing/scratch_root.h"
#include "sim/testing/child_process.h"
#include "sim/testing/class20_dongle.h"
#include "sim/testing/dac_recording.h"

namespace {

using stest::Child;

class ServedSoundTest : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("TOLVAN_ROOT"); }

    void Serve(const std::vector<std::string>& options) {
        setenv("TOLVAN_ROOT", root_.Path().c_str(), 1);
        std::vector<std::string> args = {TOLVAN_SIM, "--serve", "--out", root_.Host("out")};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_TRUE(server_.Start(args, root_.Host("sim.log")));
        ASSERT_TRUE(server_.WaitForOutput("serving the machine's driver")) << server_.Output();
    }
    // A tone of `seconds` at 1 kHz, 12000 of full scale, as the panel's tone files are (mono).
    std::string Tone(const std::string& name, uint32_t rate, double seconds) {
        root_.WriteBytes("C/Program/sound/" + name,
                         vtest::SineWave(rate, uint32_t(rate * seconds), 1000, 12000));
        return "C:\\Program\\sound\\" + name;
    }
    std::vector<std::string> ToneArgs(const std::string& tone) {
        return {TOLVAN_VORNA, "--tone", tone, "--speaker", "0x2"};
    }
    int Stop() {
        kill(server_.pid, SIGTERM);
        return server_.Wait();
    }

    ptest::ScratchFolder root_{"served-sound"};
    Child server_;
};

// Eight channels at 48 kHz fill the stream's first 4 MiB in 5.46 s: a 7 s tone, 1 kHz for 6 s
// and 500 Hz for its last second, is heard to its end on the speaker it was played on.
TEST_F(ServedSoundTest, ALongToneIsPlayedWhole) {
    Serve({"--headset", "surround"});
    std::vector<int16_t> samples(48000 * 7);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(12000 * std::sin(2 * M_PI * (i < 48000 * 6 ? 1000 : 500) * i / 48000));
    root_.WriteBytes("C/Program/sound/R-Front.wav", vtest::PcmWave(48000, 1, samples));
    Child tool;
    ASSERT_TRUE(tool.Start(ToneArgs("C:\\Program\\sound\\R-Front.wav"), root_.Host("tool.log")));
    EXPECT_EQ(tool.Wait(), 0) << tool.Output();
    EXPECT_NE(tool.Output().find("the test tone ended"), std::string::npos) << tool.Output();
    ASSERT_EQ(Stop(), 0) << server_.Output();
    // The front right speaker is the layout's second channel.
    // The headset runs at 44.1 kHz; the driver's engine converts the tone's rate.
    const stest::DacChannel dac = stest::ReadDac(root_.Host("out/dac.wav"), 1);
    ASSERT_GT(dac.rate, 0u);
    size_t first = SIZE_MAX, last = 0;
    for (size_t i = 0; i < dac.samples.size(); ++i)
        if (std::abs(dac.samples[i]) > 200) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_NE(first, SIZE_MAX);
    // A loaded machine's stream may leave a hole now and then, and a restart loses time without
    // a trace: the length is a loose check, the last second's pitch the sure one.
    const size_t heard = last - first + dac.MissingBetween(first, last);
    EXPECT_GT(double(heard) / dac.rate, 6.0) << dac.holes.size() << " holes";
    // The pitch of the last fifth of a second heard: rising zero crossings count its periods.
    const size_t from = last - dac.rate / 5;
    int periods = 0;
    for (size_t i = from + 1; i <= last; ++i)
        periods += dac.samples[i - 1] < 0 && dac.samples[i] >= 0;
    EXPECT_NEAR(periods * 5, 500, 50) << "the tone's last second was not heard";
}

// The headset pulled out under a playing tone: the program hears at once that the tone is over,
// cut short, and says so.
TEST_F(ServedSoundTest, AToneWhoseHeadsetIsPulledOutIsSaidToBeCutShort) {
    Serve({"--headset", "default"});
    Child tool;
    ASSERT_TRUE(tool.Start(ToneArgs(Tone("R-Front.wav", 48000, 8.0)), root_.Host("tool.log")));
    ASSERT_TRUE(tool.WaitForOutput("on speaker 0x2: done")) << tool.Output();
    kill(server_.pid, SIGPWR);
    ASSERT_TRUE(server_.WaitForOutput("the headset is pulled out")) << server_.Output();
    // Not the minute a lost end takes, nor the tone's own 8 s: the tool is done well before.
    EXPECT_TRUE(
        tool.WaitForOutput("the test tone was cut short: the headset it played on went "
                           "away"))
        << tool.Output();
    EXPECT_EQ(tool.Wait(), 1) << tool.Output();
    EXPECT_EQ(Stop(), 0) << server_.Output();
}

// A class 2.0 dongle of another maker, read from its descriptors: what its speaker received is in
// dac.wav, said where it is; when nothing was played, the server says why there is no dac.wav.
TEST_F(ServedSoundTest, ADongleKnownByItsDescriptorsLeavesItsDacRecording) {
    const sim::DeviceDescriptors d = sim_test::Class20DongleDescriptors().Build();
    std::string bytes(d.device.begin(), d.device.end());
    for (const auto& configuration : d.configurations)
        bytes.append(configuration.begin(), configuration.end());
    root_.WriteBytes("dongle.bin", bytes);
    Serve({"--descriptors", root_.Host("dongle.bin")});
    ASSERT_EQ(Stop(), 0) << server_.Output();
    EXPECT_NE(server_.Output().find("no " + root_.Host("out/dac.wav") +
                                    ": the headset's speaker was sent nothing"),
              std::string::npos)
        << server_.Output();

    Serve({"--descriptors", root_.Host("dongle.bin")});
    Child tool;
    ASSERT_TRUE(tool.Start(ToneArgs(Tone("R-Front.wav", 48000, 0.3)), root_.Host("tool.log")));
    EXPECT_EQ(tool.Wait(), 0) << tool.Output();
    ASSERT_EQ(Stop(), 0) << server_.Output();
    EXPECT_NE(server_.Output().find("what the headset played is in"), std::string::npos)
        << server_.Output();
    std::ifstream dac(root_.Host("out/dac.wav"), std::ios::binary);
    const std::vector<uint8_t> wav((std::istreambuf_iterator<char>(dac)), {});
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav[22], 2);   // two channels
    EXPECT_EQ(wav[34], 32);  // of 32 bits, as its only setting carries
}

}  // namespace
