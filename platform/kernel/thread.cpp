#include "platform/kernel/thread.h"

#include <pthread.h>

#include <new>

#include "platform/kernel/dispatcher.h"

namespace plat::detail {
namespace {

constexpr KPRIORITY kDefaultPriority = 8;

// Thrown by PsTerminateSystemThread and caught where the thread began, so the stack unwinds.
struct ThreadTermination {
    NTSTATUS status;
};

LONG g_systemThreadsRunning = 0;  // under the dispatcher lock

void InitializeThreadObject(PETHREAD thread, const ThreadRecord& record, bool system) {
    InitializeHeader(&thread->Tcb.Header, ThreadObject, 0);
    thread->Tcb.Priority = kDefaultPriority;
    thread->Cid.UniqueProcess = PsGetProcessId(SystemProcess());
    thread->Cid.UniqueThread = record.id;
    thread->ExitStatus = STATUS_PENDING;
    thread->SystemThread = system ? TRUE : FALSE;
}

struct SystemThreadStart {
    ThreadRecord* record;
    PETHREAD thread;
    PKSTART_ROUTINE routine;
    PVOID context;
};

void SystemThreadMain(SystemThreadStart start) {
    ThreadRecord* record = start.record;
    PETHREAD thread = start.thread;
    BindCurrentThread(record);
    NTSTATUS exitStatus = STATUS_SUCCESS;
    try {
        start.routine(start.context);
    } catch (const ThreadTermination& termination) {
        exitStatus = termination.status;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        BugCheck("IRQL_GT_ZERO_AT_SYSTEM_SERVICE: a system thread ended at IRQL %u",
                 KeGetCurrentIrql());
    if (record->owner.held != 0)
        BugCheck("THREAD_TERMINATE_HELD_MUTEX: a system thread ended holding %d kernel mutex(es)",
                 record->owner.held);
    {
        Guard guard(DispatcherLock());
        thread->ExitStatus = exitStatus;
        thread->Tcb.Header.SignalState = 1;
        WakeWaitersLocked(&thread->Tcb.Header);
        --g_systemThreadsRunning;
        KernelThreadEndingLocked(*record);
        // The thread's own reference goes while the lock still holds off ResetKernel and leak
        // checks; the body needs no delete procedure, so nothing else runs under the lock.
        ObDereferenceObject(thread);
    }
    BindCurrentThread(nullptr);
    delete record;
}

void* RunSystemThread(void* start) {
    const SystemThreadStart copy = *static_cast<SystemThreadStart*>(start);
    delete static_cast<SystemThreadStart*>(start);
    SystemThreadMain(copy);
    return nullptr;
}

// False when the host has no thread or no memory for it.
bool StartHostThread(const SystemThreadStart& start) {
    auto* owned = new (std::nothrow) SystemThreadStart(start);
    if (owned == nullptr)
        return false;
    const int error = StartHostThreadWithModestStack(nullptr, RunSystemThread, owned);
    if (error != 0)
        delete owned;
    return error == 0;
}

}  // namespace

void ReleaseThreadObject(ThreadRecord& record) {
    record.object = nullptr;
}

}  // namespace plat::detail

namespace plat {

// Driver code is written for kernel stacks of a few pages, the kernel's own loops and a served
// client's request go little deeper, so 1 MB leaves a wide margin where the host's default of 8 MB
// per thread would take address space a process held to little of it needs for everything else.
// The sanitizer builds, whose frames are much larger, keep the default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kModestStackBytes = 0;
#else
constexpr size_t kModestStackBytes = 1024 * 1024;
#endif

int StartHostThreadWithModestStack(pthread_t* id, void* (*run)(void*), void* argument) {
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0)
        return error;
    if (id == nullptr)
        error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (error == 0 && kModestStackBytes != 0)
        error = pthread_attr_setstacksize(&attributes, kModestStackBytes);
    pthread_t detached;
    if (error == 0)
        error = pthread_create(id != nullptr ? id : &detached, &attributes, run, argument);
    pthread_attr_destroy(&attributes);
    return error;
}

}  // namespace plat

using namespace plat;
using namespace plat::detail;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    CheckIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (!ThreadHandle || !StartRoutine)
        return STATUS_INVALID_PARAMETER;
    PVOID body = nullptr;
    NTSTATUS status = CreateObject(*PsThreadType, sizeof(ETHREAD), nullptr, &body);
    if (!NT_SUCCESS(status))
        return status;
    auto* thread = static_cast<PETHREAD>(body);
    auto* record = new ThreadRecord;
    record->name = "system thread";
    record->object = thread;
    InitializeThreadObject(thread, *record, true);

    const ULONG attributes =
        ObjectAttributes ? ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE : 0;
    HANDLE handle = nullptr;
    status = InsertHandle(thread, DesiredAccess ? DesiredAccess : THREAD_ALL_ACCESS, attributes,
                          &handle);
    if (!NT_SUCCESS(status)) {
        delete record;
        ObDereferenceObject(thread);
        return status;
    }
    // The creation reference becomes the thread's own, dropped when it ends.
    {
        Guard guard(DispatcherLock());
        ++g_systemThreadsRunning;
        KernelThreadStartingLocked(*record);
    }
    if (!StartHostThread(SystemThreadStart{record, thread, StartRoutine, StartContext})) {
        // The host refused a thread: take back the running count so virtual time and reset do
        // not wait for a thread that will never exist, and report it as Windows would.
        {
            Guard guard(DispatcherLock());
            --g_systemThreadsRunning;
            KernelThreadEndingLocked(*record);
        }
        ZwClose(handle);
        delete record;
        ObDereferenceObject(thread);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = handle;
    if (ClientId)
        *ClientId = thread->Cid;
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    ThreadRecord& self = CurrentThread();
    if (!self.kernel || !self.object || !self.object->SystemThread)
        return STATUS_INVALID_PARAMETER;
    throw ThreadTermination{ExitStatus};
}

PETHREAD PsGetCurrentThread() {
    ThreadRecord& self = CurrentThread();
    if (!self.object) {
        self.object = &self.plainObject;
        InitializeThreadObject(self.object, self, false);
    }
    return self.object;
}

PKTHREAD KeGetCurrentThread() {
    return &PsGetCurrentThread()->Tcb;
}

HANDLE PsGetCurrentThreadId() {
    return CurrentThread().id;
}

HANDLE PsGetThreadId(PETHREAD Thread) {
    return Thread->Cid.UniqueThread;
}

BOOLEAN PsIsSystemThread(PETHREAD Thread) {
    return Thread->SystemThread;
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread");
    if (Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY)
        BugCheck("INVALID_PARAMETER: KeSetPriorityThread to priority %d", Priority);
    return __atomic_exchange_n(&Thread->Priority, Priority, __ATOMIC_SEQ_CST);
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    return __atomic_load_n(&Thread->Priority, __ATOMIC_SEQ_CST);
}

namespace plat {

LONG SystemThreadsRunning() {
    Guard guard(DispatcherLock());
    return g_systemThreadsRunning;
}

}  // namespace plat
