// CUSBAdapter: the device's identity. Which USB audio function the device gets, the names it is
// shown under (its hardware key and its audio interfaces), the selective-suspend switch of its
// hardware key, and the component id its wave filters report.
#include <cstring>

#include "contract/project_version.h"
#include "driver/adapter/functions/device_strings.h"
#include "driver/adapter/functions/known_devices.h"
#include "driver/adapter/functions/usb_audio10_function.h"
#include "driver/adapter/functions/usb_audio10_function_bc.h"
#include "driver/adapter/functions/usb_audio10_function_d.h"
#include "driver/adapter/functions/usb_audio20_function.h"
#include "driver/adapter/usb_adapter.h"
#include "driver/device/device_refusal.h"
#include "driver/device/stream_engine.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl_string.h"
#include "platform/usb/usbd.h"

namespace {

// Gives the device its audio function and its names. CreateDeviceFunction reads the
// configuration's audio-control interface, creates one function object and keeps pointers to its
// interfaces in the adapter; UpdateFriendlyNames counts endpoints through one of them. Access to
// the hardware key goes through ForEachHardwareKey, which finds the keys and hands each open
// handle to a lambda from WriteEnumValue or ReadDeviceParameter, while interface names are written
// through a key opened per interface link. GetComponentId touches no registry and derives its
// answer from the vendor and product ids and constants.
constexpr ULONG kIdentityTag = 0x6E644948;  // "HIdn"
// Names of more than this many characters count as none.
constexpr ULONG kNameMax = 50;
// Interface names written hold at most this many characters.
constexpr ULONG kInterfaceNameMax = 100;
// The product and maker buffers hold half this number of characters: 256 bytes are 128 WCHARs.
constexpr ULONG kNameRequestBytes = 256;
// Bytes, so room for 500 characters of ids; the buffer itself is 4 bytes larger.
constexpr ULONG kHardwareIdBytes = 1000;
// Characters, not bytes: the path buffer and the key-information buffer each take 400 * 2 = 800
// bytes.
constexpr ULONG kPathChars = 400;

// {8F1275F0-26E9-4264-BA4D-39FFF01D94AA}
constexpr GUID kComponentUsbAudio = {
    0x8F1275F0, 0x26E9, 0x4264, {0xBA, 0x4D, 0x39, 0xFF, 0xF0, 0x1D, 0x94, 0xAA}};

// A code outside the three gives null, which WriteEnumValue turns into STATUS_INVALID_PARAMETER
// before a key is opened.
const char16_t* EnumValueName(ULONG code) {
    switch (code) {
        case 0:
            return u"DeviceDesc";
        case 8:
            return u"Mfg";
        case 9:
            return u"FriendlyName";
        default:
            return nullptr;
    }
}

// Opens an existing key and never creates one; ForEachHardwareKey relies on that failure to move
// on to the next path. The kernel handle is valid in whatever process context the caller runs, and
// the caller closes it.
NTSTATUS OpenKey(PCWSTR path, PHANDLE key) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    return ZwOpenKey(key, KEY_ALL_ACCESS, &attributes);
}

NTSTATUS SetText(HANDLE key, PCWSTR name, PCWSTR text) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // REG_SZ data includes its terminator: a text of 3 characters is written as (3 + 1) * 2 = 8
    // bytes.
    const ULONG bytes = ULONG((std::char_traits<char16_t>::length(text) + 1) * sizeof(WCHAR));
    return ZwSetValueKey(key, &valueName, 0, REG_SZ, const_cast<PWSTR>(text), bytes);
}

// A name string of the device: at most kNameMax characters, trailing spaces stripped.
bool ReadName(IUSBDevice* usb, UCHAR index, PWSTR text, ULONG capacity) {
    ULONG length = 0;
    // In USB descriptors a string index of 0 means that there is no such string, so the device is
    // not asked.
    if (index == 0 || !NT_SUCCESS(ReadStringDescriptor(usb, index, kLanguageEnglishUs,
                                                       kNameRequestBytes, text, capacity, &length)))
        return false;
    // Stripping comes before the length test, so padding does not cost a device its name: 54
    // characters ending in 6 spaces count as 48 and pass.
    while (length > 0 && text[length - 1] == u' ')
        text[--length] = 0;
    // A name still too long is dropped, not cut, and the caller sees the same false as for a
    // missing string.
    if (length > kNameMax) {
        text[0] = 0;
        length = 0;
    }
    return length > 0;
}

}  // namespace

