// The spatial stages of the output chain, switched through the engine's feature interfaces and
// heard at the ring: virtual speakers placed by position, bass redirected to the LFE.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <thread>
#include <vector>

#include "driver/effects/spatial/hrtf_convolver.h"
#include "driver/engine/blocks/coefficient_file_format.h"
#include "driver/engine/context/feature_interfaces.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/render_mixer.h"
#include "driver/engine/testing/binaural_cues.h"
#include "driver/engine/testing/coefficient_file_maker.h"
#include "driver/engine/tests/sound_source_fixture.h"
#include "platform/kernel/debug.h"
#include "platform/testing/scratch_root.h"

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

    // A sine of `amplitude` at `hz` on stream channel `channel`, the other five silent, for a
    // second.
    void PlayTone(TestSource& source, ULONG channel, double hz = 1000.0, double amplitude = 8000) {
        PlaySixChannels(source, 48000, [=](ULONG c, ULONG i) {
            return c == channel ? LONG(amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate))
                                : 0;
        });
    }

    // Noise on stream channel `channel` for its first `burst` frames of `frames`, the others
    // silent: the top bits (from bit `shift` on) of a linear congruential generator started at
    // `seed`, which steps once for every sample of every channel.
    void PlayNoise(TestSource& source, ULONG channel, uint32_t seed, int shift, ULONG burst,
                   ULONG frames = 48000) {
        uint32_t state = seed;
        PlaySixChannels(source, frames, [&](ULONG c, ULONG i) {
            state = state * 1664525u + 1013904223u;
            return c == channel && i < burst ? LONG(static_cast<int32_t>(state) >> shift) : 0;
        });
    }

    void Ticks(ULONG count) {
        for (ULONG t = 0; t < count; ++t)
            Tick();
    }

    // A switch whose stage cannot be made (its first pool allocation fails) answers
    // E_OUTOFMEMORY and leaves its word off. Called under the engine lock.
    void ExpectRefusedWithoutMemory(const std::function<HRESULT()>& switchOn, ULONG word) {
        plat::FailNthPoolAllocation(kDspPoolTag, 1);
        EXPECT_EQ(switchOn(), E_OUTOFMEMORY);
        plat::ClearPoolFailures();
        EXPECT_EQ(Impl()->GetParameterBlock()->GetWord(word), 0u);
    }

    // After a stage on a left-side source is switched off (the capture then `before` frames
    // long): within twenty ticks the plain down-mix plays it on the left alone.
    void ExpectPlainDownMixOnTheLeft(size_t before) {
        Ticks(20);
        EXPECT_LT(Rms(Channel(1), before + 960, 960), 10.0);
        EXPECT_GT(Rms(Channel(0), before + 960, 960), 1000.0);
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
    PlayTone(source, 0);
    Ticks(50);
    const std::vector<float> left = Channel(0), right = Channel(1);
    EXPECT_GE(left.size(), 4800u);
    // Gain (1 / sqrt 2)^2 = 0.5 from the distance, all of it on the right front speaker.
    EXPECT_NEAR(Rms(right, 2400, 2400), 8000 / std::sqrt(2.0) * 0.5, 30.0);
    EXPECT_LT(Rms(left, 2400, 2400), 10.0);

    host->LockEngine();
    ASSERT_EQ(tovu->Enable3D(0), S_OK);
    host->UnlockEngine();
    const size_t before = left.size();
    Ticks(20);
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
    Ticks(120);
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
    ExpectRefusedWithoutMemory([&] { return speaker->EnableSpeakerVirtualizer(1); },
                               DspParameterBlock::kSpeakerVirtualizerOn);
    ASSERT_EQ(speaker->EnableSpeakerVirtualizer(1), S_OK);
    host->UnlockEngine();

    TestSource source;
    PlayTone(source, 4);
    Ticks(100);
    const std::vector<float> left = Channel(0), right = Channel(1);
    // Both speakers play the surround, the near one louder than the far one.
    const double near = Rms(left, 4800, 2400), far = Rms(right, 4800, 2400);
    EXPECT_GT(far, 100.0);
    EXPECT_GT(near, far);
    EXPECT_LT(near, 8000.0);

    host->LockEngine();
    ASSERT_EQ(speaker->EnableSpeakerVirtualizer(0), S_OK);
    host->UnlockEngine();
    // The plain down-mix folds the left surround into the left speaker alone.
    ExpectPlainDownMixOnTheLeft(left.size());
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
    PlayTone(source, 4);
    Ticks(100);
    const double near = Rms(Channel(0), 4800, 2400), far = Rms(Channel(1), 4800, 2400);
    EXPECT_GT(far, 50.0);
    EXPECT_GT(near, 2.0 * far);
    EXPECT_LT(near, 8000.0);

    host->LockEngine();
    ASSERT_EQ(headphone->EnableHeadphoneVirtualizer(0), S_OK);
    host->UnlockEngine();
    ExpectPlainDownMixOnTheLeft(Channel(0).size());
    headphone->Release();
    source.Reset();
    Close();
}

