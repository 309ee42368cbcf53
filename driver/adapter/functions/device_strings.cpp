/*
 * Fetches string descriptors from the device and turns them into terminated UTF-16 text.
 * ReadVendorString tries two descriptor indexes through ReadStringDescriptor, and StartsWith
 * compares such a text with a known beginning. The length is set to 0 before each read, so a
 * failed one reports no characters.
 */
#include "driver/adapter/functions/device_strings.h"

#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kStringTag = 0x72745344;  // "DStr"

}  // namespace

NTSTATUS ReadStringDescriptor(IUSBDevice* Usb, UCHAR Index, USHORT Language, ULONG RequestBytes,
                              PWSTR Text, ULONG Capacity, PULONG Length) {
    *Length = 0;
    if (Capacity)
        Text[0] = 0;
    auto* buffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, RequestBytes, kStringTag));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, RequestBytes);
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_STRING_DESCRIPTOR_TYPE, Index, Language, buffer, nullptr,
                                 RequestBytes, nullptr);
    NTSTATUS status = Usb->SubmitUrbSync(&urb);
    if (NT_SUCCESS(status)) {
        const ULONG received = urb.UrbControlDescriptorRequest.TransferBufferLength;
        // Only what the descriptor says it holds and what actually arrived counts.
        ULONG bytes = buffer[0] < received ? buffer[0] : received;
        // The descriptor starts with its length and type bytes, so fewer than 2 usable bytes, or
        // another type, is refused.
        if (bytes < 2 || buffer[1] != USB_STRING_DESCRIPTOR_TYPE) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            // The 2 header bytes come off before halving: 10 usable bytes give 4 characters, and
            // an odd last byte is dropped.
            ULONG chars = (bytes - 2) / 2;
            if (Capacity && chars > Capacity - 1)
                chars = Capacity - 1;
            for (ULONG i = 0; i < chars; ++i)
                Text[i] = char16_t(buffer[2 + 2 * i] | buffer[3 + 2 * i] << 8);
            if (Capacity)
                Text[chars] = 0;
            *Length = chars;
        }
    }
    ExFreePoolWithTag(buffer, kStringTag);
    return status;
}

NTSTATUS ReadVendorString(IUSBDevice* Usb, PWSTR Text, ULONG Capacity, PULONG Length) {
    NTSTATUS status = ReadStringDescriptor(Usb, kVendorStringIndex, kLanguageEnglishUs,
                                           kVendorStringBytes, Text, Capacity, Length);
    // The second read starts by clearing Text and Length again, so nothing of the first attempt
    // remains.
    if (!NT_SUCCESS(status))
        status = ReadStringDescriptor(Usb, kVendorStringFallbackIndex, kLanguageEnglishUs,
                                      kVendorStringBytes, Text, Capacity, Length);
    return status;
}

bool StartsWith(const char16_t* Text, ULONG Length, const char16_t* Prefix) {
    ULONG i = 0;
    // Length is tested before Text[i] is read, so a text shorter than the prefix fails without a
    // read past its end.
    for (; Prefix[i]; ++i)
        if (i >= Length || Text[i] != Prefix[i])
            return false;
    return true;
}
