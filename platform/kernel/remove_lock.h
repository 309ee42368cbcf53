// Remove locks: how a driver keeps its device whole while requests are inside it. Each dispatch
// path acquires the lock before it touches the device's state and releases it when the request
// leaves the driver; the removal request releases its own acquisition and waits until every
// other one is released. After the removal has begun an acquisition fails with
// STATUS_DELETE_PENDING, so a request that comes late is refused instead of entering a device
// that is being taken down.
#pragma once

#include "platform/kernel/sync.h"

typedef struct _IO_REMOVE_LOCK {
    BOOLEAN volatile Removed;
    LONG volatile IoCount;  // acquisitions, plus one held by the lock itself until removal
    KEVENT RemoveEvent;     // set when the removal's wait may end
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;

// The tag, the minutes and the watermark are the checked build's aids; they are accepted and
// not used.
VOID IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                            ULONG HighWatermark);
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
VOID IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
// For the removal request, which holds one acquisition: marks the lock removed and waits until
// every other acquisition is released (PASSIVE_LEVEL).
VOID IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
