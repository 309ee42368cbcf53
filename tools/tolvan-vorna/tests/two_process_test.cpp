// The panel's side and the driver's side as two processes, as on Windows: `tolvan-sim --serve`
// runs the machine, and tolvan-vorna, through the configuration library and the gateway's socket,
// sets the speaker volume, switches an effect, plays a test tone on one speaker and reads the
// values back. The headset holds the volume, and what its speaker received carries the tone on
// that speaker alone. Tone after tone, each change a program makes by the panel's names shows in
// the DAC's recording: an equaliser band tuned and switched off again, volume steps, a mute. A
// client killed mid-request leaves the server serving others; a server that is killed ends its
// client's calls with a clear error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "driver/effects/enhance/graphic_eq.h"
#include "outside/vornalib/testing/tone_wave.h"
#include "platform/testing/scratch_root.h"
#include "sim/testing/child_process.h"
#include "sim/testing/dac_recording.h"

namespace {

using stest::Child;
using stest::DacChannel;
using stest::LevelAtPitchDb;
using stest::ReadDac;
using stest::Runs;
using stest::SteadyLevelAtPitchDb;

// What the equaliser does at `hz` with its ten bands set to `db`: the driver plays a channel's
// bands less their mean when that is a boost, and each band's resonator adds its share of the
// band's gain to the dry signal.
double EqualiserGainDb(const std::vector<double>& db, double hz, uint32_t rate) {
    double mean = 0;
    for (double d : db)
        mean += d / double(db.size());
    const float* a = CGraphicEq::Coefficients(1, 0);
    const float* b = CGraphicEq::Coefficients(1, 1);
    const float* c = CGraphicEq::Coefficients(1, 2);
    const std::complex<double> z = std::polar(1.0, -2 * M_PI * hz / rate);
    std::complex<double> sum = 1;
    for (size_t k = 0; k < db.size(); ++k) {
        const double gain = std::pow(10, (db[k] - (mean >= 1.0 / 65536 ? mean : 0)) / 20);
        sum += (gain - 1) * double(c[k]) * (1.0 - z * z) /
               (1.0 + double(a[k]) * z + double(b[k]) * z * z);
    }
    return 20 * std::log10(std::abs(sum));
}

class TwoProcessTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("TOLVAN_ROOT", root_.Path().c_str(), 1); }
    void TearDown() override { unsetenv("TOLVAN_ROOT"); }

    void StartServer(Child* server, const std::string& log) {
        ASSERT_TRUE(
            server->Start({TOLVAN_SIM, "--serve", "--out", root_.Host("out")}, root_.Host(log)));
        ASSERT_TRUE(server->WaitForOutput("serving the machine's driver")) << server->Output();
    }
    int RunTool(const std::vector<std::string>& args, std::string* output) {
        Child tool;
        std::vector<std::string> all = {TOLVAN_VORNA};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_TRUE(tool.Start(all, root_.Host("tool.log")));
        const int status = tool.Wait();
        *output = tool.Output();
        return status;
    }
    ptest::ScratchFolder root_{"two-process"};
};

