#include "driver/effects/spatial/headphone_virtualizer.h"

#include <gtest/gtest.h>
#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "driver/effects/spatial/binaural_filters.h"
#include "driver/effects/spatial/tests/generated_source.h"
#include "driver/effects/spatial/tests/spatial_engine.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/speaker_layouts.h"

using spatial_test::SpatialEngine;

namespace {

constexpr ULONG kBlock = CHeadphoneVirtualizer::kBlock;

class HeadphoneVirtualizerTest : public spatial_test::PoolLeakCheck {
protected:
    // The transform plan comes through the engine's allocation hooks, as in the driver.
    HeadphoneVirtualizerTest() : engine(48000, 8, SpeakerCode::kHeadphones) {
        ippSetMemoryHooks(&kIppMemoryHooks);
    }

    std::unique_ptr<CHeadphoneVirtualizer> Make() {
        auto v = std::make_unique<CHeadphoneVirtualizer>(engine.Context());
        EXPECT_EQ(v->Init(), 1u);
        v->Reset();
        return v;
    }

    // An impulse on one engine channel, played through Process in 128-frame calls; both ears.
    std::vector<float> ImpulseThrough(CHeadphoneVirtualizer& v, ULONG channel, ULONG calls,
                                      std::vector<float>* right) {
        std::vector<float> data(8 * 128);
        float* channels[8];
        for (ULONG c = 0; c < 8; ++c)
            channels[c] = data.data() + c * 128;
        std::vector<float> left;
        for (ULONG call = 0; call < calls; ++call) {
            std::fill(data.begin(), data.end(), 0.0f);
            if (call == 0)
                channels[channel][0] = 10000.0f;
            EXPECT_EQ(v.Process(channels, channels, 128), 1u);
            left.insert(left.end(), channels[0], channels[0] + 128);
            right->insert(right->end(), channels[1], channels[1] + 128);
        }
        return left;
    }

    SpatialEngine engine;
};

// The partitioned convolution against the direct sum of the filters in double precision, over
// several blocks of noise on all five sources.
TEST_F(HeadphoneVirtualizerTest, ConvolutionMatchesDirectConvolution) {
    auto v = Make();
    constexpr ULONG kBlocks = 4;
    std::vector<float> x[5];
    spatial_test::FillNoise(x, kBlocks * kBlock, 10000.0f, 11);
    std::vector<float> out[2] = {std::vector<float>(kBlocks * kBlock),
                                 std::vector<float>(kBlocks * kBlock)};
    for (ULONG b = 0; b < kBlocks; ++b) {
        const float* five[5];
        for (ULONG s = 0; s < 5; ++s)
            five[s] = x[s].data() + b * kBlock;
        v->Convolve(five, out[0].data() + b * kBlock, out[1].data() + b * kBlock);
    }
    double worst = 0.0, peak = 0.0;
    for (ULONG ear = 0; ear < 2; ++ear) {
        for (size_t n = 0; n < kBlocks * kBlock; n += 5) {
            double sum = 0.0;
            for (ULONG s = 0; s < 5; ++s) {
                const float* h = kBinauralFilters[2 * s + ear];
                for (size_t k = 0; k <= n && k < kBinauralFilterTaps; ++k)
                    sum += double(h[k]) * x[s][n - k];
            }
            worst = std::max(worst, std::fabs(out[ear][n] - sum));
            peak = std::max(peak, std::fabs(sum));
        }
    }
    EXPECT_LT(worst, peak * 2e-5) << "peak " << peak;
}

// The whole block path of the headphone virtualiser in double precision, written from its
// description: the trims, the backs joining their sides and the LFE the fronts, the five
// sources convolved directly with their ear filters, then the late tail. The tail keeps per ear
// a line whose index is a sample's age (2048 and 20 more); each 128-sample pass runs the five
// lattice sections, adds the other ear's line end at 0.707 and the own line 20 beyond it, ages
// the lines by 128 and writes 0.2 of the pass's dry segment, low-passed at 7 kHz, as the newest.
class HeadphoneOracle {
public:
    // in: the eight engine channels. Fills the two ears for every frame.
    void Run(const std::vector<float> (&in)[8], std::vector<double> (&ears)[2]) {
        const size_t frames = in[0].size();
        // The frame's trims and folds are float arithmetic; the oracle starts from them.
        const float trim = std::sqrt(std::pow(10.0f, -0.3f));
        const float lfeTrim = std::sqrt(std::pow(10.0f, -0.6f));
        std::vector<double> source[5];
        for (size_t n = 0; n < frames; ++n) {
            const float lfe = in[5][n] * lfeTrim;
            source[0].push_back(in[0][n] * trim + lfe);
            source[1].push_back(in[1][n] * trim + lfe);
            source[2].push_back(in[2][n] * trim + in[6][n]);
            source[3].push_back(in[3][n] * trim + in[7][n]);
            source[4].push_back(in[4][n] * trim);
        }
        std::vector<double> dry[2];
        for (ULONG ear = 0; ear < 2; ++ear) {
            dry[ear].assign(frames, 0.0);
            for (ULONG s = 0; s < 5; ++s) {
                const float* h = kBinauralFilters[2 * s + ear];
                for (size_t n = 0; n < frames; ++n) {
                    double acc = 0.0;
                    for (size_t k = 0; k < kBinauralFilterTaps && k <= n; ++k)
                        acc += double(h[k]) * source[s][n - k];
                    dry[ear][n] += acc;
                }
            }
            ears[ear] = dry[ear];
        }
        for (size_t base = 0; base + kPass <= frames; base += kPass)
            Pass(dry, base, ears);
    }

private:
    static constexpr size_t kPass = 128, kLine = 2048, kKeep = 20;
    struct Section {
        size_t offset[2], delay[2];
        double g1, g2;
    };

