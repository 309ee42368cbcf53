#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/effects/spatial/nexa_decoder.h"
#include "driver/effects/spatial/tests/spatial_signal.h"

namespace {

constexpr ULONG kBlock = CNexaDecoder::kBlockFrames;
constexpr size_t kChannels = 8;
enum Channel : size_t { FL, FR, SL, SR, C, LFE, BL, BR };
constexpr float kUntouched = 1234.5f;
constexpr double kBankGain = 0.7071;  // 45.254833984 / 64

// Engine-scale (16-bit) stereo test signals.
enum class Pan { Centre, Left, Right, OutOfPhase, Independent, Silence };

struct Stereo {
    std::vector<float> left, right;
};

Stereo MakeSignal(Pan pan, size_t frames, double amplitude = 8000.0, unsigned seed = 3) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, amplitude);
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    for (size_t n = 0; n < frames; ++n) {
        const float x = static_cast<float>(noise(rng));
        switch (pan) {
            case Pan::Centre:
                s.left[n] = s.right[n] = x;
                break;
            case Pan::Left:
                s.left[n] = x;
                s.right[n] = 0.0f;
                break;
            case Pan::Right:
                s.left[n] = 0.0f;
                s.right[n] = x;
                break;
            case Pan::OutOfPhase:
                s.left[n] = x;
                s.right[n] = -x;
                break;
            case Pan::Independent:
                s.left[n] = x;
                s.right[n] = static_cast<float>(noise(rng));
                break;
            case Pan::Silence:
                s.left[n] = s.right[n] = 0.0f;
                break;
        }
    }
    return s;
}

std::unique_ptr<CNexaDecoder> MakeDecoder(ULONG outputs, ULONG mode, ULONG step = 7,
                                          float gain = 0.5f, ULONG rate = 48000) {
    auto decoder = std::make_unique<CNexaDecoder>(outputs, rate);
    decoder->SetGain(gain);
    decoder->SetMode(mode);
    decoder->SetStep(step);
    return decoder;
}

// Runs the decoder block by block in place, as its owner does: the inputs sit in the front pair,
// every other channel starts with a marker so that untouched channels show.
struct Decoded {
    std::array<std::vector<float>, kChannels> out;
};

Decoded Decode(CNexaDecoder& decoder, const Stereo& in) {
    Decoded run;
    const size_t frames = in.left.size() / kBlock * kBlock;
    for (auto& ch : run.out)
        ch.assign(frames, kUntouched);
    for (size_t at = 0; at < frames; at += kBlock) {
        std::array<float*, kChannels> block;
        for (size_t c = 0; c < kChannels; ++c)
            block[c] = run.out[c].data() + at;
        std::copy_n(in.left.data() + at, kBlock, block[FL]);
        std::copy_n(in.right.data() + at, kBlock, block[FR]);
        const float* inputs[2] = {block[FL], block[FR]};
        decoder.ProcessBlock(inputs, block.data());
    }
    return run;
}

double Rms(const std::vector<float>& v, size_t from) {
    return spatial_test::Rms(v.data() + from, v.size() - from);
}

constexpr size_t kSecond = 48000 / kBlock * kBlock;
// The steering has settled after the first half second.
constexpr size_t kSettled = kSecond / 2;

}  // namespace

TEST(CNexaDecoderTest, SteersEachDirectionToItsChannels) {
    // Output levels relative to the input level once the steering has settled; NAN: channel
    // not written by this output count.
    struct Case {
        Pan pan;
        ULONG outputs;
        double level[kChannels];  // FL FR SL SR C LFE BL BR
    };
    const double q = kBankGain;
    const double n = NAN;
    const Case cases[] = {
        {Pan::Centre, 5, {0, 0, 0, 0, 1, n, n, n}},
        {Pan::Left, 5, {q, 0, 0, 0, 0, n, n, n}},
        {Pan::Right, 5, {0, q, 0, 0, 0, n, n, n}},
        {Pan::OutOfPhase, 5, {0, 0, q, q, 0, n, n, n}},
        {Pan::Centre, 7, {0, 0, 0, 0, 1, n, 0, 0}},
        {Pan::Left, 7, {q, 0, 0, 0, 0, n, 0, 0}},
        {Pan::OutOfPhase, 7, {0, 0, 0, 0, 0, n, q, q}},
    };
    for (const auto& c : cases) {
        auto decoder = MakeDecoder(c.outputs, 1);
        const Stereo in = MakeSignal(c.pan, kSecond);
        const Decoded run = Decode(*decoder, in);
        const double input = Rms(c.pan == Pan::Right ? in.right : in.left, kSettled);
        for (size_t ch = 0; ch < kChannels; ++ch) {
            const std::string where = "pan " + std::to_string(static_cast<int>(c.pan)) +
                                      " outputs " + std::to_string(c.outputs) + " channel " +
                                      std::to_string(ch);
            if (std::isnan(c.level[ch])) {
                for (float v : run.out[ch])
                    ASSERT_EQ(v, kUntouched) << where;
            } else if (c.level[ch] == 0.0) {
                EXPECT_LT(Rms(run.out[ch], kSettled), 0.01 * input) << where;  // 40 dB down
            } else {
                EXPECT_NEAR(Rms(run.out[ch], kSettled) / input, c.level[ch], 0.01) << where;
            }
        }
    }
}

