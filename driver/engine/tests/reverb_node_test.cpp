/*
 * Tests the node that reads the reverb send bus, runs the reverb engine in fixed blocks and hands
 * the result to the main bus as a front and a rear pair. Expected sound comes from a second
 * engine, or a second node, given the same parameters and the same scripted input, so outputs can
 * be compared sample by sample. The tests cover attaching and refusal, the delay through the
 * node's two fill levels, the rule for adding or writing, return levels, the tail after a stop,
 * and the path through real buses. The fixture owns the nodes, sources and reverb engines and
 * takes them down in a fixed order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/engine/context/reverb_engine.h"
#include "driver/engine/context/reverb_node.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/connection_module.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/rate_group_module.h"
#include "driver/engine/testing/engine_fixture.h"

namespace {

// The reverb engine's block at 44.1 kHz. Most tests ask for exactly this many frames per call,
// which keeps the node's delay at half a block.
constexpr ULONG kBlock = 128;

// Test double of the reverb send bus: hands out a scripted signal, sample after sample.
class CTestStereoSourceDouble : public CDspUnknown, public IDspNode {
public:
    CTestStereoSourceDouble() : CDspUnknown(nullptr) {}
    DSP_DELEGATING_UNKNOWN
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override {
        // The consumer is stored even when connectResult reports a failure. A test that scripts a
        // refusal therefore has to call Disconnect before it releases the node.
        DspReplaceReference(m_consumer, consumer);
        return connectResult;
    }
    // The position runs on from call to call, so the signal is the same however the frames are
    // divided among calls.
    NTSTATUS ReadStereo(float* left, float* right, ULONG frames) override {
        for (ULONG i = 0; i < frames; ++i, ++position) {
            left[i] = Sample(position, 0);
            right[i] = Sample(position, 1);
        }
        return 0;
    }
    // Sample 0 is a strong impulse on both channels; after it the left is a sine and the right a
    // cosine, with different levels and frequencies, so swapped channels would show. It is static
    // so that the reference can produce the same input without a source object.
    static float Sample(ULONG n, int channel) {
        if (n == 0)
            return 30000.0f;
        return channel == 0 ? 1000.0f * std::sin(0.05f * n) : 700.0f * std::cos(0.031f * n);
    }
    void Disconnect() { ConnectOutput(nullptr); }
    IDspNodeControl* m_consumer = nullptr;
    // Counts the frames handed out so far, which lets a test check how much the node has asked
    // for.
    ULONG position = 0;
    NTSTATUS connectResult = 0;

protected:
    ~CTestStereoSourceDouble() override { Disconnect(); }
};

// The four outputs of one call, as a consumer's pairs see them.
struct Pairs {
    // Each buffer has room for two blocks, so a call that is not a whole block, such as 118
    // frames, also fits. A fill other than zero shows whether the node added, overwrote or left
    // the samples alone.
    explicit Pairs(float fill = 0.0f) {
        for (auto& b : buffers)
            b.assign(2 * kBlock, fill);
    }
    // The triple points into this object, so the Pairs must outlive the call it is passed to.
    DspBufferTriple Front() { return {buffers[0].data(), buffers[1].data(), &flags[0]}; }
    DspBufferTriple Rear() { return {buffers[2].data(), buffers[3].data(), &flags[1]}; }
    std::vector<float> buffers[4];
    // Zero means that the pair has not been written yet. The node reads the flag to choose between
    // writing and adding, and sets it to 1 once the pair holds its output.
    ULONG flags[2] = {0, 0};
};

// Opens the audio engine at 48 kHz and builds nodes on reverb engines of their own. The node does
// not own its reverb engine, so the fixture keeps both and decides when each one goes.
class ReverbNodeTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ConfigureLikeMiniport();
        ASSERT_EQ(Open(48000, 7), S_OK);
    }
    void TearDown() override {
        // Objects are released from front to back, nodes before the sources they read. The reverb
        // engines follow only after that, because a node may use its engine until it is gone, and
        // the audio engine closes last.
        for (CDspUnknown* object : held)
            object->NonDelegatingRelease();
        for (CReverbEngine* e : reverbEngines) {
            e->Free();
            delete e;
        }
        Close();
        EngineFixture::TearDown();
    }

    // A node on a fresh reverb engine with the given parameters, fed by a source double.
    CReverbNode* MakeNode(ULONG standalone = 0, float decayTime = 1.0f, ULONG rate = 44100) {
        auto* source = new CTestStereoSourceDouble;
        source->NonDelegatingAddRef();
        held.push_back(source);
        return MakeNodeOn(source, standalone, decayTime, rate);
    }
    CReverbNode* MakeNodeOn(IDspNode* source, ULONG standalone, float decayTime,
                            ULONG rate = 44100) {
        // The reverb engine gets no Init here, as the node's Init sets it up. The reference engine
        // has no node and has to be initialised by hand.
        auto* reverb = new CReverbEngine;
        reverbEngines.push_back(reverb);
        auto* node = new CReverbNode;
        node->NonDelegatingAddRef();
        // Put at the front so that TearDown releases the node before its source, which was added
        // at the back.
        held.insert(held.begin(), node);
        EXPECT_EQ(node->Init(standalone ? nullptr : Impl(), reverb, source, rate, standalone),
                  S_OK);
        // Has to follow the node's Init, which sets the engine up; parameters given earlier would
        // go to an engine that is not ready.
        Configure(reverb, decayTime);
        return node;
    }
    // The reference: the same engine state fed directly, one block at a time.
    CReverbEngine* MakeReference(float decayTime = 1.0f) {
        auto* reverb = new CReverbEngine;
        reverbEngines.push_back(reverb);
        EXPECT_EQ(reverb->Init(44100, 1, kBlock), 0);
        Configure(reverb, decayTime);
        return reverb;
    }
    // Both the node's engine and the reference are set up right after their Init, so they draw
    // the same spreads from the same seed.
    static void Configure(CReverbEngine* reverb, float decayTime) {
        ReverbEngineParams p = {};
        p.DecayTime = decayTime;
        p.DecayHFRatio = 0.5f;
        p.ReflectionsDelay = 0.007f;
        p.ReverbDelay = 0.011f;
        p.EnvironmentSize = 7.5f;
        p.Diffusion = 1.0f;
        // Marks all the parameters as changed, so that the engine takes the zeros of the other
        // fields as well as the values set above. It is a local variable because SetParams takes
        // it by address.
        ULONG mask = kReverbMaskAfterReset;
        reverb->SetParams(&p, &mask);
    }
    // Reference output of blocks x B frames, each of the four channels as one stream.
    std::array<std::vector<float>, 4> ReferenceStreams(CReverbEngine* reverb, ULONG blocks) {
        std::array<std::vector<float>, 4> out;
        ULONG n = 0;
        for (ULONG b = 0; b < blocks; ++b) {
            float in[2][kBlock], o[4][kBlock];
            for (ULONG i = 0; i < kBlock; ++i, ++n) {
                in[0][i] = CTestStereoSourceDouble::Sample(n, 0);
                in[1][i] = CTestStereoSourceDouble::Sample(n, 1);
            }
            reverb->RunBlock(in[0], in[1], 1, o[0], o[1], o[2], o[3], 0);
            for (int c = 0; c < 4; ++c)
                out[c].insert(out[c].end(), o[c], o[c] + kBlock);
        }
        return out;
    }

    std::vector<CDspUnknown*> held;
    std::vector<CReverbEngine*> reverbEngines;
};

TEST_F(ReverbNodeTest, InitAttachesToTheMainBusAndBecomesTheSourcesConsumer) {
    auto* bus = new CMixBus;
    ASSERT_EQ(bus->Init(Impl(), 44100, 2, 1, CMixBus::kReverb), 0);  // holds its first reference
    // The bus goes to the back of the list and the node to the front, so the bus is still there
    // when the node is released.
    held.push_back(bus);
    DspParameterBlock* block = Impl()->GetParameterBlock();
    // Cleared beforehand so that the 1 found below can only come from the node's Init. The node
    // thereby makes sure that its first call reads the return levels.
    block->PutWord(DspParameterBlock::kReverbReturnChanged, 0);
    CReverbNode* node = MakeNodeOn(bus, 0, 1.0f);

    EXPECT_EQ(node->GetBlock(), kBlock);
    EXPECT_EQ(node->GetInputFill(), 0u);
    // The node starts with 64 silent frames ready. They are the half block by which its output
    // lags behind the engine.
    EXPECT_EQ(node->GetOutputFill(), kBlock / 2);
    EXPECT_EQ(block->GetWord(DspParameterBlock::kReverbReturnChanged), 1u);
    EXPECT_EQ(bus->GetConsumer(), static_cast<IDspNodeControl*>(node));
    // Attached at the reverb bus rate, as a secondary producer of the main bus.
    CRateGroupModule* group = Impl()->GetMainBus()->GetModule(44100, 0);
    ASSERT_NE(group, nullptr);
    auto* connection = static_cast<CConnectionModule*>(node->GetConsumer());
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->GetProducer(), static_cast<IDspNode*>(node));
    EXPECT_EQ(connection->GetKind(), 1u);
    // Starting the reverb bus starts the node, which switches its connection on.
    EXPECT_EQ(connection->IsActive(), 0u);
    // The start travels from the bus to its consumer, the node, and on to the node's connection.
    // Stop takes the same path.
    EXPECT_EQ(bus->Start(), 0);
    EXPECT_EQ(node->IsStarted(), 1u);
    EXPECT_NE(connection->IsActive(), 0u);
    EXPECT_EQ(bus->Stop(), 0);
    EXPECT_EQ(node->IsStarted(), 0u);
    EXPECT_EQ(connection->IsActive(), 0u);
    // The bus lets go of the node here, before TearDown releases the two.
    bus->ConnectOutput(nullptr);
}

// With a missing engine, reverb engine or source Init answers E_INVALIDARG; the engine may be null
// only for a standalone node. The 8000 Hz case has all its arguments and fails later, when the
// node looks for a rate group.
TEST_F(ReverbNodeTest, InitRefusesWhatItCannotServe) {
    struct Case {
        bool engine, reverb, source;
        ULONG rate, standalone;
        HRESULT result;
    };
    const Case cases[] = {
        {false, true, true, 44100, 0, E_INVALIDARG},
        {true, false, true, 44100, 0, E_INVALIDARG},
        {true, true, false, 44100, 0, E_INVALIDARG},
        {true, true, true, 8000, 0, DSPERR_BADFORMAT},  // no rate group to attach to
        {true, true, true, 300, 1, E_FAIL},             // no block at such a rate
    };
    for (const Case& c : cases) {
        auto* source = new CTestStereoSourceDouble;
        source->NonDelegatingAddRef();
        // Lives on the stack, so the node has to be released inside the loop body, before this
        // object is destroyed.
        CReverbEngine reverb;
        auto* node = new CReverbNode;
        node->NonDelegatingAddRef();
        EXPECT_EQ(node->Init(c.engine ? Impl() : nullptr, c.reverb ? &reverb : nullptr,
                             c.source ? source : nullptr, c.rate, c.standalone),
                  c.result)
            << c.rate;
        node->NonDelegatingRelease();
        source->NonDelegatingRelease();
    }
    // The source's refusal is handed back.
    auto* source = new CTestStereoSourceDouble;
    source->NonDelegatingAddRef();
    source->connectResult = E_OUTOFMEMORY;
    CReverbEngine reverb;
    auto* node = new CReverbNode;
    node->NonDelegatingAddRef();
    EXPECT_EQ(node->Init(nullptr, &reverb, source, 44100, 1), E_OUTOFMEMORY);
    // The double kept the node although it reported a failure, so it has to let go before the
    // releases below.
    source->Disconnect();
    node->NonDelegatingRelease();
    source->NonDelegatingRelease();
}

TEST_F(ReverbNodeTest, OutOfMemoryIsReportedAndTheNodeStillGoesCleanly) {
    // Fails the first, second and later allocation made during Init in turn. If Init makes fewer
    // than nth allocations nothing fails and S_OK is correct, which is why only the first two
    // results are fixed.
    for (ULONG nth = 1; nth <= 8; ++nth) {
        auto* source = new CTestStereoSourceDouble;
        source->NonDelegatingAddRef();
        CReverbEngine reverb;
        auto* node = new CReverbNode;
        node->NonDelegatingAddRef();
        HRESULT result;
        {
            // Opened after the source and the node exist, so that only allocations made by Init
            // are counted. The failures end with the braces, before the clean-up.
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(kDspPoolTag, nth);
            result = node->Init(nullptr, &reverb, source, 44100, 1);
        }
        EXPECT_TRUE(result == E_OUTOFMEMORY || result == E_FAIL || result == S_OK) << nth;
        if (nth == 1) {
            EXPECT_EQ(result, E_OUTOFMEMORY);
        } else if (nth == 2) {
            EXPECT_EQ(result, E_FAIL);
        }
        source->Disconnect();
        node->NonDelegatingRelease();
        source->NonDelegatingRelease();
    }
}

TEST_F(ReverbNodeTest, QueryInterfaceAnswersTheControlInterfaceOnly) {
    CReverbNode* node = MakeNode();
    struct Case {
        const GUID* iid;
        HRESULT result;
    };
    const Case cases[] = {
        {&IID_IUnknown, S_OK}, {&IID_IDspNodeControl, S_OK}, {&IID_IDspNode, E_NOINTERFACE}};
    for (const Case& c : cases) {
        // Starts as a non-null value so that the refused case can prove that the pointer was
        // cleared.
        PVOID out = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(node->QueryInterface(*c.iid, &out), c.result);
        if (c.result == S_OK) {
            EXPECT_EQ(out, static_cast<IDspNodeControl*>(node));
            // Gives back the reference that the successful query added.
            node->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
}

TEST_F(ReverbNodeTest, OutputIsTheEngineOutputHalfABlockLate) {
    CReverbNode* node = MakeNode();
    CReverbEngine* reference = MakeReference();
    node->Start();
    const ULONG blocks = 12;
    std::vector<float> stream[4];
    for (ULONG b = 0; b < blocks; ++b) {
        Pairs pairs;
        // The node keeps 64 frames, gains 128 from one engine block and hands out 128, so 64
        // remain after each call. The lag stays at half a block.
        node->Process2(pairs.Front(), pairs.Rear(), kBlock, 0);
        EXPECT_EQ(pairs.flags[0], 1u);
        EXPECT_EQ(pairs.flags[1], 1u);
        for (int c = 0; c < 4; ++c)
            stream[c].insert(stream[c].end(), pairs.buffers[c].begin(),
                             pairs.buffers[c].begin() + kBlock);
    }
    // Consumer order front left, front right, rear left, rear right.
    const auto expected = ReferenceStreams(reference, blocks);
    for (int c = 0; c < 4; ++c) {
        for (ULONG i = 0; i < kBlock / 2; ++i)
            ASSERT_EQ(stream[c][i], 0.0f) << c << " " << i;
        for (ULONG i = kBlock / 2; i < blocks * kBlock; ++i) {
            // Compared exactly and not within a tolerance: both engines run the same code on the
            // same input, and a pair that is still unwritten gets the samples as they are.
            ASSERT_EQ(stream[c][i], expected[c][i - kBlock / 2]) << c << " " << i;
        }
    }
    // The four channels carry sound.
    for (int c = 0; c < 4; ++c) {
        EXPECT_GT(*std::max_element(stream[c].begin(), stream[c].end()), 10.0f) << c;
    }
}

TEST_F(ReverbNodeTest, CallsThatAreNotWholeBlocksStayContinuous) {
    CReverbNode* node = MakeNode();
    CReverbEngine* reference = MakeReference();
    node->Start();
    // The 44.1 kHz group of a 48 kHz main bus asks for 117 or 118 frames.
    std::vector<float> stream;
    for (int call = 0; call < 60; ++call) {
        // 128 frames at 48 kHz correspond to 128 x 44100 / 48000 = 117.6 frames at 44.1 kHz, so
        // calls vary between 117 and 118 and a block seldom ends where a call does.
        const ULONG frames = call % 3 == 2 ? 117 : 118;
        Pairs pairs;
        node->Process2(pairs.Front(), pairs.Rear(), frames, 0);
        ASSERT_LT(node->GetInputFill(), kBlock);
        // Each call takes in as many frames as it hands out, so the two fills have a constant sum.
        // The first call has 64 frames ready but needs 118, and its input does not fill a block;
        // 63 more silent frames raise the sum to 127. After it 9 output and 118 input frames
        // remain, and after the second call 19 and 108.
        ASSERT_LE(node->GetOutputFill() + node->GetInputFill(), kBlock - 1);
        stream.insert(stream.end(), pairs.buffers[0].begin(), pairs.buffers[0].begin() + frames);
    }
    // 60 blocks are 7680 frames, enough for the 7060 that the calls read.
    const std::vector<float> expected = ReferenceStreams(reference, 60)[0];
    // The lag grew once, on the first call, to the most such calls need; after it the output
    // is the engine's without a gap.
    const ULONG lag = node->GetOutputFill() + node->GetInputFill();
    EXPECT_EQ(lag, kBlock - 1);
    for (size_t i = 0; i < lag; ++i)
        ASSERT_EQ(stream[i], 0.0f) << i;
    for (size_t i = lag; i < stream.size(); ++i)
        ASSERT_EQ(stream[i], expected[i - lag]) << i;
}

TEST_F(ReverbNodeTest, FlagsDecideBetweenAddingAndWriting) {
    struct Case {
        ULONG front, rear;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (const Case& c : cases) {
        // Both nodes draw the same signal. The plain one always gets unwritten pairs, so its
        // output is the bare return that the other node's result is measured against.
        CReverbNode* plain = MakeNode();
        CReverbNode* node = MakeNode();
        plain->Start();
        node->Start();
        for (int b = 0; b < 4; ++b) {
            Pairs reference;
            plain->Process2(reference.Front(), reference.Rear(), kBlock, 0);
            // Samples are preset to 100 even where the flag says unwritten, so a node that wrongly
            // added to an unwritten pair would be 100 too high.
            Pairs pairs(100.0f);
            pairs.flags[0] = c.front;
            pairs.flags[1] = c.rear;
            node->Process2(pairs.Front(), pairs.Rear(), kBlock, 0);
            for (ULONG i = 0; i < kBlock; ++i) {
                // Front: added onto a written pair, else written.
                const float frontBase = c.front ? 100.0f : 0.0f;
                ASSERT_FLOAT_EQ(pairs.buffers[0][i], frontBase + reference.buffers[0][i])
                    << c.front << c.rear;
                // Rear: an unwritten rear beside a written front is cleared first; otherwise
                // the front flag decides, as for the front pair.
                const float rearBase = c.front ? (c.rear ? 100.0f : 0.0f) : 0.0f;
                ASSERT_FLOAT_EQ(pairs.buffers[2][i], rearBase + reference.buffers[2][i])
                    << c.front << c.rear;
            }
            EXPECT_EQ(pairs.flags[0], 1u);
            EXPECT_EQ(pairs.flags[1], 1u);
        }
    }
}

TEST_F(ReverbNodeTest, OutsideThePlainPassesTheNodeDoesNothing) {
    CReverbNode* node = MakeNode();
    node->Start();
    // Any mode but 0 has to return success and leave the samples, the flags and both fills as they
    // were. A pass that consumed input here would shift the sound of the next plain pass.
    for (LONG mode : {1, 2, 3, 5, -1}) {
        Pairs pairs(7.0f);
        EXPECT_EQ(node->Process2(pairs.Front(), pairs.Rear(), kBlock, mode), 0);
        EXPECT_EQ(node->Process1(pairs.Front(), kBlock, mode), 0);
        EXPECT_EQ(pairs.buffers[0][0], 7.0f);
        EXPECT_EQ(pairs.flags[0], 0u);
        EXPECT_EQ(node->GetInputFill(), 0u);
        EXPECT_EQ(node->GetOutputFill(), kBlock / 2);
    }
}

TEST_F(ReverbNodeTest, ReturnLevelsComeFromTheParameterBlock) {
    struct Case {
        double frontDb, rearDb;
    };
    const Case cases[] = {{0, 0}, {-6, 0}, {0, -12}, {-20, 3}};
    DspParameterBlock* block = Impl()->GetParameterBlock();
    for (const Case& c : cases) {
        CReverbNode* plain = MakeNode();
        block->PutWord(DspParameterBlock::kReverbReturnChanged, 0);
        CReverbNode* node = MakeNode();
        // Levels are stored in decibels with 16 fractional bits: -6 dB is -393216 and gives a gain
        // of 10^(-6/20) = 0.501. Rear +3 dB shows that a return can also be raised.
        block->PutLong(DspParameterBlock::kReverbReturnFront, static_cast<LONG>(c.frontDb * 65536));
        block->PutLong(DspParameterBlock::kReverbReturnRear, static_cast<LONG>(c.rearDb * 65536));
        plain->Start();
        node->Start();
        const float front = static_cast<float>(std::pow(10.0, c.frontDb / 20.0));
        const float rear = static_cast<float>(std::pow(10.0, c.rearDb / 20.0));
        for (int b = 0; b < 4; ++b) {
            Pairs reference, pairs;
            // The plain node reads the words first and clears the changed flag: unity for it.
            block->PutWord(DspParameterBlock::kReverbReturnChanged, b == 0 ? 1 : 0);
            // The order of the two calls matters, because both nodes share the one changed flag.
            // This node reads the levels and clears the flag, so the plain node finds nothing new
            // and stays at unity gain. Swapped, the plain node would take the levels instead.
            node->Process2(pairs.Front(), pairs.Rear(), kBlock, 0);
            plain->Process2(reference.Front(), reference.Rear(), kBlock, 0);
            for (ULONG i = 0; i < kBlock; ++i) {
                ASSERT_NEAR(pairs.buffers[1][i], front * reference.buffers[1][i], 1e-3f)
                    << c.frontDb;
                ASSERT_NEAR(pairs.buffers[3][i], rear * reference.buffers[3][i], 1e-3f) << c.rearDb;
            }
        }
        EXPECT_FLOAT_EQ(node->GetFrontGain(), front);
        EXPECT_FLOAT_EQ(node->GetRearGain(), rear);
        EXPECT_EQ(block->GetWord(DspParameterBlock::kReverbReturnChanged), 0u);
        // Puts both levels back to 0 dB and marks them as changed, so the next case does not start
        // from this one's values.
        block->PutLong(DspParameterBlock::kReverbReturnFront, 0);
        block->PutLong(DspParameterBlock::kReverbReturnRear, 0);
        block->PutWord(DspParameterBlock::kReverbReturnChanged, 1);
    }
}

TEST_F(ReverbNodeTest, StoppedNodeRingsOutThenLeavesTheFlagsAlone) {
    // A short decay of 0.3 s keeps the tail to about 129 blocks, so the loop below ends quickly.
    CReverbNode* node = MakeNode(0, 0.3f);
    node->Start();
    for (int b = 0; b < 10; ++b) {
        Pairs pairs;
        node->Process2(pairs.Front(), pairs.Rear(), kBlock, 0);
    }
    node->Stop();
    // The last engine in the list belongs to the node made above.
    const ULONG tail = reverbEngines.back()->GetTailLength();
    ULONG blocks = 0;
    for (;;) {
        Pairs pairs;
        node->Process2(pairs.Front(), pairs.Rear(), kBlock, 0);
        ++blocks;
        if (pairs.flags[0] == 0) {
            EXPECT_EQ(pairs.flags[1], 0u);
            break;
        }
        // Ends the test if the flags never go quiet; without a bound the loop would run for ever.
        ASSERT_LT(blocks, 1000u);
    }
    // The count includes the first call that left the flags at 0. A tail of n blocks therefore
    // gives n - 1 calls with sound and then the quiet one.
    EXPECT_EQ(blocks, tail);
    for (int b = 0; b < 3; ++b) {
        Pairs pairs;
        node->Process2(pairs.Front(), pairs.Rear(), kBlock, 0);
        EXPECT_EQ(pairs.flags[0], 0u);
        EXPECT_EQ(node->IsTailActive(), 0u);
        // Once the tail has run out the returns are silent.
        for (ULONG i = 0; i < kBlock; ++i)
            ASSERT_EQ(pairs.buffers[0][i], 0.0f) << b << " " << i;
    }
}

TEST_F(ReverbNodeTest, ASinglePairGetsTheRearChannelsFolded) {
    CReverbNode* four = MakeNode();
    CReverbNode* two = MakeNode();
    four->Start();
    two->Start();
    for (int b = 0; b < 6; ++b) {
        Pairs wide, narrow;
        four->Process2(wide.Front(), wide.Rear(), kBlock, 0);
        two->Process1(narrow.Front(), kBlock, 0);
        EXPECT_EQ(narrow.flags[0], 1u);
        for (ULONG i = 0; i < kBlock; ++i) {
            // The rear samples are added at full level, left to left and right to right, with no
            // scaling to make up for the fold.
            ASSERT_FLOAT_EQ(narrow.buffers[0][i], wide.buffers[0][i] + wide.buffers[2][i])
                << b << " " << i;
            ASSERT_FLOAT_EQ(narrow.buffers[1][i], wide.buffers[1][i] + wide.buffers[3][i])
                << b << " " << i;
        }
    }
}

TEST_F(ReverbNodeTest, ThreeAndFourPairCallsUseTheFrontAndSurroundPairs) {
    CReverbNode* reference = MakeNode();
    CReverbNode* three = MakeNode();
    CReverbNode* four = MakeNode();
    for (CReverbNode* n : {reference, three, four})
        n->Start();
    for (int b = 0; b < 4; ++b) {
        Pairs r, t, f, untouched(5.0f);
        reference->Process2(r.Front(), r.Rear(), kBlock, 0);
        // The centre and back pairs are passed in unwritten and filled with 5.0, so any touch by
        // the node would show in the samples or the flags. The same centre pair serves both calls.
        DspBufferTriple centre = untouched.Front();
        DspBufferTriple back = untouched.Rear();
        three->Process3(t.Front(), centre, t.Rear(), kBlock, 0);
        four->Process4(f.Front(), centre, f.Rear(), back, kBlock, 0);
        for (int c = 0; c < 4; ++c) {
            // Compares the whole vectors. The half beyond the 128 frames is zero on both sides and
            // has to stay so.
            EXPECT_EQ(t.buffers[c], r.buffers[c]) << c;
            EXPECT_EQ(f.buffers[c], r.buffers[c]) << c;
            EXPECT_EQ(untouched.buffers[c][0], 5.0f);
        }
        EXPECT_EQ(untouched.flags[0] + untouched.flags[1], 0u);
    }
}

TEST_F(ReverbNodeTest, StandaloneHandsOutSaturatedIntegers) {
    CReverbNode* node = MakeNode(1);
    CReverbNode* floats = MakeNode(0);
    // A standalone node is made without the audio engine, so there is no main bus to attach to.
    // Start still has to work without a connection.
    EXPECT_EQ(node->GetConsumer(), nullptr);  // not attached to any bus
    node->Start();
    floats->Start();
    EXPECT_EQ(node->IsStarted(), 1u);
    for (int b = 0; b < 6; ++b) {
        Pairs ints, reference;
        node->Process2(ints.Front(), ints.Rear(), kBlock, 0);
        floats->Process2(reference.Front(), reference.Rear(), kBlock, 0);
        for (int c = 0; c < 4; ++c) {
            for (ULONG i = 0; i < kBlock; ++i) {
                int32_t value;
                // The node puts 32-bit integers into the float buffers, so the bytes are copied
                // out; reading the slot as a float would misread them.
                std::memcpy(&value, &ints.buffers[c][i], sizeof(value));
                // The cast drops the fraction, so 3.7 becomes 3 and -3.7 becomes -3. A node that
                // rounded to nearest would fail here.
                ASSERT_EQ(value, static_cast<int32_t>(reference.buffers[c][i])) << c << " " << i;
            }
        }
    }
}

TEST_F(ReverbNodeTest, RealReverbBusFeedsTheNode) {
    auto* bus = new CMixBus;
    ASSERT_EQ(bus->Init(Impl(), 44100, 2, 1, CMixBus::kReverb), 0);
    held.push_back(bus);
    CReverbNode* node = MakeNodeOn(bus, 0, 1.0f);
    // A send into the reverb bus: the double acts as a voice of the bus's 44.1 kHz group.
    struct CSendDouble : CTestStereoSourceDouble {
        NTSTATUS Process1(const DspBufferTriple& a, ULONG frames, LONG) override {
            ReadStereo(a.left, a.right, frames);
            *a.filled = 1;
            return 0;
        }
    };
    auto* send = new CSendDouble;
    send->NonDelegatingAddRef();
    held.insert(held.begin(), send);
    ASSERT_EQ(bus->ConnectToGroup(send, 44100, CConnectionModule::kVoice, CConnectionModule::kWide),
              0);
    // ConnectToGroup has made the connection the double's consumer. The connection has to be
    // started before the bus takes sound from the sender.
    send->m_consumer->Start();
    bus->Start();
    float peak = 0.0f;
    for (int b = 0; b < 40; ++b) {
        // The bus has to mix its senders before the node runs, since the node reads the mixed
        // result in the call below.
        bus->Run(CMixBus::kPassFeeding, kBlock);
        Pairs pairs;
        node->Process2(pairs.Front(), pairs.Rear(), kBlock, 0);
        for (auto& buffer : pairs.buffers) {
            for (ULONG i = 0; i < kBlock; ++i)
                peak = std::max(peak, std::fabs(buffer[i]));
        }
    }
    EXPECT_GT(peak, 10.0f);
    bus->Stop();
    // Both links are cut before TearDown: first the sender's connection into the bus, then the
    // bus's link to the node.
    send->Disconnect();
    bus->ConnectOutput(nullptr);
}

TEST_F(ReverbNodeTest, ReturnReachesTheMainBusAtTheReverbBusRate) {
    CReverbNode* node = MakeNode();
    // Without this call the connection stays inactive and the main bus would skip the node.
    node->Start();  // switches its connection into the main bus on
    CMixBus* main = Impl()->GetMainBus();
    ASSERT_EQ(main->GetRate(), 48000u);
    std::vector<float> buffers[8];
    float* pointers[8];
    for (int c = 0; c < 8; ++c) {
        buffers[c].assign(128, 0.0f);
        pointers[c] = buffers[c].data();
    }
    float peak[8] = {};
    ULONG framesIn = 0;
    for (int b = 0; b < 60; ++b) {
        // Asked before the passes run, so the count belongs to the block about to be processed. It
        // is 117 or 118 for 128 frames at 48 kHz.
        framesIn += main->Frames44(128);
        main->Run(CMixBus::kPassMainVoices, 128);
        main->Run(CMixBus::kPassMainNodes, 128);
        main->Read8(pointers, 128);
        for (int c = 0; c < 8; ++c) {
            for (float x : buffers[c])
                peak[c] = std::max(peak[c], std::fabs(x));
        }
    }
    // Front and surround pairs carry the return, converted from 44.1 to 48 kHz; centre, LFE
    // and back stay silent.
    for (int c : {0, 1, 2, 3})
        EXPECT_GT(peak[c], 10.0f) << c;
    for (int c : {4, 5, 6, 7})
        EXPECT_EQ(peak[c], 0.0f) << c;
    // The node was asked for the 44.1 kHz share of every block.
    auto* source = static_cast<CTestStereoSourceDouble*>(held.back());
    EXPECT_EQ(source->position, framesIn);
}

}  // namespace
