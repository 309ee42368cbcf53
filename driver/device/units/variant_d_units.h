// The units of the maker's multichannel variant D chip. Its volume controls keep value scales of
// their own, which the driver converts; some of its mutes and volumes are done on the stream in
// software; its speaker terminal switches among speakers, headphones and S/PDIF through the
// chip's HID control registers; its recording selector takes source codes rather than pin
// numbers; and a mute LED can follow the playback mute. The chip's function builds these in place
// of the class 1.0 units.
#pragma once

#include <atomic>

#include "driver/device/nodes/software_mute_node.h"
#include "driver/device/nodes/unit_switch_node.h"
#include "driver/device/units/selector_unit10.h"
#include "driver/device/units/variant_units.h"

// The chip's six 16-bit control registers, written through HID output reports (the function).
class IVariantDRegisters {
public:
    // Sets the bits of `Mask` in the register to those of `Value`.
    virtual NTSTATUS WriteHidControl(ULONG Register, USHORT Value, USHORT Mask) = 0;

protected:
    ~IVariantDRegisters() = default;
};

// Register 1 bits 4 and 5: the mute LED. Register 0 bit 15, register 1 bit 1 and register 2 route
// the playback output.
inline constexpr USHORT kMuteLedMask = 0x30;
inline constexpr USHORT kMuteLedOn = 0x30;
inline constexpr USHORT kMuteLedOff = 0x10;

// How the chip's volume registers relate to the levels the driver reports.
enum class VariantDScale { Mild, Steep, Curve };
// The reported level (1/256 dB) of a device word, and the device word of a requested level;
// 0x8000 (silence) passes both ways.
SHORT VariantDReported(VariantDScale Scale, SHORT Device);
SHORT VariantDDevice(VariantDScale Scale, SHORT Reported);

// A feature unit whose volume is in one of the chip's scales. The other controls are the class's.
class CFeatureUnitD : public CFeatureUnit10 {
public:
    CFeatureUnitD(ULONG ProvisionalId, VariantDScale Scale);

    using CFeatureUnit10::GetControl;
    using CFeatureUnit10::SetControl;
    NTSTATUS GetControl(ULONG Selector, ULONG Channel, PLONG Level) override;
    NTSTATUS SetControl(ULONG Selector, ULONG Channel, LONG Level) override;
    NTSTATUS GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) override;

protected:
    // The unit's nodes when its mute (and volume) are done on the stream: the mute given (which
    // the unit must have), then a two-channel software volume when asked.
    NTSTATUS BuildSoftwareNodes(IAudioHal* Hal, CSoftwareMuteNode* Mute, bool Volume);

    VariantDScale m_Scale;
};

// The line monitor whose mute the chip's switch poll can force on: its switches use channel 0
// only and remember the last value; while forced the device's mute is on whatever was asked.
class CFeatureUnitDForced : public CFeatureUnitD {
public:
    explicit CFeatureUnitDForced(ULONG ProvisionalId);

    using CFeatureUnitD::GetControl;
    using CFeatureUnitD::SetControl;
    NTSTATUS GetControl(ULONG Selector, ULONG Channel, PUCHAR Value) override;
    NTSTATUS SetControl(ULONG Selector, ULONG Channel, UCHAR Value) override;

    // Sets or clears the force, then writes the remembered mute again (the poll thread).
    NTSTATUS Force(bool On);
    UCHAR RememberedMute() const { return m_Remembered.load(); }

private:
    std::atomic<UCHAR> m_Remembered{0};
    std::atomic<bool> m_Forced{false};
};

// The playback unit: its mute and volume are done on the stream (a software mute, and a software
// volume of two channels when it has a volume), its volume requests use the chip's curve, and the
// mute can drive the LED ("NeedMuteLED", swapped by "ReverseMuteLED").
class CFeatureUnitD13 : public CFeatureUnitD {
public:
    CFeatureUnitD13(ULONG ProvisionalId, IVariantDRegisters* Registers);

