// Descriptor walks and the select-configuration request builder of the USB driver library.
//
// The descriptors come from the device and are not trusted: every walk steps by bLength and stops
// at a descriptor whose bLength is below 2, below the fixed size of its standard type (9 for an
// interface or configuration, 7 for an endpoint, 18 for a device descriptor) or larger than the
// bytes left before the end of the buffer (wTotalLength for a configuration). Such a descriptor
// and everything after it are treated as absent, so a search past it finds nothing; nothing is
// ever read beyond the buffer. The configuration walks trust wTotalLength to give the size of the
// buffer the caller holds; plat::IsConfigurationDescriptorValid checks a configuration against
// the bytes actually received before anything else looks at it.
#pragma once

#include "platform/usb/urb.h"

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;  // null ends the list
    PUSBD_INTERFACE_INFORMATION Interface;          // set by USBD_CreateConfigurationRequestEx
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// The first descriptor of DescriptorType at or after StartPosition, within TotalLength bytes of
// DescriptorBuffer; null when there is none before the end or a malformed descriptor.
// StartPosition must lie inside the buffer (else null).
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                             PVOID StartPosition, LONG DescriptorType);

// The first interface descriptor at or after StartPosition (inside the configuration) whose
// number, alternate setting, class, subclass and protocol match; -1 matches any value.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);

// A select-configuration URB for the interfaces of InterfaceList (ended by a null descriptor),
// allocated from non-paged pool and zeroed; every pipe gets USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE.
// Each list entry's Interface is pointed at its record inside the URB. The caller frees the URB
// with ExFreePool. Null when allocation fails, the list is empty, an interface descriptor does not
// lie inside the configuration, or the request would exceed 65535 bytes.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// Pool tag of the URBs USBD_CreateConfigurationRequestEx allocates ("USBD").
#define USBD_POOL_TAG ((ULONG)0x44425355)

namespace plat {

// Whether Length bytes received from the device hold a whole, well-formed configuration: a
// configuration descriptor of at least 9 bytes whose wTotalLength is between 9 and Length, and a
// chain of descriptors that ends exactly at wTotalLength with none malformed (see above).
bool IsConfigurationDescriptorValid(const void* Buffer, ULONG Length);
// The offset of the first descriptor of a chain of Length bytes that is not whole and well formed
// (see above), or Length when the chain ends exactly there: where a refused configuration breaks.
ULONG MalformedDescriptorOffset(const void* Buffer, ULONG Length);

// The smallest bLength a descriptor of this standard type may have (2 for types without a fixed
// part, such as strings and class-specific descriptors).
ULONG MinimumDescriptorLength(UCHAR descriptorType);

}  // namespace plat