// Headphones with the time-domain virtualiser: the front left plays on the left ear at its own
// level with the room behind it, and the right ear hears it weaker, shadowed by the head. A
// virtualiser that cannot be made leaves the switch off.
TEST_F(SpatialStages, VantorHeadphoneV2RendersARoomForHeadphones) {
    ConfigureDry();
    auto* v2 = Query<IVantorHeadphoneV2Control>(IID_IVantorHeadphoneV2Control);
    ASSERT_NE(v2, nullptr);
    ASSERT_EQ(Open(kRate, 1), S_OK);
    host->LockEngine();
    ExpectRefusedWithoutMemory([&] { return v2->EnableVantorHeadphoneV2(1); },
                               DspParameterBlock::kVantorHeadphoneV2On);
    ASSERT_EQ(v2->EnableVantorHeadphoneV2(1), S_OK);
    host->UnlockEngine();

    TestSource source;
    PlayTone(source, 0);
    Ticks(100);
    const double near = Rms(Channel(0), 4800, 2400), far = Rms(Channel(1), 4800, 2400);
    EXPECT_GT(near, 8000 / std::sqrt(2.0) * 0.9);
    EXPECT_GT(far, 10.0);
    EXPECT_LT(far, near * 0.5);
    v2->Release();
    source.Reset();
    Close();
}

