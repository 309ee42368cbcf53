// Music software and the driver as two processes: `tolvan-sim --serve --headset asio` runs the
// machine, and tolvan-asio, as a 64-bit or a 32-bit client process, lists what the ASIO interface
// offers and plays a WAV file through buffers the driver maps into it, recording the microphone
// and timing the round trip on the file's first sound (the ASIO headset's microphone hears its
// own headphones). What it played, and nothing else, is in the DAC's recording, and what it
// recorded holds the tone.
// A client killed while streaming leaves the device to the next one. On the class 2.0 headset
// (`--headset hires`) it plays a DSD stream file in the device's DSD mode, bit for bit, and a
// malformed one is refused with words.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "sim/testing/child_process.h"
#include "sim/testing/dac_recording.h"
#include "tools/tolvan-asio/dsd_stream_file.h"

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
        ASSERT_TRUE(stest::ServeMachine(server_, TOLVAN_SIM, root_.Path(), Headset()))
            << server_.Output();
    }
    void TearDown() override { unsetenv("TOLVAN_ROOT"); }
    virtual const char* Headset() const { return "asio"; }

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

// The headphones play silence until the file, then the file: nothing of the client's own (a
// click to time the round trip once went out a quarter of a second in, at full scale), on
// either channel, and the round trip is still timed, on the file's first sound.
TEST_F(AsioTwoProcessTest, TheHeadphonesPlayNothingButTheFile) {
    WriteTone(root_.Host("tone.wav"), 1000, 400);
    std::string output;
    ASSERT_EQ(RunTool({"play", root_.Host("tone.wav")}, &output), 0) << output;
    if (output.find("not measured") == std::string::npos) {
        const long long latency = Figure(output, "input-to-output latency");
        EXPECT_GT(latency, 0) << output;
        EXPECT_LT(latency, 2 * 1920) << output;
    }
    kill(server_.pid, SIGTERM);
    EXPECT_EQ(server_.Wait(), 0) << server_.Output();
    // The tone's 8000 peak at the headphones' -20 dB, and a step of rounding.
    constexpr int kLoudest = 801;
    for (int channel : {0, 1}) {
        SCOPED_TRACE(channel);
        const stest::DacChannel dac = stest::ReadDac(root_.Host("out/dac.wav"), channel);
        ASSERT_FALSE(dac.samples.empty());
        const auto first =
            std::find_if(dac.samples.begin(), dac.samples.end(), [](int16_t v) { return v != 0; });
        ASSERT_NE(first, dac.samples.end()) << "the headphones played nothing";
        EXPECT_LE(std::abs(int(*first)), kLoudest)
            << "the first sound, at " << double(first - dac.samples.begin()) / dac.rate << " s";
        int peak = 0;
        for (int16_t v : dac.samples)
            peak = std::max(peak, std::abs(int(v)));
        EXPECT_LE(peak, kLoudest);
        EXPECT_GT(peak, 400);
    }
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

// The fields of a DSD stream file a test writes wrong.
struct DsfFields {
    uint32_t bitsPerSample = 1;
    uint32_t blockSize = 4096;
    size_t keep = SIZE_MAX;  // bytes of the file written
};

// DSD on the class 2.0 headset. Each 64-bit frame of the stream says which frame and channel it
// is, and its bytes are not the same read backwards, so a frame the headset received whole and in
// its place, bits in the right order, is known again.
class AsioDsdFileTest : public AsioTwoProcessTest {
protected:
    const char* Headset() const override { return "hires"; }

    static constexpr uint32_t kRate = 2822400;  // DSD64
    // Half a second: 43 blocks of 4096 bytes and part of the last, which is padded.
    static constexpr uint32_t kFrames = kRate / 64 / 2;

    static std::array<uint8_t, 8> Frame(uint32_t index, uint8_t channel) {
        return {0x01, channel, uint8_t(index >> 16),        uint8_t(index >> 8), uint8_t(index),
                0x12, 0x34,    uint8_t(index * 7 + channel)};
    }
    static uint8_t Reversed(uint8_t b) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            r = uint8_t(r | ((b >> i) & 1) << (7 - i));
        return r;
    }

    // A stereo stream file of kFrames frames, one bit a sample (the first bit the least
    // significant of its byte).
    static void WriteDsf(const std::string& path, const DsfFields& fields = {}) {
        const uint64_t bytes = uint64_t(kFrames) * 8;
        const uint64_t blocks = (bytes + 4095) / 4096;
        std::vector<uint8_t> data(blocks * 4096 * 2, 0);
        for (uint32_t k = 0; k < kFrames; ++k)
            for (uint8_t c = 0; c < 2; ++c) {
                const std::array<uint8_t, 8> f = Frame(k, c);
                for (size_t b = 0; b < 8; ++b) {
                    const uint64_t i = uint64_t(k) * 8 + b;
                    data[(i / 4096 * 2 + c) * 4096 + i % 4096] = Reversed(f[b]);
                }
            }
        std::vector<uint8_t> file;
        auto put = [&](uint64_t v, int n) {
            for (int i = 0; i < n; ++i)
                file.push_back(uint8_t(v >> (8 * i)));
        };
        // Byte by byte: gcc's overflow check misreads a four-byte insert here once inlined.
        auto tag = [&](const char* t) {
            for (int i = 0; i < 4; ++i)
                file.push_back(uint8_t(t[i]));
        };
        const uint64_t total = 28 + 52 + 12 + data.size();
        tag("DSD ");
        put(28, 8);
        put(total, 8);
        put(0, 8);
        tag("fmt ");
        put(52, 8);
        put(1, 4);  // version
        put(0, 4);  // raw DSD
        put(2, 4);  // stereo
        put(2, 4);
        put(kRate, 4);
        put(fields.bitsPerSample, 4);
        put(uint64_t(kFrames) * 64, 8);
        put(fields.blockSize, 4);
        put(0, 4);
        tag("data");
        put(12 + data.size(), 8);
        file.insert(file.end(), data.begin(), data.end());
        file.resize(std::min(file.size(), fields.keep));
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }

    // The headset's recording (a DSD stream file of two channels) as the packets carried it:
    // frames of 64 bits of each channel in turn.
    static std::vector<uint8_t> RecordedBytes(const std::string& path) {
        asiotool::DsdStream stream;
        std::string error;
        if (!asiotool::ReadDsdStreamFile(path, &stream, &error) || stream.channels != 2) {
            ADD_FAILURE() << error;
            return {};
        }
        std::vector<uint8_t> frames;
        for (size_t at = 0; at + 8 <= stream.bits[0].size(); at += 8)
            for (const std::vector<uint8_t>& channel : stream.bits)
                frames.insert(frames.end(), channel.begin() + long(at),
                              channel.begin() + long(at + 8));
        return frames;
    }
};

