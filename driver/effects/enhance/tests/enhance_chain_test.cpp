// The stages where the engine runs them: the equaliser and smart volume in the render mixer's
// output chain (read into its ring), voice clarity and the enhancer on a stereo mixing bus
// with the bus's switch-in hand-over and switch-out fade. Each is switched through its control
// interface or the parameter-block words those interfaces write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "driver/effects/enhance/clarivex_enhancer.h"
#include "driver/effects/enhance/graphic_eq.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/effects/enhance/voice_clarity.h"
#include "driver/engine/context/feature_interfaces.h"
#include "driver/engine/graph/connection_module.h"
#include "driver/engine/graph/enhance_factories.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/testing/mix_voice_doubles.h"
#include "driver/engine/testing/render_mixer_fixture.h"

namespace {

using enhance_test::Db;
using enhance_test::Signal;
using enhance_test::Tone;
using enhance_test::ToneLevel;
using Words = DspParameterBlock;

constexpr ULONG kBlock = CRenderMixer::kBlock;

// The left channel of a 16-bit stereo ring.
Signal LeftOf(const std::vector<UCHAR>& ring) {
    const std::vector<double> samples = DecodeRing(ring, 0);
    Signal left;
    for (size_t i = 0; i < samples.size(); i += 2)
        left.push_back(static_cast<float>(samples[i]));
    return left;
}

class OutputChainTest : public RenderMixerFixture {
protected:
    template <typename Interface>
    Interface* Control(REFIID iid) {
        Interface* control = nullptr;
        EXPECT_EQ(engine->QueryInterface(iid, reinterpret_cast<PVOID*>(&control)), S_OK);
        if (control != nullptr)
            control->Release();  // the engine holds it
        return control;
    }

    // Renders the signal on the front pair through the mixer, block by block; the ring's left.
    Signal Render(CRenderMixer* mixer, const Signal& x, CTestMainBus* bus) {
        Signal out;
        for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) {
            std::copy(x.begin() + at, x.begin() + at + kBlock, bus->block[0].begin());
            std::copy(x.begin() + at, x.begin() + at + kBlock, bus->block[1].begin());
            const Signal left = LeftOf(ReadBlock(mixer, kBlock));
            out.insert(out.end(), left.begin(), left.end());
        }
        return out;
    }
};

// A producer that plays a stereo signal into the pairs it is handed, block after block.
class CSignalProducer : public CDspUnknown, public IDspNode {
public:
    CSignalProducer(Signal left, Signal right)
        : CDspUnknown(nullptr), m_left(std::move(left)), m_right(std::move(right)) {}
    DSP_DELEGATING_UNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        if (IsEqualGUID(iid, IID_IDspNode)) {
            *out = static_cast<IDspNode*>(this);
            NonDelegatingAddRef();
            return S_OK;
        }
        return CDspUnknown::NonDelegatingQueryInterface(iid, out);
    }
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override {
        DspReplaceReference(m_consumer, consumer);
        return 0;
    }
    NTSTATUS Process1(const DspBufferTriple& a, ULONG frames, LONG) override {
        for (ULONG i = 0; i < frames; ++i, ++m_at) {
            const size_t k = m_at % m_left.size();
            a.left[i] = (*a.filled != 0 ? a.left[i] : 0.0f) + m_left[k];
            a.right[i] = (*a.filled != 0 ? a.right[i] : 0.0f) + m_right[k];
        }
        *a.filled = 1;
        return 0;
    }
    void Start() { m_consumer->Start(); }

protected:
    ~CSignalProducer() override { ConnectOutput(nullptr); }

private:
    Signal m_left;
    Signal m_right;
    size_t m_at = 0;
    IDspNodeControl* m_consumer = nullptr;
};

class BusStageTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ConfigureLikeMiniport();
        ASSERT_EQ(engine->SetOutputFormat(4, 48000), S_OK);
    }
    void TearDown() override {
        for (CDspUnknown* object : held)
            object->NonDelegatingRelease();
        EngineFixture::TearDown();
    }
    DspParameterBlock* WordsOf() const { return Impl()->GetParameterBlock(); }

    // A stereo bus at 48 kHz playing the signal.
    CMixBus* MakeBus(const Signal& left, const Signal& right) {
        auto* bus = new CMixBus;
        EXPECT_EQ(bus->Init(Impl(), 48000, 2, 0, CMixBus::kStereo), 0);
        auto* consumer = new CTestBusConsumer;
        bus->ConnectOutput(consumer);
        auto* producer = new CSignalProducer(left, right);
        producer->NonDelegatingAddRef();
        EXPECT_EQ(bus->ConnectToGroup(producer, 48000, CConnectionModule::kVoice,
                                      CConnectionModule::kWide),
                  0);
        held.insert(held.begin(), producer);
        held.push_back(bus);
        producer->Start();
        return bus;
    }
    // One pass of the bus as the tick runs it; the pair it leaves.
    static std::vector<Signal> Pass(CMixBus* bus) {
        bus->Run(CMixBus::kPassFeeding, kBlock);
        CRateGroupModule* home = bus->GetModule(48000, 0);
        return {Signal(home->Left(), home->Left() + kBlock),
                Signal(home->Right(), home->Right() + kBlock)};
    }

    // What a bus without the stages leaves in its first passes: the dry signal. Recorded while
    // every stage is off, since the switches are the engine's, not one bus's.
    std::vector<std::vector<Signal>> DryPasses(const Signal& left, const Signal& right, int count) {
        CMixBus* bus = MakeBus(left, right);
        std::vector<std::vector<Signal>> passes;
        for (int k = 0; k < count; ++k)
            passes.push_back(Pass(bus));
        return passes;
    }

    std::vector<CDspUnknown*> held;
};

}  // namespace

TEST_F(OutputChainTest, EqualiserSwitchedThroughItsInterface) {
    IEqControl* eq = Control<IEqControl>(IID_IEqControl);
    ASSERT_NE(eq, nullptr);
    CRenderMixer* mixer = MakeMixer(4, 48000);
    CRenderMixer* reference = MakeMixer(4, 48000);  // never equalised
    ASSERT_NE(mixer->GetEqualiser(), nullptr);
    const double hertz = 1000.0;
    const Signal x = Tone(hertz, 48000, 200 * kBlock, 3000.0);
    CTestMainBus* mixerBus = buses[0];
    CTestMainBus* referenceBus = buses[1];

    // +9 dB on band 5 of every channel: the tone near the band's centre comes out louder by
    // what the band's resonator gives there.
    ASSERT_EQ(eq->EnableEq(1), S_OK);
    ASSERT_EQ(eq->SetBandGain(5, 9 * 65536), S_OK);
    const Signal wet = Render(mixer, x, mixerBus);
    const double gain = ToneLevel(wet, hertz, 48000, wet.size() / 2, wet.size() / 2) / 3000.0;
    // The interface applies the gains less their mean: every band of the row takes part.
    const float* a = CGraphicEq::Coefficients(1, 0);
    const float* b = CGraphicEq::Coefficients(1, 1);
    const float* c = CGraphicEq::Coefficients(1, 2);
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hertz / 48000), z2 = z1 * z1;
    std::complex<double> response = 1.0;
    for (ULONG k = 0; k < 10; ++k) {
        const double applied = Words()->GetLong(Words::kEqApplied + k) / 65536.0;
        const std::complex<double> band =
            (1.0 - z2) / (1.0 + static_cast<double>(a[k]) * z1 + static_cast<double>(b[k]) * z2);
        response += (std::pow(10.0, applied / 20) - 1.0) * static_cast<double>(c[k]) * band;
    }
    const double designed = std::abs(response);
    EXPECT_NEAR(Db(gain), Db(designed), 0.1);
    EXPECT_GT(Db(gain), 4.0);

    // Off again: the ring is bit for bit what a mixer that never equalised writes.
    ASSERT_EQ(eq->EnableEq(0), S_OK);
    const Signal tail(x.begin(), x.begin() + 20 * kBlock);
    EXPECT_EQ(Render(mixer, tail, mixerBus), Render(reference, tail, referenceBus));
}

