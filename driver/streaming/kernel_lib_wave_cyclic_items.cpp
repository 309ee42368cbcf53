// The miniport's effect property items: the item list, and the creation of the render-side items
// from the endpoint's feature record with their stored values.
#include "contract/device_feature_info.h"
#include "driver/device/reference_list.h"
#include "driver/streaming/items/decoder_items.h"
#include "driver/streaming/items/effect_params_item.h"
#include "driver/streaming/items/sound_effect_items.h"
#include "driver/streaming/items/speaker_effect_items.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"

namespace {

// Pool tag of the item list and its entries ("KLWI").
constexpr ULONG kItemListTag = 0x49574C4B;

// Payload of one list node. The entry owns the item's reference, and both are given up together in
// ReleasePropertyItems.
struct ItemEntry {
    LONG id;
    IDspPropertyItem* item;  // one reference
};
// Holds for 8-byte pointers: 4 bytes of id, 4 of padding and 8 of pointer. A 32-bit build stops
// here.
static_assert(sizeof(ItemEntry) == 16);

// What every item's creation is given.
struct ItemContext {
    IWdmDriverContext* engine;
    PDEVICE_OBJECT registry;
    ULONG instance;
    // Refers to a local record of LoadDspSettings, so it is valid only while the load runs.
    const DeviceFeatureInfo& info;
};
using ItemFactory = NTSTATUS (*)(const ItemContext&, IDspPropertyItem**);

template <class T>
NTSTATUS MakeItem(const ItemContext& c, IDspPropertyItem** out) {
    return CreateDspItem<T>(c.engine, out, c.registry, c.instance);
}

// Karaoke needs its own factory because its item takes two more arguments, each cut from the
// feature mask as a bool.
NTSTATUS MakeKaraokeItem(const ItemContext& c, IDspPropertyItem** out) {
    return CreateDspItem<CKaraokeItem>(c.engine, out, c.registry, c.instance,
                                       (c.info.featureMask & kFeaturePitchShift) != 0,
                                       (c.info.featureMask & kFeatureVocalFading) != 0);
}

}  // namespace

// Takes over the caller's reference to Item. On success the list holds it, and on an allocation
// failure it is released here, so the caller must not release it in either case. The list is
// created on the first add.
NTSTATUS CKernelLibWaveCyclic::AddPropertyItem(LONG Id, IDspPropertyItem* Item) {
    if (!Item)
        return STATUS_INVALID_PARAMETER;
    if (!m_ItemList)
        m_ItemList = NewPointerList(kItemListTag);
    auto* entry = static_cast<ItemEntry*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ItemEntry), kItemListTag));
    // One test covers a failed list, a failed entry and a failed append. AddTail comes last, so it
    // runs only when both allocations succeeded.
    if (!m_ItemList || !entry || !m_ItemList->AddTail(entry)) {
        if (entry)
            ExFreePoolWithTag(entry, kItemListTag);
        Item->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->id = Id;
    entry->item = Item;
    return STATUS_SUCCESS;
}

// The pointer is returned without an added reference: it stays valid only until
// ReleasePropertyItems, unless the caller takes its own. Null means no list or no such id.
IDspPropertyItem* CKernelLibWaveCyclic::FindPropertyItem(LONG Id) const {
    if (!m_ItemList)
        return nullptr;
    IDspPropertyItem* found = nullptr;
    PointerListNode* position = m_ItemList->GetHeadPosition();
    PVOID payload = nullptr;
    while (m_ItemList->GetNext(&position, &payload)) {
        const auto* entry = static_cast<const ItemEntry*>(payload);
        if (entry->id == Id)
            found = entry->item;  // the last one wins
    }
    return found;
}

// Drops each item's reference, then its entry, then the list. Clearing the member makes a second
// call do nothing and lets AddPropertyItem start a new list.
void CKernelLibWaveCyclic::ReleasePropertyItems() {
    if (!m_ItemList)
        return;
    PVOID payload = nullptr;
    while (m_ItemList->RemoveHead(&payload)) {
        auto* entry = static_cast<ItemEntry*>(payload);
        entry->item->Release();
        ExFreePoolWithTag(entry, kItemListTag);
    }
    ExFreePoolWithTag(m_ItemList, kItemListTag);
    m_ItemList = nullptr;
}

