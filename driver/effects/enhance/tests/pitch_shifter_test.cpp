// Pitch shifter: the karaoke key's float form (8 channels, long splices) and the voice changers'
// 16-bit form (2 channels, short splices) on tones and noise.
#include "driver/effects/enhance/pitch_shifter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/testing/test_engine_context.h"
#include "platform/kernel/pool.h"

namespace {

using enhance_test::Db;
using enhance_test::Rms;
using enhance_test::Signal;
using enhance_test::Tone;
using enhance_test::ToneLevel;
using enhance_test::WhiteNoise;

constexpr LONG kRenderBlock = 128;

// The two ways the shifter is used.
struct Use {
    const char* name;
    LONG channels, capacity, longSplice, latency;
    bool int16;
};
constexpr Use kKaraoke = {"karaoke key", 8, 140, 1, 1780, false};
constexpr Use kVoice = {"voice changer", 2, 256, 0, 1412, true};

class PitchShifterTest : public ::testing::Test {
protected:
    void SetUp() override { before = plat::TakePoolSnapshot(); }
    void TearDown() override {
        shifter.FreeBuffers();
        EXPECT_EQ(plat::PoolLeakReport(before), "");
    }

    // Runs x (the same on every channel) through the shifter in 128-frame blocks; returns
    // channel 0 and checks that every channel came out alike.
    Signal Run(const Use& use, const Signal& x) {
        Signal out(x.size());
        std::vector<Signal> io(static_cast<size_t>(use.channels), Signal(kRenderBlock));
        std::vector<std::vector<SHORT>> io16(static_cast<size_t>(use.channels),
                                             std::vector<SHORT>(kRenderBlock));
        float* p[8];
        SHORT* q[8];
        for (LONG c = 0; c < use.channels; ++c) {
            p[c] = io[static_cast<size_t>(c)].data();
            q[c] = io16[static_cast<size_t>(c)].data();
        }
        for (size_t at = 0; at + kRenderBlock <= x.size(); at += kRenderBlock) {
            for (LONG c = 0; c < use.channels; ++c) {
                for (LONG i = 0; i < kRenderBlock; ++i) {
                    p[c][i] = x[at + static_cast<size_t>(i)];
                    q[c][i] = static_cast<SHORT>(x[at + static_cast<size_t>(i)]);
                }
            }
            if (use.int16)
                EXPECT_EQ(shifter.ProcessInt16(q, kRenderBlock), kRenderBlock);
            else
                EXPECT_EQ(shifter.Process(p, kRenderBlock), kRenderBlock);
            for (LONG i = 0; i < kRenderBlock; ++i)
                out[at + static_cast<size_t>(i)] = use.int16 ? q[0][i] : p[0][i];
            // Every channel alike, block by block (one comparison each keeps the debug build
            // quick).
            for (LONG c = 1; c < use.channels; ++c) {
                const bool alike = use.int16 ? std::equal(q[c], q[c] + kRenderBlock, q[0])
                                             : std::equal(p[c], p[c] + kRenderBlock, p[0]);
                EXPECT_TRUE(alike) << "channel " << c << " differs in the block at " << at;
            }
        }
        return out;
    }

    CPitchShifter shifter{nullptr};
    plat::PoolSnapshot before;
};

}  // namespace

TEST_F(PitchShifterTest, KeyTableAndLimits) {
    for (LONG key = -12; key <= 12; ++key)
        EXPECT_NEAR(CPitchShifter::StepForKey(key), 65536.0 * std::pow(2.0, key / 12.0), 1.0)
            << key;
    struct KeyCase {
        LONG asked, kept;
    };
    for (const KeyCase k : {KeyCase{20, 12}, KeyCase{-30, -12}, KeyCase{-12, -12}, KeyCase{5, 5},
                            KeyCase{LONG(0x80000000), -12}}) {
        shifter.SetKey(k.asked);
        EXPECT_EQ(shifter.GetRequestedKey(), k.kept) << k.asked;
    }
    // Only 2, 4, 6 or 8 channels and a block capacity the 16-bit index can carry.
    for (LONG channels : {0, 1, 3, 5, 7, 9, -2})
        EXPECT_EQ(shifter.Init(channels, 256, 0), 0) << channels;
    EXPECT_EQ(shifter.Init(2, 0, 0), 0);
    EXPECT_EQ(shifter.Init(2, 100000, 0), 0);
    EXPECT_FALSE(shifter.IsInitialised());
    // A second Init allocates nothing more and keeps the first format.
    EXPECT_EQ(shifter.Init(2, 256, 0), 1);
    const plat::PoolSnapshot once = plat::TakePoolSnapshot();
    EXPECT_EQ(shifter.Init(8, 140, 1), 1);
    EXPECT_EQ(plat::PoolLeakReport(once), "");
    EXPECT_EQ(shifter.GetLatency(), kVoice.latency);
    EXPECT_EQ(shifter.GetAllocationLength(), (3 * 1412 + 256 + 2) * 2);
}

