// A real engine context for the spatial effects' tests, configured the way the stream manager
// leaves it (internal rate, channel count, effective speaker code) without a host or a graph.
#pragma once

#include <gtest/gtest.h>

#include "driver/engine/parameter_block.h"
#include "driver/engine/wdm_driver_context.h"
#include "platform/kernel/pool.h"

namespace spatial_test {

class SpatialEngine {
public:
    SpatialEngine(ULONG internalRate, ULONG channels, ULONG speakerCode) {
        m_engine = new CWdmDriverContext(nullptr);
        EXPECT_NE(m_engine, nullptr);
        EXPECT_EQ(m_engine->Init(nullptr, &m_unknown), S_OK);
        EXPECT_EQ(m_engine->SetOutputRate(internalRate, internalRate), 0);
        EXPECT_EQ(m_engine->SetChannelCount(channels), 0);
        Parameters()->PutWord(DspParameterBlock::kSpeakerCode, speakerCode);
    }
    ~SpatialEngine() { m_unknown->Release(); }
    SpatialEngine(const SpatialEngine&) = delete;
    SpatialEngine& operator=(const SpatialEngine&) = delete;

    CWdmDriverContext* Context() const { return m_engine; }
    DspParameterBlock* Parameters() const { return m_engine->GetParameterBlock(); }

private:
    CWdmDriverContext* m_engine = nullptr;
    IUnknown* m_unknown = nullptr;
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
