/*
 * Wraps registry key handles in reference-counted COM objects and opens the keys that adapter
 * drivers ask for by kind. PcNewRegistryKey picks the open call from the key type, then passes the
 * handle to CRegistryKey::Create, which owns it from then on; NewSubKey takes the same path for a
 * key below an existing one. Operations on a wrapped key go straight to the matching Zw call until
 * DeleteKey succeeds, after which they answer STATUS_KEY_DELETED. The handle itself stays open
 * until the object is destroyed.
 */
#include "platform/portcls/registry_key.h"

#include "platform/portcls/port_internal.h"

namespace plat {

CRegistryKey::CRegistryKey(PUNKNOWN outer, HANDLE key) : CUnknown(outer), m_Key(key) {}

CRegistryKey::~CRegistryKey() {
    if (m_Key)
        ZwClose(m_Key);
}

NTSTATUS CRegistryKey::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_IRegistryKey)) {
        *out = static_cast<IRegistryKey*>(this);
        // The delegating AddRef counts on the outer object when this one is aggregated, so the
        // returned interface shares the outer object's lifetime.
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

// Ownership of the handle passes in with the call, whatever the outcome: callers must not close it
// after a failure.
NTSTATUS CRegistryKey::Create(HANDLE key, PUNKNOWN outer, PREGISTRYKEY* out) {
    auto* object = new (NonPagedPool, kPcTag) CRegistryKey(outer, key);
    if (object == nullptr) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The first reference is taken on this object itself, not through the outer unknown, which
    // would otherwise be the one counted.
    object->NonDelegatingAddRef();
    *out = object;
    return STATUS_SUCCESS;
}

NTSTATUS CRegistryKey::QueryKey(KEY_INFORMATION_CLASS cls, PVOID info, ULONG length,
                                PULONG result) {
    return m_Deleted ? STATUS_KEY_DELETED : ZwQueryKey(m_Key, cls, info, length, result);
}

NTSTATUS CRegistryKey::EnumerateKey(ULONG index, KEY_INFORMATION_CLASS cls, PVOID info,
                                    ULONG length, PULONG result) {
    return m_Deleted ? STATUS_KEY_DELETED : ZwEnumerateKey(m_Key, index, cls, info, length, result);
}

NTSTATUS CRegistryKey::QueryValueKey(PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS cls,
                                     PVOID info, ULONG length, PULONG result) {
    return m_Deleted ? STATUS_KEY_DELETED : ZwQueryValueKey(m_Key, name, cls, info, length, result);
}

NTSTATUS CRegistryKey::EnumerateValueKey(ULONG index, KEY_VALUE_INFORMATION_CLASS cls, PVOID info,
                                         ULONG length, PULONG result) {
    return m_Deleted ? STATUS_KEY_DELETED
                     : ZwEnumerateValueKey(m_Key, index, cls, info, length, result);
}

// The 0 passed to ZwSetValueKey is its title index; size counts bytes, including a string's
// terminator if the data has one.
NTSTATUS CRegistryKey::SetValueKey(PUNICODE_STRING name, ULONG type, PVOID data, ULONG size) {
    return m_Deleted ? STATUS_KEY_DELETED : ZwSetValueKey(m_Key, name, 0, type, data, size);
}

NTSTATUS CRegistryKey::QueryRegistryValues(PVOID, PVOID) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CRegistryKey::NewSubKey(IRegistryKey** out, PUNKNOWN outer, ACCESS_MASK access,
                                 PUNICODE_STRING name, ULONG options, PULONG disposition) {
    if (out == nullptr || name == nullptr)
        return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    // Tested after the output is cleared, so a caller that ignores the status still finds null
    // there.
    if (m_Deleted)
        return STATUS_KEY_DELETED;
    OBJECT_ATTRIBUTES attributes;
    // With m_Key as the root directory, the name is resolved relative to this key.
    // OBJ_KERNEL_HANDLE keeps the handle out of the current process's table, so the object can be
    // used and released in another process's context.
    InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, m_Key,
                               nullptr);
    HANDLE key = nullptr;
    const NTSTATUS status =
        ZwCreateKey(&key, access, &attributes, 0, nullptr, options, disposition);
    if (!NT_SUCCESS(status))
        return status;
    return Create(key, outer, out);
}

