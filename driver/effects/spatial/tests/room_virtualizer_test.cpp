#include "driver/effects/spatial/room_virtualizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "driver/effects/spatial/room_tables.h"
#include "driver/effects/spatial/sfx_room.h"
#include "driver/effects/spatial/tests/kemar_cues.h"
#include "driver/effects/spatial/tests/spatial_engine.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/testing/binaural_cues.h"

#if defined(TOLVAN_HAVE_EBUR128)
#include <ebur128.h>
#endif

using spatial_test::Noise;

namespace {

class RoomTest : public spatial_test::PoolLeakCheck {
protected:
    RoomTest() { ippSetMemoryHooks(&kIppMemoryHooks); }
};

// Eight channels of `frames` samples through the front end in 128-frame calls.
std::vector<float> RunRoom(CSfxRoom& room, const std::vector<float> (&in)[8],
                           std::vector<float>* right) {
    const size_t frames = in[0].size();
    std::vector<float> left;
    std::vector<float> block(8 * 128);
    float* channels[8];
    for (ULONG c = 0; c < 8; ++c)
        channels[c] = block.data() + c * 128;
    for (size_t done = 0; done < frames; done += 128) {
        for (ULONG c = 0; c < 8; ++c)
            std::copy(in[c].begin() + done, in[c].begin() + done + 128, channels[c]);
        room.Process(channels, 128);
        left.insert(left.end(), channels[0], channels[0] + 128);
        right->insert(right->end(), channels[1], channels[1] + 128);
    }
    return left;
}

WAVEFORMATEX Format(ULONG rate) {
    WAVEFORMATEX f{};
    f.wFormatTag = 0xFFFE;
    f.nChannels = 8;
    f.nSamplesPerSec = rate;
    return f;
}

// Each source's direct sound reaches the ears with the interaural time and level differences the
// MIT KEMAR set measured at its speaker's direction: the room runs at 44.1 kHz, so its filters
// must be made for that rate (made for 48 kHz they stretch every time difference by 8.8 %). The
// large room with the largest size step keeps its first reflection 5.6 ms behind the direct
// sound, so the first 5.4 ms after the front end's lag are the direct sound alone.
TEST_F(RoomTest, SourcesReachTheEarsWithTheMeasuredCues) {
    const WAVEFORMATEX format = Format(44100);
    struct Case {
        const char* name;
        ULONG input;     // the front end's input: front pair, centre, LFE, back pair, side pair
        double azimuth;  // counter-clockwise, the set's convention
    };
    const Case cases[] = {{"front left", 0, 30.0},
                          {"front right", 1, -30.0},
                          {"centre", 2, 0.0},
                          {"left side", 6, 110.0},
                          {"right side", 7, -110.0}};
    constexpr size_t kDirect = 240;
    std::vector<etest::BinauralCues> wanted;
    ASSERT_TRUE(spatial_test::MeasuredCuesOf(cases, &wanted));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        CSfxRoom room;
        ASSERT_NE(room.GetEngine(), nullptr);
        ASSERT_EQ(room.SetFormat(&format), 1);
        room.SetEnable(1);
        room.SetSpeakerMode(0);
        room.GetEngine()->LoadRoom(3, 39);
        ASSERT_EQ(room.GetEngine()->GetPresetCode(), 39);
        std::vector<float> in[8];
        for (auto& x : in)
            x.assign(512 * 4, 0.0f);
        in[c.input][0] = 1.0f;
        std::vector<float> right;
        const std::vector<float> left = RunRoom(room, in, &right);
        const long lag = room.GetEngine()->GetLatency() > 0 ? room.GetEngine()->GetLatency() : 512;
        const std::vector<double> l(left.begin() + lag, left.begin() + lag + kDirect);
        const std::vector<double> r(right.begin() + lag, right.begin() + lag + kDirect);
        const etest::BinauralCues got = etest::CuesOf(l, r, 44100.0);
        EXPECT_NEAR(got.itdSeconds, wanted[i].itdSeconds, 5e-6);
        EXPECT_NEAR(got.ildDb, wanted[i].ildDb, 0.5);
    }
}

