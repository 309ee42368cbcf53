#include "platform/kernel/mdl.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kMdlTag = plat::PoolTag("Mdl ");
// Room of the shared-memory file: sparse, so only pages in use cost memory.
constexpr SIZE_T kArenaBytes = SIZE_T(1) << 30;

struct UserMapping {
    PEPROCESS process;
    SIZE_T length;
    int fd;  // the file it maps: a section's, or the arena's
};

// Pages that MmAllocatePagesForMdl(Ex) handed out: a shared-memory file of their own, so that a
// client can be given that file and reach those pages and nothing else.
struct Section {
    int fd;
    SIZE_T bytes;
};

// The shared-memory file and its kernel view; free page runs by offset.
struct Arena {
    std::mutex lock;
    int fd = -1;
    UCHAR* base = nullptr;
    std::map<SIZE_T, SIZE_T> freeRuns;  // offset -> bytes
    // One record per run handed out, taken when it is handed out, for the free run it becomes
    // again: a free then never needs memory, which it may not get when the process has none.
    std::multimap<SIZE_T, SIZE_T> spareRuns;
    std::map<ULONG_PTR, UserMapping> userMappings;
    std::map<ULONG_PTR, Section> sections;  // by kernel address

    // The section that holds [address, address + bytes), or null.
    const Section* SectionOf(const VOID* address, SIZE_T bytes, SIZE_T* offset) const {
        const auto a = reinterpret_cast<ULONG_PTR>(address);
        auto it = sections.upper_bound(a);
        if (it == sections.begin())
            return nullptr;
        --it;
        if (a - it->first > it->second.bytes || bytes > it->second.bytes - (a - it->first))
            return nullptr;
        *offset = a - it->first;
        return &it->second;
    }

    bool Ready() {
        if (base != nullptr)
            return true;
        fd = memfd_create("tolvan-kernel-pages", MFD_CLOEXEC);
        if (fd < 0)
            return false;
        if (ftruncate(fd, static_cast<off_t>(kArenaBytes)) != 0) {
            close(fd);
            fd = -1;
            return false;
        }
        void* view = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            close(fd);
            fd = -1;
            return false;
        }
        base = static_cast<UCHAR*>(view);
        freeRuns[0] = kArenaBytes;
        return true;
    }

    bool Contains(const VOID* address, SIZE_T bytes) const {
        auto a = reinterpret_cast<ULONG_PTR>(address);
        auto b = reinterpret_cast<ULONG_PTR>(base);
        return base != nullptr && a >= b && bytes <= kArenaBytes && a - b <= kArenaBytes - bytes;
    }
};

Arena& TheArena() {
    static Arena* arena = new Arena();  // lives as long as the program: mappings may outlive tests
    return *arena;
}

}  // namespace

