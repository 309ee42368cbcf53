// Test double of IAsioPrivate: every operation records its call and the lengths it was given,
// touches every byte the lengths promise (so that a sanitizer sees a promise the buffers do not
// keep), and answers with a configurable status.
#pragma once

#include <string>
#include <vector>

#include "driver/device/asio_private_interface.h"

class CAsioPrivateDouble : public IAsioPrivate {
public:
    NTSTATUS Open(PFILE_OBJECT) override;
    NTSTATUS Reserved(PFILE_OBJECT) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS Close(PFILE_OBJECT) override;
    NTSTATUS GetDriverName(PFILE_OBJECT, PCHAR Name, PULONG Length) override;
    NTSTATUS GetChannelCounts(PFILE_OBJECT, asio::ChannelCounts* Counts) override;
    NTSTATUS GetChannelInfo(PFILE_OBJECT, asio::ChannelInfo* Info) override;
    NTSTATUS SetNotifyEvent(PFILE_OBJECT, PHANDLE Event) override;
    NTSTATUS ReleaseNotifyEvent(PFILE_OBJECT) override;
    NTSTATUS IsBufferOwned(PFILE_OBJECT, PULONG Owned) override;
    NTSTATUS GetSampleTypes(PFILE_OBJECT, PVOID Buffer, PULONG Length) override;
    NTSTATUS GetLatencyTable(PFILE_OBJECT, PVOID Buffer, PULONG Length) override;
    NTSTATUS SetSampleType(PFILE_OBJECT, LONG SampleType) override;
    NTSTATUS SetLatency(PFILE_OBJECT, LONG LatencyIndex) override;
    NTSTATUS GetBufferSizes(PFILE_OBJECT, asio::BufferSizes* Sizes) override;
    NTSTATUS GetSampleRate(PFILE_OBJECT, PULONG Rate) override;
    NTSTATUS CanSampleRate(PFILE_OBJECT, ULONG Rate) override;
    NTSTATUS SetSampleRate(PFILE_OBJECT, ULONG Rate) override;
    NTSTATUS GetBufferSizeRange(PFILE_OBJECT, asio::BufferSizeRange* Range) override;
    NTSTATUS CreateBuffers(PFILE_OBJECT, const VOID* Request, PVOID Reply, ULONG InputLength,
                           ULONG ReplyLength) override;
    NTSTATUS DisposeBuffers(PFILE_OBJECT) override;
    NTSTATUS Start(PFILE_OBJECT, PHANDLE BufferSwitchEvent) override;
    NTSTATUS Stop(PFILE_OBJECT, PIRP) override;
    NTSTATUS CanSetDataMode(PFILE_OBJECT, ULONG Mode) override;
    NTSTATUS SetDataMode(PFILE_OBJECT, ULONG Mode) override;
    NTSTATUS GetDataMode(PFILE_OBJECT, PULONG Mode) override;

    // The operations called, by name, in order; and the last value or handle passed.
    std::vector<std::string> calls;
    ULONG64 lastValue = 0;
    NTSTATUS answer = STATUS_SUCCESS;
    // The channel entries' bytes CreateBuffers read.
    ULONG requestEntriesRead = 0;

private:
    NTSTATUS Called(const char* name);
};

// The double on its own, not part of an object (its references are not counted).
class CAsioPrivateAlone final : public CAsioPrivateDouble {
public:
    HRESULT QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
};
