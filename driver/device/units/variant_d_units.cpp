/*
 * Translates volume levels between the driver's scale and the chip's, does some mutes and volumes
 * on the audio itself, and steers source selection, the mute LED and output routing. The feature
 * units convert volume requests around the class 1.0 transfer; the software builders add mute and
 * gain nodes to a unit instead. The selector sends its choice as a one-byte class request, while
 * the LED and the speaker terminal write masked bits through IVariantDRegisters. A node takes the
 * function's node count as its id when it is constructed, so each one must be registered before
 * the next is made.
 */
#include "driver/device/units/variant_d_units.h"

#include <algorithm>

#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/level_node.h"
#include "driver/device/nodes/node_settings.h"
#include "driver/device/nodes/unit_terminal_node.h"
#include "driver/device/settings_store.h"
#include "driver/device/units/terminal_types.h"
#include "platform/kernel/rtl_string.h"

namespace {

// The lowest SHORT stands for silence rather than a level, so the scale arithmetic below must
// neither take it as input nor produce it.
constexpr SHORT kSilence = SHORT(-32768);

// The chip's playback curve: {reported, device}, 1/256 dB. The device steps by whole decibels.
struct CurvePoint {
    SHORT reported;
    SHORT device;
};
// Both columns fall strictly, and the two searches below depend on that order. The last reported
// value is the lowest SHORT, so a search for a reported level at or below any request finds an
// entry.
constexpr CurvePoint kVolumeCurveD[] = {
    {0, 0},         {-62, -256},     {-128, -512},   {-192, -768},   {-263, -1024},  {-331, -1280},
    {-402, -1536},  {-477, -1792},   {-556, -2048},  {-638, -2304},  {-717, -2560},  {-804, -2816},
    {-894, -3072},  {-989, -3328},   {-1088, -3584}, {-1188, -3840}, {-1298, -4096}, {-1411, -4352},
    {-1529, -4608}, {-1657, -4864},  {-1785, -5120}, {-1920, -5376}, {-2082, -5632}, {-2240, -5888},
    {-2420, -6144}, {-2612, -6400},  {-2816, -6656}, {-3072, -6912}, {-3303, -7168}, {-3584, -7424},
    {-3917, -7680}, {-4301, -7936},  {-4788, -8192}, {-5402, -8448}, {-6221, -8704}, {-7578, -8960},
    {-8500, -9216}, {-32768, -9472},
};

// The lower bound is -32767, not -32768, so that a very low level stays a level and does not turn
// into kSilence.
SHORT Clamp16(LONG value) {
    return SHORT(std::clamp<LONG>(value, -32767, 32767));
}

// A one-byte setting; one stored as four bytes (as an INI import or a user may write it) gives
// its low byte rather than being ignored.
bool ReadByteSetting(PDEVICE_OBJECT device, PCWSTR name, PUCHAR value) {
    // The caller's default fills the variable first, so a stored value of one byte replaces only
    // the low byte and the rest stays zero. When the read fails, *value keeps the default.
    ULONG stored = *value;
    if (!device || !NT_SUCCESS(AccessSettingsValue(device, kSettingsRead, nullptr, name, REG_BINARY,
                                                   &stored, sizeof(stored))))
        return false;
    *value = UCHAR(stored);
    return true;
}

// A software mute that tells its unit when it is set (the LED follows it).
class CLedMuteNode : public CSoftwareMuteNode {
public:
    CLedMuteNode(ULONG ElementId, CFeatureUnitD13* Unit)
        : CSoftwareMuteNode(ElementId), m_Unit(Unit) {}
    NTSTATUS SetValue(ULONG Channel, UCHAR Value) override {
        // The base class takes the value first; the unit hears of it only if that succeeded, so
        // the LED does not show a mute that was refused.
        const NTSTATUS status = CSoftwareMuteNode::SetValue(Channel, Value);
        if (NT_SUCCESS(status))
            m_Unit->MuteChanged(Value);
        return status;
    }

private:
    CFeatureUnitD13* m_Unit;  // owns the node
};

// A volume done on the stream: one linear gain per channel, 10^(level / 20 dB). Channels of the
// stream past the node's own take its last channel's gain.
class CSoftwareGainNode : public ISoftwareProcessing, public CLevelNode {
public:
    explicit CSoftwareGainNode(ULONG ElementId) : CLevelNode(ElementId, kNodeVolume) {}

