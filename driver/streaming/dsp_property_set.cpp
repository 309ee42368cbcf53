// The private property set's handlers, the filter's component id, and the global reverb and
// environment values the miniport keeps for it.
#include "driver/streaming/dsp_property_set.h"

#include <cstring>

#include "driver/device/settings_store.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/reverb_presets.h"

namespace {

// All of these but the last are stored per miniport instance through the indexed accessor;
// GlobalReverbNewMode has no index, matching the single flag kept for it below.
constexpr char16_t kCurrentFormatValue[] = u"CurrentFormat";
constexpr char16_t kEnvironmentValue[] = u"Environment";
constexpr char16_t kGlobalReverbValue[] = u"GlobalReverb";
constexpr char16_t kRoomSizeValue[] = u"RoomSize";
constexpr char16_t kReverbEnableValue[] = u"ReverbEnable";
constexpr char16_t kReverbLevelValue[] = u"ReverbLevel";
constexpr char16_t kNewModeValue[] = u"GlobalReverbNewMode";

// The engine's global reverb flags: bit 1 the 2D global reverb on.
constexpr ULONG kReverb2DOn = 2;
// Reverb return levels a client could have meant: -96 dB to 0 dB in 16.16.
constexpr LONG kReverbLevelFloor = -96 << 16;

// Handlers compare the verb with these by equality, not as bit masks, so a verb carrying further
// flags matches neither.
constexpr ULONG kVerbGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kVerbSet = KSPROPERTY_TYPE_SET;

// One flag shared by all miniports, unlike the reverb fields, which are members. It decides how a
// get reports the preset word, and it is saved and loaded apart from them.
UCHAR gGlobalReverbNewMode = 0;

// Each pointer on the way to the GUID is checked before it is followed, so handlers can call this
// on a request they have not examined yet.
bool IsOurSet(PPCPROPERTY_REQUEST Request) {
    return Request && Request->PropertyItem && Request->PropertyItem->Set &&
           IsEqualGUID(*Request->PropertyItem->Set, DspPropertySet);
}

bool IsOurId(PPCPROPERTY_REQUEST Request, ULONG Id) {
    return IsOurSet(Request) && Request->PropertyItem->Id == Id;
}

// The private set's property items, filter-level get and set.
constexpr ULONG kGetSet = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET;

}  // namespace

UCHAR GlobalReverbNewMode() {
    return gGlobalReverbNewMode;
}

// The cast goes back in two steps on purpose. The stored pointer is first read as the IMiniport it
// is, and the static casts then adjust it down to the object; reinterpreting it directly as the
// class would be wrong wherever that base does not sit at offset 0.
CKernelLibWaveCyclic* CKernelLibWaveCyclic::FromRequest(PPCPROPERTY_REQUEST Request) {
    if (!Request || !Request->MajorTarget)
        return nullptr;
    // The port's major target is the miniport's IMiniport face.
    return static_cast<CKernelLibWaveCyclic*>(
        static_cast<IMiniportWaveCyclic*>(reinterpret_cast<IMiniport*>(Request->MajorTarget)));
}

// ---------------------------------------------------------------------------------------------
// Ids 1, 2, 3 and 11.

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_Capabilities(PPCPROPERTY_REQUEST Request) {
    CKernelLibWaveCyclic* miniport = FromRequest(Request);
    if (!miniport || !IsOurId(Request, kDspPropCapabilities))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!Request->Value || Request->ValueSize < sizeof(DeviceFeatureInfo))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (Request->Verb != kVerbGet)
        return STATUS_INVALID_PARAMETER;
    if (!miniport->m_Hal)
        return STATUS_UNSUCCESSFUL;
    return miniport->m_Hal->GetDeviceInfo(miniport->m_EndpointIndex,
                                          static_cast<DeviceFeatureInfo*>(Request->Value));
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_CurrentFormat(PPCPROPERTY_REQUEST Request) {
    CKernelLibWaveCyclic* miniport = FromRequest(Request);
    if (!miniport || !IsOurId(Request, kDspPropCurrentFormat))
        return STATUS_INVALID_DEVICE_REQUEST;
    return miniport->CurrentFormatProperty(Request);
}