#if defined(TOLVAN_HAVE_EBUR128)
// Integrated loudness (LUFS) of a stereo pair, as libebur128 measures it.
double Loudness(const std::vector<float>& left, const std::vector<float>& right, size_t from,
                size_t count, ULONG rate) {
    ebur128_state* meter = ebur128_init(2, rate, EBUR128_MODE_I);
    std::vector<float> interleaved(2 * count);
    for (size_t n = 0; n < count; ++n) {
        interleaved[2 * n] = left[from + n];
        interleaved[2 * n + 1] = right[from + n];
    }
    ebur128_add_frames_float(meter, interleaved.data(), count);
    double lufs = 0.0;
    ebur128_loudness_global(meter, &lufs);
    ebur128_destroy(&meter);
    return lufs;
}
#endif

// Stereo programme noise at -20 dBFS (RMS) on the front pair: white, and pink (equal energy per
// octave, as music and speech roughly have).
std::vector<float> ProgrammeNoise(bool pink, size_t frames, uint32_t seed) {
    Noise noise(seed);
    std::vector<float> out(frames);
    double b[3] = {};
    double power = 0.0;
    for (float& s : out) {
        const double w = noise.Next();
        double v = w;
        if (pink) {
            // Three one-pole sections whose sum falls by 3 dB per octave across the audio band.
            b[0] = 0.99765 * b[0] + w * 0.0990460;
            b[1] = 0.96300 * b[1] + w * 0.2965164;
            b[2] = 0.57000 * b[2] + w * 1.0526913;
            v = b[0] + b[1] + b[2] + w * 0.1848;
        }
        s = static_cast<float>(v);
        power += v * v;
    }
    const auto scale = static_cast<float>(0.1 / std::sqrt(power / double(frames)));
    for (float& s : out)
        s *= scale;
    return out;
}

// Switched on, the room keeps the programme's loudness: stereo pink noise (the spectrum of
// programmes) at -20 dBFS through every room and preset in headphone mode measures the loudness of
// the dry pair within 1 dB (BS.1770, libebur128), measured once the longest tail has filled.
// White noise, which the ear's resonance weighs differently, stays within 3 dB; neither, nor the
// speakers' cross filter at its strongest level, brings a sample near full scale.
TEST_F(RoomTest, EveryRoomKeepsTheLoudnessOfTheDryPairAndNeverClips) {
#if !defined(TOLVAN_HAVE_EBUR128)
    GTEST_SKIP() << "libebur128 is not installed (scripts/bootstrap installs libebur128-dev); "
                    "the room's loudness is not measured";
#else
    const WAVEFORMATEX format = Format(44100);
    constexpr LONG kCodes[] = {24, 25, 29, 30, 31, 34, 35, 39, 40};
    constexpr size_t kSettle = 512 * 20, kMeasured = 44100 * 3;
    constexpr size_t kFrames = (kSettle + kMeasured + 1024) / 128 * 128;
    struct Case {
        const char* name;
        bool pink, speakers;
        double tolerance;  // dB
    };
    const Case cases[] = {{"pink noise, headphones", true, false, 1.0},
                          {"white noise, headphones", false, false, 3.0},
                          {"pink noise, speakers at level 30", true, true, 3.0}};
    for (const Case& c : cases) {
        std::vector<float> in[8];
        for (auto& x : in)
            x.assign(kFrames, 0.0f);
        in[0] = ProgrammeNoise(c.pink, kFrames, 31);
        in[1] = ProgrammeNoise(c.pink, kFrames, 77);
        const double dry = Loudness(in[0], in[1], kSettle, kMeasured, 44100);
        for (LONG index = 1; index <= 3; ++index) {
            for (LONG code : kCodes) {
                SCOPED_TRACE(testing::Message()
                             << c.name << ", room " << index << ", preset " << code);
                CSfxRoom room;
                ASSERT_NE(room.GetEngine(), nullptr);
                ASSERT_EQ(room.SetFormat(&format), 1);
                room.SetEnable(1);
                room.SetSpeakerMode(c.speakers ? 1 : 0);
                if (c.speakers)
                    room.SetLevel(4);
                room.GetEngine()->LoadRoom(index, code);
                std::vector<float> out[2];
                out[0] = RunRoom(room, in, &out[1]);
                const LONG latency = room.GetEngine()->GetLatency();
                const size_t lag = latency > 0 ? size_t(latency) : 512;
                EXPECT_NEAR(Loudness(out[0], out[1], kSettle + lag, kMeasured, 44100), dry,
                            c.tolerance);
                float peak = 0.0f;
                for (const auto& ear : out)
                    for (float s : ear)
                        peak = std::max(peak, std::fabs(s));
                EXPECT_LT(peak, 0.7f);
            }
        }
    }
#endif
}