TEST(CNexaDecoderTest, SilenceStaysSilentInEveryMode) {
    for (ULONG outputs : {5u, 7u}) {
        for (ULONG mode : {1u, 2u, 3u}) {
            for (ULONG step : {0u, 7u, 14u}) {
                auto decoder = MakeDecoder(outputs, mode, step);
                const Decoded run = Decode(*decoder, MakeSignal(Pan::Silence, 8 * kBlock));
                for (size_t ch : {FL, FR, SL, SR, C}) {
                    for (float v : run.out[ch])
                        ASSERT_EQ(v, 0.0f) << outputs << " " << mode << " " << step << " " << ch;
                }
            }
        }
    }
}

TEST(CNexaDecoderTest, EveryOtherModeBehavesAsModeOne) {
    const Stereo in = MakeSignal(Pan::Independent, 40 * kBlock);
    auto reference = MakeDecoder(7, 1);
    const Decoded expected = Decode(*reference, in);
    for (ULONG mode : {0u, 4u, 99u}) {
        auto decoder = MakeDecoder(7, mode);
        EXPECT_EQ(Decode(*decoder, in).out, expected.out) << mode;
    }
}

TEST(CNexaDecoderTest, ModeTwoKeepsTheInputsInTheFrontsLessTheCentre) {
    const float gain = 0.5f;
    auto decoder = MakeDecoder(5, 2, 7, gain);
    const Stereo in = MakeSignal(Pan::Independent, kSecond / 4);
    const Decoded run = Decode(*decoder, in);
    // front = input through the bank minus 0.7071 x the centre output (which carries the gain).
    const size_t delay = CNexaFilterBank::kDelay;
    for (const auto& [ch, input] : {std::pair{FL, &in.left}, std::pair{FR, &in.right}}) {
        double error = 0.0, signal = 0.0;
        for (size_t n = CNexaFilterBank::kTaps + delay; n < run.out[ch].size(); ++n) {
            const double expected = kBankGain * (*input)[n - delay];
            const double got = run.out[ch][n] + kBankGain * run.out[C][n];
            error += (got - expected) * (got - expected);
            signal += expected * expected;
        }
        EXPECT_LT(10.0 * std::log10(error / signal), -80.0) << ch;
    }

    // A centre signal: the centre carries it at the gain, each front the rest.
    auto centred = MakeDecoder(5, 2, 7, gain);
    const Stereo centre = MakeSignal(Pan::Centre, kSecond);
    const Decoded settled = Decode(*centred, centre);
    const double input = Rms(centre.left, kSettled);
    EXPECT_NEAR(Rms(settled.out[C], kSettled) / input, gain, 0.01);
    EXPECT_NEAR(Rms(settled.out[FL], kSettled) / input, kBankGain * (1.0 - gain), 0.01);
}

TEST(CNexaDecoderTest, ModeThreeKeepsAFrontImageForCentreSignals) {
    for (ULONG outputs : {5u, 7u}) {
        auto decoder = MakeDecoder(outputs, 3);
        const Stereo in = MakeSignal(Pan::Centre, kSecond);
        const Decoded run = Decode(*decoder, in);
        const double input = Rms(in.left, kSettled);
        // Grid point lr 0, cs +1 of mode 3: FL = 0.86 L - 0.254 R, C = 0.354 (L + R).
        EXPECT_NEAR(Rms(run.out[FL], kSettled) / input, (0.86 - 0.254) * kBankGain, 0.01)
            << outputs;
        EXPECT_NEAR(Rms(run.out[FR], kSettled) / input, (0.86 - 0.254) * kBankGain, 0.01)
            << outputs;
        EXPECT_NEAR(Rms(run.out[C], kSettled) / input, 0.708 * kBankGain, 0.01) << outputs;
        EXPECT_LT(Rms(run.out[SL], kSettled), 0.01 * input) << outputs;
    }
}

