// IAsioPrivate: the adapter's interface for the ASIO client. The driver's request hooks open and
// close a client's context through it; the request decoder reaches the other operations, which
// follow Close in the interface (get driver name, channel counts and information, notify events,
// buffer ownership, sample types, latency, buffer sizes, sample rates, buffers, start and stop,
// data modes).
#pragma once

#include "platform/kernel/ntddk.h"
#include "platform/portcls/unknown.h"

// {DB4D55AC-CB0E-4611-8CEB-16E32336876D}
inline constexpr GUID IID_IAsioPrivate = {
    0xDB4D55AC, 0xCB0E, 0x4611, {0x8C, 0xEB, 0x16, 0xE3, 0x23, 0x36, 0x87, 0x6D}};

struct IAsioPrivate : public IUnknown {
    // A client context for the file.
    virtual NTSTATUS Open(PFILE_OBJECT FileObject) = 0;
    // An operation that no request reaches; STATUS_UNSUCCESSFUL.
    virtual NTSTATUS Reserved(PFILE_OBJECT FileObject) = 0;
    // Stops and frees what the file's client holds and forgets it.
    virtual NTSTATUS Close(PFILE_OBJECT FileObject) = 0;
};
using PASIOPRIVATE = IAsioPrivate*;
