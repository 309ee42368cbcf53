// The spatial stages whose arithmetic is not pinned to the bit elsewhere, against their outputs
// recorded before their fast paths were written: the eight-channel headphone and speaker
// virtualisers with the centre extractor and the bass enhancer on, bass management with and
// without speaker compensation, the virtual speaker panner through a pan change, and the room
// virtualiser in speaker mode (cross filter included). Each runs noise on eight channels in the
// render mixer's 128-frame calls; the output may differ from the recording by float rounding
// only (a faster path may add in another order), not by a sample, a gain or a filter.
//
// The recordings are in tests/data/stage_reference; to record them again (only when an output
// is meant to change), run the test program with SPATIAL_RECORD_REFERENCES set to the source
// folder's tests/data/stage_reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "driver/effects/spatial/bass_manager.h"
#include "driver/effects/spatial/headphone_virtualizer.h"
#include "driver/effects/spatial/sfx_room.h"
#include "driver/effects/spatial/speaker_panner.h"
#include "driver/effects/spatial/speaker_virtualizer.h"
#include "driver/effects/spatial/tests/spatial_engine.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/speaker_layouts.h"

using spatial_test::SpatialEngine;
using Words = DspParameterBlock;

namespace {

constexpr ULONG kCall = 128;
constexpr ULONG kCalls = 24;
// The stage's outputs of one call, appended channel after channel.
using Stage = std::function<void(float* const* channels, std::vector<float>* out)>;

struct ReferenceCase {
    const char* name;
    ULONG speakerCode;
    // Sets the engine's words up and returns the stage; the stage lives in the function.
    std::function<Stage(SpatialEngine& engine)> make;
    // Largest difference allowed, as a fraction of the recording's peak.
    double tolerance;
};

// The eight-channel virtualisers with both modules on.
template <typename Virtualizer>
Stage EightChannelVirtualizer(SpatialEngine& engine, ULONG centreOn, ULONG centreLevel,
                              ULONG bassOn, ULONG bassLevel) {
    DspParameterBlock* p = engine.Parameters();
    p->PutWord(centreOn, 1);
    p->PutFloat(centreLevel, 0.7f);
    p->PutWord(bassOn, 1);
    p->PutFloat(bassLevel, 0.5f);
    auto v = std::make_shared<Virtualizer>(engine.Context());
    if constexpr (std::is_same_v<Virtualizer, CHeadphoneVirtualizer>) {
        EXPECT_EQ(v->Init(), 1u);
    }
    v->Reset();
    return [v](float* const* channels, std::vector<float>* out) {
        ASSERT_EQ(v->Process(channels, channels, kCall), 1u);
        for (ULONG c = 0; c < 2; ++c)
            out->insert(out->end(), channels[c], channels[c] + kCall);
    };
}

// The channels a layout's bass manager or panner writes, all eight buffers.
void TakeAll(float* const* channels, std::vector<float>* out) {
    for (ULONG c = 0; c < 8; ++c)
        out->insert(out->end(), channels[c], channels[c] + kCall);
}

Stage BassManagement(SpatialEngine& engine, ULONG compensation) {
    DspParameterBlock* p = engine.Parameters();
    p->PutWord(Words::kBassManagement, 1);
    p->PutWord(Words::kSpeakerCompensation, compensation);
    for (ULONG i = 0; i < 8; ++i) {
        p->PutWord(Words::kSpeakerSize0 + i, i % 3 == 0 ? 1 : 0);
        // Speakers a little off their places and distances: delays, levels and the re-pan.
        p->PutFloat(Words::kSpeakerX0 + i, i % 2 == 0 ? -1.0f - 0.1f * i : 1.0f + 0.1f * i);
        p->PutFloat(Words::kSpeakerZ0 + i, i < 2 || i == 4 ? 2.0f : -0.5f);
    }
    p->SetMark(Words::kBassMark, 0x1F);
    auto* manager = new CBassManager(p, 7, 1, 100.0f, 48000.0f, 0, 0, 1);
    EXPECT_EQ(manager->Init(), 1u);
    std::shared_ptr<CBassManager> owner(manager);
    return [owner](float* const* channels, std::vector<float>* out) {
        owner->Process(channels, kCall);
        TakeAll(channels, out);
    };
}

Stage Panner(SpatialEngine&) {
    void* block = DspAlloc(sizeof(CSpeakerPanner));
    auto* panner = new (block) CSpeakerPanner(8, SpeakerCode::k71);
    EXPECT_EQ(panner->Init(), 1u);
    const float angles[8] = {-30, 30, -110, 110, 0, -150, 150, 90};
    for (ULONG slot = 0; slot < 8; ++slot)
        panner->SetChannelAngle(slot, angles[slot], 1.0f);
    std::shared_ptr<CSpeakerPanner> owner(panner, [](CSpeakerPanner* p) {
        p->FreeBuffers();
        p->~CSpeakerPanner();
        DspFree(p);
    });
    auto calls = std::make_shared<ULONG>(0);
    return [owner, calls](float* const* channels, std::vector<float>* out) {
        // A move part-way through: one block of cross-fade, then the new pan.
        if (++*calls == 10)
            owner->SetChannelAngle(2, -60.0f, 0.8f);
        owner->Process(channels, kCall);
        TakeAll(channels, out);
    };
}

Stage Room(SpatialEngine&) {
    auto room = std::make_shared<CSfxRoom>();
    WAVEFORMATEX format = CSfxRoom::EngineFormat(48000);
    EXPECT_EQ(room->SetFormat(&format), 1);
    room->SetEnable(1);
    room->SetSpeakerMode(1);
    room->SetLevel(3);
    room->SetSpeakerRoom(1);
    return [room](float* const* channels, std::vector<float>* out) {
        // The render mixer's scale: full scale 1.0.
        for (ULONG c = 0; c < 8; ++c) {
            for (ULONG i = 0; i < kCall; ++i)
                channels[c][i] *= 3.0517578e-05f;
        }
        room->Process(channels, kCall);
        for (ULONG c = 0; c < 2; ++c)
            out->insert(out->end(), channels[c], channels[c] + kCall);
    };
}

const ReferenceCase kCases[] = {
    {"headphone_virtualizer", SpeakerCode::kHeadphones,
     [](SpatialEngine& e) {
         return EightChannelVirtualizer<CHeadphoneVirtualizer>(
             e, Words::kHeadphoneCentreOn, Words::kHeadphoneCentreLevel, Words::kHeadphoneBassOn,
             Words::kHeadphoneBassLevel);
     },
     2e-5},
    {"speaker_virtualizer", SpeakerCode::kStereo,
     [](SpatialEngine& e) {
         e.Parameters()->PutFloat(Words::kSpeakerFrontSpread, 0.3f);
         return EightChannelVirtualizer<CSpeakerVirtualizer>(
             e, Words::kSpeakerCentreOn, Words::kSpeakerCentreLevel, Words::kSpeakerBassOn,
             Words::kSpeakerBassLevel);
     },
     2e-5},
    {"bass_manager_compensated", SpeakerCode::k71,
     [](SpatialEngine& e) { return BassManagement(e, 1); }, 1e-5},
    {"bass_manager", SpeakerCode::k71, [](SpatialEngine& e) { return BassManagement(e, 0); }, 1e-5},
    {"speaker_panner", SpeakerCode::k71, Panner, 1e-6},
    {"room_speakers", SpeakerCode::kStereo, Room, 2e-5},
};

std::string ReferencePath(const char* folder, const char* name) {
    return std::string(folder) + "/" + name + ".f32";
}

TEST(SpatialStageReference, OutputsAsRecorded) {
    ippSetMemoryHooks(&kIppMemoryHooks);
    const char* record = std::getenv("SPATIAL_RECORD_REFERENCES");
    for (const ReferenceCase& c : kCases) {
        SpatialEngine engine(48000, 8, c.speakerCode);
        std::vector<float> out;
        {
            const Stage stage = c.make(engine);
            std::vector<float> in[8];
            spatial_test::FillNoise(in, kCalls * kCall, 6000.0f, 77);
            std::vector<float> data(8 * kCall);
            float* channels[8];
            for (ULONG ch = 0; ch < 8; ++ch)
                channels[ch] = data.data() + ch * kCall;
            for (ULONG call = 0; call < kCalls; ++call) {
                for (ULONG ch = 0; ch < 8; ++ch)
                    std::copy_n(in[ch].begin() + long(call * kCall), kCall, channels[ch]);
                stage(channels, &out);
            }
        }
        if (record != nullptr) {
            std::ofstream file(ReferencePath(record, c.name), std::ios::binary);
            file.write(reinterpret_cast<const char*>(out.data()),
                       std::streamsize(out.size() * sizeof(float)));
            continue;
        }
        std::ifstream file(ReferencePath(SPATIAL_SOURCE_DIR "/tests/data/stage_reference", c.name),
                           std::ios::binary);
        std::vector<float> expected(out.size());
        file.read(reinterpret_cast<char*>(expected.data()),
                  std::streamsize(expected.size() * sizeof(float)));
        ASSERT_EQ(size_t(file.gcount()), expected.size() * sizeof(float)) << c.name;
        double peak = 0.0, worst = 0.0;
        for (size_t n = 0; n < out.size(); ++n) {
            peak = std::max(peak, double(std::fabs(expected[n])));
            worst = std::max(worst, double(std::fabs(out[n] - expected[n])));
        }
        EXPECT_GT(peak, 0.0) << c.name;
        EXPECT_LE(worst, peak * c.tolerance) << c.name << ": peak " << peak;
    }
}

}  // namespace
