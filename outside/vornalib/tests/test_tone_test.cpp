// Test tones: a wave file from the panel's folder is read warily, and its tone lands on the one
// speaker asked for.
#include <gtest/gtest.h>

#include "outside/vornalib/test_tone.h"
#include "platform/testing/scratch_root.h"

namespace {

// Builds a wave file field by field, so that a case can spoil just one of them. The RIFF size
// stays zero because ParseWave never reads it, and the sample bytes simply count upwards, wrapping
// at 256.
std::vector<uint8_t> Wave(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                          uint32_t dataBytes, bool formatFirst = true) {
    std::vector<uint8_t> w = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            w.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        w.push_back(uint8_t(v));
        w.push_back(uint8_t(v >> 8));
    };
    auto format = [&] {
        w.insert(w.end(), {'f', 'm', 't', ' '});
        u32(16);
        u16(tag);
        u16(channels);
        u32(rate);
        u32(rate * channels * bits / 8);
        u16(uint16_t(channels * bits / 8));
        u16(bits);
    };
    if (formatFirst)
        format();
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    u32(dataBytes);
    for (uint32_t i = 0; i < dataBytes; ++i)
        w.push_back(uint8_t(i));
    if (!formatFirst)
        format();
    return w;
}

// Each refused case departs from an acceptable file in one respect, so a check dropped from
// ParseWave shows up under its own name.
TEST(TestTone, OnlyWellFormedShortPcmFilesAreTaken) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool taken;
    };
    std::vector<uint8_t> cut = Wave(1, 1, 48000, 16, 64);
    // The whole file is 12 + 24 + 8 + 64 = 108 bytes. After the cut the data chunk still declares
    // 64 bytes, but only 54 follow its header.
    cut.resize(cut.size() - 10);
    const Case cases[] = {
        {"mono 16-bit", Wave(1, 1, 48000, 16, 64), true},
        {"stereo 16-bit at 44.1 kHz", Wave(1, 2, 44100, 16, 64), true},
        {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, false},
        {"8-bit samples", Wave(1, 1, 48000, 8, 64), false},
        {"a compressed format", Wave(2, 1, 48000, 16, 64), false},
        {"nine channels", Wave(1, 9, 48000, 16, 64), false},
        {"samples before their format", Wave(1, 1, 48000, 16, 64, false), false},
        {"samples cut short", cut, false},
        {"longer than the bound", Wave(1, 1, 8000, 16, 8000 * 2 * (vorna::kMaxToneSeconds + 1)),
         false},
    };
    for (const Case& c : cases) {
        vorna::WaveSamples wave;
        std::string error;
        EXPECT_EQ(vorna::ParseWave(c.bytes, &wave, &error), c.taken) << c.what << ": " << error;
        // A reason must be given exactly when the file is refused, and an accepted one must leave
        // the string untouched.
        EXPECT_EQ(error.empty(), c.taken) << c.what;
    }
}

// Takes each case through the order a caller uses: ToneChannels for the width, then ToneFrames
// with that width, and checks every sample of both frames.
TEST(TestTone, TheToneIsOnTheOneSpeakerAskedFor) {
    vorna::WaveSamples wave;
    wave.rate = 48000;
    wave.channels = 2;
    // Two stereo frames. The -200 exercises the sign and the byte order, and a -5 anywhere in the
    // output would mean the second channel had leaked in.
    wave.samples = {100, -5, -200, -5};  // the first channel is taken
    struct Case {
        uint32_t mask;
        uint16_t maximum;
        uint16_t channels;  // 0: refused
        int speaker;        // its place in the frame
    };
    // The stream is the endpoint's whole layout, so a speaker lands on its own channel: the
    // centre of a 7.1 endpoint is the third channel, a back speaker the fifth; a quadraphonic
    // endpoint has no centre and a 5.1 one no side pair.
    const Case cases[] = {{0x1, 2, 2, 0},  {0x2, 2, 2, 1},   {0x4, 2, 0, -1},   {0x4, 8, 8, 2},
                          {0x4, 4, 0, -1}, {0x8, 6, 6, 3},   {0x10, 4, 4, 2},   {0x20, 6, 6, 5},
                          {0x10, 8, 8, 4}, {0x400, 8, 8, 7}, {0x200, 6, 0, -1}, {0x2, 7, 6, 1},
                          {0x3, 8, 0, -1}, {0, 8, 0, -1},    {0x800, 8, 0, -1}};
    // Among the cases, a maximum of 7 falls back to the 6-channel layout, while 0x3 (two
    // speakers), 0 (none) and 0x800 (in no layout used here) are refused.
    for (const Case& c : cases) {
        const uint16_t channels = vorna::ToneChannels(c.mask, c.maximum);
        EXPECT_EQ(channels, c.channels) << c.mask;
        // A refused speaker has no stream width, so there are no frames to examine.
        if (channels == 0)
            continue;
        EXPECT_EQ(vorna::SpeakerPosition(c.mask, channels), c.speaker) << c.mask;
        std::vector<uint8_t> frames;
        ASSERT_TRUE(vorna::ToneFrames(wave, c.mask, channels, &frames));
        // Fatal on a mismatch, because the loops below index the buffer by this size: 2 frames of
        // `channels` samples, 2 bytes each.
        ASSERT_EQ(frames.size(), 2u * channels * 2);
        for (size_t f = 0; f < 2; ++f)
            for (int ch = 0; ch < channels; ++ch) {
                const uint8_t* s = frames.data() + (f * channels + size_t(ch)) * 2;
                // Joins the bytes low first: 0x38 and 0xFF make 0xFF38, which is -200 as a signed
                // 16-bit value.
                const int16_t v = int16_t(s[0] | s[1] << 8);
                EXPECT_EQ(v, ch == c.speaker ? wave.samples[f * 2] : 0) << c.mask << " " << ch;
            }
    }
}

// The file is written before the lookup, since its components are matched against what is on the
// disk. The first path differs from it in case alone.
TEST(TestTone, WindowsPathsLandOnTheMachinesDiskAndStayInside) {
    ptest::ScratchMachineRoot root("tone-paths");
    root.WriteBytes("C/Program/Sound/L-Front.wav", "x");
    EXPECT_EQ(vorna::HostPathOf(u"c:\\program\\sound\\l-front.wav"),
              root.Host("C/Program/Sound/L-Front.wav"));
    // HostPathOf gives up at the first "..", before resolving anything, so even a path that climbs
    // no higher than its drive would come back empty.
    EXPECT_EQ(vorna::HostPathOf(u"C:\\Program\\..\\..\\etc\\passwd"), "");
}

}  // namespace
