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

#include <cstring>

#include "contract/private_property_set.h"
#include "driver/engine/context/wdm_driver_context_interface.h"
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

    // Presets `Field` with `Default` and reads the stored value `Name` over its first `Size`
    // bytes. A stored value that `Usable` refuses is damage, not a setting: the default is taken
    // again, with a trace.
    template <class T, class Check>
    void LoadSetting(PCWSTR Name, T& Field, const T& Default, Check Usable,
                     ULONG Size = sizeof(T)) const {
        std::memcpy(&Field, &Default, sizeof(T));
        ReadSetting(Name, &Field, Size);
        if (!Usable(Field)) {
            TraceBadSetting(Name);
            std::memcpy(&Field, &Default, sizeof(T));
        }
    }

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

// A get that answers a kept record: exactly its first `Size` bytes, whatever the caller's buffer
// holds beyond them.
template <class Record>
NTSTATUS AnswerRecord(const Record& Kept, PVOID Value, ULONG ValueLength,
                      ULONG Size = sizeof(Record)) {
    if (!Value || ValueLength < Size)
        return STATUS_UNSUCCESSFUL;
    std::memcpy(Value, &Kept, Size);
    return STATUS_SUCCESS;
}

// The items that serve several property ids get an ItemRequest; false when it names no value.
bool ReadItemRequest(PVOID Value, ItemRequest* Request);

// An item whose value is one fixed record: the client's value, the item's memory and the stored
// value are the same bytes, and a get answers the whole record. `Setting` describes the stored
// value: its `Record` type, its name `kName`, its default `kDefault` and `IsUsable`, the check
// of a record read back at start, which a client's record passes too: what the next start would
// throw away as damage is never taken. The class gives the engine call (Apply).
template <class Setting>
class CRecordItem : public CDspPropertyItem {
public:
    using Record = typename Setting::Record;
    static constexpr const Record& kDefault = Setting::kDefault;

    using CDspPropertyItem::CDspPropertyItem;

    // Copy, check, engine call, store: a record refused by the check or the engine changes
    // nothing.
    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID) override {
        if (!Value || ValueLength < sizeof(Record))
            return STATUS_UNSUCCESSFUL;
        Record wanted;
        std::memcpy(&wanted, Value, sizeof(wanted));
        if (!Setting::IsUsable(wanted))
            return STATUS_INVALID_PARAMETER;
        const HRESULT result = Apply(wanted);
        if (FAILED(result))
            return NTSTATUS(result);
        Keep(wanted);
        return NTSTATUS(result);
    }

    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID) override {
        return AnswerRecord(m_Record, Value, ValueLength);
    }

protected:
    // The stored record goes to the engine; its answer is not looked at.
    NTSTATUS Load() override {
        LoadRecord(Setting::kName);
        Apply(m_Record);
        return STATUS_SUCCESS;
    }

    // The stored record under `Name` over the default (the default when it is damaged).
    void LoadRecord(PCWSTR Name) { LoadSetting(Name, m_Record, kDefault, Setting::IsUsable); }

    // Gives the engine a record; the engine may mark the record it takes, and the item keeps it
    // so marked.
    virtual HRESULT Apply(Record& Wanted) = 0;

    void Keep(const Record& Accepted) {
        m_Record = Accepted;
        WriteSetting(Setting::kName, &m_Record, sizeof(m_Record));
    }

    Record m_Record = {};
};
