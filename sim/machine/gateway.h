// The device-interface gateway: how user-mode clients (the configuration library, an ASIO client)
// reach the driver. CreateFile opens a device interface by its symbolic link, DeviceIoControl
// sends a request on the handle and waits for it, CloseHandle closes it. In-process for now.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/kernel/ntddk.h"

namespace sim {

class Gateway {
public:
    Gateway() = default;
    // Closes every handle still open.
    ~Gateway();

    // A handle value is never 0 nor reused while open.
    NTSTATUS CreateFile(const std::u16string& symbolicLink, uint64_t* handle);
    // *returned: the bytes the driver reported (also for STATUS_BUFFER_OVERFLOW).
    NTSTATUS DeviceIoControl(uint64_t handle, ULONG ioControlCode, const void* input,
                             ULONG inputBytes, void* output, ULONG outputBytes, ULONG* returned);
    NTSTATUS CloseHandle(uint64_t handle);
    void CloseAll();
    size_t OpenHandles() const;

private:
    mutable std::mutex lock_;
    std::map<uint64_t, PFILE_OBJECT> files_;
    uint64_t next_ = 0x100;
};

}  // namespace sim