// Loads all wanted items or none. On full success it returns the status of the feature query, so
// STATUS_DEVICE_POWER_FAILURE can come back with the items in place. A capture endpoint stops
// after that query and gets no items.
NTSTATUS CKernelLibWaveCyclic::LoadDspSettings() {
    PDEVICE_OBJECT registry = m_Hal ? m_Hal->GetDeviceObject() : nullptr;
    // Zeroed so that fields the query leaves unfilled on a power failure read as features not
    // offered.
    DeviceFeatureInfo info{};
    NTSTATUS result = m_Hal ? m_Hal->GetDeviceInfo(m_EndpointIndex, &info) : STATUS_UNSUCCESSFUL;
    // A device that lost power still has its effects: the load goes on and reports it.
    if (!NT_SUCCESS(result) && result != STATUS_DEVICE_POWER_FAILURE)
        return result;
    if (m_Capture)
        return result;
    if (!m_Engine)
        return STATUS_UNSUCCESSFUL;

    // Every item's load drives the engine: the load runs as one control entry.
    m_EngineLock.Lock();
    PVOID face = nullptr;
    NTSTATUS status = NTSTATUS(m_Engine->QueryInterface(IID_IGlobalReverbControl, &face));
    // Success with a null interface also counts as failure and becomes STATUS_UNSUCCESSFUL, since
    // the reverb load needs the pointer.
    if (!NT_SUCCESS(status) || !face) {
        m_GlobalReverb = nullptr;
        m_EngineLock.Unlock();
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_GlobalReverb = static_cast<IGlobalReverbControl*>(face);
    LoadGlobalReverb();

    const ULONG mask = info.featureMask;
    // The room virtualiser and the matrix decoders exclude each other: an endpoint that offers
    // the first offers none of the second, whatever its decoder word says.
    const ULONG decoders = DecoderMaskInForce(info);
    struct Step {
        bool wanted;
        LONG id;
        ItemFactory create;
    };
    // Table order is both creation order and list order. Rows test either the feature mask or the
    // decoder mask in force, and one feature bit, kFeatureDecodersOff, brings two items.
    const Step steps[] = {
        {(mask & kFeatureVirtualSpeaker) != 0, kItemVirtualSpeaker, MakeItem<CVirtualSpeakerItem>},
        {(mask & kFeatureEqualiser) != 0, kItemEq, MakeItem<CEqItem>},
        {(mask & kFeatureBassManagement) != 0, kItemBassManagement, MakeItem<CBassManagementItem>},
        {(mask & kFeatureSmartVolume) != 0, kItemSmartVolume, MakeItem<CSmartVolumeItem>},
        {(mask & kFeatureDecodersOff) != 0, kItemSfxEffect, MakeItem<CSfxEffectItem>},
        {(mask & kFeatureDecodersOff) != 0, kItemSfxEffectEx, MakeItem<CSfxEffectExItem>},
        {(decoders & kDecoderHeadphoneVirtualiser) != 0, kItemVantorHeadphone,
         MakeItem<CVantorHeadphoneItem>},
        {(decoders & kDecoderMx2x) != 0, kItemMx2x, MakeItem<CMx2xItem>},
        {(decoders & kDecoderNexa) != 0, kItemNexa, MakeItem<CNexaItem>},
        {OffersGxEnvironment(info), kItemGx, MakeItem<CGxItem>},
        {(mask & kFeatureEffectParameters) != 0, kItemEffectParams, MakeItem<CEffectParamsItem>},
        {(mask & kFeatureKaraoke) != 0, kItemKaraoke, MakeKaraokeItem},
    };
    const ItemContext context{m_Engine, registry, m_Instance, info};
    for (const Step& step : steps) {
        if (!step.wanted)
            continue;
        IDspPropertyItem* item = nullptr;
        status = step.create(context, &item);
        if (NT_SUCCESS(status))
            status = AddPropertyItem(step.id, item);
        // If the third item fails, the first two are released as well. The failing item needs no
        // release here, as AddPropertyItem has already done it.
        if (!NT_SUCCESS(status)) {
            ReleasePropertyItems();
            m_EngineLock.Unlock();
            return status;
        }
    }
    m_EngineLock.Unlock();
    return result;
}
