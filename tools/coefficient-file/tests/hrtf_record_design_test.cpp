#include "tools/coefficient-file/hrtf_record_design.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "driver/effects/spatial/hrtf_convolver.h"
#include "driver/engine/blocks/filter_coefficient_set.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"
#include "driver/engine/testing/binaural_cues.h"
#include "driver/engine/testing/test_engine_context.h"
#include "platform/kernel/pool.h"
#include "platform/testing/scratch_root.h"

namespace cf = coefficient_file;
using Words = DspParameterBlock;

namespace {

std::string ReadFile(const std::string& path) {
    std::ostringstream bytes;
    bytes << std::ifstream(path, std::ios::binary).rdbuf();
    return bytes.str();
}

const cf::HrirSet& Kemar() {
    static const cf::HrirSet set = [] {
        cf::HrirSet s;
        std::string error;
        EXPECT_TRUE(cf::LoadHrirSet(KEMAR_SOFA, &s, &error)) << error;
        return s;
    }();
    return set;
}

// The generated file loaded as the engine loads it, and a convolver on its records.
class GeneratedFile : public ::testing::Test {
protected:
    GeneratedFile() : context(48000, 8, SpeakerCode::kHeadphones) {
        ippSetMemoryHooks(&kIppMemoryHooks);
        context.GetParameterBlock()->PutWord(Words::kVantorHeadphoneOn, 1);
    }
    void SetUp() override {
        m_before = plat::TakePoolSnapshot();
        root.WriteBytes("C/Windows/System32/QziFltr.dll", ReadFile(COEFFICIENT_FILE));
        ASSERT_EQ(set.LoadFromFile(kCoefficientFileName), 1u);
        for (ULONG k = 0; k < kCoefficientRecordCount; ++k)
            records[k] = {set.GetRecord(k), set.GetRecordLength(k)};
    }
    void TearDown() override {
        set.Free();
        EXPECT_EQ(plat::PoolLeakReport(m_before), "");
    }

    std::unique_ptr<CHrtfConvolver> Convolver(ULONG room, ULONG rate) {
        auto c = std::make_unique<CHrtfConvolver>(records, kCoefficientRecordCount,
                                                  context.GetParameterBlock());
        EXPECT_EQ(c->InitFft(), 1u);
        EXPECT_EQ(c->LoadFilters(), 1u);
        c->SetRoom(room, rate);
        return c;
    }

    // The convolver's two outputs, latency removed, for a unit impulse into one mixer channel.
    static void ImpulseResponse(CHrtfConvolver& c, ULONG channel, size_t length,
                                std::vector<double>* left, std::vector<double>* right) {
        constexpr size_t kLatency = 384;
        std::vector<float> block(6 * 128);
        float* ch[6];
        for (ULONG k = 0; k < 6; ++k)
            ch[k] = block.data() + k * 128;
        left->clear();
        right->clear();
        for (size_t done = 0; left->size() < length + kLatency; done += 128) {
            std::fill(block.begin(), block.end(), 0.0f);
            if (done == 0)
                ch[channel][0] = 1.0f;
            c.Process(ch, ch, 128);
            left->insert(left->end(), ch[0], ch[0] + 128);
            right->insert(right->end(), ch[1], ch[1] + 128);
        }
        left->erase(left->begin(), left->begin() + kLatency);
        right->erase(right->begin(), right->begin() + kLatency);
        left->resize(length);
        right->resize(length);
    }

    ptest::ScratchMachineRoot root{"hrtf-records"};
    CTestEngineContext context;
    FilterCoefficientSet set;
    HrtfRecord records[kCoefficientRecordCount] = {};

private:
    plat::PoolSnapshot m_before;
};

// The mixer's buffer of each of the convolver's sources (front left, centre, front right, left
// and right surround).
constexpr ULONG kMixerChannel[5] = {0, 4, 1, 2, 3};

}  // namespace

// The build's file is what the generator makes of the installed set, every time.
TEST(HrtfRecordDesign, RegeneratesTheBuiltFile) {
    ptest::ScratchFolder folder("hrtf-regenerate");
    const std::string output = folder.Host("QziFltr.dll");
    const std::string command =
        std::string(COEFFICIENT_FILE_GENERATOR) + " " + KEMAR_SOFA + " " + output;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string built = ReadFile(COEFFICIENT_FILE);
    ASSERT_GT(built.size(), kCoefficientDataOffset);
    EXPECT_TRUE(ReadFile(output) == built) << "the generator is not deterministic";
}