// Each speaker of a 5.1 stream, played through the time-domain virtualiser on headphones,
// reaches the ears with the interaural time and octave-band level differences of its direction
// in the measured set (fronts at 30 degrees, the centre ahead; the eight-channel mixer hands the
// surrounds to the virtualiser as its sides, at 100 degrees): a 40 ms noise burst, both ears
// taken over 45 ms from the first sound, before the room comes back (50 ms).
// Tolerances: 0.1 ms; 3 dB in each octave band from 500 Hz to 4 kHz.
TEST_F(SpatialStages, VantorHeadphoneV2GivesEachSpeakerItsMeasuredCues) {
    struct Case {
        const char* name;
        ULONG streamChannel;  // of a 5.1 stream: FL FR C LFE SL SR
        double azimuth;       // counter-clockwise from ahead, the set's convention
    };
    const Case cases[] = {{"front left", 0, 30.0},
                          {"front right", 1, -30.0},
                          {"centre", 2, 0.0},
                          {"surround left", 4, 100.0},
                          {"surround right", 5, -100.0}};
    const std::vector<double> bands = {500.0, 1000.0, 2000.0, 4000.0};
    std::vector<double> azimuths;
    for (const Case& c : cases)
        azimuths.push_back(c.azimuth);
    std::vector<etest::BinauralCues> wanted;
    std::vector<std::vector<double>> wantedIld;
    ASSERT_TRUE(etest::MeasuredCues(KEMAR_SOFA, azimuths, &wanted));
    ASSERT_TRUE(etest::MeasuredBandIld(KEMAR_SOFA, azimuths, bands, &wantedIld));
    ConfigureDry();
    auto* v2 = Query<IVantorHeadphoneV2Control>(IID_IVantorHeadphoneV2Control);
    ASSERT_NE(v2, nullptr);
    ASSERT_EQ(Open(kRate, 1), S_OK);
    host->LockEngine();
    EXPECT_EQ(v2->EnableVantorHeadphoneV2(1), S_OK);
    host->UnlockEngine();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        TestSource source;
        // The burst, then silence long enough for the room to die away before the next case.
        PlayNoise(source, c.streamChannel, 99, 19, kRate * 40 / 1000, kRate);
        const size_t before = Channel(0).size();
        Ticks(100);
        const std::vector<float> left = Channel(0), right = Channel(1);
        size_t start = before;
        while (start < left.size() && left[start] == 0.0f && right[start] == 0.0f)
            ++start;
        const size_t window = kRate * 45 / 1000;
        ASSERT_LE(start + window, left.size()) << c.name;
        const std::vector<double> l(left.begin() + start, left.begin() + start + window);
        const std::vector<double> r(right.begin() + start, right.begin() + start + window);
        const etest::BinauralCues got = etest::CuesOf(l, r, kRate);
        EXPECT_NEAR(got.itdSeconds, wanted[i].itdSeconds, 0.1e-3) << c.name;
        const std::vector<double> ild = etest::BandIldDb(l, r, kRate, bands);
        for (size_t b = 0; b < bands.size(); ++b)
            EXPECT_NEAR(ild[b], wantedIld[i][b], 3.0) << c.name << ", " << bands[b] << " Hz band";
        source.Reset();
    }
    v2->Release();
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

    // Noise, not a tone: the reflections comb each ear's response, and a single tone may sit
    // in a notch of the near ear.
    TestSource source;
    PlayNoise(source, 0, 2024, 19, 48000);
    Ticks(100);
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
    ExpectPlainDownMixOnTheLeft(left.size());
    sfx->Release();
    source.Reset();
    Close();
}

// The HRTF convolver on the filter-coefficient file the build designs from the MIT KEMAR set,
// placed where the engine looks for it before the engine is made.
class ConvolverStages : public SpatialStages {
protected:
    ConvolverStages() { Place(GeneratedFile()); }

    static const std::string& GeneratedFile() {
        static const std::string bytes = [] {
            std::ostringstream out;
            out << std::ifstream(COEFFICIENT_FILE, std::ios::binary).rdbuf();
            return out.str();
        }();
        return bytes;
    }
    // The file the next engine finds; empty: none.
    void Place(const std::string& bytes) {
        std::remove(root.Host("C/Windows/System32/QziFltr.dll").c_str());
        if (!bytes.empty())
            root.WriteBytes("C/Windows/System32/QziFltr.dll", bytes);
    }
    // A new engine, which reads the file as it is now.
    void RemakeEngine() {
        engine->Release();
        engine = nullptr;
        ASSERT_EQ(CreateWdmDriverContext(&engine, host, nullptr), S_OK);
        host->SetEngine(engine);
    }
    DspParameterBlock* Words() const { return Impl()->GetParameterBlock(); }
    CRenderMixer* Mixer() const { return Impl()->GetRenderMixer(); }

    void Locked(const std::function<void()>& call) {
        host->LockEngine();
        call();
        host->UnlockEngine();
    }
    // Device channels 0 and 1 of the capture from frame `from` on, as doubles.
    std::vector<double> Ear(ULONG c, size_t from, size_t count) const {
        const std::vector<float> x = Channel(c);
        std::vector<double> out;
        for (size_t i = from; i < from + count && i < x.size(); ++i)
            out.push_back(x[i]);
        return out;
    }

    ptest::ScratchMachineRoot root{"convolver-stages"};
};

