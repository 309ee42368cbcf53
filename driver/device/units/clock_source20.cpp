/*
 * Reads and sets a clock's sampling rate with control requests and wraps the clock in a node that
 * lists its rates. BuildNodes asks GetRateCount how many subranges there are, has GetRates turn
 * them into plain numbers, then binds the node to this object and registers it. It reads
 * m_Descriptor, so the descriptor must be stored before it runs. Rates travel as 4-byte
 * little-endian values, in the RANGE answer as well as in the current-rate requests.
 */
#include "driver/device/units/clock_source20.h"

#include "driver/device/nodes/unit_terminal_node.h"
#include "driver/device/units/terminal20.h"

namespace {

constexpr USHORT kSamplingFrequencyControl = 0x0100;
constexpr USHORT kClockValidityControl = 0x0200;
// A RANGE answer: the subrange count (2 bytes), then MIN, MAX and RES of 4 bytes each.
constexpr ULONG kCountBytes = 2;
constexpr ULONG kSubrangeBytes = 12;
constexpr ULONG kRateBytes = 4;

ULONG Read32(const UCHAR* p) {
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
}

}  // namespace

CClockSource20::CClockSource20(ULONG ProvisionalId) : CUnit(ProvisionalId) {}

NTSTATUS CClockSource20::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_IClockSource)) {
        *Interface = static_cast<IClockSource*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnit::NonDelegatingQueryInterface(InterfaceId, Interface);
}

// The buffer has room for the count and one subrange, but only the two count bytes are needed. An
// answer too short to hold them is a failure, and *Count is then left alone.
NTSTATUS CClockSource20::GetRateCount(PULONG Count) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    UCHAR head[kCountBytes + kSubrangeBytes] = {};
    ULONG received = 0;
    const NTSTATUS status = SendRequest(false, true, kRequestRange20, kSamplingFrequencyControl,
                                        head, sizeof(head), &received);
    if (!NT_SUCCESS(status))
        return status;
    if (received < kCountBytes)
        return STATUS_UNSUCCESSFUL;
    *Count = ULONG(head[0] | head[1] << 8);
    return STATUS_SUCCESS;
}

NTSTATUS CClockSource20::GetRates(PULONG Count, PULONG Rates) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    ULONG available = 0;
    NTSTATUS status = GetRateCount(&available);
    if (!NT_SUCCESS(status))
        return status;
    // As many as the device has and the caller has room for (and no more than a sane device has).
    ULONG count = *Count < available ? *Count : available;
    if (count > kMaxRates)
        count = kMaxRates;
    *Count = count;
    // A capacity of 0, or a device without rates, succeeds here before Rates is looked at, so
    // Rates may be null in that case.
    if (count == 0)
        return STATUS_SUCCESS;
    if (!Rates)
        return STATUS_INVALID_PARAMETER;
    // The request asks for exactly the subranges that will be used: three rates need 2 + 12 * 3 =
    // 38 bytes, and the limit of 255 needs 3062.
    const ULONG bytes = kCountBytes + kSubrangeBytes * count;
    auto* answer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, UAC20_TAG));
    if (!answer)
        return STATUS_INSUFFICIENT_RESOURCES;
    status = GetExact(false, kRequestRange20, kSamplingFrequencyControl, answer, bytes);
    for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
        const UCHAR* subrange = answer + kCountBytes + kSubrangeBytes * i;
        const ULONG minimum = Read32(subrange);
        const ULONG maximum = Read32(subrange + kRateBytes);
        const ULONG resolution = Read32(subrange + 2 * kRateBytes);
        // The maximum is stored before the check, so even a refused subrange leaves its upper end
        // in the list. A discrete 48000 Hz arrives as minimum 48000, maximum 48000 and resolution
        // 0.
        Rates[i] = maximum;
        // Only discrete rates are offered; a continuous range is refused, the rest still listed.
        if (minimum != maximum || resolution != 0) {
            // The failing status ends the outer loop, so the remaining maxima are copied here
            // without being checked.
            status = STATUS_INVALID_PARAMETER;
            for (ULONG j = i + 1; j < count; ++j)
                Rates[j] = Read32(answer + kCountBytes + kSubrangeBytes * j + kRateBytes);
        }
    }
    ExFreePoolWithTag(answer, UAC20_TAG);
    return status;
}

NTSTATUS CClockSource20::SetCurrentRate(ULONG Rate) {
    // The low byte goes first: 48000 is 0xBB80 and is sent as 80 BB 00 00.
    UCHAR bytes[kRateBytes] = {UCHAR(Rate), UCHAR(Rate >> 8), UCHAR(Rate >> 16), UCHAR(Rate >> 24)};
    return SendRequest(false, false, kRequestCur20, kSamplingFrequencyControl, bytes,
                       sizeof(bytes));
}

NTSTATUS CClockSource20::GetCurrentRate(PULONG Rate) {
    if (!Rate)
        return STATUS_INVALID_PARAMETER;
    UCHAR bytes[kRateBytes] = {};
    const NTSTATUS status =
        GetExact(false, kRequestCur20, kSamplingFrequencyControl, bytes, sizeof(bytes));
    if (NT_SUCCESS(status))
        *Rate = Read32(bytes);
    return status;
}

NTSTATUS CClockSource20::IsClockValid(PULONG Valid) {
    if (!Valid)
        return STATUS_INVALID_PARAMETER;
    UCHAR byte = 0;
    const NTSTATUS status = GetExact(false, kRequestCur20, kClockValidityControl, &byte, 1);
    if (NT_SUCCESS(status))
        *Valid = byte;
    return status;
}

NTSTATUS CClockSource20::Init(ULONG, const ULONG*) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CClockSource20::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    return ParseWith(Descriptor, Owner, Hal, kAcClockSource20, kLength);
}

NTSTATUS CClockSource20::BuildNodes(IAudioHal* Hal) {
    m_ElementId = m_Descriptor[3];
    m_TypeCode = kAcClockSource20;
    // A clock source has nothing feeding it, so its source list is empty.
    NTSTATUS status = SetSourceIds(0, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    auto* node = new (NonPagedPool, UAC20_TAG) CUnitClockNode(Hal->GetNodeCount());
    if (!node)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This reference keeps the node alive through Bind and RegisterNode. The Release at the end
    // gives it back on success and failure alike.
    node->AddRef();
    ULONG count = 0;
    status = GetRateCount(&count);
    // A failed count request and a count of zero end the same way, because a clock node without
    // rates is not built.
    if (!NT_SUCCESS(status) || count < 1)
        status = STATUS_UNSUCCESSFUL;
    PULONG rates = nullptr;
    if (NT_SUCCESS(status)) {
        if (count > kMaxRates)
            count = kMaxRates;
        rates = static_cast<PULONG>(
            ExAllocatePoolWithTag(PagedPool, SIZE_T(count) * sizeof(ULONG), CLOCK_NODE_TAG));
        if (!rates)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // A single continuous subrange makes GetRates fail, and then no clock node is registered.
    if (NT_SUCCESS(status))
        status = GetRates(&count, rates);
    if (NT_SUCCESS(status))
        status = node->Bind(static_cast<IClockSource*>(this), count, rates);
    // The array is freed as soon as Bind returns, so the node must not go on using this pointer.
    if (rates)
        ExFreePoolWithTag(rates, CLOCK_NODE_TAG);
    if (NT_SUCCESS(status))
        status = RegisterNode(Hal, node);
    node->Release();
    return status;
}
