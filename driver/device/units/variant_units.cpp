/*
 * Converts feature-unit levels between 16.16 dB and six chip register scales, and wires those
 * conversions into the class 1.0 feature unit and terminals. A level read goes from channel index
 * to logical channel, then to a two-byte request and through the scale; a write runs the same path
 * with the conversion before the request. Selectors left to the class's rules branch off to the
 * base unit before any of this. The switch face shares the unit's lifetime and request path but
 * accepts the master channel alone. Terminals take their links before they add their single pin.
 */
#include "driver/device/units/variant_units.h"

#include <algorithm>

#include "driver/device/endpoint_kinds.h"
#include "driver/device/units/terminal_types.h"

namespace {

constexpr LONG kDecibel = 0x10000;
constexpr LONG kStep = 0x18000;  // 1.5 dB
constexpr USHORT kSilenceWord = 0x8000;

// Variant C's first scale: the register steps by whole decibels (row k holds -256 k as a signed
// word), and the level each step gives follows the chip's curve, in 1/256 dB.
constexpr ULONG kC1Rows = 38;
// The entries must keep falling, because C1RawFromLevel stops at the first one not above the
// wanted level. The last entry is the lowest SHORT, so every clamped level finds a row.
constexpr SHORT kC1Levels[kC1Rows] = {
    0,     -192,  -256,  -320,  -386,  -455,  -527,  -599,  -676,  -752,  -835,  -916,  -1006,
    -1096, -1193, -1290, -1395, -1503, -1618, -1736, -1866, -1999, -2145, -2296, -2465, -2637,
    -2816, -3046, -3277, -3533, -3840, -4198, -4582, -5120, -5767, -6707, -8294, -32768};

constexpr LONG C1Code(ULONG row) {
    return -256 * LONG(row);
}

// A register word, saturated: a level far outside the scale must not wrap into a loud one.
USHORT Saturate(LONGLONG raw) {
    // The lower bound is 0x8000, the silence word, so a level that saturates downwards reads back
    // as silence.
    return USHORT(SHORT(std::clamp<LONGLONG>(raw, -32768, 32767)));
}

// The signed high byte of the register word, saturated likewise.
USHORT HighByte(LONGLONG step) {
    // The outer cast drops the sign bits shifted above the word: step -4 becomes 0xFC00. Step -128
    // gives 0x8000, which is the silence word.
    return USHORT(USHORT(SHORT(std::clamp<LONGLONG>(step, -128, 127))) << 8);
}

// For example, -256 is not above row 1's code but is above row 2's, so it reads as row 1:
// -192/256, or -0.75 dB. Words above -256, positive ones included, read as 0 dB.
LONG C1LevelFromRaw(SHORT raw) {
    // A word between two steps reads as the upper one; below the last step the word is taken as
    // 1/256 dB itself.
    for (ULONG k = 1; k < kC1Rows; ++k)
        if (raw > C1Code(k))
            return LONG(kC1Levels[k - 1]) * 256;
    return LONG(raw) * 256;
}

USHORT C1RawFromLevel(LONG level) {
    // The shift turns 16.16 into 1/256 dB, rounding down; the clamp keeps the result within the
    // table's SHORT range.
    const LONG v = std::clamp<LONG>(level >> 8, -32768, 32767);
    // A level between two rows takes the quieter one: -0.5 dB is -128 here, row 0 is too loud, and
    // row 1 (-192) gives the word -256.
    for (ULONG k = 0; k < kC1Rows; ++k)
        if (kC1Levels[k] <= v)
            return USHORT(SHORT(C1Code(k)));
    return USHORT(SHORT(C1Code(kC1Rows - 1)));
}

}  // namespace

bool VariantUsesClassRules(VariantLevel Scale, ULONG Selector) {
    const bool tone =
        Selector == kControlBass || Selector == kControlMid || Selector == kControlTreble;
    return tone &&
           (Scale == VariantLevel::C1 || Scale == VariantLevel::C2 || Scale == VariantLevel::C3);
}