    DECLARE_STD_UNKNOWN()

    NTSTATUS SetLevel(ULONG Channel, LONG Level) override {
        // Levels are in 1/65536 dB, so 20 dB is 1310720. A level of -6 dB is -393216, which gives
        // 10^-0.3, a gain of about 0.5. Minus infinity has no finite exponent and is mapped to a
        // gain of zero.
        const NTSTATUS status = CLevelNode::SetLevel(Channel, Level);
        if (NT_SUCCESS(status) && Channel < kProcessingMaxChannels)
            m_Gains[Channel].store(
                Level == kLevelMinusInfinity ? 0.0f : PowerOfTen(double(Level) / 1310720.0));
        return status;
    }
    NTSTATUS Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override {
        // Besides skipping other sample types, this guards the index below: with no channels,
        // m_ChannelCount - 1 would wrap around to a huge number.
        if (SampleTypeOf(Format) != WAVE_FORMAT_PCM || m_ChannelCount == 0)
            return STATUS_SUCCESS;
        // Data is a table of pointers, one float buffer per channel, not interleaved samples.
        auto** channels = static_cast<float**>(Data);
        for (ULONG c = 0; c < Format->Format.nChannels && c < kProcessingMaxChannels; ++c) {
            // The gain is loaded once per channel and call, so a level set meanwhile takes effect
            // with the next chunk. With a two-channel node, stream channels 2 and up all use gain
            // 1.
            const float gain = m_Gains[std::min(c, m_ChannelCount - 1)].load();
            for (ULONG n = 0; n < Frames; ++n)
                channels[c][n] *= gain;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS Reset() override { return STATUS_SUCCESS; }

private:
    // The gains are atomic because SetLevel may store one while Process is reading. They start at
    // 1, so the audio passes unchanged until a level is set.
    std::atomic<float> m_Gains[kProcessingMaxChannels] = {1, 1, 1, 1, 1, 1, 1, 1};
};

NTSTATUS CSoftwareGainNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    // The cast picks the ISoftwareProcessing base of an object with two bases; a plain pointer to
    // the object need not have the same address. The caller owns the reference added here.
    if (Interface && IsEqualGUID(InterfaceId, IID_ISoftwareProcessing)) {
        *Interface = static_cast<ISoftwareProcessing*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CLevelNode::NonDelegatingQueryInterface(InterfaceId, Interface);
}

// The chip's LED register as a switch (code 20, one channel): the register is written first,
// then the value is kept in the node's settings.
class CHidMuteNode : public CSwitchNode {
public:
    CHidMuteNode(ULONG ElementId, IVariantDRegisters* Registers, PDEVICE_OBJECT Device)
        : CSwitchNode(ElementId, kNodeDeviceSwitch2), m_Registers(Registers), m_Device(Device) {}
    NTSTATUS SetValue(ULONG Channel, UCHAR Value) override {
        // The channel must be 0 and the node must already have it, so a call made before the node
        // has channels is turned away as well.
        if (Channel != 0 || Channel >= m_ChannelCount)
            return STATUS_INVALID_PARAMETER;
        // When the register write fails, neither the node's value nor the stored one changes, so
        // both keep describing the last setting the chip accepted.
        const NTSTATUS status =
            m_Registers->WriteHidControl(1, Value ? kMuteLedOff : kMuteLedOn, kMuteLedMask);
        if (!NT_SUCCESS(status))
            return status;
        CSwitchNode::SetValue(0, Value);
        WriteNodeChannelValue(m_Device, m_ElementId, m_EndpointKind, 0, &Value, 1);
        return STATUS_SUCCESS;
    }

private:
    IVariantDRegisters* m_Registers;
    PDEVICE_OBJECT m_Device;
};

}  // namespace

// Turns a device word into a reported level, both in 1/256 dB. The products are formed in LONG,
// since three times a SHORT may not fit in one, and are then clamped. On the mild scale -1000
// becomes -1500; on the steep one -8192 becomes -3072.
SHORT VariantDReported(VariantDScale Scale, SHORT Device) {
    if (Device == kSilence)
        return kSilence;
    const LONG d = Device;
    switch (Scale) {
        case VariantDScale::Mild:
            return Clamp16(d < 0 ? d * 3 / 2 : d * 3);
        case VariantDScale::Steep:
            return Clamp16(d < 0 ? d * 3 / 8 : d * 3);
        case VariantDScale::Curve:
            // Finds the first point below d and takes the one before it, so a word between two
            // points reports the louder: -300 lies between -256 and -512 and gives -62. Starting
            // at 1 keeps i - 1 valid, and a positive word gives 0. From -9472 down no point is
            // lower, and the result is the last entry's silence.
            for (size_t i = 1; i < std::size(kVolumeCurveD); ++i)
                if (kVolumeCurveD[i].device < d)
                    return kVolumeCurveD[i - 1].reported;
            return kVolumeCurveD[std::size(kVolumeCurveD) - 1].reported;
    }
    return Device;
}

// The inverse of VariantDReported up to rounding: steep -3072 goes back to -8192 and mild -1500 to
// -1000. Division truncates toward zero, so levels that do not divide evenly may shift slightly on
// a round trip.
SHORT VariantDDevice(VariantDScale Scale, SHORT Reported) {
    if (Reported == kSilence)
        return kSilence;
    const LONG r = Reported;
    switch (Scale) {
        case VariantDScale::Mild:
            return Clamp16(r < 0 ? r * 2 / 3 : r / 3);
        case VariantDScale::Steep:
            return Clamp16(r < 0 ? r * 8 / 3 : r / 3);
        case VariantDScale::Curve:
            // Takes the first point at or below the request, so a level between two points gets
            // the quieter one: -100 passes -62, stops at -128 and sends -512, which reads back as
            // -128. Levels that are in the table come back unchanged.
            for (const CurvePoint& p : kVolumeCurveD)
                if (p.reported <= r)
                    return p.device;
            return kVolumeCurveD[std::size(kVolumeCurveD) - 1].device;
    }
    return Reported;
}

// ---------------------------------------------------------------------------------------------
// Feature units.

CFeatureUnitD::CFeatureUnitD(ULONG ProvisionalId, VariantDScale Scale)
    : CFeatureUnit10(ProvisionalId), m_Scale(Scale) {}

// The base class delivers the level in 1/65536 dB; shifting by 8 gives the 1/256 dB word the
// scales work on, and multiplying by 256 turns the result back. Other selectors keep the base
// result.
NTSTATUS CFeatureUnitD::GetControl(ULONG Selector, ULONG Channel, PLONG Level) {
    const NTSTATUS status = CFeatureUnit10::GetControl(Selector, Channel, Level);
    if (NT_SUCCESS(status) && Selector == kControlVolume) {
        const SHORT reported = VariantDReported(m_Scale, SHORT(*Level >> 8));
        *Level = reported == kSilence ? kLevelMinusInfinity : LONG(reported) * 256;
    }
    return status;
}

NTSTATUS CFeatureUnitD::SetControl(ULONG Selector, ULONG Channel, LONG Level) {
    // Minus infinity skips the conversion and goes to the base class as it is. Any other level is
    // clamped so that it cannot become the silence word. On the steep scale -12 dB is -3072 in
    // 1/256 dB, becomes -8192 and is sent as -32 dB.
    if (Selector == kControlVolume && Level != kLevelMinusInfinity)
        Level = LONG(VariantDDevice(m_Scale, Clamp16(Level >> 8))) * 256;
    return CFeatureUnit10::SetControl(Selector, Channel, Level);
}

// Converts the range ends with the same function as GetControl, so that range and current level
// share one scale. The mask drops the flag bits before scaling: a mild maximum word of 0x0005
// counts as 0 instead of 15. The step does not come from the device: 0x4000 is 0.25 dB for the
// curve, 0x18000 is 1.5 dB for the other two.
NTSTATUS CFeatureUnitD::GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) {
    const NTSTATUS status = CFeatureUnit10::GetRange(Selector, Maximum, Minimum, Resolution);
    if (!NT_SUCCESS(status) || Selector != kControlVolume)
        return status;
    // The mild and steep registers keep flags in their low 4 bits.
    const SHORT keep = m_Scale == VariantDScale::Curve ? SHORT(-1) : SHORT(~0xF);
    *Maximum = LONG(VariantDReported(m_Scale, SHORT((*Maximum >> 8) & keep))) * 256;
    *Minimum = LONG(VariantDReported(m_Scale, SHORT((*Minimum >> 8) & keep))) * 256;
    *Resolution = m_Scale == VariantDScale::Curve ? 0x4000 : 0x18000;
    return STATUS_SUCCESS;
}

CFeatureUnitDForced::CFeatureUnitDForced(ULONG ProvisionalId)
    : CFeatureUnitD(ProvisionalId, VariantDScale::Mild) {}

NTSTATUS CFeatureUnitDForced::GetControl(ULONG Selector, ULONG Channel, PUCHAR Value) {
    if (Channel != 0 || !Value)
        return STATUS_INVALID_PARAMETER;
    UCHAR byte = 0;
    // The selector goes in the high byte of the request value; the low byte, the channel, stays 0.
    // *Value is written only after a complete one-byte answer.
    const NTSTATUS status = GetExact(false, kRequestGetCur, USHORT(Selector << 8), &byte, 1);
    if (NT_SUCCESS(status)) {
        *Value = byte;
        // While the force is on, the device reports the forced mute, not the one asked for.
        // Remembering that reading would leave the mute on after the force ends.
        if (Selector == kControlMute && !m_Forced.load())
            m_Remembered.store(byte);
    }
    return status;
}

NTSTATUS CFeatureUnitDForced::SetControl(ULONG Selector, ULONG Channel, UCHAR Value) {
    if (Channel != 0)
        return STATUS_INVALID_PARAMETER;
    UCHAR sent = Value;
    if (Selector == kControlMute) {
        // The value as asked is remembered, before the force is mixed in and whether or not the
        // transfer succeeds, so a later Force call can send it again.
        m_Remembered.store(Value);
        sent = UCHAR(Value | (m_Forced.load() ? 1 : 0));
    }
    return SendRequest(false, false, kRequestSetCur, USHORT(Selector << 8), &sent, 1);
}

NTSTATUS CFeatureUnitDForced::Force(bool On) {
    // The flag must change first, because SetControl reads it. With 0 remembered, Force(true)
    // sends 1 and Force(false) sends 0 again. The argument has to stay a UCHAR: a LONG would
    // select the volume overload.
    m_Forced.store(On);
    return SetControl(kControlMute, 0, m_Remembered.load());
}

// Takes charge of Mute, which may be null when the caller's allocation failed. A missing mute
// control and a null node both end in STATUS_INSUFFICIENT_RESOURCES. The descriptor must have been
// copied already, since the entity id and source id are read from it.
NTSTATUS CFeatureUnitD::BuildSoftwareNodes(IAudioHal* Hal, CSoftwareMuteNode* Mute, bool Volume) {
    m_ElementId = m_Descriptor[3];
    m_TypeCode = kAcFeatureUnit;
    const ULONG source = m_Descriptor[4];
    NTSTATUS status = SetSourceIds(1, &source);
    if (NT_SUCCESS(status) && !HasControl(kControlMute))
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status) && !Mute)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        // The node has not been referenced yet, so taking one reference and dropping it is what
        // destroys it on this path.
        if (Mute) {
            Mute->AddRef();
            Mute->Release();
        }
        return status;
    }
    // This reference is the builder's own and lasts through Init and registration. After a success
    // the lists' references keep the node alive; after a failed Init the Release below destroys
    // it.
    Mute->AddRef();
    status = Mute->Init(source, 1);
    if (NT_SUCCESS(status))
        status = RegisterNode(Hal, Mute);
    Mute->Release();
    if (!NT_SUCCESS(status) || !Volume)
        return status;
    // Made only after the mute is registered, because GetNodeCount supplies the id and would
    // otherwise return the mute's id again. Being newer, the gain becomes the unit's input end,
    // and LinkNodes later feeds the mute from it.
    auto* gain = new (NonPagedPool, UAC10_TAG) CSoftwareGainNode(Hal->GetNodeCount());
    if (!gain)
        return STATUS_INSUFFICIENT_RESOURCES;
    gain->AddRef();
    // The range the unit reports, or the usual one when the device cannot say.
    LONG maximum = 0, minimum = -96 * 65536, resolution = 0x4000;
    // GetRange is virtual and already converts to the reported scale, so the node offers the same
    // levels that GetControl reports. The preset values mean -96 dB to 0 dB in steps of 0.25 dB.
    GetRange(kControlVolume, &maximum, &minimum, &resolution);
    status = gain->Init(source, 2, maximum, minimum, resolution);
    if (NT_SUCCESS(status))
        status = RegisterNode(Hal, gain);
    gain->Release();
    return status;
}

