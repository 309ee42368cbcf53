// The engine's rendered output, bit for bit, over the mixing paths that carry most streams:
// 16-bit stereo read straight through or resampled, mono, 8-bit and multichannel sources, plain
// and 3D voices, volume and frequency changes, the rate groups' converters, the output ceiling,
// the output-rate converters and every ring format. Each case hashes every byte the render
// mixer writes over a run of ticks; a faster path that changes one bit fails here. When an
// output is meant to change, the failure message gives the new value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "driver/engine/context/buffer_property_set.h"
#include "driver/engine/context/ds3d_listener.h"
#include "driver/engine/context/sound_buffer_interface.h"
#include "driver/engine/graph/mix_store.h"
#include "driver/engine/graph/rate_group_module.h"
#include "driver/engine/testing/engine_fixture.h"
#include "platform/dsp/float_vectors.h"
#include "platform/ks/ksmedia.h"
#include "platform/testing/output_hash.h"

namespace {

struct SourceSpec {
    WORD channels;
    DWORD rate;
    WORD bits;
    ULONG count;
    LONG amplitude;  // peak of the noise in 16-bit units
    bool threeD;
};

struct HashCase {
    const char* name;
    ULONG outputRate;
    ULONG speakerCode;
    ULONG sampleFormat;
    std::vector<SourceSpec> sources;
    // Volume, frequency and stop changes part-way through the run.
    bool changes;
    uint64_t expected;
    // With the 44.1 <-> 48 kHz converters fused, where that changes the bytes (else 0).
    uint64_t fused = 0;
};

constexpr int kTicks = 48;

uint64_t Fnv1a(const std::vector<UCHAR>& bytes) {
    ptest::CByteHash hash;
    hash.Add(bytes);
    return hash.value;
}

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<std::tuple<Case, int, bool>>& info) {
    std::string name;
    for (const char* p = std::get<0>(info.param).name; *p != 0; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name + "_width" + std::to_string(std::get<1>(info.param)) +
           (std::get<2>(info.param) ? "_fused" : "_unfused");
}

// Reproducible noise in the source's sample width (8-bit samples are unsigned bytes).
std::vector<UCHAR> Noise(const SourceSpec& s, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<LONG> value(-s.amplitude, s.amplitude);
    const size_t frames = 3000 + seed % 7 * 100;
    std::vector<LONG> samples(frames * s.channels);
    for (LONG& v : samples) {
        v = value(rng);
        if (s.bits == 8)
            v = v / 256 + 128;
        else if (s.bits == 24)
            v *= 256;
        else if (s.bits == 32)
            v *= 65536;
    }
    return PcmBytes(s.bits, samples);
}

// One engine configured as the miniport configures it, open at the case's output, with the
// case's sources playing; its vector loops and converters at one of the widths they may take
// (the plain loops, 4, 8 and 16 floats; a width the processor lacks runs its widest).
template <typename Case>
class HashFixture : public EngineFixture,
                    public ::testing::WithParamInterface<std::tuple<Case, int, bool>> {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        previousWidth = plat::vec::LimitFloatWidth(std::get<1>(this->GetParam()));
        previousFused = CRateGroupModule::AllowFusedConverters(std::get<2>(this->GetParam()));
    }
    // The hash this run must give: the fused one where the converters fuse and it differs.
    uint64_t Expected(const Case& c) const {
        return CRateGroupModule::FusedConverters() && c.fused != 0 ? c.fused : c.expected;
    }
    // The ring's bytes are sound, not a ring of silence that any path would leave alike, and hash
    // to the case's recorded value; a failure gives the new value.
    void ExpectRecordedBytes(const Case& c, const std::vector<UCHAR>& written) {
        EXPECT_GT(host->OutputNode()->NonZeroBytes(), written.size() / 2) << c.name;
        const uint64_t hash = Fnv1a(written);
        EXPECT_EQ(hash, Expected(c)) << c.name << ": 0x" << std::hex << hash << " over " << std::dec
                                     << written.size() << " bytes";
    }
    void TearDown() override {
        plat::vec::LimitFloatWidth(previousWidth);
        CRateGroupModule::AllowFusedConverters(previousFused);
        ReleaseSources();
        EngineFixture::TearDown();
    }

    size_t previousWidth = 16;
    bool previousFused = true;

    // Creates and starts one source; 3D sources are placed round the listener.
    void Add(const SourceSpec& spec, unsigned seed, ULONG index) {
        const WAVEFORMATEX format = PcmFormat(spec.channels, spec.rate, spec.bits);
        auto* stream = new CTestVoiceDataSource(format.nBlockAlign, Noise(spec, seed));
        stream->NonDelegatingAddRef();
        streams.push_back(stream);
        IUnknown* created = nullptr;
        open = engine->CreateSoundBuffer(&created, stream, &format, spec.threeD ? 1 : 0, 0,
                                         nullptr) == S_OK;
        if (!open)
            return;
        sources.push_back(created);
        if (spec.threeD)
            Place(created, index);
        IDspSoundBuffer* buffer = nullptr;
        created->QueryInterface(IID_IDspSoundBuffer, reinterpret_cast<PVOID*>(&buffer));
        open = buffer != nullptr && buffer->Start() == S_OK;
        if (buffer != nullptr)
            buffers.push_back(buffer);
    }

    void Place(IUnknown* created, ULONG index) {
        IDspPropertySet* properties = nullptr;
        created->QueryInterface(IID_IDspPropertySet, reinterpret_cast<PVOID*>(&properties));
        if (properties == nullptr) {
            open = false;
            return;
        }
        if (!listenerAllocated) {
            ULONG one = 1;
            const PropertyRequest allocate = {DSPROPSETID_DirectSound3DListener, 8, 0, 0};
            properties->Set(&allocate, nullptr, 0, &one, 4);
            listenerAllocated = true;
        }
        const double angle = 2.0 * M_PI * index / 5.0;
        Ds3dVector position = {static_cast<float>(3 * std::sin(angle)), 0.5f,
                               static_cast<float>(3 * std::cos(angle))};
        const PropertyRequest move = {DSPROPSETID_DirectSound3DBuffer, 1, 0, 0};
        properties->Set(&move, nullptr, 0, &position, sizeof(position));
        properties->Release();
    }

    void Change(int tick) {
        for (size_t i = 0; i < buffers.size(); ++i) {
            IDspSoundBuffer* b = buffers[i];
            if (tick == 12)
                b->SetChannelVolume(-1, static_cast<ULONG>(20000 + 3000 * i));
            if (tick == 20 && i % 2 == 1)
                b->SetChannelVolume(0, 0);
            if (tick == 24 && i % 3 == 0)
                b->SetFrequency(static_cast<ULONG>(37000 + 1000 * i));
            if (tick == 32 && i == 1)
                b->Stop();
        }
    }

    // The case's programme over the run's ticks: every byte the render mixer wrote.
    std::vector<UCHAR> Render(const HashCase& c) {
        ConfigureLikeMiniport();
        EXPECT_EQ(Open(c.outputRate, c.speakerCode, c.sampleFormat), S_OK);
        open = true;
        ULONG index = 0;
        for (const SourceSpec& spec : c.sources) {
            for (ULONG n = 0; n < spec.count && open; ++n, ++index)
                Add(spec, 17 * index + 3, index);
        }
        EXPECT_TRUE(open);
        for (int tick = 0; tick < kTicks; ++tick) {
            if (c.changes)
                Change(tick);
            Tick();
        }
        EXPECT_NE(host->OutputNode(), nullptr);
        if (host->OutputNode() == nullptr)
            return {};
        return host->OutputNode()->Captured();
    }

    // A new engine for a second run in the same test.
    void Restart() {
        ReleaseSources();
        EngineFixture::TearDown();
        EngineFixture::SetUp();
        listenerAllocated = false;
    }

    void ReleaseSources() {
        for (IDspSoundBuffer* buffer : buffers)
            buffer->Release();
        for (IUnknown* source : sources)
            source->Release();
        Close();
        for (CTestVoiceDataSource* stream : streams)
            stream->NonDelegatingRelease();
        buffers.clear();
        sources.clear();
        streams.clear();
    }

    std::vector<CTestVoiceDataSource*> streams;
    std::vector<IUnknown*> sources;
    std::vector<IDspSoundBuffer*> buffers;
    bool open = false;
    bool listenerAllocated = false;
};