// Headphone mode at 44.1 kHz: noise on the front left and the centre, and the room's output
// against the direct sum of the early filters and, 1024 frames on, the tail, in double
// precision, one block of the front end later.
TEST_F(RoomTest, ConvolutionMatchesDirectConvolution) {
    CSfxRoom room;
    ASSERT_NE(room.GetEngine(), nullptr);
    const WAVEFORMATEX format = Format(44100);
    ASSERT_EQ(room.SetFormat(&format), 1);
    room.SetEnable(1);
    room.SetSpeakerMode(0);
    room.SetHeadphoneRoom(2);  // room index 1, preset 29 (bank 0, size 30)
    constexpr size_t kFrames = 512 * 16;
    std::vector<float> in[8];
    Noise noise(5);
    for (ULONG c = 0; c < 8; ++c) {
        in[c].assign(kFrames, 0.0f);
        if (c == 0 || c == 2) {
            for (float& s : in[c])
                s = 0.5f * noise.Next();
        }
    }
    std::vector<float> right;
    const std::vector<float> left = RunRoom(room, in, &right);

    const LONG index = room.GetEngine()->GetRoomIndex(), code = room.GetEngine()->GetPresetCode();
    ASSERT_EQ(index, 1);
    ASSERT_EQ(code, 29);
    std::vector<float> early[4];
    for (ULONG f : {0u, 1u, 4u, 5u}) {
        early[f < 4 ? f : f - 2].resize(room::kEarlyTaps);
        room::EarlyFilter(index, code, f, early[f < 4 ? f : f - 2].data());
    }
    const ULONG tailLength = room::TailLength(index, code);
    std::vector<float> tail[2] = {std::vector<float>(tailLength), std::vector<float>(tailLength)};
    room::TailFilter(index, code, 0, tail[0].data());
    room::TailFilter(index, code, 1, tail[1].data());
    const auto oracle = [&](ULONG ear, long n) {
        double sum = 0.0;
        for (long k = 0; k < long(room::kEarlyTaps) && k <= n; ++k)
            sum += double(early[ear][k]) * in[0][n - k] + double(early[2 + ear][k]) * in[2][n - k];
        for (long k = 0; k < long(tailLength) && k + 1024 <= n; ++k)
            sum += double(tail[ear][k]) * (double(in[0][n - 1024 - k]) + in[2][n - 1024 - k]);
        return 2.0 * sum;
    };
    const long lag = room.GetEngine()->GetLatency() > 0 ? room.GetEngine()->GetLatency() : 512;
    double worst = 0.0, peak = 0.0;
    for (long n = 0; n + lag < long(kFrames); n += 13) {
        for (ULONG ear = 0; ear < 2; ++ear) {
            const double expected = oracle(ear, n);
            const double got = (ear == 0 ? left : right)[size_t(n + lag)];
            worst = std::max(worst, std::fabs(got - expected));
            peak = std::max(peak, std::fabs(expected));
        }
    }
    EXPECT_LT(worst, peak * 1e-4) << "peak " << peak << " lag " << lag;
}

// The room core evaluated directly in double precision from its tables: each of the five
// sources through its two early responses, their sum 1024 frames later through the tail, both
// doubled; with a cross level, left = A l + B r and right = B l + A r on top. Every output
// sample from 0 on (the cross matrix needs the ones before it).
class RoomOracle {
public:
    RoomOracle(LONG index, LONG code, LONG crossLevel) : m_tail(room::TailLength(index, code)) {
        for (ULONG f = 0; f < 10; ++f) {
            m_early[f].resize(room::kEarlyTaps);
            room::EarlyFilter(index, code, f, m_early[f].data());
        }
        for (ULONG ear = 0; ear < 2; ++ear) {
            m_tails[ear].resize(m_tail);
            room::TailFilter(index, code, ear, m_tails[ear].data());
        }
        m_cross = room::CrossFilters(crossLevel, m_a, m_b);
    }

