/*
 * Keeps each object in one pool block, as a header, a body and an optional name, and finds it
 * again by body pointer, by name or by handle. The header's pointer count decides its life:
 * creation, open handles, a permanent name and thread contexts each hold references, and the drop
 * to zero enters DeleteObject. One lock guards the name directory and another guards each
 * process's handle table. References must be dropped with neither lock held, because deletion
 * takes the directory lock and deleting a process takes its table lock. A thread-local process
 * pointer chooses the table for ordinary handles, while kernel handles go to the system process.
 */
#include "platform/kernel/object.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/kernel/rtl_string.h"

// The delete procedure here is a default; CreateObject copies it, or the one given for the single
// object, into the header, and deletion reads only the header's copy.
struct _OBJECT_TYPE {
    const char16_t* name;
    ULONG tag;
    plat::ObjectDeleteProcedure deleteProcedure;
};

namespace {

// Written into each header and checked by HeaderOf, so a pointer that is not an object body stops
// at a bugcheck instead of having its counts changed.
constexpr uint64_t kObjectMagic = 0x544345424F4C4F54ull;  // "TOLOBJECT"-ish

// Sits directly before the body, so the two convert by stepping one header back or forward. The
// alignment makes its size a multiple of 16, which keeps the body as aligned as the block itself.
struct alignas(16) ObjectHeader {
    uint64_t magic = kObjectMagic;
    std::atomic<LONG_PTR> pointerCount{1};
    // Counts open handles for information only: each of them also holds one pointerCount
    // reference, and only pointerCount decides when the object goes.
    std::atomic<LONG_PTR> handleCount{0};
    POBJECT_TYPE type = nullptr;
    plat::ObjectDeleteProcedure deleteProcedure = nullptr;
    char16_t* name = nullptr;            // in the same block, after the body
    USHORT nameLength = 0;               // characters
    // Set only once the directory holds the object, so DeleteObject knows whether there may be an
    // entry to remove.
    bool named = false;                  // entered in the directory
    std::atomic<bool> permanent{false};  // holds one reference of its own
};
static_assert(sizeof(ObjectHeader) % 16 == 0);

ObjectHeader* HeaderOf(PVOID object, const char* caller) {
    if (!object)
        plat::BugCheck("INVALID_OBJECT: %s of a null object", caller);
    // The pool is asked before magic is read, since the header of a deleted object is no longer
    // ours to read.
    auto* header = static_cast<ObjectHeader*>(object) - 1;
    // A deleted object's block waits in the pool's quarantine: asking the pool, rather than
    // reading a mark in memory already given back, holds in every build.
    if (plat::QueryPoolBlock(header) == plat::PoolBlockState::Freed)
        plat::BugCheck("INVALID_OBJECT: %s of object %p that was deleted", caller, object);
    if (header->magic != kObjectMagic)
        plat::BugCheck("INVALID_OBJECT: %s of %p, which is not an object", caller, object);
    return header;
}

PVOID BodyOf(ObjectHeader* header) {
    return header + 1;
}

// Both storing and looking up go through this key, which is what makes names compare without
// regard to case: "\Foo" and "\FOO" give the same one. It allocates, so it can throw bad_alloc.
std::u16string NameKey(const char16_t* name, size_t length) {
    std::u16string key(name, length);
    for (char16_t& c : key)
        c = RtlUpcaseUnicodeChar(c);
    return key;
}

// The machine-wide object directory, by upper-cased name.
struct Directory {
    std::mutex lock;
    // The pointers hold no reference. They stay readable because DeleteObject takes the lock and
    // removes the entry before it frees the block, so a lookup under the lock may find an object
    // with count 0 but not freed memory.
    std::unordered_map<std::u16string, ObjectHeader*> objects;
};

Directory& TheDirectory() {
    // Allocated and never freed, so objects released while the program shuts down still find a
    // working directory.
    static Directory* directory = new Directory;
    return *directory;
}

// Takes a reference unless the object is already on its way out (count 0).
bool ReferenceIfAlive(ObjectHeader* header) {
    LONG_PTR count = header->pointerCount.load();
    while (count > 0) {
        // On failure the exchange reloads count, so the loop tests the fresh value again. A plain
        // add could raise 0 to 1 and revive an object whose deletion has begun.
        if (header->pointerCount.compare_exchange_weak(count, count + 1))
            return true;
    }
    return false;
}

void DeleteObject(ObjectHeader* header) {
    // The name goes first, so no lookup can reach the object while its delete procedure takes the
    // body apart.
    if (header->named) {
        Directory& directory = TheDirectory();
        std::lock_guard guard(directory.lock);
        auto it = directory.objects.find(NameKey(header->name, header->nameLength));
        // The entry may already belong to another object: CreateObject gives a dying object's name
        // to a new one. Erasing without this comparison would remove the new object's name.
        if (it != directory.objects.end() && it->second == header)
            directory.objects.erase(it);
    }
    if (header->deleteProcedure)
        header->deleteProcedure(BodyOf(header));
    // The tag is read before the header is destroyed, as the type pointer lives in the header.
    const ULONG tag = header->type->tag;
    header->~ObjectHeader();
    ExFreePoolWithTag(header, tag);
}

// ---- types ---------------------------------------------------------------------------------

_OBJECT_TYPE g_eventType{u"Event", plat::PoolTag("Even"), nullptr};
// The built-in types carry no delete procedure, so a creator whose body needs destroying passes
// one to CreateObject, as NewProcess does.
_OBJECT_TYPE g_semaphoreType{u"Semaphore", plat::PoolTag("Sema"), nullptr};
_OBJECT_TYPE g_callbackType{u"Callback", plat::PoolTag("Call"), nullptr};
_OBJECT_TYPE g_threadType{u"Thread", plat::PoolTag("Thre"), nullptr};
_OBJECT_TYPE g_processType{u"Process", plat::PoolTag("Proc"), nullptr};
_OBJECT_TYPE g_fileType{u"File", plat::PoolTag("File"), nullptr};
_OBJECT_TYPE g_deviceType{u"Device", plat::PoolTag("Devi"), nullptr};
_OBJECT_TYPE g_driverType{u"Driver", plat::PoolTag("Driv"), nullptr};
_OBJECT_TYPE g_keyType{u"Key", plat::PoolTag("Key"), nullptr};
_OBJECT_TYPE g_tokenType{u"Token", plat::PoolTag("Toke"), nullptr};

// The exported symbols are pointers to pointers, so each type needs a pointer variable whose
// address can be given out.
POBJECT_TYPE g_eventTypePointer = &g_eventType;
POBJECT_TYPE g_semaphoreTypePointer = &g_semaphoreType;
POBJECT_TYPE g_callbackTypePointer = &g_callbackType;
POBJECT_TYPE g_threadTypePointer = &g_threadType;
POBJECT_TYPE g_processTypePointer = &g_processType;
POBJECT_TYPE g_fileTypePointer = &g_fileType;
POBJECT_TYPE g_deviceTypePointer = &g_deviceType;
POBJECT_TYPE g_driverTypePointer = &g_driverType;
POBJECT_TYPE g_keyTypePointer = &g_keyType;
POBJECT_TYPE g_tokenTypePointer = &g_tokenType;

}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;
POBJECT_TYPE* ExSemaphoreObjectType = &g_semaphoreTypePointer;
POBJECT_TYPE* ExCallbackObjectType = &g_callbackTypePointer;
POBJECT_TYPE* PsThreadType = &g_threadTypePointer;
POBJECT_TYPE* PsProcessType = &g_processTypePointer;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePointer;
POBJECT_TYPE* IoDeviceObjectType = &g_deviceTypePointer;
POBJECT_TYPE* IoDriverObjectType = &g_driverTypePointer;
POBJECT_TYPE* CmKeyObjectType = &g_keyTypePointer;
POBJECT_TYPE* SeTokenObjectType = &g_tokenTypePointer;

