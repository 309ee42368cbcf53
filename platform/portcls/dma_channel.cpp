/*
 * Keeps one zero-filled block of non-paged memory and the sizes that describe it. AllocateBuffer
 * sets block and sizes together and FreeBuffer clears them together, so a null block goes with
 * sizes of 0. The adjustable size stays at or below the allocated one, and both copy directions
 * ask InBuffer first.
 */
#include "platform/portcls/dma_channel.h"

#include <cstring>

#include "platform/portcls/port_internal.h"

namespace plat {

namespace {
constexpr ULONG kDmaTag = 0x616D4450;  // "PDma"
}

CDmaChannel::CDmaChannel(PUNKNOWN outer, ULONG maximumLength)
    : CUnknown(outer), m_MaximumLength(maximumLength) {}

CDmaChannel::~CDmaChannel() {
    FreeBuffer();
}

NTSTATUS CDmaChannel::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_IDmaChannel)) {
        *out = static_cast<IDmaChannel*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

NTSTATUS CDmaChannel::AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS) {
    if (size == 0 || size > m_MaximumLength)
        return STATUS_INVALID_PARAMETER;
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, size, kDmaTag);
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, size);
    // The old block goes only once the new one exists, so a failed call leaves the channel as it
    // was. FreeBuffer zeroes the sizes too, so it has to run before they are set.
    FreeBuffer();
    m_Buffer = block;
    m_AllocatedSize = m_BufferSize = size;
    return STATUS_SUCCESS;
}

void CDmaChannel::FreeBuffer() {
    if (m_Buffer)
        ExFreePoolWithTag(m_Buffer, kDmaTag);
    m_Buffer = nullptr;
    m_AllocatedSize = m_BufferSize = 0;
}

ULONG CDmaChannel::TransferCount() {
    return m_AllocatedSize;
}
ULONG CDmaChannel::MaximumBufferSize() {
    return m_MaximumLength;
}
ULONG CDmaChannel::AllocatedBufferSize() {
    return m_AllocatedSize;
}
ULONG CDmaChannel::BufferSize() {
    return m_BufferSize;
}
void CDmaChannel::SetBufferSize(ULONG size) {
    // A size above the allocation is ignored and the earlier one stays; without a buffer only 0
    // passes.
    if (size <= m_AllocatedSize)
        m_BufferSize = size;
}
PVOID CDmaChannel::SystemAddress() {
    return m_Buffer;
}
PHYSICAL_ADDRESS CDmaChannel::PhysicalAddress() {
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0;
    return address;
}
PADAPTER_OBJECT CDmaChannel::GetAdapterObject() {
    return nullptr;
}

bool CDmaChannel::InBuffer(PVOID address, ULONG count) const {
    auto* start = static_cast<BYTE*>(m_Buffer);
    auto* at = static_cast<BYTE*>(address);
    // Checking count first keeps the subtraction from wrapping. With 4096 bytes allocated and a
    // count of 512, offsets up to 3584 pass.
    return m_Buffer != nullptr && at >= start && count <= m_AllocatedSize &&
           size_t(at - start) <= m_AllocatedSize - count;
}

void CDmaChannel::CopyTo(PVOID destination, PVOID source, ULONG count) {
    if (InBuffer(destination, count))
        std::memcpy(destination, source, count);
}

void CDmaChannel::CopyFrom(PVOID destination, PVOID source, ULONG count) {
    if (InBuffer(source, count))
        std::memcpy(destination, source, count);
}

}  // namespace plat