    // sources: five signals of one length (an empty one is silent).
    void Run(const std::vector<double> (&sources)[5], std::vector<double> (&ears)[2]) const {
        size_t frames = 0;
        for (const auto& x : sources)
            frames = std::max(frames, x.size());
        std::vector<double> sum(frames, 0.0);
        for (const auto& x : sources) {
            for (size_t n = 0; n < x.size(); ++n)
                sum[n] += x[n];
        }
        for (ULONG ear = 0; ear < 2; ++ear) {
            ears[ear].assign(frames, 0.0);
            for (ULONG s = 0; s < 5; ++s) {
                if (!sources[s].empty())
                    Convolve(sources[s], m_early[2 * s + ear].data(), room::kEarlyTaps, 0,
                             &ears[ear]);
            }
            Convolve(sum, m_tails[ear].data(), m_tail, 1024, &ears[ear]);
            for (double& y : ears[ear])
                y *= 2.0;
        }
        if (!m_cross)
            return;
        const std::vector<double> l = ears[0], r = ears[1];
        for (size_t n = 0; n < frames; ++n) {
            double el = 0.0, er = 0.0;
            for (size_t j = 0; j < 256 && j <= n; ++j) {
                el += double(m_a[j]) * l[n - j] + double(m_b[j]) * r[n - j];
                er += double(m_b[j]) * l[n - j] + double(m_a[j]) * r[n - j];
            }
            ears[0][n] = el;
            ears[1][n] = er;
        }
    }

private:
    static void Convolve(const std::vector<double>& x, const float* h, size_t taps, size_t delay,
                         std::vector<double>* y) {
        for (size_t n = delay; n < y->size(); ++n) {
            const size_t reach = std::min(taps, n - delay + 1);
            const double* at = x.data() + (n - delay);
            double acc = 0.0;
            for (size_t k = 0; k < reach; ++k)
                acc += double(h[k]) * at[-long(k)];
            (*y)[n] += acc;
        }
    }

    std::vector<float> m_early[10];
    std::vector<float> m_tails[2];
    ULONG m_tail;
    float m_a[256] = {}, m_b[256] = {};
    bool m_cross = false;
};

// The largest difference between the front end's output (lagged) and the oracle's, and the
// oracle's peak.
struct Deviation {
    double worst = 0.0, peak = 0.0;
};
Deviation Compare(const std::vector<float> (&got)[2], const std::vector<double> (&expected)[2],
                  size_t lag) {
    Deviation d;
    for (ULONG ear = 0; ear < 2; ++ear) {
        for (size_t n = 0; n + lag < got[ear].size() && n < expected[ear].size(); ++n) {
            d.worst = std::max(d.worst, std::fabs(got[ear][n + lag] - expected[ear][n]));
            d.peak = std::max(d.peak, std::fabs(expected[ear][n]));
        }
    }
    return d;
}

// Every input of the front end and every tail length, in both modes: the mixer's eight channels
// (front pair, centre, LFE, backs, sides) through the front end at 44.1 kHz, against the direct
// convolution of the sources they make: the LFE joins both fronts, the sides fold into the
// backs. Float transforms of tails up to 7168 taps stay within 1e-4 of the peak.
TEST_F(RoomTest, EveryInputAndTailMatchesDirectConvolution) {
    struct Case {
        const char* name;
        bool speakers;
        ULONG room, bank, size, levelIndex;
        ULONG channels;  // bit c: front-end input c carries noise
        LONG index, code, tail, crossLevel;
    };
    const Case cases[] = {
        {"headphones, room 0, all eight channels", false, 0, 0, 0, 0, 0xFF, 3, 29, 7168, 0},
        {"headphones, room 2, the LFE alone", false, 2, 0, 0, 0, 0x08, 1, 29, 3072, 0},
        {"speakers, room 1, bank 1, backs and sides", true, 1, 1, 1, 3, 0xF0, 2, 30, 5120, 20},
        {"speakers, room 0, size 31, fronts and centre", true, 0, 0, 31, 0, 0x07, 3, 31, 6144, 5},
    };
    const WAVEFORMATEX format = Format(44100);
    for (const Case& c : cases) {
        CSfxRoom room;
        ASSERT_NE(room.GetEngine(), nullptr);
        ASSERT_EQ(room.SetFormat(&format), 1);
        room.SetEnable(1);
        room.SetSpeakerMode(c.speakers ? 1 : 0);
        if (c.speakers) {
            room.SetSpeakerPresetBank(c.bank);
            room.SetSpeakerRoomSize(c.size);
            room.SetSpeakerRoom(c.room);
            room.SetLevel(c.levelIndex);
        } else {
            room.SetHeadphoneRoom(c.room);
        }
        CRoomVirtualizer* engine = room.GetEngine();
        ASSERT_EQ(engine->GetRoomIndex(), c.index) << c.name;
        ASSERT_EQ(engine->GetPresetCode(), c.code) << c.name;
        ASSERT_EQ(room::TailLength(c.index, c.code), ULONG(c.tail)) << c.name;
        const size_t lag = engine->GetLatency() > 0 ? size_t(engine->GetLatency()) : 512;
        // Long enough for the whole tail to follow the early part and the lag.
        const size_t frames = (lag + 1024 + size_t(c.tail) + 1023) / 512 * 512;
        std::vector<float> in[8];
        Noise noise(17);
        for (ULONG ch = 0; ch < 8; ++ch) {
            in[ch].assign(frames, 0.0f);
            if ((c.channels >> ch) & 1) {
                for (float& v : in[ch])
                    v = 0.5f * noise.Next();
            }
        }
        std::vector<float> got[2];
        got[0] = RunRoom(room, in, &got[1]);

        const double fold = double(0.871f), cross = double(0.49f);
        std::vector<double> sources[5];
        for (auto& x : sources)
            x.assign(frames, 0.0);
        for (size_t n = 0; n < frames; ++n) {
            sources[0][n] = double(in[0][n]) + in[3][n];
            sources[1][n] = double(in[1][n]) + in[3][n];
            sources[2][n] = in[2][n];
            sources[3][n] = fold * in[4][n] + cross * in[5][n] + in[6][n];
            sources[4][n] = cross * in[4][n] + fold * in[5][n] + in[7][n];
        }
        std::vector<double> expected[2];
        RoomOracle(c.index, c.code, c.crossLevel).Run(sources, expected);
        const Deviation d = Compare(got, expected, lag);
        EXPECT_GT(d.peak, 0.1) << c.name;
        EXPECT_LT(d.worst, d.peak * 1e-4) << c.name << ": peak " << d.peak;
    }
}