NTSTATUS CKernelLibWaveCyclic::CurrentFormatProperty(PPCPROPERTY_REQUEST Request) {
    if (!Request->Value || Request->ValueSize < sizeof(WAVEFORMATEXTENSIBLE))
        return STATUS_INVALID_PARAMETER;
    if (Request->Verb == kVerbGet) {
        std::memcpy(Request->Value, &m_CurrentFormat, sizeof(m_CurrentFormat));
        Request->ValueSize = sizeof(m_CurrentFormat);
        return STATUS_SUCCESS;
    }
    if (Request->Verb != kVerbSet)
        return STATUS_INVALID_PARAMETER;
    // FindFormat may rewrite the format it is given, so it works on a local copy, and
    // m_CurrentFormat changes only after the endpoint has found a match.
    WAVEFORMATEXTENSIBLE format;
    std::memcpy(&format, Request->Value, sizeof(format));
    const NTSTATUS found = m_Endpoint ? m_Endpoint->FindFormat(&format.Format) : STATUS_NO_MATCH;
    if (!NT_SUCCESS(found))
        return found;
    // A plain format came back in the endpoint's form: what follows its header is not part of it.
    const SIZE_T used = sizeof(WAVEFORMATEX) + format.Format.cbSize;
    // A plain format with cbSize 0 uses 18 of the 40 bytes, so the other 22 are cleared and no
    // leftovers get stored. With cbSize 22 all 40 are in use. The comparison also keeps the
    // unsigned subtraction from wrapping when cbSize is larger than that.
    if (used < sizeof(format))
        std::memset(reinterpret_cast<PUCHAR>(&format) + used, 0, sizeof(format) - used);
    m_CurrentFormat = format;
    NTSTATUS status = STATUS_SUCCESS;
    if (PDEVICE_OBJECT device = m_Hal ? m_Hal->GetDeviceObject() : nullptr)
        status = AccessIndexedSettingsValue(device, kSettingsWrite, &m_CurrentFormat,
                                            sizeof(m_CurrentFormat), kCurrentFormatValue,
                                            LONG(m_Instance));
    // For playback the result of applying the format is what the caller sees, and the status of
    // the registry write is dropped. For capture nothing is applied here, so the write's status is
    // returned. In both cases m_CurrentFormat already holds the new format.
    if (!m_Capture)
        return ApplyOutputFormat();
    return status;
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_TestFormat(PPCPROPERTY_REQUEST Request) {
    CKernelLibWaveCyclic* miniport = FromRequest(Request);
    if (!miniport || !IsOurId(Request, kDspPropTestFormat))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!Request->Value || Request->ValueSize < sizeof(WAVEFORMATEXTENSIBLE))
        return STATUS_INVALID_PARAMETER;
    if (!miniport->m_Endpoint)
        return STATUS_NO_MATCH;
    // The question must not rewrite the caller's format.
    WAVEFORMATEXTENSIBLE format;
    std::memcpy(&format, Request->Value, sizeof(format));
    // The answer is the status alone: the copy is discarded, and neither the current format nor
    // the registry is touched.
    return miniport->m_Endpoint->FindFormat(&format.Format);
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_Environment(PPCPROPERTY_REQUEST Request) {
    CKernelLibWaveCyclic* miniport = FromRequest(Request);
    if (!miniport || !IsOurId(Request, kDspPropEnvironment))
        return STATUS_INVALID_DEVICE_REQUEST;
    return miniport->EnvironmentProperty(Request);
}

NTSTATUS CKernelLibWaveCyclic::EnvironmentProperty(PPCPROPERTY_REQUEST Request) {
    if (!Request->Value || Request->ValueSize < sizeof(m_Environment))
        return STATUS_INVALID_PARAMETER;
    if (Request->Verb == kVerbGet) {
        m_EnvironmentLock.Lock();
        std::memcpy(Request->Value, m_Environment, sizeof(m_Environment));
        m_EnvironmentLock.Unlock();
        Request->ValueSize = sizeof(m_Environment);
        return STATUS_SUCCESS;
    }
    if (Request->Verb != kVerbSet)
        return STATUS_INVALID_PARAMETER;
    // The caller's record is copied once before the lock is taken, so the bytes compared are the
    // bytes stored. The size check above uses the size of m_Environment while these copies use
    // that of EnvironmentRecord, so the two must stay equal.
    UCHAR wanted[sizeof(EnvironmentRecord)];
    std::memcpy(wanted, Request->Value, sizeof(wanted));
    m_EnvironmentLock.Lock();
    // Setting the record already in force succeeds at once, without disturbing the engine or
    // writing to the registry.
    if (std::memcmp(wanted, m_Environment, sizeof(wanted)) == 0) {
        m_EnvironmentLock.Unlock();
        return STATUS_SUCCESS;
    }
    UCHAR old[sizeof(EnvironmentRecord)];
    std::memcpy(old, m_Environment, sizeof(old));
    std::memcpy(m_Environment, wanted, sizeof(wanted));
    if (m_Engine) {
        // The engine lock nests inside the environment lock, an order other code taking both must
        // follow. It is dropped again before ApplyOutputFormat, whereas the environment lock is
        // held to the end, so a get cannot see a record that is about to be rolled back.
        m_EngineLock.Lock();
        m_Engine->EnableEnvironment(m_Environment[0]);
        m_EngineLock.Unlock();
    }
    // The new record must already be in m_Environment at this point, and the registry write waits
    // for the result, so a record that could not be applied is never saved.
    const NTSTATUS status = ApplyOutputFormat();
    if (!NT_SUCCESS(status)) {
        // The engine keeps the environment switch it was given; the swaps go back.
        std::memcpy(m_Environment, old, sizeof(old));
    } else if (PDEVICE_OBJECT device = m_Hal ? m_Hal->GetDeviceObject() : nullptr) {
        AccessIndexedSettingsValue(device, kSettingsWrite, m_Environment, sizeof(m_Environment),
                                   kEnvironmentValue, LONG(m_Instance));
    }
    m_EnvironmentLock.Unlock();
    return status;
}

// ---------------------------------------------------------------------------------------------
// Id 4: the global reverb.

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_GlobalReverb(PPCPROPERTY_REQUEST Request) {
    CKernelLibWaveCyclic* miniport = FromRequest(Request);
    if (!miniport || !IsOurId(Request, kDspPropGlobalReverb))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!Request->Value || Request->ValueSize < sizeof(GlobalReverbRecord))
        return STATUS_INVALID_PARAMETER;
    GlobalReverbRecord record;
    std::memcpy(&record, Request->Value, sizeof(record));
    // Held across the whole get or set, because the preset, room size and enable switch belong
    // together and a set also drives the engine.
    miniport->m_EngineLock.Lock();
    const NTSTATUS status =
        miniport->GlobalReverbProperty(Request->Verb, &record.PresetWord, &record.RoomSize);
    miniport->m_EngineLock.Unlock();
    // The local record is copied out only after a successful get; a failed one reports zero bytes
    // and leaves the caller's buffer as it was. A set writes nothing back.
    if (Request->Verb == kVerbGet) {
        if (NT_SUCCESS(status)) {
            std::memcpy(Request->Value, &record, sizeof(record));
            Request->ValueSize = sizeof(record);
        } else {
            Request->ValueSize = 0;
        }
    }
    return status;
}