// ---- processes and handle tables --------------------------------------------------------------

namespace {

// Kernel handles set all 33 upper bits, which leaves 31 for the slot number.
constexpr ULONG_PTR kKernelHandleBits = ~ULONG_PTR(0x7FFFFFFF);  // 0xFFFFFFFF80000000
// With 2^24 slots the largest handle value is 2^24 * 4 = 0x4000000, well below 0x80000000, so a
// slot number never runs into the kernel bits.
constexpr size_t kMaxHandles = size_t(1) << 24;

struct HandleEntry {
    PVOID object = nullptr;  // null: free slot
    ACCESS_MASK access = 0;
    ULONG attributes = 0;
    // The system process's table can hold both kinds of handle, and 4 and 0xFFFFFFFF80000004 both
    // decode to its slot 0. This flag makes only the form that was handed out valid.
    bool kernel = false;
};

}  // namespace

// The body of a process object. The lock guards the table, its counters and terminated; the id and
// the other two flags are set by NewProcess before the pointer is given out.
struct _EPROCESS {
    ULONG id = 0;
    bool is32Bit = false;
    bool system = false;
    bool terminated = false;
    std::mutex lock;
    std::vector<HandleEntry> entries;
    // Slots emptied by a close, reused last in, first out, so a handle value can soon name a
    // different object.
    std::vector<size_t> freeSlots;
    SIZE_T open = 0;
};

