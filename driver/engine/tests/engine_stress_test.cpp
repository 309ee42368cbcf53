// Graph changes (speaker, format and reverb-mode switches) on one thread against a running render
// tick on another, for a bounded count.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/engine/testing/engine_fixture.h"

namespace {

using EngineStress = EngineFixture;

constexpr int kChanges = 120;

struct Change {
    ULONG code;
    ULONG rate;        // 0: speaker change only
    ULONG reverbMode;  // non-zero: a reverb-mode switch instead (the first adds the reverb chain)
};
constexpr Change kChangeCycle[] = {{7, 0, 0},      {4, 0, 0},     {6, 48000, 0}, {0, 0, 4},
                                   {3, 0, 0},      {1, 44100, 0}, {0, 0, 8},     {7, 96000, 0},
                                   {20, 48000, 0}, {8, 0, 0},     {0, 0, 1}};

// The tick thread: the host's timer every 2 ms of kernel time until the control thread is done.
void RunTicks(EngineFixture* fixture, CTestEngineHost* host, IWdmDriverContext* engine,
              bool throughLock, std::atomic<bool>& done, ULONG& ticks) {
    while (!done.load()) {
        plat::AdvanceTime(std::chrono::milliseconds(2));
        if (throughLock) {
            host->ServiceRenderPeriod();
        } else {
            plat::ScopedIrql dispatch(DISPATCH_LEVEL);
            engine->RenderTick();
        }
        ++ticks;
    }
}

void RunChanges(CTestEngineHost* host, IWdmDriverContext* engine, bool throughLock) {
    for (int i = 0; i < kChanges; ++i) {
        const Change& c = kChangeCycle[i % std::size(kChangeCycle)];
        if (throughLock)
            host->LockEngine();
        if (c.reverbMode != 0) {
            static_cast<CWdmDriverContext*>(engine)->SetReverbMode(c.reverbMode);
        } else if (c.rate != 0) {
            engine->SetOutputFormat(c.code, c.rate);
        } else {
            engine->SetSpeakerConfig(c.code);
        }
        if (throughLock)
            host->UnlockEngine();
    }
}

void ExpectStillRendering(EngineFixture& fixture, CTestEngineHost* host, CWdmDriverContext* impl) {
    EXPECT_EQ(impl->GetBusyCount().IsIdle(), 1u);
    ASSERT_EQ(impl->IsGraphBuilt(), 1u);
    ASSERT_NE(host->OutputNode(), nullptr);
    const ULONG services = host->OutputNode()->Services();
    for (int i = 0; i < 4; ++i) {
        plat::AdvanceTime(std::chrono::milliseconds(2));
        host->ServiceRenderPeriod();
    }
    EXPECT_GT(host->OutputNode()->Services(), services);
    EXPECT_EQ(host->OutputNode()->Overruns(), 0u);
}

// The miniport's arrangement: control calls under its engine lock, the tick only when it gets
// the lock without waiting.
TEST_F(EngineStress, GraphChangesUnderTheEngineLockAgainstTheTick) {
    ConfigureLikeMiniport();
    ASSERT_EQ(Open(48000, 7), S_OK);
    std::atomic<bool> done{false};
    ULONG ticks = 0;
    std::thread tick([&] { RunTicks(this, host, engine, true, done, ticks); });
    RunChanges(host, engine, true);
    done = true;
    tick.join();
    EXPECT_GT(ticks, 0u);
    EXPECT_EQ(host->ticksRun + host->ticksSkipped, ticks);
    RecordProperty("ticks", static_cast<int>(ticks));
    RecordProperty("skipped", static_cast<int>(host->ticksSkipped));
    ExpectStillRendering(*this, host, Impl());
}

// Without the lock the busy count and event 0 alone must keep every tick off a changing graph.
TEST_F(EngineStress, GraphChangesHeldOffByTheBusyCountAlone) {
    ConfigureLikeMiniport();
    ASSERT_EQ(Open(48000, 7), S_OK);
    std::atomic<bool> done{false};
    ULONG ticks = 0;
    std::thread tick([&] { RunTicks(this, host, engine, false, done, ticks); });
    RunChanges(host, engine, false);
    done = true;
    tick.join();
    EXPECT_GT(ticks, 0u);
    ExpectStillRendering(*this, host, Impl());
}

}  // namespace
