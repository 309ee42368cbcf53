// The spatial stages of the output chain, switched through the engine's feature interfaces and
// heard at the ring: virtual speakers placed by position, bass redirected to the LFE.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/feature_interfaces.h"
#include "driver/engine/tests/sound_source_fixture.h"

namespace {

constexpr ULONG kRate = 48000;

class SpatialStages : public SoundSourceFixture {
protected:
    // The miniport's configuration without the environment upmix, and without bass management
    // unless a test asks for it.
    void ConfigureDry(bool bypassBass = true) {
        Configure();
        ASSERT_EQ(engine->EnableEnvironment(0), S_OK);
        ASSERT_EQ(engine->SetBassManagementBypass(bypassBass ? 1 : 0), S_OK);
    }

    template <typename I>
    I* Query(const GUID& iid) {
        I* out = nullptr;
        EXPECT_EQ(engine->QueryInterface(iid, reinterpret_cast<PVOID*>(&out)), S_OK);
        return out;
    }

    // A six-channel 16-bit stream whose channel c, frame i is sample(c, i).
    template <typename F>
    void PlaySixChannels(TestSource& source, ULONG frames, F sample) {
        std::vector<LONG> samples;
        for (ULONG i = 0; i < frames; ++i) {
            for (ULONG c = 0; c < 6; ++c)
                samples.push_back(sample(c, i));
        }
        const WAVEFORMATEX format = PcmFormat(6, kRate, 16);
        Make(source, &format, PcmBytes(16, samples));
        ASSERT_EQ(source.result, S_OK);
        host->LockEngine();
        ASSERT_EQ(source.buffer->Start(), S_OK);
        host->UnlockEngine();
    }

    // Device channel c of every captured frame, 16-bit output.
    std::vector<float> Channel(ULONG c) const {
        const CTestRenderOutputNode* node = host->OutputNode();
        std::vector<float> out;
        for (ULONG i = 0; i < node->CapturedFrames(); ++i) {
            SHORT s;
            std::memcpy(&s, node->Captured().data() + size_t{i} * node->BytesPerFrame() + c * 2, 2);
            out.push_back(s);
        }
        return out;
    }

    // Far beyond any level when the capture is too short, which fails every check below.
    static double Rms(const std::vector<float>& x, size_t from, size_t count) {
        if (from + count > x.size())
            return 1e9;
        double sum = 0.0;
        for (size_t n = from; n < from + count; ++n)
            sum += double(x[n]) * x[n];
        return std::sqrt(sum / double(count));
    }
};

// 5.1 speakers (device order FL FR C LFE SL SR). With the virtual speakers on, the front-left
// channel placed at 45 degrees to the right plays from the front-right speaker; off again, it
// plays from its own.
TEST_F(SpatialStages, VirtualSpeakerPositionMovesAChannelOntoTheRealSpeakers) {
    ConfigureDry();
    auto* tovu = Query<ITovu3DControl>(IID_ITovu3DControl);
    ASSERT_NE(tovu, nullptr);
    ASSERT_EQ(Open(kRate, 6), S_OK);
    host->LockEngine();
    ASSERT_EQ(tovu->Enable3D(1), S_OK);
    ASSERT_EQ(tovu->SetSpeakerPosition(0, 1.0f, 0.0f, 1.0f), S_OK);  // 45 degrees, sqrt(2) m
    host->UnlockEngine();
    TestSource source;
    PlaySixChannels(source, 48000, [](ULONG c, ULONG i) {
        return c == 0 ? LONG(8000 * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate)) : 0;
    });
    for (ULONG t = 0; t < 50; ++t)
        Tick();
    const std::vector<float> left = Channel(0), right = Channel(1);
    EXPECT_GE(left.size(), 4800u);
    // Gain (1 / sqrt 2)^2 = 0.5 from the distance, all of it on the right front speaker.
    EXPECT_NEAR(Rms(right, 2400, 2400), 8000 / std::sqrt(2.0) * 0.5, 30.0);
    EXPECT_LT(Rms(left, 2400, 2400), 10.0);

    host->LockEngine();
    ASSERT_EQ(tovu->Enable3D(0), S_OK);
    host->UnlockEngine();
    const size_t before = left.size();
    for (ULONG t = 0; t < 20; ++t)
        Tick();
    const std::vector<float> left2 = Channel(0), right2 = Channel(1);
    EXPECT_NEAR(Rms(left2, before + 960, 960), 8000 / std::sqrt(2.0), 30.0);
    EXPECT_LT(Rms(right2, before + 960, 960), 10.0);
    tovu->Release();
    source.Reset();
    Close();
}

