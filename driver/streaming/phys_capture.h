// CPhysCapture: the capture link of a recording endpoint. It takes the endpoint's recorded audio
// from the USB capture stream, runs the microphone processing on it and hands it to the capture
// pin streams of the wave miniport through their ICaptureDestination.
//
//   USB capture stream --kind 4 (captured bytes), kind 1 (transfer done)--> ring
//   2 ms timer: ring [read, due) --> staging --(microphone processing)--> every destination
//
// The USB stream's completions copy captured bytes into the link's ring at the write position
// and move the transfer position by each completed transfer. The timer takes what the clock says
// is due: the part of the last transfer that lies beyond the time since its completion is held
// back, so the destinations receive the recording at the pace it was made rather than in bursts
// of whole transfers.
//
// While the selector (when the endpoint has one) is on the microphone input and microphone
// processing is attached, each span is brought to interleaved 16-bit stereo at 48 or 44.1 kHz
// (mono duplicated, other formats converted in pieces of at most 10 ms), processed in place and
// brought back. Formats the work converters cannot carry pass through unprocessed.
//
// The link is the USB stream's client with id 2. While another client with a different byte rate
// owns the stream, its transfers are not the link's bytes: the ring then takes silence of the same
// duration, so the link's positions keep pace and nothing foreign reaches a recording.
//
// All positions and sizes are bytes of the link's format; positions move modulo the ring size.
#pragma once

#include "driver/device/kernel_mutex.h"
#include "driver/device/nodes/node_interfaces.h"
#include "driver/streaming/dsp_interleave_src.h"
#include "driver/streaming/items/dsp_property_item.h"
#include "driver/streaming/phys_link.h"

// {CAA7CAF0-A008-4372-9A87-5A60BBD0E89B}
inline constexpr GUID IID_IPhysCapture = {
    0xCAA7CAF0, 0xA008, 0x4372, {0x9A, 0x87, 0x5A, 0x60, 0xBB, 0xD0, 0xE8, 0x9B}};
// {DBE792BC-A61B-4AF6-9B82-F2DCBB3DA71C}
inline constexpr GUID IID_IPhysCaptureControl = {
    0xDBE792BC, 0xA61B, 0x4AF6, {0x9B, 0x82, 0xF2, 0xDC, 0xBB, 0x3D, 0xA7, 0x1C}};

// Pool tags of the link ("KLCL"), its ring and staging buffers ("KLCB") and its converters and
// work buffer ("KLCC").
#define PHYS_CAPTURE_TAG ((ULONG)0x4C434C4B)
#define PHYS_CAPTURE_BUFFER_TAG ((ULONG)0x42434C4B)
#define PHYS_CAPTURE_SRC_TAG ((ULONG)0x43434C4B)

// What a recording pin stream gives the capture link. No unknown part: the link does not count
// its destinations; a destination detaches itself before it goes.
struct ICaptureDestination {
    // Processed captured bytes of the link's format, at DISPATCH_LEVEL under the link's ring lock.
    virtual NTSTATUS WriteCaptureData(PUCHAR Data, ULONG ByteCount) = 0;  // 0
    // The device format changed: the destination attaches itself again (PASSIVE_LEVEL).
    virtual NTSTATUS FormatChange() = 0;  // 1

protected:
    ~ICaptureDestination() = default;
};

struct IPhysCapture : public IUnknown {
    virtual NTSTATUS Init() = 0;  // 3
    virtual NTSTATUS AttachDestination(ICaptureDestination* Destination,
                                       PWAVEFORMATEX Format) = 0;              // 4
    virtual NTSTATUS DetachDestination(ICaptureDestination* Destination) = 0;  // 5
    virtual NTSTATUS BroadcastToDestinations(ULONG Value) = 0;                 // 6
};
using PPHYSCAPTURE = IPhysCapture*;

struct IPhysCaptureControl : public IUnknown {
    virtual NTSTATUS StartDestination(ICaptureDestination* Destination) = 0;  // 3
    virtual NTSTATUS StopDestination(ICaptureDestination* Destination) = 0;   // 4
    virtual NTSTATUS Service() = 0;                                           // 5
    // A device power state (1 working .. 4).
    virtual NTSTATUS OnDeviceStateChange(ULONG State) = 0;  // 6
};
using PPHYSCAPTURECONTROL = IPhysCaptureControl*;

class CPhysCapture : public IPhysCapture, public IPhysCaptureControl, public CPhysLink {
public:
    static constexpr ULONG kMaxDestinations = 8;
    // The work buffer: 480 frames of 16-bit stereo (10 ms at 48 kHz).
    static constexpr ULONG kWorkFrames = 480;
    static constexpr ULONG kWorkBufferBytes = kWorkFrames * 4;
    // Selector inputs count from 1; an endpoint without a selector has only input 1.
    static constexpr ULONG kDefaultInput = 1;

    CPhysCapture(CKernelLibWaveCyclic* Miniport, IAudioHal* Hal, IStreamEngine* Endpoint);
    ~CPhysCapture() override;

    DECLARE_STD_UNKNOWN()

