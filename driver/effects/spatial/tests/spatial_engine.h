// What the spatial effects' tests share: the engine context they run in, a pool leak check and
// deterministic noise.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// Channels (eight, as the mixer gives them, or as many as a stage takes) of `frames` samples of
// noise at `level`, one channel after the other from one generator.
template <size_t kChannels>
void FillNoise(std::vector<float> (&channels)[kChannels], size_t frames, float level,
               uint32_t seed) {
    Noise noise(seed);
    for (auto& channel : channels) {
        channel.resize(frames);
        for (float& sample : channel)
            sample = noise.Next() * level;
    }
}

// Eight channels through an eight-channel virtualiser's Process in 128-frame calls, as the
// render mixer calls it; the two outputs of the calls, one after the other.
template <typename Virtualizer>
void ProcessInCalls(Virtualizer& v, const std::vector<float> (&in)[8],
                    std::vector<float> (&out)[2]) {
    constexpr size_t kCall = 128;
    std::vector<float> data(8 * kCall);
    float* channels[8];
    for (ULONG c = 0; c < 8; ++c)
        channels[c] = data.data() + c * kCall;
    for (size_t done = 0; done + kCall <= in[0].size(); done += kCall) {
        for (ULONG c = 0; c < 8; ++c)
            std::copy(in[c].begin() + long(done), in[c].begin() + long(done + kCall), channels[c]);
        ASSERT_EQ(v.Process(channels, channels, kCall), 1u);
        for (ULONG o = 0; o < 2; ++o)
            out[o].insert(out[o].end(), channels[o], channels[o] + kCall);
    }
}

}  // namespace spatial_test