NTSTATUS CRegistryKey::DeleteKey() {
    if (m_Deleted)
        return STATUS_KEY_DELETED;
    const NTSTATUS status = ZwDeleteKey(m_Key);
    // Set only on success: a refused delete, such as of a key that still has subkeys, leaves the
    // object usable.
    if (NT_SUCCESS(status))
        m_Deleted = true;
    return status;
}

}  // namespace plat

using namespace plat;

NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                          ULONG RegistryKeyType, ACCESS_MASK DesiredAccess, PVOID DeviceObject,
                          PVOID SubDevice, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                          PULONG Disposition) {
    if (OutRegistryKey == nullptr)
        return STATUS_INVALID_PARAMETER;
    *OutRegistryKey = nullptr;
    HANDLE key = nullptr;
    NTSTATUS status;
    // Only this kind does without a device, and only it uses ObjectAttributes, CreateOptions and
    // Disposition; the other kinds leave Disposition unwritten.
    if (RegistryKeyType == GeneralRegistryKey) {
        if (ObjectAttributes == nullptr)
            return STATUS_INVALID_PARAMETER;
        status = ZwCreateKey(&key, DesiredAccess, ObjectAttributes, 0, nullptr, CreateOptions,
                             Disposition);
    } else {
        CPortClassDevice* device = PortClassDevice(static_cast<PDEVICE_OBJECT>(DeviceObject));
        if (device == nullptr)
            return STATUS_INVALID_PARAMETER;
        switch (RegistryKeyType) {
            case DriverRegistryKey:
                status = IoOpenDeviceRegistryKey(device->pdo, PLUGPLAY_REGKEY_DRIVER, DesiredAccess,
                                                 &key);
                break;
            case DeviceRegistryKey:
                status = IoOpenDeviceRegistryKey(device->pdo, PLUGPLAY_REGKEY_DEVICE, DesiredAccess,
                                                 &key);
                break;
            case HwProfileRegistryKey:
                status = IoOpenDeviceRegistryKey(
                    device->pdo, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                    DesiredAccess, &key);
                break;
            case DeviceInterfaceRegistryKey: {
                // The first interface of the subdevice.
                ISubdevice* subdevice = static_cast<ISubdevice*>(SubDevice);
                // SubDevice arrives as a void pointer, so the cast adjusts nothing: the caller
                // must pass exactly an ISubdevice pointer.
                if (subdevice == nullptr)
                    return STATUS_INVALID_PARAMETER;
                // The device lock covers just the lookup. The link is held in a local string, so
                // the registry open below runs without the lock.
                KeWaitForSingleObject(&device->lock, Executive, KernelMode, FALSE, nullptr);
                std::u16string link = device->LinkOf(subdevice);
                KeReleaseMutex(&device->lock, FALSE);
                if (link.empty())
                    return STATUS_OBJECT_NAME_NOT_FOUND;
                // Lengths are in bytes without a terminator: a link of 10 characters gives 20. The
                // name borrows link's buffer, so link must outlive the open call.
                UNICODE_STRING name;
                name.Buffer = link.data();
                name.Length = name.MaximumLength = USHORT(link.size() * sizeof(WCHAR));
                status = IoOpenDeviceInterfaceRegistryKey(&name, DesiredAccess, &key);
                break;
            }
            default:
                return STATUS_INVALID_PARAMETER;
        }
    }
    if (!NT_SUCCESS(status))
        return status;
    return CRegistryKey::Create(key, OuterUnknown, OutRegistryKey);
}