NTSTATUS CKernelLibWaveCyclic::GlobalReverbProperty(ULONG Verb, PULONG Preset, PULONG RoomSize) {
    if (Verb != kVerbGet && Verb != kVerbSet)
        return STATUS_INVALID_PARAMETER;
    if (!m_GlobalReverb)
        return STATUS_INVALID_PARAMETER;
    const ULONG w = *Preset;
    // This runs before the verb is looked at, so the word in a get's buffer counts too: with both
    // bits set, even a get is refused.
    if ((w & kReverbNewModeOn) && (w & kReverbNewModeOff))
        return STATUS_INVALID_PARAMETER;
    // Suppose preset 3 is kept while the reverb is off. In new mode the get returns 3 combined
    // with kReverbNewModeOff, so the client still learns the preset; in old mode it returns just
    // kReverbOffPreset.
    if (Verb == kVerbGet) {
        if (gGlobalReverbNewMode)
            *Preset =
                m_GlobalReverbPreset | (m_ReverbEnable ? kReverbNewModeOn : kReverbNewModeOff);
        else
            *Preset = m_ReverbEnable ? m_GlobalReverbPreset : kReverbOffPreset;
        *RoomSize = m_RoomSize;
        return STATUS_SUCCESS;
    }
    const ULONG r = *RoomSize;
    PDEVICE_OBJECT device = m_Hal ? m_Hal->GetDeviceObject() : nullptr;
    // Without a device object the write is skipped, and its result is not looked at either way:
    // the setting still takes effect, it just may not outlast the driver.
    auto store = [&](PCWSTR name, PVOID field, ULONG size) {
        if (device)
            AccessIndexedSettingsValue(device, kSettingsWrite, field, size, name, LONG(m_Instance));
    };
    // A set counts as old mode unless one of the two new-mode branches below raises the flag
    // again.
    gGlobalReverbNewMode = 0;
    // This bit only changes how later gets are reported. It wins over the on and off bits, and the
    // preset, room size, enable switch and engine stay as they are.
    if (w & kReverbNewModeOnly) {
        gGlobalReverbNewMode = 1;
    } else if (w & (kReverbNewModeOn | kReverbNewModeOff)) {
        // In new mode the off bit turns the reverb off, so the off preset is not accepted as a
        // preset to remember.
        if ((w & kReverbPresetMask) == kReverbOffPreset)
            return STATUS_INVALID_PARAMETER;
        gGlobalReverbNewMode = 1;
        // The mode bits are masked away because ApplyGlobalReverb uses the stored value as a table
        // index.
        m_GlobalReverbPreset = w & kReverbPresetMask;
        m_RoomSize = r;
        m_ReverbEnable = (w & kReverbNewModeOn) ? 1 : 0;
        store(kGlobalReverbValue, &m_GlobalReverbPreset, sizeof(m_GlobalReverbPreset));
        store(kReverbEnableValue, &m_ReverbEnable, sizeof(m_ReverbEnable));
        store(kRoomSizeValue, &m_RoomSize, sizeof(m_RoomSize));
        ApplyGlobalReverb();
    } else if (!(w == m_GlobalReverbPreset && r == m_RoomSize && w != 0 && m_ReverbEnable)) {
        // Only a set that asks for what already plays changes nothing: the preset kept while
        // the reverb is off (the first one, on a new machine) must still switch it on.
        if (w == kReverbOffPreset) {
            // Only the switch is cleared; the preset stays for a later 0 to resume. With preset 5
            // playing, the off word leaves 5 stored and silent, and a following 0 turns 5 back on.
            m_ReverbEnable = 0;
        } else {
            // A 0 while the reverb is off turns the last preset back on.
            const bool resume =
                w == 0 && !m_ReverbEnable && m_GlobalReverbPreset != kReverbOffPreset;
            m_ReverbEnable = 1;
            // A 0 that arrives while the reverb is already on is not a resume: it is stored and
            // played as preset 0.
            if (!resume) {
                m_GlobalReverbPreset = w;
                store(kGlobalReverbValue, &m_GlobalReverbPreset, sizeof(m_GlobalReverbPreset));
            }
        }
        // The room size is taken from every word that gets here, including the one that turns the
        // reverb off.
        m_RoomSize = r;
        store(kReverbEnableValue, &m_ReverbEnable, sizeof(m_ReverbEnable));
        store(kRoomSizeValue, &m_RoomSize, sizeof(m_RoomSize));
        ApplyGlobalReverb();
    }
    // Reached even when the preset and room size did not change, since the set may still have
    // switched the mode flag. A single byte is written, without an instance index.
    if (device)
        AccessSettingsValue(device, kSettingsWrite, nullptr, kNewModeValue, REG_BINARY,
                            &gGlobalReverbNewMode, sizeof(gGlobalReverbNewMode));
    return STATUS_SUCCESS;
}