LONG VariantLevelFromRaw(VariantLevel Scale, SHORT Raw) {
    // Tested before any scale, since the arithmetic would turn the word into a finite level, such
    // as -128 dB on B3.
    if (USHORT(Raw) == kSilenceWord)
        return kLevelMinusInfinity;
    switch (Scale) {
        case VariantLevel::B1:
            // There are 192 register counts to a decibel, offset by -16. Dividing first drops the
            // fraction, so the result is a whole decibel: -208 gives -1 dB.
            return (LONG(Raw) + 16) / 192 * kDecibel;
        case VariantLevel::B2:
            // Word 3456 is 0 dB and each 384 counts is one 1.5 dB step, so word 0 is -13.5 dB.
            return (LONG(Raw) - 3456) / 384 * kStep;
        case VariantLevel::B3:
            return LONG(Raw) * 256;
        case VariantLevel::C1:
            return C1LevelFromRaw(Raw);
        case VariantLevel::C2:
            // Only the signed high byte counts: 0xFC00 is step -4, hence 0 dB.
            return ((Raw >> 8) + 4) * kStep;
        case VariantLevel::C3:
            // The inverse of the set below: step h is 6 dB + (h + 15) x 1.5 dB.
            return ((Raw >> 8) + 15) * kStep + 6 * kDecibel;
    }
    return 0;
}

USHORT VariantRawFromLevel(VariantLevel Scale, LONG Level) {
    if (Level == kLevelMinusInfinity)
        return kSilenceWord;
    // Widened first, so that neither the negation nor the added offsets below can overflow a LONG.
    const LONGLONG level = Level;
    switch (Scale) {
        case VariantLevel::B1:
            // The shift drops fractions of a decibel of attenuation, so the result is never
            // quieter than asked: -1.5 dB becomes 1 dB of attenuation and the word -208.
            return Saturate(-16 - 192 * ((-level) >> 16));
        case VariantLevel::B2: {
            // Steps of 1.5 dB counted from -13.5 dB; a level below the scale takes its bottom
            // step instead of wrapping round to the top.
            const LONGLONG sum = std::max<LONGLONG>(level + 0xD8000, 0);
            return Saturate(384 * (sum / kStep));
        }
        case VariantLevel::B3:
            return Saturate(level >> 8);
        case VariantLevel::C1:
            return C1RawFromLevel(Level);
        case VariantLevel::C2:
            // Adding 36 dB makes the dividend non-negative down to the scale's minimum, so
            // division there rounds to the quieter step: -0.75 dB gives 23 - 28 = -5, which reads
            // back as -1.5 dB.
            return HighByte((level + 36 * kDecibel) / kStep - 28);
        case VariantLevel::C3:
            // Division truncates towards 6 dB from both sides: 7 dB and 5.25 dB both give step
            // -15, which reads back as 6 dB.
            return HighByte((level - 6 * kDecibel) / kStep - 15);
    }
    return 0;
}

