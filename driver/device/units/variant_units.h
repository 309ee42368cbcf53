// The units of the maker's chip variants B and C: class 1.0 units whose controls keep the chip's
// own register scales. Some of their feature units keep volume in a scale of their own instead of
// the class's 1/256 dB (six scales, B1 to B3 and C1 to C3), their mute and other switches exist
// on the master channel only, and their terminals answer none of the maker's jack or terminal-type
// vendor requests. Everything else is the class 1.0 unit.
//
// The scales are pure conversions between the register word and a 16.16 dB level, so they are
// also offered on their own (VariantLevelFromRaw / VariantRawFromLevel / VariantLevelRange).
#pragma once

#include "driver/device/units/feature_unit10.h"
#include "driver/device/units/terminal10.h"

// The register scale of a variant feature unit's level controls.
enum class VariantLevel { B1, B2, B3, C1, C2, C3 };

// Whether the scale leaves the selector to the class's own rules (the tone controls of the C
// scales).
bool VariantUsesClassRules(VariantLevel Scale, ULONG Selector);
// The level a register word stands for (0x8000: silence, kLevelMinusInfinity).
LONG VariantLevelFromRaw(VariantLevel Scale, SHORT Raw);
// The register word of a level (kLevelMinusInfinity: 0x8000).
USHORT VariantRawFromLevel(VariantLevel Scale, LONG Level);

struct VariantRange {
    LONG maximum;
    LONG minimum;
    LONG resolution;
};
// The range the scale reports, whatever the device answers.
VariantRange VariantLevelRange(VariantLevel Scale);

// A class 1.0 feature unit with a variant's level scale and its master-only switches. The
// switches are a face of their own: its channel count is always 1, while the levels keep the
// descriptor's channels.
class CVariantFeatureUnit : public CFeatureUnit10 {
public:
    CVariantFeatureUnit(ULONG ProvisionalId, VariantLevel Scale);

    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    using CFeatureUnit10::GetControl;
    using CFeatureUnit10::SetControl;
    NTSTATUS GetControl(ULONG Selector, ULONG Channel, PLONG Level) override;
    NTSTATUS SetControl(ULONG Selector, ULONG Channel, LONG Level) override;
    NTSTATUS GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) override;

    VariantLevel Scale() const { return m_Scale; }

private:
    // The switches exist on channel 0 only and are read and written there without a look at the
    // descriptor's bitmap.
    class CSwitchFace : public IFeatureSwitchControl {
    public:
        explicit CSwitchFace(CVariantFeatureUnit* Unit) : m_Unit(Unit) {}
        HRESULT QueryInterface(REFIID InterfaceId, PVOID* Interface) override;
        ULONG AddRef() override;
        ULONG Release() override;
        NTSTATUS GetControl(ULONG Selector, ULONG Channel, PUCHAR Value) override;
        NTSTATUS SetControl(ULONG Selector, ULONG Channel, UCHAR Value) override;
        NTSTATUS GetChannelCount(ULONG Selector, PULONG Count) override;

    private:
        CVariantFeatureUnit* m_Unit;
    };

    // The logical channel of a node channel index: index + 1 with several channels, else the
    // master; its entry must have the control (no fallback, no exchange of the rear pairs).
    NTSTATUS LevelChannel(ULONG Selector, ULONG Index, PULONG Logical);

    VariantLevel m_Scale;
    CSwitchFace m_SwitchFace{this};
};

// A variant input terminal: one input pin, no jack descriptions read.
class CVariantInputTerminal : public CInputTerminal10 {
public:
    explicit CVariantInputTerminal(ULONG ProvisionalId);
    NTSTATUS BuildNodes(IAudioHal* Hal) override;
};

// A variant output terminal: the one type of its descriptor, no vendor requests, no jacks, no
// stored kind, no choice of type.
class CVariantOutputTerminal : public COneKindTerminal {
public:
    static constexpr ULONG kMinimumLength = COutputTerminal10::kMinimumLength;

    // Another kind than its own is refused with STATUS_UNSUCCESSFUL.
    explicit CVariantOutputTerminal(ULONG ProvisionalId);

    NTSTATUS GetJackCount(PULONG Count, ULONG TypeIndex) override;
    NTSTATUS GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) override;

    NTSTATUS BuildNodes(IAudioHal* Hal) override;
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);

protected:
    ULONG OwnKind() const override;
};
