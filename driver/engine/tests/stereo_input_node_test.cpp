/*
 * Runs a CStereoInputNode on a fake stream that repeats a few hand-made frames and compares what
 * it writes into caller-owned buffers with numbers worked out by hand. Frames packs samples into
 * stream bytes, MakeNode feeds them to a node through Init, and the Process calls then add to
 * (float mode) or write (integer mode) the output pairs. Buffers are prefilled with known values,
 * so a sample that was skipped, overwritten or written past the end shows up. The fixture holds
 * one reference per stream until TearDown, and a node returned by MakeNode lives on the stream's
 * reference alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "driver/engine/core/db_to_gain.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/stereo_input_node.h"
#include "driver/engine/testing/engine_fixture.h"

namespace {

// Interleaved stereo frames of one width as a stream's cyclic buffer holds them.
std::vector<UCHAR> Frames(ULONG bits, const std::vector<std::pair<LONG, LONG>>& frames) {
    // Bytes go out lowest first. The cast to ULONG keeps the shift of a negative sample well
    // defined, and a width below 32 bits simply loses its upper bytes: at 24 bits, -0x800000 is
    // 0xFF800000 and is stored as 00 00 80.
    const ULONG bytes = bits / 8;
    std::vector<UCHAR> out;
    for (const auto& [l, r] : frames) {
        for (LONG v : {l, r}) {
            for (ULONG b = 0; b < bytes; ++b)
                out.push_back(static_cast<UCHAR>(static_cast<ULONG>(v) >> (8 * b)));
        }
    }
    return out;
}

class StereoInputNodeTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ConfigureLikeMiniport();
        parameters = Impl()->GetParameterBlock();
    }
    void TearDown() override {
        // The stream lets the node go, as the wave stream does when it closes.
        for (CTestVoiceDataSource* s : streams)
            s->NonDelegatingRelease();
        // The engine goes last, because each node was initialised with Impl() and is let go by the
        // stream releases above.
        EngineFixture::TearDown();
    }
    // A node on a stream that repeats frames; null when Init fails (its status in *status).
    CStereoInputNode* MakeNode(ULONG floatMode, ULONG bits, ULONG rate, std::vector<UCHAR> cyclic,
                               NTSTATUS* status = nullptr, ULONG channels = 2) {
        // The first argument is the size of one frame in bytes, for example 2 * 24 / 8 = 6 for
        // 24-bit stereo.
        auto* stream = new CTestVoiceDataSource(channels * bits / 8, std::move(cyclic));
        stream->NonDelegatingAddRef();
        // Recorded before Init runs, so TearDown releases the stream even when the node refuses
        // it. Tests also reach the latest stream through streams.back().
        streams.push_back(stream);
        WAVEFORMATEX format{};
        format.wFormatTag = 1;
        format.nChannels = static_cast<WORD>(channels);
        format.nSamplesPerSec = rate;
        format.wBitsPerSample = static_cast<WORD>(bits);
        format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
        auto* node = new CStereoInputNode;
        // A reference of our own keeps the node alive through Init, whether or not the stream
        // takes one.
        node->NonDelegatingAddRef();
        IDspNode* result = nullptr;
        const NTSTATUS s = node->Init(&result, stream, Impl(), floatMode, &format);
        if (status != nullptr)
            *status = s;
        node->NonDelegatingRelease();  // the stream's reference keeps it, when it took one
        // After a failed Init the node must not be touched again, since the release above may have
        // been its last.
        if (s != 0)
            return nullptr;
        EXPECT_EQ(result, node->Node());
        EXPECT_EQ(stream->Sink(), static_cast<IUnknown*>(node->Node()));
        return node;
    }
    DspParameterBlock* parameters = nullptr;
    std::vector<CTestVoiceDataSource*> streams;
};

struct Pairs {
    Pairs() {
        for (auto& b : buffers)
            b.assign(1024, 1.0f);
        for (int p = 0; p < 4; ++p)
            triples[p] = {buffers[2 * p].data(), buffers[2 * p + 1].data(), &flags[p]};
    }
    // Pair p uses buffers 2p and 2p + 1: 0-1 front, 2-3 surround, 4-5 centre, 6-7 back.
    std::vector<float> buffers[8];
    ULONG flags[4] = {1, 1, 1, 1};
    DspBufferTriple triples[4];
};

// Float mode accepts 16-bit samples and refuses 24, while integer mode accepts 16, 24 and 32 and
// refuses 8. The block size follows the rate, but not in simple steps: 96000 expects 256 while
// 88200 expects 512, the same as 192000.
TEST_F(StereoInputNodeTest, InitTakesStereoStreamsOfTheModesWidths) {
    struct Case {
        ULONG floatMode;
        ULONG bits;
        ULONG rate;
        ULONG channels;
        NTSTATUS status;
        ULONG block;
    };
    const Case cases[] = {
        {1, 16, 48000, 2, 0, 128},          {1, 16, 44100, 2, 0, 128},
        {0, 16, 48000, 2, 0, 128},          {0, 24, 96000, 2, 0, 256},
        {0, 32, 192000, 2, 0, 512},         {0, 32, 88200, 2, 0, 512},
        {1, 24, 48000, 2, E_INVALIDARG, 0}, {0, 8, 48000, 2, E_INVALIDARG, 0},
        {1, 16, 48000, 1, E_INVALIDARG, 0}, {0, 16, 384000, 2, E_INVALIDARG, 0},
    };
    for (const auto& c : cases) {
        NTSTATUS status = -1;
        CStereoInputNode* node =
            MakeNode(c.floatMode, c.bits, c.rate, std::vector<UCHAR>(64), &status, c.channels);
        EXPECT_EQ(status, c.status) << c.floatMode << " " << c.bits << " " << c.rate;
        if (node != nullptr) {
            EXPECT_EQ(node->GetBlock(), c.block);
        } else {
            // A refused stream must not be left pointing at the node, which is already gone here.
            EXPECT_EQ(streams.back()->Sink(), nullptr);
        }
    }
}

TEST_F(StereoInputNodeTest, AnswersItsTablesAndKeepsItsFirstConsumer) {
    CStereoInputNode* node = MakeNode(1, 16, 48000, std::vector<UCHAR>(64));
    ASSERT_NE(node, nullptr);
    struct Case {
        const GUID* iid;
        void* expected;
    };
    const Case cases[] = {
        {&IID_IUnknown, node->Node()},
        {&IID_IDspNode, node->Node()},
        {&IID_IDspSoundBuffer, node->Control()},
        {&IID_IDspNodeControl, nullptr},
    };
    for (const auto& c : cases) {
        // Starts as a non-null value, so the unsupported interface passes only if QueryInterface
        // itself writes null.
        PVOID out = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(node->Node()->QueryInterface(*c.iid, &out),
                  c.expected != nullptr ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(out, c.expected);
        if (out != nullptr)
            static_cast<IUnknown*>(out)->Release();
    }
    IDspVolumeControl* control = node->Control();
    EXPECT_EQ(control->Start(), 0);
    EXPECT_EQ(control->Stop(), 0);
    EXPECT_EQ(control->IsSpaceAvailable(128), 0);
    EXPECT_EQ(control->Service(), E_NOTIMPL);
    EXPECT_EQ(control->ControlReserved11(), E_NOTIMPL);
    // Channels are 0 and 1, so 2 is the first index out of range. Volume 65535 is full scale and
    // gives a gain of exactly 1.0.
    EXPECT_EQ(control->SetChannelVolume(2, 100), E_INVALIDARG);
    EXPECT_EQ(control->SetChannelVolume(1, 65535), 0);
    EXPECT_EQ(node->GetGain(1), 1.0);
    EXPECT_EQ(node->Node()->ReadStereo(nullptr, nullptr, 0), STATUS_NOT_IMPLEMENTED);

    // Consumers are kept without a reference and never called here: two distinct addresses do.
    int consumers[2];
    auto* first = reinterpret_cast<IDspNodeControl*>(&consumers[0]);
    auto* second = reinterpret_cast<IDspNodeControl*>(&consumers[1]);
    // The second connection is ignored while the first is held; connecting null clears it.
    node->Node()->ConnectOutput(first);
    node->Node()->ConnectOutput(second);
    EXPECT_EQ(node->GetConsumer(), first);
    node->Node()->ConnectOutput(nullptr);
    EXPECT_EQ(node->GetConsumer(), nullptr);
}

// Float mode adds the stream into the mixer's pairs: the front, copies into the surrounds (at
// 0.7079 when a back pair exists), the centre the integer average of the pair.
TEST_F(StereoInputNodeTest, FloatModeAddsTheStreamIntoEveryPairItIsGiven) {
    struct Case {
        int pairs;
        float front[2];
        float surround[2];
        float centre[2];
        float back[2];
    };
    const float k = 0.7079f;
    // Each value is the initial 1 plus what the first frame (1000, -5) adds. Front is 1 + 1000 and
    // 1 - 5. The centre average is 995 / 2 = 497 in integers, and it goes into the pair's first
    // buffer only. A fourth pair also changes the surrounds, from a full copy to one scaled by k,
    // so 1001 becomes 708.9.
    const Case cases[] = {
        {1, {1001, -4}, {1, 1}, {1, 1}, {1, 1}},
        {2, {1001, -4}, {1001, -4}, {1, 1}, {1, 1}},
        {3, {1001, -4}, {1001, -4}, {1 + 497, 1}, {1, 1}},
        {4, {1001, -4}, {1 + k * 1000, 1 - k * 5}, {1 + 497, 1}, {1 + k * 1000, 1 - k * 5}},
    };
    for (const auto& c : cases) {
        // The two frames alternate, so even output samples carry (1000, -5) and odd ones (-1001,
        // 0). That is why sample 127, the last of the block, is checked against -1001.
        CStereoInputNode* node = MakeNode(1, 16, 48000, Frames(16, {{1000, -5}, {-1001, 0}}));
        Pairs out;
        const DspBufferTriple* t = out.triples;
        switch (c.pairs) {
            case 1:
                node->Process1(t[0], 128, 0);
                break;
            case 2:
                node->Process2(t[0], t[1], 128, 0);
                break;
            case 3:
                node->Process3(t[0], t[1], t[2], 128, 0);
                break;
            default:
                node->Process4(t[0], t[1], t[2], t[3], 128, 0);
                break;
        }
        EXPECT_FLOAT_EQ(out.buffers[0][0], c.front[0]) << c.pairs;
        EXPECT_FLOAT_EQ(out.buffers[1][0], c.front[1]) << c.pairs;
        EXPECT_FLOAT_EQ(out.buffers[2][0], c.surround[0]) << c.pairs;
        EXPECT_FLOAT_EQ(out.buffers[3][0], c.surround[1]) << c.pairs;
        EXPECT_FLOAT_EQ(out.buffers[4][0], c.centre[0]) << c.pairs;
        EXPECT_FLOAT_EQ(out.buffers[5][0], c.centre[1]) << c.pairs;
        EXPECT_FLOAT_EQ(out.buffers[6][0], c.back[0]) << c.pairs;
        EXPECT_FLOAT_EQ(out.buffers[7][0], c.back[1]) << c.pairs;
        // The odd frame: an average of -1001 and 0 drops its remainder toward zero.
        if (c.pairs >= 3) {
            EXPECT_FLOAT_EQ(out.buffers[4][1], 1 - 500.0f) << c.pairs;
        }
        EXPECT_FLOAT_EQ(out.buffers[0][127], -1001 + 1.0f) << c.pairs;
        EXPECT_FLOAT_EQ(out.buffers[0][128], 1.0f) << c.pairs;  // one block, no more
        for (ULONG f : out.flags)
            EXPECT_EQ(f, 1u);  // flags are the mixer's
    }
    // The integer mode fills one pair only.
    CStereoInputNode* integer = MakeNode(0, 16, 48000, Frames(16, {{1, 1}}));
    Pairs out;
    EXPECT_EQ(integer->Process2(out.triples[0], out.triples[1], 128, 0), STATUS_NOT_IMPLEMENTED);
}

// Integer mode writes the stream in the output's integer form, scaled by the channel gain and
// the output channel level, rounded and held inside the sample range.
TEST_F(StereoInputNodeTest, IntegerModeScalesRoundsAndClampsEachWidth) {
    // One dB in 16.16 fixed point, so 6 * dB is 393216.
    const LONG dB = 65536;
    struct Case {
        const char* name;
        ULONG bits;
        LONG left, right;  // the stream's samples
        ULONG volume;      // both channel volumes
        LONG levelDb;      // both output channel levels, 16.16 dB
        LONG outLeft, outRight;
    };
    // DbToGain's result is divided by 1024 to get a plain factor, which is about 2 for 6 dB.
    const double sixDb = DbToGain(6 * dB) / 1024.0;
    // Volume 32768 is a factor of 32768 / 65535, just over one half: 1001 becomes 500.508 and
    // rounds to 501, where truncation would give 500. A 24-bit sample is held inside 24 bits and
    // then moved up by 8, so its maximum is 0x7FFFFF00 and not 0x7FFFFFFF. The lowest LONG is
    // spelled -0x7FFFFFFF - 1 because the literal 0x80000000 is unsigned.
    const Case cases[] = {
        {"16-bit passes unchanged at unity", 16, 12345, -32768, 65535, 0, 12345, -32768},
        {"16-bit halved and rounded", 16, 1001, -1001, 32768, 0,
         static_cast<LONG>(std::round(1001 * (32768 / 65535.0))),
         static_cast<LONG>(std::round(-1001 * (32768 / 65535.0)))},
        {"16-bit above 0 dB is clamped", 16, 30000, -30000, 65535, 6 * dB, 32767, -32768},
        {"16-bit level raises", 16, 1000, -1000, 65535, 6 * dB,
         static_cast<LONG>(std::round(1000 * sixDb)), static_cast<LONG>(std::round(-1000 * sixDb))},
        {"32-bit passes unchanged at unity", 32, 0x7FFFFFFF, -0x7FFFFFFF - 1, 65535, 0, 0x7FFFFFFF,
         -0x7FFFFFFF - 1},
        {"32-bit above 0 dB is clamped", 32, 0x50000000, -0x50000000, 65535, 6 * dB, 0x7FFFFFFF,
         -0x7FFFFFFF - 1},
        {"24-bit goes to the top of 32 bits", 24, 0x7FFFFF, -0x800000, 65535, 0, 0x7FFFFF00,
         -0x7FFFFFFF - 1},
        {"24-bit above 0 dB is clamped", 24, 0x600000, -0x600000, 65535, 6 * dB, 0x7FFFFF00,
         -0x7FFFFFFF - 1},
        {"24-bit muted", 24, 0x123456, -0x123456, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        parameters->PutLong(DspParameterBlock::kChannelLevel0, c.levelDb);
        parameters->PutLong(DspParameterBlock::kChannelLevel0 + 1, c.levelDb);
        CStereoInputNode* node = MakeNode(0, c.bits, 48000, Frames(c.bits, {{c.left, c.right}}));
        ASSERT_NE(node, nullptr) << c.name;
        node->Control()->SetChannelVolume(0, c.volume);
        node->Control()->SetChannelVolume(1, c.volume);
        // The value 99 marks samples the node must leave alone.
        std::vector<LONG> left(256, 99), right(256, 99);
        ULONG flag = 0;
        // The triple is typed as float, but integer mode stores SHORTs or LONGs in the same
        // memory, hence the casts. The stream repeats a single frame, so the last of the three
        // samples must equal the first.
        node->Process1(
            {reinterpret_cast<float*>(left.data()), reinterpret_cast<float*>(right.data()), &flag},
            3, 0);
        if (c.bits == 16) {
            const auto* l = reinterpret_cast<const SHORT*>(left.data());
            const auto* r = reinterpret_cast<const SHORT*>(right.data());
            EXPECT_EQ(l[2], c.outLeft) << c.name;
            EXPECT_EQ(r[2], c.outRight) << c.name;
            EXPECT_EQ(left[2], 99) << c.name;  // nothing past three 16-bit samples
        } else {
            EXPECT_EQ(left[2], c.outLeft) << c.name;
            EXPECT_EQ(right[2], c.outRight) << c.name;
            EXPECT_EQ(left[3], 99) << c.name;
        }
        EXPECT_EQ(flag, 0u) << c.name;
    }
    // The levels live in the engine's parameter block, not in the node, so they are put back to 0
    // dB.
    parameters->PutLong(DspParameterBlock::kChannelLevel0, 0);
    parameters->PutLong(DspParameterBlock::kChannelLevel0 + 1, 0);
}

}  // namespace