// 5.1 with every speaker small: a 40 Hz tone on the front left leaves it and reaches the LFE
// at -10 dB (the crossover passes 40 Hz at about -0.1 dB); a 2 kHz tone stays on the front.
TEST_F(SpatialStages, BassManagementSendsSmallSpeakersBassToTheLfe) {
    ConfigureDry(false);
    auto* bass = Query<IBassManagementControl>(IID_IBassManagementControl);
    ASSERT_NE(bass, nullptr);
    host->LockEngine();
    for (ULONG c = 0; c < 8; ++c)
        ASSERT_EQ(bass->SetSpeakerSize(c, 0), S_OK);
    ASSERT_EQ(bass->SetBassManagement(1, 0), S_OK);
    host->UnlockEngine();
    ASSERT_EQ(Open(kRate, 6), S_OK);
    TestSource source;
    PlaySixChannels(source, 48000, [](ULONG c, ULONG i) {
        const double t = double(i) / kRate;
        if (c == 0)
            return LONG(8000 * std::sin(2 * std::numbers::pi * 40.0 * t));
        if (c == 1)
            return LONG(8000 * std::sin(2 * std::numbers::pi * 2000.0 * t));
        return LONG{0};
    });
    for (ULONG t = 0; t < 120; ++t)
        Tick();
    const std::vector<float> left = Channel(0), right = Channel(1), lfe = Channel(3);
    EXPECT_GE(left.size(), 9600u);
    const double tone = 8000 / std::sqrt(2.0);
    EXPECT_NEAR(Rms(lfe, 4800, 4800), tone * 0.31622776, tone * 0.31622776 * 0.03);
    EXPECT_LT(Rms(left, 4800, 4800), tone * 0.05);
    EXPECT_NEAR(Rms(right, 4800, 4800), tone, tone * 0.02);
    bass->Release();
    source.Reset();
    Close();
}

// Stereo speakers: with the eight-channel speaker virtualiser on, a left-surround channel plays
// from both speakers through the surround paths, one block less one call later; switching it
// off brings the plain down-mix back. A virtualiser that cannot be made stays off.
TEST_F(SpatialStages, SpeakerVirtualizerRendersSurroundsOnStereoSpeakers) {
    ConfigureDry();
    auto* speaker = Query<ISpeakerVirtualizerControl>(IID_ISpeakerVirtualizerControl);
    ASSERT_NE(speaker, nullptr);
    ASSERT_EQ(Open(kRate, 4), S_OK);

    host->LockEngine();
    plat::FailNthPoolAllocation(kDspPoolTag, 1);
    EXPECT_EQ(speaker->EnableSpeakerVirtualizer(1), E_OUTOFMEMORY);
    plat::ClearPoolFailures();
    EXPECT_EQ(Impl()->GetParameterBlock()->GetWord(DspParameterBlock::kSpeakerVirtualizerOn), 0u);
    ASSERT_EQ(speaker->EnableSpeakerVirtualizer(1), S_OK);
    host->UnlockEngine();

    TestSource source;
    PlaySixChannels(source, 48000, [](ULONG c, ULONG i) {
        return c == 4 ? LONG(8000 * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate)) : 0;
    });
    for (ULONG t = 0; t < 100; ++t)
        Tick();
    const std::vector<float> left = Channel(0), right = Channel(1);
    // Both speakers play the surround, the near one louder than the far one.
    const double near = Rms(left, 4800, 2400), far = Rms(right, 4800, 2400);
    EXPECT_GT(far, 100.0);
    EXPECT_GT(near, far);
    EXPECT_LT(near, 8000.0);

    host->LockEngine();
    ASSERT_EQ(speaker->EnableSpeakerVirtualizer(0), S_OK);
    host->UnlockEngine();
    const size_t before = left.size();
    for (ULONG t = 0; t < 20; ++t)
        Tick();
    // The plain down-mix folds the left surround into the left speaker alone.
    EXPECT_LT(Rms(Channel(1), before + 960, 960), 10.0);
    EXPECT_GT(Rms(Channel(0), before + 960, 960), 1000.0);
    speaker->Release();
    source.Reset();
    Close();
}

