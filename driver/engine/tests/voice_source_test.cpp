#include <gtest/gtest.h>

#include <vector>

#include "driver/engine/context/voice_source.h"

namespace {

// A consumer that only records whether the voice source switched it on.
class ConsumerDouble : public IDspNodeControl {
public:
    HRESULT QueryInterface(REFIID, PVOID*) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    NTSTATUS Start() override {
        active = true;
        return 0;
    }
    NTSTATUS Stop() override {
        active = false;
        return 0;
    }
    ULONG references = 0;
    bool active = false;
};

// A send voice of a 44.1 kHz sound (blocks of 128 frames) fed with a constant signal.
class VoiceSourceTest : public ::testing::Test {
protected:
    static constexpr ULONG kBlock = 128;

    void SetUp() override {
        voice = new CVoiceSource;
        voice->Reset();
        ASSERT_EQ(voice->Init(44100, kBlock, CVoiceSource::kMono), 1u);
        voice->ConnectOutput(&consumer);
        voice->Start();
    }
    void TearDown() override {
        voice->Release();
        EXPECT_EQ(consumer.references, 0u);
    }

    void RenderConstant(float value) {
        std::vector<float> signal(kBlock, value);
        voice->Render(signal.data(), signal.data(), kBlock);
    }

    struct Pair {
        std::vector<float> left = std::vector<float>(kBlock, 0.0f);
        std::vector<float> right = std::vector<float>(kBlock, 0.0f);
        ULONG filled = 0;
        DspBufferTriple Triple() { return {left.data(), right.data(), &filled}; }
    };

