/*
 * Checks the tagged pool allocator, the lookaside lists built on it and the bugchecks raised when
 * either is misused. Usage counts belong to a tag and outlive a single test, so tests compare with
 * a count or snapshot taken beforehand instead of with zero. Injected failure rules also live
 * outside the test body, which is why tests that set them hold a ScopedPoolFailures. Death tests
 * run their statement in a child process, so blocks allocated in the parent stay live there and
 * still have to be freed.
 */
#include "platform/kernel/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// A write through a stale pointer, kept from the optimiser.
void WriteAfterFree(UCHAR* p) {
    *static_cast<volatile UCHAR*>(p) = 0x5A;
}

// Two distinct tags let a test show that a rule, count or leak of one tag leaves the other alone.
constexpr ULONG kTestTag = plat::PoolTag("Tst1");
constexpr ULONG kOtherTag = plat::PoolTag("Tst2");

TEST(Pool, TagsAreReadInMemoryOrder) {
    // The first character is the lowest byte: 'L' 0x4C, 'i' 0x69, 's' 0x73. The missing fourth
    // character leaves a zero byte on top, which the text form shows as a space.
    static_assert(plat::PoolTag("Lis") == 0x0073694C);
    EXPECT_EQ(plat::PoolTagText(plat::PoolTag("Lis")), "Lis ");
    EXPECT_EQ(plat::PoolTagText(plat::PoolTag("Topo")), "Topo");
    EXPECT_EQ(plat::PoolTagText(POOL_TAG_NONE), "None");
    // Read from the low byte up this is 0x41, 0, 0, 0x01: zero bytes become spaces and an
    // unprintable byte becomes a dot.
    EXPECT_EQ(plat::PoolTagText(0x01000041), "A  .");
}

TEST(Pool, BlocksAreAlignedAndCountedPerTag) {
    const plat::PoolTagUsage before = plat::QueryPoolTag(kTestTag);
    std::vector<PVOID> blocks;
    // The sizes sit on both sides of the 16-byte alignment, and a request for zero bytes must
    // still yield a block of its own.
    for (SIZE_T size : {SIZE_T(0), SIZE_T(1), SIZE_T(15), SIZE_T(16), SIZE_T(17), SIZE_T(4096)}) {
        // Odd sizes (1, 15, 17) go to paged pool and even ones (0, 16, 4096) to non-paged pool, so
        // one tag collects counts from both types.
        PVOID p = ExAllocatePoolWithTag(size % 2 ? PagedPool : NonPagedPool, size, kTestTag);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        blocks.push_back(p);
    }
    plat::PoolTagUsage during = plat::QueryPoolTag(kTestTag);
    EXPECT_EQ(during.blocks - before.blocks, 6u);
    // Bytes are counted as requested, not rounded up to the alignment: the sum is 4145.
    EXPECT_EQ(during.bytes - before.bytes, 0u + 1 + 15 + 16 + 17 + 4096);
    EXPECT_EQ(during.allocations - before.allocations, 6u);
    for (PVOID p : blocks)
        ExFreePoolWithTag(p, kTestTag);
    // Blocks and bytes describe what is live now, so they must fall back to the starting values
    // once the six blocks are freed.
    plat::PoolTagUsage after = plat::QueryPoolTag(kTestTag);
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.bytes, before.bytes);
}

TEST(Pool, UntaggedCallsUseTheNoneTag) {
    const SIZE_T before = plat::QueryPoolTag(POOL_TAG_NONE).blocks;
    // This call has no tag parameter; the block must still show up in the statistics, under
    // POOL_TAG_NONE.
    PVOID p = ExAllocatePool(NonPagedPool, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat::QueryPoolTag(POOL_TAG_NONE).blocks, before + 1);
    ExFreePool(p);
    EXPECT_EQ(plat::QueryPoolTag(POOL_TAG_NONE).blocks, before);
}