    void Pass(const std::vector<double> (&dry)[2], size_t base, std::vector<double> (&ears)[2]) {
        static const Section kSections[] = {
            {{0, 0}, {173, 163}, 0.8, 1.0},       {{173, 163}, {223, 191}, 0.7, 0.95},
            {{396, 354}, {311, 337}, 0.6, 0.9},   {{707, 691}, {382, 439}, 0.5, 0.85},
            {{1089, 1130}, {443, 701}, 0.4, 0.8},
        };
        for (ULONG ear = 0; ear < 2; ++ear) {
            std::vector<double>& x = m_line[ear];
            for (const Section& l : kSections) {
                const size_t d = l.delay[ear];
                for (size_t j = l.offset[ear]; j < l.offset[ear] + kPass; ++j) {
                    x[j] += double(float(l.g1)) * x[j + d];
                    x[j + d] -= double(float(l.g2)) * x[j];
                }
            }
        }
        for (ULONG ear = 0; ear < 2; ++ear) {
            for (size_t k = 0; k < kPass; ++k)
                ears[ear][base + k] += double(0.707f) * m_line[1 - ear][kLine - 1 - k] +
                                       m_line[ear][kLine + kKeep - 1 - k];
        }
        for (ULONG ear = 0; ear < 2; ++ear) {
            std::vector<double>& x = m_line[ear];
            std::copy_backward(x.begin(), x.end() - long(kPass), x.end());
            for (size_t k = 0; k < kPass; ++k)
                x[kPass - 1 - k] = double(0.2f) * LowPass(ear, dry[ear][base + k]);
        }
    }

    // The 7 kHz low-pass: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
    double LowPass(ULONG ear, double x) {
        const double b0 = 0.12531781196594238, b1 = 0.25063562393188477, b2 = b0;
        const double a1 = -0.779970645904541, a2 = 0.28124186396598816;
        State& s = m_state[ear];
        const double y = b0 * x + b1 * s.x1 + b2 * s.x2 - a1 * s.y1 - a2 * s.y2;
        s = {x, s.x1, y, s.y1};
        return y;
    }