TEST(CNexaDecoderTest, StepMovesTheImageBetweenFrontAndRear) {
    struct Case {
        ULONG step;
        float a, b;
    };
    const Case cases[] = {{0, 0.0f, 1.0f},
                          {3, 0.6547f, 0.7559f},
                          {8, 0.378f, 0.9258f},
                          {14, 1.0f, 0.0f},
                          {200, 1.0f, 0.0f}};
    const Stereo in = MakeSignal(Pan::Independent, 24 * kBlock);
    for (ULONG outputs : {5u, 7u}) {
        auto neutral = MakeDecoder(outputs, 1, 7);
        const Decoded base = Decode(*neutral, in);
        for (const auto& c : cases) {
            auto decoder = MakeDecoder(outputs, 1, c.step);
            EXPECT_EQ(decoder->Step(), std::min<ULONG>(c.step, 14));
            const Decoded run = Decode(*decoder, in);
            const bool seven = outputs == 7;
            const bool rearward = c.step < 7;
            const float cBack = rearward ? c.b * 0.7071f : c.b;
            for (size_t n = 0; n < base.out[FL].size(); ++n) {
                auto at = [&](size_t ch) { return base.out[ch][n]; };
                std::array<float, kChannels> expect;
                for (size_t ch = 0; ch < kChannels; ++ch)
                    expect[ch] = at(ch);
                if (rearward) {
                    expect[SL] = at(SL) + c.b * at(FL);
                    expect[SR] = at(SR) + c.b * at(FR);
                    if (seven) {
                        expect[BL] = at(BL) + cBack * at(C);
                        expect[BR] = at(BR) + cBack * at(C);
                    }
                    expect[FL] = at(FL) * c.a;
                    expect[FR] = at(FR) * c.a;
                    expect[C] = at(C) * c.a;
                } else {
                    expect[FL] = at(FL) + c.a * at(SL);
                    expect[FR] = at(FR) + c.a * at(SR);
                    if (seven) {
                        expect[C] = at(C) + c.a * (at(BL) + at(BR));
                        expect[BL] = at(BL) * cBack;
                        expect[BR] = at(BR) * cBack;
                    }
                    expect[SL] = at(SL) * c.b;
                    expect[SR] = at(SR) * c.b;
                }
                for (size_t ch = 0; ch < kChannels; ++ch) {
                    ASSERT_FLOAT_EQ(run.out[ch][n], expect[ch])
                        << "step " << c.step << " outputs " << outputs << " channel " << ch
                        << " frame " << n;
                }
            }
        }
    }
}

TEST(CNexaDecoderTest, GainAndStepChangesKeepTheState) {
    // A decoder whose gain and step change midway matches, from then on, one that had the new
    // settings from the start: nothing was reset.
    const Stereo in = MakeSignal(Pan::Independent, 32 * kBlock);
    const Stereo first{{in.left.begin(), in.left.begin() + 16 * kBlock},
                       {in.right.begin(), in.right.begin() + 16 * kBlock}};
    const Stereo second{{in.left.begin() + 16 * kBlock, in.left.end()},
                        {in.right.begin() + 16 * kBlock, in.right.end()}};

    auto changed = MakeDecoder(7, 2, 7, 0.5f);
    Decode(*changed, first);
    changed->SetGain(0.25f);
    changed->SetStep(4);
    changed->SetMode(2);  // the same mode again: no re-initialisation
    const Decoded after = Decode(*changed, second);

    auto steady = MakeDecoder(7, 2, 4, 0.25f);
    Decode(*steady, first);
    EXPECT_EQ(after.out, Decode(*steady, second).out);
}

TEST(CNexaDecoderTest, NewModeStartsFromClearedFilterBanks) {
    const Stereo in = MakeSignal(Pan::Independent, 16 * kBlock);
    auto decoder = MakeDecoder(5, 1);
    Decode(*decoder, in);
    decoder->SetMode(3);
    const Decoded run = Decode(*decoder, in);
    // Right after the change only the newest samples have entered the cleared histories, at the
    // far end of the prototype: the first hop is all but silent.
    for (size_t ch : {FL, FR, SL, SR, C}) {
        for (size_t n = 0; n < CNexaFilterBank::kHop; ++n)
            EXPECT_LT(std::fabs(run.out[ch][n]), 1.0f) << ch;
    }
    EXPECT_GT(Rms(run.out[FL], 8 * kBlock), 100.0);
}

TEST(CNexaDecoderTest, SettlesAtEveryRate) {
    struct Case {
        ULONG rate;
    };
    const Case cases[] = {{32000}, {44100},  {48000},  {64000}, {88200},
                          {96000}, {176400}, {192000}, {22050}};
    for (const auto& c : cases) {
        auto decoder = MakeDecoder(5, 1, 7, 0.5f, c.rate);
        const Stereo in = MakeSignal(Pan::Centre, 2 * kSecond);
        const Decoded run = Decode(*decoder, in);
        const double input = Rms(in.left, kSecond);
        EXPECT_NEAR(Rms(run.out[C], kSecond) / input, 1.0, 0.01) << c.rate;
        EXPECT_LT(Rms(run.out[SL], kSecond), 0.01 * input) << c.rate;
    }
}