namespace {

// The pointer itself holds no reference count; whoever sets it takes a reference and drops it on
// the way back.
thread_local PEPROCESS t_currentProcess = nullptr;  // null: the system process

PEPROCESS CurrentProcess() {
    return t_currentProcess ? t_currentProcess : plat::SystemProcess();
}

// Takes every handle out of a table; the caller drops the references outside the table's lock.
std::vector<PVOID> TakeAllHandles(PEPROCESS process, bool terminate) {
    std::vector<PVOID> objects;
    std::lock_guard guard(process->lock);
    // Set under the same lock that InsertHandle takes to test it, so no handle can slip into the
    // table after it has been emptied.
    if (terminate)
        process->terminated = true;
    for (HandleEntry& entry : process->entries) {
        if (entry.object)
            objects.push_back(entry.object);
        entry = HandleEntry{};
    }
    process->entries.clear();
    // The slot numbers refer to the entries just cleared; any left behind would make InsertHandle
    // write past the end of the vector.
    process->freeSlots.clear();
    process->open = 0;
    return objects;
}

// What a closed handle held; allocates nothing, so a close goes through when memory is short.
void ReleaseHandleReference(PVOID object) {
    // The handle count goes down first, because the dereference may free the header that holds it.
    HeaderOf(object, "handle close")->handleCount.fetch_sub(1);
    ObDereferenceObject(object);
}

void ReleaseHandleReferences(const std::vector<PVOID>& objects) {
    for (PVOID object : objects)
        ReleaseHandleReference(object);
}

// Closes whatever handles remain, then destroys the C++ members; DeleteObject frees the memory
// afterwards. After TerminateProcess the table is already empty and the first step does nothing.
VOID DeleteProcess(PVOID body) {
    auto* process = static_cast<PEPROCESS>(body);
    ReleaseHandleReferences(TakeAllHandles(process, true));
    process->~_EPROCESS();
}

// Returns a process with one reference, owned by the caller, or null when the object cannot be
// made.
PEPROCESS NewProcess(bool is32Bit, bool system, ULONG id) {
    PVOID body = nullptr;
    if (!NT_SUCCESS(
            plat::CreateObject(*PsProcessType, sizeof(_EPROCESS), nullptr, &body, DeleteProcess)))
        return nullptr;
    // CreateObject only zeroes the body, so the mutex and vectors have to be constructed here
    // before any use.
    auto* process = new (body) _EPROCESS;
    process->id = id;
    process->is32Bit = is32Bit;
    process->system = system;
    return process;
}

// Which table a handle value belongs to and its slot; false for a value no table hands out.
bool DecodeHandle(HANDLE handle, PEPROCESS* table, size_t* slot, bool* kernel) {
    // Undoes the arithmetic of InsertHandle: 8 becomes slot 1 of the current process, and
    // 0xFFFFFFFF80000004 becomes slot 0 of the system process. The slot is not checked against the
    // table's size here; callers do that under the table's lock.
    const auto value = reinterpret_cast<ULONG_PTR>(handle);
    ULONG_PTR low = value;
    *kernel = (value & kKernelHandleBits) == kKernelHandleBits;
    if (*kernel)
        low = value & 0x7FFFFFFF;
    else if (value > 0x7FFFFFFF)
        return false;
    // Zero would underflow to a huge slot. The remainder test also refuses the current-process
    // pseudo handle, whose low part 0x7FFFFFFF leaves 3, so callers must deal with that handle
    // before decoding.
    if (low == 0 || low % 4 != 0)
        return false;
    *slot = low / 4 - 1;
    *table = *kernel ? plat::SystemProcess() : CurrentProcess();
    return true;
}

// Finds an open handle; copies its entry under the table's lock.
bool FindHandle(HANDLE handle, HandleEntry* found, bool remove) {
    PEPROCESS table = nullptr;
    size_t slot = 0;
    bool kernel = false;
    if (!DecodeHandle(handle, &table, &slot, &kernel))
        return false;
    std::lock_guard guard(table->lock);
    if (slot >= table->entries.size())
        return false;
    HandleEntry& entry = table->entries[slot];
    if (!entry.object || entry.kernel != kernel)
        return false;
    *found = entry;
    // Lookup and removal share one hold of the lock, so of two threads closing the same handle
    // only one succeeds. The reference the table held passes to the caller, who must release it.
    if (remove) {
        entry = HandleEntry{};
        table->open -= 1;
        try {
            table->freeSlots.push_back(slot);
        } catch (const std::bad_alloc&) {
            // A close never fails for want of memory: the empty slot is only not handed out again.
        }
    }
    return true;
}

}  // namespace

