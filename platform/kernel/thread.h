// Threads: system threads that drivers start (real host threads), and the thread objects every
// thread is seen through.
//
// A system thread's object belongs to the object manager: PsCreateSystemThread returns a handle
// to it, ObReferenceObjectByHandle(handle, ..., *PsThreadType, ...) turns that into a referenced
// ETHREAD, and the object is a dispatcher object that is signalled when the thread ends (its
// routine returns or it calls PsTerminateSystemThread). A system thread is a kernel thread for
// the virtual clock (see clock.h).
//
// Other threads (a test's own threads, the DPC and work-queue threads) have a thread object too,
// for KeGetCurrentThread and the priority calls, but it is not an object-manager object: do not
// reference it or wait on it.
//
// Priorities are recorded only; the host schedules the threads.
//
// Ending a thread while it holds a kernel mutex or above PASSIVE_LEVEL is a bugcheck.
#pragma once

#include <pthread.h>

#include "platform/kernel/object.h"
#include "platform/kernel/sync.h"

typedef struct _KTHREAD {
    DISPATCHER_HEADER Header;  // signalled when the thread has ended
    KPRIORITY Priority;
    LONG Reserved;
} KTHREAD, *PKTHREAD, *PRKTHREAD;

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef struct _ETHREAD {
    KTHREAD Tcb;
    CLIENT_ID Cid;
    NTSTATUS ExitStatus;
    BOOLEAN SystemThread;
    UCHAR Reserved[3];
} ETHREAD, *PETHREAD;

using PKSTART_ROUTINE = VOID (*)(PVOID StartContext);

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

// Starts StartRoutine(StartContext) on a new thread at PASSIVE_LEVEL and returns a handle to its
// thread object (OBJ_KERNEL_HANDLE in ObjectAttributes puts it in the system process's table).
// ProcessHandle is accepted and ignored (threads run in the system process); ClientId may be null.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread (does not return). STATUS_INVALID_PARAMETER from any other
// thread.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);

PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
HANDLE PsGetThreadId(PETHREAD Thread);
BOOLEAN PsIsSystemThread(PETHREAD Thread);

// Returns the previous priority. Priorities run from LOW_PRIORITY to HIGH_PRIORITY.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);

namespace plat {

// System threads started and not yet ended.
LONG SystemThreadsRunning();

// Starts run(argument) on a host thread with a stack of a modest size (1 MB; the host's default
// in the sanitizer builds) and, when `id` is null, detached. The pthread_create error, 0 when
// started.
int StartHostThreadWithModestStack(pthread_t* id, void* (*run)(void*), void* argument);

}  // namespace plat