TEST_F(TwoProcessTest, AProgramSetsTheVolumeAndPlaysAToneThroughTheServedDriver) {
    Child server;
    StartServer(&server, "sim.log");

    // A client that dies in the middle of its request: half a frame, then gone.
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = root_.Host("gateway.sock");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const uint8_t half[] = {40, 0, 0, 0, 3, 0, 0, 0, 1, 0};
        ASSERT_EQ(send(s, half, sizeof(half), MSG_NOSIGNAL), ssize_t(sizeof(half)));
        close(s);
    }
    // One killed while it waits for answers.
    {
        Child watcher;
        ASSERT_TRUE(watcher.Start({TOLVAN_VORNA, "--watch"}, root_.Host("watch1.log")));
        ASSERT_TRUE(watcher.WaitForOutput("watching the volume")) << watcher.Output();
        kill(watcher.pid, SIGKILL);
        watcher.Wait();
    }

    // 200 ms of 1 kHz.
    root_.WriteBytes("C/Program/sound/R-Front.wav", vtest::SineWave(48000, 9600, 1000, 12000));
    std::string output;
    const int status = RunTool({"--volume", "-10", "--effect", "Enable_EQ_GFX", "--tone",
                                "C:\\Program\\sound\\R-Front.wav", "--speaker", "0x2"},
                               &output);
    EXPECT_EQ(status, 0) << output;
    // The headset's headphones are its playback: the panel's speaker, shown as headphones.
    EXPECT_NE(output.find("speakers (Headphones), playback"), std::string::npos) << output;
    EXPECT_NE(output.find("VolumeControl channel 0 reads -10\n"), std::string::npos) << output;
    EXPECT_NE(output.find("VolumeControl channel 1 reads -10\n"), std::string::npos) << output;
    // The headset's headphones have the equaliser: the switch reaches it and reads back.
    EXPECT_NE(output.find("Enable_EQ_GFX switched on: reads 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("the test tone ended"), std::string::npos) << output;

    // The server stops when told; then the headset's state and its speaker's recording show.
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Output();
    const std::string log = server.Output();
    EXPECT_NE(log.find("channel 1: -2560 (1/256 dB)"), std::string::npos) << log;
    EXPECT_NE(log.find("channel 2: -2560 (1/256 dB)"), std::string::npos) << log;
    const DacChannel leftDac = ReadDac(root_.Host("out/dac.wav"), 0);
    const DacChannel rightDac = ReadDac(root_.Host("out/dac.wav"), 1);
    ASSERT_FALSE(rightDac.samples.empty());
    double left = 0, right = 0;
    for (size_t i = 0; i < rightDac.samples.size(); ++i) {
        left += std::abs(leftDac.samples[i]);
        right += std::abs(rightDac.samples[i]);
    }
    EXPECT_GT(right, 0);
    EXPECT_LT(left, right / 100);
}

// Program after program changes the headset's playback through vornaLib's names and plays a
// tone on the right speaker, each program at a pitch of its own so that its tone is known in the
// DAC's recording however the stream ran; each change shows there at its level. The first sets
// the headset's volume to -10 dB, which the headphones play at. The equaliser switched on flat
// changes nothing; +6 dB on its 1 kHz band (the sixth) raises a 1 kHz tone as the equaliser's
// design says; switched off, the tone is as before. Each volume step moves the tone by its
// decibels; muted, the headphones are silent, and unmuted the tone is back at the volume set.
struct ChangeStep {
    std::vector<std::string> args;
    double hz;
    bool heard;
    double volumeDb, equaliserDb;  // the headset's volume, the equaliser's gain at the pitch
};

TEST_F(TwoProcessTest, EachChangeOfAProgramShowsInTheDacRecording) {
    Child server;
    StartServer(&server, "sim.log");
    // 200 ms tones at 12000 of full scale: -11.74 dB as a level.
    const double toneDb = 20 * std::log10(12000 / 32768.0 / std::sqrt(2.0));
    std::vector<double> bands(10, 0.0);
    bands[5] = 6;
    // The tones play at the rate the headset runs at; so does the equaliser.
    const uint32_t rate = 44100;
    const ChangeStep steps[] = {
        {{"--volume", "-10"}, 500, true, -10, 0},
        {{"--effect", "Enable_EQ_GFX"}, 750, true, -10, 0},
        {{"--eq-band", "6", "6"}, 1000, true, -10, EqualiserGainDb(bands, 1000, rate)},
        {{"--effect-off", "Enable_EQ_GFX"}, 1250, true, -10, 0},
        {{"--volume", "-16"}, 1500, true, -16, 0},
        {{"--volume", "-22.5"}, 1750, true, -22.5, 0},
        {{"--mute", "1"}, 2000, false, 0, 0},
        {{"--mute", "0"}, 2250, true, -22.5, 0},
    };
    for (const ChangeStep& step : steps) {
        const std::string file = "R-Front-" + std::to_string(int(step.hz)) + ".wav";
        root_.WriteBytes("C/Program/sound/" + file, vtest::SineWave(48000, 9600, step.hz, 12000));
        std::vector<std::string> args = step.args;
        args.insert(args.end(), {"--tone", "C:\\Program\\sound\\" + file, "--speaker", "0x2"});
        std::string output;
        ASSERT_EQ(RunTool(args, &output), 0) << output;
        EXPECT_NE(output.find("the test tone ended"), std::string::npos) << output;
    }
    kill(server.pid, SIGTERM);
    ASSERT_EQ(server.Wait(), 0) << server.Output();
    EXPECT_NE(server.Output().find("channel 1: -5760 (1/256 dB)"), std::string::npos)
        << server.Output();

    const DacChannel right = ReadDac(root_.Host("out/dac.wav"), 1);
    const DacChannel left = ReadDac(root_.Host("out/dac.wav"), 0);
    ASSERT_EQ(right.rate, rate);
    // Each tone's level where its recording is whole: a loaded machine's stream may run dry or
    // skip within a tone, and the equaliser rings at such a cut, which is no change of a program.
    for (const ChangeStep& step : steps) {
        if (step.heard)
            EXPECT_NEAR(SteadyLevelAtPitchDb(right, step.hz),
                        toneDb + step.volumeDb + step.equaliserDb, 0.1)
                << step.args[0] << " " << step.args[1];
        else
            EXPECT_EQ(LevelAtPitchDb(right, step.hz), -200) << step.args[0] << " " << step.args[1];
    }
    // The left speaker stayed silent throughout.
    EXPECT_TRUE(Runs(left).empty());
}

TEST_F(TwoProcessTest, AKilledServerEndsItsClientsCallsWithAClearError) {
    Child server;
    StartServer(&server, "sim.log");
    Child watcher;
    ASSERT_TRUE(watcher.Start({TOLVAN_VORNA, "--watch"}, root_.Host("watch.log")));
    ASSERT_TRUE(watcher.WaitForOutput("watching the volume")) << watcher.Output();
    kill(server.pid, SIGKILL);
    server.Wait();
    EXPECT_EQ(watcher.Wait(), 2) << watcher.Output();
    EXPECT_NE(watcher.Output().find("the driver is gone: the driver cannot be reached"),
              std::string::npos)
        << watcher.Output();
    // A program started afterwards finds nobody to talk to and says so.
    std::string output;
    EXPECT_EQ(RunTool({}, &output), 2) << output;
    EXPECT_NE(output.find("cannot be reached"), std::string::npos) << output;
}

}  // namespace