// Defined below the type pointers in this file because creating the system process reads
// PsProcessType.
PEPROCESS PsInitialSystemProcess = plat::SystemProcess();

PEPROCESS PsGetCurrentProcess() {
    return CurrentProcess();
}

HANDLE PsGetProcessId(PEPROCESS Process) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Process->id));
}

HANDLE PsGetCurrentProcessId() {
    return PsGetProcessId(CurrentProcess());
}

// ---- references ------------------------------------------------------------------------------

LONG_PTR ObReferenceObject(PVOID Object) {
    // The caller must already hold a reference, or otherwise keep the object alive, for the whole
    // call.
    ObjectHeader* header = HeaderOf(Object, "ObReferenceObject");
    const LONG_PTR count = header->pointerCount.fetch_add(1) + 1;
    // A new count of 1 means the old one was 0: deletion has begun and a new reference cannot stop
    // it.
    if (count <= 1)
        plat::BugCheck("INVALID_OBJECT: ObReferenceObject of object %p that is being deleted",
                       Object);
    return count;
}

LONG_PTR ObDereferenceObject(PVOID Object) {
    // When this returns 0 the body is gone. The delete procedure runs on the calling thread inside
    // this call, so the caller must hold no lock that deletion needs.
    ObjectHeader* header = HeaderOf(Object, "ObDereferenceObject");
    const LONG_PTR count = header->pointerCount.fetch_sub(1) - 1;
    if (count < 0)
        plat::BugCheck("REFERENCE_BY_POINTER: object %p dereferenced more often than referenced",
                       Object);
    if (count == 0)
        DeleteObject(header);
    return count;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                    POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode) {
    ObjectHeader* header = HeaderOf(Object, "ObReferenceObjectByPointer");
    // Checked before the count is touched, so a mismatch leaves nothing to release.
    if (ObjectType && header->type != ObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ObReferenceObject(Object);
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
    // Handle tables are paged memory on Windows.
    plat::CheckIrqlAtMost(APC_LEVEL, "ObReferenceObjectByHandle");
    if (!Object)
        return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    // Handled before the kernel handle test: all its bits are set, so it would look like a kernel
    // handle and user mode would be refused its own process.
    if (Handle == NtCurrentProcess()) {
        if (ObjectType && ObjectType != *PsProcessType)
            return STATUS_OBJECT_TYPE_MISMATCH;
        PEPROCESS process = CurrentProcess();
        ObReferenceObject(process);
        if (HandleInformation)
            *HandleInformation = {0, PROCESS_ALL_ACCESS};
        *Object = process;
        return STATUS_SUCCESS;
    }
    const bool kernelHandle =
        (reinterpret_cast<ULONG_PTR>(Handle) & kKernelHandleBits) == kKernelHandleBits;
    // Kernel handles belong to kernel code alone, even if user mode guesses a correct value.
    if (AccessMode == UserMode && kernelHandle)
        return STATUS_INVALID_HANDLE;
    // The reference is taken while the table still holds the handle, so a concurrent close
    // cannot delete the object in between.
    PEPROCESS table = nullptr;
    size_t slot = 0;
    bool kernel = false;
    if (!DecodeHandle(Handle, &table, &slot, &kernel))
        return STATUS_INVALID_HANDLE;
    HandleEntry entry;
    {
        std::lock_guard guard(table->lock);
        if (slot >= table->entries.size())
            return STATUS_INVALID_HANDLE;
        entry = table->entries[slot];
        if (!entry.object || entry.kernel != kernel)
            return STATUS_INVALID_HANDLE;
        ObjectHeader* header = HeaderOf(entry.object, "ObReferenceObjectByHandle");
        if (ObjectType && header->type != ObjectType)
            return STATUS_OBJECT_TYPE_MISMATCH;
        // Each requested right must be among those granted: asking for 0x3 on a handle with 0x1
        // leaves 0x2 and is denied. Kernel mode skips this test.
        if (AccessMode == UserMode && (DesiredAccess & ~entry.access) != 0)
            return STATUS_ACCESS_DENIED;
        ObReferenceObject(entry.object);
    }
    // Uses the copy made under the lock, as the table may have changed since.
    if (HandleInformation)
        *HandleInformation = {entry.attributes, entry.access};
    *Object = entry.object;
    return STATUS_SUCCESS;
}

NTSTATUS ObCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "closing a handle");
    const bool kernelHandle =
        (reinterpret_cast<ULONG_PTR>(Handle) & kKernelHandleBits) == kKernelHandleBits;
    if (Handle == NtCurrentProcess())
        return STATUS_SUCCESS;  // a pseudo handle closes as a no-op
    if (PreviousMode == UserMode && kernelHandle)
        return STATUS_INVALID_HANDLE;
    HandleEntry entry;
    if (!FindHandle(Handle, &entry, true))
        return STATUS_INVALID_HANDLE;
    // Runs after FindHandle has let go of the table's lock. The last reference may delete the
    // object, and if that object is the process owning the table, its deletion takes the same lock
    // and then destroys it.
    ReleaseHandleReference(entry.object);
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
    return ObCloseHandle(Handle, KernelMode);
}

