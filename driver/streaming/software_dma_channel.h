// CSoftwareDmaChannel: a wave pin stream's cyclic buffer as the port sees its DMA channel
// (IDmaChannel), in software: a zero-filled block of non-paged memory that the port and the
// stream share, at most kMaximumBufferSize bytes. The stream keeps its own offset into the block
// (where it reads for playback, where it writes a recording) under the same spin lock; a new
// block, or none, sets that offset back to 0 (ResetOffsetLocked), since an offset into the old
// block means nothing in the new one. Every copy the port asks for is bounded by the block and
// made under that lock: the port writes an application's audio in, or takes a recording out,
// while the stream reads or writes the block on another thread.
#pragma once

#include "platform/portcls/portcls.h"

class CSoftwareDmaChannel : public IDmaChannel {
public:
    // The biggest cyclic buffer the port may ask for.
    static constexpr ULONG kMaximumBufferSize = 307200;

    // Blocks are allocated with `BufferTag`.
    explicit CSoftwareDmaChannel(ULONG BufferTag);
    virtual ~CSoftwareDmaChannel() = default;

    NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS Constraint) override;
    void FreeBuffer() override;
    ULONG TransferCount() override { return m_AllocatedSize; }
    ULONG MaximumBufferSize() override { return kMaximumBufferSize; }
    ULONG AllocatedBufferSize() override { return m_AllocatedSize; }
    // Under the lock: the port asks from its service on the timer's thread while a format change
    // or SetBufferSize may be changing the block on another.
    ULONG BufferSize() override;
    PVOID SystemAddress() override { return m_Buffer; }
    PHYSICAL_ADDRESS PhysicalAddress() override;
    PADAPTER_OBJECT GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

protected:
    // The stream's offset into the block goes back to 0; called with m_Lock held.
    virtual void ResetOffsetLocked() = 0;
    bool WithinBuffer(const void* Address, ULONG ByteCount) const;
    // IMiniportWaveCyclicStream::Silence and NormalizePhysicalPosition for a stream in `Format`:
    // silence only inside the block; a byte position as 100-ns units of the format's frames.
    void SilenceIn(const WAVEFORMATEX& Format, PVOID Buffer, ULONG ByteCount);
    static NTSTATUS NormalizeIn(const WAVEFORMATEX& Format, PLONGLONG PhysicalPosition);

    KSPIN_LOCK m_Lock;
    PUCHAR m_Buffer = nullptr;
    ULONG m_AllocatedSize = 0;
    ULONG m_BufferSize = 0;  // what the port set, within the block; 0: the whole block

private:
    ULONG m_BufferTag;
};
