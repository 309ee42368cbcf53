// Reading the device's string descriptors (the product and manufacturer names, the chip's vendor
// string) and the chip identities the driver recognises by them (their rows: known_devices.h).
#pragma once

#include <cstddef>

#include "driver/device/usb_device_interface.h"

inline constexpr USHORT kLanguageEnglishUs = 0x0409;
// The chip's vendor string is offered at the first index, or else at the second.
inline constexpr UCHAR kVendorStringIndex = 0x50;
inline constexpr UCHAR kVendorStringFallbackIndex = 0x32;
// The buffer a vendor string is read into, header included.
inline constexpr ULONG kVendorStringBytes = 104;

// Reads string descriptor Index into Text (Capacity characters, terminated) and gives its length
// in characters. The descriptor's own length is checked against what arrived.
NTSTATUS ReadStringDescriptor(IUSBDevice* Usb, UCHAR Index, USHORT Language, ULONG RequestBytes,
                              PWSTR Text, ULONG Capacity, PULONG Length);
// The vendor string from its index or the fallback one.
NTSTATUS ReadVendorString(IUSBDevice* Usb, PWSTR Text, ULONG Capacity, PULONG Length);

// Whether Text begins with Prefix.
bool StartsWith(const char16_t* Text, ULONG Length, const char16_t* Prefix);

// The maker's chip identities, as their vendor strings begin.
namespace chip {
// Variant D: three characters. Variants C and B, and chip E: four characters. Chips F and G: the
// whole string.
inline constexpr char16_t kVariantD[] = u"QZD";
inline constexpr char16_t kVariantC[] = u"QZC4";
inline constexpr char16_t kVariantB[] = u"QZB4";
inline constexpr char16_t kChipE[] = u"QZE4";
inline constexpr char16_t kChipF[] = u"QZF601";
inline constexpr char16_t kChipG[] = u"QZG601";
// The project's laboratory chip (the whole string), on no maker's product.
inline constexpr char16_t kLaboratory[] = u"TLVLAB";

// Variant D's first configuration byte (vendor request 0x81 to the "other" recipient, wIndex 9)
// when the chip shows its signature (the second byte, wIndex 8, is then 3).
inline constexpr UCHAR kVariantDSignature = 0x5D;
// Chip E's configuration byte (vendor request to the "other" recipient) and its full-feature
// value.
inline constexpr UCHAR kChipERequest = 2;
inline constexpr USHORT kChipEValue = 0x51;
inline constexpr UCHAR kChipEFullFeature = 0x5A;
// Chip G's mode byte (mode in bits 1 to 3) and disable byte (bit 1).
inline constexpr UCHAR kChipGRequest = 0;
inline constexpr USHORT kChipGModeValue = 0x1A;
inline constexpr USHORT kChipGDisableValue = 0x20;
inline constexpr UCHAR kChipGFirstMode = 1;
inline constexpr UCHAR kChipGSecondMode = 2;
}  // namespace chip