void CKernelLibWaveCyclic::ApplyGlobalReverb() {
    if (!m_GlobalReverb)
        return;
    ULONG preset = m_GlobalReverbPreset;
    ULONG flags = kReverb2DOn;
    // A preset past the tables, from a client or from the registry, plays as no reverb.
    if (!m_ReverbEnable || preset >= kReverbPresets) {
        // Preset 0 keeps the table lookup below in range while the cleared flags turn the reverb
        // off. Clearing the member as well makes later gets report the reverb as off.
        flags = 0;
        preset = 0;
        m_ReverbEnable = 0;
    }
    // The table is indexed by room size first and preset second. A room size past the table yields
    // a null record, while the flags are passed on unchanged.
    const ReverbEnvironment* record =
        m_RoomSize < kReverbRoomSizes ? &kGlobalReverbPresets[m_RoomSize][preset] : nullptr;
    m_GlobalReverb->SetGlobalReverb(record, flags);
}

void CKernelLibWaveCyclic::LoadGlobalReverb() {
    PDEVICE_OBJECT device = m_Hal ? m_Hal->GetDeviceObject() : nullptr;
    auto read = [&](PCWSTR name, PVOID field, ULONG size) {
        if (device)
            AccessIndexedSettingsValue(device, kSettingsRead, field, size, name, LONG(m_Instance));
    };
    // Each default is assigned before its read, so it stands when there is no device to read from.
    // Preset 1 with the switch at 0 means silent at first, but with a preset ready to resume.
    m_GlobalReverbPreset = 1;
    read(kGlobalReverbValue, &m_GlobalReverbPreset, sizeof(m_GlobalReverbPreset));
    m_RoomSize = 0;
    m_ReverbEnable = 0;
    gGlobalReverbNewMode = 0;
    read(kRoomSizeValue, &m_RoomSize, sizeof(m_RoomSize));
    read(kReverbEnableValue, &m_ReverbEnable, sizeof(m_ReverbEnable));
    // Applied only after all three values are loaded, since the engine gets them as one record; a
    // stored preset that is out of range also clears the enable switch here.
    ApplyGlobalReverb();
    m_ReverbLevel[0] = m_ReverbLevel[1] = 0;
    read(kReverbLevelValue, m_ReverbLevel, sizeof(m_ReverbLevel));
    for (LONG level : m_ReverbLevel) {
        // In 16.16 the floor is -96 * 65536 = -6291456, so -6 dB, stored as -393216, passes, and
        // anything above 0 does not. One bad level resets both, so the pair never mixes a stored
        // value with a default.
        if (level > 0 || level < kReverbLevelFloor) {
            DbgPrint("TOLVANMZ4: stored setting %ws%u cannot be used, default taken\n",
                     kReverbLevelValue, m_Instance);
            m_ReverbLevel[0] = m_ReverbLevel[1] = 0;
            break;
        }
    }
    m_GlobalReverb->SetReverbMix(m_ReverbLevel[0], m_ReverbLevel[1]);
    // This can come last because applying the reverb does not depend on the flag; it only shapes
    // what gets report.
    if (device)
        AccessSettingsValue(device, kSettingsRead, nullptr, kNewModeValue, REG_BINARY,
                            &gGlobalReverbNewMode, sizeof(gGlobalReverbNewMode));
}

