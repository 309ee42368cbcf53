// Beamformers: time difference, fractional delay, calibration, steering of the end-fire pair,
// the beam of the broadside pair, the beam-reference noise estimator, and the attenuation of
// noise from directions around each array.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "driver/voice/aec_array.h"
#include "driver/voice/beam_ref_estimator.h"
#include "driver/voice/beamformer_base.h"
#include "driver/voice/broadside_beamformer.h"
#include "driver/voice/endfire_beamformer.h"
#include "driver/voice/testing/voice_test_support.h"
#include "driver/voice/voice_transforms.h"

namespace {

// Drives the two-microphone beamformers with generated signals whose delay between the microphones
// is known, and checks both their settings and their effect on sound. Early tests probe single
// stages such as delay estimation, steering, calibration and gating, block by block. Later ones
// run whole signals through ProcessBlock and score the output with the measures of voicetest.
// Throughout, a positive delay means that the second microphone hears the sound later. The stages
// adapt over time, so the acoustic tests build a new object for each case and score the later part
// of the run.
constexpr float kFullScale = 32768.0f;

TEST(TdoaEstimator, PureDelaysComeBackWithTheirSign) {
    for (int delay : {2, -2, 0}) {
        CVoiceTransforms t;
        CTdoaEstimator tdoa(&t, 16000, kFullScale);
        const std::vector<float> x = voicetest::WhiteNoise(16000, 3000.0f, 51);
        std::vector<float> first = x, second = x;
        // A negative delay is made by delaying the first microphone instead, so both signals stay
        // causal.
        if (delay > 0)
            second = voicetest::Delayed(x, double(delay));
        else if (delay < 0)
            first = voicetest::Delayed(x, double(-delay));
        float estimate = 0.0f;
        // The estimator carries state from block to block; 16000 samples give 62 whole blocks, and
        // only the estimate after the last is judged.
        for (size_t i = 0; i + 256 <= x.size(); i += 256)
            estimate = tdoa.Estimate(first.data() + i, second.data() + i);
        EXPECT_NEAR(estimate, float(delay), 0.2f) << delay;
    }
}

TEST(FractionalDelay, WholeDelaysAreExactAndFractionsInterpolate) {
    // For a delay of 3 the filtered output lags the input by 10 samples and the integer copy by
    // 13, so the two paths differ by exactly the delay asked for.
    CFractionalDelay whole(3.0f, 256, 20, 1);
    ASSERT_TRUE(whole.IsValid());
    EXPECT_EQ(whole.Latency(), 11);
    std::vector<float> x(256);
    // On a ramp every sample is distinct, so an error of one position shows as a difference of 1,
    // far above the tolerance.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(i + 1);
    whole.Process(x.data(), 256);
    for (size_t i = 10; i < 256; ++i)
        ASSERT_NEAR(whole.Output()[i], x[i - 10], 1e-3f) << i;
    // The integer copy is the whole part of the delay after the filter's own latency less one.
    for (size_t i = 13; i < 256; ++i)
        ASSERT_EQ(whole.IntegerDelayed()[i], x[i - 13]) << i;
    // A fraction of 0.4: a low sine comes out 10 - 0.4 samples late.
    CFractionalDelay part(1.4f, 256, 20, 0);
    std::vector<float> sine(512);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = float(std::sin(0.2 * double(i)));
    part.Process(sine.data(), 256);
    // The second call overwrites the output of the first and continues from its history, so output
    // i belongs to sample 256 + i of the sine.
    part.Process(sine.data() + 256, 256);
    for (size_t i = 20; i < 256; ++i)
        ASSERT_NEAR(part.Output()[i], std::sin(0.2 * (double(256 + i) - 9.6)), 1e-3) << i;
    // A negative delay is refused through IsValid.
    CFractionalDelay negative(-1.0f, 256, 20, 0);
    EXPECT_FALSE(negative.IsValid());
}

// Adds no behaviour; it fixes the base constructor's arguments so that the shared calibration can
// be driven without a concrete array.
class CalibrationProbe : public CBeamformerBase {
public:
    CalibrationProbe(CVoiceTransforms* t)
        : CBeamformerBase(t, 16000, 8.0f, 32.0f, 16.0f, 0, kFullScale) {}
};

TEST(BeamformerBase, CalibrationSettlesOnTheMicrophoneRatio) {
    struct Case {
        float secondGain;
        LONG state;
        float gain;
    };
    // Energy 1 : 2.25 (r = 0.667) raises the first microphone by 1.5; 1 : 3 measures again.
    const Case cases[] = {{1.5f, 1, 1.5f}, {std::sqrt(3.0f), 0, 1.0f}, {0.8f, 2, 1.25f}};
    for (const auto& c : cases) {
        CVoiceTransforms t;
        CalibrationProbe probe(&t);
        ASSERT_TRUE(probe.IsValid());
        // Four seconds give 250 blocks, time for the measurement to complete and settle.
        const std::vector<float> x = voicetest::WhiteNoise(16000 * 4, 3000.0f, 52);
        for (size_t i = 0; i + 256 <= x.size(); i += 256) {
            // Calibrate receives writable buffers, so each block gets fresh copies and no
            // correction can build up in the source signal.
            std::vector<float> a(x.begin() + long(i), x.begin() + long(i + 256));
            std::vector<float> b = a;
            for (auto& v : b)
                v *= c.secondGain;
            probe.Calibrate(a.data(), b.data(), 256, 0);
        }
        EXPECT_EQ(probe.CalibrationState(), c.state) << c.secondGain;
        EXPECT_NEAR(probe.CalibrationGain(), c.gain, 1e-3f) << c.secondGain;
    }
    CVoiceTransforms t;
    CalibrationProbe off(&t);
    off.SetCalibration(0);
    // The levels differ by a factor of 3 here, yet with calibration switched off 300 blocks must
    // leave both the state and the samples as they were.
    std::vector<float> a(256, 1000.0f), b(256, 3000.0f);
    for (int i = 0; i < 300; ++i)
        off.Calibrate(a.data(), b.data(), 256, 0);
    EXPECT_EQ(off.CalibrationState(), 0);
    EXPECT_EQ(a[0], 1000.0f);
}

TEST(EndfireBeamformer, SteeringFollowsTheSpacing) {
    struct Case {
        ULONG rate;
        ULONG twoBand;
        float spacing;
        float d;
        LONG whole;
        bool fractional;
    };
    // The expected d is rate * spacing / 342 m/s: 16000 * 0.040 / 342 = 1.871. Values close to a
    // whole number, such as 1.871 and 0.982, use a plain shift by 2 or 1, while 1.404 and 0.491
    // need the fractional filter. Two-band operation halves the rate and with it the delay, from
    // 0.982 to 0.491.
    const Case cases[] = {{16000, 0, 40.0f, 1.871f, 2, false},
                          {16000, 0, 21.0f, 0.982f, 1, false},
                          {16000, 0, 30.0f, 1.404f, 1, true},
                          {16000, 1, 21.0f, 0.491f, 0, true}};
    for (const auto& c : cases) {
        CVoiceTransforms t;
        CEndfireBeamformer bf(&t, c.rate, 8.0f, 32.0f, 16.0f, c.twoBand, c.spacing, kFullScale);
        ASSERT_TRUE(bf.IsValid()) << c.spacing;
        EXPECT_NEAR(bf.SteeringDelay(), c.d, 1e-3f) << c.spacing;
        EXPECT_EQ(bf.Fractional(), c.fractional) << c.spacing;
        // The whole part is checked only where it is the complete steering delay.
        if (!c.fractional) {
            EXPECT_EQ(bf.IntegerDelay(), c.whole);
        }
    }
}

TEST(EndfireBeamformer, BackwardSignalNullsTheTalker) {
    // A talker in front: the second microphone hears it 1.404 samples after the first.
    CVoiceTransforms t;
    CEndfireBeamformer bf(&t, 16000, 8.0f, 32.0f, 16.0f, 0, 30.0f, kFullScale);
    // With calibration off, no level correction can disturb the balance on which the cancellation
    // depends.
    bf.SetCalibration(0);
    const std::vector<float> x = voicetest::BrownishNoise(16000, 3000.0f, 53);
    std::vector<float> second = voicetest::Delayed(x, 1.404);
    double backward = 0.0;
    double input = 0.0;
    for (size_t i = 0; i + 256 <= x.size(); i += 256) {
        std::vector<float> a(x.begin() + long(i), x.begin() + long(i + 256));
        std::vector<float> b(second.begin() + long(i), second.begin() + long(i + 256));
        bf.MakeReference(a.data(), b.data());
        // The first 16 blocks are left out of both sums, so start-up does not count.
        if (i >= 4096) {
            for (int k = 0; k < 256; ++k) {
                backward += double(bf.Backward()[k]) * bf.Backward()[k];
                input += double(a[size_t(k)]) * a[size_t(k)];
            }
        }
    }
    // A limit of -25 dB allows the backward signal about 0.3% of the input power.
    EXPECT_LT(10.0 * std::log10(backward / input), -25.0);
}

TEST(EndfireBeamformer, ParameterRaisesTheRatioThreshold) {
    CVoiceTransforms t;
    CEndfireBeamformer bf(&t, 16000, 8.0f, 32.0f, 16.0f, 0, 21.0f, kFullScale);
    EXPECT_EQ(bf.RatioThreshold(), 2.0f);
    bf.SetParameter(1);
    EXPECT_EQ(bf.RatioThreshold(), 4.0f);
    bf.SetBeamCriteria(2);
    // The estimator's upper ratio is a setting of its own: it is expected at 2 although the
    // beamformer's threshold was just raised to 4.
    EXPECT_EQ(bf.Estimator()->RatioHigh(), 2.0f);
    EXPECT_EQ(bf.Estimator()->BandThreshold(), 0.05f);
}

TEST(BroadsideBeamformer, CriteriaSetCorrectionAndAbsence) {
    CVoiceTransforms t;
    CBroadsideBeamformer bf(&t, 16000, 6.0f, 32.0f, 16.0f, 0, kFullScale);
    ASSERT_TRUE(bf.IsValid());
    // The limit starts at 16000 / 7000 / 2 = 1.143, and parameter 1 narrows it to a third, 0.762.
    EXPECT_NEAR(bf.BeamLimit(), 16000.0f / 7000.0f * 0.5f, 1e-5f);
    bf.SetBeamCriteria(0);
    EXPECT_EQ(bf.LevelCorrection(), 0u);
    EXPECT_EQ(bf.Estimator()->RatioLow(), 0.6f);
    // Criteria are changed on the same object, so the second call must replace whatever the first
    // one set.
    bf.SetBeamCriteria(2);
    EXPECT_EQ(bf.LevelCorrection(), 1u);
    EXPECT_EQ(bf.Estimator()->softAbsence, 1);
    EXPECT_EQ(bf.Attenuation(), 0.1f);
    EXPECT_EQ(bf.CoherenceThreshold(), 1.4f);
    bf.SetParameter(1);
    EXPECT_NEAR(bf.BeamLimit(), 16000.0f / 7000.0f / 3.0f, 1e-5f);
}

TEST(BroadsideBeamformer, GateClosesInTheBeamAndOpensOutsideIt) {
    struct Case {
        double delay;
        bool open;
    };
    // A delay of 0 lies inside the beam limit of 1.143 and 2 lies outside it; both signs are tried
    // because the beam must be symmetric.
    const Case cases[] = {{0.0, false}, {2.0, true}, {-2.0, true}};
    for (const auto& c : cases) {
        CVoiceTransforms t;
        CBroadsideBeamformer bf(&t, 16000, 6.0f, 32.0f, 16.0f, 0, kFullScale);
        bf.SetCalibration(0);
        const std::vector<float> x = voicetest::WhiteNoise(16000, 3000.0f, 54);
        std::vector<float> first = x, second = x;
        if (c.delay > 0)
            second = voicetest::Delayed(x, c.delay);
        else if (c.delay < 0)
            first = voicetest::Delayed(x, -c.delay);
        for (size_t i = 0; i + 256 <= x.size(); i += 256)
            bf.MakeGate(first.data() + i, second.data() + i);
        EXPECT_EQ(bf.Gate()[0] > 0.0f, c.open) << c.delay;
        if (c.open) {
            // An open gate is not simply 1: its value falls as the coherence rises.
            EXPECT_NEAR(bf.Gate()[0], 1.0f / bf.Coherence(), 1e-6f);
        }
    }
}

TEST(BeamRefEstimator, NoPrimaryTransientMeansAbsence) {
    CVoiceTransforms t;
    CBeamRefEstimator estimator(&t, 32.0f, 16.0f, 16000);
    ASSERT_TRUE(estimator.IsValid());
    // A 32 ms window at 16 kHz has 512 samples, hence 257 bins. The same constant spectrum serves
    // as both inputs, so nothing ever rises above its own past.
    std::vector<float> flat(257, 1000.0f), gain(257);
    for (int f = 0; f < 40; ++f) {
        estimator.Process(flat.data(), flat.data());
        estimator.GetGain(gain.data());
    }
    // Presence 0 everywhere: the gain moves halfway to the floor every frame.
    for (int k = 0; k < 257; ++k)
        ASSERT_EQ(estimator.Presence()[k], 0.0f) << k;
    // Halving the distance each frame brings a gain of 1 to within 0.001 of the floor after 10
    // frames, so 40 leave ample margin.
    EXPECT_NEAR(gain[100], 0.1f, 1e-3f);
}

TEST(AecArray, CombinedGainTakesTheSmaller) {
    EXPECT_EQ(CAecArray::CombinedGain(0.2f, 0.5f), 0.2f);
    EXPECT_EQ(CAecArray::CombinedGain(0.7f, 0.5f), 0.5f);
    CVoiceTransforms t;
    CAecArray broadside(&t, 0, 0, 16000, 32.0f, 16.0f, 32.0f, 21.0f, 0, kFullScale);
    ASSERT_TRUE(broadside.IsValid());
    broadside.SetBeamCriteria(2);
    EXPECT_EQ(broadside.NoiseEstimator()->softAbsence, 1);
    EXPECT_EQ(broadside.NoiseEstimator()->RatioLow(), 1.0f);
    EXPECT_EQ(broadside.NoiseEstimator()->RatioHigh(), 2.0f);
    CAecArray endfire(&t, 1, 0, 16000, 32.0f, 16.0f, 32.0f, 21.0f, 0, kFullScale);
    ASSERT_TRUE(endfire.IsValid());
    // A 2 as the third argument is rejected; the array above, built with 0 there and otherwise the
    // same arguments, is valid.
    EXPECT_FALSE(CAecArray(&t, 1, 2, 16000, 32.0f, 16.0f, 32.0f, 21.0f, 0, kFullScale).IsValid());
}

// Noise from one direction only (the talker silent): the output power against the first
// microphone's after the filters have settled, in dB.
double Attenuation(CBeamformerBase& bf, double delaySamples, uint32_t seed) {
    const size_t n = 16000 * 6;
    const std::vector<float> x = voicetest::BrownishNoise(n, 2000.0f, seed);
    std::vector<float> first = x, second = x;
    if (delaySamples > 0)
        second = voicetest::Delayed(x, delaySamples);
    else if (delaySamples < 0)
        first = voicetest::Delayed(x, -delaySamples);
    std::vector<float> out(n);
    bf.ProcessBlock(LONG(n), out.data(), first.data(), second.data(), nullptr);
    // Only the last 2 of the 6 seconds are scored, which leaves 4 for adaptation.
    return voicetest::Erle(first, out, n - 32000, n);
}

TEST(EndfireBeamformer, AttenuatesNoiseAwayFromTheTalker) {
    // Spacing 21 mm: a plane wave at angle a (0 = from the talker's side) reaches the second
    // microphone d cos(a) samples after the first, d = 0.982.
    const double d = 16000.0 * 0.021 / 342.0;
    // The four angles give delays of 0.982, 0, -0.695 and -0.982 samples.
    const double angles[] = {0.0, 90.0, 135.0, 180.0};
    double result[4];
    for (int i = 0; i < 4; ++i) {
        CVoiceTransforms t;
        CEndfireBeamformer bf(&t, 16000, 8.0f, 32.0f, 16.0f, 0, 21.0f, kFullScale);
        bf.SetCalibration(0);
        result[i] = Attenuation(bf, d * std::cos(angles[i] * M_PI / 180.0), 55);
    }
    std::printf(
        "end-fire beam (21 mm): noise attenuation %.1f dB at 0 deg, %.1f at 90, %.1f at "
        "135, %.1f at 180\n",
        result[0], result[1], result[2], result[3]);
    // Noise from 0 degrees shares the talker's direction and has to be largely kept, so the rear
    // must beat it by 6 dB as well as reach its own bound. The result at 90 degrees is printed but
    // not checked.
    EXPECT_GT(result[3], 15.0);
    EXPECT_GT(result[2], 12.0);
    EXPECT_GT(result[3], result[0] + 6.0);
}

TEST(BroadsideBeamformer, AttenuatesNoiseOutsideTheBeam) {
    // Spacing 50 mm: a source at angle a from the bisector arrives d sin(a) samples apart.
    const double d = 16000.0 * 0.050 / 342.0;
    // With d = 2.339 the delays are 0, 2.026 and 2.339 samples. The beam limit of 1.143
    // corresponds to about 29 degrees, so the last two sources lie well outside.
    const double angles[] = {0.0, 60.0, 90.0};
    double result[3];
    for (int i = 0; i < 3; ++i) {
        CVoiceTransforms t;
        CBroadsideBeamformer bf(&t, 16000, 6.0f, 32.0f, 16.0f, 0, kFullScale);
        bf.SetCalibration(0);
        result[i] = Attenuation(bf, d * std::sin(angles[i] * M_PI / 180.0), 56);
    }
    std::printf(
        "broadside beam (50 mm): noise attenuation %.1f dB at 0 deg, %.1f at 60, %.1f at "
        "90\n",
        result[0], result[1], result[2]);
    EXPECT_GT(result[1], 10.0);
    EXPECT_GT(result[2], 10.0);
    // The comparison with 0 degrees proves selectivity: a beamformer that merely turned everything
    // down would pass the two bounds above and fail here.
    EXPECT_GT(result[2], result[0] + 6.0);
}

}  // namespace