// Noise from one channel comes to the two ears with the time and level differences the measured
// set has at that channel's direction (the bare measured responses of room 5), also in the
// upmix branch of the chain.
TEST_F(ConvolverStages, SourcesReachTheEarsWithTheMeasuredCues) {
    struct Case {
        const char* name;
        ULONG streamChannel;  // of a 5.1 stream: FL FR C LFE SL SR
        double azimuth;
        ULONG upmix;
    };
    const Case cases[] = {{"front left", 0, 30.0, 0},
                          {"centre", 2, 0.0, 0},
                          {"right surround", 5, -110.0, 0},
                          {"left surround, upmix branch", 4, 110.0, 1}};
    ConfigureDry();
    auto* headphone = Query<IVantorHeadphoneControl>(IID_IVantorHeadphoneControl);
    ASSERT_NE(headphone, nullptr);
    ASSERT_EQ(Open(kRate, 1), S_OK);
    Locked([&] {
        EXPECT_EQ(headphone->SetVantorHeadphoneRoom(5), S_OK);
        EXPECT_EQ(headphone->EnableVantorHeadphone(1), S_OK);
    });
    ASSERT_NE(Mixer()->GetHrtfConvolver(), nullptr);
    std::vector<double> azimuths;
    for (const Case& c : cases)
        azimuths.push_back(c.azimuth);
    std::vector<etest::BinauralCues> wanted;
    ASSERT_TRUE(etest::MeasuredCues(KEMAR_SOFA, azimuths, &wanted));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const etest::BinauralCues& want = wanted[i];
        Locked([&] { EXPECT_EQ(engine->EnableUpmix(c.upmix), S_OK); });
        TestSource source;
        PlayNoise(source, c.streamChannel, 12345, 20, 48000);
        const size_t before = Channel(0).size();
        Ticks(100);
        const etest::BinauralCues got =
            etest::CuesOf(Ear(0, before + 2400, 6000), Ear(1, before + 2400, 6000), kRate);
        EXPECT_NEAR(got.itdSeconds, want.itdSeconds, 50e-6) << c.name;
        EXPECT_NEAR(got.ildDb, want.ildDb, 1.0) << c.name;
        source.Reset();
    }
    headphone->Release();
    Close();
}

// A burst from the centre dies away at once in room 5, with a tail in room 1 and a longer,
// stronger one in room 3: the room changes while the headphones play.
TEST_F(ConvolverStages, RoomsChangeTheTail) {
    ConfigureDry();
    auto* headphone = Query<IVantorHeadphoneControl>(IID_IVantorHeadphoneControl);
    ASSERT_EQ(Open(kRate, 1), S_OK);
    Locked([&] { EXPECT_EQ(headphone->EnableVantorHeadphone(1), S_OK); });
    double tail[3] = {};
    const ULONG rooms[3] = {5, 1, 3};
    for (int r = 0; r < 3; ++r) {
        Locked([&] { EXPECT_EQ(headphone->SetVantorHeadphoneRoom(rooms[r]), S_OK); });
        Ticks(10);
        TestSource source;
        PlayNoise(source, 2, 99, 19, 2400);
        const size_t before = Channel(0).size();
        Ticks(120);
        const std::vector<float> left = Channel(0);
        size_t onset = before;
        while (onset < left.size() && std::fabs(left[onset]) < 50.0f)
            ++onset;
        const double burst = Rms(left, onset, 2400);
        tail[r] = Rms(left, onset + 2400 + 1200, 4800) / burst;
        source.Reset();
    }
    EXPECT_LT(tail[0], 1e-3);
    EXPECT_GT(tail[1], 0.01);
    EXPECT_GT(tail[2], 1.5 * tail[1]);
    headphone->Release();
    Close();
}

