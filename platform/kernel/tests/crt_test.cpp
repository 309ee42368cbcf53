/*
 * Checks the per-thread random generator behind rand and srand against fixed sequences, and the
 * bulk fill against single draws. Draw collects successive values so that whole sequences can be
 * compared. A fill must give the same numbers as that many rand calls and leave the calling
 * thread's state at the same point, whatever the vector width. The C library's own generator must
 * stay unaffected.
 */
#include "platform/kernel/crt.h"
#include "platform/dsp/float_vectors.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

std::vector<int> Draw(int n) {
    std::vector<int> values;
    for (int i = 0; i < n; ++i)
        values.push_back(rand());
    return values;
}

TEST(Crt, RandIsTheMicrosoftGeneratorWithItsDefaultSeed) {
    static_assert(RAND_MAX == 0x7FFF);
    // Each thread starts at seed 1, like the runtime's per-thread state.
    std::vector<int> fresh;
    // Uses a new thread because an earlier test may already have seeded or advanced this thread's
    // state.
    std::thread([&] { fresh = Draw(5); }).join();
    EXPECT_EQ(fresh, (std::vector<int>{41, 18467, 6334, 26500, 19169}));
    srand(1);
    EXPECT_EQ(Draw(5), fresh);
    struct Case {
        unsigned seed;
        std::vector<int> first;
    };
    const Case cases[] = {
        {0, {38, 7719, 21238}},
        {12345, {7584, 19164, 25795}},
        {0xFFFFFFFFu, {35, 29739, 3374}},
    };
    for (const Case& c : cases) {
        srand(c.seed);
        EXPECT_EQ(Draw(3), c.first) << c.seed;
    }
}

TEST(Crt, EachThreadKeepsItsOwnState) {
    srand(7);
    const int mine = rand();
    std::vector<int> other;
    std::thread([&] {
        srand(7);
        other = Draw(2);
    }).join();
    EXPECT_EQ(other[0], mine);
    // `other[1]` is the second value for seed 7. This thread has drawn one value from the same
    // seed, so its next must match.
    EXPECT_EQ(rand(), other[1]);  // the other thread's draws did not advance this one
}

TEST(Crt, AFillDrawsWhatRandWouldAndLeavesTheStateWhereRandWould) {
    // Counts around the fill's groups of eight (SSE2) and of 32 (AVX-512), and a long one.
    std::vector<size_t> counts;
    // Covers the empty fill, partial groups and several whole ones: 70 is two groups of 32 and 6
    // over. Of the long counts, 2176 is exactly 68 groups of 32 and 2177 leaves one value over.
    for (size_t n = 0; n <= 70; ++n)
        counts.push_back(n);
    counts.push_back(2176);
    counts.push_back(2177);
    for (const size_t width : {4, 16}) {
        const size_t previousWidth = plat::vec::LimitFloatWidth(width);
        for (const unsigned seed : {1u, 0u, 12345u, 0xFFFFFFFFu}) {
            for (const size_t n : counts) {
                srand(seed);
                // The three extra values are what rand must return after a fill of n.
                const std::vector<int> expected = Draw(static_cast<int>(n) + 3);
                srand(seed);
                // One guard element follows the n values. rand never returns -1, so a write past
                // the count would show.
                std::vector<int> filled(n + 1, -1);
                plat::MsvcRandFill(filled.data(), n);
                EXPECT_EQ(filled.back(), -1) << n;  // nothing beyond the count is written
                filled.pop_back();
                const std::vector<int> after = Draw(3);
                filled.insert(filled.end(), after.begin(), after.end());
                EXPECT_EQ(filled, expected)
                    << "width " << width << " seed " << seed << " count " << n;
            }
        }
        // Puts the process-wide limit back for later tests. The EXPECT checks above do not return
        // on failure, so this line is still reached.
        plat::vec::LimitFloatWidth(previousWidth);
    }
    // Fills in turn continue one sequence, and a fill in another thread leaves this one's alone.
    srand(9);
    const std::vector<int> expected = Draw(40);
    srand(9);
    std::vector<int> filled(40);
    // 13 is not a multiple of 8, so the second fill has to continue from the middle of a group; 13
    // + 27 makes the 40 expected values.
    plat::MsvcRandFill(filled.data(), 13);
    std::thread([] {
        int other[20];
        plat::MsvcRandFill(other, 20);
    }).join();
    plat::MsvcRandFill(filled.data() + 13, 27);
    EXPECT_EQ(filled, expected);
}

TEST(Crt, TheCLibraryGeneratorIsUntouched) {
    (std::srand)(1);
    // Parentheses around the name keep a function-like macro from replacing it, so these calls
    // reach the C library.
    const int first = (std::rand)();
    (std::srand)(1);
    srand(1);
    rand();
    // Had the srand and rand calls between touched the library's state, this would no longer be
    // its first value for seed 1.
    EXPECT_EQ((std::rand)(), first);
}

TEST(Crt, MathRuntimeIsAvailable) {
    // -6 / 20 is -0.3, so this is the amplitude ratio for -6 dB.
    EXPECT_DOUBLE_EQ(std::pow(10.0, -6.0 / 20.0), 0.50118723362727224);
    EXPECT_FLOAT_EQ(std::log10(100.0f), 2.0f);
}

}  // namespace
