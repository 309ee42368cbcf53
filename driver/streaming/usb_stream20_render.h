// CUSBStream20Render: playback to the isochronous OUT endpoint of a USB Audio Class 2.0
// streaming interface, following the device's clock through its explicit feedback endpoint.
//
// The packets are sized as the class 1.0 render stream sizes them (usb_stream10_render.h), with
// the rate the device measures in place of the nominal one. Before every data URB a feedback URB
// asks the feedback endpoint (an IN endpoint of the same alternate setting) for one value per
// millisecond: frames per packet in 16.16 (high speed, 4 bytes) or 10.14 (full speed, 3 bytes).
// Each completed feedback URB turns its values into a rate (ApplyFeedback): the values near the
// nominal rate are averaged, and that average becomes the rate the next packets are sized for.
// The rate is read at the start of each send without a lock (one aligned 32-bit store).
//
// The rate is set on the interface's clock source when the stream opens. A failed transfer
// (data or feedback) has the worker reset both pipes and send three URBs again; the interface is
// not selected again and the clients are not told.
//
// The transfer buffers hold S + 1 frames a packet at the nominal rate (S = R / packets per
// second), so a rate above (S + 1) packets' worth would overrun them: the feedback's rate is held
// at or below it, and a device that reports more plays at that bound.
#pragma once

#include "driver/streaming/usb_stream10_render.h"

class CUSBStream20Render : public CUSBStream10Render {
public:
    // Feedback values further than this from the nominal rate are ignored.
    static constexpr LONG kFeedbackWindowHz = 1000;
    // Deviations this many Hz (divided by the frames per URB) from the nominal rate are doubled.
    static constexpr ULONG kDoublingHz = 500;
    // URBs sent again after a recovery.
    static constexpr ULONG kRecoveryUrbs = 3;

    CUSBStream20Render(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG ElementId,
                       ULONG ClockNodeId);

    NTSTATUS SelectAlternateSetting(ULONG AlternateSetting, CUsbStreamClient* Client) override;
    NTSTATUS FreeUrbContexts() override;
    NTSTATUS AbortPipe() override;
    NTSTATUS RecoverFromError() override;
    NTSTATUS RestartStreaming() override;
    BOOLEAN IsAlternateSettingValid(ULONG AlternateSetting) override;

    // Sends a feedback URB of frames-per-URB values (nothing when every feedback context is in
    // flight); the lower driver's status.
    NTSTATUS SubmitFeedbackUrb(IUSBDevice* Usb);
    NTSTATUS CompleteFeedbackUrb(PDEVICE_OBJECT DeviceObject, PIRP Irp, UrbContext* Context);

    // The feedback arithmetic, on its own. A 16.16 value as the device sent it (high speed), or a
    // 10.14 one already moved into 16.16 position (full speed, x 4), snapped: a few values the
    // maker's chips send for the 44.1 kHz family are replaced by the exact ones.
    static ULONG SnapFeedback16_16(ULONG Value);
    static ULONG SnapFeedback10_14(ULONG Value);
    // Hz of a 16.16 frames-per-packet value at M packets per second (unsigned 32-bit, as the
    // device's values are read).
    static ULONG FeedbackHz(ULONG Value, ULONG PacketsPerSecond);
    // The rate from values in Hz: the average of those within the window of the nominal rate, a
    // deviation of exactly 500 / FramesPerUrb doubled; the current rate when none is.
    struct FeedbackAverage {
        ULONG count = 0;
        ULONG sum = 0;
        void Add(ULONG Hz, ULONG NominalRate);
        ULONG Result(ULONG NominalRate, ULONG FramesPerUrb, ULONG CurrentRate) const;
    };
    static ULONG AverageFeedback(const ULONG* Hz, ULONG Count, ULONG NominalRate,
                                 ULONG FramesPerUrb, ULONG CurrentRate);

    ULONG GetCurrentRate() const { return m_CurrentRate; }
    ULONG GetClockNodeId() const { return m_ClockNodeId; }
    bool HasFeedbackPipe() const { return m_HasFeedbackPipe; }
    // The highest rate the transfer buffers can carry.
    ULONG GetRateBound() const;

protected:
    ULONG SizingRate() const override { return m_CurrentRate; }
    bool CountsPacketErrors() const override { return false; }
    void ReportTransferError(NTSTATUS Status, USBD_STATUS UrbStatus) override;
    void PrepareGeometry(const WAVEFORMATEXTENSIBLE& Format) override;
    NTSTATUS BeforeSelection(const WAVEFORMATEXTENSIBLE& Format) override;
    NTSTATUS BeforeIsoUrb(IUSBDevice* Usb) override;
    // Turns a completed feedback URB's values into the current rate; packets the bus did not
    // deliver are left out.
    void ParseFeedback(UrbContext* Context, bool FourByteValues);
    USBD_PIPE_HANDLE FeedbackPipeHandle() const;
    static NTSTATUS FeedbackCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

    ULONG m_ClockNodeId;
    volatile ULONG m_CurrentRate = 0;
    UCHAR m_FeedbackPipe = 0;
    bool m_HasFeedbackPipe = false;
    KSPIN_LOCK m_FeedbackLock = 0;
    PVOID volatile m_FeedbackBusy[kStreamUrbContexts] = {};
    UrbContext* m_Feedback[kStreamUrbContexts] = {};
};