// On stereo speakers the default room is the gain matrix of the plain fold-down; room 0 is the
// wide one, which gives each surround to the far speaker too.
TEST_F(ConvolverStages, SpeakerRoomsGiveTheirGainMatrices) {
    struct Case {
        ULONG room;
        double near, far;  // left surround on the left and right speakers, relative to its level
    };
    ConfigureDry();
    auto* speaker = Query<ISpeakerRoomConvolverControl>(IID_ISpeakerRoomConvolverControl);
    ASSERT_EQ(Open(kRate, 4), S_OK);
    EXPECT_EQ(Words()->GetWord(DspParameterBlock::kSpeakerConvolverRoom), 4u);
    Locked([&] { EXPECT_EQ(speaker->EnableSpeakerRoomConvolver(1), S_OK); });
    for (const Case& c : {Case{4, 1.0, 0.0}, Case{0, 0.87096, 0.48978}}) {
        Locked([&] { EXPECT_EQ(speaker->SetSpeakerConvolverRoom(c.room), S_OK); });
        TestSource source;
        PlayTone(source, 4);
        const size_t before = Channel(0).size();
        Ticks(60);
        const double level = 8000 / std::sqrt(2.0);
        EXPECT_NEAR(Rms(Channel(0), before + 2400, 2400), c.near * level, 0.02 * level) << c.room;
        EXPECT_NEAR(Rms(Channel(1), before + 2400, 2400), c.far * level, 0.02 * level + 2.0)
            << c.room;
        source.Reset();
    }
    speaker->Release();
    Close();
}

// Switching the convolver on while a tone plays: the fold-down goes on while the convolver fills,
// then one block cross-fades into it; switched off, the fold-down fades in from where the
// convolver's output was heading. No step between samples is more than twice the tone's own
// largest (a gap or a jump between the two would be over ten times). In a room the onset of the
// tone the convolver starts with would ring in the tail; room 5 has none.
TEST_F(ConvolverStages, SwitchingWhilePlayingHasNoClick) {
    ConfigureDry();
    auto* headphone = Query<IVantorHeadphoneControl>(IID_IVantorHeadphoneControl);
    ASSERT_EQ(Open(kRate, 1), S_OK);
    Locked([&] { EXPECT_EQ(headphone->SetVantorHeadphoneRoom(5), S_OK); });
    TestSource source;
    PlayTone(source, 0, 440.0, 6000);
    Ticks(20);
    Locked([&] { EXPECT_EQ(headphone->EnableVantorHeadphone(1), S_OK); });
    Ticks(40);
    Locked([&] { EXPECT_EQ(headphone->EnableVantorHeadphone(0), S_OK); });
    Ticks(20);
    Locked([&] { EXPECT_EQ(headphone->EnableVantorHeadphone(1), S_OK); });
    Ticks(20);
    // The steady fold-down (before the first switch) and the steady convolver output (before
    // the switch-off) give the tone's own largest step.
    const auto largestStep = [](const std::vector<float>& x, size_t from, size_t to) {
        float largest = 0.0f;
        for (size_t i = from; i < to && i < x.size(); ++i)
            largest = std::max(largest, std::fabs(x[i] - x[i - 1]));
        return largest;
    };
    for (ULONG c = 0; c < 2; ++c) {
        const std::vector<float> x = Channel(c);
        ASSERT_GE(x.size(), 9600u);
        const float steady =
            std::max(largestStep(x, 960, 1920), largestStep(x, 1920 + 2400, 1920 + 3840));
        EXPECT_GT(steady, 10.0f) << "ear " << c;
        EXPECT_LE(largestStep(x, 960, x.size()), 2.0f * steady) << "ear " << c;
    }
    EXPECT_GT(Rms(Channel(1), Channel(1).size() - 2400, 2400), 100.0);
    source.Reset();
    headphone->Release();
    Close();
}

// Switches, rooms and closes from the control thread under the engine lock against a running
// tick: the tick keeps rendering and nothing leaks.
TEST_F(ConvolverStages, SwitchingAgainstTheTickIsSafe) {
    ConfigureDry();
    auto* headphone = Query<IVantorHeadphoneControl>(IID_IVantorHeadphoneControl);
    ASSERT_EQ(Open(kRate, 1), S_OK);
    TestSource source;
    PlayTone(source, 2, 300.0, 4000);
    std::atomic<bool> done{false};
    std::thread ticks([&] {
        while (!done.load()) {
            plat::AdvanceTime(std::chrono::milliseconds(2));
            host->ServiceRenderPeriod();
        }
    });
    const ULONG rooms[] = {1, 2, 3, 5, 0, 4, 9};
    for (int i = 0; i < 60; ++i) {
        Locked([&] {
            headphone->EnableVantorHeadphone(i % 3 != 2 ? 1 : 0);
            headphone->SetVantorHeadphoneRoom(rooms[i % std::size(rooms)]);
        });
        std::this_thread::yield();
    }
    done = true;
    ticks.join();
    EXPECT_EQ(Impl()->GetBusyCount().IsIdle(), 1u);
    const size_t before = Channel(0).size();
    Ticks(20);
    EXPECT_GT(Channel(0).size(), before);
    source.Reset();
    headphone->Release();
    Close();
}

