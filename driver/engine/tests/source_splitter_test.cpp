/*
 * Drives a CSourceSplitter between a data source double and its voices, either recording doubles
 * or real ones on mix buses, and checks what it reads, scales, delays and passes on. The splitter
 * is the source's sink and at the same time the voices' data source: voices attach through
 * DataSource()->SetSink, and commands given to Control() reach the attached ones. Samples leave by
 * ReadStereo for the front pair and ReadData for the rest, both fed from one block taken from the
 * source. The levels depend on words in the engine's parameter block, which the tests set before
 * they make a splitter. The source keeps its splitter alive, and the fixture keeps the source
 * until TearDown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/source_splitter.h"
#include "driver/engine/testing/engine_fixture.h"
#include "driver/engine/testing/mix_voice_doubles.h"

namespace {

// A voice double: records what the splitter passes on.
class CTestVoiceControl : public CDspUnknown, public IDspVolumeControl {
public:
    CTestVoiceControl() : CDspUnknown(nullptr) {}
    DSP_DELEGATING_UNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        // Answering this interface is what makes the double a voice to the splitter; an object
        // without it is turned away with E_NOINTERFACE. The cast matters because out is untyped:
        // it has to carry the address of the IDspVolumeControl base, not that of the whole object.
        if (IsEqualGUID(iid, IID_IDspSoundBuffer)) {
            *out = static_cast<IDspVolumeControl*>(this);
            // The reference belongs to the caller, so an attached voice counts one more than the
            // test's own.
            NonDelegatingAddRef();
            return S_OK;
        }
        return CDspUnknown::NonDelegatingQueryInterface(iid, out);
    }
    NTSTATUS Start() override { return Record("start"); }
    NTSTATUS Stop() override { return Record("stop"); }
    NTSTATUS SetParameterPair(const ULONG* pair) override {
        return Record("pair " + std::to_string(pair[0]) + " " + std::to_string(pair[1]));
    }
    NTSTATUS SetChannelVolume(LONG channel, ULONG volume) override {
        return Record("volume " + std::to_string(channel) + " " + std::to_string(volume));
    }
    // One text entry per call, in order of arrival, so a whole sequence can be compared at once.
    std::vector<std::string> calls;

private:
    // Returns 0 whatever the call, so the splitter sees success from its voices.
    NTSTATUS Record(std::string call) {
        calls.push_back(std::move(call));
        return 0;
    }
};

// Gives the tests a configured engine, its parameter block and a list of objects to release at the
// end.
class SourceSplitterTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ConfigureLikeMiniport();
        ASSERT_EQ(engine->SetOutputFormat(7, 48000), S_OK);
        parameters = Impl()->GetParameterBlock();
        // With the environment on, the front pair keeps its full level even when upmixed, so the
        // tests start with it off; the level test sets the word itself for each case.
        parameters->PutWord(DspParameterBlock::kEnvironmentOn, 0);
    }
    void TearDown() override {
        // Released in list order and before the engine is torn down, since the buses among them
        // were initialised on it.
        for (CDspUnknown* object : held)
            object->NonDelegatingRelease();
        EngineFixture::TearDown();
    }
    // A source of channels work channels, each a constant 100 x (c + 1), unless a signal is set.
    CTestBufferDataSource* MakeSource(ULONG channels) {
        auto* source = new CTestBufferDataSource(channels);
        source->NonDelegatingAddRef();
        for (ULONG c = 0; c < channels; ++c)
            source->constant[c] = 100.0f * (c + 1);
        // The list owns the reference taken above; the pointer returned is only borrowed and stays
        // good until TearDown.
        held.push_back(source);
        return source;
    }
    // A splitter registered with a fresh source; the source holds it, as a sound source holds
    // its voice.
    CSourceSplitter* MakeSplitter(CTestBufferDataSource* source, ULONG rate, ULONG channels,
                                  ULONG bits, ULONG code) {
        auto* splitter = new CSourceSplitter(parameters, nullptr);
        // This reference keeps the splitter alive while Init runs. After a successful Init the
        // source holds its own, so the release leaves the source as the owner. After a refused
        // Init the release is the last one and destroys the splitter, hence the null result. A
        // returned pointer is good only while the source keeps its sink.
        splitter->NonDelegatingAddRef();
        const ULONG result = splitter->Init(source, rate, channels, bits, code);
        splitter->NonDelegatingRelease();
        return result == 1 ? splitter : nullptr;
    }
    DspParameterBlock* parameters = nullptr;
    std::vector<CDspUnknown*> held;
};

// Channel buffers as the multichannel voice hands them.
struct Channels {
    Channels() {
        for (int c = 0; c < 8; ++c) {
            // The value -7 marks samples nobody wrote, which tells an untouched channel from one
            // filled with silence.
            buffers[c].assign(512, -7.0f);
            // The table points into this object's own vectors, so a Channels is used in place and
            // not copied.
            table[c] = buffers[c].data();
        }
    }
    std::vector<float> buffers[8];
    float* table[8];
};

// The delay is 5 ms in whole samples, rounded down: 44100 x 5 / 1000 = 220.5 gives 220, and 192000
// gives 960. The block is 256 samples up to 48 kHz and doubles with the rate, to 512 at 96 kHz and
// 1024 at 192 kHz.
TEST_F(SourceSplitterTest, InitTakesTwoOrFourByteSamplesAndSizesTheDelay) {
    struct Case {
        ULONG rate;
        ULONG channels;
        ULONG bits;
        ULONG result;
        ULONG delay;
        ULONG block;
    };
    // The refused rows each break one condition: 24 or 8 bits, one or nine channels, a rate of
    // zero. Their delay and block are placeholders and are not compared.
    const Case cases[] = {
        {44100, 8, 32, 1, 220, 256},   {48000, 6, 16, 1, 240, 256}, {96000, 8, 32, 1, 480, 512},
        {192000, 2, 32, 1, 960, 1024}, {48000, 8, 24, 0, 0, 0},     {48000, 8, 8, 0, 0, 0},
        {48000, 1, 32, 0, 0, 0},       {48000, 9, 32, 0, 0, 0},     {0, 8, 32, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The source has eight channels in every row, so the outcome depends on the arguments
        // given to Init.
        CTestBufferDataSource* source = MakeSource(8);
        CSourceSplitter* splitter = MakeSplitter(source, c.rate, c.channels, c.bits, 7);
        EXPECT_EQ(splitter != nullptr ? 1u : 0u, c.result)
            << c.rate << " " << c.channels << " " << c.bits;
        if (splitter == nullptr) {
            // A refused splitter must not stay registered, or the source would hold a sink that
            // never became usable.
            EXPECT_EQ(source->Sink(), nullptr);
            continue;
        }
        EXPECT_EQ(source->Sink(), static_cast<IUnknown*>(splitter->Control()));
        EXPECT_EQ(splitter->GetDelay(), c.delay);
        EXPECT_EQ(splitter->GetBlock(), c.block);
    }
}

TEST_F(SourceSplitterTest, AnswersItsTablesAndKeepsTwoVoices) {
    CTestBufferDataSource* source = MakeSource(8);
    CSourceSplitter* splitter = MakeSplitter(source, 48000, 8, 32, 7);
    ASSERT_NE(splitter, nullptr);
    struct Case {
        const GUID* iid;
        void* expected;
    };
    const Case cases[] = {
        {&IID_IUnknown, splitter->Control()},
        {&IID_IDspSoundBuffer, splitter->Control()},
        {&IID_IDspBufferDataSource, splitter->DataSource()},
        {&IID_IDspNodeControl, nullptr},
        {&IID_IDspNode, nullptr},
    };
    for (const auto& c : cases) {
        // Starts as a non-null value, so the refused interfaces also prove that the splitter
        // clears the pointer.
        PVOID out = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(splitter->Control()->QueryInterface(*c.iid, &out),
                  c.expected != nullptr ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(out, c.expected);
        // Each granted interface came with a reference, which would otherwise keep the splitter
        // alive after its source lets go.
        if (out != nullptr)
            static_cast<IUnknown*>(out)->Release();
    }
    EXPECT_EQ(splitter->DataSource()->DataSourceReserved6(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(splitter->Control()->GetPosition(nullptr), E_NOTIMPL);
    EXPECT_EQ(splitter->Control()->IsSpaceAvailable(0), 1);

    CTestVoiceControl* voices[3];
    for (auto*& v : voices) {
        v = new CTestVoiceControl;
        v->NonDelegatingAddRef();
        // Put at the front so that TearDown drops the test's references to the voices before it
        // releases the source.
        held.insert(held.begin(), v);
    }
    IDspBufferDataSource* data = splitter->DataSource();
    // Something that is not a voice is refused and not kept.
    EXPECT_EQ(data->SetSink(MakeSource(2)->GetNonDelegatingUnknown()), E_NOINTERFACE);
    EXPECT_EQ(splitter->GetVoice(0), nullptr);
    EXPECT_EQ(data->SetSink(voices[0]->GetNonDelegatingUnknown()), 0);
    EXPECT_EQ(data->SetSink(voices[1]->GetNonDelegatingUnknown()), 0);
    EXPECT_EQ(data->SetSink(voices[2]->GetNonDelegatingUnknown()), DSPERR_BADFORMAT);
    // Only the test's own reference is left: whatever the splitter took while examining the third
    // voice was given back.
    EXPECT_EQ(voices[2]->GetReferenceCount(), 1u);

    // The control operations reach both voices.
    IDspVolumeControl* control = splitter->Control();
    const ULONG pair[2] = {1000, 2000};
    EXPECT_EQ(control->Start(), 0);
    EXPECT_EQ(control->SetParameterPair(pair), 0);
    EXPECT_EQ(control->SetChannelVolume(4, 300), 0);
    EXPECT_EQ(control->Stop(), 0);
    const std::vector<std::string> expected = {"start", "pair 1000 2000", "volume 4 300", "stop"};
    EXPECT_EQ(voices[0]->calls, expected);
    EXPECT_EQ(voices[1]->calls, expected);
    EXPECT_EQ(voices[2]->calls.size(), 0u);

    // A voice that cannot finish attaching leaves again: the one that came last goes.
    EXPECT_EQ(data->SetSink(nullptr), 0);
    // The second voice is back to the test's reference alone, while the first still has the
    // splitter's as well.
    EXPECT_EQ(voices[1]->GetReferenceCount(), 1u);
    EXPECT_EQ(voices[0]->GetReferenceCount(), 2u);
    EXPECT_EQ(data->SetSink(voices[2]->GetNonDelegatingUnknown()), 0);
    // The freed second place is taken again, so the voice refused earlier now fits.
    EXPECT_EQ(splitter->GetVoice(1), static_cast<IDspVolumeControl*>(voices[2]));
}

TEST_F(SourceSplitterTest, FrontGoesToTheStereoVoiceAndTheRestToTheMultichannelVoice) {
    CTestBufferDataSource* source = MakeSource(8);
    CSourceSplitter* splitter = MakeSplitter(source, 48000, 8, 32, 7);
    ASSERT_NE(splitter, nullptr);
    // Mono starts at the marker value to show both that the read clears it and how far the read
    // writes.
    std::vector<float> mono(512, -7.0f), left(512), right(512);
    EXPECT_EQ(splitter->ReadStereo(mono.data(), left.data(), right.data(), 128), 0);
    EXPECT_EQ(source->reads, 1u);
    EXPECT_EQ(left[127], 100.0f);
    EXPECT_EQ(right[0], 200.0f);
    EXPECT_EQ(mono[5], 0.0f);
    // The first sample past the 128 asked for is untouched, so a read writes no further than its
    // count.
    EXPECT_EQ(mono[128], -7.0f);
    Channels out;
    EXPECT_EQ(splitter->ReadData(out.table, 128), 0);
    EXPECT_EQ(source->reads, 1u);  // served from the block the stereo read took
    // The front pair is written as silence rather than skipped, so it is not heard a second time
    // through the multichannel voice.
    EXPECT_EQ(out.buffers[0][10], 0.0f);
    EXPECT_EQ(out.buffers[1][10], 0.0f);
    for (int c = 2; c < 8; ++c)
        EXPECT_EQ(out.buffers[c][10], 100.0f * (c + 1)) << c;

    // On a two-channel engine the multichannel voice gets no surround channels.
    CTestBufferDataSource* narrowSource = MakeSource(2);
    CSourceSplitter* narrow = MakeSplitter(narrowSource, 48000, 2, 32, 4);
    ASSERT_NE(narrow, nullptr);
    narrow->ReadStereo(mono.data(), left.data(), right.data(), 128);
    Channels narrowOut;
    narrow->ReadData(narrowOut.table, 128);
    EXPECT_EQ(narrowOut.buffers[0][0], 0.0f);
    // Still the marker: with two channels, ReadData clears the front pair and leaves the surround
    // buffers alone.
    EXPECT_EQ(narrowOut.buffers[2][0], -7.0f);
}

// One combination of parameter words and the gains expected from it, relative to the source's
// constants.
struct LevelCase {
    const char* name;
    ULONG code;       // the splitter's speaker configuration
    ULONG blockCode;  // the engine's current code (word 56)
    ULONG upmix;      // word 358
    ULONG mx2x;
    ULONG environment;
    float front;
    float surround;  // channels 2 and 3
    float other;     // channels 4 .. 7
};

TEST_F(SourceSplitterTest, LevelsFollowTheUpmixAndDecoderState) {
    // Gains multiply where two apply: the surround under mx2x with upmix is 0.424 x 0.70794576 =
    // 0.30016902. The factor 0.70794576 is -3 dB.
    const LevelCase cases[] = {
        {"plain", 7, 7, 0, 0, 0, 1.0f, 1.0f, 1.0f},
        {"stereo speakers upmixed", 4, 4, 1, 0, 0, 0.376f, 1.0f, 1.0f},
        {"headphones upmixed", 1, 1, 1, 0, 0, 0.376f, 1.0f, 1.0f},
        {"environment on keeps the front", 4, 4, 1, 0, 1, 1.0f, 1.0f, 1.0f},
        {"five-one output upmix", 6, 6, 1, 0, 0, 1.0f, 0.424f, 1.0f},
        {"mx2x with upmix", 6, 6, 1, 1, 0, 1.0f, 0.30016902f, 0.70794576f},
        {"mx2x without upmix", 6, 6, 0, 1, 0, 1.0f, 0.70794576f, 0.70794576f},
        {"mx2x on a 7.1 layout passes", 7, 7, 0, 1, 0, 1.0f, 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        parameters->PutWord(DspParameterBlock::kSpeakerCode, c.blockCode);
        parameters->PutWord(DspParameterBlock::kUpmixMode, c.upmix);
        parameters->PutWord(DspParameterBlock::kMx2xOn, c.mx2x);
        parameters->PutWord(DspParameterBlock::kEnvironmentOn, c.environment);
        for (ULONG bits : {32u, 16u}) {
            CTestBufferDataSource* source = MakeSource(8);
            // The double has to write the sample format the splitter was initialised for.
            source->writesShorts = bits == 16;
            CSourceSplitter* splitter = MakeSplitter(source, 44100, 8, bits, c.code);
            ASSERT_NE(splitter, nullptr) << c.name;
            std::vector<float> mono(512), left(512), right(512);
            Channels out;
            // Past the 5 ms delay, so that delayed channels carry the source too.
            for (int block = 0; block < 3; ++block) {
                splitter->ReadStereo(mono.data(), left.data(), right.data(), 128);
                splitter->ReadData(out.table, 128);
            }
            // Sample 100 of the third read is source frame 256 + 100 = 356, well past the 220
            // samples of delay at 44.1 kHz. In the first read a delayed channel would still be
            // silent there.
            if (bits == 32) {
                EXPECT_FLOAT_EQ(left[100], 100.0f * c.front) << c.name;
                EXPECT_FLOAT_EQ(out.buffers[3][100], 400.0f * c.surround) << c.name;
                EXPECT_FLOAT_EQ(out.buffers[6][100], 700.0f * c.other) << c.name;
            } else {
                // 16-bit work samples: the same levels in fixed point, half a step added.
                auto fixed = [](LONG x, float gain) {
                    // Gains as multiples of 1/32768. The float comparisons are exact because the
                    // table above uses the same literals; a gain not listed gives 0, which stands
                    // here for unity.
                    const LONG k = gain == 0.376f        ? 12321
                                   : gain == 0.424f      ? 13894
                                   : gain == 0.30016902f ? 9836
                                   : gain == 0.70794576f ? 23197
                                                         : 0;
                    // Adding 16384 before the shift rounds to the nearest step: 400 x 13894 =
                    // 5557600 is 169.6 steps and becomes 170, where a bare shift would give 169.
                    // At unity the sample passes unchanged.
                    return k == 0 ? x : (x * k + 16384) >> 15;
                };
                // In 16-bit mode the float buffers hold packed shorts, so the index counts shorts
                // from the start of the buffer.
                EXPECT_EQ(reinterpret_cast<const SHORT*>(left.data())[100], fixed(100, c.front))
                    << c.name;
                EXPECT_EQ(reinterpret_cast<const SHORT*>(out.table[3])[100], fixed(400, c.surround))
                    << c.name;
                EXPECT_EQ(reinterpret_cast<const SHORT*>(out.table[6])[100], fixed(700, c.other))
                    << c.name;
            }
        }
    }
}

TEST_F(SourceSplitterTest, UnderMx2xTheOtherChannelsArriveFiveMillisecondsLate) {
    parameters->PutWord(DspParameterBlock::kSpeakerCode, 6);
    parameters->PutWord(DspParameterBlock::kMx2xOn, 1);
    CTestBufferDataSource* source = MakeSource(6);
    // The same single impulse at frame 5 on all channels, so the position where it comes out gives
    // each path's delay directly.
    source->signal = [](ULONG c, ULONGLONG n) { return n == 5 ? 1000.0f : 0.0f; };
    CSourceSplitter* splitter = MakeSplitter(source, 44100, 6, 32, 6);
    ASSERT_NE(splitter, nullptr);
    std::vector<float> mono(512), left(512), right(512);
    std::vector<ULONGLONG> frontAt, centreAt;
    // Four reads cover 512 frames. The delayed impulse is due at frame 225, which is sample 97 of
    // the second read, so the delay has to carry over from one read to the next.
    for (ULONGLONG block = 0; block < 4; ++block) {
        splitter->ReadStereo(mono.data(), left.data(), right.data(), 128);
        // Made afresh for each read, so a sample left over from the previous one cannot be counted
        // twice.
        Channels out;
        splitter->ReadData(out.table, 128);
        for (ULONG t = 0; t < 128; ++t) {
            if (left[t] != 0.0f)
                frontAt.push_back(block * 128 + t);
            if (out.buffers[4][t] != 0.0f) {
                centreAt.push_back(block * 128 + t);
                EXPECT_FLOAT_EQ(out.buffers[4][t], 1000.0f * 0.70794576f);
            }
        }
    }
    // Comparing whole lists also proves that the impulse comes out once on each path, with no echo
    // or repeat.
    EXPECT_EQ(frontAt, std::vector<ULONGLONG>{5});
    EXPECT_EQ(centreAt, std::vector<ULONGLONG>{5 + 220});
}

// The splitter between a sound source and two real voices: the front pair through the stereo
// voice, the rest through the multichannel voice, and everything let go with the source.
TEST_F(SourceSplitterTest, FeedsTwoVoicesOnTwoBuses) {
    auto* main = new CMixBus;
    ASSERT_EQ(main->Init(Impl(), 48000, 8, 0, CMixBus::kMain), 0);
    auto* stereo = new CMixBus;
    ASSERT_EQ(stereo->Init(Impl(), 48000, 2, 0, CMixBus::kStereo), 0);
    held.push_back(main);
    held.push_back(stereo);
    for (CMixBus* bus : {main, stereo})
        bus->GetModule(48000, 0)->MixVoices(1, 0);

    CTestBufferDataSource* source = MakeSource(8);
    CSourceSplitter* splitter = MakeSplitter(source, 48000, 8, 32, 7);
    ASSERT_NE(splitter, nullptr);
    WAVEFORMATEX format{};
    format.wFormatTag = 3;
    format.nChannels = 8;
    format.nSamplesPerSec = 48000;
    format.wBitsPerSample = 32;
    IDspVolumeControl* multichannel = nullptr;
    IDspVolumeControl* pair = nullptr;
    // The bus makes the voice, and the voice attaches itself to the splitter it is given as data
    // source. The order of the two AddSource calls decides the places: multichannel in 0, stereo
    // in 1.
    ASSERT_EQ(main->AddSource(&multichannel, splitter->DataSource(), &format, nullptr, 0, 7), 0);
    format.nChannels = 2;
    ASSERT_EQ(stereo->AddSource(&pair, splitter->DataSource(), &format, nullptr, 0, 7), 0);
    EXPECT_EQ(splitter->GetVoice(0), multichannel);
    EXPECT_EQ(splitter->GetVoice(1), pair);
    // A third voice is refused and leaves nothing behind.
    EXPECT_EQ(stereo->AddSource(nullptr, splitter->DataSource(), &format, nullptr, 0, 7),
              DSPERR_BADFORMAT);
    // The bus must also drop the voice it made for the refused attachment; only the earlier stereo
    // voice still feeds the module.
    EXPECT_EQ(stereo->GetModule(48000, 0)->GetProducerCount(), 1u);

    // Set once through the splitter, this volume reaches both voices; at 65536 the samples come
    // out below at the source's own values.
    splitter->Control()->SetChannelVolume(-1, 65536);
    splitter->Control()->Start();
    Channels stereoOut;
    ULONG stereoFlag = 0;
    // The 256 frames are exactly the splitter's block at 48 kHz. The stereo voice causes the read
    // from the source and the multichannel voice is then served from the same block, which is why
    // one read is expected after both.
    static_cast<CMixVoice*>(pair)->Process1({stereoOut.table[0], stereoOut.table[1], &stereoFlag},
                                            256, 8);
    Channels mainOut;
    ULONG flags[4] = {};
    DspBufferTriple t[4];
    for (int p = 0; p < 4; ++p)
        t[p] = {mainOut.table[2 * p], mainOut.table[2 * p + 1], &flags[p]};
    static_cast<CMixVoice*>(multichannel)->Process4(t[0], t[1], t[2], t[3], 256, 4);
    EXPECT_EQ(source->reads, 1u);
    EXPECT_EQ(stereoOut.buffers[0][50], 100.0f);
    EXPECT_EQ(stereoOut.buffers[1][50], 200.0f);
    // Front, centre/LFE, surround, back pairs of the main bus.
    const float expected[8] = {0, 0, 500, 600, 300, 400, 700, 800};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(mainOut.buffers[c][50], expected[c]) << c;

    // The source lets the splitter go: both voices and their connections go with it.
    source->SetSink(nullptr);
    EXPECT_EQ(main->GetModule(48000, 0)->GetProducerCount(), 0u);
    EXPECT_EQ(stereo->GetModule(48000, 0)->GetProducerCount(), 0u);
}

}  // namespace
