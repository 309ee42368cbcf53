// The served machine's record of what its headset played, as files: a recording is cut where its
// format changes, each hole goes to the stretch it falls in (counted in that stretch's frames), a
// DSD stream goes to a DSD stream file that the DSD reader reads back bit for bit, PCM to a wave
// file under its own format, and a file that cannot be written whole is not left in part.
#include "tools/tolvan-sim/dac_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "tools/tolvan-asio/dsd_stream_file.h"

namespace {

using Coding = sim::SpeakerSink::OutputStage::Coding;

const sim::StreamFormat kPcm{2, 2, 16, 48000};
const sim::StreamFormat kDsd{2, 8, 64, 44100};  // DSD64, 64 bits a channel per frame

// A packet of `frames` frames of `format`, byte k of the packet holding `first + k`.
void Send(sim::SpeakerSink& sink, uint64_t microframe, const sim::StreamFormat& format,
          Coding coding, size_t frames, uint8_t first = 1) {
    static const sim::DeviceClock kClock;
    std::vector<uint8_t> bytes(frames * format.BlockAlign());
    for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = uint8_t(first + k);
    const plat::BusTime time{ULONG(microframe / 8), UCHAR(microframe % 8)};
    sim::SpeakerSink::OutputStage stage;
    stage.coding = coding;
    ASSERT_TRUE(sink.Receive(time, 1, format, bytes, kClock, sim::SpeakerSink::DacClock::Device, 0,
                             &stage));
}

using Holes = std::vector<std::pair<size_t, uint64_t>>;

// A tone in 16-bit PCM, then a DSD stream after a stop: two stretches, each with the holes that
// fall in it, in its own frames; the restart where the DSD stream begins parts nothing from it.
TEST(DacFiles, ARecordingIsCutWhereItsFormatChangesAndEachHoleGoesWithItsStretch) {
    sim::SpeakerSink sink;
    Send(sink, 0, kPcm, Coding::SignedPcm, 48);
    Send(sink, 8, kPcm, Coding::SignedPcm, 48);
    sink.Missed(kPcm.BlockAlign(), 48 * kPcm.BlockAlign());
    Send(sink, 24, kPcm, Coding::SignedPcm, 48);
    sink.StopDac();
    Send(sink, 800, kDsd, Coding::Dsd, 5);
    sink.Missed(kDsd.BlockAlign(), 2 * kDsd.BlockAlign());
    Send(sink, 816, kDsd, Coding::Dsd, 6);
    Send(sink, 824, kPcm, Coding::SignedPcm, 48);

    const sim::SpeakerSink::Recording recording = sink.TakeRecording();
    EXPECT_TRUE(sink.Packets().empty());
    EXPECT_TRUE(sink.Output().empty());
    const std::vector<sim::DacStretch> stretches = sim::SplitAtFormatChanges(recording, 1);
    ASSERT_EQ(stretches.size(), 3u);
    EXPECT_EQ(stretches[0].format, kPcm);
    EXPECT_EQ(stretches[0].bytes.size(), 3u * 48 * 4);
    EXPECT_EQ(stretches[0].holes, (Holes{{96, 48}}));
    EXPECT_EQ(stretches[1].coding, Coding::Dsd);
    EXPECT_EQ(stretches[1].bytes.size(), 11u * 16);
    EXPECT_EQ(stretches[1].holes, (Holes{{5, 2}}));
    EXPECT_EQ(stretches[2].bytes.size(), 48u * 4);
    EXPECT_TRUE(stretches[2].holes.empty());
    for (const sim::DacStretch& s : stretches)
        EXPECT_EQ(s.plugIn, 1u);

    const struct {
        size_t index;
        const char* file;
        const char* holes;
        const char* words;
    } names[] = {
        {0, "dac.wav", "dac-holes.txt", "16-bit PCM, 2 channels at 48000 Hz, 0.00 s"},
        {1, "dac-2.dsf", "dac-2-holes.txt",
         "DSD, 2 channels at 2822400 Hz (one bit a sample), 0.00 s (a DSD stream file)"},
        {2, "dac-3.wav", "dac-3-holes.txt", "16-bit PCM, 2 channels at 48000 Hz, 0.00 s"},
    };
    for (const auto& n : names) {
        EXPECT_EQ(sim::DacFileName(stretches[n.index], n.index), n.file);
        EXPECT_EQ(sim::DacHolesFileName(n.index), n.holes);
        EXPECT_EQ(sim::DescribeStretch(stretches[n.index]), n.words);
        EXPECT_TRUE(sim::IsDacFileName(n.file));
        EXPECT_TRUE(sim::IsDacFileName(n.holes));
    }
    for (const char* other : {"dac.wav.bak", "report.txt", "dac-x.wav", "mydac.wav", "dac-2.mp3"})
        EXPECT_FALSE(sim::IsDacFileName(other)) << other;
}

// The DSD stream file holds each channel's bits as the packets carried them: read back, every
// byte of each channel in time order, the first bit in the most significant bit, the padding of
// the last block left out by the sample count.
TEST(DacFiles, ADsdStreamIsKeptBitForBitInADsdStreamFile) {
    ptest::ScratchFolder folder("dac-files");
    sim::SpeakerSink sink;
    // 700 frames: 5600 bytes a channel, a block and part of a second.
    Send(sink, 0, kDsd, Coding::Dsd, 350, 3);
    Send(sink, 8, kDsd, Coding::Dsd, 350, 200);
    const sim::SpeakerSink::Recording recording = sink.TakeRecording();
    const std::vector<sim::DacStretch> stretches = sim::SplitAtFormatChanges(recording, 0);
    ASSERT_EQ(stretches.size(), 1u);
    const std::string path = folder.Host("dac.dsf");
    std::string error;
    ASSERT_TRUE(sim::WriteDacStretch(stretches[0], path, &error)) << error;

    asiotool::DsdStream read;
    ASSERT_TRUE(asiotool::ReadDsdStreamFile(path, &read, &error)) << error;
    EXPECT_EQ(read.rate, 2822400u);
    ASSERT_EQ(read.channels, 2u);
    for (uint32_t c = 0; c < 2; ++c) {
        ASSERT_EQ(read.bits[c].size(), 700u * 8) << c;
        for (size_t i = 0; i < read.bits[c].size(); ++i) {
            const size_t frame = i / 8;
            const uint8_t sent = recording.output[frame * 16 + c * 8 + i % 8];
            if (read.bits[c][i] != sent) {
                ADD_FAILURE() << "channel " << c << " byte " << i;
                break;
            }
        }
    }
    EXPECT_EQ(std::filesystem::file_size(path), 28u + 52 + 12 + 2 * 4096 * 2);
}

// PCM is a wave file of its own format: its header says the channels, rate and width, and its
// data chunk is what was played, whole.
TEST(DacFiles, PcmIsAWaveFileOfItsOwnFormat) {
    ptest::ScratchFolder folder("dac-files");
    sim::SpeakerSink sink;
    const sim::StreamFormat eight24{8, 3, 24, 96000};
    Send(sink, 0, eight24, Coding::SignedPcm, 12);
    const sim::SpeakerSink::Recording recording = sink.TakeRecording();
    const std::vector<sim::DacStretch> stretches = sim::SplitAtFormatChanges(recording, 0);
    ASSERT_EQ(stretches.size(), 1u);
    std::string error;
    ASSERT_TRUE(sim::WriteDacStretch(stretches[0], folder.Host("dac.wav"), &error)) << error;
    const std::string wav = folder.ReadBytes("dac.wav");
    ASSERT_EQ(wav.size(), 44u + 12 * 24);
    auto u16 = [&](size_t at) { return uint16_t(uint8_t(wav[at]) | uint8_t(wav[at + 1]) << 8); };
    auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(4), wav.size() - 8);
    EXPECT_EQ(u16(20), 1);  // PCM
    EXPECT_EQ(u16(22), 8);
    EXPECT_EQ(u32(24), 96000u);
    EXPECT_EQ(u16(32), 24);
    EXPECT_EQ(u16(34), 24);
    EXPECT_EQ(u32(40), 12u * 24);
    EXPECT_EQ(wav.substr(44), std::string(recording.output.begin(), recording.output.end()));
}

