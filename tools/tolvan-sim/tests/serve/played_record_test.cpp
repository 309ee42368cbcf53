// What `tolvan-sim --serve` keeps of what its headset played, played by programs of other
// processes (tolvan-vorna's test tones, tolvan-asio's DSD stream): every headset plugged in
// during the session has its own file, each format the stream ran in is written under that
// format (a DSD stream bit for bit in a DSD stream file), a file that cannot be written whole is
// removed and said with the status of a failed step, and no file of an earlier session is left to
// pass for this one's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "outside/vornalib/testing/tone_wave.h"
#include "platform/testing/scratch_root.h"
#include "sim/testing/child_process.h"
#include "sim/testing/dac_recording.h"
#include "tools/tolvan-asio/dsd_stream_file.h"

namespace {

using stest::Child;

class PlayedRecordTest : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("TOLVAN_ROOT"); }

    // Serves the machine with `options`; `fileLimit` (KiB, 0: none) bounds each file it writes,
    // as a full disk does.
    void Serve(const std::vector<std::string>& options, long fileLimit = 0) {
        setenv("TOLVAN_ROOT", root_.Path().c_str(), 1);
        std::vector<std::string> args = {TOLVAN_SIM, "--serve", "--out", root_.Host("out")};
        args.insert(args.end(), options.begin(), options.end());
        if (fileLimit > 0)
            args.insert(args.begin(),
                        {"/bin/sh", "-c",
                         "ulimit -f " + std::to_string(fileLimit * 2) + " && exec \"$0\" \"$@\""});
        ASSERT_TRUE(server_.Start(args, root_.Host("sim.log")));
        ASSERT_TRUE(server_.WaitForOutput("serving the machine's driver")) << server_.Output();
    }
    int Stop() {
        kill(server_.pid, SIGTERM);
        return server_.Wait();
    }
    bool Says(const std::string& text) const {
        return server_.Output().find(text) != std::string::npos;
    }
    // Plays a mono tone at `hz` of `seconds` on the front right speaker, as the panel's test tone
    // does; the tool's exit status.
    int PlayTone(const std::string& name, double hz, double seconds) {
        root_.WriteBytes("C/Program/sound/" + name,
                         vtest::SineWave(48000, uint32_t(48000 * seconds), hz, 12000));
        Child tool;
        if (!tool.Start({TOLVAN_VORNA, "--tone", "C:\\Program\\sound\\" + name, "--speaker", "0x2"},
                        root_.Host(name + ".log")))
            return -1;
        const int status = tool.Wait();
        EXPECT_EQ(status, 0) << tool.Output();
        return status;
    }
    // Pulls the headset out and plugs it back in, as the README says (kill -PWR twice).
    void Replug() {
        kill(server_.pid, SIGPWR);
        ASSERT_TRUE(server_.WaitForOutput("the headset is pulled out")) << server_.Output();
        kill(server_.pid, SIGPWR);
        ASSERT_TRUE(server_.WaitForOutput("the headset is plugged back in")) << server_.Output();
    }
    bool Exists(const std::string& name) const {
        return std::filesystem::exists(std::filesystem::symlink_status(root_.Host("out/" + name)));
    }
    // The pitch of the longest run of sound on the front right channel of a recording.
    double Pitch(const std::string& name) const {
        const stest::DacChannel dac = stest::ReadDac(root_.Host("out/" + name), 1);
        std::pair<size_t, size_t> longest{0, 0};
        for (const auto& run : stest::Runs(dac))
            if (run.second - run.first > longest.second - longest.first)
                longest = run;
        return stest::PitchOf(dac, longest);
    }

    ptest::ScratchFolder root_{"played-record"};
    Child server_;
};

