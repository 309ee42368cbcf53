#include "platform/kernel/remove_lock.h"

#include "platform/kernel/irql.h"

namespace {

VOID Release(PIO_REMOVE_LOCK lock) {
    if (InterlockedDecrement(&lock->IoCount) == 0)
        KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace

VOID IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG, ULONG, ULONG) {
    __atomic_store_n(&Lock->Removed, FALSE, __ATOMIC_RELAXED);
    Lock->IoCount = 1;
    KeInitializeEvent(&Lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID) {
    // Counted first, then checked: a removal that marks the lock after this sees the count and
    // waits for it.
    InterlockedIncrement(&RemoveLock->IoCount);
    if (__atomic_load_n(&RemoveLock->Removed, __ATOMIC_SEQ_CST)) {
        Release(RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

VOID IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID) {
    Release(RemoveLock);
}

VOID IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait");
    __atomic_store_n(&RemoveLock->Removed, TRUE, __ATOMIC_SEQ_CST);
    Release(RemoveLock);  // the removal request's own
    Release(RemoveLock);  // the lock's
    KeWaitForSingleObject(&RemoveLock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