// Picks the function class in two steps: the interface's protocol separates class 2.0 from 1.0,
// then for 1.0 the vendor string picks a variant. IAudioHal is the one interface the function must
// offer; the other two are optional.
NTSTATUS CUSBAdapter::CreateDeviceFunction() {
    PUSB_CONFIGURATION_DESCRIPTOR cd = configurationDescriptor;
    // The -1 arguments match any interface number, alternate setting and protocol; the two 1s ask
    // for the audio class and its audio-control subclass.
    PUSB_INTERFACE_DESCRIPTOR control =
        cd ? USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, 1, 1, -1) : nullptr;
    if (!control) {
        DbgPrint(TOLVAN_REFUSED "the configuration has no audio-control interface\n");
        return STATUS_UNSUCCESSFUL;
    }
    controlInterfaceNumber = control->bInterfaceNumber;
    // The adapter becomes the function's outer object, so references taken on the function's
    // interfaces count on the adapter. The cast settles which IUnknown base is handed over.
    PUNKNOWN outer = static_cast<IAudioHal*>(this);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (control->bInterfaceProtocol == USB_AUDIO_PROTOCOL_2_0) {
        status = CUSBAudio20Function::Create(&function, outer, vendorId, productId);
    } else {
        if (control->bInterfaceProtocol != 0) {
            DbgPrint(TOLVAN_REFUSED
                     "the audio-control interface's protocol 0x%02X is no audio class's\n",
                     control->bInterfaceProtocol);
            return STATUS_UNSUCCESSFUL;
        }
        WCHAR vendor[kVendorStringBytes / 2];
        ULONG length = 0;
        // A vendor string that cannot be read is no error: chip stays null, as for an unknown
        // chip, and the switch falls to Generic10.
        const ChipRow* chip =
            NT_SUCCESS(ReadVendorString(this, vendor, ULONG(std::size(vendor)), &length))
                ? FindChip(vendor, length)
                : nullptr;
        switch (chip ? chip->function : ChipFunction::Generic10) {
            case ChipFunction::Generic10:
            case ChipFunction::Audio20:  // no chip row names the class 2.0 function
                status = CUSBAudio10Function::Create(&function, outer, vendorId, productId);
                break;
            case ChipFunction::VariantB:
                status = CUSBAudio10FunctionB::Create(&function, outer, vendorId, productId);
                break;
            case ChipFunction::VariantC:
                status = CUSBAudio10FunctionC::Create(&function, outer, vendorId, productId);
                break;
            case ChipFunction::VariantD:
                status = CUSBAudio10FunctionD::Create(&function, outer, vendorId, productId);
                break;
        }
    }
    if (!NT_SUCCESS(status))
        return status;
    // Each face taken holds the adapter (the function's outer object): give that reference back
    // at once, so the faces do not keep the adapter alive.
    PVOID face = nullptr;
    status = function->QueryInterface(IID_IAudioHal, &face);
    if (!NT_SUCCESS(status)) {
        ReleaseFunction();
        return status;
    }
    // After the Release the pointer is borrowed: it holds no count of its own and is good only as
    // long as function exists.
    functionHal = static_cast<IAudioHal*>(face);
    Release();
    if (NT_SUCCESS(function->QueryInterface(IID_IUSBAudioFunction, &face))) {
        functionInterface = static_cast<IUSBAudioFunction*>(face);
        Release();
    }
    // Without this interface functionPower is not set here; PowerChangeState tests it for null
    // before each use.
    if (NT_SUCCESS(function->QueryInterface(IID_IAdapterPowerManagement, &face))) {
        functionPower = static_cast<IAdapterPowerManagement*>(face);
        Release();
    }
    return STATUS_SUCCESS;
}

