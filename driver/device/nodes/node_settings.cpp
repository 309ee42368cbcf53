/*
 * Builds a value name from an element id, and for channel values also from the endpoint kind, then
 * reads or writes that name in the driver's settings. Channel values pass the channel separately
 * as an index, while single values are stored as four bytes of REG_BINARY. The two name formats
 * are the keys of what is already stored, so changing one would leave saved values unfound.
 */
#include "driver/device/nodes/node_settings.h"

#include "driver/device/settings_store.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl_string.h"

namespace {

constexpr ULONG kNameChars = kSettingsIndexedNameMax + 1;

}  // namespace

// The kind is padded with a space, not a zero: element 12 gives "Unit12_ 3_" for kind 3 and
// "Unit12_10_" for kind 10. Bytes is the buffer size in bytes, not characters, and a name that
// does not fit returns a failure status.
NTSTATUS FormatNodeKindName(PWSTR Name, SIZE_T Bytes, ULONG ElementId, ULONG Kind) {
    return RtlStringCbPrintfW(Name, Bytes, u"%s%02d_%2d_", u"Unit", ElementId, Kind);
}

// The two digits are a minimum width: element 7 gives "Unit07_" and element 123 gives "Unit123_".
NTSTATUS FormatNodeName(PWSTR Name, SIZE_T Bytes, ULONG ElementId) {
    return RtlStringCbPrintfW(Name, Bytes, u"%s%02d_", u"Unit", ElementId);
}

bool ReadNodeChannelValue(PDEVICE_OBJECT DeviceObject, ULONG ElementId, ULONG Kind, ULONG Channel,
                          PVOID Value, ULONG Size) {
    WCHAR name[kNameChars];
    if (!DeviceObject || !NT_SUCCESS(FormatNodeKindName(name, sizeof(name), ElementId, Kind)))
        return false;
    return NT_SUCCESS(
        AccessIndexedSettingsValue(DeviceObject, kSettingsRead, Value, Size, name, LONG(Channel)));
}

// The const_cast is there because reading and writing share one access function with a single
// non-const buffer parameter.
void WriteNodeChannelValue(PDEVICE_OBJECT DeviceObject, ULONG ElementId, ULONG Kind, ULONG Channel,
                           const void* Value, ULONG Size) {
    WCHAR name[kNameChars];
    if (!DeviceObject || !NT_SUCCESS(FormatNodeKindName(name, sizeof(name), ElementId, Kind)))
        return;
    // A value that cannot be stored is only not remembered; the device has it.
    AccessIndexedSettingsValue(DeviceObject, kSettingsWrite, const_cast<PVOID>(Value), Size, name,
                               LONG(Channel));
}

bool ReadNodeValue(PDEVICE_OBJECT DeviceObject, ULONG ElementId, PULONG Value) {
    WCHAR name[kNameChars];
    if (!DeviceObject || !NT_SUCCESS(FormatNodeName(name, sizeof(name), ElementId)))
        return false;
    // Reading into a local keeps the caller's value intact on failure, so a caller can preset
    // *Value with its default. Value must not be null.
    ULONG stored = *Value;
    if (!NT_SUCCESS(AccessSettingsValue(DeviceObject, kSettingsRead, nullptr, name, REG_BINARY,
                                        &stored, sizeof(stored))))
        return false;
    *Value = stored;
    return true;
}

// Returns nothing, so a caller cannot tell whether the value was stored.
void WriteNodeValue(PDEVICE_OBJECT DeviceObject, ULONG ElementId, ULONG Value) {
    WCHAR name[kNameChars];
    if (!DeviceObject || !NT_SUCCESS(FormatNodeName(name, sizeof(name), ElementId)))
        return;
    AccessSettingsValue(DeviceObject, kSettingsWrite, nullptr, name, REG_BINARY, &Value,
                        sizeof(Value));
}
