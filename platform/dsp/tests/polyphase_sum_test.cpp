// The polyphase sums on every path the processor offers, against the plain sum in tap order, to
// the bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/dsp/polyphase_sum.h"

namespace {

std::vector<float> Noise(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<int32_t>(seed) >> 8) / static_cast<float>(1 << 12);
    }
    return v;
}

// Restores the widest path when a test ends.
struct WidthLimit {
    explicit WidthLimit(size_t width) : previous(plat::LimitPolyphaseSumWidth(width)) {}
    ~WidthLimit() { plat::LimitPolyphaseSumWidth(previous); }
    size_t previous;
};

}  // namespace

TEST(PolyphaseSum, EveryPathIsThePlainSumInTapOrderToTheBit) {
    struct Case {
        size_t factor, tapCount, newest, outputs;
    };
    const Case cases[] = {
        {6, 72, 11, 1}, {6, 72, 11, 21}, {6, 72, 11, 22}, {6, 72, 11, 32}, {6, 72, 20, 7},
        {2, 8, 3, 40},  {3, 9, 2, 17},   {1, 5, 4, 33},   {6, 6, 0, 16},   {4, 64, 15, 3},
    };
    size_t ran = 0;
    for (const size_t width : {size_t{1}, size_t{4}, size_t{8}, size_t{16}}) {
        WidthLimit limit(width);
        if (plat::PolyphaseSumWidth() != width)
            continue;  // a path this processor does not have
        ++ran;
        for (const Case& c : cases) {
            const size_t length = c.newest + c.outputs + 16;
            std::vector<std::vector<float>> lines;
            std::vector<const float*> pointers;
            for (size_t p = 0; p < c.factor; ++p)
                lines.push_back(Noise(length, static_cast<uint32_t>(7 + p)));
            // A negative zero where a sum may start: the paths must keep its sign as the plain
            // loop does.
            lines[c.factor - 1][c.newest] = -0.0f;
            for (const auto& line : lines)
                pointers.push_back(line.data());
            std::vector<float> taps = Noise(c.tapCount, 99);
            taps[1 % c.tapCount] = 0.0f;
            std::vector<float> out(c.outputs, 12345.0f), expected(c.outputs);
            for (size_t j = 0; j < c.outputs; ++j) {
                float y = 0.0f;
                for (size_t k = 0; k < c.tapCount; ++k)
                    y += taps[k] * lines[c.factor - 1 - k % c.factor][c.newest + j - k / c.factor];
                expected[j] = y;
            }
            plat::PolyphaseSum(pointers.data(), c.factor, c.newest, taps.data(), c.tapCount,
                               out.data(), c.outputs);
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), sizeof(float) * c.outputs), 0)
                << "width " << width << " factor " << c.factor << " outputs " << c.outputs;
        }
    }
    EXPECT_GE(ran, 2u) << "the plain loop and the 4-wide path run everywhere";
}

TEST(PolyphaseSum, LimitsNarrowThePathAndNothingElse) {
    const size_t widest = plat::PolyphaseSumWidth();
    EXPECT_GE(widest, 4u);
    {
        WidthLimit limit(5);
        EXPECT_EQ(plat::PolyphaseSumWidth(), 4u);
    }
    {
        WidthLimit limit(0);
        EXPECT_EQ(plat::PolyphaseSumWidth(), 1u);
    }
    {
        WidthLimit limit(64);
        EXPECT_EQ(plat::PolyphaseSumWidth(), widest);
    }
    EXPECT_EQ(plat::PolyphaseSumWidth(), widest);
    // Nothing to do, or nothing to do it with: no output is touched.
    float out = 3.0f;
    const float tap = 1.0f;
    plat::PolyphaseSum(nullptr, 1, 0, &tap, 1, &out, 1);
    plat::PolyphaseSum(nullptr, 1, 0, &tap, 1, &out, 0);
    EXPECT_EQ(out, 3.0f);
}