CFeatureUnitD13::CFeatureUnitD13(ULONG ProvisionalId, IVariantDRegisters* Registers)
    : CFeatureUnitD(ProvisionalId, VariantDScale::Curve), m_Registers(Registers) {}

NTSTATUS CFeatureUnitD13::BuildNodes(IAudioHal* Hal) {
    PDEVICE_OBJECT device = Hal->GetDeviceObject();
    // Both settings are read before the mute node exists, so any change it passes to MuteChanged
    // finds them in place. A setting that is absent leaves its member at 0: no LED, not reversed.
    ReadByteSetting(device, u"NeedMuteLED", &m_NeedMuteLed);
    ReadByteSetting(device, u"ReverseMuteLED", &m_ReverseMuteLed);
    return BuildSoftwareNodes(Hal,
                              new (NonPagedPool, UAC10_TAG) CLedMuteNode(Hal->GetNodeCount(), this),
                              HasControl(kControlVolume));
}

void CFeatureUnitD13::MuteChanged(UCHAR Value) {
    // Any nonzero NeedMuteLED enables the LED; without registers there is nothing to drive.
    if (!m_NeedMuteLed || !m_Registers)
        return;
    // The comparison works as an exclusive or: a set mute lights the LED, and a ReverseMuteLED of
    // exactly 1 swaps that, so mute 1 with reverse 1 turns it off. The mask leaves the other bits
    // of register 1 alone, among them the routing bit.
    const bool lit = (Value != 0) != (m_ReverseMuteLed == 1);
    m_Registers->WriteHidControl(1, lit ? kMuteLedOn : kMuteLedOff, kMuteLedMask);
}

