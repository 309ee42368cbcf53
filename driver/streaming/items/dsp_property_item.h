// Effect property items: one small object per effect a configuration client can switch or tune on
// an endpoint. The wave miniport registers each under a numeric id; the private property set
// finds it there and hands it the client's value. An item checks the value, applies it to the
// effects engine through one of the engine's feature interfaces, keeps it, and stores it in the
// driver's settings so that the next start applies it again.
//
// Every value is a little-endian record. Reading a stored value presets the field with its
// default and copies a stored value of the field's size or shorter over its start; a longer or
// missing one leaves the default. A stored value the engine could never take (out of its range,
// not a number) is replaced by the default with a trace, so a damaged registry cannot start the
// engine in a state no client could have set.
//
// Items take no lock of their own: the private set's handlers call them under the miniport's
// engine lock, and the capture items' Process runs in the capture link's DPC.
#pragma once

#include "driver/engine/wdm_driver_context_interface.h"
#include "platform/kernel/io.h"
#include "platform/portcls/unknown.h"

// {9471D35C-5CAE-4F67-BC3A-D3333809E0F2}
inline constexpr GUID IID_IDspPropertyItem = {
    0x9471D35C, 0x5CAE, 0x4F67, {0xBC, 0x3A, 0xD3, 0x33, 0x38, 0x09, 0xE0, 0xF2}};

struct IDspPropertyItem : IUnknown {
    // Value: the client's record, or an ItemRequest for the items that serve several ids.
    virtual NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) = 0;  // 3
    virtual NTSTATUS Reserved4() = 0;                                               // 4
    // Fills the caller's buffer; never changes its length.
    virtual NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) = 0;  // 5
    // Interleaved 16-bit stereo, in place; capture items only.
    virtual NTSTATUS Process(SHORT* Samples, ULONG Frames) = 0;  // 6
    virtual NTSTATUS Notify() = 0;                               // 7
};

// What the private set's handler gives the items that serve several property ids.
struct ItemRequest {
    ULONG PropertyId;
    ULONG Unused;
    PVOID Value;
};
static_assert(sizeof(ItemRequest) == 16);

// Item ids in the miniport's item list.
inline constexpr LONG kItemEq = 5;
inline constexpr LONG kItemVirtualSpeaker = 6;
inline constexpr LONG kItemBassManagement = 7;
inline constexpr LONG kItemSmartVolume = 8;
inline constexpr LONG kItemMicEffect = 9;
inline constexpr LONG kItemSfxEffect = 10;
inline constexpr LONG kItemVantorHeadphone = 13;
inline constexpr LONG kItemMx2x = 14;
inline constexpr LONG kItemNexa = 15;
inline constexpr LONG kItemKaraoke = 16;
inline constexpr LONG kItemSfxEffectEx = 17;
inline constexpr LONG kItemGx = 3000;
inline constexpr LONG kItemEffectParams = 0x8BB9;
inline constexpr LONG kItemMicArray = 0x800C;

// The read selector's flag: a set whose first word has it stores the record for the next get.
inline constexpr ULONG kReadSelectorFlag = 0x80000000u;

// The common object of every item: registry context, instance number, the engine and the feature
// interface the item drives (one reference each). Every slot answers STATUS_NOT_IMPLEMENTED
// until a class overrides it.
class CDspPropertyItem : public IDspPropertyItem, public CUnknown {
public:
    CDspPropertyItem(PDEVICE_OBJECT RegistryContext, ULONG Instance);
    // Releases the feature interface, then the engine.
    ~CDspPropertyItem() override;

    DECLARE_STD_UNKNOWN()

    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS Reserved4() override;
    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS Process(SHORT* Samples, ULONG Frames) override;
    NTSTATUS Notify() override;

    // The creation steps every render item shares, after allocation: no engine gives
    // STATUS_UNSUCCESSFUL; the feature interface `FeatureId` is queried (its failure is
    // returned), the stored values are loaded and applied (Load), and the engine is kept.
    NTSTATUS Attach(IWdmDriverContext* Engine, REFIID FeatureId);

protected:
    // Reads the item's stored values and applies them to the engine; a failure fails creation.
    virtual NTSTATUS Load() = 0;

    // The stored value `Name` followed by the instance number, over the start of `Field`
    // (which holds the default).
    NTSTATUS ReadSetting(PCWSTR Name, PVOID Field, ULONG Size) const;
    NTSTATUS WriteSetting(PCWSTR Name, const void* Field, ULONG Size) const;
    // A stored 4-byte word of which only the low byte is used (a word preset to 0).
    UCHAR ReadByteSetting(PCWSTR Name) const;
    // Traces a stored value that could not be used and was replaced by its default.
    void TraceBadSetting(PCWSTR Name) const;

    template <class T>
    T* Feature() const {
        return static_cast<T*>(m_Feature);
    }

    PDEVICE_OBJECT m_RegistryContext;
    ULONG m_Instance;
    IWdmDriverContext* m_Engine = nullptr;
    IUnknown* m_Feature = nullptr;
};

// Allocates an item of class T (non-paged, zero-filled, under T's pool tag) and takes the
// reference the item list keeps. STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated.
template <class T, class... Args>
NTSTATUS AllocateDspItem(T** Item, Args&&... args) {
    *Item = new (NonPagedPool, T::kPoolTag) T(static_cast<Args&&>(args)...);
    if (!*Item)
        return STATUS_INSUFFICIENT_RESOURCES;
    PVOID face = nullptr;
    const NTSTATUS status = (*Item)->NonDelegatingQueryInterface(IID_IDspPropertyItem, &face);
    if (!NT_SUCCESS(status)) {
        delete *Item;
        *Item = nullptr;
    }
    return status;
}

// Makes a render item of class T and attaches it to the engine; on failure the item is gone.
template <class T, class... Args>
NTSTATUS CreateDspItem(IWdmDriverContext* Engine, IDspPropertyItem** Out, Args&&... args) {
    *Out = nullptr;
    T* item = nullptr;
    NTSTATUS status = AllocateDspItem(&item, static_cast<Args&&>(args)...);
    if (!NT_SUCCESS(status))
        return status;
    status = item->Attach(Engine, T::kFeatureId);
    if (!NT_SUCCESS(status)) {
        item->Release();
        return status;
    }
    *Out = item;
    return STATUS_SUCCESS;
}

// Whether a stored float can be given to the engine at all.
bool IsUsableFloat(float Value);