// Builds a registry path from each hardware id and the instance name and runs the action on every
// key that opens. The handle is closed right after the action, which must not keep it. The result
// is that of the last action run, so an earlier failure can be hidden by a later success; if no
// key opens it is STATUS_OBJECT_NAME_NOT_FOUND.
template <class Action>
NTSTATUS CUSBAdapter::ForEachHardwareKey(PCWSTR Subkey, Action action) {
    // The device's instance name is the last part of its hardware-profile key's name.
    HANDLE profile = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(
        m_PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
        KEY_READ, &profile);
    if (!NT_SUCCESS(status))
        return status;
    // The three buffers come to 800 + 1004 + 800 = 2604 bytes, a lot for a kernel stack. Paged
    // pool ties this method to an IRQL below DISPATCH_LEVEL, as do the registry calls.
    auto* info = static_cast<PKEY_BASIC_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, kPathChars * sizeof(WCHAR), kIdentityTag));
    auto* ids =
        static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kHardwareIdBytes + 4, kIdentityTag));
    auto* path = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, kPathChars * sizeof(WCHAR), kIdentityTag));
    WCHAR instance[128] = {};
    ULONG result = 0;
    if (!info || !ids || !path)
        status = STATUS_INSUFFICIENT_RESOURCES;
    else
        status =
            ZwQueryKey(profile, KeyBasicInformation, info, kPathChars * sizeof(WCHAR), &result);
    // Closed on the failure path too; only the copied name is needed from here on.
    ZwClose(profile);
    if (NT_SUCCESS(status)) {
        const ULONG chars = info->NameLength / sizeof(WCHAR);
        // The zero-filled array supplies the terminator, so one place must stay free: 127
        // characters pass, 128 are refused.
        if (chars == 0 || chars >= std::size(instance))
            status = STATUS_UNSUCCESSFUL;
        else
            std::memcpy(instance, info->Name, chars * sizeof(WCHAR));
    }
    if (NT_SUCCESS(status)) {
        // The property gets only the first 1000 bytes. The 4 zeroed bytes behind them are two
        // empty WCHARs, which end both the last string and the list even when the data fills its
        // whole share.
        RtlZeroMemory(ids, kHardwareIdBytes + 4);
        status = IoGetDeviceProperty(m_PhysicalDeviceObject, DevicePropertyHardwareID,
                                     kHardwareIdBytes, ids, &result);
    }
    if (NT_SUCCESS(status)) {
        // The first id may carry a comment after a comma.
        for (PWSTR c = ids; *c; ++c)
            if (*c == u',') {
                *c = 0;
                // Only the first comma is cut, and the loop ends at the first string's terminator,
                // so later ids are not searched.
                break;
            }
        NTSTATUS last = STATUS_OBJECT_NAME_NOT_FOUND;
        // The ids lie one after another, each with its terminator, and an empty one ends the list.
        // An id of 21 characters moves the pointer on by 22.
        for (PWSTR id = ids; *id && id < ids + kHardwareIdBytes / sizeof(WCHAR);
             id += std::char_traits<char16_t>::length(id) + 1) {
            HANDLE key = nullptr;
            const char16_t* forms[] = {
                u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\%s\\%s",
                u"\\Registry\\Machine\\Enum\\%s\\%s"};
            const char16_t* deeper[] = {
                u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\%s\\%s\\%s",
                u"\\Registry\\Machine\\Enum\\%s\\%s\\%s"};
            NTSTATUS opened = STATUS_OBJECT_NAME_NOT_FOUND;
            // The second form is tried only when the first did not open, so one id yields at most
            // one key.
            for (int form = 0; form < 2 && !NT_SUCCESS(opened); ++form) {
                const NTSTATUS formatted =
                    Subkey
                        ? RtlStringCchPrintfW(path, kPathChars, deeper[form], id, instance, Subkey)
                        : RtlStringCchPrintfW(path, kPathChars, forms[form], id, instance);
                // A path that does not fit is cut by the formatter and reported as a failure; it
                // must not be opened, since it could name another key.
                if (NT_SUCCESS(formatted))
                    opened = OpenKey(path, &key);
            }
            if (!NT_SUCCESS(opened))
                continue;  // an id the enumerator did not file the device under
            last = action(key);
            ZwClose(key);
        }
        status = last;
    }
    // Common exit: when one allocation failed, the others may still have succeeded, so each is
    // tested by itself.
    if (info)
        ExFreePoolWithTag(info, kIdentityTag);
    if (ids)
        ExFreePoolWithTag(ids, kIdentityTag);
    if (path)
        ExFreePoolWithTag(path, kIdentityTag);
    return status;
}