TEST(CNexaDecoderTest, RefusesWhatItCannotUse) {
    const Stereo in = MakeSignal(Pan::Independent, 2 * kBlock);

    // Before the first SetMode nothing is written.
    CNexaDecoder fresh(5, 48000);
    EXPECT_FALSE(fresh.IsInitialised());
    const Decoded untouched = Decode(fresh, in);
    EXPECT_EQ(untouched.out[FL], in.left);
    EXPECT_EQ(untouched.out[FR], in.right);
    for (size_t ch : {SL, SR, C, BL, BR})
        EXPECT_EQ(untouched.out[ch], std::vector<float>(2 * kBlock, kUntouched)) << ch;

    // Any output count but 7 gives five outputs.
    for (ULONG outputs : {0u, 5u, 6u, 8u})
        EXPECT_EQ(CNexaDecoder(outputs, 48000).OutputCount(), 5u) << outputs;
    EXPECT_EQ(CNexaDecoder(7, 48000).OutputCount(), 7u);

    // Missing buffers: the call does nothing.
    auto decoder = MakeDecoder(7, 1);
    std::array<std::vector<float>, kChannels> buffers;
    for (auto& b : buffers)
        b.assign(kBlock, kUntouched);
    std::array<float*, kChannels> out;
    for (size_t c = 0; c < kChannels; ++c)
        out[c] = buffers[c].data();
    const float* inputs[2] = {in.left.data(), in.right.data()};
    const float* noRight[2] = {in.left.data(), nullptr};
    decoder->ProcessBlock(nullptr, out.data());
    decoder->ProcessBlock(inputs, nullptr);
    decoder->ProcessBlock(noRight, out.data());
    out[BR] = nullptr;  // seven outputs need the back pair
    decoder->ProcessBlock(inputs, out.data());
    for (const auto& b : buffers)
        EXPECT_EQ(b, std::vector<float>(kBlock, kUntouched));

    // A gain that is not a number is ignored.
    auto centred = MakeDecoder(5, 2, 7, 0.5f);
    centred->SetGain(std::numeric_limits<float>::quiet_NaN());
    centred->SetGain(std::numeric_limits<float>::infinity());
    const Decoded run = Decode(*centred, MakeSignal(Pan::Centre, 8 * kBlock));
    for (size_t ch : {FL, FR, SL, SR, C}) {
        for (float v : run.out[ch])
            ASSERT_TRUE(std::isfinite(v)) << ch;
    }
}

TEST(CNexaDecoderTest, SteadyLowTonesAreSteeredByTheWidebandDirection) {
    // A tone in the left input and another in the right, each at the centre of one of the lowest
    // bands (band k spans k x 750 Hz to (k + 1) x 750 Hz at 48 kHz). Each band alone leans fully
    // to its side, so at first the left tone stays in front left; once 80 hops in a row have
    // shown both inputs held by at most two bands, the decoder treats the signal as tonal and
    // steers those bands by the wideband direction (centred: the inputs are equally loud and
    // unrelated), which brings the left tone into the centre.
    constexpr double rate = 48000.0;
    constexpr double leftTone = 1125.0, rightTone = 1875.0;
    const size_t frames = 320 * CNexaFilterBank::kHop;
    Stereo in{spatial_test::Sine(leftTone, rate, frames, 8000.0),
              spatial_test::Sine(rightTone, rate, frames, 8000.0)};
    auto decoder = MakeDecoder(5, 1);
    const Decoded run = Decode(*decoder, in);

    auto level = [&](size_t ch, size_t fromHop, size_t hops) {
        return spatial_test::ToneAmplitude(run.out[ch].data(), fromHop * CNexaFilterBank::kHop,
                                           hops * CNexaFilterBank::kHop, leftTone, rate) /
               8000.0;
    };
    // Just before the rings are full (80 hops, plus the bank's delay of 15): front left only.
    EXPECT_NEAR(level(FL, 80, 12), kBankGain, 0.02);
    EXPECT_LT(level(C, 80, 12), 0.02);
    // Tonal: grid point lr 0, cs 0 for the left tone's band: C = 0.5 L, FL = 0.707 L.
    EXPECT_NEAR(level(C, 240, 80), 0.5 * kBankGain, 0.02);
    EXPECT_NEAR(level(FL, 240, 80), 0.707 * kBankGain, 0.02);
}