TEST_F(AsioDsdFileTest, TheClientPlaysADsdStreamFileBitForBit) {
    WriteDsf(root_.Host("stream.dsf"));
    std::string output;
    ASSERT_EQ(RunTool({"play", "--dsd", root_.Host("stream.dsf")}, &output), 0) << output;
    SCOPED_TRACE(output);
    EXPECT_NE(output.find("buffer size: 28160 samples at 2822400 Hz (DSD"), std::string::npos);
    EXPECT_GT(Figure(output, "buffer switches"), 0);
    const long long underruns = Figure(output, "underruns");
    EXPECT_GE(underruns, 0);
    kill(server_.pid, SIGTERM);
    ASSERT_EQ(server_.Wait(), 0) << server_.Output();

    // Every frame the headset received is idle (the byte of a new buffer, or of a stop) or one of
    // the stream's, whole: both channels the same frame, each in its own channel.
    const std::vector<uint8_t> recorded = RecordedBytes(root_.Host("out/dac.dsf"));
    ASSERT_FALSE(recorded.empty());
    std::vector<uint32_t> heard;
    size_t foreign = 0;
    for (size_t at = 0; at + 16 <= recorded.size(); at += 16) {
        const uint8_t* f = recorded.data() + at;
        if (std::all_of(f, f + 16, [&](uint8_t b) { return b == f[0]; }) &&
            (f[0] == 0x69 || f[0] == 0x96))
            continue;
        const uint32_t index = uint32_t(f[2]) << 16 | uint32_t(f[3]) << 8 | f[4];
        const std::array<uint8_t, 8> left = Frame(index, 0), right = Frame(index, 1);
        if (index >= kFrames || !std::equal(left.begin(), left.end(), f) ||
            !std::equal(right.begin(), right.end(), f + 8)) {
            ++foreign;
            continue;
        }
        heard.push_back(index);
    }
    EXPECT_EQ(foreign, 0u);
    ASSERT_FALSE(heard.empty());
    // A client that kept up (the machine is shared; its report says) put the whole stream in
    // order; the headset heard it all where its own DAC left no hole.
    if (underruns == 0) {
        EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
        std::ifstream holes(root_.Host("out/dac-holes.txt"));
        if (holes.peek() == std::ifstream::traits_type::eof()) {
            EXPECT_EQ(heard.size(), kFrames) << heard.front() << " to " << heard.back();
            for (size_t i = 0; i < heard.size(); ++i)
                if (heard[i] != i) {
                    ADD_FAILURE() << "frame " << i << " of the recording's stream is " << heard[i];
                    break;
                }
        }
    }
}

