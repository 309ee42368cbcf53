// What the spatial effects' tests share: the engine context they run in, a pool leak check and
// deterministic noise.
#pragma once

#include <gtest/gtest.h>

#include "driver/engine/core/parameter_block.h"
#include "driver/engine/testing/test_engine_context.h"
#include "platform/kernel/pool.h"

namespace spatial_test {

// The engine context the spatial effects run in, as the stream manager leaves it (internal
// rate, channel count, effective speaker code), without an engine object or a graph.
class SpatialEngine {
public:
    SpatialEngine(ULONG internalRate, ULONG channels, ULONG speakerCode)
        : m_context(internalRate, channels, speakerCode) {}

    CEngineContext* Context() { return &m_context; }
    DspParameterBlock* Parameters() const { return m_context.GetParameterBlock(); }

private:
    CTestEngineContext m_context;
};

// Checks the pool for blocks a test left behind.
class PoolLeakCheck : public ::testing::Test {
protected:
    void SetUp() override { m_before = plat::TakePoolSnapshot(); }
    void TearDown() override { EXPECT_EQ(plat::PoolLeakReport(m_before), ""); }

private:
    plat::PoolSnapshot m_before;
};

// Deterministic noise in [-1, 1).
class Noise {
public:
    explicit Noise(uint32_t seed) : m_state(seed) {}
    float Next() {
        m_state = m_state * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(m_state)) / 2147483648.0f;
    }

private:
    uint32_t m_state;
};

}  // namespace spatial_test