// A tone, a pull and a plug-back, another tone: what each headset played is kept, each in its own
// file, said where; a session after it that plays nothing says so and leaves none of them behind.
TEST_F(PlayedRecordTest, EveryHeadsetPluggedInIsKeptAndNoEarlierFilePassesForThisSessions) {
    Serve({"--headset", "default"});
    ASSERT_EQ(PlayTone("first.wav", 1000, 0.5), 0);
    Replug();
    ASSERT_EQ(PlayTone("second.wav", 500, 0.5), 0);
    ASSERT_EQ(Stop(), 0) << server_.Output();
    EXPECT_TRUE(Says("what the headset played is in 2 files")) << server_.Output();
    EXPECT_TRUE(Says(root_.Host("out/dac.wav") + ": 16-bit PCM, 2 channels at "))
        << server_.Output();
    EXPECT_TRUE(Says(root_.Host("out/dac-2.wav") + ": 16-bit PCM, 2 channels at "))
        << server_.Output();
    EXPECT_FALSE(Says("sent nothing")) << server_.Output();
    EXPECT_NEAR(Pitch("dac.wav"), 1000, 50);
    EXPECT_NEAR(Pitch("dac-2.wav"), 500, 25);
    for (const char* name : {"dac-holes.txt", "dac-2-holes.txt"})
        EXPECT_TRUE(Exists(name)) << name;

    Serve({"--headset", "default"});
    ASSERT_EQ(Stop(), 0) << server_.Output();
    EXPECT_TRUE(
        Says("no " + root_.Host("out/dac.wav") + ": the headset's speaker was sent nothing"))
        << server_.Output();
    EXPECT_TRUE(Says("an earlier run's dac-2-holes.txt, dac-2.wav, dac-holes.txt, dac.wav in " +
                     root_.Host("out") + " removed"))
        << server_.Output();
    for (const char* name : {"dac.wav", "dac-2.wav", "dac-holes.txt", "dac-2-holes.txt"})
        EXPECT_FALSE(Exists(name)) << name;
}

// A tone through the driver's engine (PCM), then a DSD stream through the ASIO interface on the
// class 2.0 headset: the tone is a wave file of its own format, the DSD stream a DSD stream file
// that holds it bit for bit. Each 64-bit frame of the stream says which frame and channel it is,
// and its bytes differ from themselves read backwards, so a frame kept whole, in its place and
// bit order, is known again.
TEST_F(PlayedRecordTest, AToneThenADsdStreamAreEachKeptUnderTheirOwnFormat) {
    constexpr uint32_t kFrames = 2822400 / 64 / 2;  // half a second of DSD64
    auto frame = [](uint32_t index, uint8_t channel) {
        return std::array<uint8_t, 8>{
            0x01, channel, uint8_t(index >> 16),        uint8_t(index >> 8), uint8_t(index),
            0x12, 0x34,    uint8_t(index * 7 + channel)};
    };
    std::vector<uint8_t> dsf;
    {
        // A stereo DSD stream file, first bit of each byte its least significant.
        auto put = [&](uint64_t v, int n) {
            for (int i = 0; i < n; ++i)
                dsf.push_back(uint8_t(v >> (8 * i)));
        };
        auto tag = [&](const char* t) {
            for (int i = 0; i < 4; ++i)
                dsf.push_back(uint8_t(t[i]));
        };
        const uint64_t bytes = uint64_t(kFrames) * 8;
        const uint64_t blocks = (bytes + 4095) / 4096;
        std::vector<uint8_t> data(blocks * 4096 * 2, 0);
        for (uint32_t k = 0; k < kFrames; ++k)
            for (uint8_t c = 0; c < 2; ++c)
                for (size_t b = 0; b < 8; ++b) {
                    const uint64_t i = uint64_t(k) * 8 + b;
                    uint8_t v = frame(k, c)[b], r = 0;
                    for (int bit = 0; bit < 8; ++bit)
                        r = uint8_t(r | ((v >> bit) & 1) << (7 - bit));
                    data[(i / 4096 * 2 + c) * 4096 + i % 4096] = r;
                }
        tag("DSD ");
        put(28, 8);
        put(28 + 52 + 12 + data.size(), 8);
        put(0, 8);
        tag("fmt ");
        put(52, 8);
        put(1, 4);
        put(0, 4);
        put(2, 4);
        put(2, 4);
        put(2822400, 4);
        put(1, 4);
        put(uint64_t(kFrames) * 64, 8);
        put(4096, 4);
        put(0, 4);
        tag("data");
        put(12 + data.size(), 8);
        dsf.insert(dsf.end(), data.begin(), data.end());
    }
    root_.WriteBytes("stream.dsf", std::string(dsf.begin(), dsf.end()));

    Serve({"--headset", "hires"});
    ASSERT_EQ(PlayTone("tone.wav", 1000, 0.5), 0);
    Child asio;
    ASSERT_TRUE(asio.Start({TOLVAN_ASIO, "play", "--dsd", root_.Host("stream.dsf")},
                           root_.Host("asio.log")));
    ASSERT_EQ(asio.Wait(), 0) << asio.Output();
    ASSERT_EQ(Stop(), 0) << server_.Output();
    SCOPED_TRACE(server_.Output());
    EXPECT_TRUE(Says("what the headset played is in 2 files"));
    EXPECT_TRUE(Says(root_.Host("out/dac.wav") + ": 16-bit PCM, "));
    EXPECT_TRUE(
        Says(root_.Host("out/dac-2.dsf") + ": DSD, 2 channels at 2822400 Hz (one bit a sample), "));
    EXPECT_NEAR(Pitch("dac.wav"), 1000, 50);

    asiotool::DsdStream kept;
    std::string error;
    ASSERT_TRUE(asiotool::ReadDsdStreamFile(root_.Host("out/dac-2.dsf"), &kept, &error)) << error;
    EXPECT_EQ(kept.rate, 2822400u);
    ASSERT_EQ(kept.channels, 2u);
    ASSERT_EQ(kept.bits[0].size(), kept.bits[1].size());
    // Every frame is idle (the byte of a new buffer, or of a stop) or the stream's own, whole,
    // both channels the same frame, in order.
    std::vector<uint32_t> heard;
    size_t foreign = 0;
    for (size_t at = 0; at + 8 <= kept.bits[0].size(); at += 8) {
        const uint8_t* left = kept.bits[0].data() + at;
        const uint8_t* right = kept.bits[1].data() + at;
        const bool idle = std::all_of(left, left + 8, [&](uint8_t b) { return b == left[0]; }) &&
                          (left[0] == 0x69 || left[0] == 0x96);
        if (idle)
            continue;
        const uint32_t index = uint32_t(left[2]) << 16 | uint32_t(left[3]) << 8 | left[4];
        const std::array<uint8_t, 8> l = frame(index, 0), r = frame(index, 1);
        if (index >= kFrames || !std::equal(l.begin(), l.end(), left) ||
            !std::equal(r.begin(), r.end(), right)) {
            ++foreign;
            continue;
        }
        heard.push_back(index);
    }
    EXPECT_EQ(foreign, 0u);
    ASSERT_FALSE(heard.empty());
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
}

