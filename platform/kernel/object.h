// The object manager: kernel objects with a hidden header, reference counts, names, and handle
// tables per process.
//
// An object is a body of a chosen size with a header in front of it (type, pointer count, handle
// count, optional name, delete procedure). Kernel code holds the body pointer, as on Windows;
// ObReferenceObject / ObDereferenceObject count references to it and the last one runs the
// delete procedure and frees the memory. Object memory comes from non-paged pool under the type's
// tag, so a leaked object shows up in the pool's leak report.
//
// How the other parts of the kernel layer build on it:
//   - a module that owns a kind of object declares a type (the ones below, or
//   plat::CreateObjectType
//     for new ones), creates objects with plat::CreateObject, constructs its body in the zeroed
//     memory (placement new for C++ bodies) and gives a delete procedure that destroys the body;
//   - a call that returns a handle (PsCreateSystemThread, ZwCreateFile, ZwOpenKey, ...) puts the
//     object in a handle table with plat::InsertHandle and drops its own creation reference;
//   - ObReferenceObjectByHandle turns a handle back into a referenced body; ZwClose closes it.
//
// Processes: the system process exists from the start; tests create user processes (32-bit or
// 64-bit) and run code in their context with plat::ScopedProcessContext. Each thread starts in the
// system process. A handle made with OBJ_KERNEL_HANDLE lives in the system process's table and has
// the high bits set (as kernel handles do on Windows); other handles live in the table of the
// current process and are small multiples of four.
//
// Names: a named object is entered in one directory for the whole machine; names compare ignoring
// case. A name belongs to the object while it lives (OBJ_PERMANENT keeps it alive until
// ObMakeTemporaryObject).
//
// The last dereference deletes the object in the caller's context, at the caller's level.
// ObReferenceObject / ObDereferenceObject work at any level up to DISPATCH_LEVEL;
// ObReferenceObjectByHandle needs APC_LEVEL or below and closing a handle PASSIVE_LEVEL (both
// bugcheck above that, as handle tables are paged).
#pragma once

#include <string>

#include "platform/kernel/irql.h"

// Access rights of events, as user-mode handles to them carry.
#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
// Access rights of threads and processes (the ones drivers name).
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

// The pseudo handle of the current process.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _EPROCESS* PEPROCESS;
using PKPROCESS = PEPROCESS;
using PRKPROCESS = PEPROCESS;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// The object types of the kernel layer. Each module that owns a kind uses its type when it
// creates objects; callers pass `*ExEventObjectType` and so on, as on Windows.
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* ExSemaphoreObjectType;
extern POBJECT_TYPE* ExCallbackObjectType;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* IoDriverObjectType;
extern POBJECT_TYPE* CmKeyObjectType;
extern POBJECT_TYPE* SeTokenObjectType;

LONG_PTR ObReferenceObject(PVOID Object);
LONG_PTR ObDereferenceObject(PVOID Object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject

// Takes a reference after checking the type (STATUS_OBJECT_TYPE_MISMATCH); ObjectType null
// accepts any type.
NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                    POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode);

// Looks a handle up in the current process (or the system process for kernel handles) and
// returns the referenced body. STATUS_INVALID_HANDLE for a handle that is not open (or a kernel
// handle used from user mode), STATUS_OBJECT_TYPE_MISMATCH when ObjectType is given and differs,
// STATUS_ACCESS_DENIED from user mode when the handle was not opened with DesiredAccess.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation);

// Closes a handle; the object goes when its last reference does. STATUS_INVALID_HANDLE for a
// handle that is not open.
NTSTATUS ZwClose(HANDLE Handle);
NTSTATUS ObCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode);

// Drops the extra reference that OBJ_PERMANENT gave a named object.
VOID ObMakeTemporaryObject(PVOID Object);

PEPROCESS PsGetCurrentProcess();