// ---------------------------------------------------------------------------------------------
// The items' values.

NTSTATUS CKernelLibWaveCyclic::ItemValue(PPCPROPERTY_REQUEST Request, LONG ItemId,
                                         bool WithRequest) {
    IDspPropertyItem* item = FindPropertyItem(ItemId);
    if (!item)
        return STATUS_INVALID_PARAMETER;
    // Some items serve several property ids, so those handlers wrap the caller's buffer together
    // with the id that was asked for. The size passed on is still that of the caller's buffer, not
    // of this wrapper.
    ItemRequest itemRequest{Request->PropertyItem->Id, 0, Request->Value};
    PVOID value = WithRequest ? &itemRequest : Request->Value;
    // This stays the answer for any verb other than a plain get or set.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // Items drive the engine: one control entry at a time.
    m_EngineLock.Lock();
    if (Request->Verb == kVerbGet) {
        status = item->GetValue(value, Request->ValueSize, nullptr);
        // A failed get reports zero bytes, so the caller does not take its buffer for a result.
        if (!NT_SUCCESS(status))
            Request->ValueSize = 0;
    } else if (Request->Verb == kVerbSet) {
        status = item->SetValue(value, Request->ValueSize, nullptr);
    }
    m_EngineLock.Unlock();
    return status;
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_DspItem(PPCPROPERTY_REQUEST Request) {
    CKernelLibWaveCyclic* miniport = FromRequest(Request);
    if (!miniport || !IsOurSet(Request))
        return STATUS_INVALID_DEVICE_REQUEST;
    // The property id doubles as the item id, so a new item of this kind needs only a table row
    // that uses its item constant as the id.
    return miniport->ItemValue(Request, LONG(Request->PropertyItem->Id), false);
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_MicArray(PPCPROPERTY_REQUEST Request) {
    CKernelLibWaveCyclic* miniport = FromRequest(Request);
    if (!miniport || !IsOurSet(Request))
        return STATUS_INVALID_DEVICE_REQUEST;
    // Three property ids lead to this one item, which tells them apart by the id in the wrapped
    // request.
    return miniport->ItemValue(Request, kItemMicArray, true);
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_EffectParams(PPCPROPERTY_REQUEST Request) {
    CKernelLibWaveCyclic* miniport = FromRequest(Request);
    if (!miniport || !IsOurSet(Request))
        return STATUS_INVALID_DEVICE_REQUEST;
    // The same arrangement as for the microphone array, here with four ids behind one item.
    return miniport->ItemValue(Request, kItemEffectParams, true);
}

// ---------------------------------------------------------------------------------------------
// The component id and the filter's table.

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_ComponentId(PPCPROPERTY_REQUEST Request) {
    CKernelLibWaveCyclic* miniport = FromRequest(Request);
    // This property belongs to the general KS set rather than the private one, so IsOurSet does
    // not apply and the set and id are checked here. Every mismatch, including a short buffer,
    // gets the same status.
    if (!miniport || !Request->PropertyItem || !Request->PropertyItem->Set ||
        !IsEqualGUID(*Request->PropertyItem->Set, KSPROPSETID_General) ||
        Request->PropertyItem->Id != KSPROPERTY_GENERAL_COMPONENTID || Request->Verb != kVerbGet ||
        !Request->Value || Request->ValueSize < sizeof(KSCOMPONENTID) || !miniport->m_Hal)
        return STATUS_INVALID_DEVICE_REQUEST;
    const NTSTATUS status =
        miniport->m_Hal->GetComponentId(static_cast<PKSCOMPONENTID>(Request->Value));
    if (NT_SUCCESS(status))
        Request->ValueSize = sizeof(KSCOMPONENTID);
    return status;
}

namespace {

using K = CKernelLibWaveCyclic;
// Each row pairs a set and id with the verbs it offers and its handler. Capabilities can only be
// read and the format test only set. The handlers check the set again, and those with an id of
// their own check that too, so a row pointing at the wrong one of these is refused rather than
// misread.
const PCPROPERTY_ITEM gFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, K::PropertyHandler_ComponentId},
    {&DspPropertySet, kDspPropCapabilities, PCPROPERTY_ITEM_FLAG_GET,
     K::PropertyHandler_Capabilities},
    {&DspPropertySet, kDspPropCurrentFormat, kGetSet, K::PropertyHandler_CurrentFormat},
    {&DspPropertySet, kDspPropTestFormat, PCPROPERTY_ITEM_FLAG_SET, K::PropertyHandler_TestFormat},
    {&DspPropertySet, kDspPropGlobalReverb, kGetSet, K::PropertyHandler_GlobalReverb},
    {&DspPropertySet, kDspPropEnvironment, kGetSet, K::PropertyHandler_Environment},
    {&DspPropertySet, ULONG(kItemEq), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, ULONG(kItemVirtualSpeaker), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, ULONG(kItemBassManagement), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, ULONG(kItemSmartVolume), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, ULONG(kItemSfxEffect), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, ULONG(kItemSfxEffectEx), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, ULONG(kItemMicEffect), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, kDspPropMicEnc, kGetSet, K::PropertyHandler_MicArray},
    {&DspPropertySet, kDspPropMicBeamforming, kGetSet, K::PropertyHandler_MicArray},
    {&DspPropertySet, kDspPropMicNoiseReduction, kGetSet, K::PropertyHandler_MicArray},
    {&DspPropertySet, ULONG(kItemVantorHeadphone), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, ULONG(kItemMx2x), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, ULONG(kItemNexa), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, ULONG(kItemKaraoke), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, ULONG(kItemGx), kGetSet, K::PropertyHandler_DspItem},
    {&DspPropertySet, kDspPropVoiceClarity, kGetSet, K::PropertyHandler_EffectParams},
    {&DspPropertySet, kDspPropVirtualBass, kGetSet, K::PropertyHandler_EffectParams},
    {&DspPropertySet, kDspPropAdaptiveVolume, kGetSet, K::PropertyHandler_EffectParams},
    {&DspPropertySet, kDspPropClarivex, kGetSet, K::PropertyHandler_EffectParams},
};
// Adding or removing a row breaks the build until this count is changed too, so a row cannot
// vanish unnoticed.
static_assert(std::size(gFilterProperties) == 25);

}  // namespace

// The macro takes the item size and count from the array itself, so it must stand after the
// complete table and be given the array, not a pointer to it.
DEFINE_PCAUTOMATION_TABLE_PROP(gWaveFilterAutomation, gFilterProperties);
