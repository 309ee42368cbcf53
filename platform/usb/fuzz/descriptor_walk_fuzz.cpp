// Fuzz target: a configuration as the device might send it, through every descriptor walk a
// driver runs over it. Whatever the bytes, nothing may be read outside the buffer and the request
// built from the interfaces found must describe exactly those interfaces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/usb/audio_descriptors.h"
#include "platform/usb/usbd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool valid = plat::IsConfigurationDescriptorValid(data, ULONG(size));
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return 0;

    // A driver holds wTotalLength bytes: the bytes received, padded with zeros when the device
    // sent fewer (the walk then meets a zero length).
    USHORT total;
    std::memcpy(&total, data + 2, sizeof(total));
    std::vector<UCHAR> buffer(std::max<size_t>(total, sizeof(USB_CONFIGURATION_DESCRIPTOR)), 0);
    std::memcpy(buffer.data(), data, std::min(size, buffer.size()));
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer.data());

    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    ULONG pipes = 0;
    PVOID position = buffer.data();
    while (PUSB_INTERFACE_DESCRIPTOR interface =
               USBD_ParseConfigurationDescriptorEx(config, position, -1, -1, -1, -1, -1)) {
        if (interface->bAlternateSetting == 0) {
            list.push_back({interface, nullptr});
            pipes += interface->bNumEndpoints;
        }
        // The endpoints and class descriptors that follow, read the way the drivers read them.
        const ULONG rest =
            ULONG(buffer.data() + config->wTotalLength - reinterpret_cast<UCHAR*>(interface));
        PVOID at = interface;
        while (PUSB_COMMON_DESCRIPTOR d =
                   USBD_ParseDescriptors(interface, rest, at, USB_AUDIO_CS_INTERFACE)) {
            if (d->bLength >= sizeof(USB_AUDIO_FEATURE_UNIT_DESCRIPTOR) &&
                reinterpret_cast<PUSB_AUDIO_CS_DESCRIPTOR_HEADER>(d)->bDescriptorSubtype ==
                    USB_AUDIO_AC_FEATURE_UNIT) {
                auto* fu = reinterpret_cast<PUSB_AUDIO_FEATURE_UNIT_DESCRIPTOR>(d);
                volatile ULONG bits = 0;
                for (ULONG i = 0; i < UsbAudioFeatureUnitEntryCount(fu); ++i)
                    bits = bits | UsbAudioFeatureUnitControls(fu, i);
            }
            at = reinterpret_cast<UCHAR*>(d) + d->bLength;
            if (static_cast<UCHAR*>(at) >= reinterpret_cast<UCHAR*>(interface) + rest)
                break;
        }
        position = reinterpret_cast<UCHAR*>(interface) + interface->bLength;
        if (static_cast<UCHAR*>(position) >= buffer.data() + config->wTotalLength)
            break;
    }
    if (valid && config->wTotalLength > size)
        std::abort();  // validation accepted a short read

    list.push_back({nullptr, nullptr});
    if (PURB urb = USBD_CreateConfigurationRequestEx(config, list.data())) {
        const size_t interfaces = list.size() - 1;
        if (urb->UrbHeader.Length != GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces, pipes))
            std::abort();
        for (size_t i = 0; i < interfaces; ++i)
            if (list[i].Interface->NumberOfPipes != list[i].InterfaceDescriptor->bNumEndpoints)
                std::abort();
        ExFreePool(urb);
    }
    return 0;
}