// The core on its own with two or six inputs: two take inputs 0 and 1 as the only sources; six
// add the LFE (input 3) to both fronts and take centre and backs as they are, with no side pair
// to fold. Blocks go straight to the core, so nothing lags.
TEST_F(RoomTest, CoreInputCountsMatchDirectConvolution) {
    struct Case {
        LONG inputs;
    };
    const Case cases[] = {{2}, {6}};
    for (const Case& c : cases) {
        CRoomVirtualizer core;
        ASSERT_TRUE(core.IsUsable());
        const LONG index = core.GetRoomIndex(), code = core.GetPresetCode();
        const size_t frames = 512 * 10;  // the 3072-tap tail of room index 1 ends inside
        ASSERT_LE(1024 + room::TailLength(index, code), frames);
        std::vector<float> in[6];
        Noise noise(23);
        for (auto& x : in) {
            x.resize(frames);
            for (float& v : x)
                v = 0.5f * noise.Next();
        }
        std::vector<float> got[2] = {std::vector<float>(frames), std::vector<float>(frames)};
        for (size_t b = 0; b < frames / 512; ++b) {
            // The core may write into its inputs: it gets copies.
            std::vector<float> block[6];
            float* inputs[6];
            for (ULONG ch = 0; ch < 6; ++ch) {
                block[ch].assign(in[ch].begin() + long(b * 512),
                                 in[ch].begin() + long(b * 512 + 512));
                inputs[ch] = block[ch].data();
            }
            float* outputs[2] = {got[0].data() + b * 512, got[1].data() + b * 512};
            core.ProcessBlock(outputs, 2, inputs, c.inputs, 512);
        }
        std::vector<double> sources[5];
        for (size_t n = 0; n < frames; ++n) {
            if (c.inputs == 2) {
                sources[0].push_back(in[0][n]);
                sources[1].push_back(in[1][n]);
            } else {
                sources[0].push_back(double(in[0][n]) + in[3][n]);
                sources[1].push_back(double(in[1][n]) + in[3][n]);
                sources[2].push_back(in[2][n]);
                sources[3].push_back(in[4][n]);
                sources[4].push_back(in[5][n]);
            }
        }
        std::vector<double> expected[2];
        RoomOracle(index, code, 0).Run(sources, expected);
        const Deviation d = Compare(got, expected, 0);
        EXPECT_GT(d.peak, 0.1) << c.inputs;
        EXPECT_LT(d.worst, d.peak * 1e-4) << c.inputs << " inputs: peak " << d.peak;
    }
}

TEST_F(RoomTest, DisabledFrontEndDownmixes) {
    CSfxRoom room;
    std::vector<float> in[8];
    for (auto& c : in)
        c.assign(256, 1.0f);
    std::vector<float> right;
    const std::vector<float> left = RunRoom(room, in, &right);
    EXPECT_NEAR(left[100], 2.3535f, 1e-4);
    EXPECT_NEAR(right[100], 2.3535f, 1e-4);
}

