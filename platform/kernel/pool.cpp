#include "platform/kernel/pool.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TOLVAN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TOLVAN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TOLVAN_POISON(p, n) ((void)(p), (void)(n))
#define TOLVAN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr UCHAR kFreshFill = 0xCD;
constexpr UCHAR kFreedFill = 0xDF;

// Freed blocks are not given back to the host at once but kept, filled and (in the sanitizer
// build) poisoned, until these limits push the oldest out: while a block waits here its address
// cannot be handed to a new owner, so a second free of it is always recognised as one, and a
// write into it after the free shows in its fill when it leaves.
constexpr SIZE_T kQuarantineBytes = SIZE_T(16) << 20;
constexpr SIZE_T kQuarantineBlocks = 16384;

// What the pool knows of a block it handed out. The record lives beside the block, not in a
// header in front of it: a check that reads memory its owner has already given back proves
// nothing, and an optimising compiler may drop a mark stored just before the memory is freed.
struct BlockRecord {
    ULONG tag;
    bool paged;
    bool freed;  // waiting in the quarantine
    SIZE_T size;
};

// Blocks are keyed by their inverted address, so the table does not count as a reference to a
// block for the sanitizer build's leak checker: a block the driver loses is still reported.
uintptr_t KeyOf(const void* block) {
    return ~reinterpret_cast<uintptr_t>(block);
}

struct QuarantinedBlock {
    void* block;
    SIZE_T bytes;  // as filled (the request, at least one)
};

struct FailureRule {
    ULONG remaining = 0;  // allocations to go until the failing one; 0 with all = every one
    bool all = false;
};

struct PoolState {
    std::mutex lock;
    std::unordered_map<uintptr_t, BlockRecord> blocks;
    std::deque<QuarantinedBlock> quarantine;
    SIZE_T quarantineBytes = 0;
    std::unordered_map<ULONG, plat::PoolTagUsage> tags;
    std::unordered_map<ULONG, FailureRule> rules;
    SIZE_T liveBlocks = 0;
    SIZE_T liveBytes = 0;
    // Records to go until the one the host is made to refuse memory for (0: none); tests.
    ULONG bookkeepingFailsIn = 0;
};

PoolState& State() {
    // Never destroyed: pool blocks may be freed by static destructors of other units.
    static PoolState* state = new PoolState;
    return *state;
}

// Called before each record the pool's bookkeeping makes: the host's refusal of memory for it, as
// a test may ask for, comes from here as a real one would.
void BeforeRecordLocked(PoolState& state) {
    if (state.bookkeepingFailsIn != 0 && --state.bookkeepingFailsIn == 0)
        throw std::bad_alloc();
}

// Counts a refused allocation, when the host has memory even for that count.
void CountFailureLocked(PoolState& state, ULONG tag) {
    try {
        BeforeRecordLocked(state);
        state.tags[tag].failures += 1;
    } catch (const std::bad_alloc&) {
    }
}

bool IsPaged(POOL_TYPE type) {
    return (static_cast<int>(type) & 1) != 0;
}

// Decides under the lock whether this allocation is one a rule makes fail.
bool ConsumeRule(std::unordered_map<ULONG, FailureRule>& rules, ULONG key) {
    auto it = rules.find(key);
    if (it == rules.end())
        return false;
    if (it->second.all)
        return true;
    if (--it->second.remaining == 0) {
        rules.erase(it);
        return true;
    }
    return false;
}

// Every block has at least one byte, so that each has an address of its own and a fill to check.
SIZE_T FilledBytes(SIZE_T size) {
    return size ? size : 1;
}

// Gives a quarantined block back to the host after checking that nobody wrote into it since its
// free. Called with the pool lock held.
void ReleaseQuarantinedLocked(PoolState& state, const QuarantinedBlock& q) {
    auto* bytes = static_cast<const UCHAR*>(q.block);
    TOLVAN_UNPOISON(q.block, q.bytes);
    for (SIZE_T i = 0; i < q.bytes; ++i) {
        if (bytes[i] != kFreedFill) {
            const BlockRecord& record = state.blocks.at(KeyOf(q.block));
            plat::BugCheck(
                "SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION: block %p (tag '%s', %zu bytes) was "
                "written at offset %zu after it was freed",
                q.block, plat::PoolTagText(record.tag).c_str(), record.size, i);
        }
    }
    state.blocks.erase(KeyOf(q.block));
    state.quarantineBytes -= q.bytes;
    std::free(q.block);
}

void TrimQuarantineLocked(PoolState& state, SIZE_T keepBytes, SIZE_T keepBlocks) {
    while (!state.quarantine.empty() &&
           (state.quarantineBytes > keepBytes || state.quarantine.size() > keepBlocks)) {
        const QuarantinedBlock oldest = state.quarantine.front();
        state.quarantine.pop_front();
        ReleaseQuarantinedLocked(state, oldest);
    }
}