TEST_F(OutputChainTest, SmartVolumeLevelsAndSwitchesBackToPassThrough) {
    CRenderMixer* mixer = MakeMixer(4, 48000);
    ASSERT_NE(mixer->GetSmartVolume(), nullptr);
    CTestMainBus* bus = buses[0];
    const Signal quiet = Tone(1000.0, 48000, 40 * kBlock, 500.0);
    Signal rounded(quiet.size());
    for (size_t i = 0; i < quiet.size(); ++i)
        rounded[i] = std::nearbyint(quiet[i]);
    // Ceiling only, unity trims, below the ceiling: untouched.
    EXPECT_EQ(Render(mixer, quiet, bus), rounded);
    // Levelling on (what ISmartVolumeControl::SetSmartVolume hands the open mixer): a quiet
    // tone is raised within the two settling blocks, as far as the ceiling and +18 dB allow.
    mixer->SetSmartVolumeParams(1);
    const Signal levelled = Render(mixer, quiet, bus);
    const double raised = ToneLevel(levelled, 1000.0, 48000, 4 * kBlock, 30 * kBlock) / 500.0;
    EXPECT_GT(Db(raised), 10.0);
    EXPECT_LT(Db(raised), 18.1);
    EXPECT_NEAR(Words()->GetFloat(Words::kEnhancementState0), raised, raised * 0.01);
    // Off: the gain ramps back within a block, then the tone passes untouched.
    mixer->SetSmartVolumeParams(0);
    Render(mixer, Signal(quiet.begin(), quiet.begin() + kBlock), bus);
    EXPECT_EQ(Render(mixer, quiet, bus), rounded);
}

