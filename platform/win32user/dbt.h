// Device-change broadcasts: the system tells every top-level window with WM_DEVICECHANGE when a
// device interface arrives or goes. Here the machine's gateway is the system: whatever watches it
// hands each change to BroadcastDeviceChange, which delivers it the way the system does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/windef.h"

// WM_DEVICECHANGE events (wParam).
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEQUERYREMOVE 0x8001
#define DBT_DEVICEREMOVEPENDING 0x8003
#define DBT_DEVICEREMOVECOMPLETE 0x8004

// Kinds of the record lParam points at.
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};
typedef DEV_BROADCAST_HDR* PDEV_BROADCAST_HDR;

// A device interface: its class and its symbolic link, the name running on past the record's
// declared end up to dbcc_size bytes.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
};
typedef DEV_BROADCAST_DEVICEINTERFACE_W* PDEV_BROADCAST_DEVICEINTERFACE_W;

namespace plat {

// The largest record a broadcast carries: a link of a few hundred characters is the most a
// device interface has.
inline constexpr size_t kMaxDeviceBroadcastBytes = 4096;

// Delivers WM_DEVICECHANGE (event, the record) to every top-level window of the process, and to
// the windows registered for a device interface's class (device_notification.h), as a message
// sent to it: each window's own thread runs it when it next looks at its queue, before
// any posted message, with a copy of the record that lives until the window procedure returns.
// The caller, typically a device thread, never waits for a window. The number of windows
// reached; 0, and nothing sent, when the record is null, its size is below the header's or
// above kMaxDeviceBroadcastBytes.
int BroadcastDeviceChange(WPARAM event, const DEV_BROADCAST_HDR* record);

// The broadcast record of a device interface: its class and its symbolic link, zero-terminated,
// dbcc_size covering the whole link.
std::vector<uint8_t> DeviceInterfaceRecord(const GUID& interfaceClass, const std::u16string& link);

}  // namespace plat
