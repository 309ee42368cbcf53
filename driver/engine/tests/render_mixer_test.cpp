#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/render_mixer.h"
#include "driver/engine/tests/engine_fixture.h"

namespace {

// A mixer on an unopened engine's bus, for its output conversion and ring writing.
class RenderMixerTest : public EngineFixture {
protected:
    CRenderMixer* Make(ULONG code, ULONG internalRate, ULONG outputRate, ULONG sampleFormat, ULONG inputs = 8) {
        engine->SetOutputSampleFormat(sampleFormat);
        engine->SetOutputFormat(code, outputRate);
        bus = new CMixBus;
        EXPECT_EQ(bus->Init(Impl(), internalRate, inputs, 0, CMixBus::kMain), 0);
        auto* mixer = new CRenderMixer;
        EXPECT_EQ(mixer->Init(Impl(), bus, code, internalRate, outputRate, inputs), S_OK);
        return mixer;
    }
    void TearDown() override {
        if (bus != nullptr) bus->NonDelegatingRelease();  // releases the mixer too
        EngineFixture::TearDown();
    }
    CMixBus* bus = nullptr;
};

TEST_F(RenderMixerTest, SampleConversionsRoundAndSaturate) {
    struct Case { ULONG format; float x; std::vector<UCHAR> bytes; };
    const Case cases[] = {
        {0, 1.5f, {0x02, 0x00}},         {0, -1.5f, {0xFE, 0xFF}},        {0, 40000.0f, {0xFF, 0x7F}},
        {0, -40000.0f, {0x00, 0x80}},    {0, 0.49f, {0x00, 0x00}},        {1, 0.5f, {0x80, 0x00, 0x00}},
        {1, -1.0f, {0x00, 0xFF, 0xFF}},  {1, 40000.0f, {0xFF, 0xFF, 0x7F}}, {2, 0.5f, {0x00, 0x80, 0x00, 0x00}},
        {3, -1.0f, {0x00, 0xFF, 0xFF, 0xFF}}, {5, 16384.0f, {0x00, 0x00, 0x00, 0x3F}},
        {5, -40000.0f, {0x00, 0x00, 0x80, 0xBF}},
    };
    for (const auto& c : cases) {
        CRenderMixer* mixer = Make(4, 48000, 48000, c.format);
        mixer->OutputBuffer(0)[0] = c.x;
        mixer->OutputBuffer(1)[0] = 0.0f;
        std::vector<UCHAR> out(2 * c.bytes.size(), 0xAA);
        mixer->WriteFrames(0, 1, out.data());
        EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + c.bytes.size()), c.bytes)
            << "format " << c.format << " x " << c.x;
        bus->NonDelegatingRelease();
        bus = nullptr;
    }
}

TEST_F(RenderMixerTest, OutputMapsFollowTheOutputCount) {
    struct Case { ULONG code; std::vector<ULONG> map; };
    const Case cases[] = {{6, {0, 1, 4, 5, 2, 3}}, {3, {0, 1, 2, 3}}, {4, {0, 1}}, {7, {0, 1, 4, 5, 2, 3, 6, 7}}};
    for (const auto& c : cases) {
        CRenderMixer* mixer = Make(c.code, 48000, 48000, 0);
        EXPECT_EQ(std::vector<ULONG>(mixer->GetOutputMap(), mixer->GetOutputMap() + c.map.size()), c.map) << c.code;
        USHORT meters[8];
        EXPECT_EQ(mixer->GetPeakMeters(meters, c.map.size() + 1), E_INVALIDARG);
        EXPECT_EQ(mixer->GetPeakMeters(meters, c.map.size()), S_OK);
        bus->NonDelegatingRelease();
        bus = nullptr;
    }
}

TEST_F(RenderMixerTest, BlocksSplitOnFrameBoundariesAtTheRingEnd) {
    CRenderMixer* mixer = Make(4, 48000, 48000, 0, 8);
    ASSERT_EQ(bus->Start(), STATUS_UNSUCCESSFUL);  // no consumer behind the mixer yet
    bus->Run(5, 128);
    bus->Run(8, 128);
    const ULONG bpf = mixer->GetBytesPerFrame();
    ASSERT_EQ(bpf, 4u);
    // A ring of 200 frames written at frame 100: 100 frames to the end, 28 from the start.
    std::vector<UCHAR> ring(200 * bpf, 0xAA);
    ULONG offset = 100 * bpf;
    ASSERT_EQ(mixer->Read(ring.data(), static_cast<ULONG>(ring.size()), &offset), 0);
    EXPECT_EQ(offset, 28 * bpf);
    for (ULONG i = 0; i < 28 * bpf; ++i) ASSERT_EQ(ring[i], 0) << i;
    for (ULONG i = 28 * bpf; i < 100 * bpf; ++i) ASSERT_EQ(ring[i], 0xAA) << i;
    // A block that ends exactly at the ring's end leaves the offset at 0.
    offset = 72 * bpf;
    ASSERT_EQ(mixer->Read(ring.data(), static_cast<ULONG>(ring.size()), &offset), 0);
    EXPECT_EQ(offset, 0u);
    // A ring smaller than a block is never written past.
    std::vector<UCHAR> small(50 * bpf + 8, 0xAA);
    offset = 0;
    ASSERT_EQ(mixer->Read(small.data(), 50 * bpf, &offset), 0);
    EXPECT_EQ(small[50 * bpf], 0xAA);
}

TEST_F(RenderMixerTest, TwiceInterpolatorPassesEveryOtherSampleSeventeenLate) {
    CRenderMixer* mixer = Make(4, 48000, 96000, 0);
    float* x = mixer->WorkingChannel(0);
    for (int i = 0; i < 128; ++i) x[i] = static_cast<float>(i + 1);
    mixer->Interpolate2x();
    const float* out = mixer->OutputBuffer(0);
    for (int i = 17; i < 128; ++i) EXPECT_EQ(out[2 * i + 1], x[i - 17]) << i;
    for (int i = 0; i < 17; ++i) EXPECT_EQ(out[2 * i + 1], 0.0f) << i;  // history starts silent
    // A constant comes out at (almost exactly) the same level on the computed samples.
    for (int i = 0; i < 128; ++i) x[i] = 1000.0f;
    mixer->Interpolate2x();
    mixer->Interpolate2x();
    for (int i = 0; i < 128; ++i) EXPECT_NEAR(out[2 * i], 1000.0f, 0.01f) << i;
}

TEST_F(RenderMixerTest, OutputRatesWithoutTheirConverterStageAreRefused) {
    for (ULONG rate : {192000u, 176400u, 8000u}) {
        auto* busOnly = new CMixBus;
        ASSERT_EQ(busOnly->Init(Impl(), 48000, 8, 0, CMixBus::kMain), 0);
        auto* mixer = new CRenderMixer;
        EXPECT_EQ(mixer->Init(Impl(), busOnly, 4, rate == 176400 ? 44100 : 48000, rate, 8), STATUS_NOT_IMPLEMENTED);
        mixer->DestroyUnconnected();
        busOnly->NonDelegatingRelease();
    }
}

}  // namespace
