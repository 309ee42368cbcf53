// Registrations for device-interface broadcasts: a window registers for the interfaces of one
// class (or of every class) and is sent WM_DEVICECHANGE for their arrivals and removals, as
// BroadcastDeviceChange tells them, until the registration is removed. Every top-level window
// hears them anyway on this system; a registration is what brings them to a window that is not
// one. Handles are never reused, so removing a registration twice fails rather than removing
// another one.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/win32/windef.h"
#include "platform/win32user/dbt.h"

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004

typedef DEV_BROADCAST_DEVICEINTERFACE_W DEV_BROADCAST_DEVICEINTERFACE;

// recipient is a window; filter a DEV_BROADCAST_DEVICEINTERFACE_W naming the class (its name is
// not read). Null, with GetLastError: ERROR_INVALID_WINDOW_HANDLE for a window that does not
// exist, ERROR_INVALID_DATA for a filter that is not a device-interface record,
// ERROR_INVALID_PARAMETER for flags other than a window recipient's, or the failure made to
// happen by plat::FailDeviceNotificationRegistrations.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
// FALSE (ERROR_INVALID_HANDLE) when the handle is not a registration.
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

namespace plat {

// The windows registered for device-interface broadcasts of that class, once each.
std::vector<HWND> DeviceNotificationWindows(const GUID& interfaceClass);
// Registrations not yet removed.
size_t DeviceNotificationCount();
// Registrations fail with this error from now on (0: they succeed again), as on a system that
// runs out of them.
void FailDeviceNotificationRegistrations(DWORD error);
// Forgets every registration: a fresh system for the next test.
void ResetDeviceNotifications();

}  // namespace plat