namespace plat {

PVOID AllocateSharablePages(SIZE_T bytes) {
    if (bytes == 0)
        return nullptr;
    bytes = ROUND_TO_PAGES(bytes);
    Arena& arena = TheArena();
    std::lock_guard<std::mutex> lock(arena.lock);
    if (!arena.Ready())
        return nullptr;
    for (auto it = arena.freeRuns.begin(); it != arena.freeRuns.end(); ++it) {
        if (it->second < bytes)
            continue;
        SIZE_T offset = it->first;
        SIZE_T rest = it->second - bytes;
        try {
            arena.spareRuns.emplace(offset, 0);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        auto run = arena.freeRuns.extract(it);
        if (rest != 0) {
            run.key() = offset + bytes;
            run.mapped() = rest;
            arena.freeRuns.insert(std::move(run));
        }
        return arena.base + offset;
    }
    return nullptr;
}

VOID FreeSharablePages(PVOID address, SIZE_T bytes) {
    if (address == nullptr)
        return;
    bytes = ROUND_TO_PAGES(bytes);
    Arena& arena = TheArena();
    std::lock_guard<std::mutex> lock(arena.lock);
    if (!arena.Contains(address, bytes) || BYTE_OFFSET(address) != 0) {
        BugCheck("FreeSharablePages: %p is not a page run of the shared memory", address);
    }
    SIZE_T offset = static_cast<SIZE_T>(static_cast<UCHAR*>(address) - arena.base);
    // Give the memory back and let the pages read as zeros when they are handed out again.
    fallocate(arena.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
              static_cast<off_t>(bytes));
    auto next = arena.freeRuns.lower_bound(offset);
    if (next != arena.freeRuns.end() && next->first < offset + bytes) {
        BugCheck("FreeSharablePages: pages at %p freed twice", address);
    }
    // The record kept for this run when it was handed out: used if the run stands alone, let go
    // if it joins a neighbour.
    std::multimap<SIZE_T, SIZE_T>::node_type spare;
    if (!arena.spareRuns.empty())
        spare = arena.spareRuns.extract(arena.spareRuns.begin());
    if (next != arena.freeRuns.end() && next->first == offset + bytes) {
        bytes += next->second;
        arena.freeRuns.erase(next);
    }
    auto previous = arena.freeRuns.lower_bound(offset);
    if (previous != arena.freeRuns.begin()) {
        --previous;
        if (previous->first + previous->second > offset) {
            BugCheck("FreeSharablePages: pages at %p freed twice", address);
        }
        if (previous->first + previous->second == offset) {
            previous->second += bytes;
            return;
        }
    }
    if (spare.empty()) {
        arena.freeRuns[offset] = bytes;
        return;
    }
    spare.key() = offset;
    spare.mapped() = bytes;
    arena.freeRuns.insert(std::move(spare));
}

bool IsSharableMemory(const VOID* address, SIZE_T bytes) {
    Arena& arena = TheArena();
    std::lock_guard<std::mutex> lock(arena.lock);
    SIZE_T offset = 0;
    return arena.Contains(address, bytes) || arena.SectionOf(address, bytes, &offset) != nullptr;
}

int DuplicateUserMappingFile(PVOID userAddress) {
    const auto start = reinterpret_cast<ULONG_PTR>(PAGE_ALIGN(userAddress));
    Arena& arena = TheArena();
    std::lock_guard<std::mutex> lock(arena.lock);
    auto it = arena.userMappings.find(start);
    // Only a section's own file is given out: the arena's holds everything else too.
    if (it == arena.userMappings.end() || it->second.process != PsGetCurrentProcess() ||
        it->second.fd == arena.fd)
        return -1;
    return fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
}

SIZE_T OutstandingUserMappings() {
    Arena& arena = TheArena();
    std::lock_guard<std::mutex> lock(arena.lock);
    return arena.userMappings.size();
}

}  // namespace plat

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp) {
    if (Length == 0)
        return nullptr;
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
    if (mdl == nullptr)
        return nullptr;
    std::memset(mdl, 0, sizeof(*mdl));
    mdl->Size = sizeof(MDL);
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    mdl->Process = PsGetCurrentProcess();
    if (Irp != nullptr) {
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            mdl->Next = SecondaryBuffer ? nullptr : Irp->MdlAddress;
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr)
                last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl) {
    if (Mdl->MdlFlags & MDL_PAGES_FROM_MM) {
        plat::BugCheck("IoFreeMdl: descriptor %p still owns its pages (MmFreePagesFromMdl first)",
                       static_cast<void*>(Mdl));
    }
    ExFreePoolWithTag(Mdl, kMdlTag);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->Process = nullptr;
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE, LOCK_OPERATION) {
    plat::CheckIrqlAtMost(DISPATCH_LEVEL, "MmProbeAndLockPages");
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
    PMDL mdl = MemoryDescriptorList;
    if (AccessMode == KernelMode) {
        plat::CheckIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        return mdl->MappedSystemVa;
    }
    plat::CheckIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache (user mode)");
    Arena& arena = TheArena();
    SIZE_T span = ROUND_TO_PAGES(static_cast<SIZE_T>(mdl->ByteOffset) + mdl->ByteCount);
    std::lock_guard<std::mutex> lock(arena.lock);
    SIZE_T offset = 0;
    int fd = arena.fd;
    if (const Section* section = arena.SectionOf(mdl->StartVa, span, &offset)) {
        fd = section->fd;
    } else if (arena.Contains(mdl->StartVa, span)) {
        offset = static_cast<SIZE_T>(static_cast<UCHAR*>(mdl->StartVa) - arena.base);
    } else {
        if (BugCheckOnFailure) {
            plat::BugCheck(
                "MmMapLockedPagesSpecifyCache: pages at %p cannot be mapped into a process",
                mdl->StartVa);
        }
        return nullptr;
    }
    PEPROCESS process = PsGetCurrentProcess();
    int flags = MAP_SHARED;
    if (plat::IsProcess32Bit(process))
        flags |= MAP_32BIT;
    int protection = (Priority & MdlMappingNoWrite) ? PROT_READ : PROT_READ | PROT_WRITE;
    void* view = mmap(nullptr, span, protection, flags, fd, static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        if (BugCheckOnFailure)
            plat::BugCheck("MmMapLockedPagesSpecifyCache: no room in the process");
        return nullptr;
    }
    try {
        arena.userMappings[reinterpret_cast<ULONG_PTR>(view)] = {process, span, fd};
    } catch (const std::bad_alloc&) {
        // No memory to remember the view by: a view that could not be unmapped is not handed out.
        munmap(view, span);
        if (BugCheckOnFailure)
            plat::BugCheck("MmMapLockedPagesSpecifyCache: no memory for the mapping's record");
        return nullptr;
    }
    return static_cast<UCHAR*>(view) + mdl->ByteOffset;
}

PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode) {
    return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, MmCached, nullptr, TRUE,
                                        NormalPagePriority);
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    auto start = reinterpret_cast<ULONG_PTR>(PAGE_ALIGN(BaseAddress));
    Arena& arena = TheArena();
    std::lock_guard<std::mutex> lock(arena.lock);
    auto it = arena.userMappings.find(start);
    if (it == arena.userMappings.end()) {
        // A system mapping: the kernel view stays; only the descriptor forgets it.
        MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        return;
    }
    if (it->second.process != PsGetCurrentProcess()) {
        // The mapping belongs to another address space: undoing it from here would hit whatever
        // the current process has at that address.
        plat::BugCheck("MmUnmapLockedPages: %p was mapped in another process", BaseAddress);
    }
    munmap(reinterpret_cast<void*>(start), it->second.length);
    arena.userMappings.erase(it);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return Mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}

PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS,
                             SIZE_T TotalBytes, MEMORY_CACHING_TYPE, ULONG) {
    plat::CheckIrqlAtMost(APC_LEVEL, "MmAllocatePagesForMdlEx");
    if (TotalBytes == 0 || TotalBytes > 0xFFFFFFFFull)
        return nullptr;
    // Zeroed pages in a file of their own. The file may be handed to a client process, which
    // could shrink it under the system's view (whose next touch of a page past the new end would
    // fault) or grow it: its size is sealed, and so are the seals.
    const SIZE_T bytes = ROUND_TO_PAGES(TotalBytes);
    const int fd = memfd_create("tolvan-shared-pages", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return nullptr;
    const bool sized = ftruncate(fd, static_cast<off_t>(bytes)) == 0 &&
                       fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
    void* pages =
        sized ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (pages == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    PMDL mdl = IoAllocateMdl(pages, static_cast<ULONG>(TotalBytes), FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        munmap(pages, bytes);
        close(fd);
        return nullptr;
    }
    {
        Arena& arena = TheArena();
        std::lock_guard<std::mutex> lock(arena.lock);
        arena.sections[reinterpret_cast<ULONG_PTR>(pages)] = {fd, bytes};
    }
    mdl->MdlFlags |= MDL_PAGES_FROM_MM | MDL_PAGES_LOCKED;
    mdl->Process = nullptr;
    return mdl;
}

PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                           PHYSICAL_ADDRESS SkipBytes, SIZE_T TotalBytes) {
    return MmAllocatePagesForMdlEx(LowAddress, HighAddress, SkipBytes, TotalBytes, MmCached, 0);
}

VOID MmFreePagesFromMdl(PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    if ((mdl->MdlFlags & MDL_PAGES_FROM_MM) == 0) {
        plat::BugCheck("MmFreePagesFromMdl: descriptor %p does not own pages",
                       static_cast<void*>(mdl));
    }
    {
        Arena& arena = TheArena();
        std::lock_guard<std::mutex> lock(arena.lock);
        auto section = arena.sections.find(reinterpret_cast<ULONG_PTR>(mdl->StartVa));
        if (section == arena.sections.end()) {
            plat::BugCheck("MmFreePagesFromMdl: descriptor %p has no pages of its own",
                           static_cast<void*>(mdl));
        }
        // A client's view keeps its pages (its file) until it is undone.
        munmap(mdl->StartVa, section->second.bytes);
        close(section->second.fd);
        arena.sections.erase(section);
    }
    mdl->MdlFlags &= ~(MDL_PAGES_FROM_MM | MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    mdl->ByteCount = 0;
}

PVOID MmAllocateNonCachedMemory(SIZE_T NumberOfBytes) {
    return plat::AllocateSharablePages(NumberOfBytes);
}

VOID MmFreeNonCachedMemory(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    plat::FreeSharablePages(BaseAddress, NumberOfBytes);
}