TEST(Pool, LeakReportNamesTheLeakedTag) {
    // The snapshot is the baseline for the leak queries below; blocks that were live before it are
    // not reported.
    const plat::PoolSnapshot snapshot = plat::TakePoolSnapshot();
    EXPECT_EQ(plat::PoolLeakReport(snapshot), "");

    // Two blocks under one tag must be merged into a single entry: 2 blocks, 2 * 24 = 48 bytes.
    PVOID kept = ExAllocatePoolWithTag(NonPagedPool, 24, plat::PoolTag("Lis"));
    PVOID kept2 = ExAllocatePoolWithTag(NonPagedPool, 24, plat::PoolTag("Lis"));
    // Allocated and freed after the snapshot, so its tag has no net change and must be absent from
    // the leak list.
    PVOID freed = ExAllocatePoolWithTag(PagedPool, 100, kOtherTag);
    ExFreePoolWithTag(freed, kOtherTag);

    const std::vector<plat::PoolLeak> leaks = plat::PoolLeaksSince(snapshot);
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].tag, plat::PoolTag("Lis"));
    EXPECT_EQ(leaks[0].blocks, 2u);
    EXPECT_EQ(leaks[0].bytes, 48u);
    EXPECT_EQ(plat::PoolLeakReport(snapshot), "pool leak: tag 'Lis ' 2 blocks, 48 bytes\n");

    ExFreePoolWithTag(kept, plat::PoolTag("Lis"));
    ExFreePoolWithTag(kept2, plat::PoolTag("Lis"));
    EXPECT_EQ(plat::PoolLeakReport(snapshot), "");
}

TEST(Pool, FailureInjectionFailsTheNthAllocationOfATag) {
    // Removes the injected rules when the test ends, also when an assertion leaves it early.
    plat::ScopedPoolFailures clear;
    // sequence and expectFailed are read with the same index, so they need the same length.
    struct Case {
        ULONG ruleTag;
        ULONG nth;
        std::vector<ULONG> sequence;     // tags allocated in order
        std::vector<bool> expectFailed;  // per allocation
    };
    // A rule counts just the allocations that match its tag. In the second case kTestTag stands at
    // indexes 0, 2 and 4, so n = 3 fails index 4, and index 5 succeeds because the rule fires
    // once. With kAnyPoolTag both tags count, so n = 2 fails index 1.
    const Case cases[] = {
        {kTestTag, 1, {kTestTag, kTestTag}, {true, false}},
        {kTestTag,
         3,
         {kTestTag, kOtherTag, kTestTag, kOtherTag, kTestTag, kTestTag},
         {false, false, false, false, true, false}},
        {plat::kAnyPoolTag, 2, {kOtherTag, kTestTag, kOtherTag}, {false, true, false}},
    };
    for (const Case& c : cases) {
        plat::FailNthPoolAllocation(c.ruleTag, c.nth);
        std::vector<PVOID> blocks;
        for (size_t i = 0; i < c.sequence.size(); ++i) {
            // The failure counter accumulates across cases, so the check uses the difference
            // around this one allocation.
            const ULONGLONG failuresBefore = plat::QueryPoolTag(c.sequence[i]).failures;
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 32, c.sequence[i]);
            EXPECT_EQ(p == nullptr, c.expectFailed[i]) << "rule n=" << c.nth << " allocation " << i;
            EXPECT_EQ(plat::QueryPoolTag(c.sequence[i]).failures - failuresBefore,
                      c.expectFailed[i] ? 1u : 0u);
            if (p)
                ExFreePoolWithTag(p, c.sequence[i]);
        }
        plat::ClearPoolFailures();
    }
}

TEST(Pool, FailAllOfATagLastsUntilCleared) {
    {
        // The inner scope ends the rule: the allocation after the closing brace succeeds without
        // an explicit clear.
        plat::ScopedPoolFailures clear;
        plat::FailAllPoolAllocations(kTestTag);
        // Repeated refusals set this rule apart from the nth-allocation rule, which is spent after
        // one.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kTestTag), nullptr);
        PVOID other = ExAllocatePoolWithTag(PagedPool, 8, kOtherTag);
        EXPECT_NE(other, nullptr);
        ExFreePoolWithTag(other, kOtherTag);
    }
    PVOID p = ExAllocatePoolWithTag(PagedPool, 8, kTestTag);
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, kTestTag);
}

