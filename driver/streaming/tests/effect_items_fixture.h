// The effect items' test machine: a playback (or recording) endpoint on a device model whose
// feature record the test chooses, its miniport, and private-set requests sent as the port makes
// them from the filter's own automation table.
#pragma once

#include <cstring>
#include <vector>

#include "driver/device/settings_store.h"
#include "driver/streaming/dsp_property_set.h"
#include "platform/portcls/port.h"
#include "wave_miniport_fixture.h"

namespace wtest {

// The headphones are endpoint 0 of kind 2: their values are stored under instance 512.
constexpr ULONG kInstance = (kKindHeadphones << 8) + 0;

class EffectItemsTest : public WaveMiniportTest {
protected:
    // A playback endpoint whose feature record is `info`, with its miniport; Init's status.
    NTSTATUS Make(const DeviceFeatureInfo& info, bool capture = false) {
        AddEndpoint(capture, {PcmFormat(2, 48000, 16)},
                    capture ? kKindMicrophone : kKindHeadphones);
        BuildModel();
        model_->SetFeatureInfo(info);
        return MakeMiniport(0);
    }
    NTSTATUS MakeWithMask(ULONG mask) { return Make(DeviceFeatureInfo{mask, {}, 0, 0, 0, 0}); }
    // Gets the miniport going again on the same registry: the next start.
    NTSTATUS Restart() {
        miniportUnknown_->Release();
        miniportUnknown_ = nullptr;
        miniport_ = nullptr;
        return MakeMiniport(0);
    }

    // A private-set request as the port makes it from the filter's automation table.
    NTSTATUS Send(ULONG id, ULONG verb, void* value, ULONG size, ULONG* returned = nullptr) {
        PPCFILTER_DESCRIPTOR filter = nullptr;
        EXPECT_EQ(miniport_->GetDescription(&filter), STATUS_SUCCESS);
        const PCPROPERTY_ITEM* item =
            plat::FindPropertyItem(filter->AutomationTable, DspPropertySet, id);
        if (!item)
            return STATUS_NOT_FOUND;
        PCPROPERTY_REQUEST request{};
        request.MajorTarget = static_cast<IMiniportWaveCyclic*>(miniport_);
        request.Node = ULONG(-1);
        request.PropertyItem = item;
        request.Verb = verb;
        request.Value = value;
        request.ValueSize = size;
        const NTSTATUS status = item->Handler(&request);
        if (returned)
            *returned = request.ValueSize;
        return status;
    }
    template <class T>
    NTSTATUS Set(ULONG id, T value) {
        return Send(id, KSPROPERTY_TYPE_SET, &value, sizeof(value));
    }
    template <class T>
    NTSTATUS Get(ULONG id, T* value) {
        return Send(id, KSPROPERTY_TYPE_GET, value, sizeof(*value));
    }
    template <class T>
    NTSTATUS Read(ULONG id, T* value) {
        T selector = *value;
        reinterpret_cast<ULONG*>(&selector)[0] |= kReadSelectorFlag;
        const NTSTATUS set = Set(id, selector);
        return NT_SUCCESS(set) ? Get(id, value) : set;
    }
    std::vector<uint8_t> Stored(const char16_t* name, ULONG size, ULONG instance = kInstance) {
        std::vector<uint8_t> bytes(size, 0);
        if (!NT_SUCCESS(AccessIndexedSettingsValue(fdo_, kSettingsRead, bytes.data(), size, name,
                                                   LONG(instance))))
            bytes.clear();
        return bytes;
    }
    // The size of a stored value, 0 when there is none.
    ULONG StoredSize(const char16_t* name) {
        for (ULONG size = 1; size <= 64; ++size)
            if (!Stored(name, size).empty())
                return size;
        return 0;
    }
    template <class T>
    void Store(const char16_t* name, const T& value) {
        StoreSetting(name, kInstance, &value, sizeof(value));
    }
};

inline float FloatAt(const ULONG& word) {
    float f;
    std::memcpy(&f, &word, 4);
    return f;
}

}  // namespace wtest
