/*
 * Walks chains of USB descriptors and builds select-configuration requests from them. WellFormedAt
 * decides whether the next descriptor can be used, and both the validity check and the search by
 * type step through a buffer with it, moving on by bLength. USBD_ParseConfigurationDescriptorEx
 * filters the interfaces that search finds. USBD_CreateConfigurationRequestEx turns a list of
 * chosen interfaces into one allocated URB and points each list entry at its record inside it.
 */
#include "platform/usb/usbd.h"

#include "platform/kernel/pool.h"

namespace plat {

ULONG MinimumDescriptorLength(UCHAR descriptorType) {
    switch (descriptorType) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            return sizeof(USB_DEVICE_DESCRIPTOR);
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        case USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE:
            return sizeof(USB_CONFIGURATION_DESCRIPTOR);
        case USB_INTERFACE_DESCRIPTOR_TYPE:
            return sizeof(USB_INTERFACE_DESCRIPTOR);
        case USB_ENDPOINT_DESCRIPTOR_TYPE:
            return sizeof(USB_ENDPOINT_DESCRIPTOR);
        case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE:
            return sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR);
        case USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE:
            return sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR);
        default:
            // Unknown types, such as class-specific ones, need only the common header. As no
            // minimum is zero, a descriptor that passes WellFormedAt always moves a walk forward,
            // so the loops end.
            return sizeof(USB_COMMON_DESCRIPTOR);
    }
}

namespace {

// The descriptor at p if it is whole and well formed within [p, end), else null.
const USB_COMMON_DESCRIPTOR* WellFormedAt(const UCHAR* p, const UCHAR* end) {
    // The order matters: p >= end is ruled out before the difference is cast to size_t, and both
    // header bytes must be present before p[0] and p[1] are read.
    if (p >= end || size_t(end - p) < sizeof(USB_COMMON_DESCRIPTOR))
        return nullptr;
    const UCHAR length = p[0];
    // An endpoint descriptor that claims 7 bytes with only 5 left is refused here, as is one that
    // claims fewer than 7.
    if (length < MinimumDescriptorLength(p[1]) || length > size_t(end - p))
        return nullptr;
    return reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p);
}

// A configuration's usable bytes: wTotalLength, or 0 when the head itself is malformed.
ULONG ConfigurationLength(const USB_CONFIGURATION_DESCRIPTOR* config) {
    // The result is the descriptor's own claim, since no buffer size is passed in. Callers must
    // have that many readable bytes or, like IsConfigurationDescriptorValid, compare it with the
    // real length.
    if (config == nullptr || config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return 0;
    return config->wTotalLength;
}

}  // namespace