// Values are 16.16 dB in the order maximum, minimum, resolution. B2's maximum is one unit above 9
// dB; converting it still gives 5760, the word for 9 dB.
VariantRange VariantLevelRange(VariantLevel Scale) {
    switch (Scale) {
        case VariantLevel::B1:
            return {0, -37 * kDecibel, kDecibel};
        case VariantLevel::B2:
            return {0x00090001, LONG(0xFFF28000), kStep};
        case VariantLevel::B3:
            return {0x00168000, 0, kStep};
        case VariantLevel::C1:
            return {0, -33 * kDecibel, 0x2000};
        case VariantLevel::C2:
            return {0x00168000, -36 * kDecibel, kStep};
        case VariantLevel::C3:
            return {33 * kDecibel, -6 * kDecibel, kStep};
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Feature unit.

CVariantFeatureUnit::CVariantFeatureUnit(ULONG ProvisionalId, VariantLevel Scale)
    : CFeatureUnit10(ProvisionalId), m_Scale(Scale) {}

NTSTATUS CVariantFeatureUnit::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    // Matched before the base class is asked, so callers asking for the switch interface get the
    // master-only face.
    if (Interface && IsEqualGUID(InterfaceId, IID_IFeatureSwitchControl)) {
        *Interface = static_cast<IFeatureSwitchControl*>(&m_SwitchFace);
        // The reference is taken on the unit, because the face is a member of it and has no count
        // of its own.
        AddRef();
        return STATUS_SUCCESS;
    }
    return CFeatureUnit10::NonDelegatingQueryInterface(InterfaceId, Interface);
}

HRESULT CVariantFeatureUnit::CSwitchFace::QueryInterface(REFIID InterfaceId, PVOID* Interface) {
    // Forwarded to the unit, so a query made through the face reaches the same interfaces as one
    // made on the unit.
    return static_cast<IFeatureLevelControl*>(m_Unit)->QueryInterface(InterfaceId, Interface);
}

ULONG CVariantFeatureUnit::CSwitchFace::AddRef() {
    return static_cast<IFeatureLevelControl*>(m_Unit)->AddRef();
}

ULONG CVariantFeatureUnit::CSwitchFace::Release() {
    return static_cast<IFeatureLevelControl*>(m_Unit)->Release();
}

NTSTATUS CVariantFeatureUnit::CSwitchFace::GetControl(ULONG Selector, ULONG Channel, PUCHAR Value) {
    if (Channel != 0 || !Value)
        return STATUS_INVALID_PARAMETER;
    // Read into a local, so the caller's value stays untouched when the request fails.
    UCHAR byte = 0;
    const NTSTATUS status =
        m_Unit->GetExact(false, kRequestGetCur, USHORT(Selector << 8), &byte, 1);
    if (NT_SUCCESS(status))
        *Value = byte;
    return status;
}

NTSTATUS CVariantFeatureUnit::CSwitchFace::SetControl(ULONG Selector, ULONG Channel, UCHAR Value) {
    if (Channel != 0)
        return STATUS_INVALID_PARAMETER;
    // The selector fills the high byte of the request value; the low byte stays zero for the
    // master channel.
    return m_Unit->SendRequest(false, false, kRequestSetCur, USHORT(Selector << 8), &Value, 1);
}

NTSTATUS CVariantFeatureUnit::CSwitchFace::GetChannelCount(ULONG, PULONG Count) {
    // The count does not depend on the selector, but the unit must have a feature descriptor.
    if (!Count || !m_Unit->IsFeatureDescriptor())
        return STATUS_INVALID_PARAMETER;
    *Count = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CVariantFeatureUnit::LevelChannel(ULONG Selector, ULONG Index, PULONG Logical) {
    ULONG count = 0;
    const NTSTATUS status = CFeatureUnit10::GetChannelCount(Selector, &count);
    if (!NT_SUCCESS(status))
        return status;
    // This also refuses every index when the count is zero.
    if (Index >= count)
        return STATUS_INVALID_PARAMETER;
    // With two channels, index 0 maps to logical channel 1 and index 1 to 2; with one channel,
    // index 0 maps to 0.
    const ULONG logical = count > 1 ? Index + 1 : 0;
    if (!EntryHas(logical, Selector))
        return STATUS_INVALID_PARAMETER;
    *Logical = logical;
    return STATUS_SUCCESS;
}

NTSTATUS CVariantFeatureUnit::GetControl(ULONG Selector, ULONG Channel, PLONG Level) {
    if (VariantUsesClassRules(m_Scale, Selector))
        return CFeatureUnit10::GetControl(Selector, Channel, Level);
    ULONG logical = 0;
    NTSTATUS status = LevelChannel(Selector, Channel, &logical);
    if (NT_SUCCESS(status) && !Level)
        status = STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status))
        return status;
    UCHAR bytes[2] = {};
    status = GetExact(false, kRequestGetCur, USHORT(Selector << 8 | logical), bytes, 2);
    // The word arrives low byte first and must become a SHORT to regain its sign: bytes 00 FF are
    // -256.
    if (NT_SUCCESS(status))
        *Level = VariantLevelFromRaw(m_Scale, SHORT(USHORT(bytes[0] | bytes[1] << 8)));
    return status;
}