VOID FreeBlock(PVOID p, const ULONG* expectedTag, const char* caller) {
    if (!p)
        plat::BugCheck("BAD_POOL_CALLER: %s of a null pointer", caller);
    PoolState& state = State();
    std::unique_lock guard(state.lock);
    auto it = state.blocks.find(KeyOf(p));
    if (it == state.blocks.end())
        plat::BugCheck("BAD_POOL_HEADER: %s of %p, which is not a pool block", caller, p);
    BlockRecord& record = it->second;
    if (record.freed)
        plat::BugCheck("BAD_POOL_CALLER: %s of block %p that was already freed", caller, p);
    plat::CheckIrqlAtMost(record.paged ? APC_LEVEL : DISPATCH_LEVEL,
                          record.paged ? "paged pool free" : "non-paged pool free");
    if (expectedTag && *expectedTag != record.tag)
        plat::BugCheck("BAD_POOL_CALLER: %s of a block tagged '%s' with tag '%s'", caller,
                       plat::PoolTagText(record.tag).c_str(),
                       plat::PoolTagText(*expectedTag).c_str());
    record.freed = true;
    plat::PoolTagUsage& usage = state.tags[record.tag];
    usage.blocks -= 1;
    usage.bytes -= record.size;
    state.liveBlocks -= 1;
    state.liveBytes -= record.size;
    const SIZE_T filled = FilledBytes(record.size);
    // The block is the pool's again: no other free can pass the mark above, so it is filled
    // outside the lock.
    guard.unlock();
    std::memset(p, kFreedFill, filled);
    TOLVAN_POISON(p, filled);
    guard.lock();
    try {
        BeforeRecordLocked(state);
        state.quarantine.push_back({p, filled});
    } catch (const std::bad_alloc&) {
        // No memory to keep it waiting: the block goes back to the host now, unchecked.
        TOLVAN_UNPOISON(p, filled);
        state.blocks.erase(KeyOf(p));
        std::free(p);
        return;
    }
    state.quarantineBytes += filled;
    TrimQuarantineLocked(state, kQuarantineBytes, kQuarantineBlocks);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    const bool paged = IsPaged(PoolType);
    plat::CheckIrqlAtMost(paged ? APC_LEVEL : DISPATCH_LEVEL,
                          paged ? "paged pool allocation" : "non-paged pool allocation");
    PoolState& state = State();
    {
        std::lock_guard guard(state.lock);
        bool fail = false;
        if (!state.rules.empty()) {
            // Both rules count this allocation, even when the first already fails it.
            fail = ConsumeRule(state.rules, Tag);
            if (Tag != plat::kAnyPoolTag)
                fail = ConsumeRule(state.rules, plat::kAnyPoolTag) || fail;
        }
        if (fail || NumberOfBytes > SIZE_MAX / 2) {
            CountFailureLocked(state, Tag);
            return nullptr;
        }
    }
    const SIZE_T filled = FilledBytes(NumberOfBytes);
    void* block = std::aligned_alloc(16, (filled + 15) & ~SIZE_T(15));
    {
        std::lock_guard guard(state.lock);
        if (!block) {
            CountFailureLocked(state, Tag);
            return nullptr;
        }
        // The records take memory of the host too: when it has none for them, the allocation
        // fails as any other refused one does, and the caller gets NULL rather than an exception.
        plat::PoolTagUsage* counted = nullptr;
        try {
            BeforeRecordLocked(state);
            counted = &state.tags[Tag];
            BeforeRecordLocked(state);
            state.blocks.emplace(KeyOf(block), BlockRecord{Tag, paged, false, NumberOfBytes});
        } catch (const std::bad_alloc&) {
            std::free(block);
            if (counted)
                counted->failures += 1;
            return nullptr;
        }
        plat::PoolTagUsage& usage = *counted;
        usage.blocks += 1;
        usage.bytes += NumberOfBytes;
        usage.allocations += 1;
        state.liveBlocks += 1;
        state.liveBytes += NumberOfBytes;
    }
    std::memset(block, kFreshFill, filled);
    return block;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, POOL_TAG_NONE);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    FreeBlock(P, &Tag, "ExFreePoolWithTag");
}

VOID ExFreePool(PVOID P) {
    FreeBlock(P, nullptr, "ExFreePool");
}

// ---- lookaside lists -------------------------------------------------------------------------

