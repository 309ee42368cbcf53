// Memory descriptor lists and mappings of kernel memory into a client process.
//
// A client process here shares the address space of the simulated machine, so "mapping into the
// client" makes a second mapping of the same physical pages at another address: the pages live in
// one shared-memory file, the kernel sees them at one address and the client at another, and a
// write through either shows at both. A 32-bit client gets its mapping below 4 GiB, where its
// 4-byte pointers can reach it.
//
// Only page memory can be mapped a second time: pages from MmAllocatePagesForMdl(Ex) or
// MmAllocateNonCachedMemory, or pool blocks that the pool placed in those pages. A descriptor
// of other memory works for the kernel (system address) but cannot be mapped into a client.
#pragma once

#include "platform/kernel/io.h"

#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12
#define BYTE_OFFSET(Va) ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
    ((ULONG)((BYTE_OFFSET(Va) + (ULONG_PTR)(Size) + PAGE_SIZE - 1) >> PAGE_SHIFT))

// Descriptor flags.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PAGES_FROM_MM 0x0100  // pages of MmAllocatePagesForMdl(Ex)

typedef struct _MDL {
    struct _MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned start
    ULONG ByteCount;
    ULONG ByteOffset;  // offset of the buffer in its first page
} MDL;

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached,
    MmNonCachedUnordered,
    MmUSWCCached,
    MmMaximumCacheType
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

using PHYSICAL_ADDRESS = LARGE_INTEGER;

inline PVOID MmGetMdlVirtualAddress(PMDL Mdl) {
    return static_cast<UCHAR*>(Mdl->StartVa) + Mdl->ByteOffset;
}
inline ULONG MmGetMdlByteCount(PMDL Mdl) {
    return Mdl->ByteCount;
}
inline ULONG MmGetMdlByteOffset(PMDL Mdl) {
    return Mdl->ByteOffset;
}

// A descriptor of a buffer; with an Irp it is put on the request (first, or after the others
// when SecondaryBuffer).
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp);
VOID IoFreeMdl(PMDL Mdl);
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                         LOCK_OPERATION Operation);
VOID MmUnlockPages(PMDL MemoryDescriptorList);

// Maps the pages into the system (KernelMode) or into the current process (UserMode). A user
// mapping lies below 4 GiB for a 32-bit process. Null when the pages cannot be mapped there.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority);
PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode);
// Undoes a mapping. A user mapping must be undone in the process it was made for.
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);

// Whole pages for sharing with a client, a shared-memory file of their own whose size no one can
// change (a client given the file cannot pull pages from under the system's view): zeroed,
// described by a new descriptor (not mapped into
// the system until MmMapLockedPagesSpecifyCache with KernelMode, or MmGetSystemAddressForMdlSafe).
// The address range arguments are accepted and ignored: every page here is below 4 GiB in the
// simulated machine's terms.
PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                           PHYSICAL_ADDRESS SkipBytes, SIZE_T TotalBytes);
PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                             PHYSICAL_ADDRESS SkipBytes, SIZE_T TotalBytes,
                             MEMORY_CACHING_TYPE CacheType, ULONG Flags);
// Gives the pages back; the descriptor itself is then freed with ExFreePool (or IoFreeMdl).
VOID MmFreePagesFromMdl(PMDL MemoryDescriptorList);

PVOID MmAllocateNonCachedMemory(SIZE_T NumberOfBytes);
VOID MmFreeNonCachedMemory(PVOID BaseAddress, SIZE_T NumberOfBytes);

namespace plat {

// Pages in the shared-memory file, page-aligned and zeroed; null when out of room. The pool may
// place large non-paged blocks here so that drivers can map them into clients.
PVOID AllocateSharablePages(SIZE_T bytes);
VOID FreeSharablePages(PVOID address, SIZE_T bytes);
bool IsSharableMemory(const VOID* address, SIZE_T bytes);

// A new descriptor of the file that holds the pages of the current process's user mapping at
// `userAddress` (pages of MmAllocatePagesForMdl(Ex): each allocation is a file of its own, so
// the file reaches those pages and nothing else); -1 when there is no such mapping. This is how
// the machine hands a driver's mapping to a client in another process, which maps the file too.
int DuplicateUserMappingFile(PVOID userAddress);

// User mappings that are still in place (a leak check for tests).
SIZE_T OutstandingUserMappings();

}  // namespace plat
