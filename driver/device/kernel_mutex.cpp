/*
 * Wraps a kernel mutex whose waits are neither alertable nor, in Lock, limited in time; Lock and
 * TryLock differ only in the time-out they pass.
 */
#include "driver/device/kernel_mutex.h"

CKernelMutex::CKernelMutex() {
    KeInitializeMutex(&mutex_, 0);
}

bool CKernelMutex::Lock() {
    KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
    return true;
}

bool CKernelMutex::Reserved1() {
    return false;
}

bool CKernelMutex::Unlock() {
    KeReleaseMutex(&mutex_, FALSE);
    return true;
}

bool CKernelMutex::Reserved2() {
    return false;
}

bool CKernelMutex::TryLock() {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // STATUS_TIMEOUT also passes NT_SUCCESS, so only the exact comparison with STATUS_SUCCESS
    // tells an acquired mutex from one that was busy.
    return KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
}

bool CKernelMutex::ReleaseLock() {
    return Unlock();
}
