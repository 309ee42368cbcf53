#include "driver/effects/spatial/vantor_headphone_v2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/effects/spatial/tests/generated_source.h"
#include "driver/effects/spatial/tests/kemar_cues.h"
#include "driver/engine/testing/binaural_cues.h"
#include "platform/testing/output_hash.h"

namespace {

// Eight channels of a given number of frames; channel c frame i from a function.
struct Channels {
    explicit Channels(ULONG frames) : data(8 * frames, 0.0f), frames(frames) {
        for (ULONG c = 0; c < 8; ++c)
            pointers[c] = data.data() + c * frames;
    }
    std::vector<float> data;
    ULONG frames;
    float* pointers[8];
};

std::unique_ptr<CVantorHeadphoneV2> Make(ULONG rate, LONG channels) {
    auto v = std::make_unique<CVantorHeadphoneV2>();
    v->Init();
    v->Set(rate, channels);
    return v;
}

// Runs an impulse on one channel through the program and returns the left and right outputs.
void Impulse(CVantorHeadphoneV2& v, ULONG channel, float amplitude, ULONG frames,
             std::vector<float>* left, std::vector<float>* right) {
    Channels block(128);
    for (ULONG done = 0; done < frames; done += 128) {
        std::fill(block.data.begin(), block.data.end(), 0.0f);
        if (done == 0)
            block.pointers[channel][0] = amplitude;
        v.UpdateParams(block.pointers, block.pointers, 128);
        left->insert(left->end(), block.pointers[0], block.pointers[0] + 128);
        right->insert(right->end(), block.pointers[1], block.pointers[1] + 128);
    }
}

double Energy(const std::vector<float>& x, size_t from, size_t count) {
    double e = 0.0;
    for (size_t n = from; n < from + count && n < x.size(); ++n)
        e += double(x[n]) * x[n];
    return e;
}

TEST(VantorHeadphoneV2, OutputStageLimitsAndRoundsToSixteenBits) {
    struct Case {
        float sum, expected;
    };
    const Case cases[] = {
        {1.0f - 1.0f / 65536.0f, 32767.0f},
        {-(1.0f - 1.0f / 65536.0f), -32767.0f},
        {-1.5f, -32768.0f},
        {0.0f, 0.0f},
        {2.0f, 32767.0f},
        {0.5f / 32768.0f, 1.0f},
        {-0.5f / 32768.0f, 0.0f},
        {100.25f / 32768.0f, 100.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CVantorHeadphoneV2::Quantise(c.sum), c.expected) << c.sum;
}

// The front-left path is exactly 1, so a lone first sample reaches the output through the
// whole program unchanged but for the rounding of the output stage.
TEST(VantorHeadphoneV2, FrontSampleThroughTheProgramKeepsItsValue) {
    for (float sample : {32767.5f, -32767.5f, -49152.0f, 1234.0f}) {
        auto v = Make(48000, 5);
        Channels block(1);
        block.pointers[0][0] = sample;
        v->UpdateParams(block.pointers, block.pointers, 1);
        EXPECT_EQ(block.pointers[0][0], CVantorHeadphoneV2::Quantise(sample / 32768.0f)) << sample;
    }
}

TEST(VantorHeadphoneV2, RatesPickTheirProgramsAndMemoryLengths) {
    struct Case {
        ULONG rate;
        LONG code, length;
    };
    const Case cases[] = {{48000, 0, 3588},  {44100, 1, 3307}, {32000, 2, 2408}, {96000, 16, 7155},
                          {88200, 17, 6595}, {22050, 1, 3307}, {192000, 1, 3307}};
    for (const Case& c : cases) {
        auto v = Make(c.rate, 7);
        Channels block(4);
        v->UpdateParams(block.pointers, block.pointers, 4);
        EXPECT_EQ(v->GetRateCode(), c.code) << c.rate;
        EXPECT_EQ(v->GetMemoryLength(), c.length) << c.rate;
        ASSERT_NE(FindVantorProgram(c.code), nullptr);
    }
    EXPECT_EQ(FindVantorProgram(3), nullptr);
}

// Every program's impulse response on every input decays: bounded, still sounding after the
// direct sound, and at least 20 dB weaker a quarter second on (a 0.5 s reverberation time
// loses 30 dB in that time).
TEST(VantorHeadphoneV2, ProgramsRingAndDecayAtEveryRate) {
    for (ULONG rate : {48000u, 44100u, 32000u, 96000u, 88200u}) {
        for (ULONG channel : {0u, 1u, 2u, 3u, 4u, 6u}) {
            auto v = Make(rate, 7);
            std::vector<float> left, right;
            Impulse(*v, channel, 30000.0f, rate / 2, &left, &right);
            const size_t early = rate / 20, late = rate / 4 + rate / 20;
            const double e1 = Energy(left, early, rate / 20) + Energy(right, early, rate / 20);
            const double e2 = Energy(left, late, rate / 20) + Energy(right, late, rate / 20);
            EXPECT_GT(e1, 0.0) << rate << " channel " << channel;
            EXPECT_LT(e2, e1 * 0.01) << rate << " channel " << channel;
            for (float s : left)
                ASSERT_LE(std::fabs(s), 32768.0f);
        }
    }
}

// With six channels (a 7-channel mixer) the inputs are silence; the memory only rings out.
TEST(VantorHeadphoneV2, UnsupportedChannelCountsFeedSilence) {
    auto v = Make(48000, 5);
    std::vector<float> left, right;
    Impulse(*v, 0, 20000.0f, 256, &left, &right);
    ASSERT_GT(Energy(left, 0, 256), 0.0);
    v->Set(48000, 6);  // taken over: the memory is cleared and the inputs are 0
    left.clear();
    right.clear();
    Impulse(*v, 0, 20000.0f, 4096, &left, &right);
    EXPECT_EQ(Energy(left, 0, 4096) + Energy(right, 0, 4096), 0.0);
    EXPECT_EQ(v->GetChannels(), 6);
    // Outside 0 to 7 the request is dropped and the program in use goes on.
    v->Set(48000, 9);
    Channels block(1);
    v->UpdateParams(block.pointers, block.pointers, 1);
    EXPECT_EQ(v->GetChannels(), 6);
}

// The same Set again clears nothing: the tail of an impulse carries on across it.
TEST(VantorHeadphoneV2, RepeatedSetKeepsTheMemory) {
    std::vector<float> once, onceRight, twice, twiceRight;
    auto a = Make(48000, 5);
    Impulse(*a, 0, 20000.0f, 1024, &once, &onceRight);
    auto b = Make(48000, 5);
    Impulse(*b, 0, 20000.0f, 512, &twice, &twiceRight);
    b->Set(48000, 5);
    std::vector<float> rest, restRight;
    Impulse(*b, 0, 0.0f, 512, &rest, &restRight);
    twice.insert(twice.end(), rest.begin(), rest.end());
    EXPECT_EQ(once, twice);
}

// Every program's writes and reads stay inside its memory: walking the table as the program
// does, the last feedback row's offset from the write position is below the memory length and
// each sparse section has at least three taps.
TEST(VantorHeadphoneV2, ProgramsFitTheirMemory) {
    for (LONG code : {0, 1, 2, 16, 17}) {
        const VantorProgram* program = FindVantorProgram(code);
        ASSERT_NE(program, nullptr);
        const float* t = program->table;
        LONG offset = 0;
        for (int g = 0; g < 4; ++g) {
            offset += static_cast<LONG>(*t) + program->earlyTaps;
            t += 1 + program->earlyTaps;
        }
        const float* sparse = t + 36;
        offset += 26;
        LONG deepest = 0;
        for (int r = 0; r < 7; ++r) {
            const auto n = static_cast<LONG>(*sparse);
            EXPECT_GE(n, 3) << code;
            sparse += 1 + n;
            offset += 2 * n + 1;
        }
        offset += -2 + 20;  // the last section ends at q0; the first feedback row 20 further
        const float* v = sparse;
        deepest = offset;
        for (int step : {48, 53, 58}) {
            offset += static_cast<LONG>(v[step]);
            deepest = std::max(deepest, offset);
            EXPECT_GT(offset, 0) << code;
        }
        EXPECT_LT(deepest, program->memoryLength) << code;
        EXPECT_EQ(sparse + 63, program->table + program->tableLength) << code;
    }
}

// Every program on every feeding layout, bit for bit as recorded with the plain program runner:
// eight channels of noise for 4096 frames in 128-frame calls, the outputs hashed as the 16-bit
// values they are. When an output is meant to change, the message gives the new hash.
TEST(VantorHeadphoneV2, NoiseThroughEveryProgramAsRecorded) {
    struct Case {
        ULONG rate;
        LONG channels;
        uint64_t expected;
    };
    const Case cases[] = {
        {48000, 5, 0x51df1109453cffc0ull}, {48000, 7, 0x373073e9aa6e5ba8ull},
        {44100, 5, 0xf9ad4f42658721e6ull}, {44100, 7, 0x0d5d7e263ddbfae4ull},
        {32000, 7, 0xf21950cc9c0c7e6dull}, {96000, 7, 0xc7e947b517c11568ull},
        {88200, 5, 0x6e4cdba936e64cbaull}, {88200, 7, 0xde9206af737bc873ull},
    };
    for (const Case& c : cases) {
        auto v = Make(c.rate, c.channels);
        std::mt19937 rng(c.rate + static_cast<ULONG>(c.channels));
        std::uniform_real_distribution<float> noise(-6000.0f, 6000.0f);
        ptest::CByteHash output;
        Channels block(128);
        for (int call = 0; call < 32; ++call) {
            for (float& s : block.data)
                s = noise(rng);
            v->UpdateParams(block.pointers, block.pointers, 128);
            for (ULONG ear = 0; ear < 2; ++ear) {
                for (ULONG i = 0; i < 128; ++i) {
                    const auto value =
                        static_cast<uint16_t>(static_cast<int>(block.pointers[ear][i]));
                    output.Add(value);
                }
            }
        }
        const uint64_t hash = output.value;
        EXPECT_EQ(hash, c.expected)
            << c.rate << " Hz, " << c.channels << " channels: 0x" << std::hex << hash;
    }
}

// The committed programs are what the design tool makes.
TEST(VantorHeadphoneV2, ProgramsRegenerateFromTheirDesign) {
    std::string generated;
    ASSERT_TRUE(spatial_test::CommandOutput(std::string(VANTOR_PROGRAMS_DESIGN) + " " + KEMAR_SOFA,
                                            &generated));
    EXPECT_TRUE(generated ==
                spatial_test::FileText(SPATIAL_SOURCE_DIR "/vantor_headphone_v2_programs.cpp"))
        << "regenerate vantor_headphone_v2_programs.cpp with the tool";
}

// Each virtual speaker of a seven-channel feed reaches the ears with the interaural time and
// octave-band level differences of its direction in the measured set, at every rate: a 40 ms
// noise burst on the speaker's channel, both ears taken over the first 45 ms, before the room
// comes back round the memory (after 50 ms). Tolerances: the time difference within 0.1 ms, the
// level difference within 3 dB in each octave band from 500 Hz to 4 kHz. The fronts sit at 30
// degrees, the sides at 100, the backs (the surrounds of a five-channel feed) at 150.
TEST(VantorHeadphoneV2, SpeakersReachTheEarsWithTheirMeasuredCues) {
    struct Speaker {
        const char* name;
        ULONG channel;   // in the mixer's order
        double azimuth;  // counter-clockwise from ahead, the set's convention
    };
    const Speaker speakers[] = {{"front left", 0, 30.0},   {"front right", 1, -30.0},
                                {"centre", 4, 0.0},        {"side left", 2, 100.0},
                                {"side right", 3, -100.0}, {"back left", 6, 150.0},
                                {"back right", 7, -150.0}};
    const std::vector<double> bands = {500.0, 1000.0, 2000.0, 4000.0};
    std::vector<double> azimuths;
    std::vector<etest::BinauralCues> wanted;
    std::vector<std::vector<double>> wantedIld;
    ASSERT_TRUE(spatial_test::MeasuredCuesOf(speakers, &wanted, &azimuths));
    ASSERT_TRUE(etest::MeasuredBandIld(KEMAR_SOFA, azimuths, bands, &wantedIld));
    // Every speaker at the engine's internal rates, which the mixer runs the virtualiser at; the
    // left ones (the programs are mirror images) at the other rates.
    for (ULONG rate : {48000u, 44100u, 32000u, 96000u, 88200u}) {
        for (size_t i = 0; i < std::size(speakers); ++i) {
            const Speaker& s = speakers[i];
            if (rate != 48000 && rate != 44100 && s.azimuth < 0.0)
                continue;
            auto v = Make(rate, 7);
            const ULONG burst = rate * 40 / 1000, window = rate * 45 / 1000;
            uint32_t state = 7;
            std::vector<double> ears[2];
            Channels block(128);
            for (ULONG done = 0; done < window; done += 128) {
                std::fill(block.data.begin(), block.data.end(), 0.0f);
                for (ULONG n = 0; n < 128 && done + n < burst; ++n) {
                    state = state * 1664525u + 1013904223u;
                    block.pointers[s.channel][n] =
                        static_cast<float>(static_cast<int32_t>(state) >> 19);
                }
                v->UpdateParams(block.pointers, block.pointers, 128);
                for (ULONG ear = 0; ear < 2; ++ear) {
                    for (ULONG n = 0; n < 128 && done + n < window; ++n)
                        ears[ear].push_back(block.pointers[ear][n]);
                }
            }
            const etest::BinauralCues got = etest::CuesOf(ears[0], ears[1], rate);
            EXPECT_NEAR(got.itdSeconds, wanted[i].itdSeconds, 0.1e-3) << s.name << " at " << rate;
            const std::vector<double> ild = etest::BandIldDb(ears[0], ears[1], rate, bands);
            for (size_t b = 0; b < bands.size(); ++b) {
                EXPECT_NEAR(ild[b], wantedIld[i][b], 3.0)
                    << s.name << " at " << rate << " Hz, " << bands[b] << " Hz band";
            }
        }
    }
}

}  // namespace
