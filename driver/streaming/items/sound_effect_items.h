// The sound-effect and karaoke items of a playback endpoint. Items 10 and 17 both drive the
// engine's room virtualiser, item 10 with the short 16-byte form of the record and item 17 with
// its 24- and 36-byte forms; each keeps its own copy and compares with it only, and both store
// under "SfxEffect" (so a 16-byte write of item 10 leaves item 17 its defaults past byte 16 at
// the next start, and a 24- or 36-byte write of item 17 is too long for item 10, which then
// starts at its defaults; item 17 is applied last, so the engine runs its values). Item 16
// switches the karaoke stage: the karaoke switch, the music's pitch shift and vocal fading.
#pragma once

#include "driver/engine/context/feature_interfaces.h"
#include "driver/streaming/items/dsp_property_item.h"

class CSfxEffectItem : public CDspPropertyItem {
public:
    static constexpr ULONG kPoolTag = 0x58464B49;  // "IKFX"
    static constexpr const GUID& kFeatureId = IID_ISfxControl;

    using CDspPropertyItem::CDspPropertyItem;
    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;

protected:
    NTSTATUS Load() override;

private:
    // Puts the engine back at the record's state after a refusal.
    void Restore();
    SfxEffectRecord m_Record = {};  // the first 16 bytes only
};

class CSfxEffectExItem : public CDspPropertyItem {
public:
    static constexpr ULONG kPoolTag = 0x45464B49;  // "IKFE"
    static constexpr const GUID& kFeatureId = IID_ISfxControl;
    static constexpr SfxEffectRecord kDefault = {0, 0, 1, 1, 0, 0, 0, 0, 6.0f};

    using CDspPropertyItem::CDspPropertyItem;
    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;

protected:
    NTSTATUS Load() override;

private:
    void Restore(bool FullForm);
    SfxEffectRecord m_Record = {};
};

// Whether every field of the record's first `Size` bytes is one the engine takes.
bool IsSfxRecordInRange(const SfxEffectRecord& Record, ULONG Size);

class CKaraokeItem : public CDspPropertyItem {
public:
    static constexpr ULONG kPoolTag = 0x4B4B4B49;  // "IKKK"
    static constexpr const GUID& kFeatureId = IID_IKaraokeControl;
    static constexpr ULONG kDefaultFadingLevel = 50;
    // The key shift in semitones, an octave either way, and the fading level in percent.
    static constexpr LONG kKeyMin = -12;
    static constexpr LONG kKeyMax = 12;
    static constexpr ULONG kFadingLevelMax = 100;

    CKaraokeItem(PDEVICE_OBJECT RegistryContext, ULONG Instance, bool PitchShiftOffered,
                 bool VocalFadingOffered);
    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    // No effect.
    NTSTATUS Notify() override { return STATUS_SUCCESS; }

protected:
    NTSTATUS Load() override;

private:
    KaraokeRequest m_Selector = {};
    UCHAR m_PitchShiftOffered;
    UCHAR m_VocalFadingOffered;
    UCHAR m_KaraokeEnable = 0;
    UCHAR m_PitchShiftEnable = 0;
    UCHAR m_VocalFadingEnable = 0;
    LONG m_PitchShiftLevel = 0;
    ULONG m_VocalFadingLevel = 0;
};
