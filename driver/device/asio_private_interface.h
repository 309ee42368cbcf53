// IAsioPrivate: the adapter's interface for the ASIO client. The driver's request hooks open and
// close a client's context through it; the request decoder (asio_request_decoder.h) reaches the
// other operations. Every operation takes the client's file object first and runs under the
// adapter's state mutex; the records are those of contract/asio_requests.h. Lengths passed in
// have been checked by the decoder against the records they carry.
#pragma once

#include "contract/asio_requests.h"
#include "driver/device/dsd_format.h"
#include "platform/kernel/ntddk.h"
#include "platform/ks/ksmedia.h"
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
    // *Length: in, the buffer's bytes; out, the bytes needed or written (text and terminator).
    virtual NTSTATUS GetDriverName(PFILE_OBJECT FileObject, PCHAR Name, PULONG Length) = 0;
    virtual NTSTATUS GetChannelCounts(PFILE_OBJECT FileObject, asio::ChannelCounts* Counts) = 0;
    virtual NTSTATUS GetChannelInfo(PFILE_OBJECT FileObject, asio::ChannelInfo* Info) = 0;
    virtual NTSTATUS SetNotifyEvent(PFILE_OBJECT FileObject, PHANDLE Event) = 0;
    virtual NTSTATUS ReleaseNotifyEvent(PFILE_OBJECT FileObject) = 0;
    virtual NTSTATUS IsBufferOwned(PFILE_OBJECT FileObject, PULONG Owned) = 0;
    // Buffer may be null with *Length 0 to ask for the size.
    virtual NTSTATUS GetSampleTypes(PFILE_OBJECT FileObject, PVOID Buffer, PULONG Length) = 0;
    virtual NTSTATUS GetLatencyTable(PFILE_OBJECT FileObject, PVOID Buffer, PULONG Length) = 0;
    virtual NTSTATUS SetSampleType(PFILE_OBJECT FileObject, LONG SampleType) = 0;
    virtual NTSTATUS SetLatency(PFILE_OBJECT FileObject, LONG LatencyIndex) = 0;
    virtual NTSTATUS GetBufferSizes(PFILE_OBJECT FileObject, asio::BufferSizes* Sizes) = 0;
    virtual NTSTATUS GetSampleRate(PFILE_OBJECT FileObject, PULONG Rate) = 0;
    virtual NTSTATUS CanSampleRate(PFILE_OBJECT FileObject, ULONG Rate) = 0;
    virtual NTSTATUS SetSampleRate(PFILE_OBJECT FileObject, ULONG Rate) = 0;
    virtual NTSTATUS GetBufferSizeRange(PFILE_OBJECT FileObject, asio::BufferSizeRange* Range) = 0;
    // Request: InputLength bytes (a header and its entries); Reply: ReplyLength bytes for one
    // 8-byte address per ASIO endpoint.
    virtual NTSTATUS CreateBuffers(PFILE_OBJECT FileObject, const VOID* Request, PVOID Reply,
                                   ULONG InputLength, ULONG ReplyLength) = 0;
    virtual NTSTATUS DisposeBuffers(PFILE_OBJECT FileObject) = 0;
    virtual NTSTATUS Start(PFILE_OBJECT FileObject, PHANDLE BufferSwitchEvent) = 0;
    // STATUS_PENDING: the request is parked until the device is back in D0.
    virtual NTSTATUS Stop(PFILE_OBJECT FileObject, PIRP Irp) = 0;
    virtual NTSTATUS CanSetDataMode(PFILE_OBJECT FileObject, ULONG Mode) = 0;
    virtual NTSTATUS SetDataMode(PFILE_OBJECT FileObject, ULONG Mode) = 0;
    virtual NTSTATUS GetDataMode(PFILE_OBJECT FileObject, PULONG Mode) = 0;
};
using PASIOPRIVATE = IAsioPrivate*;
