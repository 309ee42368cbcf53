// The engine's rendered output, bit for bit, over the mixing paths that carry most streams:
// 16-bit stereo read straight through or resampled, mono, 8-bit and multichannel sources, plain
// and 3D voices, volume and frequency changes, the rate groups' converters, the output ceiling,
// the output-rate converters and every ring format. Each case hashes every byte the render
// mixer writes over a run of ticks; a faster path that changes one bit fails here. When an
// output is meant to change, the failure message gives the new value.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "driver/engine/context/buffer_property_set.h"
#include "driver/engine/context/ds3d_listener.h"
#include "driver/engine/context/sound_buffer_interface.h"
#include "driver/engine/graph/mix_store.h"
#include "driver/engine/testing/engine_fixture.h"
#include "platform/dsp/float_vectors.h"
#include "platform/ks/ksmedia.h"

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
};

constexpr int kTicks = 48;

uint64_t Fnv1a(const std::vector<UCHAR>& bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (UCHAR b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ull;
    }
    return hash;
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
class RenderOutputHash : public EngineFixture,
                         public ::testing::WithParamInterface<std::tuple<HashCase, int>> {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        previousWidth = plat::vec::LimitFloatWidth(std::get<1>(GetParam()));
    }
    void TearDown() override {
        plat::vec::LimitFloatWidth(previousWidth);
        for (IDspSoundBuffer* buffer : buffers)
            buffer->Release();
        for (IUnknown* source : sources)
            source->Release();
        Close();
        for (CTestVoiceDataSource* stream : streams)
            stream->NonDelegatingRelease();
        EngineFixture::TearDown();
    }

    size_t previousWidth = 16;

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

    std::vector<CTestVoiceDataSource*> streams;
    std::vector<IUnknown*> sources;
    std::vector<IDspSoundBuffer*> buffers;
    bool open = false;
    bool listenerAllocated = false;
};

const std::vector<SourceSpec> kSixteenLoud = {{2, 48000, 16, 16, 32767, false}};
const std::vector<SourceSpec> kSixteenQuiet = {{2, 48000, 16, 16, 1500, false}};
const std::vector<SourceSpec> kMixed = {
    {2, 44100, 16, 3, 9000, false}, {1, 22050, 16, 2, 9000, false}, {2, 48000, 8, 2, 9000, false},
    {6, 48000, 16, 1, 9000, false}, {8, 48000, 16, 1, 9000, false}, {2, 96000, 16, 1, 9000, false},
    {2, 48000, 24, 1, 9000, false}, {2, 48000, 32, 1, 9000, false}, {2, 48000, 16, 4, 9000, false}};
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
    {"sixteen loud 7.1 at 44.1 kHz", 44100, 7, 0, kSixteenLoud, true, 0x6ddfa4cb2ef7a0caull},
    {"sixteen quiet quad at 8 kHz", 8000, 3, 0, kSixteenQuiet, false, 0x9b2d2f17d498719aull},
    {"mixed sources 7.1, changes", 48000, 7, 0, kMixed, true, 0x4558bc5d7264a979ull},
    {"mixed sources 5.1 at 44.1 kHz, changes", 44100, 6, 3, kMixed, true, 0xbf33660ffa643c71ull},
    {"3D and plain sources quad, changes", 48000, 3, 0, kThreeD, true, 0x17798795bddc0a96ull},
};

TEST_P(RenderOutputHash, EveryByteOfTheRingAsBefore) {
    const HashCase& c = std::get<0>(GetParam());
    ConfigureLikeMiniport();
    ASSERT_EQ(Open(c.outputRate, c.speakerCode, c.sampleFormat), S_OK);
    open = true;
    ULONG index = 0;
    for (const SourceSpec& spec : c.sources) {
        for (ULONG n = 0; n < spec.count && open; ++n, ++index)
            Add(spec, 17 * index + 3, index);
    }
    ASSERT_TRUE(open);
    for (int tick = 0; tick < kTicks; ++tick) {
        if (c.changes)
            Change(tick);
        Tick();
    }
    ASSERT_NE(host->OutputNode(), nullptr);
    const std::vector<UCHAR>& written = host->OutputNode()->Captured();
    // Sound, not a ring of silence that any path would leave alike.
    EXPECT_GT(host->OutputNode()->NonZeroBytes(), written.size() / 2);
    EXPECT_EQ(Fnv1a(written), c.expected)
        << "0x" << std::hex << Fnv1a(written) << " over " << std::dec << written.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderOutputHash,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(1, 4, 8, 16)),
                         [](const ::testing::TestParamInfo<std::tuple<HashCase, int>>& info) {
                             std::string name;
                             for (const char* p = std::get<0>(info.param).name; *p != 0; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name + "_width" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