    CVoiceSource* voice = nullptr;
    ConsumerDouble consumer;
};

TEST_F(VoiceSourceTest, TwoOutputGainsFollowLevelVolumesAndSide) {
    const struct {
        float level;
        ULONG v0, v1;
        float x;
        float g0, g1;
    } cases[] = {
        {0.5f, 65535, 65535, 1.0f, 0.0f, 1.0f},
        {0.5f, 65535, 65535, -1.0f, 1.0f, 0.0f},
        {1.0f, 65535, 0, 0.0f, 1.0f, 0.0f},
        {3.0f, 65535, 65535, 0.0f, 1.0f, 1.0f},  // the level is limited to 1
    };
    for (const auto& c : cases) {
        const float direction[3] = {c.x, 0.0f, 0.0f};
        voice->SetChannelVolumes(c.v0, c.v1);
        voice->SetLevelAndDirection(c.level, direction);
        voice->ComputeGains2();
        EXPECT_NEAR(voice->GetGains()[0], c.g0, 1e-6) << c.level << " " << c.x;
        EXPECT_NEAR(voice->GetGains()[1], c.g1, 1e-6) << c.level << " " << c.x;
    }
    // Straight ahead, the front pair gets more than the surround pair.
    const float ahead[3] = {0.0f, 0.0f, 1.0f};
    voice->SetLevelAndDirection(1.0f, ahead);
    voice->ComputeGains4();
    EXPECT_NEAR(voice->GetGains()[0], 1.707f * 0.333f, 1e-6);
    EXPECT_NEAR(voice->GetGains()[3], 0.293f * 0.333f, 1e-6);
}

TEST_F(VoiceSourceTest, MixesCrossFadeToNewGainsThenHoldThem) {
    const float right[3] = {1.0f, 0.0f, 0.0f};
    voice->SetChannelVolumes(65535, 65535);
    voice->SetLevelAndDirection(0.5f, right);
    RenderConstant(100.0f);
    Pair pair;
    ASSERT_EQ(voice->Process1(pair.Triple(), kBlock, 0), 0);
    EXPECT_EQ(pair.filled, 1u);
    // Old gains 0 fade out, new ones (0 left, 1.0 right) fade in across the block.
    for (ULONG i : {0u, 64u, 127u}) {
        EXPECT_NEAR(pair.left[i], 0.0f, 1e-4) << i;
        EXPECT_NEAR(pair.right[i], 100.0f * i / kBlock, 1e-3) << i;
    }
    RenderConstant(100.0f);
    Pair next;
    voice->Process1(next.Triple(), kBlock, 0);
    EXPECT_NEAR(next.right[0], 100.0f, 1e-3);
    EXPECT_NEAR(next.right[127], 100.0f, 1e-3);

    // A fade out and a fade in with the same gain sum to the plain gain.
    std::vector<float> out(kBlock, 0.0f), plain(kBlock, 0.0f);
    voice->MixChannel(1, out.data(), 1, kBlock, 0);
    voice->MixChannel(2, out.data(), 1, kBlock, 1);
    voice->MixChannel(0, plain.data(), 1, kBlock, 0);
    for (ULONG i = 0; i < kBlock; ++i)
        EXPECT_NEAR(out[i], plain[i], 1e-3) << i;
}

TEST_F(VoiceSourceTest, MixesOnlyWhatWasRenderedWhileRunningInThePlainPass) {
    const float ahead[3] = {0.0f, 0.0f, 1.0f};
    voice->SetChannelVolumes(65535, 65535);
    voice->SetLevelAndDirection(1.0f, ahead);
    Pair pair;
    pair.left.assign(kBlock, 7.0f);
    voice->Process1(pair.Triple(), kBlock, 0);
    EXPECT_EQ(pair.filled, 0u) << "nothing rendered since the last mix";
    EXPECT_EQ(pair.left[5], 7.0f);

    RenderConstant(1.0f);
    voice->Process1(pair.Triple(), kBlock, 1);
    EXPECT_EQ(pair.filled, 0u) << "the 3D pass is not the send's";
    voice->Stop();
    EXPECT_FALSE(consumer.active);
    voice->Process1(pair.Triple(), kBlock, 0);
    EXPECT_EQ(pair.filled, 0u) << "stopped";
    voice->Start();
    EXPECT_TRUE(consumer.active);
    voice->Process1(pair.Triple(), kBlock, 0);
    EXPECT_EQ(pair.filled, 1u);
    EXPECT_EQ(voice->GetFlags() & CVoiceSource::kRendered, 0u);
}

TEST_F(VoiceSourceTest, SwitchingFromTwoToFourOutputsCrossFadesAndSilenceKeepsFilledPairs) {
    const float ahead[3] = {0.0f, 0.0f, 1.0f};
    voice->SetChannelVolumes(65535, 65535);
    voice->SetLevelAndDirection(1.0f, ahead);
    RenderConstant(10.0f);
    Pair two;
    voice->Process1(two.Triple(), kBlock, 0);
    RenderConstant(10.0f);
    Pair front, back;
    voice->Process2(front.Triple(), back.Triple(), kBlock, 0);
    // From the two-output gain (1.0 on the left) to the four-output one across the block.
    EXPECT_NEAR(front.left[0], 10.0f, 1e-4);
    EXPECT_NEAR(front.left[127], 10.0f / 128 + 10.0f * 1.707f * 0.333f * 127 / 128, 1e-3);
    EXPECT_NEAR(back.left[0], 0.0f, 1e-4);
    EXPECT_NE(voice->GetFlags() & CVoiceSource::kLastMixFour, 0u);

    // Level 0: an empty pair becomes silence, a pair that holds signal is left as it is.
    voice->SetLevelAndDirection(0.0f, ahead);
    RenderConstant(10.0f);
    voice->Process2(front.Triple(), back.Triple(), kBlock, 0);  // fades to the new gains
    RenderConstant(10.0f);
    Pair empty;
    empty.left.assign(kBlock, 3.0f);
    Pair held;
    held.left.assign(kBlock, 5.0f);
    held.filled = 1;
    voice->Process2(empty.Triple(), held.Triple(), kBlock, 0);
    EXPECT_EQ(empty.left[9], 0.0f);
    EXPECT_EQ(empty.filled, 1u);
    EXPECT_EQ(held.left[9], 5.0f);
    EXPECT_EQ(held.filled, 1u);
}

TEST_F(VoiceSourceTest, RenderKeepsTheSendBeforeFilteringTheDryPathInPlace) {
    voice->SetDirectFilter(-20000, 5000.0f);  // no highs at all: silence on the dry path
    std::vector<float> signal(kBlock, 2.0f);
    voice->Render(signal.data(), signal.data(), kBlock);
    EXPECT_EQ(signal[10], 0.0f);
    EXPECT_NEAR(voice->GetSendBuffer()[10], 2.0f, 1e-6);

    // A send filter past the end of the range is silence, not a value held for ever.
    voice->SetSendFilter(-10010, 5000.0f);
    EXPECT_EQ(voice->GetSendFilter().design.mode, OnePoleFilter::kSilent);

    // Interleaved stereo sends the average of the two sides.
    CVoiceSource* stereo = new CVoiceSource;
    stereo->Reset();
    ASSERT_EQ(stereo->Init(22050, 64, CVoiceSource::kStereo), 1u);
    std::vector<float> frames = {1.0f, 3.0f, -2.0f, 4.0f};
    stereo->Render(frames.data(), frames.data(), 2);
    EXPECT_NEAR(stereo->GetSendBuffer()[0], 2.0f, 1e-6);
    EXPECT_NEAR(stereo->GetSendBuffer()[1], 1.0f, 1e-6);
    EXPECT_NEAR(frames[1], 3.0f, 1e-6);
    stereo->Release();
}

TEST_F(VoiceSourceTest, AMixLongerThanTheBlockReadsNoFurtherThanTheSendBuffer) {
    const float ahead[3] = {0.0f, 0.0f, 1.0f};
    voice->SetChannelVolumes(65535, 65535);
    voice->SetLevelAndDirection(1.0f, ahead);
    RenderConstant(1.0f);
    std::vector<float> left(2 * kBlock, 9.0f), right(2 * kBlock, 9.0f);
    ASSERT_EQ(voice->ReadStereo(left.data(), right.data(), 2 * kBlock), 0);
    EXPECT_EQ(left[kBlock + 5], 0.0f);
    EXPECT_EQ(right[2 * kBlock - 1], 0.0f);
}

}  // namespace