TEST_F(PitchShifterTest, TakesTheEnginesKaraokeKeyAtInit) {
    CTestEngineContext engine(48000, 8, 0);
    struct Case {
        LONG stored, taken;
    };
    for (const Case c : {Case{20, 12}, Case{-3, -3}, Case{-40, -12}}) {
        engine.GetParameterBlock()->PutLong(DspParameterBlock::kKeyShift, c.stored);
        CPitchShifter owned(&engine);
        ASSERT_EQ(owned.Init(8, 140, 1), 1);
        EXPECT_EQ(owned.GetRequestedKey(), c.taken) << c.stored;
        owned.FreeBuffers();
    }
}

TEST_F(PitchShifterTest, KeyZeroDelaysByTheResampledCapacity) {
    // The first block resamples one sample fewer (nothing yet to interpolate its last sample
    // with); every later block starts one sample back, on the carried one, so the stream is
    // continuous and the delay is the queue's initial fill.
    for (const Use& use : {kKaraoke, kVoice}) {
        shifter.FreeBuffers();
        ASSERT_EQ(shifter.Init(use.channels, use.capacity, use.longSplice), 1);
        shifter.SetKey(0);
        Signal x = WhiteNoise(48 * kRenderBlock, 6000.0, 7);
        // Whole numbers, so the 16-bit path and the float path see the same samples.
        for (float& v : x)
            v = std::trunc(v);
        const Signal y = Run(use, x);
        ASSERT_EQ(shifter.GetLatency(), use.latency);
        for (size_t i = 0; i < y.size(); ++i) {
            const float expected = i < static_cast<size_t>(use.latency)
                                       ? 0.0f
                                       : x[i - static_cast<size_t>(use.latency)];
            ASSERT_NEAR(y[i], expected, 1e-6) << use.name << " at " << i;
        }
    }
}

TEST_F(PitchShifterTest, FloatInputSaturatesAndTruncates) {
    ASSERT_EQ(shifter.Init(2, 140, 1), 1);
    const Signal loud = {40000.0f, -40000.0f, 32767.9f, -32768.5f, 12.9f, -12.9f, 0.4f, -0.4f};
    const float kept[] = {32767.0f, -32768.0f, 32767.0f, -32768.0f, 12.0f, -12.0f, 0.0f, 0.0f};
    Signal x(32 * kRenderBlock, 0.0f);
    std::copy(loud.begin(), loud.end(), x.begin() + 5 * kRenderBlock);
    const Signal y = Run({"saturation", 2, 140, 1, 1780, false}, x);
    for (size_t i = 0; i < loud.size(); ++i)
        EXPECT_NEAR(y[5 * kRenderBlock + 1780 + i], kept[i], 1e-6) << i;
}