    // IPhysCapture.
    // Converters and work buffer, the capture items, the endpoint's selector and its microphone
    // input, then AudioHalCallback registered on the device. A device that cannot tell its
    // feature record (STATUS_DEVICE_POWER_FAILURE) still gets all of it but the registration,
    // and that status is returned.
    NTSTATUS Init() override;
    // A format the endpoint lists (40 readable bytes for an extensible one).
    NTSTATUS AttachDestination(ICaptureDestination* Destination, PWAVEFORMATEX Format) override;
    NTSTATUS DetachDestination(ICaptureDestination* Destination) override;
    // While streaming every attached destination hears of a device format change.
    NTSTATUS BroadcastToDestinations(ULONG Value) override;

    // IPhysCaptureControl.
    NTSTATUS StartDestination(ICaptureDestination* Destination) override;
    NTSTATUS StopDestination(ICaptureDestination* Destination) override;
    NTSTATUS Service() override;
    NTSTATUS OnDeviceStateChange(ULONG State) override;

    // The destination mutex. A destination's own lock comes after it: the broadcast calls
    // FormatChange with the mutex held, so a destination that calls into the link while holding
    // its own lock takes this mutex first (it may be taken again by its holder).
    CKernelMutex& DestinationLock() { return m_DestinationLock; }

    // The 16-bit work format of a link format: 44.1 kHz for the 44.1 kHz family, else 48 kHz.
    static WAVEFORMATEXTENSIBLE WorkFormatFor(const WAVEFORMATEXTENSIBLE& Format);

    // For tests and the machine's report.
    ULONG GetStagingSize() const { return m_StagingSize; }
    ULONG GetReadPosition() const { return m_ReadPosition; }
    ULONG GetTransferPosition() const { return m_TransferPosition; }
    ULONG GetCurrentInput() const { return m_CurrentInput; }
    ULONG GetMicrophoneInput() const { return m_MicrophoneInput; }
    // Written under the destination mutex; the timer's DPC reads it as an interlocked variable.
    bool IsStreaming() const { return ReadAcquire(&m_Streaming) != 0; }
    const WAVEFORMATEXTENSIBLE& GetFormat() const { return m_Format; }
    ULONG GetDestinationCount() const;
    // Spans delivered without processing because they were longer than the converters take.
    ULONG GetUnprocessedSpans() const { return m_UnprocessedSpans; }

    static VOID ClientCallback(PVOID Context, PVOID Argument1, PVOID Argument2);
    // The device's notifications (its IAudioHal callback object). Kind 3 with 2 in its second
    // word tells which voice function the microphone array can keep: with a non-zero 64-bit
    // value at byte 16 beamforming is switched off, with zero ENC, when it is on.
    static VOID AudioHalCallback(PVOID Context, PVOID Argument1, PVOID Argument2);
    static VOID TimerDpc(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);

protected:
    // The microphone processing the link runs while the microphone input is selected: interleaved
    // 16-bit stereo frames of the work format, in place, at DISPATCH_LEVEL under the ring lock:
    // the microphone-array item, then the microphone-effect item (phys_capture_effects.cpp).
    // Without either the microphone never counts as active and every span is delivered as
    // captured.
    virtual bool HasMicrophoneProcessing() const;
    virtual void ProcessMicrophone(SHORT* Frames, ULONG FrameCount);

private:
    // The capture items the endpoint's feature record offers, registered in the miniport and
    // kept by the link (phys_capture_effects.cpp).
    NTSTATUS CreateCaptureEffects();
    void ReleaseCaptureEffects();
    void ResetPositionsLocked() override;
    void OnStreamRestartedLocked() override { ResetPositionsLocked(); }
    NTSTATUS StartStreaming() override;
    NTSTATUS StopStreaming() override;
    LONG FindSlot(ICaptureDestination* Destination) const;
    // The endpoint's element with this id (lent), or null.
    ITopologyElement* FindElement(ULONG Id);
    ULONG FindMicrophoneInput();
    ULONG SelectedInput();
    // Sets both work converters for the link's format; false when they cannot carry it.
    bool SetWorkConverters();
    // Under the ring lock.
    void OnTransferComplete(ULONG Bytes, const WAVEFORMATEX& Active, bool Own);
    void OnCaptureData(const UCHAR* Buffer, ULONG Count);
    void DeliverSpan(ULONG Start, ULONG Bytes, bool MicrophoneActive);
    void ProcessSpan(PUCHAR Span, ULONG Frames);
    ULONG DueTargetLocked() const;

    ICaptureDestination* m_Destinations[kMaxDestinations] = {};
    ULONGLONG m_CompletionTime = 0;
    ULONG m_TransferPosition = 0;
    ULONG m_ReadPosition = 0;
    ULONG m_LastAdvance = 0;
    CKernelMutex m_DestinationLock;
    ULONG m_RunningMask = 0;
    volatile LONG m_Streaming = 0;
    CDspInterleaveSrc* m_InputConverter = nullptr;
    CDspInterleaveSrc* m_OutputConverter = nullptr;
    bool m_ConvertersReady = false;
    // One or two channels the processing can take, as they are or through the converters.
    bool m_ProcessingPossible = false;
    SHORT* m_WorkBuffer = nullptr;
    ISelectorNode* m_Selector = nullptr;
    ULONG m_CurrentInput = kDefaultInput;
    ULONG m_MicrophoneInput = kDefaultInput;
    ULONG m_UnprocessedSpans = 0;
    IDspPropertyItem* m_MicEffectItem = nullptr;  // one reference
    IDspPropertyItem* m_MicArrayItem = nullptr;   // one reference
    PVOID m_HalRegistration = nullptr;            // AudioHalCallback on the device
};