using RenderOutputHash = HashFixture<HashCase>;

const std::vector<SourceSpec> kSixteenLoud = {{2, 48000, 16, 16, 32767, false}};
const std::vector<SourceSpec> kSixteenQuiet = {{2, 48000, 16, 16, 1500, false}};
const std::vector<SourceSpec> kMixed = {
    {2, 44100, 16, 3, 9000, false}, {1, 22050, 16, 2, 9000, false}, {2, 48000, 8, 2, 9000, false},
    {6, 48000, 16, 1, 9000, false}, {8, 48000, 16, 1, 9000, false}, {2, 96000, 16, 1, 9000, false},
    {2, 48000, 24, 1, 9000, false}, {2, 48000, 32, 1, 9000, false}, {2, 48000, 16, 4, 9000, false}};
const std::vector<SourceSpec> kSevenOne = {{8, 48000, 16, 3, 12000, false}};
const std::vector<SourceSpec> kThreeD = {{1, 22050, 16, 3, 12000, true},
                                         {1, 48000, 16, 2, 12000, true},
                                         {2, 48000, 16, 4, 12000, false}};

const HashCase kCases[] = {
    {"sixteen loud 7.1 16-bit", 48000, 7, 0, kSixteenLoud, false, 0xa86ab4f5c4126bull},
    {"sixteen loud 7.1 16-bit, changes", 48000, 7, 0, kSixteenLoud, true, 0x564f1311d1a34018ull},
    {"sixteen quiet 7.1 16-bit", 48000, 7, 0, kSixteenQuiet, false, 0xf70f62a06359b361ull},
    {"sixteen loud stereo 16-bit", 48000, 4, 0, kSixteenLoud, false, 0x9f71d36b190a6809ull},
    {"sixteen loud 5.1 24-bit", 48000, 6, 1, kSixteenLoud, false, 0x43698a9819eb214ull},
    // The only case whose bytes show the 1e-12 denormal guards of the buses without a source
    // (the LFE, else silent, carries them): those buses hand out nothing now.
    {"sixteen quiet 7.1 float", 48000, 7, 5, kSixteenQuiet, false, 0xdb3797382dc703f8ull},
    {"sixteen loud 7.1 at 192 kHz", 192000, 7, 0, kSixteenLoud, false, 0x8270109ae3df9712ull},
    {"sixteen quiet 7.1 at 96 kHz, 24 in 32", 96000, 7, 2, kSixteenQuiet, false,
     0xa9a9a90233cbe5f4ull},
    {"sixteen loud 7.1 at 44.1 kHz", 44100, 7, 0, kSixteenLoud, true, 0x6ddfa4cb2ef7a0caull,
     0x2d57e5dacd55e648ull},
    {"sixteen quiet quad at 8 kHz", 8000, 3, 0, kSixteenQuiet, false, 0x9b2d2f17d498719aull},
    {"mixed sources 7.1, changes", 48000, 7, 0, kMixed, true, 0x4558bc5d7264a979ull,
     0xe509fa9ab2254330ull},
    {"mixed sources 5.1 at 44.1 kHz, changes", 44100, 6, 3, kMixed, true, 0xbf33660ffa643c71ull,
     0x1beb9493068868c0ull},
    {"3D and plain sources quad, changes", 48000, 3, 0, kThreeD, true, 0x17798795bddc0a96ull,
     0xd46720950382aae9ull},
    // 7.1 programmes folded onto a pair: converted to the headset's 44.1 kHz first, or not.
    {"7.1 sources to headphones at 44.1 kHz", 44100, 1, 0, kSevenOne, false, 0xb92b0fb4857b03e4ull,
     0x37a122819c17622aull},
    {"7.1 sources to headphones, changes", 48000, 1, 0, kSevenOne, true, 0x7568f8f314fbbbc3ull},
    {"mixed sources stereo at 44.1 kHz, changes", 44100, 4, 0, kMixed, true, 0xcf649e39b83cc6f6ull,
     0xa498aa7a7bacc999ull},
};