TEST(HrtfRecordDesign, RefusesWhatItCannotRead) {
    ptest::ScratchFolder folder("hrtf-refuse");
    folder.WriteBytes("broken.sofa", "not a sofa file");
    cf::HrirSet set;
    std::string error;
    EXPECT_FALSE(cf::LoadHrirSet(folder.Host("broken.sofa"), &set, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    std::vector<std::string> records;
    EXPECT_FALSE(cf::DesignHrtfRecords(cf::HrirSet{}, &records, &error));
    const std::string usage = std::string(COEFFICIENT_FILE_GENERATOR) + " " +
                              folder.Host("broken.sofa") + " " + folder.Host("out.dll") +
                              " 2>/dev/null";
    EXPECT_NE(std::system(usage.c_str()), 0);
}

// Every record parses as the plan says: its room, rate and kind.
TEST_F(GeneratedFile, RecordsFollowThePlan) {
    const auto& plan = cf::HrtfRecordPlan();
    ASSERT_EQ(plan.size(), kCoefficientRecordCount);
    for (ULONG k = 0; k < kCoefficientRecordCount; ++k) {
        const UCHAR* r = records[k].data;
        EXPECT_EQ(r[0], 2) << k;
        EXPECT_EQ(r[9], plan[k].room) << k;
        EXPECT_EQ(cf::RateOfCode(r[10]), plan[k].rate) << k;
        const bool matrix = plan[k].kind != cf::RecordPlan::kFilters;
        EXPECT_EQ(matrix, r[9] == 0 || r[9] == 4) << k;
        EXPECT_EQ(r[11] == 0, matrix) << k;
    }
}

// What the convolver decodes is the designed filter: an impulse into each source comes out as
// that source's 1024 direct taps at each ear, to the coded values' resolution.
TEST_F(GeneratedFile, DecodedFiltersAreTheDesignedTaps) {
    struct Case {
        UCHAR room;
        ULONG rate;
    };
    for (const Case& c : {Case{5, 48000}, Case{1, 44100}}) {
        cf::RecordTaps taps;
        std::string error;
        ASSERT_TRUE(cf::DesignRecordTaps(Kemar(), *cf::FindRoom(c.room), c.rate, &taps, &error));
        for (ULONG s = 0; s < 5; ++s) {
            // A convolver per source: the last source's tail would still sound.
            auto convolver = Convolver(c.room, c.rate);
            std::vector<double> ears[2];
            ImpulseResponse(*convolver, kMixerChannel[s], 1024, &ears[0], &ears[1]);
            for (ULONG e = 0; e < 2; ++e) {
                double peak = 0.0, worst = 0.0;
                for (size_t i = 0; i < 1024; ++i) {
                    peak = std::max(peak, std::fabs(taps.direct[s][e][i]));
                    worst = std::max(worst, std::fabs(ears[e][i] - taps.direct[s][e][i]));
                }
                EXPECT_LT(worst, 2e-4 * peak) << "room " << int(c.room) << " source " << s;
            }
        }
    }
}

// A source comes out with the interaural time and level differences that the measured set has
// at its direction, at every rate the records carry.
TEST_F(GeneratedFile, SourcesKeepTheMeasuredCues) {
    struct Case {
        ULONG rate;
        ULONG source;
    };
    const Case cases[] = {{48000, 0}, {48000, 1}, {48000, 2}, {48000, 3},
                          {48000, 4}, {44100, 0}, {44100, 3}, {96000, 0}};
    for (const Case& c : cases) {
        const cf::HrirMeasurement* m = Kemar().Nearest(cf::kSourceAzimuths[c.source], 0.0);
        const etest::BinauralCues want = etest::CuesOf(m->left, m->right, Kemar().rate);
        // Room 5 is the bare measured response; room 1 is only at 48, 44.1 and 96 kHz.
        auto convolver = Convolver(c.rate == 96000 ? 1 : 5, c.rate);
        std::vector<double> left, right;
        ImpulseResponse(*convolver, kMixerChannel[c.source], 1024, &left, &right);
        if (c.rate == 96000) {
            // Only the direct sound: the first reflection of room 1 comes 3.8 ms after it.
            left.resize(300);
            right.resize(300);
        }
        const etest::BinauralCues got = etest::CuesOf(left, right, c.rate);
        EXPECT_NEAR(got.itdSeconds, want.itdSeconds, 25e-6)
            << "rate " << c.rate << " source " << c.source;
        EXPECT_NEAR(got.ildDb, want.ildDb, 0.5) << "rate " << c.rate << " source " << c.source;
    }
}

// The rooms differ in their tails: more late energy and a longer decay from room 1 to room 3,
// none in room 5; the gain-matrix rooms give the fold-downs.
TEST_F(GeneratedFile, RoomsDifferInTheirTails) {
    double lateEnergy[4] = {};
    const UCHAR rooms[4] = {5, 1, 2, 3};
    for (int i = 0; i < 4; ++i) {
        auto convolver = Convolver(rooms[i], 48000);
        std::vector<double> left, right;
        ImpulseResponse(*convolver, 4, 1024 + 6144, &left, &right);
        for (size_t k = 1024; k < left.size(); ++k)
            lateEnergy[i] += left[k] * left[k] + right[k] * right[k];
    }
    EXPECT_LT(lateEnergy[0], 1e-12);
    EXPECT_GT(lateEnergy[1], 1e-4);
    EXPECT_GT(lateEnergy[2], lateEnergy[1]);
    EXPECT_GT(lateEnergy[3], lateEnergy[2]);

    struct Matrix {
        UCHAR room;
        double surroundNear, surroundFar;
    };
    for (const Matrix& m : {Matrix{4, 1.0, 0.0}, Matrix{0, 0.87096, 0.48978}}) {
        auto convolver = Convolver(m.room, 44100);
        EXPECT_EQ(convolver->BuildFilters(m.room, 44100), 1u);
        const double want[5][2] = {{1.0, 0.0},
                                   {0.70795, 0.70795},
                                   {0.0, 1.0},
                                   {m.surroundNear, m.surroundFar},
                                   {m.surroundFar, m.surroundNear}};
        for (ULONG s = 0; s < 5; ++s) {
            std::vector<double> left, right;
            ImpulseResponse(*convolver, kMixerChannel[s], 4, &left, &right);
            EXPECT_NEAR(left[0], want[s][0], 1e-4) << "room " << int(m.room) << " source " << s;
            EXPECT_NEAR(right[0], want[s][1], 1e-4) << "room " << int(m.room) << " source " << s;
            EXPECT_EQ(left[1], 0.0);
        }
    }
}

// Noise on all six mixer channels (the LFE joining the front pair on headphones) comes out as the
// direct convolution, in double precision, of each source with its designed taps, plus the sum of
// the sources two blocks late through the designed tail. The bare room is exact to the coded
// values' resolution; a room's tail leaves out the bins it has decayed in, which costs little.
TEST_F(GeneratedFile, OutputIsTheDirectConvolutionWithTheDesignedTaps) {
    struct Case {
        UCHAR room;
        ULONG rate;
        double tolerance;  // error RMS over output RMS
    };
    constexpr size_t kFrames = 4 * 512;
    for (const Case& c : {Case{5, 48000, 1e-4}, Case{1, 44100, 1e-2}}) {
        cf::RecordTaps taps;
        std::string error;
        ASSERT_TRUE(cf::DesignRecordTaps(Kemar(), *cf::FindRoom(c.room), c.rate, &taps, &error));
        auto convolver = Convolver(c.room, c.rate);
        std::vector<double> in[6];
        uint32_t state = 7;
        for (auto& channel : in) {
            for (size_t n = 0; n < kFrames; ++n) {
                state = state * 1664525u + 1013904223u;
                channel.push_back(static_cast<double>(static_cast<int32_t>(state) >> 19));
            }
        }
        std::vector<double> got[2];
        std::vector<float> block(6 * 128);
        float* ch[6];
        for (ULONG k = 0; k < 6; ++k)
            ch[k] = block.data() + k * 128;
        for (size_t done = 0; done < kFrames; done += 128) {
            for (ULONG k = 0; k < 6; ++k) {
                for (size_t i = 0; i < 128; ++i)
                    ch[k][i] = static_cast<float>(in[k][done + i]);
            }
            convolver->Process(ch, ch, 128);
            got[0].insert(got[0].end(), ch[0], ch[0] + 128);
            got[1].insert(got[1].end(), ch[1], ch[1] + 128);
        }
        // The sources as the convolver takes them.
        std::vector<double> source[5], send(kFrames, 0.0);
        for (ULONG s = 0; s < 5; ++s) {
            const ULONG channel = kMixerChannel[s];
            source[s] = in[channel];
            for (size_t n = 0; n < kFrames; ++n) {
                if (channel < 2)
                    source[s][n] += in[5][n];
                send[n] += taps.sendGains[s] * source[s][n];
            }
        }
        for (ULONG e = 0; e < 2; ++e) {
            double err = 0.0, ref = 0.0;
            for (size_t n = 0; n + 384 < kFrames; ++n) {
                double y = 0.0;
                for (ULONG s = 0; s < 5; ++s) {
                    for (size_t j = 0; j <= n && j < 1024; ++j)
                        y += taps.direct[s][e][j] * source[s][n - j];
                }
                for (size_t j = 0; j + 1024 <= n && j < taps.late[e].size(); ++j)
                    y += taps.late[e][j] * send[n - 1024 - j];
                err += (got[e][n + 384] - y) * (got[e][n + 384] - y);
                ref += y * y;
            }
            EXPECT_GT(ref, 0.0);
            EXPECT_LT(std::sqrt(err / ref), c.tolerance) << "room " << int(c.room) << " ear " << e;
        }
    }
}