CFeatureUnitD16::CFeatureUnitD16(ULONG ProvisionalId)
    : CFeatureUnitD(ProvisionalId, VariantDScale::Steep) {}

NTSTATUS CFeatureUnitD16::BuildNodes(IAudioHal* Hal) {
    // The false leaves out the software volume even if the descriptor lists a volume control.
    return BuildSoftwareNodes(
        Hal, new (NonPagedPool, UAC10_TAG) CSoftwareMuteNode(Hal->GetNodeCount()), false);
}

CFeatureUnitDSoft::CFeatureUnitDSoft(ULONG ProvisionalId)
    : CFeatureUnitD(ProvisionalId, VariantDScale::Steep) {}

NTSTATUS CFeatureUnitDSoft::BuildNodes(IAudioHal* Hal) {
    // The volume node is asked for without checking the descriptor for a volume control; only the
    // mute must be there.
    return BuildSoftwareNodes(
        Hal, new (NonPagedPool, UAC10_TAG) CSoftwareMuteNode(Hal->GetNodeCount()), true);
}

CFeatureUnitDHid::CFeatureUnitDHid(ULONG ProvisionalId, IVariantDRegisters* Registers)
    : CFeatureUnitD(ProvisionalId, VariantDScale::Steep), m_Registers(Registers) {}