TEST(Pool, AHostThatRefusesMemoryForTheRecordsFailsTheAllocationAndThrowsNothing) {
    plat::ScopedPoolFailures clear;
    // The first record of an allocation is its tag's count, the second the block's own.
    for (ULONG nth : {1u, 2u}) {
        const plat::PoolSnapshot before = plat::TakePoolSnapshot();
        plat::FailNthPoolRecord(nth);
        // Starts as a non-null value, so the null check proves that the call returned null and did
        // not just leave the variable untouched.
        PVOID refused = reinterpret_cast<PVOID>(1);
        EXPECT_NO_THROW(refused = ExAllocatePoolWithTag(NonPagedPool, 64, kTestTag)) << nth;
        EXPECT_EQ(refused, nullptr) << nth;
        // With nth 2 the refusal comes after the tag's count was recorded, so an empty report
        // shows that the half-finished allocation was taken back.
        EXPECT_EQ(plat::PoolLeakReport(before), "") << nth;
        // The rule was used up: the next allocation is served and counted.
        PVOID served = ExAllocatePoolWithTag(NonPagedPool, 64, kTestTag);
        ASSERT_NE(served, nullptr) << nth;
        EXPECT_EQ(plat::QueryPoolBlock(served), plat::PoolBlockState::Live);
        ExFreePoolWithTag(served, kTestTag);
        EXPECT_EQ(plat::PoolLeakReport(before), "") << nth;
    }
    // A free with no memory to keep the block in the quarantine gives it back at once.
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    PVOID block = ExAllocatePoolWithTag(PagedPool, 16, kTestTag);
    ASSERT_NE(block, nullptr);
    // Set after the allocation, so the first record it meets is the one the free wants for the
    // quarantine.
    plat::FailNthPoolRecord(1);
    EXPECT_NO_THROW(ExFreePoolWithTag(block, kTestTag));
    EXPECT_EQ(plat::PoolLeakReport(before), "");
    EXPECT_EQ(plat::QueryPoolBlock(block), plat::PoolBlockState::Unknown);
}

// Four threads make 8000 allocate and free pairs on one tag; a lost update of the shared counts
// would leave a difference from the snapshot.
TEST(Pool, ConcurrentAllocationsKeepTheCountsRight) {
    const plat::PoolSnapshot snapshot = plat::TakePoolSnapshot();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                PVOID p = ExAllocatePoolWithTag(NonPagedPool, 40, kTestTag);
                // A failed ASSERT returns from the lambda, so it ends this thread's loop but not
                // the test.
                ASSERT_NE(p, nullptr);
                ExFreePoolWithTag(p, kTestTag);
            }
        });
    }
    // The report has to wait for the joins, or blocks still in use by a running thread would look
    // like leaks.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(plat::PoolLeakReport(snapshot), "");
}

TEST(Pool, MemoryHelpers) {
    UCHAR a[8];
    RtlFillMemory(a, sizeof(a), 0x5A);
    EXPECT_EQ(a[7], 0x5A);
    RtlZeroMemory(a + 2, 3);
    const UCHAR expected[8] = {0x5A, 0x5A, 0, 0, 0, 0x5A, 0x5A, 0x5A};
    EXPECT_EQ(RtlCompareMemory(a, expected, 8), 8u);
    EXPECT_TRUE(RtlEqualMemory(a, expected, 8));
    UCHAR b[8] = {};
    RtlCopyMemory(b, a, 8);
    b[4] = 1;
    // The result is the number of equal leading bytes, not an ordering as with memcmp: indexes 0
    // to 3 match and index 4 differs, giving 4.
    EXPECT_EQ(RtlCompareMemory(a, b, 8), 4u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
    // Overlapping move.
    UCHAR c[6] = {1, 2, 3, 4, 5, 6};
    // Source and destination share four bytes. A plain front-to-back byte copy would spread the
    // first 1 over the whole array.
    RtlMoveMemory(c + 1, c, 5);
    const UCHAR moved[6] = {1, 1, 2, 3, 4, 5};
    EXPECT_EQ(RtlCompareMemory(c, moved, 6), 6u);
}

// ---- lookaside lists -----------------------------------------------------------------------

int g_customAllocations = 0;
int g_customFrees = 0;
// Counts the call before allocating, so a refused allocation is counted too. Passing the tag on is
// what lets failure rules for the list's tag take effect here.
PVOID CustomAllocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
    ++g_customAllocations;
    return ExAllocatePoolWithTag(type, size, tag);
}
// The callback receives just the pointer, so it uses the untagged free, which accepts a block of
// whatever tag.
VOID CustomFree(PVOID p) {
    ++g_customFrees;
    ExFreePool(p);
}