// The record cannot be written whole: a file that is a full disk (a link to /dev/full), or files
// held to a size the recording passes (ulimit -f). What could not be written is not left in part;
// each is said with the system's reason, and the run ends as a failed step, named.
TEST_F(PlayedRecordTest, AFileThatCannotBeWrittenWholeIsRemovedAndSaid) {
    const struct {
        const char* what;
        const char* fullFile;  // linked to /dev/full
        long limitKiB;
        const char* headset;
        double seconds;
        std::string says;
    } cases[] = {
        {"a full disk", "dac.wav", 0, "default", 0.3,
         "/dac.wav: cannot write it (No space left on device)"},
        {"a file size limit", nullptr, 1024, "surround", 2.0,
         "/dac.wav: cannot write it (File too large)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_.Host("out"));
        root_.MakeDirs("out");
        if (c.fullFile) {
            ASSERT_EQ(symlink("/dev/full", root_.Host(std::string("out/") + c.fullFile).c_str()),
                      0);
        }
        Serve({"--headset", c.headset}, c.limitKiB);
        ASSERT_EQ(PlayTone("tone.wav", 1000, c.seconds), 0);
        EXPECT_EQ(Stop(), 1) << server_.Output();
        EXPECT_TRUE(Says(c.says)) << server_.Output();
        EXPECT_TRUE(Says("writing what the headset played failed")) << server_.Output();
        if (c.fullFile) {
            EXPECT_FALSE(Exists(c.fullFile));
        }
        for (const auto& entry : std::filesystem::directory_iterator(root_.Host("out")))
            EXPECT_LT(entry.file_size(), uintmax_t(c.limitKiB ? c.limitKiB * 1024 : 1 << 30))
                << entry.path();
        if (c.limitKiB) {
            EXPECT_FALSE(Exists("dac.wav"));
        }
    }
}

}  // namespace