bool IsConfigurationDescriptorValid(const void* Buffer, ULONG Length) {
    if (Buffer == nullptr || Length < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return false;
    const auto* config = static_cast<const USB_CONFIGURATION_DESCRIPTOR*>(Buffer);
    if (config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return false;
    const ULONG total = ConfigurationLength(config);
    // A buffer longer than wTotalLength is accepted, and the bytes after the configuration are not
    // examined.
    if (total == 0 || total > Length)
        return false;
    // The walk returns total only when the descriptors fill the configuration exactly; any smaller
    // value is the offset of a bad one.
    return MalformedDescriptorOffset(Buffer, total) == total;
}

// Returns the offset of the first malformed descriptor, or Length when there is none. A good
// 9-byte descriptor followed by a zero length byte gives 9; an empty buffer gives 0, which equals
// its Length.
ULONG MalformedDescriptorOffset(const void* Buffer, ULONG Length) {
    const UCHAR* begin = static_cast<const UCHAR*>(Buffer);
    const UCHAR* p = begin;
    const UCHAR* end = begin + Length;
    while (p < end) {
        const USB_COMMON_DESCRIPTOR* d = WellFormedAt(p, end);
        if (d == nullptr)
            return ULONG(p - begin);
        p += d->bLength;
    }
    return Length;
}

}  // namespace plat

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                             PVOID StartPosition, LONG DescriptorType) {
    if (DescriptorBuffer == nullptr || StartPosition == nullptr)
        return nullptr;
    const UCHAR* begin = static_cast<const UCHAR*>(DescriptorBuffer);
    const UCHAR* end = begin + TotalLength;
    const UCHAR* p = static_cast<const UCHAR*>(StartPosition);
    if (p < begin || p >= end)
        return nullptr;
    // The descriptor at StartPosition is itself a candidate, so a caller looking for the next
    // match must first step past the last one. A malformed descriptor ends the search with null,
    // just as finding no match does.
    while (const USB_COMMON_DESCRIPTOR* d = plat::WellFormedAt(p, end)) {
        if (d->bDescriptorType == DescriptorType)
            return const_cast<PUSB_COMMON_DESCRIPTOR>(d);
        p += d->bLength;
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
    const ULONG total = plat::ConfigurationLength(ConfigurationDescriptor);
    if (total == 0)
        return nullptr;
    // -1 accepts any value. Comparing as LONG keeps it distinct from a descriptor byte of 0xFF,
    // which becomes 255.
    auto matches = [](LONG wanted, UCHAR actual) { return wanted == -1 || wanted == LONG(actual); };
    PVOID position = StartPosition;
    while (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(
               ConfigurationDescriptor, total, position, USB_INTERFACE_DESCRIPTOR_TYPE)) {
        auto* interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
        if (matches(InterfaceNumber, interface->bInterfaceNumber) &&
            matches(AlternateSetting, interface->bAlternateSetting) &&
            matches(InterfaceClass, interface->bInterfaceClass) &&
            matches(InterfaceSubClass, interface->bInterfaceSubClass) &&
            matches(InterfaceProtocol, interface->bInterfaceProtocol))
            return interface;
        // Without this step the search would find the same rejected interface forever. Endpoint
        // descriptors in between are passed over by type in USBD_ParseDescriptors.
        position = reinterpret_cast<PUCHAR>(d) + d->bLength;
        if (position >= reinterpret_cast<PUCHAR>(ConfigurationDescriptor) + total)
            break;
    }
    return nullptr;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    const ULONG total = plat::ConfigurationLength(ConfigurationDescriptor);
    if (total == 0 || InterfaceList == nullptr)
        return nullptr;
    const UCHAR* begin = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    const UCHAR* end = begin + total;

    // Size the request; every interface descriptor must lie whole inside the configuration.
    SIZE_T size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG interfaces = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        const UCHAR* p = reinterpret_cast<const UCHAR*>(e->InterfaceDescriptor);
        if (p < begin || p >= end || size_t(end - p) < sizeof(USB_INTERFACE_DESCRIPTOR) ||
            e->InterfaceDescriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
            return nullptr;
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
        ++interfaces;
        // The size is later passed on as a USHORT, so it must fit in 16 bits. Testing on each pass
        // also stops a long list early.
        if (size > 0xFFFF)
            return nullptr;
    }
    if (interfaces == 0)
        return nullptr;

    // The caller owns the returned URB. The list is not modified before this allocation succeeds,
    // so a null return leaves every entry's Interface as it was.
    auto urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, USBD_POOL_TAG));
    if (urb == nullptr)
        return nullptr;
    RtlZeroMemory(urb, size);

    auto* record = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
        const UCHAR pipes = e->InterfaceDescriptor->bNumEndpoints;
        // Must use the same size formula as the first pass, or the records would no longer match
        // the space allocated.
        info->Length = GET_USBD_INTERFACE_SIZE(pipes);
        info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = pipes;
        for (UCHAR i = 0; i < pipes; ++i) {
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[i].PipeFlags = 0;
        }
        // This points into the URB, so it is valid only until the URB is freed.
        e->Interface = info;
        record += info->Length;
    }
    // Has to follow the zeroing, which would otherwise wipe what it fills in. The USHORT cast
    // loses nothing after the 0xFFFF check.
    UsbBuildSelectConfigurationRequest(urb, USHORT(size), ConfigurationDescriptor);
    return urb;
}