namespace {

constexpr USHORT kDefaultLookasideDepth = 64;

class LookasideLock {
public:
    explicit LookasideLock(GENERAL_LOOKASIDE& list) : list_(list) {
        while (__atomic_exchange_n(&list_.Lock, 1, __ATOMIC_ACQUIRE) != 0) {
        }
    }
    ~LookasideLock() { __atomic_store_n(&list_.Lock, 0, __ATOMIC_RELEASE); }
    LookasideLock(const LookasideLock&) = delete;
    LookasideLock& operator=(const LookasideLock&) = delete;

private:
    GENERAL_LOOKASIDE& list_;
};

void InitializeLookaside(GENERAL_LOOKASIDE& list, POOL_TYPE type, PALLOCATE_FUNCTION allocate,
                         PFREE_FUNCTION free, SIZE_T size, ULONG tag, USHORT depth,
                         const char* what) {
    plat::CheckIrqlAtMost(DISPATCH_LEVEL, what);
    // Cached blocks hold the list link in their first bytes.
    if (size < sizeof(SINGLE_LIST_ENTRY))
        size = sizeof(SINGLE_LIST_ENTRY);
    if (size > 0xFFFFFFFFu)
        plat::BugCheck("%s: entry size %zu is too large", what, size);
    list.ListHead.Next = nullptr;
    list.Depth = depth ? depth : kDefaultLookasideDepth;
    list.CurrentDepth = 0;
    list.TotalAllocates = list.AllocateMisses = list.TotalFrees = list.FreeMisses = 0;
    list.Type = type;
    list.Tag = tag;
    list.Size = static_cast<ULONG>(size);
    list.Allocate = allocate ? allocate : ExAllocatePoolWithTag;
    list.Free = free ? free : ExFreePool;
    list.Lock = 0;
    list.Initialized = 1;
}

void CheckInitialized(const GENERAL_LOOKASIDE& list, const char* what) {
    if (list.Initialized != 1)
        plat::BugCheck("%s on a lookaside list that is not initialized", what);
}

PVOID AllocateFromLookaside(GENERAL_LOOKASIDE& list, const char* what) {
    CheckInitialized(list, what);
    plat::CheckIrqlAtMost(IsPaged(list.Type) ? APC_LEVEL : DISPATCH_LEVEL, what);
    {
        LookasideLock guard(list);
        list.TotalAllocates += 1;
        if (SINGLE_LIST_ENTRY* entry = list.ListHead.Next) {
            list.ListHead.Next = entry->Next;
            list.CurrentDepth -= 1;
            return entry;
        }
        list.AllocateMisses += 1;
    }
    return list.Allocate(list.Type, list.Size, list.Tag);
}

void FreeToLookaside(GENERAL_LOOKASIDE& list, PVOID entry, const char* what) {
    CheckInitialized(list, what);
    plat::CheckIrqlAtMost(IsPaged(list.Type) ? APC_LEVEL : DISPATCH_LEVEL, what);
    if (!entry)
        plat::BugCheck("BAD_POOL_CALLER: %s of a null entry", what);
    {
        LookasideLock guard(list);
        list.TotalFrees += 1;
        if (list.CurrentDepth < list.Depth) {
            auto* link = static_cast<SINGLE_LIST_ENTRY*>(entry);
            link->Next = list.ListHead.Next;
            list.ListHead.Next = link;
            list.CurrentDepth += 1;
            return;
        }
        list.FreeMisses += 1;
    }
    list.Free(entry);
}

void DeleteLookaside(GENERAL_LOOKASIDE& list, const char* what) {
    CheckInitialized(list, what);
    plat::CheckIrqlAtMost(IsPaged(list.Type) ? APC_LEVEL : DISPATCH_LEVEL, what);
    SINGLE_LIST_ENTRY* entry;
    {
        LookasideLock guard(list);
        entry = list.ListHead.Next;
        list.ListHead.Next = nullptr;
        list.CurrentDepth = 0;
        list.Initialized = 0;
    }
    while (entry) {
        SINGLE_LIST_ENTRY* next = entry->Next;
        list.Free(entry);
        entry = next;
    }
}

}  // namespace

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                     USHORT Depth) {
    InitializeLookaside(Lookaside->L, NonPagedPool, Allocate, Free, Size, Tag, Depth,
                        "ExInitializeNPagedLookasideList");
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    return AllocateFromLookaside(Lookaside->L, "ExAllocateFromNPagedLookasideList");
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    FreeToLookaside(Lookaside->L, Entry, "ExFreeToNPagedLookasideList");
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    DeleteLookaside(Lookaside->L, "ExDeleteNPagedLookasideList");
}

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                    PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                    USHORT Depth) {
    InitializeLookaside(Lookaside->L, PagedPool, Allocate, Free, Size, Tag, Depth,
                        "ExInitializePagedLookasideList");
}

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    return AllocateFromLookaside(Lookaside->L, "ExAllocateFromPagedLookasideList");
}

VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    FreeToLookaside(Lookaside->L, Entry, "ExFreeToPagedLookasideList");
}

VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    DeleteLookaside(Lookaside->L, "ExDeletePagedLookasideList");
}

// ---- memory helpers --------------------------------------------------------------------------

VOID RtlZeroMemory(PVOID Destination, SIZE_T Length) {
    if (Length)
        std::memset(Destination, 0, Length);
}

VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill) {
    if (Length)
        std::memset(Destination, Fill, Length);
}

VOID RtlCopyMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
    if (Length)
        std::memcpy(Destination, Source, Length);
}

VOID RtlMoveMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
    if (Length)
        std::memmove(Destination, Source, Length);
}

SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    const auto* a = static_cast<const UCHAR*>(Source1);
    const auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i])
        ++i;
    return i;
}

// ---- accounting and failure injection --------------------------------------------------------

namespace plat {

std::string PoolTagText(ULONG tag) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(tag >> (8 * i));
        text[i] = c == 0 ? ' ' : (c >= 0x20 && c < 0x7F ? char(c) : '.');
    }
    return text;
}

PoolTagUsage QueryPoolTag(ULONG tag) {
    PoolState& state = State();
    std::lock_guard guard(state.lock);
    auto it = state.tags.find(tag);
    return it == state.tags.end() ? PoolTagUsage{} : it->second;
}

SIZE_T PoolBlocksOutstanding() {
    PoolState& state = State();
    std::lock_guard guard(state.lock);
    return state.liveBlocks;
}

SIZE_T PoolBytesOutstanding() {
    PoolState& state = State();
    std::lock_guard guard(state.lock);
    return state.liveBytes;
}

void DrainPoolQuarantine() {
    PoolState& state = State();
    std::lock_guard guard(state.lock);
    TrimQuarantineLocked(state, 0, 0);
}

PoolBlockState QueryPoolBlock(const void* block) {
    PoolState& state = State();
    std::lock_guard guard(state.lock);
    auto it = state.blocks.find(KeyOf(block));
    if (it == state.blocks.end())
        return PoolBlockState::Unknown;
    return it->second.freed ? PoolBlockState::Freed : PoolBlockState::Live;
}

PoolSnapshot TakePoolSnapshot() {
    PoolState& state = State();
    std::lock_guard guard(state.lock);
    PoolSnapshot snapshot;
    for (const auto& [tag, usage] : state.tags)
        snapshot.tags.emplace(tag, usage);
    return snapshot;
}

std::vector<PoolLeak> PoolLeaksSince(const PoolSnapshot& before) {
    const PoolSnapshot now = TakePoolSnapshot();
    std::vector<PoolLeak> leaks;
    for (const auto& [tag, usage] : now.tags) {
        SIZE_T blocksBefore = 0, bytesBefore = 0;
        if (auto it = before.tags.find(tag); it != before.tags.end()) {
            blocksBefore = it->second.blocks;
            bytesBefore = it->second.bytes;
        }
        if (usage.blocks > blocksBefore || usage.bytes > bytesBefore) {
            PoolLeak leak;
            leak.tag = tag;
            leak.blocks = usage.blocks > blocksBefore ? usage.blocks - blocksBefore : 0;
            leak.bytes = usage.bytes > bytesBefore ? usage.bytes - bytesBefore : 0;
            leaks.push_back(leak);
        }
    }
    return leaks;
}

std::string PoolLeakReport(const PoolSnapshot& before) {
    std::string report;
    for (const PoolLeak& leak : PoolLeaksSince(before)) {
        report += "pool leak: tag '" + PoolTagText(leak.tag) + "' " + std::to_string(leak.blocks) +
                  (leak.blocks == 1 ? " block, " : " blocks, ") + std::to_string(leak.bytes) +
                  " bytes\n";
    }
    return report;
}

void FailNthPoolAllocation(ULONG tag, ULONG nth) {
    PoolState& state = State();
    std::lock_guard guard(state.lock);
    if (nth == 0) {
        state.rules.erase(tag);
        return;
    }
    state.rules[tag] = FailureRule{nth, false};
}

void FailAllPoolAllocations(ULONG tag) {
    PoolState& state = State();
    std::lock_guard guard(state.lock);
    state.rules[tag] = FailureRule{0, true};
}

void FailNthPoolRecord(ULONG nth) {
    PoolState& state = State();
    std::lock_guard guard(state.lock);
    state.bookkeepingFailsIn = nth;
}

void ClearPoolFailures() {
    PoolState& state = State();
    std::lock_guard guard(state.lock);
    state.rules.clear();
    state.bookkeepingFailsIn = 0;
}

}  // namespace plat
