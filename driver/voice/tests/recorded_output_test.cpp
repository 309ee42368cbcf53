// The outputs of the voice modules that run adaptive filters, bit for bit: the echo canceller,
// the array canceller with each beamformer, both beamformers alone and the two-microphone ENC at
// 16 kHz and in two-band mode, each on a generated scene of two seconds (far-end speech through
// an echo path, a talker near the microphones, noise from elsewhere, double talk). Each case
// hashes every output float: with the adaptive filters' plain loops against the value recorded
// before their lanes existed, and with the lanes (which sum in another order, fuse each product
// into its sum and share a pass between two samples; the ENC's filters also form their step's
// normaliser from a part known before the error) against the value recorded when they last
// changed, at every vector width; the two forms are also compared sample by sample. A faster path
// that changes one bit fails here, and the failure gives the new value. The transforms run on their
// 128-bit path, the one whose arithmetic does not depend on the processor or on the build's
// optimisation (the wider paths may fuse multiply-adds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "driver/voice/aec_array.h"
#include "driver/voice/broadside_beamformer.h"
#include "driver/voice/echo_canceller.h"
#include "driver/voice/enc_processor.h"
#include "driver/voice/endfire_beamformer.h"
#include "driver/voice/fir_lanes.h"
#include "driver/voice/testing/voice_test_support.h"
#include "driver/voice/voice_transforms.h"
#include "platform/dsp/ipp_fft.h"
#include "platform/testing/output_hash.h"