NTSTATUS CFeatureUnitDHid::BuildNodes(IAudioHal* Hal) {
    // The class nodes come first, so the LED switch gets the next free id and, as the newest node,
    // becomes the unit's input end. If a later step fails, the nodes already registered stay with
    // the unit and the error is returned.
    NTSTATUS status = CFeatureUnit10::BuildNodes(Hal);
    if (!NT_SUCCESS(status))
        return status;
    auto* led = new (NonPagedPool, UAC10_TAG)
        CHidMuteNode(Hal->GetNodeCount(), m_Registers, Hal->GetDeviceObject());
    if (!led)
        return STATUS_INSUFFICIENT_RESOURCES;
    led->AddRef();
    status = led->Init(m_Descriptor[4], 1);
    if (NT_SUCCESS(status))
        status = RegisterNode(Hal, led);
    led->Release();
    return status;
}

// ---------------------------------------------------------------------------------------------
// Selector.

CSelectorUnitD::CSelectorUnitD(ULONG ProvisionalId) : CSelectorUnit10(ProvisionalId) {}

// Sends the chip's source code, not a pin number; callers translate through m_Codes first.
NTSTATUS CSelectorUnitD::SendCode(UCHAR Code) {
    return SendRequest(false, false, kRequestSetCur, 0, &Code, 1);
}

