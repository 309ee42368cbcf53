// The device node the USB hub gives the headset's audio function, as the driver's tests set it
// on the physical device object the driver is added to: its instance path, its hardware ids and
// the driver's service.
#pragma once

#include "platform/kernel/pnp_power.h"

namespace dtest {

inline constexpr char16_t kHardwareId[] = u"USB\\VID_3C77&PID_0240&REV_0100&MI_00";
inline constexpr char16_t kHardwareIdWithoutRevision[] = u"USB\\VID_3C77&PID_0240&MI_00";
inline constexpr char16_t kInstancePath[] = u"USB\\VID_3C77&PID_0240&MI_00\\6&1a2b&0&0000";

// Sets the node on `pdo`: the hardware ids with the revision's first, or (`withRevision` false)
// the one without the revision alone.
inline NTSTATUS SetHeadsetDeviceNode(PDEVICE_OBJECT pdo, bool withRevision = true) {
    plat::DeviceNodeInfo info;
    info.instancePath = kInstancePath;
    if (withRevision)
        info.hardwareIds = {kHardwareId, kHardwareIdWithoutRevision};
    else
        info.hardwareIds = {kHardwareIdWithoutRevision};
    info.service = u"TOLVANMZ4";
    return plat::SetDeviceNode(pdo, info);
}

}  // namespace dtest