// Attaching the calling thread to a process's address space for a while (to undo a mapping made
// in that process, say) and back. Attachments nest; the state block keeps the previous one.
typedef struct _KAPC_STATE {
    PEPROCESS Process;  // the process attached before
    BOOLEAN Attached;
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;
VOID KeStackAttachProcess(PEPROCESS Process, PRKAPC_STATE ApcState);
VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState);
HANDLE PsGetCurrentProcessId();
HANDLE PsGetProcessId(PEPROCESS Process);
extern PEPROCESS PsInitialSystemProcess;

namespace plat {

// Runs when an object's last reference goes, before its memory is freed; it destroys the body
// (whatever the creator constructed in it). May be null for plain bodies.
using ObjectDeleteProcedure = VOID (*)(PVOID Object);

// A new object type for a kind the built-in list does not have. `name` is kept by pointer (use a
// literal); `poolTag` tags the memory of its objects. Types live as long as the program.
POBJECT_TYPE CreateObjectType(const char16_t* name, ULONG poolTag,
                              ObjectDeleteProcedure deleteProcedure);
const char16_t* ObjectTypeName(POBJECT_TYPE type);

// Creates an object of `type` with a zeroed body of `bodySize` bytes (16-byte aligned) and one
// reference, which the caller owns. `attributes` may be null; its ObjectName names the object
// (OBJ_PERMANENT adds a reference held by the name; OBJ_OPENIF returns an existing object of the
// same name and type, referenced, with STATUS_OBJECT_NAME_EXISTS). `deleteProcedure` replaces the
// type's for this object when given.
// Errors: STATUS_OBJECT_NAME_COLLISION (name taken), STATUS_OBJECT_TYPE_MISMATCH (OBJ_OPENIF and
// the name holds an object of another type), STATUS_OBJECT_NAME_INVALID (an empty name or one that
// does not start with '\'), STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CreateObject(POBJECT_TYPE type, SIZE_T bodySize, PCOBJECT_ATTRIBUTES attributes,
                      PVOID* object, ObjectDeleteProcedure deleteProcedure = nullptr);

// Looks a named object up (ignoring case) and returns it referenced. STATUS_OBJECT_NAME_NOT_FOUND,
// or STATUS_OBJECT_TYPE_MISMATCH when `type` is given and differs.
NTSTATUS ReferenceObjectByName(PCUNICODE_STRING name, POBJECT_TYPE type, PVOID* object);

// Opens a handle to an object; the handle holds a reference of its own. OBJ_KERNEL_HANDLE in
// `handleAttributes` puts it in the system process's table, else in the current process's.
// GENERIC_ALL or MAXIMUM_ALLOWED grant every right. STATUS_INSUFFICIENT_RESOURCES when the table
// is full.
NTSTATUS InsertHandle(PVOID object, ACCESS_MASK grantedAccess, ULONG handleAttributes,
                      PHANDLE handle);

POBJECT_TYPE GetObjectType(PVOID object);
LONG_PTR GetObjectReferenceCount(PVOID object);
LONG_PTR GetObjectHandleCount(PVOID object);
// The object's name, empty when unnamed.
std::u16string GetObjectName(PVOID object);

// Processes.
PEPROCESS SystemProcess();
// A user process for tests: referenced (ObDereferenceObject releases it). Its handles close when
// it is terminated or its last reference goes.
PEPROCESS CreateUserProcess(bool is32Bit);
// Closes every handle of a user process.
void TerminateProcess(PEPROCESS process);
bool IsProcess32Bit(PEPROCESS process);
// Open handles in a process's table.
SIZE_T ProcessHandleCount(PEPROCESS process);

// Makes the calling thread run in a process's context for a scope (a request arriving from that
// process), then returns it to the previous one.
class ScopedProcessContext {
public:
    explicit ScopedProcessContext(PEPROCESS process);
    ~ScopedProcessContext();
    ScopedProcessContext(const ScopedProcessContext&) = delete;
    ScopedProcessContext& operator=(const ScopedProcessContext&) = delete;

private:
    PEPROCESS previous_;
};

}  // namespace plat