NTSTATUS CSelectorUnitD::BuildNodes(IAudioHal* Hal) {
    NTSTATUS status = CSelectorUnit10::BuildNodes(Hal);
    if (!NT_SUCCESS(status))
        return status;
    // The chip's source codes of the recording paths.
    const ULONG count = std::min<ULONG>(m_Descriptor[4], std::size(m_Codes));
    for (ULONG i = 0; i < count; ++i) {
        // Maps each pin's source id to a code. Pins with source ids 15 and 8 give the codes 2 and
        // 1, so choosing pin 2 sends 1. An id not listed here gets code 0.
        switch (m_Descriptor[5 + i]) {
            case 8:
                m_Codes[i] = 1;
                break;
            case 15:
                m_Codes[i] = 2;
                break;
            case 16:
                m_Codes[i] = 3;
                break;
            case 2:
                m_Codes[i] = 4;
                break;
            default:
                m_Codes[i] = 0;
                break;
        }
    }
    if (count)
        SendCode(m_Codes[0]);  // the microphone (or the first source) to start with
    return STATUS_SUCCESS;
}

// Asks the chip for its code and looks up the pin that has it. Pins count from 1, so a match at
// index i is reported as i + 1; when two pins share a code, the lower one is reported.
NTSTATUS CSelectorUnitD::GetSource(PULONG Input) {
    if (!Input)
        return STATUS_INVALID_PARAMETER;
    UCHAR code = 0;
    const NTSTATUS status = GetExact(false, kRequestGetCur, 0, &code, 1);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG count = std::min<ULONG>(m_Descriptor[4], std::size(m_Codes));
    for (ULONG i = 0; i < count; ++i) {
        if (m_Codes[i] == code) {
            *Input = i + 1;
            return STATUS_SUCCESS;
        }
    }
    // A code no pin has: the first pin, and the chip is told so.
    *Input = 1;
    // The result is that of the correcting write, so the call can fail although *Input has been
    // set. With no pins there is no code to send, and pin 1 is reported as a success.
    return count ? SendCode(m_Codes[0]) : STATUS_SUCCESS;
}

NTSTATUS CSelectorUnitD::SetSource(ULONG Input) {
    const ULONG count = std::min<ULONG>(m_Descriptor[4], std::size(m_Codes));
    // The lower bound matters as much as the upper: Input is unsigned, and 0 would make Input - 1
    // wrap around.
    if (Input < 1 || Input > count)
        return STATUS_INVALID_PARAMETER;
    return SendCode(m_Codes[Input - 1]);
}

// ---------------------------------------------------------------------------------------------
// Speaker terminal.

namespace {

// One row holds the complete register setting for a kind, cleared bits included, so going from one
// output to another leaves nothing of the old route behind.
struct Route {
    ULONG kind;
    USHORT register2;
    bool register1Bit1;
    bool register0Bit15;
};
constexpr Route kRoutes[] = {
    {kKindSpeaker, 0xE000, true, false},
    {kKindHeadphones, 0xFFE0, true, false},
    {kKindSpdif, 0xE7F8, false, true},
};

}  // namespace