TEST(Lookaside, ReusesFreedEntriesUpToItsDepth) {
    const plat::PoolSnapshot snapshot = plat::TakePoolSnapshot();
    NPAGED_LOOKASIDE_LIST list;
    // The last argument is the depth: at most two freed entries are kept for reuse.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 48, kTestTag, 2);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    PVOID c = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_TRUE(a && b && c);
    // The list starts empty, so the three allocations all fell through to the pool.
    EXPECT_EQ(plat::PoolLeaksSince(snapshot).at(0).blocks, 3u);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    ExFreeToNPagedLookasideList(&list, c);  // beyond the depth: back to the pool
    EXPECT_EQ(list.L.CurrentDepth, 2);
    EXPECT_EQ(list.L.FreeMisses, 1u);
    // Entries resting on the list are still pool blocks, so two remain counted although the caller
    // has freed all three.
    EXPECT_EQ(plat::PoolLeaksSince(snapshot).at(0).blocks, 2u);
    // The most recently freed entry comes back first, without a pool allocation.
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), b);
    EXPECT_EQ(list.L.AllocateMisses, 3u);
    // The entry must go back before the delete, which returns to the pool what is on the list and
    // cannot reach an entry the caller still holds.
    ExFreeToNPagedLookasideList(&list, b);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(plat::PoolLeakReport(snapshot), "");
}

TEST(Lookaside, UsesTheCallersAllocatorAndSeesInjectedFailures) {
    plat::ScopedPoolFailures clear;
    g_customAllocations = g_customFrees = 0;
    PAGED_LOOKASIDE_LIST list;
    ExInitializePagedLookasideList(&list, CustomAllocate, CustomFree, 0, 4, kTestTag, 0);
    // A free entry stores the list link in its own memory, so the requested 4 bytes are raised to
    // at least the size of that link.
    EXPECT_GE(list.L.Size, sizeof(SINGLE_LIST_ENTRY));
    plat::FailNthPoolAllocation(kTestTag, 1);
    EXPECT_EQ(ExAllocateFromPagedLookasideList(&list), nullptr);
    PVOID p = ExAllocateFromPagedLookasideList(&list);
    ASSERT_NE(p, nullptr);
    // One call was refused by the rule and one was served; both went through CustomAllocate.
    EXPECT_EQ(g_customAllocations, 2);
    ExFreeToPagedLookasideList(&list, p);
    // A depth argument of 0 does not switch caching off: the entry stays on the list and
    // CustomFree runs when the list is deleted.
    EXPECT_EQ(g_customFrees, 0);
    ExDeletePagedLookasideList(&list);
    EXPECT_EQ(g_customFrees, 1);
}

TEST(Lookaside, NonPagedListWorksAtDispatchLevel) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 16, kTestTag, 0);
    {
        // The scope ends before the delete, so just the allocate and the free run at
        // DISPATCH_LEVEL.
        plat::ScopedIrql dpc(DISPATCH_LEVEL);
        PVOID p = ExAllocateFromNPagedLookasideList(&list);
        ASSERT_NE(p, nullptr);
        ExFreeToNPagedLookasideList(&list, p);
    }
    ExDeleteNPagedLookasideList(&list);
}

// ---- rules the real kernel enforces ---------------------------------------------------------

TEST(PoolDeathTest, PagedAllocationAtDispatchLevelBugchecks) {
    // The raised IRQL exists in the child process alone, so later tests start at their normal
    // level. The text is matched against what the child writes to stderr.
    EXPECT_DEATH(
        {
            plat::ScopedIrql dpc(DISPATCH_LEVEL);
            ExAllocatePoolWithTag(PagedPool, 16, kTestTag);
        },
        "BUGCHECK: IRQL_NOT_LESS_OR_EQUAL: paged pool allocation at IRQL 2");
}

TEST(PoolDeathTest, PagedFreeAtDispatchLevelBugchecks) {
    PVOID p = ExAllocatePoolWithTag(PagedPool, 16, kTestTag);
    EXPECT_DEATH(
        {
            plat::ScopedIrql dpc(DISPATCH_LEVEL);
            ExFreePoolWithTag(p, kTestTag);
        },
        "paged pool free at IRQL 2");
    // The bugcheck ended the child; the parent's block was not freed by it.
    ExFreePoolWithTag(p, kTestTag);
}

TEST(PoolDeathTest, PagedLookasideAtDispatchLevelBugchecks) {
    // The expected text names the list call, not the paged pool allocation, so the list has to
    // check the level itself.
    EXPECT_DEATH(
        {
            PAGED_LOOKASIDE_LIST list;
            ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, 16, kTestTag, 0);
            plat::ScopedIrql dpc(DISPATCH_LEVEL);
            ExAllocateFromPagedLookasideList(&list);
        },
        "ExAllocateFromPagedLookasideList at IRQL 2");
}