NTSTATUS CUSBAdapter::WriteEnumValue(ULONG Code, ULONG, PCWSTR Text) {
    const char16_t* name = EnumValueName(Code);
    // Text must be refused here because SetText measures it without a null test.
    if (!name || !Text)
        return STATUS_INVALID_PARAMETER;
    // Capturing by reference works because ForEachHardwareKey runs the lambda before it returns
    // and does not store it.
    return ForEachHardwareKey(nullptr, [&](HANDLE key) { return SetText(key, name, Text); });
}

// *Value is written only when a key opened and its value was read, so a default set by the caller
// survives a failure. With several matching keys the last one read decides.
NTSTATUS CUSBAdapter::ReadDeviceParameter(PULONG Value) {
    return ForEachHardwareKey(u"Device Parameters", [&](HANDLE key) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"SelectiveSuspendEnabled");
        // Room for a DWORD and a little more. A value too big for the block makes the query fail
        // with an overflow status, which is returned as it is.
        UCHAR block[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8] = {};
        ULONG result = 0;
        NTSTATUS status =
            ZwQueryValueKey(key, &name, KeyValuePartialInformation, block, sizeof(block), &result);
        if (!NT_SUCCESS(status))
            return status;
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(block);
        // The block can hold more than 4 bytes of data, so a successful query alone does not prove
        // that the copy into value fits.
        if (info->DataLength > sizeof(ULONG))
            return STATUS_UNSUCCESSFUL;
        // Starting from 0 lets shorter data count as a small number: the single byte 01 reads as
        // 1, and empty data as 0. The value's type is not looked at.
        ULONG value = 0;
        std::memcpy(&value, info->Data, info->DataLength);
        *Value = value;
        return STATUS_SUCCESS;
    });
}