    struct State {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    std::vector<double> m_line[2] = {std::vector<double>(kLine + kKeep),
                                     std::vector<double>(kLine + kKeep)};
    State m_state[2];
};

// Noise on all eight channels through Process in 128-frame calls: the output, 384 frames late,
// is the oracle's, dry part and tail together, within 2e-5 of the peak (float transforms and a
// float tail against double arithmetic).
TEST_F(HeadphoneVirtualizerTest, ProcessMatchesDirectEvaluationOfEveryChannel) {
    auto v = Make();
    std::vector<float> in[8];
    spatial_test::FillNoise(in, 6 * kBlock, 8000.0f, 31);
    std::vector<float> out[2];
    spatial_test::ProcessInCalls(*v, in, out);
    std::vector<double> expected[2];
    HeadphoneOracle().Run(in, expected);
    double worst = 0.0, peak = 0.0;
    for (ULONG ear = 0; ear < 2; ++ear) {
        for (size_t n = 0; n + 384 < out[ear].size(); ++n) {
            worst = std::max(worst, std::fabs(out[ear][n + 384] - expected[ear][n]));
            peak = std::max(peak, std::fabs(expected[ear][n]));
        }
    }
    EXPECT_GT(peak, 1000.0);
    EXPECT_LT(worst, peak * 2e-5) << "peak " << peak;
}

// Interaural time and level differences of an ear pair: the lag of the cross-correlation peak
// (positive when the right ear hears later), and the ratio in dB (right over left) of the
// energies on a grid of frequencies from 200 Hz to 16 kHz, which both rates carry in full.
struct Cues {
    double itdSeconds;
    double ildDb;
};

double BandEnergy(const std::vector<double>& ir, double rate) {
    double energy = 0.0;
    for (int i = 0; i < 64; ++i) {
        const double f = 200.0 * std::pow(80.0, i / 63.0);
        double re = 0.0, im = 0.0;
        for (size_t n = 0; n < ir.size(); ++n) {
            const double phase = 2.0 * std::numbers::pi * f * double(n) / rate;
            re += ir[n] * std::cos(phase);
            im -= ir[n] * std::sin(phase);
        }
        energy += re * re + im * im;
    }
    return energy;
}

Cues MeasureCues(const std::vector<double>& left, const std::vector<double>& right, double rate) {
    const long maxLag = static_cast<long>(0.0015 * rate);
    long best = 0;
    double bestValue = -1e300;
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (long n = 0; n < long(left.size()); ++n) {
            const long m = n + lag;
            if (m >= 0 && m < long(right.size()))
                sum += left[size_t(n)] * right[size_t(m)];
        }
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return {double(best) / rate,
            10.0 * std::log10(BandEnergy(right, rate) / BandEnergy(left, rate))};
}

// An impulse on each virtual speaker reaches the ears with the interaural cues of that direction
// in the measured set: the time difference within one sample at 48 kHz plus one at the set's
// 44.1 kHz, the level difference within 0.5 dB.
TEST_F(HeadphoneVirtualizerTest, SpeakersReachTheEarsWithTheirMeasuredCues) {
    int err = 0;
    MYSOFA_HRTF* hrtf = mysofa_load(KEMAR_SOFA, &err);
    ASSERT_NE(hrtf, nullptr) << "the KEMAR set is installed by the bootstrap, error " << err;
    const double setRate = hrtf->DataSamplingRate.values[0];
    struct Case {
        const char* name;
        ULONG channel;  // engine channel
        float azimuth;  // the set's azimuth
    };
    const Case cases[] = {{"left", 0, 30.0f},
                          {"right", 1, 330.0f},
                          {"left surround", 2, 110.0f},
                          {"right surround", 3, 250.0f},
                          {"centre", 4, 0.0f}};
    for (const Case& c : cases) {
        std::vector<double> kemar[2];
        for (unsigned m = 0; m < hrtf->M; ++m) {
            const float* p = hrtf->SourcePosition.values + 3 * m;
            if (std::fabs(p[0] - c.azimuth) < 0.01f && std::fabs(p[1]) < 0.01f) {
                for (unsigned ear = 0; ear < 2; ++ear) {
                    const float* ir = hrtf->DataIR.values + (size_t(m) * 2 + ear) * hrtf->N;
                    kemar[ear].assign(ir, ir + hrtf->N);
                }
            }
        }
        ASSERT_FALSE(kemar[0].empty()) << c.name;
        const size_t window = size_t(0.005 * setRate);
        kemar[0].resize(window);
        kemar[1].resize(window);
        const Cues expected = MeasureCues(kemar[0], kemar[1], setRate);

        auto v = Make();
        std::vector<float> rightOut;
        const std::vector<float> leftOut = ImpulseThrough(*v, c.channel, 16, &rightOut);
        // The direct sound: the first 5 ms after the frame's 384-frame lag, where the measured
        // responses hold nearly all their energy and the diffuse tail has not yet built up.
        const std::vector<double> l(leftOut.begin() + 384, leftOut.begin() + 384 + 240);
        const std::vector<double> r(rightOut.begin() + 384, rightOut.begin() + 384 + 240);
        const Cues measured = MeasureCues(l, r, 48000.0);
        EXPECT_NEAR(measured.itdSeconds, expected.itdSeconds, 1.0 / 48000 + 1.0 / setRate)
            << c.name;
        EXPECT_NEAR(measured.ildDb, expected.ildDb, 0.5) << c.name;
    }
    mysofa_free(hrtf);
}

// With 128-frame calls the first three calls give the cleared buffers; the rendered block starts
// with the fourth. The late tail keeps sounding after the direct part and dies away.
TEST_F(HeadphoneVirtualizerTest, OutputTrailsByOneBlockAndTheTailDecays) {
    auto v = Make();
    std::vector<float> right;
    const std::vector<float> left = ImpulseThrough(*v, 0, 160, &right);
    for (ULONG n = 0; n < 384; ++n)
        ASSERT_EQ(left[n], 0.0f) << n;
    const auto energy = [&](size_t from, size_t count) {
        double e = 0.0;
        for (size_t n = from; n < from + count; ++n)
            e += double(left[n]) * left[n] + double(right[n]) * right[n];
        return e;
    };
    const double direct = energy(384, 1024);
    const double early = energy(384 + 2048, 4096);
    const double late = energy(384 + 2048 + 12288, 4096);
    EXPECT_GT(early, direct * 1e-4);
    EXPECT_LT(early, direct);
    EXPECT_LT(late, early * 0.5);
}

// The committed filters are what the design tool makes of the installed set.
TEST(BinauralFilters, RegenerateFromTheMeasuredSet) {
    std::string generated;
    ASSERT_TRUE(spatial_test::CommandOutput(std::string(BINAURAL_FILTERS_DESIGN) + " " + KEMAR_SOFA,
                                            &generated));
    EXPECT_TRUE(generated == spatial_test::FileText(SPATIAL_SOURCE_DIR "/binaural_filters.cpp"))
        << "regenerate binaural_filters.cpp with the tool";
}

}  // namespace
