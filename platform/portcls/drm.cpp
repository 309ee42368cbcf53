// Forwarding a protected stream's content id to the device object below the driver. Nothing
// here enforces rights, so the call checks its record and keeps the last one for tests to read.
#include <mutex>

#include "platform/portcls/portcls.h"

namespace {
std::mutex gForwardLock;
plat::ContentForward gLastForward;
}  // namespace

NTSTATUS PcForwardContentToDeviceObject(ULONG ContentId, PVOID, PCDRMFORWARD DrmForward) {
    if (!DrmForward || !DrmForward->DeviceObject)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(gForwardLock);
    gLastForward.contentId = ContentId;
    gLastForward.forward = *DrmForward;
    ++gLastForward.count;
    return STATUS_SUCCESS;
}

namespace plat {
ContentForward LastContentForward() {
    std::lock_guard<std::mutex> hold(gForwardLock);
    return gLastForward;
}
}  // namespace plat
