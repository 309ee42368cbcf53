// Pool memory: tagged allocations from paged and non-paged pool, lookaside lists and the Rtl memory
// helpers. The pool keeps a record of every block (tag, pool type, size) beside it, so the layer
// keeps per-tag counts, can report what a test or a driver unload leaked, and can make chosen
// allocations fail so out-of-memory paths get exercised.
//
// Rules kept from the real kernel (breaking them stops the program with a bugcheck):
// - paged pool is allocated and freed at APC_LEVEL or below, non-paged pool at DISPATCH_LEVEL or
//   below;
// - a block is freed once, with the tag it was allocated under (ExFreePoolWithTag) or any tag
//   (ExFreePool); freeing a null pointer or a pointer the pool did not hand out is an error.
// As with the kernel's special pool, these hold in every build: a freed block waits in a
// quarantine, filled with a pattern, before its memory goes back to the host, so a second free
// is recognised even where the memory would already have had a new owner, and a write into the
// block after its free is found (a bugcheck) when it leaves the quarantine. The sanitizer build
// also poisons the waiting block, so it stops at the faulty access itself.
// New blocks are filled with a non-zero pattern: code that needs zeroed memory zeroes it itself.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/kernel/irql.h"

// The tag that ExAllocatePool uses ("None" read as bytes in memory order).
#define POOL_TAG_NONE ((ULONG)0x656E6F4E)

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);

// Lookaside lists: a small cache of fixed-size blocks in front of the pool.
using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
using PFREE_FUNCTION = VOID (*)(PVOID Buffer);

typedef struct _GENERAL_LOOKASIDE {
    SINGLE_LIST_ENTRY ListHead;  // cached free blocks
    USHORT Depth;                // the most blocks kept in the cache
    USHORT CurrentDepth;         // blocks in the cache now
    ULONG TotalAllocates;
    ULONG AllocateMisses;  // allocations that went to the pool
    ULONG TotalFrees;
    ULONG FreeMisses;  // frees that went to the pool
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    volatile LONG Lock;  // a spin lock: the list is used at DISPATCH_LEVEL
    ULONG Initialized;
} GENERAL_LOOKASIDE, *PGENERAL_LOOKASIDE;

typedef struct _NPAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

typedef struct _PAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
} PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;

// Allocate and Free may be null (then the pool is used); Flags is ignored; Depth 0 picks a default.
VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                     USHORT Depth);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                    PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                    USHORT Depth);
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);

// Memory helpers (functions here, macros on the real platform; same arguments).
VOID RtlZeroMemory(PVOID Destination, SIZE_T Length);
VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill);
VOID RtlCopyMemory(PVOID Destination, const VOID* Source, SIZE_T Length);
VOID RtlMoveMemory(PVOID Destination, const VOID* Source, SIZE_T Length);
// The number of leading bytes that match.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
#define RtlEqualMemory(a, b, n) (RtlCompareMemory((a), (b), (n)) == (SIZE_T)(n))

// A zero-filled block: ExAllocatePoolWithTag and RtlZeroMemory in one; null when the pool refuses.
inline PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    PVOID block = ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag);
    if (block)
        RtlZeroMemory(block, NumberOfBytes);
    return block;
}

namespace plat {

// A tag from its text, in memory order: PoolTag("Lis") == 0x0073694C, PoolTag("Topo").
template <size_t N>
constexpr ULONG PoolTag(const char (&text)[N]) {
    static_assert(N >= 1 && N <= 5, "a pool tag has at most four characters");
    ULONG tag = 0;
    for (size_t i = 0; i + 1 < N; ++i)
        tag |= ULONG(UCHAR(text[i])) << (8 * i);
    return tag;
}

// The tag as four characters: zero bytes as spaces, other unprintable bytes as '.'.
std::string PoolTagText(ULONG tag);

// What the pool holds under one tag.
struct PoolTagUsage {
    SIZE_T blocks = 0;          // blocks outstanding
    SIZE_T bytes = 0;           // bytes outstanding (as requested)
    ULONGLONG allocations = 0;  // successful allocations ever
    ULONGLONG failures = 0;     // allocations that failed (injected)
};

// Usage of one tag now (zeros for a tag never used).
PoolTagUsage QueryPoolTag(ULONG tag);
// Blocks and bytes outstanding over all tags.
SIZE_T PoolBlocksOutstanding();
SIZE_T PoolBytesOutstanding();
// Gives every freed block waiting in the quarantine back to the host now, each checked for
// writes after its free.
void DrainPoolQuarantine();
// Whether a pointer is a block the pool handed out and still owns: live, freed and waiting in the
// quarantine, or neither (also once a freed block has left the quarantine). Lets layers built on
// pool blocks tell a stale pointer from a foreign one without reading freed memory.
enum class PoolBlockState { Live, Freed, Unknown };
PoolBlockState QueryPoolBlock(const void* block);

// Outstanding usage by tag at one moment; compare a later moment with it to find leaks.
struct PoolSnapshot {
    std::map<ULONG, PoolTagUsage> tags;
};
PoolSnapshot TakePoolSnapshot();

// A tag that holds more blocks or bytes than it did in the snapshot.
struct PoolLeak {
    ULONG tag = 0;
    SIZE_T blocks = 0;  // blocks more than at the snapshot
    SIZE_T bytes = 0;   // bytes more than at the snapshot
};
std::vector<PoolLeak> PoolLeaksSince(const PoolSnapshot& before);
// The leak report: empty when nothing leaked, else one line per tag, e.g.
// "pool leak: tag 'Lis ' 2 blocks, 48 bytes".
std::string PoolLeakReport(const PoolSnapshot& before);

// Failure injection. Counting starts when the rule is set: the nth allocation of the tag from then
// on fails (n = 1 is the next one), once; "all" makes every allocation of the tag fail until the
// rule is cleared. kAnyPoolTag counts allocations of every tag. One rule per tag; setting a rule
// replaces the tag's earlier one, and n = 0 removes it.
inline constexpr ULONG kAnyPoolTag = 0;
void FailNthPoolAllocation(ULONG tag, ULONG nth);
void FailAllPoolAllocations(ULONG tag);
// The host refuses memory for the nth record the pool's own bookkeeping makes from now on (a
// block's record, a tag's count, a freed block's place in the quarantine), once; 0 removes the
// rule. An allocation whose records cannot be made fails as a refused one does.
void FailNthPoolRecord(ULONG nth);
// Removes every rule, of tags and of records.
void ClearPoolFailures();

// Clears the injection rules when a test scope ends.
class ScopedPoolFailures {
public:
    ScopedPoolFailures() = default;
    ~ScopedPoolFailures() { ClearPoolFailures(); }
    ScopedPoolFailures(const ScopedPoolFailures&) = delete;
    ScopedPoolFailures& operator=(const ScopedPoolFailures&) = delete;
};

}  // namespace plat
