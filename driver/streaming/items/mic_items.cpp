/*
 * Holds two capture items, a voice changer with echo and a microphone-array item, which read their
 * settings at creation, store client changes and alter samples in place. The first combines a
 * master switch with the switch of the current mode before it enables the changer. The second owns
 * a processor around the array engine; each accepted switch makes the processor build a new
 * engine, after which the switches must be applied again. That engine pointer is exchanged under a
 * spin lock which the processor holds for a whole block of audio.
 */
#include "driver/streaming/items/mic_items.h"

#include <cstring>

#include "driver/engine/core/reverb_records.h"
#include "driver/streaming/dsp_property_set.h"

namespace {

constexpr char16_t kMicEffectModeValue[] = u"MicEffectMode";
constexpr char16_t kMagicVoiceModeValue[] = u"MagicVoiceMode";
constexpr char16_t kMicEchoGainValue[] = u"MicEchoGain";
constexpr char16_t kEnableMagicVoiceValue[] = u"EnableMagicVoice";
constexpr char16_t kEnableMicEchoValue[] = u"EnableMicEcho";
constexpr char16_t kEnableMicEffectValue[] = u"EnableMicEffect";
constexpr char16_t kEncValue[] = u"ENCPROP";
constexpr char16_t kBeamformingValue[] = u"BEAMFORMINGPROP";
constexpr char16_t kNoiseReductionValue[] = u"NOISEREDUCTIONPROP";
constexpr char16_t kArrayTypeValue[] = u"MicArrayType";
constexpr char16_t kEndfireSpacingValue[] = u"MicArrayEFInterSpaceInMM";
constexpr char16_t kBroadsideSpacingValue[] = u"MicArrayBSInterSpaceInMM";
constexpr char16_t kEndfireCriteriaValue[] = u"MicArrayEFCriteria";
constexpr char16_t kBroadsideCriteriaValue[] = u"MicArrayBSCriteria";
constexpr char16_t kAecModeValue[] = u"MicAECMode";

// The numbers a request carries in its Selector field. Negative selectors are not listed: SetValue
// takes them as the choice of what the next get reads.
enum MicSelector : LONG {
    kMaster = 0,
    kMode = 1,
    kEcho = 2,
    kEchoGain = 3,
    kPreset = 4,
    kMagicVoice = 5,
};

// The room the echo runs in from the start.
constexpr ReverbEnvironment kEchoEnvironment = {-1000,  -300, 0.0f,   2.0f,  0.59f,  -1219,
                                                0.007f, 441,  0.011f, 20.0f, 100.0f, 5000.0f};

// Array geometry: spacings in millimetres, kept within the range each array can use.
constexpr ULONG kBroadside = 1;
constexpr LONG kEndfireSpacingMin = 20, kEndfireSpacingMax = 42, kEndfireSpacingDefault = 40;
constexpr LONG kBroadsideSpacingMin = 40, kBroadsideSpacingMax = 100, kBroadsideSpacingDefault = 70;

// The spacing of the last processor initialised, shared by the whole driver.
float gMicSpacing = 0;

// Given to the array engine as its notification callback; the argument is dropped and the answer
// is 0.
NTSTATUS IgnoreVoiceNotification(LONG) {
    return 0;
}

// The signed low 16 bits of a stored word.
LONG Low16(ULONG word) {
    // The upper half is ignored and the sign comes from bit 15: 0x00010002 gives 2, 0x0000FFFF
    // gives -1.
    return LONG(SHORT(word & 0xFFFF));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Microphone effect.

CMicEffectItem::CMicEffectItem(PDEVICE_OBJECT RegistryContext, ULONG Instance,
                               bool MagicVoiceOffered, bool EchoOffered)
    : CDspPropertyItem(RegistryContext, Instance),
      m_MagicVoiceOffered(MagicVoiceOffered ? 1 : 0),
      m_EchoOffered(EchoOffered ? 1 : 0) {}

// Takes the place of Attach here, because the feature interface belongs to an object the engine
// creates and not to the engine itself.
NTSTATUS CMicEffectItem::AttachVoiceChanger(IWdmDriverContext* Engine) {
    if (!Engine)
        return STATUS_UNSUCCESSFUL;
    IUnknown* made = nullptr;
    const HRESULT created = Engine->CreateMagicSound(&made);
    if (FAILED(created) || !made)
        return FAILED(created) ? NTSTATUS(created) : STATUS_UNSUCCESSFUL;
    PVOID face = nullptr;
    const HRESULT queried = made->QueryInterface(IID_IMagicSound, &face);
    // Dropped before the result is tested, so no path leaks the object. On success the queried
    // interface holds its own reference, which m_Feature then keeps.
    made->Release();
    if (FAILED(queried) || !face)
        return STATUS_UNSUCCESSFUL;
    m_Feature = static_cast<IMagicSound*>(face);
    // Needs m_Feature, set just above. The result can be ignored because this class's Load returns
    // only success.
    Load();
    Engine->AddRef();
    m_Engine = Engine;
    return STATUS_SUCCESS;
}

HRESULT CMicEffectItem::ApplyEnable() {
    // Only the switch of the current mode counts. With the master on, magic voice off and echo on,
    // magic voice mode gives 0 and echo mode gives 1.
    const UCHAR chosen = m_Mode == kModeMagicVoice ? m_MagicVoiceEnable : m_EchoEnable;
    m_AppliedEnable = (m_MasterEnable && chosen) ? 1 : 0;
    return Changer()->Enable(m_AppliedEnable);
}

NTSTATUS CMicEffectItem::Load() {
    // Mode, preset, gain and room are all handed over before ApplyEnable at the end, so the
    // changer is not switched on with values still to come.
    auto* changer = Changer();
    // A mode the voice changer refuses (a client may have stored one) starts as the default.
    LoadSetting(kMicEffectModeValue, m_Mode, m_EchoOffered ? ULONG(0) : kModeMagicVoice,
                [](ULONG mode) { return mode <= kModeMagicVoice; });
    // The default depends on the endpoint: mode 0 where echo is offered, otherwise magic voice. A
    // valid stored mode is used even if its effect is not offered; that effect's switch then loads
    // as 0, which keeps the changer off.
    changer->SetMode(m_Mode);
    LoadSetting(kMagicVoiceModeValue, m_Preset, kDefaultPreset,
                [](ULONG preset) { return preset < kPresetCount; });
    changer->SetMagicVoicePreset(m_Preset);
    // Unlike mode and preset, the gain has no check here: whatever is stored goes to the changer,
    // and a missing value means 0.
    m_EchoGain = 0;
    ReadSetting(kMicEchoGainValue, &m_EchoGain, sizeof(m_EchoGain));
    changer->SetEchoGain(m_EchoGain);
    changer->SetEchoPreset(&kEchoEnvironment);
    // A stored switch counts only where the endpoint offers the effect, and any nonzero low byte
    // becomes 1.
    m_MagicVoiceEnable = (m_MagicVoiceOffered && ReadByteSetting(kEnableMagicVoiceValue)) ? 1 : 0;
    m_EchoEnable = (m_EchoOffered && ReadByteSetting(kEnableMicEchoValue)) ? 1 : 0;
    m_MasterEnable = ReadByteSetting(kEnableMicEffectValue) ? 1 : 0;
    ApplyEnable();
    return STATUS_SUCCESS;
}

NTSTATUS CMicEffectItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(MicEffectRequest) || !Changer())
        return STATUS_UNSUCCESSFUL;
    MicEffectRequest request;
    std::memcpy(&request, Value, sizeof(request));
    // This changes no setting. The request is remembered so that the next GetValue knows which
    // value is wanted.
    if (request.Selector < 0) {
        m_Selector = request;
        return STATUS_SUCCESS;
    }
    auto* changer = Changer();
    // Only the low byte of the value matters to the switches: 0x0100 reads as off, 0x0102 as on.
    const UCHAR byte = UCHAR(request.Value & 0xFF) ? 1 : 0;
    switch (request.Selector) {
        case kMaster: {
            m_MasterEnable = byte;
            // The master switch keeps what it can apply: on with neither effect on is off.
            m_AppliedEnable = (m_MasterEnable && (m_MagicVoiceEnable || m_EchoEnable)) ? 1 : 0;
            // The reduced switch is what stays in memory and in the settings. Asking for on while
            // both effects are off leaves 0, so switching an effect on afterwards does not start
            // the changer until the master is set again.
            m_MasterEnable = m_AppliedEnable;
            const HRESULT result = changer->Enable(m_AppliedEnable);
            // One byte is written, while Load reads a four-byte word preset to 0; the shorter
            // value fills its low byte.
            WriteSetting(kEnableMicEffectValue, &m_AppliedEnable, sizeof(m_AppliedEnable));
            return NTSTATUS(result);
        }
        case kMode: {
            // The mode is taken also when the endpoint lacks the effect it names.
            m_Mode = ULONG(request.Value);
            // Any mode other than kModeMagicVoice is treated as echo.
            const bool offered = m_Mode == kModeMagicVoice ? m_MagicVoiceOffered : m_EchoOffered;
            if (!offered)
                return STATUS_UNSUCCESSFUL;
            if (m_Mode == kModeMagicVoice) {
                changer->SetMode(kModeMagicVoice);
                // A preset set while echo mode was active was only kept, not sent, so it has to be
                // sent on the change of mode. The echo gain below is sent for the same reason.
                changer->SetMagicVoicePreset(m_Preset);
            } else {
                changer->SetMode(0);
                changer->SetEchoGain(m_EchoGain);
            }
            WriteSetting(kMicEffectModeValue, &m_Mode, sizeof(m_Mode));
            return STATUS_SUCCESS;
        }
        case kEcho:
            if (!m_EchoOffered)
                return STATUS_UNSUCCESSFUL;
            m_EchoEnable = byte;
            WriteSetting(kEnableMicEchoValue, &m_EchoEnable, sizeof(m_EchoEnable));
            return NTSTATUS(ApplyEnable());
        case kEchoGain:
            if (!m_EchoOffered)
                return STATUS_UNSUCCESSFUL;
            // Kept and stored in either mode, but sent to the changer only in mode 0; otherwise
            // the change of mode delivers it.
            m_EchoGain = request.Value;
            WriteSetting(kMicEchoGainValue, &m_EchoGain, sizeof(m_EchoGain));
            if (m_Mode == 0)
                changer->SetEchoGain(m_EchoGain);
            return STATUS_SUCCESS;
        case kPreset:
            if (!m_MagicVoiceOffered)
                return STATUS_UNSUCCESSFUL;
            // A preset past the table would be refused by the voice changer but kept here and
            // stored; it is refused before anything changes.
            if (ULONG(request.Value) >= kPresetCount)
                return STATUS_INVALID_PARAMETER;
            // Negative values do not get this far: -1 taken as ULONG is 4294967295, far past the
            // table.
            m_Preset = ULONG(request.Value);
            WriteSetting(kMagicVoiceModeValue, &m_Preset, sizeof(m_Preset));
            if (m_Mode == kModeMagicVoice)
                changer->SetMagicVoicePreset(m_Preset);
            return STATUS_SUCCESS;
        case kMagicVoice:
            if (!m_MagicVoiceOffered)
                return STATUS_UNSUCCESSFUL;
            // Kept and stored before the engine is asked, so the new switch remains even when the
            // returned status is a failure.
            m_MagicVoiceEnable = byte;
            WriteSetting(kEnableMagicVoiceValue, &m_MagicVoiceEnable, sizeof(m_MagicVoiceEnable));
            return NTSTATUS(ApplyEnable());
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CMicEffectItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(MicEffectRequest))
        return STATUS_UNSUCCESSFUL;
    MicEffectRequest answer;
    // The wanted selector comes from one of two places: a selection left by an earlier SetValue,
    // or the caller's own buffer.
    if (m_Selector.Selector < 0) {
        // The flag is cleared in the kept request itself, so the selection is used up. Once its
        // selector is no longer negative, later gets read the selector from the caller's buffer.
        m_Selector.Selector = LONG(ULONG(m_Selector.Selector) & ~kReadSelectorFlag);
        answer = m_Selector;
    } else {
        std::memcpy(&answer, Value, sizeof(answer));
    }
    // Replaces only the lowest byte and leaves the other three as the request had them: 0x12345678
    // with 1 becomes 0x12345601.
    auto setByte = [&answer](UCHAR b) { reinterpret_cast<UCHAR*>(&answer.Value)[0] = b; };
    switch (answer.Selector) {
        case kMaster:
            setByte(m_MasterEnable);
            break;
        case kMode:
        case kEcho:
        case kEchoGain:
            if (!m_EchoOffered)
                return STATUS_UNSUCCESSFUL;
            if (answer.Selector == kMode)
                answer.Value = LONG(m_Mode);
            else if (answer.Selector == kEcho)
                setByte(m_EchoEnable);
            else
                answer.Value = m_EchoGain;
            break;
        case kPreset:
        case kMagicVoice:
            if (!m_MagicVoiceOffered)
                return STATUS_UNSUCCESSFUL;
            if (answer.Selector == kPreset)
                answer.Value = LONG(m_Preset);
            else
                setByte(m_MagicVoiceEnable);
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    // Reached only on success; a refused get leaves the caller's buffer as it was.
    std::memcpy(Value, &answer, sizeof(answer));
    return STATUS_SUCCESS;
}

NTSTATUS CMicEffectItem::Process(SHORT* Samples, ULONG Frames) {
    // Without a voice changer the block passes through untouched and still counts as a success.
    if (Changer())
        Changer()->ProcessInterleaved(Samples, Frames, 1);
    return STATUS_SUCCESS;
}

NTSTATUS CreateMicEffectItem(IWdmDriverContext* Engine, PDEVICE_OBJECT RegistryContext,
                             ULONG Instance, ULONG FeatureMask, IDspPropertyItem** Item) {
    *Item = nullptr;
    CMicEffectItem* item = nullptr;
    // The mask decides what the item offers for its whole life. With only the echo bit set, the
    // default mode is 0 and setting a magic voice preset or switch is refused.
    NTSTATUS status =
        AllocateDspItem(&item, RegistryContext, Instance, (FeatureMask & kFeatureMagicVoice) != 0,
                        (FeatureMask & kFeatureMicEcho) != 0);
    if (!NT_SUCCESS(status))
        return status;
    status = item->AttachVoiceChanger(Engine);
    if (!NT_SUCCESS(status)) {
        // Drops the only reference; the destructor then releases whatever the attach had already
        // taken.
        item->Release();
        return status;
    }
    *Item = item;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Microphone-array processor.

CMicArrayProcessor::CMicArrayProcessor(PDEVICE_OBJECT RegistryContext, ULONG Instance,
                                       bool MonoCopy, IWdmDriverContext* Engine)
    : CDspPropertyItem(RegistryContext, Instance), m_MonoCopy(MonoCopy ? 1 : 0) {
    // Must come before the first SwapEngine, and the destructor makes such a call even if Init
    // never ran.
    KeInitializeSpinLock(&m_EngineLock);
    if (Engine) {
        Engine->AddRef();
        m_Engine = Engine;
    }
}

CMicArrayProcessor::~CMicArrayProcessor() {
    // Swapping in null waits for a block in progress to end, after which no block can reach the
    // old engine.
    if (IMicArrayEngine* old = SwapEngine(nullptr))
        old->Release();
}

// The old engine comes back with its reference, which the caller must release. That happens
// outside the lock because a spin lock raises the processor to DISPATCH_LEVEL, where a final
// release could do work not allowed there.
IMicArrayEngine* CMicArrayProcessor::SwapEngine(IMicArrayEngine* Engine) {
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineLock, &irql);
    IMicArrayEngine* old = m_VoiceEngine;
    m_VoiceEngine = Engine;
    KeReleaseSpinLock(&m_EngineLock, irql);
    return old;
}

NTSTATUS CMicArrayProcessor::Init(ULONG DefaultArrayType) {
    // The caller's type is only a preset; a stored array type overrides it.
    ULONG type = DefaultArrayType;
    ReadSetting(kArrayTypeValue, &type, sizeof(type));
    ULONG endfire = 0, broadside = 0;
    ReadSetting(kEndfireSpacingValue, &endfire, sizeof(endfire));
    ReadSetting(kBroadsideSpacingValue, &broadside, sizeof(broadside));
    // The low 16 bits are taken unsigned, so 0x00010028 counts as 40.
    const LONG ef = LONG(endfire & 0xFFFF), bs = LONG(broadside & 0xFFFF);
    // An out-of-range spacing becomes the default and is not clamped: endfire 42 stays, 43 becomes
    // 40. A missing value reads as 0 and so takes the default too.
    const LONG endfireSpacing =
        ef >= kEndfireSpacingMin && ef <= kEndfireSpacingMax ? ef : kEndfireSpacingDefault;
    const LONG broadsideSpacing =
        bs >= kBroadsideSpacingMin && bs <= kBroadsideSpacingMax ? bs : kBroadsideSpacingDefault;
    const ULONG mode = type == kBroadside ? 1 : 0;
    const LONG spacing = mode == 1 ? broadsideSpacing : endfireSpacing;
    ULONG endfireCriteria = 0, broadsideCriteria = 1, aecMode = 0;
    ReadSetting(kEndfireCriteriaValue, &endfireCriteria, sizeof(endfireCriteria));
    ReadSetting(kBroadsideCriteriaValue, &broadsideCriteria, sizeof(broadsideCriteria));
    ReadSetting(kAecModeValue, &aecMode, sizeof(aecMode));
    // The stored setting is split into a criterion and an option: 0 gives criterion 1, 1 gives 2,
    // and 2 gives 2 with the option on. Other values pass through unchanged. With nothing stored
    // the preset 1 applies, hence criterion 2 with the option off.
    const LONG setting = Low16(broadsideCriteria);
    m_BroadsideOption = setting == 2 ? 1 : 0;
    m_BroadsideCriterion = setting == 0 ? 1 : setting == 1 ? 2 : ULONG(setting);
    m_EndfireCriterion = ULONG(Low16(endfireCriteria));
    m_AecMode = ULONG(Low16(aecMode));
    m_ArrayMode = mode;
    m_ArrayOption = 0;
    m_Spacing = float(spacing);
    gMicSpacing = m_Spacing;

    // If no engine can be made, the function returns before the swap and an earlier engine stays
    // in use.
    IMicArrayEngine* made = nullptr;
    CreateMicArrayEngine(&made, IgnoreVoiceNotification);
    if (!made)
        return STATUS_UNSUCCESSFUL;
    // Configured before it is swapped in: a block never runs on a half-made engine.
    made->SetArrayType(m_ArrayMode);
    made->SetMicSpacing(m_Spacing);
    made->SetArrayOption(m_ArrayOption);
    made->SetBroadsideOption(m_BroadsideOption);
    made->SetAecMode(m_AecMode);
    made->SetBeamCriteria(m_ArrayMode == 1 ? m_BroadsideCriterion : m_EndfireCriterion);
    if (IMicArrayEngine* old = SwapEngine(made))
        old->Release();
    // These copies start at 0 with each new engine. The item must send its switches again after
    // every Init, or they stay off.
    m_Beamforming = m_NoiseReduction = m_Enc = 0;
    return STATUS_SUCCESS;
}

void CMicArrayProcessor::SetNoiseReductionLevel(ULONG Level) {
    // Kept even when there is no engine, because Process also consults the three copies to decide
    // on the channel copy.
    m_NoiseReduction = Level;
    if (m_VoiceEngine)
        m_VoiceEngine->SetNoiseReductionLevel(Level);
}

void CMicArrayProcessor::SetEncEnable(ULONG Enable) {
    m_Enc = Enable;
    if (m_VoiceEngine)
        m_VoiceEngine->SetEncEnable(Enable);
}

void CMicArrayProcessor::SetBeamformingEnable(ULONG Enable) {
    m_Beamforming = Enable;
    if (m_VoiceEngine)
        m_VoiceEngine->SetBeamformingEnable(Enable);
}

NTSTATUS CMicArrayProcessor::Process(SHORT* Samples, ULONG Frames) {
    KIRQL irql;
    // Held for the whole block, so Init on another thread cannot release the engine while it is
    // working on these samples.
    KeAcquireSpinLock(&m_EngineLock, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    if (m_VoiceEngine) {
        // Echo cancellation is never switched on, so there is no far-end reference to give.
        status = m_VoiceEngine->ProcessInPlace(Samples, nullptr, Frames);
        // A one-microphone device has nothing in its second channel: while the engine passes the
        // audio through, the first microphone stands in for it. With a function on, the right
        // channel is the engine's result and stays for the item to copy to the left.
        if (m_MonoCopy && !m_Enc && !m_Beamforming && !m_NoiseReduction)
            for (ULONG f = 0; f < Frames; ++f)
                Samples[2 * f + 1] = Samples[2 * f];
    }
    KeReleaseSpinLock(&m_EngineLock, irql);
    return status;
}

NTSTATUS CMicArrayProcessor::Notify() {
    // Takes the spacing of whichever processor ran Init last, which need not be this one.
    m_Spacing = gMicSpacing;
    if (m_VoiceEngine) {
        m_VoiceEngine->SetModuleOption(1);
        m_VoiceEngine->SetBeamformerOption(1);
        m_VoiceEngine->SetEchoOption(0);
        m_VoiceEngine->SetDelayEstimation(0);
        m_ComfortNoise = 1;
        m_VoiceEngine->SetComfortNoise(1);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Microphone-array item.

CMicArrayItem::CMicArrayItem(PDEVICE_OBJECT RegistryContext, ULONG Instance, bool MonoCopy)
    : CDspPropertyItem(RegistryContext, Instance), m_MonoCopy(MonoCopy ? 1 : 0) {}

// The processor goes first, with its own reference to the driver context; the base destructor then
// drops the item's.
CMicArrayItem::~CMicArrayItem() {
    // The processor is the item's alone, whatever its count.
    if (m_Processor)
        delete m_Processor;
    m_Processor = nullptr;
}

// Has to follow every Init of the processor, which clears its switches. Callers make sure
// m_Processor exists.
void CMicArrayItem::ApplySwitches() {
    m_Processor->SetEncEnable(m_Enc);
    m_Processor->SetBeamformingEnable(m_Beamforming);
    m_Processor->SetNoiseReductionLevel(m_NoiseReduction);
}

NTSTATUS CMicArrayItem::Init(IWdmDriverContext* Engine) {
    if (!Engine)
        return STATUS_UNSUCCESSFUL;
    // Non-paged memory is needed because the processor's lock and audio path are used at
    // DISPATCH_LEVEL, where a page fault cannot be served.
    m_Processor = new (NonPagedPool, CMicArrayProcessor::kPoolTag)
        CMicArrayProcessor(m_RegistryContext, m_Instance, m_MonoCopy != 0, Engine);
    if (!m_Processor)
        return STATUS_UNSUCCESSFUL;
    m_Enc = 0;
    ReadSetting(kEncValue, &m_Enc, sizeof(m_Enc));
    m_Beamforming = 0;
    // ENC and beamforming exclude each other: with ENC stored on, beamforming stays off.
    if (m_Enc == 0)
        ReadSetting(kBeamformingValue, &m_Beamforming, sizeof(m_Beamforming));
    m_NoiseReduction = 0;
    ReadSetting(kNoiseReductionValue, &m_NoiseReduction, sizeof(m_NoiseReduction));
    // Beamforming off suggests type 1, broadside; beamforming on suggests 0, endfire. The result
    // is not looked at, so the item exists even when no array engine could be made.
    m_Processor->Init(m_Beamforming == 0 ? 1 : 0);
    ApplySwitches();
    Engine->AddRef();
    m_Engine = Engine;
    return STATUS_SUCCESS;
}

// Pointers to members let one SetValue and one GetValue serve all three switches. Noise reduction
// excludes nothing, so its last two entries are null.
const CMicArrayItem::Switch* CMicArrayItem::Find(ULONG PropertyId) {
    // Each switch with its stored value and the switch it excludes (ENC and beamforming).
    static const Switch kSwitches[] = {
        {kDspPropMicEnc, &CMicArrayItem::m_Enc, kEncValue, &CMicArrayItem::m_Beamforming,
         kBeamformingValue},
        {kDspPropMicBeamforming, &CMicArrayItem::m_Beamforming, kBeamformingValue,
         &CMicArrayItem::m_Enc, kEncValue},
        {kDspPropMicNoiseReduction, &CMicArrayItem::m_NoiseReduction, kNoiseReductionValue, nullptr,
         nullptr},
    };
    for (const Switch& s : kSwitches)
        if (s.PropertyId == PropertyId)
            return &s;
    return nullptr;
}

const CMicArrayItem::Switch* CMicArrayItem::Find(PVOID Value, ULONG ValueLength,
                                                 ItemRequest* Request) const {
    // The length must match exactly, whereas the voice changer item also takes longer buffers.
    if (!m_Processor || ValueLength != sizeof(MicArraySwitchRecord) ||
        !ReadItemRequest(Value, Request))
        return nullptr;
    return Find(Request->PropertyId);
}

NTSTATUS CMicArrayItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    ItemRequest request;
    const Switch* which = Find(Value, ValueLength, &request);
    if (!which)
        return STATUS_UNSUCCESSFUL;
    ULONG& field = this->*which->Field;
    std::memcpy(&field, request.Value, sizeof(field));
    WriteSetting(which->Name, &field, sizeof(field));
    // Only switching on clears the partner. With beamforming at 1, setting ENC to 1 leaves ENC 1
    // and beamforming 0, in memory and in the settings; setting ENC back to 0 does not bring
    // beamforming back.
    if (field && which->Excluded) {
        const ULONG off = 0;
        this->*which->Excluded = off;
        WriteSetting(which->ExcludedName, &off, sizeof(off));
    }
    // The default array type depends on beamforming, which may just have changed, so the engine is
    // built anew before the switches are sent.
    m_Processor->Init(m_Beamforming == 0 ? 1 : 0);
    ApplySwitches();
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    ItemRequest request;
    const Switch* which = Find(Value, ValueLength, &request);
    if (!which)
        return STATUS_UNSUCCESSFUL;
    std::memcpy(request.Value, &(this->*which->Field), sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayItem::Process(SHORT* Samples, ULONG Frames) {
    if (!m_Processor)
        return STATUS_UNSUCCESSFUL;
    // At most one channel copy runs per block. With all switches off the processor may copy left
    // to right; with one on, the loop below copies right to left, turning a pair 5, 9 into 9, 9.
    // This relies on ApplySwitches keeping both sets of switches equal.
    const NTSTATUS status = m_Processor->Process(Samples, Frames);
    // The engine's result is on the right; the left carries the first microphone.
    if ((NT_SUCCESS(status) && m_Enc) || m_Beamforming || m_NoiseReduction)
        for (ULONG f = 0; f < Frames; ++f)
            Samples[2 * f] = Samples[2 * f + 1];
    return status;
}

NTSTATUS CreateMicArrayItem(IWdmDriverContext* Engine, PDEVICE_OBJECT RegistryContext,
                            ULONG Instance, ULONG FeatureMask, IDspPropertyItem** Item) {
    *Item = nullptr;
    CMicArrayItem* item = nullptr;
    // Without the stereo bit in the mask the device counts as having one microphone, and the
    // processor fills the second channel from the first.
    NTSTATUS status = AllocateDspItem(&item, RegistryContext, Instance,
                                      (FeatureMask & kFeatureMicArrayStereo) == 0);
    if (!NT_SUCCESS(status))
        return status;
    status = item->Init(Engine);
    if (!NT_SUCCESS(status)) {
        // The destructor deletes a processor that Init may already have made.
        item->Release();
        return status;
    }
    *Item = item;
    return STATUS_SUCCESS;
}