TEST_F(OutputChainTest, FailedStagesLeaveTheMixerPlayingDry) {
    // Every allocation of the equaliser's and the smart volume's creation, failed in turn (the
    // test's bus, the mixer and its work block come first): the stage that cannot be made is
    // left out, and the chain renders the dry signal.
    Words()->PutWord(Words::kEqOn, 1);
    Words()->PutWord(Words::kLevelMetersOn, 1);
    const Signal x = enhance_test::WhiteNoise(8 * kBlock, 3000.0, 5);
    Signal rounded(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        rounded[i] = std::nearbyint(x[i]);
    for (ULONG nth = 4; nth <= 9; ++nth) {
        CRenderMixer* mixer = nullptr;
        {
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(kDspPoolTag, nth);
            mixer = MakeMixer(4, 48000);
        }
        ASSERT_NE(mixer, nullptr) << nth;
        EXPECT_EQ(Render(mixer, x, buses.back()), rounded) << nth;
        DropMixers();
    }
}

TEST_F(BusStageTest, StagesHandOverOnTheStereoBus) {
    // For each stage: four dry passes, one cross-fade from dry to the stage's own output, then
    // the stage alone; switched off, one fade from the extrapolated sample, then bit for bit
    // the bus without the stage.
    struct Case {
        const char* name;
        ULONG enableWord;
        ULONG levelWord;
        LONG level;
    };
    const Case cases[] = {{"voice clarity", Words::kVoiceClarityOn, Words::kVoiceClarityLevel, 7},
                          {"enhancer", Words::kClarivexOn, Words::kClarivexLevel, 7}};
    const Signal speech = enhance_test::SynthesisedSpeech(48000, 0.5, 6000.0, 1);
    Signal right = speech;
    const Signal ambience = enhance_test::WhiteNoise(speech.size(), 300.0, 2);
    for (size_t i = 0; i < right.size(); ++i)
        right[i] += ambience[i];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<Signal>> dryPasses = DryPasses(speech, right, 15);
        CMixBus* bus = MakeBus(speech, right);
        for (int k = 0; k < 3; ++k)
            Pass(bus);
        // The stage the bus makes, and one of our own fed the same passes.
        WordsOf()->PutWord(c.levelWord, static_cast<ULONG>(c.level));
        WordsOf()->PutWord(c.enableWord, 1);
        IVoiceClarity* clarity = nullptr;
        IClarivexEnhancer* enhancer = nullptr;
        if (c.enableWord == Words::kVoiceClarityOn) {
            CreateVoiceClarity(48000, 2, &clarity);
            ASSERT_NE(clarity, nullptr);
            clarity->SetLevel(c.level);
            clarity->SetSecondLevel(0);
        } else {
            CreateClarivexEnhancer(48000, 2, &enhancer);
            ASSERT_NE(enhancer, nullptr);
            enhancer->SetLevel(c.level);
        }
        std::vector<Signal> last;
        for (int k = 0; k < 12; ++k) {
            if (k == 10)
                WordsOf()->PutWord(c.enableWord, 0);
            const std::vector<Signal> out = Pass(bus);
            const std::vector<Signal>& dry = dryPasses[static_cast<size_t>(k + 3)];
            std::vector<Signal> wet = dry;
            float* p[2] = {wet[0].data(), wet[1].data()};
            if (k < 10) {
                if (clarity != nullptr)
                    clarity->Process(p, 2, p, 2, kBlock);
                else
                    enhancer->Process(p, 2, p, 2, kBlock);
            }
            for (size_t ch = 0; ch < 2; ++ch) {
                for (ULONG i = 0; i < kBlock; ++i) {
                    const float t = static_cast<float>(i) / kBlock;
                    float expected;
                    if (k < 4 || k > 10) {
                        expected = dry[ch][i];
                    } else if (k == 4) {
                        expected = (1.0f - t) * dry[ch][i] + t * wet[ch][i];
                    } else if (k < 10) {
                        expected = wet[ch][i];
                    } else {
                        const float hold = 2.0f * last[ch][kBlock - 1] - last[ch][kBlock - 2];
                        expected = t * dry[ch][i] + (1.0f - t) * hold;
                    }
                    ASSERT_FLOAT_EQ(out[ch][i], expected)
                        << "pass " << k << " ch " << ch << " " << i;
                }
            }
            last = out;
        }
        if (clarity != nullptr)
            clarity->Destroy();
        if (enhancer != nullptr)
            enhancer->Destroy();
    }
}

TEST_F(BusStageTest, AStageThatCannotBeMadeLeavesTheBusDry) {
    const Signal left = Tone(700.0, 48000, 4800, 4000.0), right = Tone(900.0, 48000, 4800, 4000.0);
    for (ULONG word : {Words::kVoiceClarityOn, Words::kClarivexOn}) {
        // How many allocations the stage's creation makes: the first failure that still gives a
        // stage is one past the last.
        ULONG allocations = 0;
        for (ULONG nth = 1; allocations == 0 && nth < 1000; ++nth) {
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(kDspPoolTag, nth);
            if (word == Words::kVoiceClarityOn) {
                IVoiceClarity* made = nullptr;
                CreateVoiceClarity(48000, 2, &made);
                if (made != nullptr) {
                    made->Destroy();
                    allocations = nth - 1;
                }
            } else {
                IClarivexEnhancer* made = nullptr;
                CreateClarivexEnhancer(48000, 2, &made);
                if (made != nullptr) {
                    made->Destroy();
                    allocations = nth - 1;
                }
            }
        }
        ASSERT_GT(allocations, 20u);
        // Each of them failed in the switching-on pass, where the bus makes the stage first.
        for (ULONG nth = 1; nth <= allocations; ++nth) {
            const std::vector<Signal> dry = DryPasses(left, right, 1)[0];
            CMixBus* bus = MakeBus(left, right);
            WordsOf()->PutWord(word, 1);
            std::vector<Signal> out;
            {
                plat::ScopedPoolFailures failures;
                plat::FailNthPoolAllocation(kDspPoolTag, nth);
                out = Pass(bus);
            }
            WordsOf()->PutWord(word, 0);
            ASSERT_EQ(out, dry) << word << " " << nth;
        }
    }
}
