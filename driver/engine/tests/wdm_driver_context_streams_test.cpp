/*
 * Drives the engine's stream manager through a test host: opening, ticking, speaker and format
 * changes, reverb switches and closing. Tests configure the engine, open it at a rate and speaker
 * code, call Tick, then read the results from the host's output node and the buses behind Impl().
 * Direct calls that open or rebuild the graph are made between LockEngine and UnlockEngine. Both
 * Close and a rebuild can replace the output node and buses, so pointers to them are fetched again
 * afterwards. Several tests fail one pool allocation after another to show that the engine ends up
 * closed or able to render.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "driver/effects/spatial/upmix_node.h"
#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/reverb_node.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/render_mixer.h"
#include "driver/engine/testing/engine_fixture.h"

namespace {

using StreamManager = EngineFixture;

// Output rates the graph test expects to open. 32000 is absent because Open and SetOutputFormat
// answer it with E_INVALIDARG.
constexpr ULONG kRates[] = {8000, 44100, 48000, 88200, 96000, 176400, 192000};
// Speaker codes that open successfully. The gap at 8 matters: Open refuses that code, and
// SetSpeakerConfig treats it as unknown.
constexpr ULONG kCodes[] = {1, 2, 3, 4, 5, 6, 7, 19, 20};

// Multiples of 44100 run internally at 44100, the others at 48000. The room is one 128-frame
// internal block converted to the output rate: 192000 gives 128 * 192000 / 48000 = 512, and 8000
// gives 21.33, which has to be rounded up to 22 so that the block fits.
TEST(StreamManagerRates, InternalRateAndRoomPerOutputRate) {
    struct Case {
        ULONG output;
        ULONG internal;
        ULONG room;
    };
    const Case cases[] = {{8000, 48000, 22},   {44100, 44100, 128}, {48000, 48000, 128},
                          {88200, 44100, 256}, {96000, 48000, 256}, {176400, 44100, 512},
                          {192000, 48000, 512}};
    for (const auto& c : cases) {
        EXPECT_EQ(CWdmDriverContext::DeriveInternalRate(c.output), c.internal) << c.output;
        EXPECT_EQ(CWdmDriverContext::RoomFramesFor(c.output), c.room) << c.output;
    }
}

// Opens and closes the manager for 2 channel counts, 7 rates and 9 codes, 126 graphs in all. A new
// rate or code must be added to the tables above to be covered here.
TEST_F(StreamManager, BuildsTheGraphOfEveryRateAndSpeakerCode) {
    ConfigureLikeMiniport();
    for (ULONG channels : {8u, 6u}) {
        Close();
        // The bus channel count is set while the manager is closed, and every graph opened in the
        // loops below is expected to use it.
        ASSERT_EQ(engine->SetChannelCount(channels), S_OK);
        for (ULONG rate : kRates) {
            for (ULONG code : kCodes) {
                ASSERT_EQ(Open(rate, code), S_OK) << rate << " " << code;
                const ULONG internal = CWdmDriverContext::DeriveInternalRate(rate);
                EXPECT_EQ(Impl()->GetInternalRate(), internal);
                ASSERT_NE(Impl()->GetMainBus(), nullptr);
                EXPECT_EQ(Impl()->GetMainBus()->GetRate(), internal);
                EXPECT_EQ(Impl()->GetMainBus()->GetChannels(), channels);
                EXPECT_EQ(Impl()->GetMainBus()->GetGroupCount(), 6u);
                ASSERT_NE(Impl()->Get3DBus(), nullptr);
                // The 3D bus stays at 44100 whatever the internal rate is, so with a 48000 main
                // bus the two run at different rates.
                EXPECT_EQ(Impl()->Get3DBus()->GetRate(), 44100u);
                EXPECT_EQ(Impl()->Get3DBus()->GetGroupCount(), 3u);
                ASSERT_NE(Impl()->GetStereoBus(), nullptr);
                EXPECT_EQ(Impl()->GetStereoBus()->GetChannels(), 2u);
                // Buses A and B exist only for main buses wider than six channels: present in the
                // pass with 8, null in the pass with 6.
                EXPECT_EQ(Impl()->GetBusA() != nullptr, channels > 6);
                EXPECT_EQ(Impl()->GetBusB() != nullptr, channels > 6);
                EXPECT_EQ(Impl()->GetHighRateBus(), nullptr);  // not asked for
                EXPECT_EQ(Impl()->GetReverbBus(), nullptr);    // no environment reverb
                // The stereo bus feeds the main bus through its upmix node, bus A through the
                // multichannel one.
                ASSERT_NE(Impl()->GetStereoUpmixNode(), nullptr);
                EXPECT_EQ(Impl()->GetStereoBus()->GetConsumer(),
                          static_cast<IDspNodeControl*>(Impl()->GetStereoUpmixNode()));
                EXPECT_EQ(Impl()->GetMultichannelUpmixNode() != nullptr, channels > 6);
                ASSERT_NE(host->OutputNode(), nullptr);
                EXPECT_EQ(ULONG{host->OutputNode()->Format().nChannels},
                          CWdmDriverContext::OutputChannelsOf(code));
                EXPECT_EQ(ULONG{host->OutputNode()->Format().nSamplesPerSec}, rate);
                EXPECT_TRUE(host->OutputNode()->Running());
                // Opening must leave no busy entry behind, because a tick that finds the count
                // busy renders nothing.
                EXPECT_EQ(Impl()->GetBusyCount().IsIdle(), 1u);
                EXPECT_EQ(Impl()->GetParameterBlock()->GetWord(DspParameterBlock::kSpeakerCode),
                          code);
                Close();
                EXPECT_EQ(host->OutputNode(), nullptr);
                EXPECT_EQ(Impl()->GetMainBus(), nullptr);
            }
        }
    }
}

// The high-rate bus needs both the switch and a fitting rate: 96000 with the switch on has it,
// while 88200 with the switch on and 96000 with it off do not. The switch is changed between a
// Close and the next Open.
TEST_F(StreamManager, HighRateBusOnlyWhenAskedAtNinetySixOrHundredNinetyTwo) {
    ConfigureLikeMiniport();
    engine->EnableHighRatePath(1);
    ASSERT_EQ(Open(96000, 7), S_OK);
    ASSERT_NE(Impl()->GetHighRateBus(), nullptr);
    EXPECT_EQ(Impl()->GetHighRateBus()->GetRate(), 96000u);
    EXPECT_EQ(Impl()->GetHighRateBus()->GetKind(), static_cast<ULONG>(CMixBus::kHighRate));
    Close();
    ASSERT_EQ(Open(88200, 7), S_OK);
    EXPECT_EQ(Impl()->GetHighRateBus(), nullptr);
    Close();
    engine->EnableHighRatePath(0);
    ASSERT_EQ(Open(96000, 7), S_OK);
    EXPECT_EQ(Impl()->GetHighRateBus(), nullptr);
}

TEST_F(StreamManager, RefusesBadOpenArguments) {
    ConfigureLikeMiniport();
    EXPECT_EQ(Open(48000, 8), E_INVALIDARG);
    EXPECT_EQ(Open(32000, 4), E_INVALIDARG);
    host->LockEngine();
    // Calls the engine directly, so the test takes the lock itself. Rate 48000 with code 4 opens
    // in other tests, which leaves the third argument as the reason for the refusal.
    EXPECT_EQ(engine->OpenStreamManager(48000, 4, 48000), E_INVALIDARG);
    host->UnlockEngine();
    EXPECT_EQ(Impl()->IsOpen(), 0u);
}

// One open configuration and the block size expected from it. blockFrames is 128 times the output
// rate over the internal rate, so 96000 over 48000 gives 256.
struct TickCase {
    ULONG rate;
    ULONG code;
    ULONG sampleFormat;
    ULONG blockFrames;  // frames each block writes at the output rate
};

TEST_F(StreamManager, TickRendersSilenceWithExactFrameAccounting) {
    ConfigureLikeMiniport();
    const TickCase cases[] = {{48000, 7, 0, 128}, {44100, 4, 1, 128}, {96000, 6, 2, 256},
                              {88200, 3, 5, 256}, {48000, 1, 3, 128}, {44100, 20, 0, 128}};
    for (const auto& c : cases) {
        ASSERT_EQ(Open(c.rate, c.code, c.sampleFormat), S_OK) << c.rate;
        CTestRenderOutputNode* node = host->OutputNode();
        ASSERT_NE(node, nullptr);
        // The lead kept ahead of the consumer is 30 ms in output frames: 1440 at 48000, 1323 at
        // 44100 and 2880 at 96000.
        const ULONG depth = 30 * c.rate / 1000;
        ULONG services = 0;
        for (int tick = 0; tick < 150; ++tick) {
            Tick();
            ULONG ahead = 0;
            node->GetPosition(&ahead);
            // The consumer is kept between the bus length and one block beyond it.
            EXPECT_GE(ahead, depth) << c.rate << " tick " << tick;
            // At 48000 the accepted range is 1440 to 1567 frames. Falling below it means the tick
            // stopped too early, and reaching 1568 means it rendered a block that was not needed.
            EXPECT_LT(ahead, depth + c.blockFrames) << c.rate << " tick " << tick;
            services = node->Services();
        }
        EXPECT_EQ(node->Overruns(), 0u);
        if (c.sampleFormat == 5) {
            // Float output carries the buses' 1e-12 denormal guard (about -270 dB): silent, not
            // zero.
            const auto& ring = node->Ring();
            // The ring is a byte buffer, so each float is copied out with memcpy instead of being
            // read through a cast pointer. The bound on i keeps the four-byte read inside the
            // ring.
            for (size_t i = 0; i + 4 <= ring.size(); i += 4) {
                float sample;
                std::memcpy(&sample, &ring[i], 4);
                if (ring[i] != 0xEE) {
                    EXPECT_LT(std::fabs(sample), 1e-12f) << i;
                }
            }
        } else {
            EXPECT_EQ(node->NonZeroBytes(), 0u) << c.rate << " format " << c.sampleFormat;
        }
        // Every block carries the frames of one 128-frame internal block at the output rate.
        ULONGLONG frames = 0;
        for (ULONG f : node->BlockFrames()) {
            EXPECT_EQ(f, c.blockFrames);
            frames += f;
        }
        EXPECT_EQ(node->BlockFrames().size(), services);
        // Everything written beyond the lead the bus length set is what was played, plus the
        // frames still ahead.
        ULONG ahead = 0;
        node->GetPosition(&ahead);
        // With ten 128-frame blocks at 48000, for example, played plus ahead must come to 1440 +
        // 1280 = 2720. A lost or repeated frame in any of the 150 ticks would break the equality.
        EXPECT_EQ(depth + frames, node->FramesPlayed() + ahead) << c.rate;
        Close();
    }
}

// RenderTick answers S_OK both before the open and after the close, so a caller may keep ticking
// across either.
TEST_F(StreamManager, TickBeforeOpenOrWhileBusyReturnsAtOnce) {
    ConfigureLikeMiniport();
    EXPECT_EQ(engine->RenderTick(), S_OK);
    ASSERT_EQ(Open(48000, 4), S_OK);
    Tick();
    const ULONG services = host->OutputNode()->Services();
    // Holds the busy count as a graph change would. The tick must then leave the service count
    // unchanged, and the matching Leave is what lets the next tick render again.
    Impl()->GetBusyCount().Enter();
    Tick();
    EXPECT_EQ(host->OutputNode()->Services(), services);
    Impl()->GetBusyCount().Leave();
    Tick();
    EXPECT_GT(host->OutputNode()->Services(), services);
    Close();
    EXPECT_EQ(engine->RenderTick(), S_OK);
}

TEST_F(StreamManager, SpeakerCodesFallBackAndKeepRendering) {
    ConfigureLikeMiniport();
    ASSERT_EQ(Open(48000, 4), S_OK);
    // An unknown code rebuilds the previous configuration and returns that build's result.
    host->LockEngine();
    // The result is S_OK although code 8 was refused, so callers have to read
    // GetEffectiveSpeakerConfig to learn which configuration is in force.
    EXPECT_EQ(engine->SetSpeakerConfig(8), S_OK);
    host->UnlockEngine();
    EXPECT_EQ(Impl()->GetEffectiveSpeakerConfig(), 4u);
    EXPECT_EQ(Impl()->GetBusyCount().IsIdle(), 1u);

    // A 5.1 layout the host cannot serve is tried as quad with the same geometry byte.
    host->refuseChannels = 6;
    host->LockEngine();
    // The low part, 6, is the speaker code and the upper part, 5, is the geometry. The fallback
    // replaces only the code, giving 0x00050003, and the parameter block receives the bare code 3.
    // refuseChannels stays set for the rest of the test.
    EXPECT_EQ(engine->SetSpeakerConfig(0x00050006), S_OK);
    host->UnlockEngine();
    EXPECT_EQ(Impl()->GetEffectiveSpeakerConfig(), 0x00050003u);
    EXPECT_EQ(ULONG{host->OutputNode()->Format().nChannels}, 4u);
    EXPECT_EQ(Impl()->GetParameterBlock()->GetWord(DspParameterBlock::kSpeakerCode), 3u);

    // Nothing can be built: the engine says so, holds no tick off, and recovers on the next change.
    host->failCreateWith = STATUS_INSUFFICIENT_RESOURCES;
    host->LockEngine();
    EXPECT_EQ(engine->SetSpeakerConfig(7), DSPERR_BADFORMAT);
    host->UnlockEngine();
    EXPECT_EQ(Impl()->IsGraphBuilt(), 0u);
    EXPECT_EQ(Impl()->GetBusyCount().IsIdle(), 1u);
    // Ticks with no graph built, so this passes only if RenderTick copes with that state. The
    // output node is not read here, since it is only expected back after the successful rebuild
    // below.
    Tick();
    host->failCreateWith = 0;
    host->LockEngine();
    EXPECT_EQ(engine->SetSpeakerConfig(7), S_OK);
    host->UnlockEngine();
    const ULONG services = host->OutputNode()->Services();
    Tick();
    Tick();
    EXPECT_GT(host->OutputNode()->Services(), services);

    // The host's objection to a speaker change is a failure too.
    host->speakerAnswer = STATUS_UNSUCCESSFUL;
    host->LockEngine();
    // Only failure is required here, not a particular code. The host's answer is put back to 0
    // before the fixture tears down.
    EXPECT_NE(engine->SetSpeakerConfig(4), S_OK);
    host->UnlockEngine();
    host->speakerAnswer = 0;
}

// Sweeps the failing allocation from the 1st to the 40th. Rounds whose number exceeds the
// allocations actually made simply succeed, so the checks have to accept both outcomes.
TEST_F(StreamManager, FailedAllocationsInAGraphChangeLeaveTheEngineAbleToRender) {
    ConfigureLikeMiniport();
    ASSERT_EQ(Open(48000, 4), S_OK);
    for (ULONG nth = 1; nth <= 40; ++nth) {
        HRESULT result;
        {
            // The inner scope ends the injected failure before the checks, so the recovery call
            // further down allocates normally.
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(kDspPoolTag, nth);
            host->LockEngine();
            // Alternates the request, 6 for odd rounds and 7 for even ones, so that successive
            // rounds ask for different layouts.
            result = engine->SetSpeakerConfig(nth % 2 == 0 ? 7 : 6);
            host->UnlockEngine();
        }
        EXPECT_EQ(Impl()->GetBusyCount().IsIdle(), 1u) << nth;
        // A failed allocation need not cost the graph, because the engine can fall back to another
        // configuration. Only when no graph is left must the call have reported failure, and code
        // 4 must then build one.
        if (Impl()->IsGraphBuilt() == 0) {
            EXPECT_TRUE(FAILED(result)) << nth;
            host->LockEngine();
            ASSERT_EQ(engine->SetSpeakerConfig(4), S_OK) << nth;
            host->UnlockEngine();
        }
        ASSERT_NE(host->OutputNode(), nullptr) << nth;
        // The baseline is read after any recovery, because the rebuild may have put a new output
        // node in place.
        const ULONG services = host->OutputNode()->Services();
        Tick();
        Tick();
        EXPECT_GT(host->OutputNode()->Services(), services)
            << nth << " result " << std::hex << result;
        EXPECT_EQ(host->OutputNode()->Overruns(), 0u);
    }
}

TEST_F(StreamManager, FailedOpenClosesAndTheNextOpenWorks) {
    ConfigureLikeMiniport();
    for (ULONG nth = 1; nth <= 30; ++nth) {
        HRESULT result;
        {
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(kDspPoolTag, nth);
            result = Open(48000, 7);
        }
        // An open may also succeed, when nth lies beyond its last allocation. If it fails, nothing
        // may stay half open: the manager reports closed and the host has no output node.
        if (FAILED(result)) {
            EXPECT_EQ(result, E_OUTOFMEMORY) << nth;
            EXPECT_EQ(Impl()->IsOpen(), 0u);
            EXPECT_EQ(host->OutputNode(), nullptr);
        }
        // Also runs after a failed open, so Close has to accept a manager that is already closed.
        Close();
        ASSERT_EQ(Open(48000, 7), S_OK) << nth;
        Tick();
        EXPECT_GT(host->OutputNode()->Services(), 0u);
        Close();
    }
}

TEST_F(StreamManager, OutputFormatChangeRebuildsAtTheNewRate) {
    ConfigureLikeMiniport();
    ASSERT_EQ(Open(48000, 7), S_OK);
    host->LockEngine();
    // The refused rate comes first, under the same lock, so the accepted change that follows also
    // shows that the refusal did no lasting harm.
    EXPECT_EQ(engine->SetOutputFormat(4, 32000), E_INVALIDARG);
    EXPECT_EQ(engine->SetOutputFormat(4, 44100), S_OK);
    host->UnlockEngine();
    EXPECT_EQ(Impl()->GetOutputRate(), 44100u);
    EXPECT_EQ(Impl()->GetMainBus()->GetRate(), 44100u);
    EXPECT_EQ(ULONG{host->OutputNode()->Format().nSamplesPerSec}, 44100u);
    EXPECT_EQ(ULONG{host->OutputNode()->Format().nChannels}, 2u);
    // Every build after the first open tells the host the speaker code.
    EXPECT_FALSE(host->speakerNotifications.empty());
    EXPECT_EQ(host->speakerNotifications.back(), 4u);
}

}  // namespace

namespace {

TEST_F(StreamManager, NodesAttachToTheMainBusOnlyWhileItExists) {
    ConfigureLikeMiniport();
    // With no main bus the answer is E_NOTIMPL even for a null node. Once the bus exists, the same
    // null node is E_INVALIDARG, so the missing bus is tested first.
    EXPECT_EQ(Impl()->AttachToMainBus(nullptr, 44100), E_NOTIMPL);
    EXPECT_EQ(Impl()->AttachToReverbBus(nullptr, 44100), E_NOTIMPL);
    ASSERT_EQ(Open(48000, 7), S_OK);
    EXPECT_EQ(Impl()->AttachToMainBus(nullptr, 44100), E_INVALIDARG);
    // A rate without a group is refused before the node is touched.
    auto* bus = new CMixBus;
    ASSERT_EQ(bus->Init(Impl(), 48000, 2, 0, CMixBus::kStereo), 0);
    EXPECT_EQ(Impl()->AttachToMainBus(bus, 32000), DSPERR_BADFORMAT);
    EXPECT_EQ(Impl()->AttachToMainBus(bus, 48000), S_OK);
    EXPECT_EQ(bus->GetConsumer() != nullptr, true);
    bus->NonDelegatingRelease();
}

TEST_F(StreamManager, ATickRendersABoundedNumberOfBlocks) {
    ConfigureLikeMiniport();
    ASSERT_EQ(Open(48000, 4), S_OK);
    CTestRenderOutputNode* node = host->OutputNode();
    // With the position stuck, the lead never looks long enough, so the block cap is what has to
    // end the tick. The exact match below also shows that the ring had room for that many blocks.
    node->stuckPosition = true;  // always "nothing ahead", space in the ring
    const ULONG before = node->Services();
    Tick();
    EXPECT_EQ(node->Services() - before, CWdmDriverContext::kMaxBlocksPerTick);
    EXPECT_EQ(node->Overruns(), 0u);
    // Once the ring is full the space test stops the tick, stuck position or not.
    for (int i = 0; i < 4; ++i)
        Tick();
    EXPECT_EQ(node->Overruns(), 0u);
}

}  // namespace

namespace {

// Adds helpers for the reverb tests. SwitchMode takes the engine lock itself, so tests that
// already hold the lock call the Impl() methods directly.
class StreamManagerReverb : public StreamManager {
protected:
    HRESULT SwitchMode(ULONG mode) {
        host->LockEngine();
        const HRESULT result = Impl()->SetReverbMode(mode);
        host->UnlockEngine();
        return result;
    }
    // Renders a few periods and says whether the output node was pulled.
    bool Renders() {
        const ULONG services = host->OutputNode()->Services();
        for (int i = 0; i < 4; ++i)
            Tick();
        return host->OutputNode()->Services() > services && host->OutputNode()->Overruns() == 0;
    }
};

TEST_F(StreamManagerReverb, FirstModeSwitchAddsTheReverbChainLaterOnesKeepTheGraph) {
    ConfigureLikeMiniport();
    EXPECT_EQ(SwitchMode(4), E_NOTIMPL);  // no graph yet
    ASSERT_EQ(Open(48000, 7), S_OK);
    EXPECT_EQ(Impl()->GetReverbMode(), 0u);
    EXPECT_EQ(Impl()->GetEnvironmentReverb(0), nullptr);

    ASSERT_EQ(SwitchMode(4), S_OK);
    ASSERT_NE(Impl()->GetReverbBus(), nullptr);
    EXPECT_EQ(Impl()->GetReverbBus()->GetRate(), 44100u);
    EXPECT_EQ(Impl()->GetReverbBus()->GetChannels(), 2u);
    ASSERT_NE(Impl()->GetReverbNode(), nullptr);
    EXPECT_EQ(Impl()->GetReverbBus()->GetConsumer(),
              static_cast<IDspNodeControl*>(Impl()->GetReverbNode()));
    EXPECT_EQ(Impl()->GetReverbMode(), 4u);
    // The getter answers for the mode in force: with mode 4 active, asking for 8 gives null.
    EXPECT_NE(Impl()->GetEnvironmentReverb(4), nullptr);
    EXPECT_EQ(Impl()->GetEnvironmentReverb(8), nullptr);
    EXPECT_EQ(Impl()->GetBusyCount().IsIdle(), 1u);
    EXPECT_TRUE(Renders());

    // A later switch changes the mode on the same graph.
    CMixBus* mainBus = Impl()->GetMainBus();
    ASSERT_EQ(SwitchMode(8), S_OK);
    EXPECT_EQ(Impl()->GetMainBus(), mainBus);
    EXPECT_EQ(Impl()->GetReverbMode(), 8u);
    EXPECT_TRUE(Renders());

    // Modes outside 1, 2, 4 and 8 change nothing.
    for (ULONG mode : {0u, 3u, 16u})
        EXPECT_EQ(SwitchMode(mode), E_NOTIMPL) << mode;
    EXPECT_EQ(Impl()->GetReverbMode(), 8u);

    // The environment reverb outlives rebuilds and goes with the close.
    host->LockEngine();
    ASSERT_EQ(engine->SetSpeakerConfig(4), S_OK);
    host->UnlockEngine();
    EXPECT_NE(Impl()->GetReverbBus(), nullptr);
    EXPECT_EQ(Impl()->GetReverbMode(), 8u);
    EXPECT_TRUE(Renders());
    Close();
    EXPECT_EQ(Impl()->GetReverbMode(), 0u);
    ASSERT_EQ(Open(48000, 7), S_OK);
    EXPECT_EQ(Impl()->GetReverbBus(), nullptr);
}

// Mode 8 is in force when the global environment gets locked. The later switch to mode 1 still
// returns S_OK but leaves mode 8 in place, so the result alone does not say whether the mode
// changed.
TEST_F(StreamManagerReverb, EaxSwitchesAndTheGlobalEnvironment) {
    ConfigureLikeMiniport();
    ASSERT_EQ(Open(44100, 4), S_OK);
    host->LockEngine();
    EXPECT_EQ(Impl()->SwitchToReverbMode1(), S_OK);
    EXPECT_EQ(Impl()->GetReverbMode(), 1u);
    EXPECT_EQ(Impl()->SwitchToReverbMode8(), S_OK);
    EXPECT_EQ(Impl()->GetReverbMode(), 8u);
    // While the global environment is locked, the EAX switches leave it in force.
    ReverbEnvironment hall = kDefaultReverbEnvironment;
    hall.DecayTime = 3.0f;
    Impl()->SetGlobalEnvironment(hall, 1);
    EXPECT_EQ(Impl()->ApplyGlobalReverb(), S_OK);
    EXPECT_EQ(Impl()->SwitchToReverbMode1(), S_OK);
    EXPECT_EQ(Impl()->GetReverbMode(), 8u);
    // Argument 0 returns the reverb in force, here that of mode 8; it was null in the previous
    // test before any switch. The 3.0 proves that the changed copy was applied.
    EXPECT_FLOAT_EQ(Impl()->GetEnvironmentReverb(0)->GetCurrentEnvironment().DecayTime, 3.0f);
    host->UnlockEngine();
    EXPECT_TRUE(Renders());
}

// Whichever allocation of the switch fails, the engine keeps a graph that renders, with or
// without the reverb chain, and nothing leaks (the fixture checks the pool at the end).
TEST_F(StreamManagerReverb, FailedModeSwitchLeavesTheEngineRendering) {
    ConfigureLikeMiniport();
    ASSERT_EQ(Open(48000, 7), S_OK);
    for (ULONG nth = 1; nth <= 60; ++nth) {
        HRESULT result;
        {
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(kDspPoolTag, nth);
            result = SwitchMode(4);
        }
        // Stricter than the speaker change sweep: after a failed switch a graph must already be
        // there, without a recovery call.
        EXPECT_EQ(Impl()->IsGraphBuilt(), 1u) << nth;
        EXPECT_EQ(Impl()->GetBusyCount().IsIdle(), 1u) << nth;
        ASSERT_NE(host->OutputNode(), nullptr) << nth;
        EXPECT_TRUE(Renders()) << nth;
        // A failed switch must leave neither part behind: no reverb bus and mode 0.
        if (FAILED(result)) {
            EXPECT_EQ(Impl()->GetReverbBus(), nullptr) << nth;
            EXPECT_EQ(Impl()->GetReverbMode(), 0u) << nth;
        } else {
            EXPECT_NE(Impl()->GetReverbBus(), nullptr) << nth;
        }
        // Reopening drops the reverb chain, so each round tests a first switch, the kind that has
        // to add it. Without this, rounds after a success would only change the mode on the
        // existing graph.
        Close();
        ASSERT_EQ(Open(48000, 7), S_OK);
    }
}

}  // namespace
