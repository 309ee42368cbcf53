// The render mixer's back end: every output rate and sample format, the device channel order,
// dither, the two stereo input nodes, peak meters and the main bus's read failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/engine/graph/stereo_input_node.h"
#include "driver/engine/testing/render_mixer_fixture.h"

namespace {

class OutputConversionTest : public RenderMixerFixture {};

// The converted block sizes of three consecutive blocks at each output rate.
TEST_F(OutputConversionTest, EveryOutputRateConvertsItsBlock) {
    struct Case {
        ULONG rate;
        std::vector<ULONG> frames;
    };
    const Case cases[] = {
        {8000, {21, 21, 22, 21, 21, 22}}, {44100, {128, 128, 128}}, {48000, {128, 128, 128}},
        {88200, {256, 256, 256}},         {96000, {256, 256, 256}}, {176400, {512, 512, 512}},
        {192000, {512, 512, 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        CRenderMixer* mixer = MakeMixer(7, c.rate);
        ASSERT_NE(mixer, nullptr);
        Bus()->Fill({2000, -2000, 0, 0, 0, 0, 0, 3000});
        std::vector<UCHAR> ring(4096 * mixer->GetBytesPerFrame());
        ULONG offset = 0;
        std::vector<ULONG> frames;
        for (size_t b = 0; b < c.frames.size(); ++b) {
            const ULONG before = offset;
            ASSERT_EQ(mixer->Read(ring.data(), static_cast<ULONG>(ring.size()), &offset), 0);
            frames.push_back((offset - before) / mixer->GetBytesPerFrame());
        }
        EXPECT_EQ(frames, c.frames);
        // Once the converter has settled, each device channel carries its level.
        const std::vector<double> samples =
            DecodeRing(std::vector<UCHAR>(ring.begin(), ring.begin() + offset), 0);
        const size_t last = samples.size() - 8;
        EXPECT_NEAR(samples[last + 0], 2000, 2);
        EXPECT_NEAR(samples[last + 1], -2000, 2);
        EXPECT_NEAR(samples[last + 7], 3000, 2);
        EXPECT_EQ(samples[last + 2], 0);
        DropMixers();
    }
}

// Every sample format at every rate, with a device order that is not the engine's.
TEST_F(OutputConversionTest, FormatsAndDeviceOrderAtEveryRate) {
    const ULONG map[8] = {1, 0, 3, 2, 7, 6, 5, 4};
    ASSERT_EQ(engine->SetChannelMap(map), S_OK);
    const float level[8] = {100, 200, 300, 400, 500, 600, 700, 800};
    for (ULONG rate : {8000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        for (ULONG format : {0u, 1u, 2u, 3u, 5u}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz format " << format);
            CRenderMixer* mixer = MakeMixer(7, rate, format);
            Bus()->Fill(std::vector<float>(level, level + 8));
            std::vector<UCHAR> ring;
            for (int b = 0; b < 3; ++b)
                ring = ReadBlock(mixer, rate == 8000     ? 22
                                        : rate >= 176400 ? 512
                                        : rate >= 88200  ? 256
                                                         : 128);
            const std::vector<double> samples = DecodeRing(ring, format);
            ASSERT_GE(samples.size(), 16u);
            for (ULONG k = 0; k < 8; ++k) {
                const double expected = level[map[k]] * FormatScale(format);
                EXPECT_NEAR(samples[8 + k], expected, expected * 1e-3 + FormatScale(format))
                    << "device channel " << k;
            }
            DropMixers();
        }
    }
}

// With every effect off a block passes from the main bus to a 16-bit ring unchanged.
TEST_F(OutputConversionTest, PlainBlocksPassBitExactly) {
    for (ULONG rate : {44100u, 48000u}) {
        for (ULONG code : {4u, 7u}) {
            CRenderMixer* mixer = MakeMixer(code, rate);
            const ULONG outputs = mixer->GetOutputChannels();
            std::srand(7);
            for (int block = 0; block < 3; ++block) {
                for (ULONG c = 0; c < 8; ++c) {
                    for (ULONG i = 0; i < 128; ++i) {
                        Bus()->block[c][i] =
                            c < outputs ? static_cast<float>(std::rand() % 65536 - 32768) : 0.0f;
                    }
                }
                const std::vector<double> samples = DecodeRing(ReadBlock(mixer, 128), 0);
                ULONG differing = 0;
                for (ULONG i = 0; i < 128; ++i) {
                    for (ULONG k = 0; k < outputs; ++k) {
                        if (samples[i * outputs + k] != Bus()->block[mixer->GetOutputMap()[k]][i])
                            ++differing;
                    }
                }
                EXPECT_EQ(differing, 0u) << rate << " Hz code " << code << " block " << block;
            }
            DropMixers();
        }
    }
}

// The 16-bit ring rounds half a step away from zero and holds the limits: values at the edges
// of each rule (within full scale, which the chain leaves alone), in every position of a block,
// written over a ring end.
TEST_F(OutputConversionTest, SixteenBitRoundingAndLimitsInEveryPosition) {
    struct Case {
        float in;
        double out;
    };
    const Case cases[] = {
        // The half step is added in float: just below a half rounds up to a whole step there.
        {0.0f, 0},
        {-0.0f, 0},
        {0.49999997f, 1},
        {0.5f, 1},
        {-0.5f, -1},
        {-0.49999997f, -1},
        {0.4999999f, 0},
        {-2.5f, -3},
        {32766.4f, 32766},
        {32766.5f, 32767},
        {32767.0f, 32767},
        {32766.9f, 32767},
        {-32767.5f, -32768},
        {-32768.0f, -32768},
        {-32767.4f, -32767},
        {12345.67f, 12346},
        {1e-30f, 0},
        {-123.49f, -123},
        {-1e-30f, 0},
        {-7.5f, -8},
        // Beyond the limits, as far as float goes.
        {32767.5f, 32767},
        {-32768.5f, -32768},
        {4.0e4f, 32767},
        {-4.0e4f, -32768},
        {HUGE_VALF, 32767},
        {-HUGE_VALF, -32768},
    };
    const ULONG n = sizeof(cases) / sizeof(cases[0]);
    // Stereo, quad, 5.1 and 7.1, whose chains leave the block alone: every width the ring
    // writer lays out.
    for (ULONG code : {4u, 3u, 6u, 7u}) {
        CRenderMixer* mixer = MakeMixer(code, 48000);
        const ULONG outputs = mixer->GetOutputChannels();
        for (ULONG c = 0; c < 8; ++c) {
            for (ULONG i = 0; i < 128; ++i)
                Bus()->block[c][i] = c < outputs ? cases[(i * 3 + c * 7) % n].in : 0.0f;
        }
        // The block's write wraps over the ring's end, in runs that are not whole vectors.
        std::vector<UCHAR> ring(300 * mixer->GetBytesPerFrame());
        ULONG offset = 250 * mixer->GetBytesPerFrame();
        ASSERT_EQ(mixer->Read(ring.data(), static_cast<ULONG>(ring.size()), &offset), 0);
        const std::vector<double> samples = DecodeRing(ring, 0);
        for (ULONG i = 0; i < 128; ++i) {
            const ULONG frame = (250 + i) % 300;
            for (ULONG k = 0; k < outputs; ++k) {
                const ULONG c = mixer->GetOutputMap()[k];
                ASSERT_EQ(samples[frame * outputs + k], cases[(i * 3 + c * 7) % n].out)
                    << "code " << code << " frame " << i << " channel " << k;
            }
        }
        DropMixers();
    }
}

// The 2x interpolation of the 88.2 and 96 kHz outputs, bit for bit: the taps are read from an
// impulse, and each noise sample out is the plain sum over the symmetric pairs in tap order (even
// outputs) or the input 17 samples back (odd outputs), in float samples.
TEST_F(OutputConversionTest, TwiceInterpolationIsThePlainPairSumToTheBit) {
    auto floats = [](const std::vector<UCHAR>& ring) {
        std::vector<float> out(ring.size() / 4);
        std::memcpy(out.data(), ring.data(), out.size() * 4);
        return out;
    };
    CRenderMixer* mixer = MakeMixer(4, 96000, 5);
    ASSERT_EQ(mixer->GetOutputChannels(), 2u);
    // Output 2i of an impulse is the tap of the pair that holds it: h[i] for i < 18.
    Bus()->Fill({});
    Bus()->block[0][0] = 16384.0f;
    const std::vector<float> impulse = floats(ReadBlock(mixer, 256));
    float taps[18];
    for (int k = 0; k < 18; ++k)
        taps[k] = impulse[2 * (2 * k)] / 3.0517578e-05f / 16384.0f;
    DropMixers();

    mixer = MakeMixer(4, 96000, 5);
    std::vector<float> history(35, 0.0f);  // the input before the first block
    std::srand(11);
    for (int block = 0; block < 3; ++block) {
        for (ULONG i = 0; i < 128; ++i) {
            Bus()->block[0][i] = static_cast<float>(std::rand() % 32768 - 16384);
            Bus()->block[1][i] = 0.0f;
        }
        std::vector<float> x = history;
        x.insert(x.end(), Bus()->block[0].begin(), Bus()->block[0].begin() + 128);
        const std::vector<float> out = floats(ReadBlock(mixer, 256));
        ULONG differing = 0;
        for (ULONG i = 0; i < 128; ++i) {
            const float* at = x.data() + 35 + i;  // input i of this block
            float sum = 0.0f;
            for (LONG k = 0; k < 18; ++k)
                sum += taps[k] * (at[-35 + k] + at[-k]);
            differing += out[2 * (2 * i)] != sum * 3.0517578e-05f;
            differing += out[2 * (2 * i + 1)] != at[-17] * 3.0517578e-05f;
        }
        EXPECT_EQ(differing, 0u) << "block " << block;
        history.assign(x.end() - 35, x.end());
    }
    DropMixers();
}

TEST_F(OutputConversionTest, DitherRunsOnlyOnSixteenBitOutput) {
    ASSERT_EQ(engine->EnableDither(1), S_OK);
    struct Case {
        ULONG format;
        bool dithered;
    };
    for (const Case& c : {Case{0, true}, Case{1, false}, Case{5, false}}) {
        CRenderMixer* mixer = MakeMixer(4, 48000, c.format);
        Bus()->Fill({0.25f, 0.25f});
        const std::vector<double> samples = DecodeRing(ReadBlock(mixer, 128), c.format);
        if (c.dithered) {
            // Rounding alone gives 0 everywhere; the triangular noise moves some samples by a step.
            ULONG moved = 0;
            for (double s : samples) {
                EXPECT_LE(std::fabs(s), 1.0);
                if (s != 0)
                    ++moved;
            }
            EXPECT_GT(moved, 0u);
        } else {
            for (double s : samples)
                ASSERT_EQ(s, 0.25 * FormatScale(c.format)) << c.format;
        }
        DropMixers();
    }
}

TEST_F(OutputConversionTest, OutputMapScansTheChannelMapInOrder) {
    struct Case {
        std::vector<ULONG> map;
        ULONG code;
        std::vector<ULONG> expected;
    };
    const Case cases[] = {
        {{0, 1, 4, 5, 2, 3, 6, 7}, 6, {0, 1, 4, 5, 2, 3}},
        {{0, 1, 4, 5, 2, 3, 6, 7}, 3, {0, 1, 2, 3}},
        {{0, 1, 4, 5, 2, 3, 6, 7}, 4, {0, 1}},
        {{0, 1, 4, 5, 2, 3, 6, 7}, 7, {0, 1, 4, 5, 2, 3, 6, 7}},
        {{4, 5, 1, 0, 6, 7, 3, 2}, 4, {1, 0}},
        {{4, 5, 1, 0, 6, 7, 3, 2}, 3, {1, 0, 3, 2}},
        {{7, 6, 5, 4, 3, 2, 1, 0}, 6, {5, 4, 3, 2, 1, 0}},
        // No second entry below 2: that output keeps what it had.
        {{1, 2, 3, 4, 5, 6, 7, 7}, 4, {1, 1}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(engine->SetChannelMap(c.map.data()), S_OK);
        CRenderMixer* mixer = MakeMixer(c.code, 48000);
        EXPECT_EQ(
            std::vector<ULONG>(mixer->GetOutputMap(), mixer->GetOutputMap() + c.expected.size()),
            c.expected)
            << "code " << c.code << " map starts " << c.map[0];
        DropMixers();
    }
}

TEST_F(OutputConversionTest, PeakMetersFollowTheOutputLayout) {
    // Words 353 to 356 hold eight 16-bit peaks in engine order.
    for (ULONG w = 0; w < 4; ++w)
        Words()->PutWord(DspParameterBlock::kPeakMeters + w, (2 * w + 11) << 16 | (2 * w + 10));
    struct Case {
        ULONG code;
        std::vector<USHORT> expected;
    };
    const Case cases[] = {
        {4, {10, 11}},
        {3, {10, 11, 12, 13}},
        {6, {10, 11, 14, 15, 12, 13}},
        {7, {10, 11, 14, 15, 12, 13, 16, 17}},
    };
    for (const auto& c : cases) {
        CRenderMixer* mixer = MakeMixer(c.code, 48000);
        std::vector<USHORT> meters(8, 0xEEEE);
        EXPECT_EQ(mixer->GetPeakMeters(meters.data(), static_cast<ULONG>(c.expected.size()) + 1),
                  E_INVALIDARG);
        EXPECT_EQ(meters, std::vector<USHORT>(8, 0xEEEE)) << "a refused query writes nothing";
        EXPECT_EQ(mixer->GetPeakMeters(meters.data(), static_cast<ULONG>(c.expected.size())), S_OK);
        EXPECT_EQ(std::vector<USHORT>(meters.begin(), meters.begin() + c.expected.size()),
                  c.expected)
            << c.code;
        DropMixers();
    }
}

// Real rings hold whole frames; one that does not still gets no frame split over its end and no
// write into the part just written.
TEST_F(OutputConversionTest, RingOfPartFramesIsNeverOverrun) {
    CRenderMixer* mixer = MakeMixer(4, 48000);
    Bus()->Fill({257, 514});  // frame bytes 01 01 02 02
    std::vector<UCHAR> ring(14 + 4, 0xAA);
    ULONG offset = 3;
    ASSERT_EQ(mixer->Read(ring.data(), 14, &offset), 0);
    const std::vector<UCHAR> expected = {0xAA, 0xAA, 0xAA, 1,    1,    2,    2,    1,    1,
                                         2,    2,    0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(ring, expected);
    EXPECT_EQ(offset, 11u);
    ASSERT_EQ(mixer->Read(ring.data(), 14, &offset), 0);
    EXPECT_EQ(offset, 8u);
    EXPECT_EQ(ring[11], 0xAA);
    EXPECT_EQ(ring[14], 0xAA);
}

TEST_F(OutputConversionTest, FailedBusReadWritesNothing) {
    CRenderMixer* mixer = MakeMixer(4, 48000);
    Bus()->failWith = STATUS_UNSUCCESSFUL;
    Bus()->Fill({500, 500});
    std::vector<UCHAR> ring(1024, 0xAA);
    ULONG offset = 100;
    EXPECT_EQ(mixer->Read(ring.data(), static_cast<ULONG>(ring.size()), &offset),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(offset, 100u);
    EXPECT_EQ(ring, std::vector<UCHAR>(1024, 0xAA));
}

// Test double of an input node: records the pull calls, and in Process1 hands out samples.
class CTestInputNode : public CDspUnknown, public IDspNode {
public:
    CTestInputNode() : CDspUnknown(nullptr) {}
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
        connected = consumer;
        return 0;
    }
    NTSTATUS Process1(const DspBufferTriple& a, ULONG frames, LONG mode) override {
        calls.push_back({1, frames, *a.filled});
        if (*a.filled != 0) {
            for (ULONG i = 0; i < frames; ++i) {
                a.left[i] += 1.0f;
                a.right[i] += 2.0f;
            }
        } else if (wide) {
            Put<LONG>(a, frames);
        } else {
            Put<SHORT>(a, frames);
        }
        return 0;
    }
    NTSTATUS Process2(const DspBufferTriple& a, const DspBufferTriple&, ULONG frames,
                      LONG) override {
        calls.push_back({2, frames, *a.filled});
        return 0;
    }
    NTSTATUS Process3(const DspBufferTriple& a, const DspBufferTriple&, const DspBufferTriple&,
                      ULONG frames, LONG) override {
        calls.push_back({3, frames, *a.filled});
        return 0;
    }
    NTSTATUS Process4(const DspBufferTriple& a, const DspBufferTriple&, const DspBufferTriple&,
                      const DspBufferTriple&, ULONG frames, LONG) override {
        calls.push_back({4, frames, *a.filled});
        return 0;
    }
    // Integer samples packed from the start of each buffer, as the output-rate input gives them.
    template <typename Sample>
    void Put(const DspBufferTriple& a, ULONG frames) const {
        for (ULONG i = 0; i < frames; ++i) {
            const auto l = static_cast<Sample>(left);
            const auto r = static_cast<Sample>(right);
            std::memcpy(reinterpret_cast<UCHAR*>(a.left) + i * sizeof(Sample), &l, sizeof(Sample));
            std::memcpy(reinterpret_cast<UCHAR*>(a.right) + i * sizeof(Sample), &r, sizeof(Sample));
        }
    }
    struct Call {
        ULONG pairs;
        ULONG frames;
        ULONG filled;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    IDspNodeControl* connected = nullptr;
    bool wide = false;
    LONG left = 0;
    LONG right = 0;

protected:
    ~CTestInputNode() override = default;
};

TEST_F(OutputConversionTest, StereoInputFeedsThePairsTheEnvironmentAsksFor) {
    struct Case {
        ULONG environment;
        ULONG code;
        ULONG pairs;
    };
    const Case cases[] = {{0, 7, 1}, {1, 4, 1}, {1, 3, 2}, {1, 6, 3}, {1, 7, 4}};
    for (const auto& c : cases) {
        ASSERT_EQ(engine->EnableEnvironment(c.environment), S_OK);
        CRenderMixer* mixer = MakeMixer(c.code, 48000);
        auto* node = new CTestInputNode;
        node->NonDelegatingAddRef();
        EXPECT_EQ(mixer->AttachStereoInput(node->GetNonDelegatingUnknown()), S_OK);
        EXPECT_EQ(node->connected, static_cast<IDspNodeControl*>(mixer));
        ReadBlock(mixer, 128);
        ASSERT_EQ(node->calls.size(), 1u);
        EXPECT_EQ(node->calls[0], (CTestInputNode::Call{c.pairs, 128, 1})) << "code " << c.code;
        EXPECT_EQ(mixer->DetachStereoInput(), S_OK);
        EXPECT_EQ(node->connected, nullptr);
        ReadBlock(mixer, 128);
        EXPECT_EQ(node->calls.size(), 1u) << "a detached input is not pulled";
        EXPECT_EQ(node->GetReferenceCount(), 1u) << "the mixer only borrows the node";
        node->NonDelegatingRelease();
        DropMixers();
    }
}

TEST_F(OutputConversionTest, OutputRateInputAddsIntoTheWrittenFramesWithSaturation) {
    struct Case {
        ULONG format;
        float ring;
        LONG input;
        double expected;
    };
    const Case cases[] = {
        {0, 100, 23, 123},
        {0, 30000, 10000, 32767},
        {0, -30000, -10000, -32768},
        {2, 100, 23 << 16, 100.0 * 65536 + (23 << 16)},
        {2, 32000, 0x7FFF0000, 2147483647.0},
        {2, -32000, -0x7FFF0000, -2147483647.0},
        {3, 100, 5, 100.0 * 256 + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "format " << c.format << " ring " << c.ring << " input " << c.input);
        CRenderMixer* mixer = MakeMixer(4, 48000, c.format);
        auto* node = new CTestInputNode;
        node->NonDelegatingAddRef();
        node->wide = c.format != 0;
        node->left = c.input;
        node->right = 0;
        mixer->AttachOutputRateInput(node->GetNonDelegatingUnknown());
        Bus()->Fill({c.ring, c.ring});
        // A ring of 200 frames written from frame 100: both segments take the input.
        const ULONG bpf = mixer->GetBytesPerFrame();
        std::vector<UCHAR> ring(200 * bpf);
        ULONG offset = 100 * bpf;
        ASSERT_EQ(mixer->Read(ring.data(), static_cast<ULONG>(ring.size()), &offset), 0);
        ASSERT_EQ(node->calls.size(), 2u);
        EXPECT_EQ(node->calls[0], (CTestInputNode::Call{1, 100, 0}));
        EXPECT_EQ(node->calls[1], (CTestInputNode::Call{1, 28, 0}));
        const std::vector<double> samples = DecodeRing(ring, c.format);
        for (ULONG frame : {0u, 27u, 100u, 199u}) {
            EXPECT_EQ(samples[2 * frame], c.expected) << frame;
            EXPECT_EQ(samples[2 * frame + 1], c.ring * FormatScale(c.format)) << frame;
        }
        mixer->DetachOutputRateInput();
        node->NonDelegatingRelease();
        DropMixers();
    }
}

// The engine's input nodes themselves, on streams that repeat one frame: the stereo input is
// added into the front pair before the chain, the output-rate input into the written frames.
TEST_F(OutputConversionTest, InputNodesReachTheRing) {
    struct Case {
        ULONG floatMode;
        ULONG ringFormat;
        ULONG bits;
        LONG left;
        LONG right;
        float bus;
        double expectedLeft;
        double expectedRight;
    };
    const Case cases[] = {
        {1, 0, 16, 1000, -500, 0, 1000, -500},
        {0, 0, 16, 200, 300, 100, 300, 400},
        {0, 0, 16, 30000, -30000, 10000, 32767, -20000},
        {0, 2, 32, 65536, 0, 100, 101.0 * 65536, 100.0 * 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "float " << c.floatMode << " bits " << c.bits << " left " << c.left);
        CRenderMixer* mixer = MakeMixer(4, 48000, c.ringFormat);
        std::vector<UCHAR> frame;
        for (LONG v : {c.left, c.right}) {
            for (ULONG b = 0; b < c.bits / 8; ++b)
                frame.push_back(static_cast<UCHAR>(static_cast<ULONG>(v) >> (8 * b)));
        }
        auto* stream = new CTestVoiceDataSource(static_cast<ULONG>(frame.size()), frame);
        stream->NonDelegatingAddRef();
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = 2;
        format.nSamplesPerSec = 48000;
        format.wBitsPerSample = static_cast<WORD>(c.bits);
        format.nBlockAlign = static_cast<WORD>(frame.size());
        auto* node = new CStereoInputNode;
        node->NonDelegatingAddRef();
        IDspNode* result = nullptr;
        ASSERT_EQ(node->Init(&result, stream, Impl(), c.floatMode, &format), 0);
        if (c.floatMode != 0) {
            mixer->AttachStereoInput(node->GetNonDelegatingUnknown());
        } else {
            mixer->AttachOutputRateInput(node->GetNonDelegatingUnknown());
        }
        node->NonDelegatingRelease();  // the stream keeps it
        Bus()->Fill({c.bus, c.bus});
        const std::vector<double> samples = DecodeRing(ReadBlock(mixer, 128), c.ringFormat);
        for (ULONG f : {0u, 64u, 127u}) {
            EXPECT_EQ(samples[2 * f], c.expectedLeft) << f;
            EXPECT_EQ(samples[2 * f + 1], c.expectedRight) << f;
        }
        DropMixers();  // detaches the node before its stream lets it go
        stream->NonDelegatingRelease();
    }
}

TEST_F(OutputConversionTest, ConvertersAndDithersThatCannotBeMadeFailInit) {
    ASSERT_EQ(engine->EnableDither(1), S_OK);
    for (ULONG rate : {192000u, 8000u}) {
        bool refused = false;
        for (ULONG nth = 1; nth < 40; ++nth) {
            ASSERT_EQ(engine->SetOutputFormat(7, rate), S_OK);
            auto* bus = new CTestMainBus;
            bus->NonDelegatingAddRef();
            auto* mixer = new CRenderMixer;
            HRESULT result;
            {
                plat::ScopedPoolFailures failures;
                plat::FailNthPoolAllocation(kDspPoolTag, nth);
                result = mixer->Init(Impl(), bus, 7, Impl()->GetInternalRate(), rate, 8);
            }
            if (FAILED(result)) {
                EXPECT_EQ(result, E_OUTOFMEMORY) << nth;
                refused = true;
                mixer->DestroyUnconnected();
            } else {
                // A stage left out on the way does not stop the block.
                bus->Fill({100, 100});
                std::vector<UCHAR> ring(512 * mixer->GetBytesPerFrame());
                ULONG offset = 0;
                EXPECT_EQ(mixer->Read(ring.data(), static_cast<ULONG>(ring.size()), &offset), 0)
                    << nth;
            }
            bus->NonDelegatingRelease();
            if (SUCCEEDED(result) && nth > 30)
                break;
        }
        EXPECT_TRUE(refused) << rate;
    }
}

}  // namespace
