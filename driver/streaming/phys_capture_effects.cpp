// The capture link's microphone processing: the microphone-array and microphone-effect items the
// endpoint's feature record offers, made when the link is initialised and run on every block
// while the microphone input is selected.
#include "contract/device_feature_info.h"
#include "driver/streaming/items/mic_items.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/phys_capture.h"

// A power failure from GetDeviceInfo does not end the set-up. Items are still made from whatever
// mask was filled in (none if it stayed 0), and that status is returned at the end, so the result
// can be a failure code although the items are in place.
NTSTATUS CPhysCapture::CreateCaptureEffects() {
    PDEVICE_OBJECT registry = m_Hal->GetDeviceObject();
    DeviceFeatureInfo info{};
    const NTSTATUS result = m_Hal->GetDeviceInfo(m_Miniport->GetEndpointIndex(), &info);
    if (!NT_SUCCESS(result) && result != STATUS_DEVICE_POWER_FAILURE)
        return result;
    IWdmDriverContext* engine = m_Miniport->GetEngine();
    const ULONG instance = m_Miniport->GetInstance();
    struct Step {
        bool wanted;
        LONG id;
        NTSTATUS (*create)(IWdmDriverContext*, PDEVICE_OBJECT, ULONG, ULONG, IDspPropertyItem**);
        IDspPropertyItem** kept;
    };
    const Step steps[] = {
        {(info.featureMask & kFeatureMicEffects) != 0, kItemMicEffect, CreateMicEffectItem,
         &m_MicEffectItem},
        {(info.featureMask & kFeatureMicArray) != 0, kItemMicArray, CreateMicArrayItem,
         &m_MicArrayItem},
    };
    // The items' loads drive the engine's voice changer: one control entry.
    m_Miniport->GetEngineLock().Lock();
    NTSTATUS status = STATUS_SUCCESS;
    // The first failure ends the loop. An earlier entry may already be kept by then, and
    // ReleaseCaptureEffects gives its reference back once the engine lock is released.
    for (const Step& step : steps) {
        if (!step.wanted)
            continue;
        IDspPropertyItem* item = nullptr;
        status = step.create(engine, registry, instance, info.featureMask, &item);
        if (!NT_SUCCESS(status))
            break;
        // This reference belongs to the link's own pointer. It is given back below when
        // AddPropertyItem fails, otherwise by ReleaseCaptureEffects.
        item->AddRef();
        status = m_Miniport->AddPropertyItem(step.id, item);
        if (!NT_SUCCESS(status)) {
            item->Release();
            break;
        }
        *step.kept = item;
    }
    m_Miniport->GetEngineLock().Unlock();
    if (!NT_SUCCESS(status)) {
        ReleaseCaptureEffects();
        return status;
    }
    return result;
}

// Null members are skipped and released ones cleared, so a call after a partial creation, or a
// second call, releases nothing twice.
void CPhysCapture::ReleaseCaptureEffects() {
    for (IDspPropertyItem** item : {&m_MicEffectItem, &m_MicArrayItem}) {
        if (*item)
            (*item)->Release();
        *item = nullptr;
    }
}

bool CPhysCapture::HasMicrophoneProcessing() const {
    return m_MicArrayItem || m_MicEffectItem;
}

// Both items get the same buffer, the array first, so the effect item works on whatever the array
// left in Frames.
void CPhysCapture::ProcessMicrophone(SHORT* Frames, ULONG FrameCount) {
    if (m_MicArrayItem)
        m_MicArrayItem->Process(Frames, FrameCount);
    if (m_MicEffectItem)
        m_MicEffectItem->Process(Frames, FrameCount);
}

// Acts only on a voice-function record whose field one is 2. A nonzero reserved field switches
// beamforming off, zero switches enc off; nothing is ever switched on here, and a function that
// already reads 0 is not written.
VOID CPhysCapture::AudioHalCallback(PVOID Context, PVOID Argument1, PVOID) {
    auto* link = static_cast<CPhysCapture*>(Context);
    const auto* record = static_cast<const AudioHalNotification*>(Argument1);
    if (!link || !record || record->kind != kAudioHalVoiceFunction || record->one != 2 ||
        !link->m_MicArrayItem)
        return;
    // A switch of the array is a control entry into the engine, as a client's would be.
    CKernelMutex& lock = link->m_Miniport->GetEngineLock();
    lock.Lock();
    IDspPropertyItem* array = link->m_MicArrayItem;
    // A failed read counts as 0, so that function is taken as off and no SetValue follows.
    auto read = [array](ULONG id) {
        ULONG value = 0;
        ItemRequest request{id, 0, &value};
        return NT_SUCCESS(array->GetValue(&request, sizeof(value), nullptr)) ? value : 0;
    };
    auto switchOff = [array](ULONG id) {
        ULONG off = 0;
        ItemRequest request{id, 0, &off};
        array->SetValue(&request, sizeof(off), nullptr);
    };
    const ULONG enc = read(kDspPropMicEnc);
    const ULONG beamforming = read(kDspPropMicBeamforming);
    if (record->reserved != 0 && beamforming)
        switchOff(kDspPropMicBeamforming);
    else if (record->reserved == 0 && enc)
        switchOff(kDspPropMicEnc);
    lock.Unlock();
}
