// The capture items of a recording endpoint, made by the capture link and run on every captured
// block of 16-bit stereo work frames at DISPATCH_LEVEL.
//
// CMicEffectItem (id 9) puts the engine's voice changer on the microphone: an echo and a
// magic-voice effect, read through a read selector. CMicArrayItem (id 0x800C) switches three
// functions of the microphone-array voice engine (ENC, beamforming, noise reduction; ENC and
// beamforming exclude each other); its CMicArrayProcessor makes the voice engine, configures the
// array from stored values and runs it. Every accepted change gives the processor a new voice
// engine: it is made and configured aside and swapped in under the processor's spin lock, which
// processing holds, so a block never runs on an engine being replaced or released.
#pragma once

#include "contract/device_feature_info.h"
#include "driver/effects/enhance/magic_sound.h"
#include "driver/streaming/items/dsp_property_item.h"
#include "driver/voice/mic_array_engine.h"

class CMicEffectItem : public CDspPropertyItem {
public:
    static constexpr ULONG kPoolTag = 0x434D4B49;  // "IKMC"
    static constexpr ULONG kModeMagicVoice = 1;
    static constexpr ULONG kPresetCount = 5;
    static constexpr ULONG kDefaultPreset = 1;

    CMicEffectItem(PDEVICE_OBJECT RegistryContext, ULONG Instance, bool MagicVoiceOffered,
                   bool EchoOffered);
    // The voice changer comes from the engine; a failure fails the creation.
    NTSTATUS AttachVoiceChanger(IWdmDriverContext* Engine);

    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS Process(SHORT* Samples, ULONG Frames) override;
    NTSTATUS Notify() override { return STATUS_SUCCESS; }

    bool IsApplied() const { return m_AppliedEnable != 0; }

protected:
    NTSTATUS Load() override;

private:
    IMagicSound* Changer() const { return Feature<IMagicSound>(); }
    HRESULT ApplyEnable();

    LONG m_EchoGain = 0;
    ULONG m_Mode = 0;
    ULONG m_Preset = 0;
    UCHAR m_MasterEnable = 0;
    UCHAR m_EchoEnable = 0;
    UCHAR m_MagicVoiceEnable = 0;
    UCHAR m_MagicVoiceOffered;
    UCHAR m_EchoOffered;
    UCHAR m_AppliedEnable = 0;
    MicEffectRequest m_Selector = {};
};

class CMicArrayProcessor : public CDspPropertyItem {
public:
    static constexpr ULONG kPoolTag = 0x504D4B49;  // "IKMP"

    CMicArrayProcessor(PDEVICE_OBJECT RegistryContext, ULONG Instance, bool MonoCopy,
                       IWdmDriverContext* Engine);
    ~CMicArrayProcessor() override;

    // Reads the array's stored values and makes a configured voice engine in place of the
    // current one; STATUS_UNSUCCESSFUL (the current one kept) when none can be made.
    NTSTATUS Init(ULONG DefaultArrayType);
    void SetNoiseReductionLevel(ULONG Level);
    void SetEncEnable(ULONG Enable);
    void SetBeamformingEnable(ULONG Enable);

    NTSTATUS SetValue(PVOID, ULONG, PVOID) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS GetValue(PVOID, ULONG, PVOID) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS Process(SHORT* Samples, ULONG Frames) override;
    // ApplySettings.
    NTSTATUS Notify() override;

    bool HasVoiceEngine() const { return m_VoiceEngine != nullptr; }
    ULONG GetArrayMode() const { return m_ArrayMode; }
    float GetSpacing() const { return m_Spacing; }
    ULONG GetBeamCriterion() const {
        return m_ArrayMode == 1 ? m_BroadsideCriterion : m_EndfireCriterion;
    }
    ULONG GetBroadsideOption() const { return m_BroadsideOption; }

protected:
    NTSTATUS Load() override { return STATUS_SUCCESS; }

private:
    IMicArrayEngine* SwapEngine(IMicArrayEngine* Engine);

    KSPIN_LOCK m_EngineLock;
    ULONG m_ArrayMode = 0;
    ULONG m_ArrayOption = 0;
    ULONG m_BroadsideOption = 0;
    IMicArrayEngine* m_VoiceEngine = nullptr;  // owned
    ULONG m_AecMode = 0;
    float m_Spacing = 0;
    ULONG m_ModuleOption = 1;
    ULONG m_BeamformerOption = 1;
    ULONG m_BroadsideCriterion = 0;
    ULONG m_EndfireCriterion = 0;
    ULONG m_ComfortNoise = 1;
    ULONG m_Beamforming = 0;
    ULONG m_NoiseReduction = 0;
    ULONG m_Enc = 0;
    ULONG m_MonoCopy;
};

class CMicArrayItem : public CDspPropertyItem {
public:
    static constexpr ULONG kPoolTag = 0x414D4B49;  // "IKMA"

    CMicArrayItem(PDEVICE_OBJECT RegistryContext, ULONG Instance, bool MonoCopy);
    // Destroys the processor.
    ~CMicArrayItem() override;
    // Makes the processor and its voice engine from the stored switches; keeps the engine.
    NTSTATUS Init(IWdmDriverContext* Engine);

    // Value: an ItemRequest for property id 12 (ENC), 18 (beamforming) or 19 (noise
    // reduction), with a 4-byte value.
    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS Process(SHORT* Samples, ULONG Frames) override;

    CMicArrayProcessor* GetProcessor() const { return m_Processor; }

protected:
    NTSTATUS Load() override { return STATUS_SUCCESS; }

private:
    // One of the three switches, by the property id that reaches it.
    struct Switch {
        ULONG PropertyId;
        ULONG CMicArrayItem::*Field;
        PCWSTR Name;
        ULONG CMicArrayItem::*Excluded;  // switched off when this one goes on; or null
        PCWSTR ExcludedName;
    };
    static const Switch* Find(ULONG PropertyId);
    // The switch a client's request names; null for a request without a one-word value.
    const Switch* Find(PVOID Value, ULONG ValueLength, ItemRequest* Request) const;
    void ApplySwitches();

    ULONG m_Enc = 0;
    ULONG m_Beamforming = 0;
    ULONG m_NoiseReduction = 0;
    UCHAR m_MonoCopy;
    CMicArrayProcessor* m_Processor = nullptr;
};

// The capture link's items: id 9 when the feature mask has bit 15 or 17, id 0x800C when it has
// bit 9, 10 or 12. Each is made with its stored values and one reference for the caller.
NTSTATUS CreateMicEffectItem(IWdmDriverContext* Engine, PDEVICE_OBJECT RegistryContext,
                             ULONG Instance, ULONG FeatureMask, IDspPropertyItem** Item);
NTSTATUS CreateMicArrayItem(IWdmDriverContext* Engine, PDEVICE_OBJECT RegistryContext,
                            ULONG Instance, ULONG FeatureMask, IDspPropertyItem** Item);