TEST_P(RenderOutputHash, EveryByteOfTheRingAsBefore) {
    const HashCase& c = std::get<0>(GetParam());
    const std::vector<UCHAR> written = Render(c);
    ASSERT_FALSE(HasFatalFailure());
    ExpectRecordedBytes(c, written);
}

// The fused converters against the unfused ones on the 16-bit cases whose bytes they change:
// the same programme rendered both ways, sample by sample, at most one step apart, and few
// samples apart at all.
class FusedConverterSteps : public HashFixture<HashCase> {};

TEST_P(FusedConverterSteps, MoveASampleOneStepAtMost) {
    const HashCase& c = std::get<0>(GetParam());
    if (!CRateGroupModule::FusedConverters())
        GTEST_SKIP() << "the processor has no fused multiply-add";
    const std::vector<UCHAR> fused = Render(c);
    ASSERT_FALSE(HasFatalFailure());
    Restart();
    CRateGroupModule::AllowFusedConverters(false);
    const std::vector<UCHAR> unfused = Render(c);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(fused.size(), unfused.size());
    int worst = 0;
    size_t moved = 0;
    for (size_t i = 0; i + 1 < fused.size(); i += 2) {
        const int a = static_cast<int16_t>(fused[i] | fused[i + 1] << 8);
        const int b = static_cast<int16_t>(unfused[i] | unfused[i + 1] << 8);
        worst = std::max(worst, std::abs(a - b));
        moved += a != b ? 1 : 0;
    }
    EXPECT_LE(worst, 1) << c.name;
    EXPECT_GT(moved, 0u) << c.name;
    EXPECT_LT(moved, fused.size() / 2 / 50)
        << c.name << ": " << moved << " of " << fused.size() / 2;
    std::printf("%s: %zu of %zu samples one step apart\n", c.name, moved, fused.size() / 2);
}

