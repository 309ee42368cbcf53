// The device-interface gateway: how user-mode clients (the configuration library, an ASIO client)
// reach the driver. CreateFile opens a device interface by its symbolic link, DeviceIoControl
// sends a request on the handle and waits for it, CloseHandle closes it. Clients in this process
// call it directly; clients in other processes reach it through the socket (gateway_server.h).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/kernel/ntddk.h"
#include "platform/ks/ks.h"
#include "platform/portcls/pin_client.h"

namespace sim {

class Gateway {
public:
    Gateway();
    // Closes every handle still open.
    ~Gateway();

    // A handle value is never 0 nor reused while open.
    NTSTATUS CreateFile(const std::u16string& symbolicLink, uint64_t* handle);
    // *returned: the bytes the driver reported (also for STATUS_BUFFER_OVERFLOW).
    NTSTATUS DeviceIoControl(uint64_t handle, ULONG ioControlCode, const void* input,
                             ULONG inputBytes, void* output, ULONG outputBytes, ULONG* returned);
    NTSTATUS CloseHandle(uint64_t handle);
    // A pin of the filter open under `filter`, in the given data format, as a new handle.
    NTSTATUS OpenPin(uint64_t filter, ULONG pinId, const void* dataFormat, ULONG formatSize,
                     uint64_t* pin);
    // Plugs an application's buffer into the pin open under `pin` (null unplugs it).
    NTSTATUS AttachPinClient(uint64_t pin, plat::IPinDataClient* client);
    // Disables an event enabled on the handle. The driver knows the event by the address of the
    // record it was enabled with, so `eventData` is passed as it is, not copied.
    NTSTATUS DisableEvent(uint64_t handle, PKSEVENTDATA eventData);
    // Closes every handle, as when the device they are open on goes: an open that was under way
    // when it began is waited for, and its file closed too (its caller is told the device went);
    // one asked for while it runs is refused (STATUS_DELETE_PENDING), so that it never waits
    // for a change that came after it.
    void CloseAll();
    size_t OpenHandles() const;

private:
    // The handle's file, referenced; null when the handle is not open.
    PFILE_OBJECT Reference(uint64_t handle);
    // An open or a close under way, from its start until it ends however it ends: what CloseAll
    // waits for (the device must not go while a file of it is opened or closed), and whether a
    // CloseAll came meanwhile.
    // An open is refused, and not counted, while a CloseAll runs.
    class Change {
    public:
        explicit Change(Gateway& gateway);
        ~Change();
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;
        bool Refused() const { return refused_; }
        uint64_t generation = 0;

    private:
        Gateway& gateway_;
        const bool refused_;
    };
    // False (and not counted) while a CloseAll runs.
    bool BeginChange(uint64_t* generation);
    void EndChange();
    // Before an open: takes the handle and its place in the list, so that a file the driver has
    // opened is never closed again for want of memory to list it.
    NTSTATUS ReserveHandle(uint64_t* handle);
    // Lists the opened file under its reserved handle, or closes it when a CloseAll came since
    // the change began (STATUS_DELETE_PENDING then); with no file, gives the handle back.
    NTSTATUS EndOpen(const Change& change, PFILE_OBJECT file, uint64_t* handle);

    mutable std::mutex lock_;
    std::map<uint64_t, PFILE_OBJECT> files_;  // null: reserved by an open under way
    uint64_t next_ = 0x100;
    uint64_t generation_ = 0;  // CloseAll calls so far
    size_t closingAll_ = 0;    // CloseAll calls under way
    size_t changing_ = 0;      // opens and closes under way
    KEVENT settled_;           // set while none is
};

}  // namespace sim