VOID ObMakeTemporaryObject(PVOID Object) {
    ObjectHeader* header = HeaderOf(Object, "ObMakeTemporaryObject");
    // The exchange lets only one caller see true, so repeated or concurrent calls drop the name's
    // reference once. If it was the last, the object is deleted here.
    if (header->permanent.exchange(false))
        ObDereferenceObject(Object);
}

namespace plat {

POBJECT_TYPE CreateObjectType(const char16_t* name, ULONG poolTag,
                              ObjectDeleteProcedure deleteProcedure) {
    // Types live as long as the program, as they do on Windows.
    return new _OBJECT_TYPE{name, poolTag, deleteProcedure};
}

const char16_t* ObjectTypeName(POBJECT_TYPE type) {
    return type ? type->name : u"";
}

NTSTATUS CreateObject(POBJECT_TYPE type, SIZE_T bodySize, PCOBJECT_ATTRIBUTES attributes,
                      PVOID* object, ObjectDeleteProcedure deleteProcedure) {
    if (!type || !object)
        return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    const ULONG flags = attributes ? attributes->Attributes : 0;
    // A missing or zero-length name makes an unnamed object, for which the permanent and open-if
    // attributes have no effect.
    const UNICODE_STRING* name =
        attributes && attributes->ObjectName && attributes->ObjectName->Length
            ? attributes->ObjectName
            : nullptr;
    size_t nameLength = 0;
    if (name) {
        // The length is known to be above zero here, so with a whole number of characters
        // Buffer[0] below can be read.
        if (!name->Buffer || name->Length % 2 != 0)
            return STATUS_OBJECT_NAME_INVALID;
        nameLength = name->Length / sizeof(WCHAR);
        if (name->Buffer[0] != u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    // The limit of 2^40 bytes keeps the rounding and the sum below from wrapping to a small block.
    if (bodySize > (SIZE_T(1) << 40))
        return STATUS_INSUFFICIENT_RESOURCES;
    // Rounds up to a multiple of 16: a body of 20 bytes gives (20 + 15) & ~15 = 32, and the name
    // starts right after those 32 bytes.
    const SIZE_T bodyBytes = (bodySize + 15) & ~SIZE_T(15);
    // The name is stored after the body.
    const SIZE_T total = sizeof(ObjectHeader) + bodyBytes + nameLength * 2;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, total, type->tag);
    if (!memory)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Must come before the header is constructed, or it would wipe the magic value and the first
    // reference.
    std::memset(memory, 0, total);
    auto* header = new (memory) ObjectHeader;
    header->type = type;
    header->deleteProcedure = deleteProcedure ? deleteProcedure : type->deleteProcedure;
    if (!name) {
        *object = BodyOf(header);
        return STATUS_SUCCESS;
    }

    header->name =
        reinterpret_cast<char16_t*>(static_cast<char*>(memory) + sizeof(ObjectHeader) + bodyBytes);
    std::memcpy(header->name, name->Buffer, nameLength * 2);
    // The copy has no terminator, so the name is readable only together with this length.
    header->nameLength = static_cast<USHORT>(nameLength);
    if (flags & OBJ_PERMANENT) {
        header->permanent = true;
        // Added before the object enters the directory, so the count is already 2, one for the
        // caller and one for the name, when others can find it.
        header->pointerCount.fetch_add(1);
    }

    Directory& directory = TheDirectory();
    // Without memory for the name's entry the object is not made, as without memory for itself.
    const auto refuse = [&] {
        // Frees the block directly instead of dereferencing it: the delete procedure expects a
        // body that the creator has built, and here there is none yet.
        header->~ObjectHeader();
        ExFreePoolWithTag(memory, type->tag);
        return STATUS_INSUFFICIENT_RESOURCES;
    };
    std::u16string key;
    try {
        // Built from the private copy and before the lock is taken, so this allocation does not
        // hold up other users of the directory.
        key = NameKey(header->name, nameLength);
    } catch (const std::bad_alloc&) {
        return refuse();
    }
    std::unique_lock guard(directory.lock);
    auto it = directory.objects.find(key);
    if (it != directory.objects.end()) {
        ObjectHeader* existing = it->second;
        NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
        PVOID result = nullptr;
        if (flags & OBJ_OPENIF) {
            if (existing->type != type)
                status = STATUS_OBJECT_TYPE_MISMATCH;
            else if (ReferenceIfAlive(existing)) {
                // This status passes NT_SUCCESS, so a caller using OBJ_OPENIF has to compare it:
                // the body returned is already in use and must not be constructed again.
                status = STATUS_OBJECT_NAME_EXISTS;
                result = BodyOf(existing);
            }
        }
        // A dying object gives its name up: the new one takes it.
        if (status == STATUS_OBJECT_NAME_COLLISION && existing->pointerCount.load() == 0) {
            // Replaces the pointer under the existing key, so nothing is allocated. The old
            // object's DeleteObject then finds a different header in the entry and leaves it
            // alone.
            it->second = header;
            header->named = true;
            *object = BodyOf(header);
            return STATUS_SUCCESS;
        }
        guard.unlock();
        // The newly made object loses, without its delete procedure running; the caller gets null
        // or, with OBJ_OPENIF, the referenced existing object.
        header->~ObjectHeader();
        ExFreePoolWithTag(memory, type->tag);
        *object = result;
        return status;
    }
    try {
        directory.objects.emplace(key, header);
    } catch (const std::bad_alloc&) {
        guard.unlock();
        return refuse();
    }
    // Still under the directory's lock, so no other thread can find the object before it is
    // marked.
    header->named = true;
    *object = BodyOf(header);
    return STATUS_SUCCESS;
}

NTSTATUS ReferenceObjectByName(PCUNICODE_STRING name, POBJECT_TYPE type, PVOID* object) {
    if (!name || !object || (name->Length && !name->Buffer))
        return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    Directory& directory = TheDirectory();
    // Held until the reference is taken. Without it the object could be deleted and freed between
    // the lookup and the count.
    std::lock_guard guard(directory.lock);
    auto it = directory.objects.find(NameKey(name->Buffer, name->Length / sizeof(WCHAR)));
    if (it == directory.objects.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (type && it->second->type != type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // An object whose count has reached 0 is reported as not found although its entry is still
    // there.
    if (!ReferenceIfAlive(it->second))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *object = BodyOf(it->second);
    return STATUS_SUCCESS;
}

NTSTATUS InsertHandle(PVOID object, ACCESS_MASK grantedAccess, ULONG handleAttributes,
                      PHANDLE handle) {
    if (!handle)
        return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    ObjectHeader* header = HeaderOf(object, "plat::InsertHandle");
    const bool kernel = (handleAttributes & OBJ_KERNEL_HANDLE) != 0;
    PEPROCESS table = kernel ? SystemProcess() : CurrentProcess();
    // Generic requests become a mask with every bit set, so a later access check in
    // ObReferenceObjectByHandle passes for any right.
    if (grantedAccess & (GENERIC_ALL | MAXIMUM_ALLOWED))
        grantedAccess = 0xFFFFFFFF;
    std::lock_guard guard(table->lock);
    if (table->terminated)
        return STATUS_PROCESS_IS_TERMINATING;
    size_t slot;
    if (!table->freeSlots.empty()) {
        slot = table->freeSlots.back();
        table->freeSlots.pop_back();
    } else {
        // Applies only to growth: a full table still takes new handles once a slot has been freed.
        if (table->entries.size() >= kMaxHandles)
            return STATUS_INSUFFICIENT_RESOURCES;
        try {
            table->entries.emplace_back();
        } catch (const std::bad_alloc&) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        slot = table->entries.size() - 1;
    }
    // The handle's own reference, taken once nothing below can fail, so no error path has to undo
    // it. The caller keeps its reference: a new object now has a count of 2 until its creator
    // drops one.
    ObReferenceObject(object);
    header->handleCount.fetch_add(1);
    table->entries[slot] = HandleEntry{
        object, grantedAccess, handleAttributes & (OBJ_INHERIT | OBJ_KERNEL_HANDLE), kernel};
    table->open += 1;
    // Slot 0 gives 4, so no valid handle is null; for a kernel handle the same slot gives
    // 0xFFFFFFFF80000004.
    ULONG_PTR value = (slot + 1) * 4;
    if (kernel)
        value |= kKernelHandleBits;
    *handle = reinterpret_cast<HANDLE>(value);
    return STATUS_SUCCESS;
}

POBJECT_TYPE GetObjectType(PVOID object) {
    return HeaderOf(object, "plat::GetObjectType")->type;
}

// A snapshot: other threads may change the count before the caller looks at it, so it suits checks
// and tests but not decisions about an object's life.
LONG_PTR GetObjectReferenceCount(PVOID object) {
    return HeaderOf(object, "plat::GetObjectReferenceCount")->pointerCount.load();
}

LONG_PTR GetObjectHandleCount(PVOID object) {
    return HeaderOf(object, "plat::GetObjectHandleCount")->handleCount.load();
}

// Returns a copy in the original spelling; only the directory key is upper-cased.
std::u16string GetObjectName(PVOID object) {
    ObjectHeader* header = HeaderOf(object, "plat::GetObjectName");
    return header->name ? std::u16string(header->name, header->nameLength) : std::u16string();
}

PEPROCESS SystemProcess() {
    // Created on first use and never deleted: it holds the kernel handles.
    static PEPROCESS system = NewProcess(false, true, 4);
    return system;
}

PEPROCESS CreateUserProcess(bool is32Bit) {
    static std::atomic<ULONG> nextId{0x100};
    // Ids run 0x100, 0x104 and so on, clear of the system process's 4; a failed creation still
    // uses one up.
    return NewProcess(is32Bit, false, nextId.fetch_add(4));
}

void TerminateProcess(PEPROCESS process) {
    // The system process is left alone, since its table holds the kernel handles of everyone.
    if (!process || process->system)
        return;
    // The process object itself lives on while references remain, but InsertHandle refuses it from
    // now on. A second call finds an empty table.
    ReleaseHandleReferences(TakeAllHandles(process, true));
}

bool IsProcess32Bit(PEPROCESS process) {
    return process && process->is32Bit;
}

SIZE_T ProcessHandleCount(PEPROCESS process) {
    std::lock_guard guard(process->lock);
    return process->open;
}

// The previous process is saved before the switch. The process must not be null: the reference
// taken here, which keeps it alive for the scope, bugchecks on null.
ScopedProcessContext::ScopedProcessContext(PEPROCESS process) : previous_(t_currentProcess) {
    ObReferenceObject(process);
    t_currentProcess = process;
}

ScopedProcessContext::~ScopedProcessContext() {
    // Releases whatever process is current, so scopes and attachments on a thread must end in the
    // reverse of the order in which they began.
    PEPROCESS process = t_currentProcess;
    // Switches back before the dereference: if that deletes the process, the thread must no longer
    // point at it, as closing its handles can run delete procedures that ask for the current
    // process.
    t_currentProcess = previous_;
    ObDereferenceObject(process);
}

}  // namespace plat

VOID KeStackAttachProcess(PEPROCESS Process, PRKAPC_STATE ApcState) {
    ObReferenceObject(Process);
    // Saves the raw thread value, where null stands for the system process. Each nested attachment
    // needs a state block of its own, or the outer process would be overwritten.
    ApcState->Process = t_currentProcess;
    ApcState->Attached = TRUE;
    t_currentProcess = Process;
}

VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState) {
    if (!ApcState->Attached)
        plat::BugCheck("KeUnstackDetachProcess: the thread is not attached");
    PEPROCESS process = t_currentProcess;
    t_currentProcess = ApcState->Process;
    // Cleared so that a second detach with the same block is caught by the check above instead of
    // dropping another reference.
    ApcState->Attached = FALSE;
    ObDereferenceObject(process);
}
