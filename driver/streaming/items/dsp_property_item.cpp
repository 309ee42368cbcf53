/*
 * Gives the effect items their shared base: interface lookup, access to stored settings, and the
 * attach step that ties an item to the engine. Attach fetches the feature interface, lets the
 * derived class load and apply its values through it, and only then keeps the engine. Both
 * pointers start null and the destructor releases whichever was taken, so an item whose attach
 * failed halfway needs no cleanup beyond its own release.
 */
#include "driver/streaming/items/dsp_property_item.h"

#include <cmath>
#include <cstring>

#include "driver/device/settings_store.h"
#include "platform/kernel/debug.h"

CDspPropertyItem::CDspPropertyItem(PDEVICE_OBJECT RegistryContext, ULONG Instance)
    : CUnknown(nullptr), m_RegistryContext(RegistryContext), m_Instance(Instance) {}

CDspPropertyItem::~CDspPropertyItem() {
    if (m_Feature) {
        m_Feature->Release();
        m_Feature = nullptr;
    }
    if (m_Engine) {
        m_Engine->Release();
        m_Engine = nullptr;
    }
}

NTSTATUS CDspPropertyItem::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IDspPropertyItem)) {
        *Interface = static_cast<IDspPropertyItem*>(this);
        // AllocateDspItem depends on this count: the query it makes is what gives a new item its
        // first reference.
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS CDspPropertyItem::SetValue(PVOID, ULONG, PVOID) {
    return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS CDspPropertyItem::Reserved4() {
    return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS CDspPropertyItem::GetValue(PVOID, ULONG, PVOID) {
    return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS CDspPropertyItem::Process(SHORT*, ULONG) {
    return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS CDspPropertyItem::Notify() {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CDspPropertyItem::Attach(IWdmDriverContext* Engine, REFIID FeatureId) {
    if (!Engine)
        return STATUS_UNSUCCESSFUL;
    PVOID face = nullptr;
    const HRESULT queried = Engine->QueryInterface(FeatureId, &face);
    if (FAILED(queried) || !face)
        return FAILED(queried) ? NTSTATUS(queried) : STATUS_UNSUCCESSFUL;
    // Set before Load, because Load reaches the engine through Feature(). If Load fails the
    // pointer stays here and the destructor releases it.
    m_Feature = static_cast<IUnknown*>(face);
    const NTSTATUS status = Load();
    if (!NT_SUCCESS(status))
        return status;
    // Taken only on success, so the destructor never releases an engine reference the item did not
    // take.
    Engine->AddRef();
    m_Engine = Engine;
    return STATUS_SUCCESS;
}

NTSTATUS CDspPropertyItem::ReadSetting(PCWSTR Name, PVOID Field, ULONG Size) const {
    if (!m_RegistryContext)
        return STATUS_UNSUCCESSFUL;
    return AccessIndexedSettingsValue(m_RegistryContext, kSettingsRead, Field, Size, Name,
                                      LONG(m_Instance));
}

NTSTATUS CDspPropertyItem::WriteSetting(PCWSTR Name, const void* Field, ULONG Size) const {
    if (!m_RegistryContext)
        return STATUS_UNSUCCESSFUL;
    return AccessIndexedSettingsValue(m_RegistryContext, kSettingsWrite, const_cast<PVOID>(Field),
                                      Size, Name, LONG(m_Instance));
}

UCHAR CDspPropertyItem::ReadByteSetting(PCWSTR Name) const {
    // A missing value leaves 0. Of a stored 0x0100 the result is 0, of 0x0101 it is 1.
    ULONG word = 0;
    ReadSetting(Name, &word, sizeof(word));
    return UCHAR(word & 0xFF);
}

void CDspPropertyItem::TraceBadSetting(PCWSTR Name) const {
    DbgPrint("TOLVANMZ4: stored setting %ws%u cannot be used, default taken\n", Name, m_Instance);
}

bool IsUsableFloat(float Value) {
    return std::isfinite(Value);
}

bool ReadItemRequest(PVOID Value, ItemRequest* Request) {
    if (!Value)
        return false;
    std::memcpy(Request, Value, sizeof(*Request));
    return Request->Value != nullptr;
}
