#include "driver/effects/spatial/room_virtualizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "driver/effects/spatial/room_tables.h"
#include "driver/effects/spatial/sfx_room.h"
#include "driver/effects/spatial/tests/spatial_engine.h"
#include "driver/engine/core/dsp_alloc.h"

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