    NTSTATUS BuildNodes(IAudioHal* Hal) override;
    // The LED follows a mute value that was set.
    void MuteChanged(UCHAR Value);

private:
    IVariantDRegisters* m_Registers;
    UCHAR m_NeedMuteLed = 0;
    UCHAR m_ReverseMuteLed = 0;
};

// The S/PDIF recording unit: only a software mute, whatever else it has.
class CFeatureUnitD16 : public CFeatureUnitD {
public:
    explicit CFeatureUnitD16(ULONG ProvisionalId);
    NTSTATUS BuildNodes(IAudioHal* Hal) override;
};

// A recording unit of one of the maker's devices done wholly in software: mute and a two-channel
// volume on the stream.
class CFeatureUnitDSoft : public CFeatureUnitD {
public:
    explicit CFeatureUnitDSoft(ULONG ProvisionalId);
    NTSTATUS BuildNodes(IAudioHal* Hal) override;
};

// A recording unit whose extra mute is the chip's LED register (a switch of code 20).
class CFeatureUnitDHid : public CFeatureUnitD {
public:
    CFeatureUnitDHid(ULONG ProvisionalId, IVariantDRegisters* Registers);
    NTSTATUS BuildNodes(IAudioHal* Hal) override;

private:
    IVariantDRegisters* m_Registers;
};

// The recording selector: the chip selects by source code (microphone 1, line 2, S/PDIF 3,
// stereo mix 4), not by pin.
class CSelectorUnitD : public CSelectorUnit10 {
public:
    explicit CSelectorUnitD(ULONG ProvisionalId);

    NTSTATUS GetSource(PULONG Input) override;
    NTSTATUS SetSource(ULONG Input) override;
    NTSTATUS BuildNodes(IAudioHal* Hal) override;

private:
    NTSTATUS SendCode(UCHAR Code);
    UCHAR m_Codes[4] = {};
};

// The chip's input terminals: one input pin, no jack descriptions.
using CInputTerminalD = CVariantInputTerminal;

// The speaker terminal (id 3): speakers always, headphones ("SupportHPOut") and S/PDIF
// ("SupportSpdifOut") when offered; the choice routes the chip through its registers and is kept
// under "UACUnit03".
class COutputTerminalD3 : public CKindChoiceTerminal {
public:
    static constexpr ULONG kMinimumLength = COutputTerminal10::kMinimumLength;

    COutputTerminalD3(ULONG ProvisionalId, IVariantDRegisters* Registers, bool Headphones,
                      bool Spdif);

    NTSTATUS SelectType(ULONG Kind) override;
    NTSTATUS GetJackCount(PULONG Count, ULONG TypeIndex) override;
    NTSTATUS GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) override;
    NTSTATUS ReadStatusChange(ULONG ControlSelector, ULONG Channel, PULONG NodeId) override;

    NTSTATUS BuildNodes(IAudioHal* Hal) override;
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);

    // Routes the chip's output to a selection's kind through the registers.
    static NTSTATUS Route(IVariantDRegisters* Registers, ULONG Kind);

private:
    IVariantDRegisters* m_Registers;
};

// The render processing the chip's hardware switch controls (one of the maker's devices): mode 0
// passes the audio, 1 plays it at a quarter, 2 silences it.
class CSwitchedRender : public ISoftwareProcessing, public CUnknown {
public:
    CSwitchedRender() : CUnknown(nullptr) {}

    DECLARE_STD_UNKNOWN()

    void SetMode(ULONG Mode) { m_Mode.store(Mode); }
    ULONG Mode() const { return m_Mode.load(); }

    NTSTATUS Reserved1() override;
    NTSTATUS Reserved2() override;
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    NTSTATUS Reset() override;

private:
    std::atomic<ULONG> m_Mode{0};
};

// The chip plays 8-channel PCM with its side and rear pairs the other way round: channels 4 and 5
// trade places with 6 and 7.
class CChannelSwap : public ISoftwareProcessing, public CUnknown {
public:
    CChannelSwap() : CUnknown(nullptr) {}

    DECLARE_STD_UNKNOWN()

    NTSTATUS Reserved1() override;
    NTSTATUS Reserved2() override;
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    NTSTATUS Reset() override;
};