COutputTerminalD3::COutputTerminalD3(ULONG ProvisionalId, IVariantDRegisters* Registers,
                                     bool Headphones, bool Spdif)
    : CKindChoiceTerminal(ProvisionalId), m_Registers(Registers) {
    // The order of these entries defines the type indexes used by the jack methods. Speakers come
    // first; S/PDIF follows headphones when they are offered and otherwise takes their place.
    m_Kinds[m_TypeCount++] = kKindSpeaker;
    if (Headphones)
        m_Kinds[m_TypeCount++] = kKindHeadphones;
    if (Spdif)
        m_Kinds[m_TypeCount++] = kKindSpdif;
}

NTSTATUS COutputTerminalD3::Route(IVariantDRegisters* Registers, ULONG Kind) {
    // The leading :: names the struct, because inside this member function the plain name Route
    // means the function itself.
    for (const ::Route& r : kRoutes) {
        if (r.kind != Kind)
            continue;
        // All three writes are tried even if an earlier one fails, and the first error in the
        // order register 2, 1, 0 is returned. Register 2 is replaced whole, while the narrow masks
        // on the others keep their remaining bits, including the LED bits of register 1.
        NTSTATUS status = Registers->WriteHidControl(2, r.register2, 0xFFFF);
        const NTSTATUS bit1 = Registers->WriteHidControl(1, r.register1Bit1 ? 0x2 : 0, 0x2);
        const NTSTATUS bit15 = Registers->WriteHidControl(0, r.register0Bit15 ? 0x8000 : 0, 0x8000);
        if (NT_SUCCESS(status))
            status = NT_SUCCESS(bit1) ? bit15 : bit1;
        return status;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS COutputTerminalD3::SelectType(ULONG Kind) {
    // IndexOfKind answers m_TypeCount for a kind this terminal does not offer; such a request
    // changes nothing.
    if (IndexOfKind(Kind) == m_TypeCount)
        return STATUS_UNSUCCESSFUL;
    // Set before StoreKind, which is given no argument. The choice is kept and stored whatever the
    // register writes return, and also when there are no registers.
    m_CurrentKind = Kind;
    if (m_Registers)
        Route(m_Registers, Kind);
    StoreKind();
    return STATUS_SUCCESS;
}

NTSTATUS COutputTerminalD3::GetJackCount(PULONG Count, ULONG TypeIndex) {
    if (!Count || TypeIndex >= m_TypeCount)
        return STATUS_INVALID_PARAMETER;
    *Count = m_Kinds[TypeIndex] == kKindSpeaker ? 3 : 1;
    return STATUS_SUCCESS;
}

NTSTATUS COutputTerminalD3::GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) {
    ULONG count = 0;
    NTSTATUS status = GetJackCount(&count, TypeIndex);
    if (!NT_SUCCESS(status))
        return status;
    // The buffer must hold all records of the type, three for speakers and one otherwise; a
    // shorter one is refused rather than partly filled.
    if (!Records || Bytes < count * sizeof(JackRecord))
        return STATUS_INVALID_PARAMETER;
    ULONG always = 0;
    PDEVICE_OBJECT device = m_Owner ? m_Owner->GetDeviceObject() : nullptr;
    if (device)
        AccessSettingsValue(device, kSettingsRead, nullptr, u"SetJackConnect", REG_BINARY, &always,
                            sizeof(always));
    // A nonzero "SetJackConnect" marks the jacks of all types as connected. Without it only the
    // jacks of the selected kind are, so with headphones selected all three speaker jacks read as
    // unplugged. A failed or skipped read leaves it at 0.
    const ULONG connected = always || m_Kinds[TypeIndex] == m_CurrentKind ? 1 : 0;
    const ULONG kind = m_Kinds[TypeIndex];
    // Speakers: front, centre and LFE, rear; headphones and S/PDIF one stereo jack each.
    const struct {
        ULONG mapping, color, connection;
    } kSpeakerJacks[] = {{0x3, 0xFF00, 1}, {0xC, 0xFF8000, 1}, {0x30, 0, 1}};
    auto* out = static_cast<JackRecord*>(Records);
    // Clearing first leaves fields that the loop does not set at zero instead of whatever the
    // caller's buffer held.
    RtlZeroMemory(out, count * sizeof(JackRecord));
    for (ULONG j = 0; j < count; ++j) {
        JackRecord& r = out[j];
        if (kind == kKindSpeaker) {
            r.channelMapping = kSpeakerJacks[j].mapping;
            r.color = kSpeakerJacks[j].color;
            r.connectionType = kSpeakerJacks[j].connection;
        } else {
            r.channelMapping = 0x3;
            r.color = kind == kKindHeadphones ? 0xFF00 : 0;
            r.connectionType = kind == kKindHeadphones ? 1 : 5;
        }
        r.geoLocation = 1;
        r.connected = connected;
    }
    return STATUS_SUCCESS;
}

// Selector and channel are ignored: whatever changed, the answer is the output terminal node. The
// search runs from the newest node, and NodeId may be null when only the status is wanted.
NTSTATUS COutputTerminalD3::ReadStatusChange(ULONG, ULONG, PULONG NodeId) {
    for (ULONG i = 0; i < NodeCount(); ++i) {
        ITopologyElement* node = NodeAt(i);
        if (node->GetType() == kNodeOutputTerminal) {
            if (NodeId)
                *NodeId = node->GetId();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS COutputTerminalD3::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    return ParseWith(Descriptor, Owner, Hal, kAcOutputTerminal, kMinimumLength);
}

NTSTATUS COutputTerminalD3::BuildNodes(IAudioHal* Hal) {
    const NTSTATUS status = TakeTerminalLinks(kAcOutputTerminal);
    if (!NT_SUCCESS(status))
        return status;
    PDEVICE_OBJECT device = Hal->GetDeviceObject();
    // Speakers are the default, and a stored kind counts only if this terminal still offers it. If
    // headphones were stored but are no longer offered, speakers stay selected. The kind is
    // settled before AddKindNodes runs.
    m_CurrentKind = kKindSpeaker;
    ULONG stored = m_CurrentKind;
    if (ReadStoredKind(device, &stored) && IndexOfKind(stored) < m_TypeCount)
        m_CurrentKind = stored;
    return AddKindNodes(Hal, device);
}

// ---------------------------------------------------------------------------------------------
// Stream processing of the chip's render endpoints.

NTSTATUS CSwitchedRender::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_ISoftwareProcessing)) {
        *Interface = static_cast<ISoftwareProcessing*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS CSwitchedRender::Reserved1() {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CSwitchedRender::Reserved2() {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CSwitchedRender::Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    // The mode is read once per call, so a change made by SetMode during a chunk applies from the
    // next one. Modes other than 1 and 2 leave the audio untouched.
    switch (m_Mode.load()) {
        case 1:
            ScaleChunk(Format, Data, Frames, 0.25f);
            break;
        case 2:
            SilenceChunk(Format, Data, Frames);
            break;
        default:
            break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CSwitchedRender::Reset() {
    return STATUS_SUCCESS;
}

NTSTATUS CChannelSwap::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_ISoftwareProcessing)) {
        *Interface = static_cast<ISoftwareProcessing*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS CChannelSwap::Reserved1() {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CChannelSwap::Reserved2() {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CChannelSwap::Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG) {
    // The swap is only for 8-channel PCM; the check also guarantees that indexes 4 to 7 exist in
    // the pointer table.
    if (SampleTypeOf(Format) != WAVE_FORMAT_PCM || Format->Format.nChannels != 8)
        return STATUS_SUCCESS;
    auto** channels = static_cast<float**>(Data);
    // Only the buffer pointers trade places, no samples are copied, so the cost does not depend on
    // the frame count. Whoever uses the table afterwards finds the former channel 6 at index 4,
    // and running this twice on one table would undo it.
    std::swap(channels[4], channels[6]);
    std::swap(channels[5], channels[7]);
    return STATUS_SUCCESS;
}

NTSTATUS CChannelSwap::Reset() {
    return STATUS_SUCCESS;
}