namespace {

// A talker on the array's look direction and a noise source elsewhere, both at 16 kHz: the
// segmental SNR of the output against the talker at the first microphone (aligned by
// correlation) before and after the beamformer, in dB.
struct TalkerScene {
    double talkerDelay;  // samples by which the second microphone hears the talker later
    // Same sign convention as talkerDelay; a negative value puts the source on the second
    // microphone's side.
    double noiseDelay;
};

// Mixes talker and noise at equal nominal levels for both microphones, runs the beamformer once
// over 8 seconds and returns the scores before and after.
std::pair<double, double> TalkerSnr(CBeamformerBase& bf, const TalkerScene& scene) {
    const ULONG rate = 16000;
    const size_t n = rate * 8;
    const std::vector<float> talker = voicetest::TestSpeech(n, rate, 2000.0f, nullptr);
    const std::vector<float> noise = voicetest::BrownishNoise(n, 2000.0f, 57);
    const std::vector<float> talker2 = voicetest::Delayed(talker, scene.talkerDelay);
    const std::vector<float> noise2 = voicetest::Delayed(noise, scene.noiseDelay);
    std::vector<float> first(n), second(n), out(n);
    for (size_t i = 0; i < n; ++i) {
        first[i] = talker[i] + noise[i];
        second[i] = talker2[i] + noise2[i];
    }
    bf.ProcessBlock(LONG(n), out.data(), first.data(), second.data(), nullptr);
    // The reference is a filtered copy, so the talker itself stays intact; both scores are taken
    // against this same copy.
    std::vector<float> reference = talker;
    CIirFilter highPass(0, rate);
    highPass.Filter(reference.data(), LONG(n));
    // The search covers 1200 samples, or 75 ms, and has to exceed the beamformer's total latency.
    // The unprocessed microphone needs no alignment.
    const size_t delay = voicetest::BestDelay(reference, out, 1200);
    // The first half of the run is left for adaptation; the rest is scored in frames of 320
    // samples, or 20 ms.
    const size_t skip = rate * 4;
    return {voicetest::SegmentalSnr(reference, first, 0, 320, skip),
            voicetest::SegmentalSnr(reference, out, delay, 320, skip)};
}

TEST(EndfireBeamformer, KeepsTheTalkerAndRemovesNoiseFromBehind) {
    CVoiceTransforms t;
    CEndfireBeamformer bf(&t, 16000, 8.0f, 32.0f, 16.0f, 0, 21.0f, kFullScale);
    bf.SetCalibration(0);
    const double d = 16000.0 * 0.021 / 342.0;
    // Talker and noise sit at opposite ends of the axis, 0.982 samples late and early, which is
    // the widest separation this spacing allows.
    const auto [before, after] = TalkerSnr(bf, {d, -d});
    std::printf("end-fire, talker in front and noise behind: segmental SNR %.1f -> %.1f dB\n",
                before, after);
    EXPECT_GT(after, before + 10.0);
}

TEST(BroadsideBeamformer, KeepsTheTalkerAndRemovesNoiseFromTheSide) {
    CVoiceTransforms t;
    CBroadsideBeamformer bf(&t, 16000, 6.0f, 32.0f, 16.0f, 0, kFullScale);
    bf.SetCalibration(0);
    const double d = 16000.0 * 0.050 / 342.0;
    // The talker reaches both microphones together, while the noise comes along the axis with
    // 2.339 samples between them, about twice the beam limit.
    const auto [before, after] = TalkerSnr(bf, {0.0, d});
    std::printf(
        "broadside, talker on the bisector and noise from the side: segmental SNR %.1f "
        "-> %.1f dB\n",
        before, after);
    // The gain must come from removing noise without harming speech, since distortion of the
    // talker counts as error in the segmental score too.
    EXPECT_GT(after, before + 10.0);
}

}  // namespace