// Sources that join and leave part-way through: a rate group that had nothing to mix for many
// blocks starts mixing again (and goes quiet again when its source leaves) with every byte as the
// engine gave it when each group was visited in every block.
struct LateCase {
    const char* name;
    ULONG outputRate;
    ULONG speakerCode;
    // Each source's spec (count 1), the tick it joins at and the tick it leaves at (-1: stays).
    struct Source {
        SourceSpec spec;
        int joins;
        int leaves;
    };
    std::vector<Source> sources;
    uint64_t expected;
    uint64_t fused = 0;
};

const LateCase kLateCases[] = {
    {"joining 7.1 at 44.1 kHz",
     44100,
     7,
     {{{8, 48000, 16, 1, 12000, false}, 0, -1},
      {{1, 22050, 16, 1, 9000, false}, 9, 21},
      {{2, 96000, 16, 1, 9000, false}, 14, -1},
      {{1, 11025, 16, 1, 9000, false}, 30, -1},
      {{2, 22050, 16, 1, 9000, false}, 36, 40}},
     0xbf75f1cc30dd048cull,
     0x92e4506edf14c69full},
    {"joining stereo at 48 kHz",
     48000,
     4,
     {{{2, 44100, 16, 1, 12000, false}, 0, -1},
      {{2, 192000, 16, 1, 9000, false}, 6, 18},
      {{1, 11025, 16, 1, 9000, false}, 12, 30},
      {{2, 96000, 16, 1, 9000, false}, 33, -1}},
     0x10aef271bb03b9cfull,
     0xebb8db2dbd008822ull},
};

using LateSourcesHash = HashFixture<LateCase>;

TEST_P(LateSourcesHash, EveryByteOfTheRingAsBefore) {
    const LateCase& c = std::get<0>(GetParam());
    ConfigureLikeMiniport();
    ASSERT_EQ(Open(c.outputRate, c.speakerCode, 0), S_OK);
    open = true;
    // Which of the fixture's sources and buffers each case source is.
    std::vector<size_t> slot(c.sources.size(), SIZE_MAX);
    for (int tick = 0; tick < kTicks; ++tick) {
        for (size_t i = 0; i < c.sources.size(); ++i) {
            if (c.sources[i].joins == tick) {
                slot[i] = sources.size();
                Add(c.sources[i].spec, 17 * static_cast<unsigned>(i) + 3, static_cast<ULONG>(i));
                ASSERT_TRUE(open) << c.name << ", source " << i;
                ASSERT_EQ(buffers.size(), sources.size());
            }
            if (c.sources[i].leaves == tick) {
                // Gone from its rate group: the buffer and the source let go.
                buffers[slot[i]]->Stop();
                buffers[slot[i]]->Release();
                sources[slot[i]]->Release();
                buffers[slot[i]] = nullptr;
                sources[slot[i]] = nullptr;
            }
        }
        Tick();
    }
    std::erase(buffers, nullptr);
    std::erase(sources, nullptr);
    ASSERT_NE(host->OutputNode(), nullptr);
    ExpectRecordedBytes(c, host->OutputNode()->Captured());
}

INSTANTIATE_TEST_SUITE_P(Cases, LateSourcesHash,
                         ::testing::Combine(::testing::ValuesIn(kLateCases),
                                            ::testing::Values(1, 4, 8, 16), ::testing::Bool()),
                         CaseName<LateCase>);

std::vector<HashCase> SixteenBitCasesTheFusedConvertersChange() {
    std::vector<HashCase> cases;
    for (const HashCase& c : kCases) {
        if (c.fused != 0 && c.sampleFormat == 0)
            cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FusedConverterSteps,
    ::testing::Combine(::testing::ValuesIn(SixteenBitCasesTheFusedConvertersChange()),
                       ::testing::Values(16), ::testing::Values(true)),
    CaseName<HashCase>);

INSTANTIATE_TEST_SUITE_P(Cases, RenderOutputHash,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(1, 4, 8, 16), ::testing::Bool()),
                         CaseName<HashCase>);

}  // namespace
