// The mixing loops at every vector width against the plain sums: each sample one product rounded
// on its own and one add, so every width gives the same bits, signed zeros, infinities and the
// lengths that end part-way through a vector included.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "driver/engine/graph/mix_store.h"
#include "platform/dsp/float_vectors.h"

namespace {

class MixStore : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { previous_ = plat::vec::LimitFloatWidth(GetParam()); }
    void TearDown() override { plat::vec::LimitFloatWidth(previous_); }

    // Samples with the values a line can hold: ordinary, tiny, signed zeros, infinities, NaN.
    static std::vector<float> Line(size_t n, int seed) {
        const float special[] = {0.0f,
                                 -0.0f,
                                 1e-40f,
                                 -3.5f,
                                 32767.0f,
                                 std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 0.1f};
        std::vector<float> x(n);
        for (size_t i = 0; i < n; ++i)
            x[i] = (i + seed) % 5 == 0 ? special[(i + seed) % 8]
                                       : std::sin(0.37f * (i + 1) * (seed + 1)) * 1000.0f;
        return x;
    }
    static void ExpectSameBits(const std::vector<float>& got, const std::vector<float>& want,
                               size_t n) {
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
                << "length " << n << ", sample " << i;
    }

private:
    size_t previous_ = 16;
};

// Lengths around every width's vectors, and a block's.
const size_t kLengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 128, 139};

TEST_P(MixStore, ScaledWriteAndAddAreThePlainSums) {
    for (size_t n : kLengths) {
        for (bool add : {false, true}) {
            for (float gain : {0.5f, -0.0f, 0.7079458f}) {
                const std::vector<float> x = Line(n, 1);
                std::vector<float> out = Line(n + 2, 2);  // two past the end stay as they are
                std::vector<float> want = out;
                for (size_t i = 0; i < n; ++i)
                    want[i] = add ? want[i] + x[i] * gain : x[i] * gain;
                StoreScaled(out.data(), x.data(), gain, static_cast<ULONG>(n), add);
                ExpectSameBits(out, want, n);
            }
        }
    }
}

TEST_P(MixStore, CopyAndAddAreThePlainOnes) {
    for (size_t n : kLengths) {
        for (bool add : {false, true}) {
            const std::vector<float> x = Line(n, 3);
            std::vector<float> out = Line(n + 2, 4);
            std::vector<float> want = out;
            for (size_t i = 0; i < n; ++i)
                want[i] = add ? want[i] + x[i] : x[i];
            StoreCopy(out.data(), x.data(), static_cast<ULONG>(n), add);
            ExpectSameBits(out, want, n);
        }
    }
}

TEST_P(MixStore, AddedSilenceOnlyTurnsNegativeZerosPositive) {
    for (size_t n : kLengths) {
        std::vector<float> out = Line(n + 2, 5);
        std::vector<float> want = out;
        for (size_t i = 0; i < n; ++i)
            want[i] += 0.0f;
        AddSilence(out.data(), static_cast<ULONG>(n));
        ExpectSameBits(out, want, n);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, MixStore, ::testing::Values(1, 4, 8, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Width" + std::to_string(info.param);
                         });

}  // namespace
