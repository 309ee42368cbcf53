/*
 * Keeps the list of windows registered for device-interface broadcasts and answers which windows a
 * given class should reach. Registering checks its arguments, then adds an entry under a fresh
 * handle; unregistering removes the entry by that handle. The list, the last handle issued and a
 * forced error sit in one shared state that the functions touch under its mutex.
 */
#include "platform/win32user/device_notification.h"

#include <algorithm>
#include <mutex>

#include "platform/win32/last_error.h"
#include "platform/win32user/window_registry.h"

namespace {

struct Registration {
    HDEVNOTIFY handle;
    HWND window;
    GUID interfaceClass;
    bool allClasses;
};

struct Registrations {
    std::mutex mutex;
    std::vector<Registration> list;
    uintptr_t nextHandle = 0;
    DWORD failure = 0;
};

Registrations& State() {
    static Registrations* state = new Registrations;
    return *state;
}

constexpr uintptr_t kFirstHandle = 0xD10000;

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    // Masks out the all-classes bit, then requires what is left to be 0: flags 4 passes, 5 leaves
    // 1 and fails.
    if ((flags & ~DWORD(DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != DEVICE_NOTIFY_WINDOW_HANDLE)
        return plat::FailWith(ERROR_INVALID_PARAMETER, HDEVNOTIFY(nullptr));
    const auto window = reinterpret_cast<HWND>(recipient);
    if (window == nullptr || !IsWindow(window))
        return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, HDEVNOTIFY(nullptr));
    const auto* record = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    if (record == nullptr ||
        record->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) ||
        record->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return plat::FailWith(ERROR_INVALID_DATA, HDEVNOTIFY(nullptr));
    std::lock_guard<std::mutex> hold(State().mutex);
    // Tested after the arguments, so a bad call reports its own error even while a failure is
    // forced.
    if (State().failure != 0)
        return plat::FailWith(State().failure, HDEVNOTIFY(nullptr));
    // Handles go 0xD10000, 0xD10004 and on; nextHandle holds the last one issued, with 0 meaning
    // none yet.
    State().nextHandle = State().nextHandle == 0 ? kFirstHandle : State().nextHandle + 4;
    const auto handle = reinterpret_cast<HDEVNOTIFY>(State().nextHandle);
    State().list.push_back(Registration{handle, window, record->dbcc_classguid,
                                        (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0});
    return handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
    std::lock_guard<std::mutex> hold(State().mutex);
    auto& list = State().list;
    const auto found = std::find_if(list.begin(), list.end(),
                                    [handle](const Registration& r) { return r.handle == handle; });
    if (found == list.end())
        return plat::FailWith(ERROR_INVALID_HANDLE, FALSE);
    list.erase(found);
    return TRUE;
}

namespace plat {

// Returns a copy in registration order, so callers can send to the windows without holding the
// mutex.
std::vector<HWND> DeviceNotificationWindows(const GUID& interfaceClass) {
    std::vector<HWND> windows;
    std::lock_guard<std::mutex> hold(State().mutex);
    for (const Registration& r : State().list)
        if ((r.allClasses || IsEqualGUID(r.interfaceClass, interfaceClass)) &&
            std::find(windows.begin(), windows.end(), r.window) == windows.end())
            windows.push_back(r.window);
    return windows;
}

size_t DeviceNotificationCount() {
    std::lock_guard<std::mutex> hold(State().mutex);
    return State().list.size();
}

void FailDeviceNotificationRegistrations(DWORD error) {
    std::lock_guard<std::mutex> hold(State().mutex);
    State().failure = error;
}

// Leaves nextHandle alone, so a handle from before the reset cannot match a later registration.
void ResetDeviceNotifications() {
    std::lock_guard<std::mutex> hold(State().mutex);
    State().list.clear();
    State().failure = 0;
}

}  // namespace plat