namespace {

constexpr ULONG kRate = 16000;
constexpr size_t kSamples = 2 * kRate;
constexpr float kFullScale = 32768.0f;

// Far-end speech, its echo at the first microphone (a second path at the second one), a near
// talker in the second half (heard 3 samples later at the second microphone) and far noise
// reaching the second microphone 2 samples later.
struct Scene {
    std::vector<float> far;
    std::vector<float> first;
    std::vector<float> second;
};

const Scene& TheScene() {
    static const Scene scene = [] {
        Scene s;
        s.far = voicetest::SyntheticSpeech(kSamples, kRate, 4000.0f, 3);
        const std::vector<float> echo1 =
            voicetest::Convolve(s.far, voicetest::EchoPath(80, 240, 0.5f, 46));
        const std::vector<float> echo2 =
            voicetest::Convolve(s.far, voicetest::EchoPath(96, 200, 0.4f, 47));
        const std::vector<float> talker = voicetest::SyntheticSpeech(kSamples, kRate, 1500.0f, 9);
        const std::vector<float> noise = voicetest::BrownishNoise(kSamples, 300.0f, 11);
        const std::vector<float> floor = voicetest::WhiteNoise(kSamples, 3.0f, 12);
        s.first.resize(kSamples);
        s.second.resize(kSamples);
        for (size_t i = 0; i < kSamples; ++i) {
            const float near = i >= kSamples / 2 ? talker[i] : 0.0f;
            const float nearLate = i >= kSamples / 2 + 3 ? talker[i - 3] : 0.0f;
            s.first[i] = echo1[i] + near + noise[i] + floor[i];
            s.second[i] = echo2[i] + nearLate + (i >= 2 ? noise[i - 2] : 0.0f);
        }
        return s;
    }();
    return scene;
}

uint64_t HashOf(const std::vector<float>& out) {
    ptest::CWordHash hash;
    hash.Add(out);
    return hash.value;
}

// A module and the inputs its block entry takes (output first), run in 16 ms blocks.
struct ModuleCase {
    const char* name;
    std::function<std::unique_ptr<CFrameProcessor>(CVoiceTransforms*)> make;
    // 0: reference and first microphone; 1: both microphones; 2: reference and both microphones.
    int inputs;
    uint64_t plain;  // the filters' plain loops, recorded before the lanes existed
    uint64_t lanes;  // the lanes with fused multiply-adds, the same at every vector width
};

std::vector<float> RunCase(const ModuleCase& c) {
    const Scene& s = TheScene();
    CVoiceTransforms transforms;
    const std::unique_ptr<CFrameProcessor> module = c.make(&transforms);
    EXPECT_TRUE(module->IsBuilt()) << c.name;
    std::vector<float> out(kSamples);
    for (size_t i = 0; i < kSamples; i += 256) {
        const float* far = s.far.data() + i;
        const float* first = s.first.data() + i;
        const float* second = s.second.data() + i;
        if (c.inputs == 0)
            module->ProcessBlock(256, out.data() + i, far, first, nullptr);
        else if (c.inputs == 1)
            module->ProcessBlock(256, out.data() + i, first, second, nullptr);
        else
            module->ProcessBlock(256, out.data() + i, far, first, second);
    }
    return out;
}

const ModuleCase kCases[] = {
    {"echo canceller",
     [](CVoiceTransforms* t) {
         return std::make_unique<CEchoCanceller>(t, 0, kRate, 32.0f, 16.0f, 32.0f, 0, kFullScale);
     },
     0, 12747160631198352196ull, 6301916722361396770ull},
    {"echo canceller, two bands",
     [](CVoiceTransforms* t) {
         return std::make_unique<CEchoCanceller>(t, 1, kRate, 32.0f, 16.0f, 32.0f, 1, kFullScale);
     },
     0, 11229981333135847112ull, 1178290341445706616ull},
    {"array canceller, end-fire",
     [](CVoiceTransforms* t) {
         return std::make_unique<CAecArray>(t, 1, 0, kRate, 32.0f, 16.0f, 32.0f, 21.0f, 0,
                                            kFullScale);
     },
     2, 10674928594034871925ull, 7390642609466318523ull},
    {"array canceller, broadside",
     [](CVoiceTransforms* t) {
         return std::make_unique<CAecArray>(t, 0, 0, kRate, 32.0f, 16.0f, 32.0f, 21.0f, 0,
                                            kFullScale);
     },
     2, 15599227068603933801ull, 5188908317375079363ull},
    {"end-fire beamformer",
     [](CVoiceTransforms* t) {
         return std::make_unique<CEndfireBeamformer>(t, kRate, 8.0f, 32.0f, 16.0f, 0, 21.0f,
                                                     kFullScale);
     },
     1, 18142922554289752160ull, 13576581041186688763ull},
    {"broadside beamformer",
     [](CVoiceTransforms* t) {
         return std::make_unique<CBroadsideBeamformer>(t, kRate, 6.0f, 32.0f, 16.0f, 0, kFullScale);
     },
     1, 1596223429341355698ull, 12624212570613963726ull},
    {"ENC",
     [](CVoiceTransforms* t) {
         auto enc = std::make_unique<CEncProcessor>(t, kRate, 32.0f, 16.0f, 0, kFullScale);
         enc->SetReferenceMode(1);
         return enc;
     },
     1, 14005945092321351122ull, 16035366818610041996ull},
    {"ENC, two bands, reference mode 0",
     [](CVoiceTransforms* t) {
         auto enc = std::make_unique<CEncProcessor>(t, kRate, 32.0f, 16.0f, 1, kFullScale);
         enc->SetReferenceMode(0);
         return enc;
     },
     1, 10051012739023752016ull, 7782550910784653169ull},
};

class RecordedOutputs : public testing::Test {
protected:
    void SetUp() override {
        voicetest::InstallLibraryHooks();
        previousWidth = plat::LimitFftVectorWidth(4);
    }
    void TearDown() override { plat::LimitFftVectorWidth(previousWidth); }
    size_t previousWidth = 0;
};

TEST_F(RecordedOutputs, PlainFilterLoopsGiveTheRecordedSamples) {
    const size_t previous = voice::LimitFirVectorWidth(1);
    for (const ModuleCase& c : kCases)
        EXPECT_EQ(HashOf(RunCase(c)), c.plain) << c.name;
    voice::LimitFirVectorWidth(previous);
}

TEST_F(RecordedOutputs, FilterLanesGiveTheirRecordedSamplesAtEveryWidth) {
    if (!voice::FirLanesFuse())
        GTEST_SKIP() << "the processor has no fused multiply-add; the lanes round otherwise";
    for (size_t width : {size_t(4), size_t(8), size_t(16)}) {
        const size_t previous = voice::LimitFirVectorWidth(width);
        if (voice::FirVectorWidth() == width) {
            for (const ModuleCase& c : kCases)
                EXPECT_EQ(HashOf(RunCase(c)), c.lanes) << c.name << ", width " << width;
        }
        voice::LimitFirVectorWidth(previous);
    }
}

TEST_F(RecordedOutputs, FilterLanesChangeTheOutputsOnlyByRounding) {
    // The lanes round the filters' sums differently; through the adaptation that difference
    // stays below one 16-bit step anywhere in two seconds, and its power is 80 dB below the
    // output's.
    for (const ModuleCase& c : kCases) {
        const size_t previous = voice::LimitFirVectorWidth(1);
        const std::vector<float> plain = RunCase(c);
        voice::LimitFirVectorWidth(previous);
        const std::vector<float> lanes = RunCase(c);
        double worst = 0.0;
        double differencePower = 0.0;
        double power = 0.0;
        for (size_t i = 0; i < plain.size(); ++i) {
            const double d = double(lanes[i]) - double(plain[i]);
            worst = std::max(worst, std::fabs(d));
            differencePower += d * d;
            power += double(plain[i]) * double(plain[i]);
        }
        EXPECT_LT(worst, 1.0) << c.name;
        EXPECT_LT(differencePower, power * 1e-8) << c.name;
    }
}

}  // namespace
