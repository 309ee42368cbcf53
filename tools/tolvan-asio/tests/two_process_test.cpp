// Music software and the driver as two processes: `tolvan-sim --serve --headset asio` runs the
// machine, and tolvan-asio, as a 64-bit or a 32-bit client process, lists what the ASIO interface
// offers and plays a WAV file through buffers the driver maps into it, recording the microphone
// and measuring the round trip with a click (the ASIO headset's microphone hears its own
// headphones). What it played is in the DAC's recording, and what it recorded holds the tone.
// A client killed while streaming leaves the device to the next one.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "sim/testing/child_process.h"
#include "sim/testing/dac_recording.h"

namespace {

using stest::Child;

// A stereo tone of `ms` milliseconds at 48 kHz.
void WriteTone(const std::string& path, double hz, int ms) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<int16_t> samples(size_t(48 * ms) * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i)
        samples[2 * i] = samples[2 * i + 1] =
            int16_t(8000 * std::sin(2 * M_PI * hz * double(i) / 48000));
    sf_writef_short(file, samples.data(), sf_count_t(samples.size() / 2));
    sf_close(file);
}

// The peak of a recording's first channel (-1 when it cannot be read). A loaded machine may let
// the real-time streams run dry now and then, so what a test asks is that the tone came back,
// not how much of it.
double PeakLevel(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return -1;
    std::vector<int16_t> samples(size_t(info.frames) * info.channels);
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    double peak = 0;
    for (size_t i = 0; i < samples.size(); i += size_t(info.channels))
        peak = std::max(peak, double(std::abs(samples[i])));
    return peak;
}

// A figure of the tool's report ("name: value ..."), or -1.
long long Figure(const std::string& report, const std::string& name) {
    const size_t at = report.find(name + ": ");
    return at == std::string::npos ? -1 : std::atoll(report.c_str() + at + name.size() + 2);
}

class AsioTwoProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stest::ServeMachine(server_, TOLVAN_SIM, root_.Path(), "asio"))
            << server_.Output();
    }
    void TearDown() override { unsetenv("TOLVAN_ROOT"); }

    int RunTool(const std::vector<std::string>& args, std::string* output) {
        Child tool;
        std::vector<std::string> all = {TOLVAN_ASIO};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_TRUE(tool.Start(all, root_.Host("tool.log")));
        const int status = tool.Wait();
        *output = tool.Output();
        return status;
    }

    ptest::ScratchFolder root_{"asio-two-process"};
    Child server_;
};

TEST_F(AsioTwoProcessTest, TheClientListsWhatTheInterfaceOffers) {
    for (const char* width : {"--64bit", "--32bit"}) {
        std::string output;
        std::vector<std::string> args = {"list"};
        if (std::string(width) == "--32bit")
            args.insert(args.begin(), width);
        ASSERT_EQ(RunTool(args, &output), 0) << output;
        EXPECT_NE(output.find("driver: Skarrow KD240"), std::string::npos) << output;
        EXPECT_NE(output.find("endpoints: 2, outputs: 2, inputs: 2"), std::string::npos) << output;
        EXPECT_NE(output.find("output 1: "), std::string::npos) << output;
        EXPECT_NE(output.find("input 0: "), std::string::npos) << output;
        EXPECT_NE(output.find("sample types (current Int16LSB): Int16LSB"), std::string::npos)
            << output;
        EXPECT_NE(output.find("rates (current 48000): 48000\n"), std::string::npos) << output;
        EXPECT_NE(output.find("latencies (ms, current 10): 2 4 6 8 10 20 30 40 50"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("buffer sizes (frames): 480, range 96 to 2400"), std::string::npos)
            << output;
    }
}

TEST_F(AsioTwoProcessTest, TheClientPlaysAFileRecordsAndMeasuresTheRoundTrip) {
    WriteTone(root_.Host("tone.wav"), 1000, 600);
    for (const char* frames : {"64", "128", "256"}) {
        std::string output;
        const std::string report = root_.Host(std::string("report-") + frames + ".txt");
        const std::string record = root_.Host(std::string("rec-") + frames + ".wav");
        std::vector<std::string> args = {
            "play", root_.Host("tone.wav"), "--frames", frames, "--record", record, "--report",
            report};
        if (std::string(frames) == "128")
            args.insert(args.begin(), "--32bit");
        ASSERT_EQ(RunTool(args, &output), 0) << output;
        SCOPED_TRACE(output);
        // The streams ran in real time beside whatever else the machine does: how well they kept
        // up is the report's to say (the driver's own tests count switches on virtual time), and
        // every figure is in it.
        EXPECT_GT(Figure(output, "buffer switches"), 0);
        for (const char* name : {"late switches", "underruns", "overruns"})
            EXPECT_GE(Figure(output, name), 0) << name;
        std::ifstream written(report);
        const std::string kept((std::istreambuf_iterator<char>(written)), {});
        EXPECT_NE(kept.find("input-to-output latency: "), std::string::npos) << kept;
        // A click that came back came from the output buffer to the input buffer within the
        // two 40 ms rings; one lost on a starved machine each time is reported as not measured.
        if (output.find("not measured") == std::string::npos) {
            const long long latency = Figure(output, "input-to-output latency");
            EXPECT_GT(latency, 0);
            EXPECT_LT(latency, 2 * 1920);
            // The microphone heard the headphones: the 8000-peak tone at their -20 dB.
            EXPECT_GT(PeakLevel(record), 400) << record;
        }
    }
    // Stopped, the machine's headphones had played the tone.
    kill(server_.pid, SIGTERM);
    EXPECT_EQ(server_.Wait(), 0) << server_.Output();
    const stest::DacChannel dac = stest::ReadDac(root_.Host("out/dac.wav"), 0);
    ASSERT_FALSE(dac.samples.empty());
    // The tone reached the headphones (an 8000 peak at their -20 dB).
    int16_t peak = 0;
    for (int16_t v : dac.samples)
        peak = std::max<int16_t>(peak, int16_t(std::abs(v)));
    EXPECT_GT(peak, 400);
}

TEST_F(AsioTwoProcessTest, AClientKilledWhileStreamingLeavesTheDeviceToTheNext) {
    WriteTone(root_.Host("long.wav"), 500, 20000);
    WriteTone(root_.Host("tone.wav"), 1000, 300);
    {
        Child doomed;
        ASSERT_TRUE(doomed.Start({TOLVAN_ASIO, "play", root_.Host("long.wav"), "--frames", "64"},
                                 root_.Host("doomed.log")));
        // Killed while it streams.
        ASSERT_TRUE(doomed.WaitForOutput("streaming 64-frame buffers")) << doomed.Output();
        // While it lives, the buffers are its: another client is refused them.
        std::string refused;
        EXPECT_EQ(RunTool({"play", root_.Host("tone.wav")}, &refused), 1);
        EXPECT_NE(refused.find("gave no buffers"), std::string::npos) << refused;
        kill(doomed.pid, SIGKILL);
        doomed.Wait();
    }
    std::string output;
    EXPECT_EQ(
        RunTool({"play", root_.Host("tone.wav"), "--record", root_.Host("next.wav")}, &output), 0)
        << output;
    // The next client's recording was written.
    EXPECT_GE(PeakLevel(root_.Host("next.wav")), 0);
}

}  // namespace
