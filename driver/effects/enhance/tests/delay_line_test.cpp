// The enhancer's delay line against a plain model of what it promises: after each push of n
// frames, the D + N frames that end with them, the first n being the oldest.
#include "driver/effects/enhance/delay_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/pool.h"

namespace {

using enhance::DelayLine;

struct PushCase {
    const char* name;
    LONG delay, block;
    std::vector<LONG> pushes;  // frame counts in turn; a count above N is cut to N
};

const PushCase kPushCases[] = {
    {"whole blocks, past many moves", 64, 128, std::vector<LONG>(40, 128)},
    {"uneven pieces", 128, 96, {96, 1, 95, 50, 96, 7, 96, 96, 3, 96, 96, 96, 96, 96, 60, 96}},
    {"too long and empty pushes", 16, 8, {8, 20, 0, -3, 8, 5, 8, 8, 8, 8, 8, 8, 8, 8}},
    {"no delay", 0, 32, {32, 32, 10, 32, 32, 32, 32, 32, 32, 1}},
};

TEST(DelayLine, EachPushGivesTheWindowEndingWithIt) {
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    for (const PushCase& c : kPushCases) {
        DelayLine line;
        ASSERT_TRUE(line.Init(c.delay, c.block)) << c.name;
        const auto window = static_cast<size_t>(c.delay + c.block);
        std::vector<float> stream(window, 0.0f);  // everything pushed, after the first zeros
        float next = 1.0f;
        for (size_t k = 0; k < c.pushes.size(); ++k) {
            const LONG n = c.pushes[k];
            std::vector<float> piece(static_cast<size_t>(n > 0 ? n : 1));
            for (float& v : piece)
                v = next++;
            const float* got = line.Push(piece.data(), n);
            ASSERT_NE(got, nullptr) << c.name;
            for (LONG i = 0; i < std::min(n, c.block); ++i)
                stream.push_back(piece[static_cast<size_t>(i)]);
            const std::vector<float> want(stream.end() - static_cast<long>(window), stream.end());
            EXPECT_EQ(std::vector<float>(got, got + window), want) << c.name << " push " << k;
        }
        line.Clear();
        const float one = 1.0f;
        const float* cleared = line.Push(&one, 1);
        EXPECT_EQ(cleared[0], 0.0f) << c.name;
        EXPECT_EQ(cleared[window - 1], 1.0f) << c.name;
    }
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

TEST(DelayLine, RefusesNegativeSizesAndGivesNothingUnbuilt) {
    DelayLine line;
    const float x = 1.0f;
    EXPECT_EQ(line.Push(&x, 1), nullptr);
    EXPECT_FALSE(line.Init(-1, 8));
    EXPECT_FALSE(line.Init(8, -1));
    EXPECT_FALSE(line.Init(0, 0));
    EXPECT_EQ(line.Push(&x, 1), nullptr);
}

}  // namespace