// Non-paged pool may be used up to and including DISPATCH_LEVEL; HIGH_LEVEL lies above it.
TEST(PoolDeathTest, NonPagedAllocationAboveDispatchBugchecks) {
    EXPECT_DEATH(
        {
            plat::ScopedIrql high(HIGH_LEVEL);
            ExAllocatePoolWithTag(NonPagedPool, 16, kTestTag);
        },
        "non-paged pool allocation at IRQL 15");
}

TEST(PoolDeathTest, FreeingWithTheWrongTagOrTwiceBugchecks) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, kTestTag);
    EXPECT_DEATH(ExFreePoolWithTag(p, kOtherTag), "block tagged 'Tst1' with tag 'Tst2'");
    EXPECT_DEATH(ExFreePool(nullptr), "BAD_POOL_CALLER: ExFreePool of a null pointer");
    // Both frees happen inside the statement, because a free made in the child would not change
    // the parent's pool.
    EXPECT_DEATH(
        {
            PVOID q = ExAllocatePoolWithTag(NonPagedPool, 16, kTestTag);
            ExFreePool(q);
            ExFreePool(q);
        },
        "BAD_POOL_CALLER: ExFreePool of block .* that was already freed");
    ExFreePoolWithTag(p, kTestTag);
}

// A freed block's memory is not handed to the next owner at once, so freeing the first pointer
// again is still recognised, however much was allocated and freed in between.
TEST(PoolDeathTest, ASecondFreeIsRecognisedAfterTheMemoryCouldHaveANewOwner) {
    const struct {
        const char* what;
        int between;  // blocks allocated and freed between the two frees
    } kCases[] = {{"at once", 0}, {"after one more block", 1}, {"after many blocks", 4000}};
    for (const auto& c : kCases) {
        // If the memory were handed out again, the second free would hit a live block with a
        // matching tag and look legal. The abort ends the child without the expected text, so that
        // outcome fails the test.
        EXPECT_DEATH(
            {
                PVOID first = ExAllocatePoolWithTag(NonPagedPool, 64, kTestTag);
                ExFreePoolWithTag(first, kTestTag);
                PVOID owner = ExAllocatePoolWithTag(NonPagedPool, 64, kTestTag);
                for (int i = 0; i < c.between; ++i)
                    ExFreePool(ExAllocatePoolWithTag(PagedPool, 64, kOtherTag));
                if (owner == first)
                    abort();  // the new owner was handed the freed block
                ExFreePoolWithTag(first, kTestTag);
            },
            "that was already freed")
            << c.what;
    }
}

TEST(PoolDeathTest, FreeingWhatThePoolDidNotHandOutBugchecks) {
    static char notPool[64];
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 64, kTestTag);
    // The pointer inside a block is offset by 16 and so keeps the alignment of a real block; the
    // pool must know the addresses it gave out to refuse it.
    const struct {
        const char* what;
        PVOID pointer;
    } kCases[] = {
        {"static memory", notPool},
        {"inside a block", static_cast<char*>(block) + 16},
        {"host heap memory", std::malloc(64)},
    };
    for (const auto& c : kCases)
        EXPECT_DEATH(ExFreePool(c.pointer),
                     "BAD_POOL_HEADER: ExFreePool of .*, which is not a pool block")
            << c.what;
    // Index 2 must remain the malloc entry; that memory belongs to the host heap and goes back
    // there.
    std::free(kCases[2].pointer);
    ExFreePoolWithTag(block, kTestTag);
}

// A write into a block after its free is found when the block leaves the quarantine.
TEST(PoolDeathTest, AWriteAfterTheFreeIsFound) {
    // Offset 40 lies within the 48 bytes of the block. Draining the quarantine forces the check
    // now, without waiting for later frees to push the block out.
    EXPECT_DEATH(
        {
            auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 48, kTestTag));
            ExFreePoolWithTag(block, kTestTag);
            WriteAfterFree(block + 40);
            plat::DrainPoolQuarantine();
        },
        // The sanitizer build stops at the write itself.
        "block .* \\(tag 'Tst1', 48 bytes\\) was written at offset 40 after it was "
        "freed|use-after-poison");
}

}  // namespace
