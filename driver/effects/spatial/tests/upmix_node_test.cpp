/*
 * Drives CUpmixNode block by block between a fake source and a fake consumer, and checks both its
 * settings and its samples. UpmixRig wires the three together and owns the engine context whose
 * parameter block the tests write. A test sets parameters and a sample generator, then calls
 * Block(), which services the node, mixes it into empty buffers and appends the result to `out`.
 * Parameters take effect when a block is serviced, so each change must be followed by a Block()
 * before its result is read. Samples in `out` are indexed from the rig's first block, which lets
 * the tests compare them with the generator's running sample index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "driver/effects/spatial/mx2x_decoder.h"
#include "driver/effects/spatial/nexa_decoder.h"
#include "driver/effects/spatial/tests/spatial_engine.h"
#include "driver/effects/spatial/tests/spatial_signal.h"
#include "driver/effects/spatial/tests/upmix_node_doubles.h"
#include "driver/effects/spatial/upmix_node.h"
#include "driver/engine/core/dsp_alloc.h"

using spatial_test::BestLag;
using spatial_test::CConsumerDouble;
using spatial_test::CNotANodeDouble;
using spatial_test::CSourceBusDouble;
using spatial_test::Noise;
using spatial_test::PoolLeakCheck;
using spatial_test::Rms;
using spatial_test::SpatialEngine;

namespace {

// The order of the output buffers. It differs from the order of the pairs below: the centre pair
// is pair 1 but holds channels 4 and 5, and the surround pair is pair 2 but holds channels 2 and
// 3.
enum Channel : ULONG { kFL = 0, kFR = 1, kSL = 2, kSR = 3, kC = 4, kLfe = 5, kBL = 6, kBR = 7 };
// Numbers both the filled flags handed to the mix and the bits of the source's pairMask, so mask
// 0xE means every pair but the front.
enum Pair : ULONG { kFront = 0, kCentre = 1, kSurround = 2, kBack = 3 };

// An upmix node on a source-bus double and a consumer double, with the engine context the stream
// manager would give it. Block() services the node and mixes it out into an empty destination.
class UpmixRig {
public:
    // Init's result is kept rather than asserted, so that a test can check it, and the consumer is
    // connected only to a node that came up. The rig holds one reference on each of the three
    // objects.
    UpmixRig(ULONG rate, ULONG channels, ULONG code, ULONG kind)
        : engine(rate, channels, code), m_channels(channels) {
        source = new CSourceBusDouble;
        source->NonDelegatingAddRef();
        consumer = new CConsumerDouble;
        consumer->NonDelegatingAddRef();
        node = new CUpmixNode;
        node->NonDelegatingAddRef();
        initResult = node->Init(engine.Context(), static_cast<IDspNode*>(source), code, rate,
                                channels, kind);
        if (SUCCEEDED(initResult))
            node->ConnectOutput(consumer);
    }
    // Both links are cut before anything is released, so that neither the source nor the node is
    // left pointing at an object that has gone. The engine is a member and so outlives this body:
    // the node is still released with its context alive.
    ~UpmixRig() {
        source->ConnectOutput(nullptr);
        node->ConnectOutput(nullptr);
        node->NonDelegatingRelease();
        consumer->NonDelegatingRelease();
        source->NonDelegatingRelease();
    }
    UpmixRig(const UpmixRig&) = delete;
    UpmixRig& operator=(const UpmixRig&) = delete;

    DspParameterBlock& Parameters() { return *engine.Parameters(); }

    // Each pass services the node once and mixes that block out once, so `out` grows by GetBlock()
    // frames per channel: 128 at 48000, 256 at 96000.
    void Block(size_t count = 1) {
        const ULONG frames = node->GetBlock();
        for (size_t b = 0; b < count; ++b) {
            EXPECT_EQ(node->Service(), 0);
            std::vector<float> dest[8];
            for (auto& d : dest)
                d.assign(frames, 0.0f);
            // Zero flags mark every pair as empty, so the node overwrites the buffers and `out`
            // holds its output alone.
            ULONG flags[4] = {};
            // A pair is a channel and its next neighbour, which for kC brings in kLfe.
            auto pair = [&](ULONG first, ULONG p) {
                return DspBufferTriple{dest[first].data(), dest[first + 1].data(), &flags[p]};
            };
            // Any channel count but eight goes out through Process3, which is given no back pair.
            // The back buffers then keep their zeros, and `out` still has eight channels of equal
            // length.
            if (m_channels == 8) {
                EXPECT_EQ(node->Process4(pair(kFL, kFront), pair(kC, kCentre), pair(kSL, kSurround),
                                         pair(kBL, kBack), frames, 0),
                          0);
            } else {
                EXPECT_EQ(node->Process3(pair(kFL, kFront), pair(kC, kCentre), pair(kSL, kSurround),
                                         frames, 0),
                          0);
            }
            for (ULONG c = 0; c < 8; ++c)
                out[c].insert(out[c].end(), dest[c].begin(), dest[c].end());
        }
    }

    void PutEnvironment(ULONG on, ULONG balance, ULONG centre) {
        const ULONG record[3] = {on, balance, centre};
        Parameters().PutEnvironment(record);
    }
    // The defaults for shift, spread and wrap serve the tests that care only about on and mode.
    void PutMx2x(ULONG on, ULONG mode, ULONG shift = 7, ULONG spread = 3, ULONG wrap = 0) {
        ULONG record[5] = {on, mode, shift, spread, wrap};
        Parameters().PutMx2x(record);
    }
    // The record is made of integer words, so the gain travels as its bit pattern: 0.5f is stored
    // as 0x3F000000, not as a rounded 0.
    void PutNexa(ULONG on, ULONG mode, float gain, ULONG step) {
        const ULONG record[4] = {on, mode, std::bit_cast<ULONG>(gain), step};
        Parameters().PutNexa(record);
    }

    // Measures the last `frames` samples, so a test can run a decoder for a while and judge it
    // once it has settled. At least that many frames must have been produced, or the pointer would
    // start before the buffer.
    double TailRms(ULONG channel, size_t frames) const {
        return Rms(out[channel].data() + out[channel].size() - frames, frames);
    }

    // Declared first so that it is built before the constructor body passes its context to Init
    // and destroyed after the destructor body has released the node.
    SpatialEngine engine;
    CSourceBusDouble* source;
    CConsumerDouble* consumer;
    CUpmixNode* node;
    HRESULT initResult;
    // Everything mixed out since the rig was made, per channel; nothing clears it between calls to
    // Block().
    std::vector<float> out[8];

private:
    ULONG m_channels;
};

class CUpmixNodeTest : public PoolLeakCheck {};

}  // namespace

// The block grows with the rate: 128 frames up to 48000, 256 at 96000, 512 at 192000. The delay is
// 5 ms in whole frames, 48000 / 200 = 240 and 44100 / 200 = 220 after truncation, and exists only
// for kind 1 with code 7.
TEST_F(CUpmixNodeTest, InitSizesTheBlockAndDelayAndConnectsToTheSource) {
    struct Case {
        ULONG rate, code, kind;
        ULONG block, delay, bit;
    };
    const Case cases[] = {
        {44100, 6, 0, 128, 0, 2},   {48000, 7, 0, 128, 0, 2},   {96000, 6, 0, 256, 0, 2},
        {192000, 6, 0, 512, 0, 2},  {48000, 7, 1, 128, 240, 4}, {44100, 7, 1, 128, 220, 4},
        {96000, 7, 1, 256, 480, 4}, {48000, 6, 1, 128, 0, 4},
    };
    for (const Case& c : cases) {
        UpmixRig rig(c.rate, 8, c.code, c.kind);
        ASSERT_EQ(rig.initResult, 0) << c.rate;
        EXPECT_EQ(rig.node->GetBlock(), c.block) << c.rate;
        EXPECT_EQ(rig.node->GetDelay(), c.delay) << c.rate << " " << c.kind;
        EXPECT_EQ(rig.node->GetConsumerBit(), c.bit);
        EXPECT_EQ(rig.source->Consumer(), static_cast<IDspNodeControl*>(rig.node));
        // Every consumer re-reads the decoder and environment groups.
        for (ULONG mark : {DspParameterBlock::kMx2xMark, DspParameterBlock::kNexaMark,
                           DspParameterBlock::kEnvironmentMark}) {
            // Read before any block has been serviced, because servicing takes the node's own bit
            // out of a mark.
            EXPECT_EQ(rig.Parameters().GetWord(mark), DspParameterBlock::kAllConsumers);
        }
        const float* c0 = rig.node->GetChannel(0);
        // The aligned address is the start of the delay history, which lies directly before the
        // block that GetChannel returns.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(rig.node->GetChannel(0) - c.delay) % 16, 0u);
        // Channels sit back to back, each with its history and its block: at 48000 with the delay
        // that is 240 + 128 = 368 floats from one to the next.
        EXPECT_EQ(rig.node->GetChannel(1) - c0, static_cast<ptrdiff_t>(c.block + c.delay));
    }
}

TEST_F(CUpmixNodeTest, AnswersItsInterfacesAndNothingElse) {
    UpmixRig rig(48000, 8, 6, 0);
    struct Case {
        const GUID* iid;
        void* expected;
        HRESULT result;
    };
    // The node has two interface bases, so IUnknown must settle on one of them. It is the
    // IDspNodeControl pointer, which callers can compare for identity.
    const Case cases[] = {
        {&IID_IDspNode, static_cast<IDspNode*>(rig.node), S_OK},
        {&IID_IDspNodeControl, static_cast<IDspNodeControl*>(rig.node), S_OK},
        {&IID_IUnknown, static_cast<IDspNodeControl*>(rig.node), S_OK},
        {&IID_IDspMixBus, nullptr, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        // A non-null start value proves that a refused query writes null itself instead of leaving
        // the pointer alone.
        void* out = reinterpret_cast<void*>(1);
        const ULONG before = rig.node->GetReferenceCount();
        EXPECT_EQ(static_cast<IDspNode*>(rig.node)->QueryInterface(*c.iid, &out), c.result);
        EXPECT_EQ(out, c.expected);
        if (out != nullptr) {
            EXPECT_EQ(rig.node->GetReferenceCount(), before + 1);
            // Gives back the reference the query added, so the next case counts from the same
            // base. The cast through IDspNodeControl picks one of the two IUnknown bases, which
            // would otherwise be ambiguous.
            static_cast<IUnknown*>(static_cast<IDspNodeControl*>(rig.node))->Release();
        }
    }
    IDspNodeControl* control = rig.node;
    IDspNode* node = rig.node;
    EXPECT_EQ(control->IsSpaceAvailable(128), 0);
    EXPECT_EQ(control->SetFrequency(48000), E_NOTIMPL);
    EXPECT_EQ(control->GetPosition(nullptr), E_NOTIMPL);
    EXPECT_EQ(node->ReadStereo(nullptr, nullptr, 0), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(node->Process1({}, 128, 0), STATUS_NOT_IMPLEMENTED);

    // An answer the node would not make up itself shows that Start returns what the consumer said.
    rig.consumer->startAnswer = 7;
    EXPECT_EQ(control->Start(), 7);
    EXPECT_EQ(control->Stop(), 0);
    EXPECT_EQ(rig.consumer->starts, 1u);
    EXPECT_EQ(rig.consumer->stops, 1u);
}

// A failed Init must leave nothing behind: the source has no consumer, the node holds no extra
// reference to itself, and Service and Start answer with a state error instead of running.
TEST_F(CUpmixNodeTest, RefusesWhatItCannotRunAndLeavesTheSourceUnconnected) {
    SpatialEngine engine(48000, 8, 7);
    auto* other = new CNotANodeDouble;
    other->NonDelegatingAddRef();
    auto* source = new CSourceBusDouble;
    source->NonDelegatingAddRef();
    struct Case {
        const char* name;
        CEngineContext* engine;
        IUnknown* source;
        ULONG channels, kind;
        ULONG failAllocation;
        HRESULT result;
    };
    const Case cases[] = {
        {"not a node", engine.Context(), other->GetNonDelegatingUnknown(), 8, 1, 0, E_NOINTERFACE},
        {"no memory", engine.Context(), static_cast<IDspNode*>(source), 8, 1, 1, E_OUTOFMEMORY},
        {"no engine", nullptr, static_cast<IDspNode*>(source), 8, 0, 0, E_INVALIDARG},
        {"no source", engine.Context(), nullptr, 8, 0, 0, E_INVALIDARG},
        {"nine channels", engine.Context(), static_cast<IDspNode*>(source), 9, 0, 0, E_INVALIDARG},
        {"source kind 2", engine.Context(), static_cast<IDspNode*>(source), 8, 2, 0, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        // The node is allocated before the failures are switched on, so in the "no memory" case it
        // is Init's own allocation that fails.
        auto* node = new CUpmixNode;
        node->NonDelegatingAddRef();
        HRESULT result;
        {
            plat::ScopedPoolFailures failures;
            if (c.failAllocation != 0)
                plat::FailAllPoolAllocations(kDspPoolTag);
            result = node->Init(c.engine, c.source, 7, 48000, c.channels, c.kind);
        }
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(source->Consumer(), nullptr) << c.name;
        EXPECT_EQ(node->Service(), STATUS_INVALID_DEVICE_STATE) << c.name;
        EXPECT_EQ(node->Start(), STATUS_INVALID_DEVICE_STATE) << c.name;
        EXPECT_EQ(node->GetReferenceCount(), 1u) << c.name;
        node->NonDelegatingRelease();
    }
    source->NonDelegatingRelease();
    other->NonDelegatingRelease();
}

TEST_F(CUpmixNodeTest, BasicGainsFollowBalanceAndCentre) {
    struct Case {
        ULONG balance, centre;
        float front, centreGain, surround;
    };
    // The figures fit two independent controls. At balance 14 the squared front gain is (1 +
    // centre / 7) / 2 and the squared centre gain is 1 - centre / 7, so centre 3 gives 0.8452 and
    // 0.7559. Balance 7 multiplies these by about 0.7071, giving 0.5976 and 0.5345. The row 99, 99
    // gives what 14, 7 would, so values above the range are held at its top.
    const Case cases[] = {
        {7, 3, 0.5976f, 0.5345f, 0.5006f}, {14, 3, 0.8452f, 0.7559f, 0.0f},
        {0, 3, 0.0f, 0.0f, 0.7079f},       {7, 7, 0.7071f, 0.0f, 0.5006f},
        {14, 0, 0.7071f, 1.0f, 0.0f},      {99, 99, 1.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        UpmixRig rig(48000, 8, 6, 0);
        rig.PutEnvironment(1, c.balance, c.centre);
        // The gains are worked out when a block is serviced, so one must run before they are read.
        rig.Block();
        const float* g = rig.node->GetBasicGains();
        EXPECT_NEAR(g[0], c.front, 1e-4) << c.balance << " " << c.centre;
        EXPECT_NEAR(g[1], c.centreGain, 1e-4) << c.balance << " " << c.centre;
        EXPECT_NEAR(g[2], c.surround, 1e-4) << c.balance << " " << c.centre;
    }
}

TEST_F(CUpmixNodeTest, BasicMatrixBuildsCentreSurroundAndBackFromStereo) {
    struct Case {
        ULONG balance, centre;
        std::vector<ULONG> silent;
    };
    // `silent` lists the channels whose gain is 0 at that setting: full balance to the front
    // empties surrounds and backs, balance 0 empties the fronts and centre, and centre 7 empties
    // the centre alone.
    const Case cases[] = {
        {7, 3, {}},
        {14, 3, {kSL, kSR, kBL, kBR}},
        {0, 3, {kFL, kFR, kC}},
        {7, 7, {kC}},
    };
    for (const Case& c : cases) {
        UpmixRig rig(48000, 8, 6, 0);
        rig.PutEnvironment(1, c.balance, c.centre);
        Noise noise(3);
        std::vector<float> left, right;
        // The inputs are recorded as they are drawn, so every output sample can be checked against
        // the exact pair it came from.
        rig.source->generate = [&](ULONG, size_t, float& l, float& r) {
            l = 8000.0f * noise.Next();
            r = 8000.0f * noise.Next();
            left.push_back(l);
            right.push_back(r);
        };
        rig.Block(3);
        const float* g = rig.node->GetBasicGains();
        for (size_t n = 1; n < left.size(); ++n) {
            if (n % 128 == 0)
                continue;  // the first sample of each block carries the denormal guard
            ASSERT_FLOAT_EQ(rig.out[kFL][n], left[n] * g[0]) << n;
            ASSERT_FLOAT_EQ(rig.out[kFR][n], right[n] * g[0]) << n;
            // The centre is the plain sum times its gain: at 7 and 3, left 1000 and right 500 give
            // 1500 * 0.5345, about 802.
            ASSERT_FLOAT_EQ(rig.out[kC][n], (left[n] + right[n]) * g[1]) << n;
            ASSERT_FLOAT_EQ(rig.out[kSL][n], left[n] * g[2]) << n;
            ASSERT_FLOAT_EQ(rig.out[kSR][n], right[n] * g[2]) << n;
            // The backs are copies of the surrounds, hence the exact comparison.
            ASSERT_EQ(rig.out[kBL][n], rig.out[kSL][n]) << n;
            ASSERT_EQ(rig.out[kBR][n], rig.out[kSR][n]) << n;
            ASSERT_EQ(rig.out[kLfe][n], 0.0f) << n;
        }
        for (ULONG ch : c.silent)
            EXPECT_LT(Rms(rig.out[ch].data(), rig.out[ch].size()), 1e-6) << c.balance << " " << ch;
        EXPECT_EQ(rig.consumer->services, 3u);
    }
}

TEST_F(CUpmixNodeTest, PlainStereoPassesTheFrontsWithTheWideMakeUpGain) {
    struct Case {
        ULONG code, upmix, wide, virtualizer;
        float gain;
    };
    // The gain needs all of its conditions at once: code 4 or 1, upmix mode on, wide surround on
    // and the virtualizers off. The last four rows each break one of them and must fall back to 1.
    const Case cases[] = {
        {4, 1, 1, 0, 2.6595745f}, {1, 1, 1, 0, 2.6595745f}, {4, 0, 1, 0, 1.0f},
        {4, 1, 0, 0, 1.0f},       {4, 1, 1, 1, 1.0f},       {6, 1, 1, 0, 1.0f},
    };
    for (const Case& c : cases) {
        UpmixRig rig(48000, 8, c.code, 0);
        // The environment is off because the basic matrix would otherwise put its own gains on the
        // fronts and fill the other channels.
        rig.PutEnvironment(0, 7, 3);
        rig.Parameters().PutWord(DspParameterBlock::kUpmixMode, c.upmix);
        rig.Parameters().PutWord(DspParameterBlock::kWideSurround, c.wide);
        rig.Parameters().PutWord(DspParameterBlock::kSpeakerVirtualizerOn, c.virtualizer);
        rig.Parameters().PutWord(DspParameterBlock::kHeadphoneVirtualizerOn, c.virtualizer);
        rig.source->generate = [](ULONG, size_t n, float& l, float& r) {
            l = 100.0f + n;
            r = -50.0f;
        };
        rig.Block(2);
        // Sample 200 lies inside the second block. With the gain on, the left value is 300 *
        // 2.6595745, about 797.9.
        EXPECT_FLOAT_EQ(rig.out[kFL][200], (100.0f + 200) * c.gain) << c.code;
        EXPECT_FLOAT_EQ(rig.out[kFR][200], -50.0f * c.gain) << c.code;
        for (ULONG ch = 2; ch < 8; ++ch)
            EXPECT_LT(std::fabs(rig.out[ch][200]), 1e-9f) << ch;
    }
}

TEST_F(CUpmixNodeTest, SilentSourceGivesSilenceAndStillServicesTheConsumer) {
    UpmixRig rig(48000, 8, 6, 0);
    rig.source->generate = [](ULONG, size_t, float& l, float& r) { l = r = 1000.0f; };
    rig.Block(2);
    // With no pair delivered, blocks 2 and 3, samples 256 to 511, must not repeat the 1000s of the
    // blocks before. The 1e-9 bound leaves room for the denormal guard.
    rig.source->pairMask = 0;
    rig.Block(2);
    for (ULONG ch = 0; ch < 8; ++ch) {
        for (size_t n = 256; n < 512; ++n)
            ASSERT_LT(std::fabs(rig.out[ch][n]), 1e-9f) << ch;
    }
    EXPECT_EQ(rig.consumer->services, 4u);
}

// Silent stretches between sounding ones, on the basic matrix (which writes every channel) and
// on plain stereo: a silent block is exactly the denormal guard alone on every channel, however
// many follow each other, and the first block after one is the matrix of its input to the bit.
TEST_F(CUpmixNodeTest, SilentBlocksBetweenSoundAreTheGuardAloneToTheBit) {
    for (const ULONG environment : {1u, 0u}) {
        UpmixRig rig(48000, 8, 6, 0);
        rig.PutEnvironment(environment, 7, 3);
        Noise noise(9);
        std::vector<float> left, right;
        rig.source->generate = [&](ULONG, size_t n, float& l, float& r) {
            l = 8000.0f * noise.Next();
            r = 8000.0f * noise.Next();
            // Stored by sample index rather than appended, so the input of block 5 lands at 640
            // whether or not the source draws samples for the masked blocks.
            if (left.size() <= n) {
                left.resize(n + 1);
                right.resize(n + 1);
            }
            left[n] = l;
            right[n] = r;
        };
        // Sound, silence, sound, silence: blocks 0-1, 2-4, 5, 6-7.
        const bool sounding[8] = {true, true, false, false, false, true, false, false};
        for (const bool on : sounding) {
            rig.source->pairMask = on ? 0xF : 0;
            rig.Block();
        }
        const float* g = rig.node->GetBasicGains();
        for (size_t b = 0; b < 8; ++b) {
            for (size_t t = 0; t < 128; ++t) {
                const size_t n = b * 128 + t;
                for (ULONG ch = 0; ch < 8; ++ch) {
                    if (!sounding[b]) {
                        ASSERT_EQ(rig.out[ch][n], t == 0 ? 1e-12f : 0.0f)
                            << environment << " block " << b << " " << ch << " " << t;
                    }
                }
                // Plain stereo is checked here for its silent blocks only, as the matrix gains do
                // not apply to it. Sample 0 of a sounding block is left out because the guard is
                // added to it.
                if (!sounding[b] || t == 0 || environment == 0)
                    continue;
                ASSERT_EQ(rig.out[kSL][n], left[n] * g[2]) << b << " " << t;
                ASSERT_EQ(rig.out[kC][n], (left[n] + right[n]) * g[1]) << b << " " << t;
                ASSERT_EQ(rig.out[kBR][n], right[n] * g[2]) << b << " " << t;
            }
        }
    }
}

TEST_F(CUpmixNodeTest, PicksUpChangesByItsOwnConsumerBitAtTheNextBlock) {
    UpmixRig rig(48000, 8, 6, 0);
    rig.source->generate = [](ULONG, size_t, float& l, float& r) { l = r = 1000.0f; };
    rig.Block();
    // The rig starts with the gains of balance 7, so moving to 14 takes the surround gain from
    // 0.5006 to exactly 0, an easy change to see.
    rig.PutEnvironment(1, 14, 3);
    // Not before the node's next block, and then only its own bit is taken.
    EXPECT_NEAR(rig.node->GetBasicGains()[2], 0.5006f, 1e-4);
    rig.Block();
    EXPECT_EQ(rig.node->GetBasicGains()[2], 0.0f);
    EXPECT_EQ(rig.Parameters().TestMark(DspParameterBlock::kEnvironmentMark,
                                        DspParameterBlock::kConsumerStereoUpmix),
              0u);
    // The other kind of upmix node shares the parameter block. If this node cleared the whole
    // mark, that one would miss the change.
    EXPECT_NE(rig.Parameters().TestMark(DspParameterBlock::kEnvironmentMark,
                                        DspParameterBlock::kConsumerMultichannelUpmix),
              0u);
}

// The decoder exists only while its record is on, and node kind, mode, code and channel count
// decide what it is set to. Each row is built on a fresh rig so no setting carries over.
TEST_F(CUpmixNodeTest, MatrixDecoderIsCreatedSetAndDestroyedByItsRecord) {
    struct Case {
        const char* name;
        ULONG channels, code, kind, mode;
        bool created;
        ULONG layout, spread, shift, wrap;
        Mx2xVariant variant;  // as stored: word 3 is the balance-hold bit
    };
    // Record: shift 5, spread 6, wrap 1.
    const Case cases[] = {
        {"stereo mode 2", 6, 6, 0, 2, true, 7, 6, 5, 1, {{0, 1, 1, 1}}},
        {"stereo mode 3", 8, 6, 0, 3, true, 9, 0, 3, 0, {{0, 0, 0, 0}}},
        {"stereo other, code 4", 8, 4, 0, 7, true, 9, 0, 3, 0, {{1, 0, 1, 1}}},
        {"stereo other, code 1", 8, 1, 0, 7, true, 9, 0, 3, 0, {{1, 0, 0, 1}}},
        {"stereo other, code 6 keeps Init's", 8, 6, 0, 7, true, 9, 3, 7, 0, {{0, 0, 0, 0}}},
        {"multichannel mode 2", 8, 7, 1, 2, true, 6, 3, 3, 0, {{1, 0, 0, 1}}},
        {"multichannel mode 3", 8, 7, 1, 3, true, 6, 0, 3, 0, {{1, 0, 0, 1}}},
        {"multichannel not 7.1", 8, 6, 1, 2, false, 0, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        UpmixRig rig(48000, c.channels, c.code, c.kind);
        rig.PutMx2x(1, c.mode, 5, 6, 1);
        rig.Block();
        const CMx2xDecoder* decoder = rig.node->GetMx2xDecoder();
        ASSERT_EQ(decoder != nullptr, c.created) << c.name;
        if (decoder == nullptr)
            continue;
        EXPECT_EQ(decoder->GetEnable(), 1u) << c.name;
        EXPECT_EQ(decoder->GetMode(), c.mode) << c.name;
        EXPECT_EQ(decoder->GetLayout(), c.layout) << c.name;
        EXPECT_EQ(decoder->GetCentreSpread(), c.spread) << c.name;
        EXPECT_EQ(decoder->GetImageShift(), c.shift) << c.name;
        EXPECT_EQ(decoder->GetWrap(), c.wrap) << c.name;
        for (ULONG i = 0; i < 4; ++i)
            EXPECT_EQ(decoder->GetVariant().words[i], c.variant.words[i]) << c.name << " " << i;
        rig.PutMx2x(0, c.mode);
        // Turning the record off destroys the decoder at the next block, not at the write.
        rig.Block();
        EXPECT_EQ(rig.node->GetMx2xDecoder(), nullptr) << c.name;
    }
}

// Equal channels must steer to the centre and opposite ones to the surrounds. The backs sound only
// with eight channels and code 7.
TEST_F(CUpmixNodeTest, MatrixDecoderSteersTheStereoBus) {
    struct Case {
        ULONG channels, code;
        bool backs;
    };
    for (const Case c : {Case{6, 6, false}, Case{8, 7, true}, Case{8, 6, false}}) {
        UpmixRig rig(48000, c.channels, c.code, 0);
        rig.PutMx2x(1, 2, 7, 0, 0);
        Noise noise(5);
        // Centre-coded then surround-coded.
        bool surround = false;
        rig.source->generate = [&](ULONG, size_t, float& l, float& r) {
            l = 8000.0f * noise.Next();
            r = surround ? -l : l;
        };
        // 100 blocks are 12800 frames and the last 4096 are measured, so the steering has time to
        // settle.
        rig.Block(100);
        EXPECT_GT(rig.TailRms(kC, 4096), 10 * rig.TailRms(kFL, 4096)) << c.code;
        // The generator reads this flag by reference, so the signal flips under a running decoder,
        // which has to steer away from the centre by itself.
        surround = true;
        rig.Block(100);
        // The added 1.0 keeps two nearly silent channels from passing on their ratio alone.
        EXPECT_GT(rig.TailRms(kSL, 4096), 10 * rig.TailRms(kC, 4096) + 1.0) << c.code;
        const double backs = rig.TailRms(kBL, 4096);
        if (c.backs)
            EXPECT_GT(backs, 100.0) << c.code;
        else
            EXPECT_LT(backs, 1e-6) << c.code;
    }
}

TEST_F(CUpmixNodeTest, FilterBankDecoderFollowsItsRecordAndChannelCount) {
    for (ULONG channels : {6u, 8u}) {
        UpmixRig rig(48000, channels, 6, 0);
        rig.PutNexa(1, 1, 0.5f, 7);
        rig.source->generate = [](ULONG, size_t n, float& l, float& r) {
            l = r = 4000.0f * std::sin(0.05f * n);
        };
        rig.Block(40);
        const CNexaDecoder* decoder = rig.node->GetNexaDecoder();
        ASSERT_NE(decoder, nullptr);
        // The decoder gives one output fewer than the node has channels: 7 for eight and 5 for
        // six.
        EXPECT_EQ(decoder->OutputCount(), channels == 8 ? 7u : 5u);
        EXPECT_GT(rig.TailRms(kC, 1024), 100.0);
        rig.PutNexa(0, 1, 0.5f, 7);
        rig.Block();
        EXPECT_EQ(rig.node->GetNexaDecoder(), nullptr);
    }
}

TEST_F(CUpmixNodeTest, MixingOutAddsToFilledPairsAndOverwritesEmptyOnes) {
    UpmixRig rig(48000, 8, 6, 0);
    rig.PutEnvironment(0, 7, 3);
    rig.source->generate = [](ULONG, size_t, float& l, float& r) { l = r = 10.0f; };
    // One serviced block is mixed out five times below, so mixing must leave the node's own
    // samples unchanged.
    ASSERT_EQ(rig.node->Service(), 0);
    struct Case {
        ULONG flags[4];  // front, centre/LFE, surround, back
    };
    const Case cases[] = {
        {{1, 1, 1, 1}}, {{0, 0, 0, 0}}, {{1, 1, 0, 0}}, {{0, 1, 0, 1}}, {{1, 0, 1, 0}}};
    for (const Case& c : cases) {
        std::vector<float> dest[8];
        for (auto& d : dest)
            d.assign(128, 5.0f);
        // A copy, because the node sets the flags of the pairs it writes and the next case needs
        // its own start values.
        ULONG flags[4] = {c.flags[0], c.flags[1], c.flags[2], c.flags[3]};
        auto pair = [&](ULONG first, ULONG p) {
            return DspBufferTriple{dest[first].data(), dest[first + 1].data(), &flags[p]};
        };
        ASSERT_EQ(rig.node->Process4(pair(kFL, kFront), pair(kC, kCentre), pair(kSL, kSurround),
                                     pair(kBL, kBack), 128, 0),
                  0);
        const ULONG firstChannel[4] = {kFL, kC, kSL, kBL};
        for (ULONG p = 0; p < 4; ++p) {
            const float mine = p == kFront ? 10.0f : 0.0f;
            // The buffers start at 5 and the fronts carry 10, so a filled front becomes 15 and an
            // empty one 10. The other pairs are silent, yet an empty one must still be overwritten
            // with 0 or its old 5 would be heard.
            const float expected = c.flags[p] != 0 ? 5.0f + mine : mine;
            EXPECT_NEAR(dest[firstChannel[p]][5], expected, 1e-6f) << p;
            EXPECT_NEAR(dest[firstChannel[p] + 1][5], expected, 1e-6f) << p;
            // Afterwards every pair counts as filled, so whatever mixes next adds to it.
            EXPECT_EQ(flags[p], 1u);
        }
    }
}

TEST_F(CUpmixNodeTest, SevenOneMultichannelPathDelaysEveryChannelAndDerivesTheBacks) {
    struct Case {
        ULONG rate, delay;
    };
    for (const Case c : {Case{48000, 240}, Case{44100, 220}}) {
        UpmixRig rig(c.rate, 8, 7, 1);
        rig.PutEnvironment(0, 7, 3);
        rig.PutMx2x(1, 2);
        // An impulse on every pair except the surround, which carries noise for the decoder.
        Noise noise(13);
        std::vector<float> surroundLeft;
        rig.source->generate = [&](ULONG pair, size_t n, float& l, float& r) {
            // The generator is called for each pair, so only the surround branch records its
            // input; that keeps the recorded index equal to the sample index.
            if (pair == kSurround) {
                l = 4000.0f * noise.Next();
                r = 4000.0f * noise.Next();
                surroundLeft.push_back(l);
            } else {
                l = r = n == 1000 ? 1000.0f : 0.0f;
            }
        };
        rig.Block(20);
        for (ULONG ch : {kFL, kFR, kC, kLfe}) {
            // At 48000 the impulse put in at 1000 comes out at 1240 and at about 0.7079 of its
            // height; nothing may appear at 1000 itself.
            EXPECT_NEAR(rig.out[ch][1000 + c.delay], 707.94576f, 1e-2) << ch;
            EXPECT_LT(std::fabs(rig.out[ch][1000]), 1e-6f) << ch;
        }
        // The backs carry the delayed impulse plus what the decoder adds from the surrounds.
        EXPECT_GT(rig.TailRms(kBL, 1024), 10.0);
        EXPECT_GT(rig.TailRms(kSL, 1024), 100.0);
        // The decoded surround leaves in step with the other channels: its look-ahead is the
        // node's delay.
        EXPECT_EQ(BestLag(surroundLeft, rig.out[kSL], 1600, 960, 399), c.delay);
    }
}

// With the environment on, the surround is lowered to 300 * 0.7079 = 212.37 and the same amount is
// added to the back, 400 + 212.37 = 612.37. With it off, both pass unchanged. The right channel is
// the negative of the left, so a fold to the wrong side would show.
TEST_F(CUpmixNodeTest, MultichannelPathWithoutTheDecoder) {
    struct Case {
        ULONG environment;
        float surroundGain, backAdded;
    };
    for (const Case c : {Case{1, 0.7079f, 0.7079f}, Case{0, 1.0f, 0.0f}}) {
        UpmixRig rig(48000, 8, 7, 1);
        rig.PutEnvironment(c.environment, 7, 3);
        rig.source->generate = [](ULONG pair, size_t, float& l, float& r) {
            l = 100.0f * (pair + 1);
            r = -l;
        };
        rig.Block(2);
        // Earlier than the 240-frame delay, so full values here also show that the delay is not
        // applied while the decoder is off.
        const size_t n = 200;
        EXPECT_FLOAT_EQ(rig.out[kFL][n], 100.0f);
        EXPECT_FLOAT_EQ(rig.out[kC][n], 200.0f);
        EXPECT_FLOAT_EQ(rig.out[kSL][n], 300.0f * c.surroundGain);
        EXPECT_FLOAT_EQ(rig.out[kBL][n], 400.0f + 300.0f * c.backAdded);
        EXPECT_FLOAT_EQ(rig.out[kBR][n], -400.0f - 300.0f * c.backAdded);
    }
}

// A multichannel block is processed only when its front pair came: a source that filled other
// pairs alone passes them on as they came, without the surround's make-up gain or the basic
// matrix's lowering and back fold.
TEST_F(CUpmixNodeTest, MultichannelBlocksWithoutTheFrontPassUnprocessed) {
    struct Case {
        ULONG environment, pairMask;
        float surround, back;  // what 300 and 400 on the surround and back become
    };
    // With every pair present, the environment decides which gain the surround gets: the make-up
    // gain when it is off, 300 * 2.3584907 = 707.5, or the matrix's lowering when it is on. The
    // masks 0xE and 0xC both leave out the front, and the values must then come through as 300 and
    // 400.
    const Case cases[] = {
        {0, 0xF, 300.0f * 2.3584907f, 400.0f},
        {0, 0xE, 300.0f, 400.0f},
        {1, 0xF, 300.0f * 0.7079f, 400.0f + 300.0f * 0.7079f},
        {1, 0xC, 300.0f, 400.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "environment " << c.environment << " pairs " << c.pairMask);
        UpmixRig rig(48000, 8, 6, 1);
        rig.PutEnvironment(c.environment, 7, 3);
        rig.Parameters().PutWord(DspParameterBlock::kUpmixMode, 1);
        rig.Parameters().PutWord(DspParameterBlock::kWideSurround, 1);
        rig.source->pairMask = c.pairMask;
        rig.source->generate = [](ULONG pair, size_t, float& l, float& r) {
            l = 100.0f * (pair + 1);
            r = -l;
        };
        rig.Block(2);
        const size_t n = 200;
        EXPECT_NEAR(rig.out[kSL][n], c.surround, 1e-3f);
        EXPECT_NEAR(rig.out[kSR][n], -c.surround, 1e-3f);
        EXPECT_NEAR(rig.out[kBL][n], c.back, 1e-3f);
    }
}

// The decoder is switched off and on again around a loud signal. Samples kept from before the gap
// would come out during the first 240 frames after it, so the test looks for them from sample 640
// on.
TEST_F(CUpmixNodeTest, ReenabledDelayLineStartsFromSilence) {
    UpmixRig rig(48000, 8, 7, 1);
    rig.PutEnvironment(0, 7, 3);
    rig.PutMx2x(1, 2);
    bool loud = true;
    rig.source->generate = [&](ULONG, size_t, float& l, float& r) {
        l = r = loud ? 3000.0f : 0.0f;
    };
    rig.Block(4);
    rig.PutMx2x(0, 2);
    // This block has to run between the two writes. Records are taken once a block, so without it
    // the node would see only the second one and never drop the decoder.
    rig.Block(1);
    loud = false;
    rig.PutMx2x(1, 2);
    rig.Block(3);
    for (ULONG ch : {kFL, kC, kBL}) {
        for (size_t n = 5 * 128; n < rig.out[ch].size(); ++n)
            ASSERT_LT(std::fabs(rig.out[ch][n]), 1e-3f) << ch << " " << n;
    }
}

// At 96000 the node's block is 256 frames. Both halves of the last block are measured separately,
// because a decoder run over the first 128 frames alone would leave the second half without a
// centre.
TEST_F(CUpmixNodeTest, HighRateBlocksRunTheDecodersInPieces) {
    UpmixRig rig(96000, 8, 7, 0);
    rig.PutMx2x(1, 2, 7, 0, 0);
    Noise noise(21);
    rig.source->generate = [&](ULONG, size_t, float& l, float& r) {
        l = r = 8000.0f * noise.Next();
    };
    rig.Block(60);
    ASSERT_EQ(rig.node->GetBlock(), 256u);
    const size_t last = rig.out[kC].size() - 256;
    EXPECT_GT(Rms(rig.out[kC].data() + last, 128), 100.0);
    EXPECT_GT(Rms(rig.out[kC].data() + last + 128, 128), 100.0);
}
