/*
 * Keeps one block of non-paged memory that is replaced, freed and copied under m_Lock.
 * AllocateBuffer and FreeBuffer change the pointer, the sizes and the derived class's offset in
 * one locked step. CopyTo and CopyFrom check the range and copy within one locked section, so the
 * block cannot be swapped between the two.
 */
#include "driver/streaming/software_dma_channel.h"

#include <cstring>

#include "platform/kernel/pool.h"

CSoftwareDmaChannel::CSoftwareDmaChannel(ULONG BufferTag) : m_BufferTag(BufferTag) {
    KeInitializeSpinLock(&m_Lock);
}

// Compares the count with the space left, since adding it to the address could overflow. In a
// 1000-byte block, 100 bytes at offset 900 pass and 101 do not.
bool CSoftwareDmaChannel::WithinBuffer(const void* Address, ULONG ByteCount) const {
    const auto* at = static_cast<const UCHAR*>(Address);
    return m_Buffer && at >= m_Buffer && at <= m_Buffer + m_AllocatedSize &&
           ByteCount <= ULONG(m_Buffer + m_AllocatedSize - at);
}

NTSTATUS CSoftwareDmaChannel::AllocateBuffer(ULONG Size, PPHYSICAL_ADDRESS) {
    if (Size == 0 || Size > kMaximumBufferSize)
        return STATUS_INVALID_PARAMETER;
    // Allocating and clearing before taking the lock keeps the spin lock short, and a failed
    // allocation leaves the old block in use.
    auto* block =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, Size, m_BufferTag));
    if (!block)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, Size);
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    PUCHAR previous = m_Buffer;
    m_Buffer = block;
    m_AllocatedSize = m_BufferSize = Size;
    ResetOffsetLocked();
    KeReleaseSpinLock(&m_Lock, irql);
    // Freed only after the swap, when no locked copy can still be using it.
    if (previous)
        ExFreePoolWithTag(previous, m_BufferTag);
    return STATUS_SUCCESS;
}

void CSoftwareDmaChannel::FreeBuffer() {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    PUCHAR previous = m_Buffer;
    m_Buffer = nullptr;
    m_AllocatedSize = m_BufferSize = 0;
    ResetOffsetLocked();
    KeReleaseSpinLock(&m_Lock, irql);
    if (previous)
        ExFreePoolWithTag(previous, m_BufferTag);
}

ULONG CSoftwareDmaChannel::BufferSize() {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    const ULONG size = m_BufferSize ? m_BufferSize : m_AllocatedSize;
    KeReleaseSpinLock(&m_Lock, irql);
    return size;
}

PHYSICAL_ADDRESS CSoftwareDmaChannel::PhysicalAddress() {
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0;
    return address;
}

void CSoftwareDmaChannel::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // A range outside the block is skipped, and the caller is not told.
    if (WithinBuffer(Destination, ByteCount))
        std::memcpy(Destination, Source, ByteCount);
    KeReleaseSpinLock(&m_Lock, irql);
}

void CSoftwareDmaChannel::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (WithinBuffer(Source, ByteCount))
        std::memcpy(Destination, Source, ByteCount);
    KeReleaseSpinLock(&m_Lock, irql);
}

void CSoftwareDmaChannel::SilenceIn(const WAVEFORMATEX& Format, PVOID Buffer, ULONG ByteCount) {
    if (!WithinBuffer(Buffer, ByteCount))
        return;
    // 8-bit PCM is unsigned, with its midpoint at 0x80.
    std::memset(Buffer, Format.wBitsPerSample == 8 ? 0x80 : 0, ByteCount);
}

NTSTATUS CSoftwareDmaChannel::NormalizeIn(const WAVEFORMATEX& Format, PLONGLONG PhysicalPosition) {
    if (!PhysicalPosition)
        return STATUS_INVALID_PARAMETER;
    // For 16-bit stereo at 48000 Hz a frame is 4 bytes, so a position of 192000 becomes 2500000 *
    // 192000 / 48000 = 10000000, one second.
    const ULONG frameBytes = ULONG(Format.nChannels) * (Format.wBitsPerSample / 8);
    if (!frameBytes || !Format.nSamplesPerSec)
        return STATUS_INVALID_DEVICE_STATE;
    *PhysicalPosition = LONGLONG(10000000 / frameBytes) * *PhysicalPosition / Format.nSamplesPerSec;
    return STATUS_SUCCESS;
}
