// The reader of DSD stream files on its own: each field a file can lie in is checked against the
// file itself and refused with words that name it, what is no regular file (a folder, a device
// that never ends) is refused before it is read, and a good file's stream comes out bit for bit:
// each channel's blocks joined in order, one-bit samples turned to the first bit in the most
// significant, eight-bit samples as they stand, the last block's padding left out.
#include "tools/tolvan-asio/dsd_stream_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"

namespace {

// The fields of a stream file; a test changes the one it lies in.
struct Dsf {
    char dsdId[5] = "DSD ";
    uint64_t dsdSize = 28;
    int64_t totalSizeDelta = 0;  // added to the true size written in the header
    int64_t metadata = -1;       // -1: where the metadata written is (0 without one)
    char fmtId[5] = "fmt ";
    uint64_t fmtSize = 52;
    uint32_t version = 1;
    uint32_t formatId = 0;
    uint32_t channelType = 2;
    uint32_t channels = 2;
    uint32_t rate = 2822400;
    uint32_t bitsPerSample = 1;
    uint64_t samples = 4100 * 8;  // two blocks a channel, the second mostly padding
    uint32_t blockSize = 4096;
    uint32_t reserved = 0;
    char dataId[5] = "data";
    int64_t dataSizeDelta = 0;
    uint32_t blocksWritten = 0;  // 0: as many as the samples fill
    std::string tail;            // metadata after the data
    size_t keep = SIZE_MAX;      // bytes of the file written

    // Sample byte `i` of channel `c`, as the stream holds it (first bit most significant).
    static uint8_t StreamByte(uint32_t c, uint64_t i) { return uint8_t(i * 13 + c * 101 + 1); }

    std::string Bytes() const {
        const uint64_t bytes = (samples + 7) / 8;
        const uint64_t blocks = blocksWritten ? blocksWritten : (bytes + 4095) / 4096;
        std::string data(blocks * 4096 * channels, '\0');
        for (uint32_t c = 0; c < channels; ++c)
            for (uint64_t i = 0; i < bytes && i < blocks * 4096; ++i) {
                uint8_t b = StreamByte(c, i);
                if (bitsPerSample == 1) {  // stored with the first bit least significant
                    uint8_t r = 0;
                    for (int k = 0; k < 8; ++k)
                        r = uint8_t(r | ((b >> k) & 1) << (7 - k));
                    b = r;
                }
                data[(i / 4096 * channels + c) * 4096 + i % 4096] = char(b);
            }
        std::string file;
        auto put = [&](uint64_t v, int n) {
            for (int i = 0; i < n; ++i)
                file.push_back(char(v >> (8 * i)));
        };
        const uint64_t total = 28 + 52 + 12 + data.size() + tail.size();
        file.append(dsdId, 4);
        put(dsdSize, 8);
        put(uint64_t(int64_t(total) + totalSizeDelta), 8);
        put(metadata >= 0 ? uint64_t(metadata) : tail.empty() ? 0 : 28 + 52 + 12 + data.size(), 8);
        file.append(fmtId, 4);
        put(fmtSize, 8);
        put(version, 4);
        put(formatId, 4);
        put(channelType, 4);
        put(channels, 4);
        put(rate, 4);
        put(bitsPerSample, 4);
        put(samples, 8);
        put(blockSize, 4);
        put(reserved, 4);
        file.append(dataId, 4);
        put(uint64_t(int64_t(12 + data.size()) + dataSizeDelta), 8);
        file += data + tail;
        return file.substr(0, std::min(file.size(), keep));
    }
};

class DsdStreamFileTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const Dsf& dsf) {
        scratch_.WriteBytes(name, dsf.Bytes());
        return scratch_.Host(name);
    }
    ptest::ScratchFolder scratch_{"dsd-reader"};
};