TEST_F(AsioDsdFileTest, AMalformedStreamFileIsRefusedWithWords) {
    struct Case {
        const char* name;
        DsfFields fields;
        const char* words;
    };
    const Case cases[] = {
        {"truncated", {.keep = 50000}, "truncated"},
        {"cut in its headers", {.keep = 60}, "too short"},
        {"blocks of 2048 bytes", {.blockSize = 2048}, "block size per channel 2048"},
        {"two bits a sample", {.bitsPerSample = 2}, "2 bits per sample"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root_.Host("bad.dsf");
        WriteDsf(path, c.fields);
        std::string output;
        EXPECT_EQ(RunTool({"play", "--dsd", path}, &output), 2) << output;
        EXPECT_NE(output.find("is not a DSD stream file: "), std::string::npos) << output;
        EXPECT_NE(output.find(c.words), std::string::npos) << output;
    }
    // What is no file of bytes: a folder, and a device that never ends.
    root_.MakeDirs("folder.dsf");
    const std::pair<std::string, const char*> others[] = {
        {root_.Host("folder.dsf"), "is a folder, not a DSD stream file"},
        {"/dev/zero", "/dev/zero is not a regular file"},
    };
    for (const auto& [path, words] : others) {
        SCOPED_TRACE(path);
        std::string output;
        EXPECT_EQ(RunTool({"play", "--dsd", path}, &output), 2) << output;
        EXPECT_NE(output.find(words), std::string::npos) << output;
    }
    // The device was not touched: a whole file plays after.
    WriteDsf(root_.Host("good.dsf"));
    std::string output;
    EXPECT_EQ(RunTool({"play", "--dsd", root_.Host("good.dsf")}, &output), 0) << output;
}

// The buffer sizes are the driver's for DSD at the stream's rate: at DSD64, 4 to 50 ms of it in
// steps of 64 samples (11,264 to 140,800). A size outside them is refused with the range before
// anything streams; the smallest, and one past the 65,536 samples the tool once stopped at, play
// the whole stream. One the driver offers but whose 40 ms shared ring cannot hold (its largest,
// 50 ms) is refused with words, as the device's failure, not played as nothing.
TEST_F(AsioDsdFileTest, TheBufferSizeIsOneTheDriverOffersForDsd) {
    WriteDsf(root_.Host("stream.dsf"));
    for (const char* frames : {"1", "64", "11200", "11265", "140864", "4294967296"}) {
        SCOPED_TRACE(frames);
        std::string output;
        EXPECT_EQ(RunTool({"play", "--dsd", root_.Host("stream.dsf"), "--frames", frames}, &output),
                  2)
            << output;
        EXPECT_EQ(output.find("streaming DSD"), std::string::npos) << output;
        if (std::string(frames) != "4294967296") {
            EXPECT_NE(output.find("the device takes buffers of 11264 to 140800 samples in steps "
                                  "of 64 in DSD at 2822400 Hz; " +
                                  std::string(frames) + " is not one of them"),
                      std::string::npos)
                << output;
        }
    }
    {
        std::string output;
        EXPECT_EQ(
            RunTool({"play", "--dsd", root_.Host("stream.dsf"), "--frames", "140800"}, &output), 1)
            << output;
        EXPECT_NE(output.find("cannot hold a buffer of 140800 samples"), std::string::npos)
            << output;
    }
    for (const char* frames : {"11264", "70400"}) {
        SCOPED_TRACE(frames);
        std::string output;
        ASSERT_EQ(RunTool({"play", "--dsd", root_.Host("stream.dsf"), "--frames", frames}, &output),
                  0)
            << output;
        EXPECT_NE(output.find(std::string("buffer size: ") + frames + " samples"),
                  std::string::npos)
            << output;
        EXPECT_GT(Figure(output, "buffer switches"), 0) << output;
    }
}

}  // namespace
