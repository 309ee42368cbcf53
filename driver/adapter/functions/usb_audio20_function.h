// CUSBAudio20Function: the device model of a USB Audio Class 2.0 function. It is the class 1.0
// function (usb_audio10_function.h) with class 2.0's descriptors, entities and streams:
// - the AudioControl entities are the class 2.0 units and terminals and the clock sources, whose
//   rates become the streams' formats; mixer and extension units stand as sums of their inputs,
//   and the entities the driver does not model (effect and processing units, clock selectors
//   and multipliers, rate converters) refuse the device;
// - every streaming interface gets a class 2.0 render or capture stream that sets its rate on the
//   clock source of its terminal; its formats come from the alternate settings' bmFormats: PCM
//   at every rate of the clock, raw data (DSD) at the rates the device says the setting is valid
//   at, and IEC 61937 (AC-3 and WMA Pro) for Type III settings;
// - a capture endpoint's sums present themselves as source pins;
// - the status thread reads the 6-byte class 2.0 interrupt messages (and keeps a bulk-IN
//   transfer pending on the data pipe when there is one);
// - a re-registration after a terminal-type change can wait "UpdateMiniportDelay" milliseconds
//   (at most kMaxUpdateMiniportDelayMs) before the endpoint's filter comes back.
// The device record is the class 2.0 function's row (known_devices.h), whatever the chip.
#pragma once

#include "driver/adapter/functions/usb_audio10_function.h"

// Pool tag of the class 2.0 function and what it allocates ("UAC2").
#define UAC2_FUNCTION_TAG ((ULONG)0x32434155)

// One class 2.0 interrupt message as the status thread reads it.
struct InterruptMessage20 {
    UCHAR info;             // bit 0 vendor-specific, bit 1 an endpoint's
    UCHAR attribute;        // the request that changed (CUR: 1)
    UCHAR channel;          // wValue's low byte
    UCHAR selector;         // wValue's high byte
    UCHAR interfaceNumber;  // wIndex's low byte
    UCHAR entity;           // wIndex's high byte
};

// Decodes a message of Length bytes; false for one that is not exactly 6 bytes.
bool DecodeInterruptMessage20(const UCHAR* Data, ULONG Length, InterruptMessage20* Message);
// Whether the thread acts on it: a class-specific CUR message from the AudioControl interface.
bool IsEntityChange20(const InterruptMessage20& Message, UCHAR ControlInterface);

class CUSBAudio20Function : public CUSBAudio10Function {
public:
    // The data pipe's index when there is none.
    static constexpr UCHAR kNoDataPipe = 255;
    static constexpr ULONG kDataTransferBytes = 512;
    static constexpr ULONG kMaxUpdateMiniportDelayMs = 5000;

    static NTSTATUS Create(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                           USHORT ProductId);

    CUSBAudio20Function(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId);

    // IAudioHal.
    NTSTATUS CreateTopology() override;
    NTSTATUS GetDeviceInfoEx(ULONG Direction, ULONG EndpointKind, DeviceFeatureInfo* Info) override;
    NTSTATUS StopInterruptThread() override;

    // Acts on one class 2.0 message: the entity it names reads its new state; a terminal's
    // connector re-registers the endpoints, any other unit's change is reported with the node
    // that stands for it. Messages the thread does not act on change nothing.
    NTSTATUS HandleMessage(const InterruptMessage20& Message);
    UCHAR GetDataPipeIndex() const { return m_DataPipeIndex; }

protected:
    UCHAR InterfaceProtocol() const override { return 0x20; }
    NTSTATUS CreateUnit(const UCHAR* Descriptor) override;
    NTSTATUS CheckDeviceUnits() override { return STATUS_SUCCESS; }
    NTSTATUS OnStreamingGeneral(const UCHAR* Descriptor, StreamingWalk* Walk) override;
    NTSTATUS OnFormatType(const UCHAR* Descriptor, StreamingWalk* Walk) override;
    NTSTATUS MakeStream(CUnit* Terminal, ULONG Capture, UCHAR InterfaceNumber, ULONG TerminalNodeId,
                        CEndpointStream** Stream) override;
    NTSTATUS CompleteEndpointPath(CEndpointStream* Stream) override;
    void BeforeReregister() override;
    NTSTATUS FindStatusPipe(IUSBDevice* Usb) override;
    void RunInterrupt(IUSBDevice* Usb) override;

    // The formats of one setting, one per rate of the clock (see above).
    NTSTATUS AddFormats20(CEndpointStream* Stream, ULONG ClockNodeId, const StreamingWalk& Walk,
                          WAVEFORMATEXTENSIBLE Template);
    // Every sum on a capture endpoint's path presents itself as a source pin.
    void PrepareCaptureSums(CEndpointStream* Stream);

    UCHAR m_DataPipeIndex = kNoDataPipe;
    // The clock node of the stream MakeStream made last (the walk's next formats use it).
    ULONG m_StreamClockNodeId = 0;
};