// Headphones: with the eight-channel headphone virtualiser on, a left-surround channel reaches
// both ears, the near one louder; switched off, the plain down-mix puts it on the left alone.
TEST_F(SpatialStages, HeadphoneVirtualizerRendersSurroundsForHeadphones) {
    ConfigureDry();
    auto* headphone = Query<IHeadphoneVirtualizerControl>(IID_IHeadphoneVirtualizerControl);
    ASSERT_NE(headphone, nullptr);
    ASSERT_EQ(Open(kRate, 1), S_OK);
    host->LockEngine();
    ASSERT_EQ(headphone->EnableHeadphoneVirtualizer(1), S_OK);
    host->UnlockEngine();

    TestSource source;
    PlaySixChannels(source, 48000, [](ULONG c, ULONG i) {
        return c == 4 ? LONG(8000 * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate)) : 0;
    });
    for (ULONG t = 0; t < 100; ++t)
        Tick();
    const double near = Rms(Channel(0), 4800, 2400), far = Rms(Channel(1), 4800, 2400);
    EXPECT_GT(far, 50.0);
    EXPECT_GT(near, 2.0 * far);
    EXPECT_LT(near, 8000.0);

    host->LockEngine();
    ASSERT_EQ(headphone->EnableHeadphoneVirtualizer(0), S_OK);
    host->UnlockEngine();
    const size_t before = Channel(0).size();
    for (ULONG t = 0; t < 20; ++t)
        Tick();
    EXPECT_LT(Rms(Channel(1), before + 960, 960), 10.0);
    EXPECT_GT(Rms(Channel(0), before + 960, 960), 1000.0);
    headphone->Release();
    source.Reset();
    Close();
}

// Headphones with the time-domain virtualiser: the front left plays on the left ear at its own
// level with the room behind it, and the right ear hears only the room. A virtualiser that
// cannot be made leaves the switch off.
TEST_F(SpatialStages, VantorHeadphoneV2RendersARoomForHeadphones) {
    ConfigureDry();
    auto* v2 = Query<IVantorHeadphoneV2Control>(IID_IVantorHeadphoneV2Control);
    ASSERT_NE(v2, nullptr);
    ASSERT_EQ(Open(kRate, 1), S_OK);
    host->LockEngine();
    plat::FailNthPoolAllocation(kDspPoolTag, 1);
    EXPECT_EQ(v2->EnableVantorHeadphoneV2(1), E_OUTOFMEMORY);
    plat::ClearPoolFailures();
    EXPECT_EQ(Impl()->GetParameterBlock()->GetWord(DspParameterBlock::kVantorHeadphoneV2On), 0u);
    ASSERT_EQ(v2->EnableVantorHeadphoneV2(1), S_OK);
    host->UnlockEngine();

    TestSource source;
    PlaySixChannels(source, 48000, [](ULONG c, ULONG i) {
        return c == 0 ? LONG(8000 * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate)) : 0;
    });
    for (ULONG t = 0; t < 100; ++t)
        Tick();
    const double near = Rms(Channel(0), 4800, 2400), far = Rms(Channel(1), 4800, 2400);
    EXPECT_GT(near, 8000 / std::sqrt(2.0) * 0.9);
    EXPECT_GT(far, 10.0);
    EXPECT_LT(far, near * 0.5);
    v2->Release();
    source.Reset();
    Close();
}

// The room on headphones: twelve blocks of the dry pair, one cross-fade block, then the room;
// switched off, the plain down-mix comes back after a fade from the room's last samples. A
// front-left tone reaches both ears in the room, the far one weaker.
TEST_F(SpatialStages, RoomHandsOverAndRendersBothEars) {
    ConfigureDry();
    auto* sfx = Query<ISfxControl>(IID_ISfxControl);
    ASSERT_NE(sfx, nullptr);
    ASSERT_EQ(Open(kRate, 1), S_OK);
    host->LockEngine();
    ASSERT_EQ(sfx->SetSFXMode(1), S_OK);
    ASSERT_EQ(sfx->EnableSfx(1), S_OK);
    host->UnlockEngine();
    DspParameterBlock* words = Impl()->GetParameterBlock();
    EXPECT_EQ(words->GetWord(DspParameterBlock::kRoomCounter), 0u);

    TestSource source;
    PlaySixChannels(source, 48000, [](ULONG c, ULONG i) {
        return c == 0 ? LONG(8000 * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate)) : 0;
    });
    for (ULONG t = 0; t < 100; ++t)
        Tick();
    EXPECT_EQ(words->GetWord(DspParameterBlock::kRoomCounter), 13u);
    const std::vector<float> left = Channel(0), right = Channel(1);
    // The dry blocks: the front left alone on the left ear.
    EXPECT_LT(Rms(right, 256, 512), 10.0);
    EXPECT_GT(Rms(left, 256, 512), 1000.0);
    // The room: both ears, the near one louder.
    const double near = Rms(left, 4800, 2400), far = Rms(right, 4800, 2400);
    EXPECT_GT(far, 50.0);
    EXPECT_GT(near, far);

    host->LockEngine();
    ASSERT_EQ(sfx->EnableSfx(0), S_OK);
    host->UnlockEngine();
    const size_t before = left.size();
    for (ULONG t = 0; t < 20; ++t)
        Tick();
    EXPECT_LT(Rms(Channel(1), before + 960, 960), 10.0);
    EXPECT_GT(Rms(Channel(0), before + 960, 960), 1000.0);
    sfx->Release();
    source.Reset();
    Close();
}

}  // namespace