// Naming is best effort: a string the device lacks or a key that does not open skips that name
// only, and the result is STATUS_SUCCESS regardless.
NTSTATUS CUSBAdapter::UpdateFriendlyNames() {
    WCHAR product[kNameRequestBytes / 2];
    const bool haveProduct = ReadName(this, productIndex, product, ULONG(std::size(product)));
    if (haveProduct)
        WriteEnumValue(9, 0, product);

    // Several endpoints of a direction: each interface keeps its own name and gets the product
    // named after it, once. One of each (or none): every interface takes the product's name.
    ULONG renders = 0, captures = 0;
    if (functionHal) {
        for (ULONG i = 0; i < functionHal->GetEndpointCount(); ++i) {
            IStreamEngine* endpoint = nullptr;
            if (NT_SUCCESS(functionHal->GetEndpoint(i, &endpoint)))
                (endpoint->IsCapture() ? captures : renders)++;
        }
    }
    // One render and one capture endpoint give false, two renders give true. Without functionHal
    // the counts of 0 say nothing, so the interfaces keep their own names as well.
    const bool extend = !functionHal || renders >= 2 || captures >= 2;
    // Receives a list of links ended by an empty string, including interfaces that are registered
    // but not enabled. It is pool memory that must be freed here.
    PWSTR links = nullptr;
    if (haveProduct &&
        NT_SUCCESS(IoGetDeviceInterfaces(&KSCATEGORY_AUDIO, m_PhysicalDeviceObject,
                                         DEVICE_INTERFACE_INCLUDE_NONACTIVE, &links))) {
        for (PWSTR link = links; *link; link += std::char_traits<char16_t>::length(link) + 1) {
            // The search works on an upper-case copy because link itself is still needed unchanged
            // to open the interface's key.
            std::u16string upper(link);
            for (char16_t& c : upper)
                if (c >= u'a' && c <= u'z')
                    c = char16_t(c - 32);
            if (upper.find(u"GLOBAL") != std::u16string::npos)
                continue;  // the topology filter keeps its name
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, link);
            HANDLE key = nullptr;
            if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&name, KEY_ALL_ACCESS, &key)))
                continue;
            WCHAR text[kInterfaceNameMax + 1] = {};
            if (!extend) {
                SetText(key, u"FriendlyName", product);
            } else {
                // The Done value marks an interface whose name was already extended. Without it
                // each run would append the product again: Speakers(X), then Speakers(X)(X).
                UNICODE_STRING done;
                RtlInitUnicodeString(&done, u"Done");
                UCHAR block[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8] = {};
                ULONG result = 0;
                const bool extended =
                    NT_SUCCESS(ZwQueryValueKey(key, &done, KeyValuePartialInformation, block,
                                               sizeof(block), &result)) &&
                    reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(block)->DataLength == 4 &&
                    *reinterpret_cast<PULONG>(
                        reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(block)->Data) == 1;
                if (!extended) {
                    ULONG one = 1;
                    ZwSetValueKey(key, &done, 0, REG_DWORD, &one, sizeof(one));
                    UNICODE_STRING friendly;
                    RtlInitUnicodeString(&friendly, u"FriendlyName");
                    UCHAR former[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 2 * kNameRequestBytes] =
                        {};
                    // Stays empty when the interface has no readable FriendlyName; the new name is
                    // then just the product in parentheses.
                    WCHAR old[kNameRequestBytes / 2 + 1] = {};
                    // Two bytes fewer than the buffer has are offered, so the data is followed by
                    // a zero WCHAR.
                    if (NT_SUCCESS(ZwQueryValueKey(key, &friendly, KeyValuePartialInformation,
                                                   former, sizeof(former) - 2, &result))) {
                        auto* v = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(former);
                        // DataLength is in bytes: Speakers with its terminator is 18 bytes, so 9
                        // characters. At most 128 are copied into the 129 of old, which leaves its
                        // last zero in place.
                        const ULONG chars = v->DataLength / 2 < std::size(old) - 1
                                                ? v->DataLength / 2
                                                : ULONG(std::size(old) - 1);
                        std::memcpy(old, v->Data, chars * sizeof(WCHAR));
                    }
                    // A name too long is cut to fit.
                    RtlStringCchPrintfW(text, std::size(text), u"%s(%s)", old, product);
                    SetText(key, u"FriendlyName", text);
                }
            }
            ZwClose(key);
        }
        ExFreePool(links);
    }

    // The manufacturer: another maker's device always, the maker's own only for two products.
    const bool namedMaker = HasQuirk(vendorId, productId, kQuirkNamedMaker);
    // ReadName stands last in the condition, so the device is not asked for a string that would
    // not be used.
    WCHAR maker[kNameRequestBytes / 2];
    if ((vendorId != kMakerVendorId || namedMaker) &&
        ReadName(this, manufacturerIndex, maker, ULONG(std::size(maker))))
        WriteEnumValue(8, 0, maker);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAdapter::GetComponentId(PKSCOMPONENTID ComponentId) {
    if (!ComponentId)
        return STATUS_INVALID_PARAMETER;
    // Clears the members that are not assigned below.
    RtlZeroMemory(ComponentId, sizeof(*ComponentId));
    // Only the first field varies with the id: vendorId 0x1234 gives 0x4E1CECD2 + 0x1234 =
    // 0x4E1CFF06. Product is built the same way from productId.
    ComponentId->Manufacturer = {
        0x4E1CECD2u + vendorId, 0x1679, 0x463B, {0xA7, 0x2F, 0xA5, 0xBF, 0x64, 0xC8, 0x6E, 0xBA}};
    ComponentId->Product = {
        0xABCC5A5Eu + productId, 0xC263, 0x463B, {0xA7, 0x2F, 0xA5, 0xBF, 0x64, 0xC8, 0x6E, 0xBA}};
    ComponentId->Component = kComponentUsbAudio;
    // A client that asks which driver it talks to reads the version here.
    ComponentId->Version = project_version::kMajor;
    ComponentId->Revision = project_version::kMinor;
    return STATUS_SUCCESS;
}