NTSTATUS CVariantFeatureUnit::SetControl(ULONG Selector, ULONG Channel, LONG Level) {
    if (VariantUsesClassRules(m_Scale, Selector))
        return CFeatureUnit10::SetControl(Selector, Channel, Level);
    ULONG logical = 0;
    const NTSTATUS status = LevelChannel(Selector, Channel, &logical);
    if (!NT_SUCCESS(status))
        return status;
    const USHORT word = VariantRawFromLevel(m_Scale, Level);
    // Low byte first, matching the read: word 0xFF00 is sent as 00 FF.
    UCHAR bytes[2] = {UCHAR(word), UCHAR(word >> 8)};
    return SendRequest(false, false, kRequestSetCur, USHORT(Selector << 8 | logical), bytes, 2);
}

NTSTATUS CVariantFeatureUnit::GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum,
                                       PLONG Resolution) {
    if (VariantUsesClassRules(m_Scale, Selector))
        return CFeatureUnit10::GetRange(Selector, Maximum, Minimum, Resolution);
    if (!Maximum || !Minimum || !Resolution || !IsFeatureDescriptor())
        return STATUS_INVALID_PARAMETER;
    ULONG count = 0;
    NTSTATUS status = CFeatureUnit10::GetChannelCount(Selector, &count);
    if (!NT_SUCCESS(status))
        return status;
    // Picks the first logical channel from 1 up that has the control; if none has it, the master
    // is asked.
    ULONG channel = 0;
    for (ULONG c = 1; c <= count && channel == 0; ++c)
        if (EntryHas(c, Selector))
            channel = c;
    // The device is asked, so that a unit that cannot answer fails, but the chip's registers
    // report its own scale's range only through these fixed values.
    const USHORT value = USHORT(Selector << 8 | channel);
    UCHAR bytes[2] = {};
    // The answers are discarded, but any failure returns before the three outputs are written.
    for (UCHAR request : {kRequestGetMax, kRequestGetMin, kRequestGetRes}) {
        status = GetExact(false, request, value, bytes, 2);
        if (!NT_SUCCESS(status))
            return status;
    }
    const VariantRange range = VariantLevelRange(m_Scale);
    *Maximum = range.maximum;
    *Minimum = range.minimum;
    *Resolution = range.resolution;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Terminals.

CVariantInputTerminal::CVariantInputTerminal(ULONG ProvisionalId)
    : CInputTerminal10(ProvisionalId) {}

NTSTATUS CVariantInputTerminal::BuildNodes(IAudioHal* Hal) {
    // A failure here returns before any pin is added.
    const NTSTATUS status = TakeTerminalLinks(kAcInputTerminal);
    if (!NT_SUCCESS(status))
        return status;
    return AddPinNode(Hal, kNodeInputTerminal, 0, 1, InputTerminalTypeToKind(TerminalType()));
}

CVariantOutputTerminal::CVariantOutputTerminal(ULONG ProvisionalId)
    : COneKindTerminal(ProvisionalId, STATUS_UNSUCCESSFUL) {}

ULONG CVariantOutputTerminal::OwnKind() const {
    // The kind is worked out from the descriptor's terminal type at each call.
    return OutputTerminalKind(TerminalType());
}

NTSTATUS CVariantOutputTerminal::GetJackCount(PULONG Count, ULONG) {
    // No jacks is a successful answer with a count of zero, whereas asking for their records is
    // refused.
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    *Count = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CVariantOutputTerminal::GetJackRecords(ULONG, PVOID, ULONG) {
    return STATUS_INVALID_PARAMETER;  // no jacks to report
}

NTSTATUS CVariantOutputTerminal::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    // Supplies the descriptor subtype and the minimum length that the shared parser takes.
    return ParseWith(Descriptor, Owner, Hal, kAcOutputTerminal, kMinimumLength);
}

NTSTATUS CVariantOutputTerminal::BuildNodes(IAudioHal* Hal) {
    const NTSTATUS status = TakeTerminalLinks(kAcOutputTerminal);
    if (!NT_SUCCESS(status))
        return status;
    return AddPinNode(Hal, kNodeOutputTerminal, 0, 0, OutputTerminalTypeToKind(TerminalType()));
}