TEST_F(PitchShifterTest, MovesAToneByItsKeyAndKeepsItsLevel) {
    // A tone comes out at f x 2^(key/12), at about its own level, without gaps or pile-ups: the
    // level stays steady over the whole run, so the splices restore the duration exactly.
    constexpr double kRate = 48000.0, kHertz = 440.0, kAmplitude = 10000.0;
    const Signal x = Tone(kHertz, kRate, 3 * 48000, kAmplitude);
    for (const Use& use : {kKaraoke, kVoice}) {
        for (LONG key : {-12, -7, -3, 2, 5, 12}) {
            shifter.FreeBuffers();
            ASSERT_EQ(shifter.Init(use.channels, use.capacity, use.longSplice), 1);
            shifter.SetKey(key);
            const Signal y = Run(use, x);
            const double shifted = kHertz * std::pow(2.0, key / 12.0);
            const size_t first = 9600, window = 9600;
            for (size_t at = first; at + window <= y.size(); at += window) {
                const double level = ToneLevel(y, shifted, kRate, at, window);
                EXPECT_GT(Db(level / kAmplitude), -3.0)
                    << use.name << " key " << key << " at " << at;
                EXPECT_LT(Db(ToneLevel(y, kHertz, kRate, at, window) / kAmplitude), -20.0)
                    << use.name << " key " << key << " at " << at;
                EXPECT_NEAR(Db(Rms(y, at, window) / Rms(x, at, window)), 0.0, 1.0)
                    << use.name << " key " << key << " at " << at;
            }
        }
    }
}

TEST_F(PitchShifterTest, KeyChangesCarryTheStreamOn) {
    // Key changes between blocks keep the output going: after each change the tone moves to
    // the new key and the output never falls silent.
    ASSERT_EQ(shifter.Init(kKaraoke.channels, kKaraoke.capacity, kKaraoke.longSplice), 1);
    constexpr double kRate = 48000.0, kHertz = 330.0, kAmplitude = 8000.0;
    const Signal x = Tone(kHertz, kRate, 48000, kAmplitude);
    size_t quietStart = 1780;  // the first run starts with the shifter's latency
    for (LONG key : {4, -5, 0, 12, -12}) {
        shifter.SetKey(key);
        const Signal y = Run(kKaraoke, x);
        const double shifted = kHertz * std::pow(2.0, key / 12.0);
        EXPECT_GT(Db(ToneLevel(y, shifted, kRate, 24000, 24000) / kAmplitude), -2.0) << key;
        for (size_t at = quietStart; at + 960 <= y.size(); at += 960)
            EXPECT_GT(Rms(y, at, 960), kAmplitude * 0.25) << key << " at " << at;
        quietStart = 0;
    }
}

