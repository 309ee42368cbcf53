// An engine created and configured the way the wave miniport does it, on the host doubles.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "driver/engine/context/wdm_driver_context.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/testing/engine_doubles.h"
#include "platform/kernel/clock.h"

// Builds a fresh engine on a counted host double for each test and checks at the end that the pool
// holds nothing extra. A test normally configures the engine, opens it, ticks it and closes it
// through the helpers here. Open and Close change the engine and the host's open flag under one
// hold of the engine lock, so the two stay in step.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the first allocation, so the host and the engine both count in the leak
        // check.
        m_before = plat::TakePoolSnapshot();
        host = new CTestEngineHost;
        host->NonDelegatingAddRef();
        ASSERT_EQ(CreateWdmDriverContext(&engine, host, nullptr), S_OK);
        host->SetEngine(engine);
    }

    void TearDown() override {
        // Null when creation failed in SetUp, since TearDown still runs after a fatal assertion
        // there.
        if (engine != nullptr)
            engine->Release();
        engine = nullptr;
        host->NonDelegatingRelease();
        EXPECT_EQ(plat::PoolLeakReport(m_before), "");
    }

    CWdmDriverContext* Impl() const { return static_cast<CWdmDriverContext*>(engine); }

    // The miniport's initialisation sequence.
    void ConfigureLikeMiniport() {
        // A failed assertion leaves only this function; the calling test carries on.
        ASSERT_EQ(engine->SetEngineConfig(65, 65, 0, 0, 0xFFFFFFFF, 1, 0, 192000, 192000, 30),
                  S_OK);
        ASSERT_EQ(engine->SetChannelCount(8), S_OK);
        ASSERT_EQ(engine->EnableEnvironment(1), S_OK);
        const LONG zeros[8] = {};
        ASSERT_EQ(engine->SetSpeakerParameters(zeros), S_OK);
    }

    // The first stream's open, under the miniport's engine lock.
    HRESULT Open(ULONG rate, ULONG code, ULONG sampleFormat = 0) {
        host->LockEngine();
        engine->SetOutputSampleFormat(sampleFormat);
        const HRESULT result = engine->OpenStreamManager(rate, code, 0);
        // A failed open also clears the flag.
        host->SetEngineOpen(SUCCEEDED(result));
        host->UnlockEngine();
        return result;
    }

    void Close() {
        host->LockEngine();
        engine->CloseStreamManager();
        host->SetEngineOpen(false);
        host->UnlockEngine();
    }

    // One 2 ms render period of the host's timer.
    void Tick() {
        // Time moves first, so the service sees the period as played: 96 frames at 48000 Hz.
        plat::AdvanceTime(std::chrono::milliseconds(2));
        host->ServiceRenderPeriod();
    }

    IWdmDriverContext* engine = nullptr;
    CTestEngineHost* host = nullptr;

private:
    plat::PoolSnapshot m_before;
};