// Without usable filters the convolver refuses to switch on while the headphones play
// (E_OUTOFMEMORY, the switch as it was); a switch stored before the stream opened has no
// effect: the block folds down as without it, centre on both ears, left surround on the left.
TEST_F(ConvolverStages, MissingOrBrokenFilesRefuseCleanly) {
    const std::string generated = GeneratedFile();
    std::vector<std::string> badRate, noDefaultRoom;
    for (ULONG k = 0; k < kCoefficientRecordCount; ++k) {
        // Header bytes 5 to 10: unused, unused, room, rate code.
        badRate.push_back(etest::CoefficientRecordInput(
            2, std::string("\0\0\0\0\x01", 5) + char(k == 7 ? 9 : 0), std::string(60, '\0')));
        noDefaultRoom.push_back(etest::CoefficientRecordInput(2, std::string("\0\0\0\0\x04\0", 6),
                                                              std::string(60, '\0')));
    }
    // What the engine's trace says: the file was not read, or its records were of no use.
    const std::string notRead = "Filter coefficient file not loaded";
    const std::string unusable = "HRTF filters unusable in the filter coefficient file";
    struct Case {
        const char* name;
        std::string file;
        const std::string& trace;
    };
    const Case cases[] = {
        {"missing", "", notRead},
        {"cut short", generated.substr(0, generated.size() / 2), notRead},
        {"a record with an unknown rate", etest::MakeCoefficientFile(badRate), unusable},
        {"no room 1 at 48 kHz", etest::MakeCoefficientFile(noDefaultRoom), unusable},
    };
    ConfigureDry();
    for (const Case& c : cases) {
        Place(c.file);
        plat::ScopedDebugCapture trace;
        RemakeEngine();
        ConfigureDry();
        auto* headphone = Query<IVantorHeadphoneControl>(IID_IVantorHeadphoneControl);
        ASSERT_EQ(Open(kRate, 1), S_OK) << c.name;
        Locked([&] { EXPECT_EQ(headphone->EnableVantorHeadphone(1), E_OUTOFMEMORY) << c.name; });
        EXPECT_NE(trace.Text().find(c.trace), std::string::npos) << c.name << ": " << trace.Text();
        EXPECT_EQ(Words()->GetWord(DspParameterBlock::kVantorHeadphoneOn), 0u) << c.name;
        EXPECT_EQ(Mixer()->GetHrtfConvolver(), nullptr) << c.name;
        Close();
        Locked([&] { EXPECT_EQ(headphone->EnableVantorHeadphone(1), S_OK) << c.name; });
        ASSERT_EQ(Open(kRate, 1), S_OK) << c.name;
        EXPECT_EQ(Mixer()->GetHrtfConvolver(), nullptr) << c.name;
        TestSource source;
        PlaySixChannels(source, 48000, [](ULONG ch, ULONG i) {
            const LONG tone = LONG(8000 * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate));
            return ch == 2 || ch == 4 ? tone : 0;
        });
        const size_t before = Channel(0).size();
        Ticks(30);
        const double level = 8000 / std::sqrt(2.0);
        // Left: centre at -3 dB plus the left surround in phase; right: the centre alone.
        EXPECT_NEAR(Rms(Channel(0), before + 960, 1920), 1.70795 * level, 0.03 * level) << c.name;
        EXPECT_NEAR(Rms(Channel(1), before + 960, 1920), 0.70795 * level, 0.03 * level) << c.name;
        source.Reset();
        headphone->Release();
        Close();
    }
}

}  // namespace