TEST_F(DsdStreamFileTest, AFileThatLiesIsRefusedWithItsCause) {
    struct Case {
        const char* name;
        Dsf dsf;
        const char* cause;
    };
    auto with = [](auto change) {
        Dsf d;
        change(d);
        return d;
    };
    const Case cases[] = {
        {"empty", with([](Dsf& d) { d.keep = 0; }), "too short for its headers"},
        {"cut in its headers", with([](Dsf& d) { d.keep = 60; }), "too short for its headers"},
        {"cut in its data", with([](Dsf& d) { d.keep = 9000; }), "holds 9000 (truncated?)"},
        {"longer than it says", with([](Dsf& d) { d.totalSizeDelta = -1; }), "it says it holds"},
        {"another file's magic", with([](Dsf& d) { std::memcpy(d.dsdId, "RIFF", 4); }),
         "no \"DSD \" chunk"},
        {"a header of 29 bytes", with([](Dsf& d) { d.dsdSize = 29; }), "no \"DSD \" chunk"},
        {"no format chunk", with([](Dsf& d) { std::memcpy(d.fmtId, "fmt!", 4); }),
         "no \"fmt \" chunk"},
        {"a format chunk of 64 bytes", with([](Dsf& d) { d.fmtSize = 64; }), "no \"fmt \" chunk"},
        {"version 2", with([](Dsf& d) { d.version = 2; }), "format version 2"},
        {"compressed", with([](Dsf& d) { d.formatId = 1; }), "format 1 (version 1, raw DSD 0"},
        {"channel type 0", with([](Dsf& d) { d.channelType = 0; }), "channel type 0"},
        {"channel type 8", with([](Dsf& d) { d.channelType = 8; }), "channel type 8"},
        {"no channels", with([](Dsf& d) { d.channels = 0; }), "with 0 channels"},
        {"seven channels", with([](Dsf& d) { d.channels = 7; }), "with 7 channels"},
        {"a PCM rate", with([](Dsf& d) { d.rate = 44100; }), "44100 Hz is no DSD rate"},
        {"no whole 64-bit frames", with([](Dsf& d) { d.rate = 2822401; }), "is no DSD rate"},
        {"two bits a sample", with([](Dsf& d) { d.bitsPerSample = 2; }), "2 bits per sample"},
        {"blocks of 2048 bytes", with([](Dsf& d) { d.blockSize = 2048; }),
         "block size per channel 2048"},
        {"a reserved field set", with([](Dsf& d) { d.reserved = 1; }), "reserved field"},
        {"no data chunk", with([](Dsf& d) { std::memcpy(d.dataId, "DATA", 4); }),
         "no \"data\" chunk"},
        {"no samples", with([](Dsf& d) { d.samples = 0; }), "0 samples a channel do not fit"},
        {"more samples than bytes", with([](Dsf& d) {
             d.samples = uint64_t(1) << 62;
             d.blocksWritten = 2;
         }),
         "samples a channel do not fit"},
        {"a data chunk that says more", with([](Dsf& d) { d.dataSizeDelta = 4096; }),
         "its \"data\" chunk is not the 2 blocks of 2 channels"},
        {"one channel's blocks for two", with([](Dsf& d) {
             d.samples = 8192 * 8;
             d.blocksWritten = 1;
         }),
         "its \"data\" chunk is not the 2 blocks"},
        {"metadata said to be in the data", with([](Dsf& d) { d.metadata = 100; }),
         "its metadata is said to start at 100"},
        {"metadata said to be past the end", with([](Dsf& d) {
             d.tail = "ID3";
             d.metadata = 1 << 20;
         }),
         "its metadata is said to start at 1048576"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("lying.dsf", c.dsf);
        asiotool::DsdStream stream;
        std::string error;
        EXPECT_FALSE(asiotool::ReadDsdStreamFile(path, &stream, &error));
        EXPECT_EQ(error.rfind(path + " is not a DSD stream file: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    }
}

TEST_F(DsdStreamFileTest, WhatIsNoRegularFileIsRefusedBeforeItIsRead) {
    scratch_.MakeDirs("folder.dsf");
    const std::string fifo = scratch_.Host("pipe.dsf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* words;
    };
    // /dev/zero would be read for ever, and a pipe with no writer would be waited on for ever.
    const Case cases[] = {
        {scratch_.Host("folder.dsf"), "is a folder, not a DSD stream file"},
        {fifo, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {scratch_.Host("missing.dsf"), "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        asiotool::DsdStream stream;
        std::string error;
        EXPECT_FALSE(asiotool::ReadDsdStreamFile(c.path, &stream, &error));
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.words), std::string::npos) << error;
    }
}

TEST_F(DsdStreamFileTest, AGoodFileIsReadBitForBit) {
    struct Case {
        const char* name;
        Dsf dsf;
    };
    auto with = [](auto change) {
        Dsf d;
        change(d);
        return d;
    };
    const Case cases[] = {
        {"stereo, one bit a sample, the last block padded", Dsf{}},
        {"eight bits a sample", with([](Dsf& d) { d.bitsPerSample = 8; })},
        {"mono at 128 times the CD rate, a part byte at the end", with([](Dsf& d) {
             d.channels = 1;
             d.channelType = 1;
             d.rate = 5644800;
             d.samples = 3 * 4096 * 8 - 5;
         })},
        {"six channels, metadata after the data", with([](Dsf& d) {
             d.channels = 6;
             d.channelType = 7;
             d.tail = std::string("ID3\x03\0\0\0\0\0\0", 10);
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("good.dsf", c.dsf);
        asiotool::DsdStream stream;
        std::string error;
        ASSERT_TRUE(asiotool::ReadDsdStreamFile(path, &stream, &error)) << error;
        EXPECT_EQ(stream.rate, c.dsf.rate);
        ASSERT_EQ(stream.channels, c.dsf.channels);
        ASSERT_EQ(stream.bits.size(), c.dsf.channels);
        const uint64_t bytes = (c.dsf.samples + 7) / 8;
        for (uint32_t ch = 0; ch < c.dsf.channels; ++ch) {
            ASSERT_EQ(stream.bits[ch].size(), bytes) << "channel " << ch;
            for (uint64_t i = 0; i < bytes; ++i)
                if (stream.bits[ch][i] != Dsf::StreamByte(ch, i)) {
                    ADD_FAILURE() << "channel " << ch << ", byte " << i;
                    break;
                }
        }
        // The same bytes from memory give the same stream.
        const std::string file = c.dsf.Bytes();
        asiotool::DsdStream parsed;
        std::string why;
        ASSERT_TRUE(asiotool::ParseDsdStream(reinterpret_cast<const uint8_t*>(file.data()),
                                             file.size(), &parsed, &why))
            << why;
        EXPECT_EQ(parsed.bits, stream.bits);
    }
}

}  // namespace
