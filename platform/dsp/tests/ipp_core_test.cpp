/*
 * Tests of the memory hooks, the vector primitives and the window-design functions. The hook
 * functions count their calls in g_log, so the memory test can tell whether a block really went
 * through the installed table; the other two tests need no hooks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/dsp/ipp_core.h"
#include "platform/dsp/ipp_vector.h"
#include "platform/dsp/kaiser.h"

namespace {

struct HookLog {
    int allocs = 0;
    int frees = 0;
    size_t lastSize = 0;
};
HookLog g_log;

void* TestAlloc(size_t size) {
    ++g_log.allocs;
    g_log.lastSize = size;
    // aligned_alloc wants a size that is a multiple of the alignment, so 40 bytes become 48;
    // lastSize keeps the 40 that was asked for.
    return std::aligned_alloc(16, (size + 15) / 16 * 16);
}
void* TestAllocArray(size_t count, size_t size) {
    return TestAlloc(count * size);
}
void* TestRealloc(void*, size_t) {
    return nullptr;
}
void TestFree(void* p) {
    ++g_log.frees;
    std::free(p);
}

const IppMemoryHooks kHooks = {TestAlloc, TestAllocArray, TestRealloc, TestFree, 1};

TEST(IppMemory, AllocatesOnlyThroughInstalledHooks) {
    ippSetMemoryHooks(nullptr);
    EXPECT_EQ(ippsMalloc_32f(16), nullptr);

    // Clears the counts so that the exact values expected below belong to this test alone.
    g_log = {};
    ippSetMemoryHooks(&kHooks);
    Ipp32f* block = ippsMalloc_32f(10);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(g_log.allocs, 1);
    EXPECT_EQ(g_log.lastSize, 40u);
    EXPECT_EQ(ippsMalloc_8u(0), nullptr);
    EXPECT_EQ(ippsMalloc_8u(-5), nullptr);
    ippsFree(block);
    // Freeing null must not reach the hook: the count stays at 1 from the real block.
    ippsFree(nullptr);
    EXPECT_EQ(g_log.frees, 1);

    // A table whose installed word is 0 removes the hooks.
    const IppMemoryHooks off = {TestAlloc, TestAllocArray, TestRealloc, TestFree, 0};
    ippSetMemoryHooks(&off);
    EXPECT_EQ(ippGetMemoryHooks(), nullptr);
    EXPECT_EQ(ippInit(), ippStsNoErr);
}

TEST(IppVector, ArithmeticAndArgumentChecks) {
    std::vector<Ipp32f> a = {1, 2, 3, 4};
    std::vector<Ipp32f> b = {10, 20, 30, 40};
    EXPECT_EQ(ippsAdd_32f_I(a.data(), b.data(), 4), ippStsNoErr);
    EXPECT_EQ(b, (std::vector<Ipp32f>{11, 22, 33, 44}));
    // A length of 2 goes through the scalar tail only, and the untouched 33 and 44 show that it
    // stops there.
    EXPECT_EQ(ippsMulC_32f_I(0.5f, b.data(), 2), ippStsNoErr);
    EXPECT_EQ(b, (std::vector<Ipp32f>{5.5f, 11, 33, 44}));
    EXPECT_EQ(ippsCopy_32f(a.data(), b.data(), 3), ippStsNoErr);
    EXPECT_EQ(b, (std::vector<Ipp32f>{1, 2, 3, 44}));
    EXPECT_EQ(ippsMove_32f(a.data(), a.data() + 1, 3), ippStsNoErr);
    EXPECT_EQ(a, (std::vector<Ipp32f>{1, 1, 2, 3}));
    EXPECT_EQ(ippsZero_32f(a.data(), 4), ippStsNoErr);
    EXPECT_EQ(a, (std::vector<Ipp32f>{0, 0, 0, 0}));

    EXPECT_EQ(ippsZero_32f(nullptr, 4), ippStsNullPtrErr);
    EXPECT_EQ(ippsCopy_32f(a.data(), b.data(), 0), ippStsSizeErr);
    EXPECT_EQ(ippsAdd_32f_I(nullptr, b.data(), 1), ippStsNullPtrErr);
}

TEST(KaiserDesign, BesselWindowAndSincValues) {
    struct Case {
        double x;
        double i0;
    };
    const Case cases[] = {{0.0, 1.0},
                          {1.0, 1.2660658777520082},
                          {10.0, 2815.716628466254},
                          {10.25, 3569.8712676681785}};
    // Compares the ratio with 1, because the values run from 1 to about 3570 and an absolute
    // tolerance would not suit both ends.
    for (const auto& c : cases)
        EXPECT_NEAR(plat::dsp::BesselI0(c.x) / c.i0, 1.0, 1e-13) << c.x;

    EXPECT_DOUBLE_EQ(plat::dsp::KaiserWindow(0.0, 10.0, 10.0), 1.0);
    EXPECT_EQ(plat::dsp::KaiserWindow(10.5, 10.0, 10.0), 0.0);
    // At the very edge the square root is 0 and I0(0) is 1, which leaves 1 / I0(10).
    EXPECT_NEAR(plat::dsp::KaiserWindow(10.0, 10.0, 10.0), 1.0 / 2815.716628466254, 1e-15);
    EXPECT_DOUBLE_EQ(plat::dsp::Sinc(0.0), 1.0);
    EXPECT_NEAR(plat::dsp::Sinc(0.5), 2.0 / M_PI, 1e-15);
    EXPECT_NEAR(plat::dsp::Sinc(3.0), 0.0, 1e-15);
}

}  // namespace