TEST_F(PitchShifterTest, EveryKeyGivesTheRecordedSamples) {
    // Loud noise that differs on each channel, with runs pinned at both limits so that
    // neighbours span the whole 16-bit range, through every key in both forms, and a full-scale
    // square wave through some: a hash of every output sample (the float form's bits too)
    // against the one recorded before the resampler, the input conversion, the splice search and
    // the cross-fade were vectorised. The shifter's arithmetic is integer, so any
    // change of a single sample is a fault.
    struct HashCase {
        const Use& use;
        uint64_t hashes[25];  // keys -12 .. 12
    };
    const HashCase cases[] = {
        {kKaraoke, {16909468650113048869ull, 10608609790721843493ull, 9851394253404484389ull,
                    30636142495012133ull,    9145645504019531045ull,  3337811670395506469ull,
                    16888577037015254309ull, 13124559539065600805ull, 12553277695645091621ull,
                    1654781233456100645ull,  9533149289786200869ull,  7100947695681867045ull,
                    6921500220854142245ull,  15067073086371622181ull, 9677240008613279525ull,
                    1775209229949688101ull,  15406970656697935910ull, 10407506788233340277ull,
                    10136581398984887589ull, 2999878573283170269ull,  14548266062433370485ull,
                    11008878631170886665ull, 433666226558613549ull,   7054811995908669301ull,
                    15044084303355492773ull}},
        {kVoice, {8027947342924607240ull,  11929750340489557640ull, 10360250492037229217ull,
                  10567641730298143645ull, 313693642467209757ull,   2313378992022710324ull,
                  17307414885091608999ull, 1140565077176649137ull,  10755404539607780319ull,
                  3482932805075442002ull,  3968669268506769782ull,  17400192549221242343ull,
                  8569850074401882886ull,  14038757265283461518ull, 2852517677889186818ull,
                  12351567373676643165ull, 4090025678677718980ull,  8860650174458995156ull,
                  12628385992195231179ull, 14942601621905386139ull, 16980402392727459712ull,
                  13776988039634864670ull, 5916324236620093551ull,  12755265720768079751ull,
                  8169972063189402371ull}},
    };
    constexpr LONG kBlocks = 60;
    // A hash of every output sample of x through the shifter at key.
    const auto hashOf = [this](const Use& use, const std::vector<Signal>& x, LONG key) {
        const auto channels = static_cast<size_t>(use.channels);
        shifter.FreeBuffers();
        EXPECT_EQ(shifter.Init(use.channels, use.capacity, use.longSplice), 1);
        shifter.SetKey(key);
        uint64_t hash = 14695981039346656037ull;
        const auto mix = [&hash](uint32_t word) { hash = (hash ^ word) * 1099511628211ull; };
        std::vector<Signal> io(channels, Signal(kRenderBlock));
        std::vector<std::vector<SHORT>> io16(channels, std::vector<SHORT>(kRenderBlock));
        float* p[8];
        SHORT* q[8];
        for (size_t ch = 0; ch < channels; ++ch) {
            p[ch] = io[ch].data();
            q[ch] = io16[ch].data();
        }
        for (LONG b = 0; b < kBlocks; ++b) {
            const size_t at = static_cast<size_t>(b * kRenderBlock);
            for (size_t ch = 0; ch < channels; ++ch) {
                for (LONG i = 0; i < kRenderBlock; ++i) {
                    const float v = x[ch][at + static_cast<size_t>(i)];
                    p[ch][i] = v;
                    q[ch][i] = static_cast<SHORT>(std::clamp(v, -32768.0f, 32767.0f));
                }
            }
            if (use.int16)
                shifter.ProcessInt16(q, kRenderBlock);
            else
                shifter.Process(p, kRenderBlock);
            for (size_t ch = 0; ch < channels; ++ch) {
                for (LONG i = 0; i < kRenderBlock; ++i) {
                    uint32_t bits = 0;
                    if (use.int16)
                        bits = static_cast<uint16_t>(q[ch][i]);
                    else
                        std::memcpy(&bits, &p[ch][i], sizeof bits);
                    mix(bits);
                }
            }
        }
        return hash;
    };
    for (const HashCase& c : cases) {
        const auto channels = static_cast<size_t>(c.use.channels);
        std::vector<Signal> x(channels);
        for (size_t ch = 0; ch < channels; ++ch) {
            x[ch] = WhiteNoise(kBlocks * kRenderBlock, 40000.0, 31 + static_cast<unsigned>(ch));
            for (size_t i = 0; i < x[ch].size(); i += 97) {
                for (size_t j = i; j < std::min(i + 5, x[ch].size()); ++j)
                    x[ch][j] = (i / 97 + ch) % 2 == 0 ? 32767.0f : -32768.0f;
            }
        }
        for (LONG key = -12; key <= 12; ++key)
            EXPECT_EQ(hashOf(c.use, x, key), c.hashes[key + 12]) << c.use.name << " key " << key;
    }

    // A full-scale square wave, its low half at -32768: the splice search multiplies runs of
    // -32768 by runs of -32768 at its lags, the one pair sum that does not fit 32 bits.
    struct SquareCase {
        const Use& use;
        LONG key;
        uint64_t hash;
    };
    const SquareCase squares[] = {
        {kKaraoke, -12, 5513549129882385701ull}, {kKaraoke, -5, 4732535154968539429ull},
        {kKaraoke, 3, 2526793849247809317ull},   {kKaraoke, 7, 6537014904306849573ull},
        {kKaraoke, 12, 11046533202008448805ull}, {kVoice, -12, 5871442399456652997ull},
        {kVoice, -5, 273672849617248107ull},     {kVoice, 3, 1863805001022507048ull},
        {kVoice, 7, 7240004233938764829ull},     {kVoice, 12, 16562557811119698294ull},
    };
    for (const SquareCase& c : squares) {
        std::vector<Signal> x(static_cast<size_t>(c.use.channels), Signal(kBlocks * kRenderBlock));
        for (size_t ch = 0; ch < x.size(); ++ch) {
            for (size_t i = 0; i < x[ch].size(); ++i)
                x[ch][i] = (i + 111 * ch) % 1000 < 500 ? -32768.0f : 32767.0f;
        }
        EXPECT_EQ(hashOf(c.use, x, c.key), c.hash) << c.use.name << " key " << c.key;
    }
}