TEST_F(RoomTest, ChoicesSelectTablesAndCrossFilters) {
    struct Preset {
        ULONG bank, size;
        LONG code;
    };
    const Preset presets[] = {{0, 0, 24},  {1, 0, 25},  {0, 30, 29}, {1, 1, 30},
                              {0, 2, 34},  {1, 35, 35}, {0, 3, 39},  {1, 40, 40},
                              {0, 31, 31}, {1, 31, 31}, {0, 9, -1},  {1, 26, -1}};
    for (const Preset& p : presets)
        EXPECT_EQ(CSfxRoom::MapRoomPreset(p.bank, p.size), p.code) << p.bank << " " << p.size;

    CSfxRoom room;
    ASSERT_NE(room.GetEngine(), nullptr);
    CRoomVirtualizer* engine = room.GetEngine();
    room.SetSpeakerMode(1);
    EXPECT_EQ(engine->GetCrossLength(), 256);  // the default level 20
    struct Case {
        ULONG room, size;
        LONG index, code, tailPartitions;
    };
    const Case cases[] = {
        {0, 31, 3, 31, 12}, {1, 0, 2, 24, 6}, {2, 3, 1, 39, 6}, {2, 9, 1, 24, 6}, {0, 1, 3, 29, 14},
    };
    for (const Case& c : cases) {
        room.SetSpeakerRoom(c.room);
        room.SetSpeakerRoomSize(c.size);
        EXPECT_EQ(engine->GetRoomIndex(), c.index) << c.room << " " << c.size;
        EXPECT_EQ(engine->GetPresetCode(), c.code) << c.room << " " << c.size;
        EXPECT_EQ(engine->GetTailPartitions(), c.tailPartitions) << c.room << " " << c.size;
    }
    room.SetLevel(3);
    EXPECT_EQ(room.GetLevel(), 20u);
    room.SetLevel(7);
    EXPECT_EQ(room.GetLevel(), 7u);
    EXPECT_EQ(engine->GetCrossLength(), 1);  // no table for level 7: pass-through
    room.SetLevel(0);
    EXPECT_EQ(engine->GetCrossLength(), 256);  // level 5
    room.SetSpeakerMode(0);
    EXPECT_EQ(engine->GetCrossLength(), 1);  // headphones never cross-filter
}

// Speaker mode adds the cross filter to the same room: in sum and difference form it equals
// left = A l + B r, right = B l + A r on the headphone mode's pair.
TEST_F(RoomTest, SpeakerModeIsTheHeadphonePairThroughTheCrossMatrix) {
    const WAVEFORMATEX format = Format(44100);
    CSfxRoom headphones, speakers;
    ASSERT_NE(speakers.GetEngine(), nullptr);
    for (CSfxRoom* room : {&headphones, &speakers}) {
        ASSERT_EQ(room->SetFormat(&format), 1);
        room->SetEnable(1);
    }
    headphones.SetHeadphoneRoom(1);
    speakers.SetSpeakerMode(1);
    speakers.SetSpeakerRoomSize(1);  // preset 29, as the headphone room's fixed size gives
    speakers.SetSpeakerRoom(1);
    speakers.SetLevel(3);  // level 20
    ASSERT_EQ(speakers.GetEngine()->GetPresetCode(), headphones.GetEngine()->GetPresetCode());

    constexpr size_t kFrames = 512 * 6;
    std::vector<float> in[8];
    Noise noise(13);
    for (auto& c : in) {
        c.resize(kFrames);
        for (float& v : c)
            v = 0.3f * noise.Next();
    }
    std::vector<float> hr, sr;
    const std::vector<float> hl = RunRoom(headphones, in, &hr);
    const std::vector<float> sl = RunRoom(speakers, in, &sr);
    float a[256], b[256];
    ASSERT_TRUE(room::CrossFilters(20, a, b));
    double worst = 0.0, peak = 0.0;
    for (size_t n = 0; n < kFrames; n += 11) {
        double el = 0.0, er = 0.0;
        for (size_t j = 0; j < 256 && j <= n; ++j) {
            el += double(a[j]) * hl[n - j] + double(b[j]) * hr[n - j];
            er += double(b[j]) * hl[n - j] + double(a[j]) * hr[n - j];
        }
        worst = std::max({worst, std::fabs(sl[n] - el), std::fabs(sr[n] - er)});
        peak = std::max(peak, std::fabs(el));
    }
    EXPECT_LT(worst, peak * 1e-4) << peak;
}

}  // namespace
