// Registry keys handed to adapter drivers and miniports: a Zw* key handle behind IRegistryKey.
#pragma once

#include "platform/portcls/portcls.h"

namespace plat {

class CRegistryKey : public IRegistryKey, public CUnknown {
public:
    // Takes over the handle.
    CRegistryKey(PUNKNOWN OuterUnknown, HANDLE Key);
    ~CRegistryKey() override;

    DECLARE_STD_UNKNOWN()

    NTSTATUS QueryKey(KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                      PULONG ResultLength) override;
    NTSTATUS EnumerateKey(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                          PVOID KeyInformation, ULONG Length, PULONG ResultLength) override;
    NTSTATUS QueryValueKey(PUNICODE_STRING ValueName,
                           KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                           PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) override;
    NTSTATUS EnumerateValueKey(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length,
                               PULONG ResultLength) override;
    NTSTATUS SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data,
                         ULONG DataSize) override;
    // Query tables of RtlQueryRegistryValues are not offered by this kernel.
    NTSTATUS QueryRegistryValues(PVOID QueryTable, PVOID Context) override;
    NTSTATUS NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown,
                       ACCESS_MASK DesiredAccess, PUNICODE_STRING SubKeyName, ULONG CreateOptions,
                       PULONG Disposition) override;
    NTSTATUS DeleteKey() override;

    // Wraps a handle into a new key object with one reference.
    static NTSTATUS Create(HANDLE Key, PUNKNOWN OuterUnknown, PREGISTRYKEY* Out);

private:
    HANDLE m_Key;
    bool m_Deleted = false;
};

}  // namespace plat