// A file on a disk with no room (a link to /dev/full) is not left behind, in any of the kinds,
// and the failure names the file and the system's reason.
TEST(DacFiles, AFileThatCannotBeWrittenWholeIsNotLeftInPart) {
    ptest::ScratchFolder folder("dac-files");
    sim::SpeakerSink sink;
    Send(sink, 0, kPcm, Coding::SignedPcm, 48);
    sink.Missed(kPcm.BlockAlign(), 48 * kPcm.BlockAlign());
    Send(sink, 16, kDsd, Coding::Dsd, 40);
    Send(sink, 24, kPcm, Coding::Other, 48);
    const sim::SpeakerSink::Recording recording = sink.TakeRecording();
    const std::vector<sim::DacStretch> stretches = sim::SplitAtFormatChanges(recording, 0);
    ASSERT_EQ(stretches.size(), 3u);
    for (size_t i = 0; i < stretches.size(); ++i) {
        std::vector<std::string> names = {sim::DacFileName(stretches[i], i)};
        if (!stretches[i].holes.empty())
            names.push_back(sim::DacHolesFileName(i));
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const std::string path = folder.Host(name);
            ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
            std::string error;
            const bool written = name.find("holes") != std::string::npos
                                     ? sim::WriteDacHoles(stretches[i], path, &error)
                                     : sim::WriteDacStretch(stretches[i], path, &error);
            EXPECT_FALSE(written);
            EXPECT_EQ(error, path + ": cannot write it (No space left on device)");
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        }
    }
    EXPECT_EQ(sim::DacFileName(stretches[2], 2), "dac-3.raw");
    EXPECT_NE(sim::DescribeStretch(stretches[2]).find("neither linear PCM nor DSD"),
              std::string::npos);
}

}  // namespace
