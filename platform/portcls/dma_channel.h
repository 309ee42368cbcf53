// A software DMA channel: a cyclic buffer in non-paged pool that a port and its miniport stream
// share (no hardware moves it; the miniport reports how far the device has got).
#pragma once

#include "platform/portcls/portcls.h"

namespace plat {

class CDmaChannel : public IDmaChannel, public CUnknown {
public:
    CDmaChannel(PUNKNOWN OuterUnknown, ULONG MaximumLength);
    ~CDmaChannel() override;

    DECLARE_STD_UNKNOWN()

    NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
    void FreeBuffer() override;
    ULONG TransferCount() override;
    ULONG MaximumBufferSize() override;
    ULONG AllocatedBufferSize() override;
    ULONG BufferSize() override;
    void SetBufferSize(ULONG BufferSize) override;
    PVOID SystemAddress() override;
    PHYSICAL_ADDRESS PhysicalAddress() override;
    PADAPTER_OBJECT GetAdapterObject() override;
    // Copies only when the buffer-side range lies within the buffer.
    void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

private:
    bool InBuffer(PVOID Address, ULONG ByteCount) const;

    ULONG m_MaximumLength;
    PVOID m_Buffer = nullptr;
    ULONG m_AllocatedSize = 0;
    ULONG m_BufferSize = 0;
};

}  // namespace plat
