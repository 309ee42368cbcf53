// CUSBAudio10FunctionD: the class 1.0 function of the maker's multichannel variant D chip. Beyond
// the generic function it
// - reads the driver's fourteen registry switches and cuts the chip's fixed configuration down
//   before it is parsed (variant_d_configuration.h), with per-device adjustments from the chip's
//   identity table;
// - keeps a cache of the chip's six HID control registers, written with HID output reports on
//   interface 3 and replayed on every entry to full power;
// - builds the chip's own unit classes (variant_d_units.h);
// - on one device, polls the chip's hardware switch every 50 ms in place of a status interrupt:
//   held for 30 polls it mutes the line monitor and silences playback, released for 30 it plays
//   again, and while it flickers playback runs at a quarter;
// - puts the chip's 8-channel order fix on its render endpoints.
//
// Register writes are serialised: the register cache is shared by start-up, the power path,
// property requests and the streams, and a read-modify-write must not lose another's bits.
#pragma once

#include "driver/adapter/functions/endpoint_classes.h"
#include "driver/adapter/functions/usb_audio10_function.h"
#include "driver/adapter/functions/variant_d_configuration.h"
#include "driver/device/units/variant_d_units.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/timer.h"

// Pool tag of the function and what it allocates ("UACD").
#define UACD_FUNCTION_TAG ((ULONG)0x44434155)

// The chip's HID interface and the report that carries a register write.
inline constexpr UCHAR kVariantDHidInterface = 3;
inline constexpr UCHAR kHidSetReport = 0x09;
inline constexpr UCHAR kHidGetReport = 0x01;
inline constexpr USHORT kHidOutputReport = 0x0200;
inline constexpr USHORT kHidInputReport = 0x0100;
inline constexpr UCHAR kHidRegisterReportId = 0x20;
inline constexpr ULONG kVariantDRegisterCount = 6;
// Bit 4 of the input report's first byte is the hardware switch (clear: pressed).
inline constexpr UCHAR kHardwareSwitchBit = 0x10;
inline constexpr ULONG kSwitchPollMs = 50;
inline constexpr ULONG kSwitchDebounce = 30;
// The chip's configuration bytes (vendor IN requests to the "other" recipient; the signature's
// first byte is chip::kVariantDSignature, the second 3).
inline constexpr UCHAR kVariantDChipRequest = 0x81;
inline constexpr USHORT kVariantDChipIndexFirst = 9;
inline constexpr USHORT kVariantDChipIndexSecond = 8;

struct VariantDRegister {
    USHORT value;
    USHORT flags;  // bit 1: replayed on entry to full power; bit 0: written since
};

class CUSBAudio10FunctionD : public CUSBAudio10Function, public IVariantDRegisters {
public:
    static NTSTATUS Create(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                           USHORT ProductId);
    CUSBAudio10FunctionD(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId);
    ~CUSBAudio10FunctionD() override;

    NTSTATUS CreateTopology() override;
    NTSTATUS StartInterruptThread() override;
    NTSTATUS StopInterruptThread() override;
    NTSTATUS ApplyDeviceState() override;
    // A renamed endpoint is taken back as a change of the terminal: the terminal reads its state
    // again and every endpoint registers by its jacks.
    NTSTATUS UpdateEndpoints(ULONG TerminalId) override;
    NTSTATUS ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                      PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) override;

    // IVariantDRegisters: a register of 0 to 5; the mask's bits take the value's, the others
    // keep the cache's (0xFFFF: the value as it is). The cache changes only when the chip took it.
    NTSTATUS WriteHidControl(ULONG Register, USHORT Value, USHORT Mask) override;

    VariantDRegister Register(ULONG Index) const;
    UCHAR Switch(ULONG Index) const { return Index < kVariantDSwitchCount ? m_Switches[Index] : 0; }
    bool IsPollRunning() const { return m_PollThread != nullptr; }
    // The render mode the switch has set (0 without the switch-controlled render processing).
    ULONG RenderMode() const { return m_RenderProcessing ? m_RenderProcessing->Mode() : 0; }

protected:
    NTSTATUS CreateUnit(const UCHAR* Descriptor) override;
    PENDPOINT_STREAM_FACTORY StreamFactory() override;
    void StreamCreated(CEndpointStream* Stream) override;

private:
    NTSTATUS ReadChipBytes(IUSBDevice* Usb, bool* Signature);
    void ReadSwitches();
    static VOID PollThread(PVOID Context);
    void RunPoll(IUSBDevice* Usb);
    NTSTATUS ReadSwitchReport(IUSBDevice* Usb, PUCHAR Report);
    void ForceLineMonitor(bool On);

    VariantDRegister m_Registers[kVariantDRegisterCount] = {};
    KMUTEX m_RegisterLock{};
    UCHAR m_Switches[kVariantDSwitchCount] = {};
    bool m_PollEnabled = false;
    PVOID m_PollThread = nullptr;  // referenced thread object
    KEVENT m_PollStop{};
    KTIMER m_PollTimer{};
    CSwitchedRender* m_RenderProcessing = nullptr;  // referenced
    CFeatureUnitDForced* m_LineMonitor = nullptr;   // lent: the unit list holds it
};
