// CUSBStream: the isochronous USB stream of one AudioStreaming interface of the headset, and the
// base of every stream class (the class 1.0 render stream in usb_stream10_render.h). The device
// model creates one per streaming interface while it parses the configuration, initialises it,
// adds the formats of every alternate setting, and owns it for the life of the device.
//
// The stream embeds the endpoint's stream engine (formats, path elements, software processing,
// client lists) and adds:
// - the format records: which alternate setting carries each format;
// - the state machine: closed (0), open (1: lookaside lists, 10 URB contexts, capture ring,
//   alternate setting selected), running (2: URBs in flight);
// - the URB pump: StartStream sends the first URB-count URBs, and every successful completion
//   sends the next one at once, from the completion, before its own pending count drops, so the
//   drain event never fires while the stream runs;
// - the worker thread, which only recovers: a failed transfer sets the pump request to 2 and
//   wakes it; it waits for every URB, checks the port, re-selects the interface and restarts;
// - the clients (usb_audio_stream_interface.h) and their callback object.
//
// Locks: the stream mutex (PASSIVE_LEVEL) serialises client operations, open, close, start,
// stop and recovery, which wait for the drain event while holding it; the send spin lock is held
// for a whole SendStreamUrb (kind-3 notifications run inside it); the URB-context pool has a spin
// lock of its own; the client lists share the engine's list spin lock. Completions never take the
// mutex.
#pragma once

#include "driver/device/endpoint_stream.h"
#include "driver/device/kernel_mutex.h"
#include "driver/device/topology_element.h"
#include "driver/device/usb_device_interface.h"
#include "driver/streaming/usb_audio_stream_interface.h"
#include "platform/kernel/thread.h"

// Pool tags: the stream objects ("UsbS"), client records ("UsbC"), format records ("UsbF"), the
// stream's lookaside lists ("UsbL"), select-interface and pipe URBs ("UsbU"), interface
// information copies ("UsbI") and the class 1.0 ring ("Usb1").
#define USB_STREAM_TAG ((ULONG)0x53627355)
#define USB_CLIENT_TAG ((ULONG)0x43627355)
#define USB_FORMAT_RECORD_TAG ((ULONG)0x46627355)
#define USB_LOOKASIDE_TAG ((ULONG)0x4C627355)
#define USB_REQUEST_TAG ((ULONG)0x55627355)
#define USB_INTERFACE_INFO_TAG ((ULONG)0x49627355)
#define USB_RING10_TAG ((ULONG)0x31627355)
// The class 2.0 streams' rings and requests ("Usb2").
#define USB_RING20_TAG ((ULONG)0x32627355)

// One URB in flight: its request, URB and transfer buffer, taken from the lookaside lists when
// the stream opens and recycled, never freed, while it streams.
struct UrbContext {
    PIRP Irp;
    PURB Urb;
    class CUSBStream* Stream;
    ULONG Bytes;  // what the URB carries
    PUCHAR Buffer;
    ULONG Index;  // 0 .. kStreamUrbContexts - 1
};

// Which alternate setting carries a format.
struct StreamFormatRecord {
    UCHAR AlternateSetting;
    WAVEFORMATEXTENSIBLE Format;
};

// Sizes of the USB stack's 64-bit request layouts as the stream allocates them.
inline constexpr ULONG IsoUrbSize(ULONG packets) {
    return 152 + 12 * packets;
}
inline constexpr USHORT SelectInterfaceUrbSize(ULONG pipes) {
    return USHORT(56 + 24 * pipes);
}

class CUSBStream : public IUsbAudioStream, public IUsbStreamDrm, public CEndpointStream {
public:
    enum State : LONG { kClosed = 0, kOpen = 1, kRunning = 2 };
    enum PumpRequest : LONG { kPumpNone = 0, kPumpSend = 1, kPumpRecover = 2 };

    // Selections of alternate setting 0 during recovery: this many, this far apart (100 ns).
    static constexpr ULONG kRecoverySelections = 50;
    static constexpr LONGLONG kRecoveryDelay = 1000000;
    // The worker starts at the top real-time priority and then runs just below the audio engine.
    static constexpr KPRIORITY kWorkerStartPriority = 31;
    static constexpr KPRIORITY kWorkerPriority = 24;

    CUSBStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG ElementId);
    ~CUSBStream() override;

    DECLARE_STD_UNKNOWN()

    // Set-up by the device model, in this order.
    using CEndpointStream::Init;
    // Initialises the engine part, creates the callback object and starts the worker thread. The
    // adapter answers IUSBDevice; it is not referenced (it owns the stream).
    NTSTATUS Init(ULONG Capture, PUNKNOWN Adapter) override;
    // Adds a format of an alternate setting (STATUS_INVALID_PARAMETER for null).
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE* Format, UCHAR AlternateSetting) override;
    // Stopped and closed, the worker ended, the adapter forgotten: every later operation that
    // needs the device fails.
    void Detach() override;

    // IUsbAudioStream: the client operations (usb_stream_clients.cpp).
    NTSTATUS RegisterClient(ULONG ClientId, PWAVEFORMATEXTENSIBLE Format, ULONG Period,
                            ULONG UrbCount, PCALLBACK_FUNCTION Callback, PVOID Context,
                            CUsbStreamClient** Record) override;
    NTSTATUS UnregisterClient(PVOID ClientHandle) override;
    NTSTATUS StartClient(PVOID ClientHandle, ULONG StartFrame, PULONG Period) override;
    NTSTATUS StopClient(PVOID ClientHandle) override;
    NTSTATUS PrepareClient(PVOID ClientHandle, PULONG Period, PULONG StartFrame) override;
    NTSTATUS ReleaseClient(PVOID ClientHandle) override;

    // IUsbAudioStream: the stream's operations. The base has no data path: its selection and
    // send answer STATUS_NOT_IMPLEMENTED and its open STATUS_UNSUCCESSFUL.
    NTSTATUS SelectAlternateSetting(ULONG AlternateSetting, CUsbStreamClient* Client) override;
    NTSTATUS FreeUrbContexts() override;
    NTSTATUS AbortPipe() override;
    NTSTATUS RecoverFromError() override;
    NTSTATUS SelectZeroBandwidthSetting() override;
    NTSTATUS RestartStreaming() override;
    NTSTATUS SendStreamUrb() override;
    NTSTATUS CompleteStreamUrb(PDEVICE_OBJECT DeviceObject, PIRP Irp, UrbContext* Context) override;
    VOID WorkerThread() override;
    NTSTATUS OpenStream(CUsbStreamClient* Client, PULONG StartFrame) override;
    NTSTATUS CloseStream() override;
    NTSTATUS StartStream(ULONG StartFrame, BOOLEAN ExplicitStartFrames) override;
    NTSTATUS StopStream() override;
    BOOLEAN IsAlternateSettingValid(ULONG AlternateSetting) override;

    // IUsbStreamDrm.
    NTSTATUS SetContentId(ULONG ContentId, PVOID DrmRights) override;

    // For the classes and their tests.
    // The alternate setting of the first format record that matches the format.
    NTSTATUS FindAlternateSetting(const WAVEFORMATEX* Format, PULONG AlternateSetting);
    // 8 >> (bInterval - 1) for a high-speed data endpoint, else 1; 0 without the USB side.
    ULONG GetPacketsPerMillisecond(ULONG AlternateSetting);
    ULONG GetCurrentFrame();
    ULONG GetInterfaceNumber() const { return m_InterfaceNumber; }
    // The state, the device-gone flag, the pending count and the pump request change by
    // interlocked operations (completions run beside the threads that hold the stream mutex);
    // every read outside those operations goes through these.
    LONG GetState() const { return ReadAcquire(&m_State); }
    BOOLEAN IsDeviceGone() const { return ReadAcquire(&m_DeviceGone) != 0; }
    ULONG GetPacketsPerMs() const { return m_PacketsPerMs; }
    ULONG GetFramesPerUrb() const { return m_FramesPerUrb; }
    ULONG GetUrbCount() const { return m_UrbCount; }
    ULONG GetTransferBufferSize() const { return m_TransferBufferSize; }
    ULONG GetUrbSize() const { return m_UrbSize; }
    LONG GetPendingUrbs() const { return ReadAcquire(&m_PendingUrbs); }
    CUsbStreamClient* GetActiveClient() const { return m_ActiveClient; }
    CUsbStreamClient* GetOpenClient() const { return m_OpenClient; }
    const WAVEFORMATEXTENSIBLE& GetActiveFormat() const { return m_CurrentWaveFormat; }

protected:
    // The IUSBDevice of the adapter, referenced; null when it cannot be had.
    IUSBDevice* GetUsbDevice();
    // The first descriptor of the type in the alternate setting of the stream's interface (after
    // After, when given), up to the next interface; null when there is none.
    const UCHAR* FindDescriptor(IUSBDevice* Usb, ULONG AlternateSetting, UCHAR Type,
                                const UCHAR* After = nullptr);
    // The alternate setting's first endpoint (DataOnly: its first isochronous data endpoint).
    const USB_ENDPOINT_DESCRIPTOR* FindEndpoint(IUSBDevice* Usb, ULONG AlternateSetting,
                                                bool DataOnly);
    // The common open procedure; the class gives the transfer buffer size and the steps around
    // the selection through the hooks below.
    NTSTATUS OpenStreamCommon(CUsbStreamClient* Client, PULONG StartFrame, ULONG RingTag);
    // After the packets per millisecond are known: the class's fields and buffer size.
    virtual void PrepareGeometry(const WAVEFORMATEXTENSIBLE& Format) {}
    virtual ULONG TransferBufferSize(const WAVEFORMATEXTENSIBLE& Format) { return 0; }
    // After a successful selection: the class's counters.
    virtual void ResetCounters() {}
    // The selection shared by the classes: the pipes found and, for a client, the rate request
    // to the data endpoint when RateRequest is set. *RequestStatus gets that request's status.
    NTSTATUS SelectInterface(ULONG AlternateSetting, CUsbStreamClient* Client, bool DataIn,
                             bool RateRequest, NTSTATUS* RequestStatus);

    // Sends URB-count URBs, stopping at the first failure; no free context counts as success.
    NTSTATUS SendUrbs();
    // Re-selects the active client's setting and sends the first URBs two frames ahead
    // (ResetClassCounters: the class's counters start over too).
    NTSTATUS RestartWith(bool ResetClassCounters);
    // How a recovery ended, for the class's debug texts.
    enum class Recovery { Gone, CycledAfterSelections, Restarted, CycledAfterRestart };
    // Whether the data endpoint of the setting carries a packet's share of the format's frames
    // (rounded up) at the speed the device runs at; when it does not, the debug output says why.
    bool PacketsHoldTheRate(const WAVEFORMATEX& Format, ULONG AlternateSetting, ULONG PacketsPerMs);
    // Recovery after a failed transfer: every URB back, the port checked (gone:
    // STATUS_DEVICE_NOT_CONNECTED), zero bandwidth selected (the port cycled when the device
    // refuses it every time; the port checked again before each attempt), the clients told, the
    // transfers restarted (the port cycled when that fails).
    NTSTATUS RecoverWith(Recovery* Outcome);

    // URB contexts.
    NTSTATUS AllocateUrbContext(UrbContext** Slot);
    UrbContext* AcquireUrbContext();
    void ReleaseUrbContext(UrbContext* Context);
    void RecycleUrbBuffers(UrbContext* Context);
    // The same on a pool of the stream's contexts other than its data contexts (a class 2.0
    // render stream's feedback contexts): kStreamUrbContexts slots and busy words under a lock.
    // Acquire takes the first free one of the first URB-count slots (null when none is free);
    // Allocate makes all of them (numbered 0 on), Recycle gives back the ones present.
    UrbContext* AcquireFrom(PKSPIN_LOCK Lock, PVOID volatile* Busy, UrbContext** Slots);
    void ReturnTo(PKSPIN_LOCK Lock, PVOID volatile* Busy, UrbContext** Slots, UrbContext* Context);
    NTSTATUS AllocateUrbContexts(UrbContext** Slots, PVOID volatile* Busy);
    void RecycleUrbContexts(UrbContext** Slots, PVOID volatile* Busy);
    // Sends a built URB down with the completion routine (the stream's own unless another is
    // given); the lower driver's status.
    NTSTATUS SubmitUrb(IUSBDevice* Usb, UrbContext* Context,
                       PIO_COMPLETION_ROUTINE Completion = &CUSBStream::IoCompletion);
    // The SendStreamUrb of the classes: under the send spin lock, with the USB side at hand and a
    // free context (else STATUS_BUFFER_TOO_SMALL), FillIsoUrb builds the URB and it goes down
    // with its start frame (the next one with explicit start frames, which then moves on by a
    // URB's frames; otherwise as soon as possible). Nothing goes while the device is gone or the
    // stream does not run, which is a success.
    NTSTATUS SendIsoUrb();
    // Builds the context's URB (its byte count included); a failure gives the context back.
    virtual NTSTATUS FillIsoUrb(UrbContext* Context) { return STATUS_NOT_IMPLEMENTED; }
    // What a class sends before each data URB, under the send spin lock (a class 2.0 render
    // stream's feedback request). A device reported gone stops the data URB with that status.
    virtual NTSTATUS BeforeIsoUrb(IUSBDevice* Usb) { return STATUS_SUCCESS; }
    // The open's class steps between the transfer resources and the selection (a class 2.0
    // stream's feedback contexts and clock rate); a failure fails the open.
    virtual NTSTATUS BeforeSelection(const WAVEFORMATEXTENSIBLE& Format) { return STATUS_SUCCESS; }
    // Asks the device whether the alternate setting is valid now (the class 2.0 AudioStreaming
    // interface's valid-alternate-settings control); setting 0 always is.
    BOOLEAN QueryValidAlternateSetting(ULONG AlternateSetting);
    // Sets the rate on the clock whose node is ClockNodeId (a class 2.0 clock source).
    NTSTATUS SetClockSourceRate(ULONG ClockNodeId, ULONG Rate);
    // The context's URB zeroed and made an isochronous transfer of URB-size packets on the data
    // pipe into or out of the context's buffer (TransferFlags: the direction and transfer flags).
    struct _URB_ISOCH_TRANSFER& BeginIsoUrb(UrbContext* Context, ULONG TransferFlags);
    // Every completion ends here: drops the pending count (the drain event at 0).
    void DropPending();
    // A failed transfer in the running state: pump request 2, the worker woken once.
    void RequestRecovery();
    void FreeStreamResources();
    // Tells the worker thread to end and waits for it.
    void EndWorker();
    USBD_PIPE_HANDLE DataPipeHandle() const;
    // A pipe request (abort, reset) on the pipe, synchronously; its status.
    NTSTATUS PipeRequest(USHORT Function, USBD_PIPE_HANDLE Pipe);
    UCHAR DataEndpointAddress() const;

    // Notifications to the clients.
    void Notify(CyclicControlNotification* Record);
    void NotifyClientChange(CUsbStreamClient* Client, bool Restarted);
    void NotifyTransferDone(ULONG Bytes);

    // Client lists (usb_stream_clients.cpp), each operation under the list spin lock.
    CPointerList* Registered() const { return m_ClientLists[0]; }
    CPointerList* Prepared() const { return m_ClientLists[1]; }
    CPointerList* StartedList() const { return m_ClientLists[2]; }
    NTSTATUS InsertSorted(CPointerList* List, CUsbStreamClient* Client);
    CUsbStreamClient* FindClient(CPointerList* List, PVOID ClientHandle);
    bool RemoveClient(CPointerList* List, CUsbStreamClient* Client);
    CUsbStreamClient* TopOf(CPointerList* List);
    void SetActive(CUsbStreamClient* Client);
    void FreeClient(CUsbStreamClient* Client);
    void FreeAllClients();

    static VOID ThreadStart(PVOID Context);
    static NTSTATUS IoCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

    ULONG m_InterfaceNumber;
    ULONG m_ElementId;
    volatile LONG m_State = kClosed;
    CKernelMutex m_StreamMutex;
    PUNKNOWN m_Adapter = nullptr;
    CPointerList* m_FormatRecords = nullptr;  // StreamFormatRecord, owned

    // Transfer geometry of the open format.
    ULONG m_PacketsPerMs = 1;
    ULONG m_FramesPerUrb = 10;
    ULONG m_UrbCount = kStreamUrbContexts;
    ULONG m_SamplesPerPacket = 0;
    ULONG m_TransferBufferSize = 0;
    ULONG m_UrbSize = 0;

    volatile LONG m_DeviceGone = FALSE;
    PUSBD_INTERFACE_INFORMATION m_InterfaceInfo = nullptr;
    UCHAR m_DataPipe = 0;
    bool m_HasDataPipe = false;
    ULONG m_NextStartFrame = 0;
    BOOLEAN m_ExplicitStartFrames = FALSE;

    PUCHAR m_CaptureRing = nullptr;
    ULONG m_CaptureRingSize = 0;
    ULONG m_CaptureRingTag = 0;
    ULONG m_RingRead = 0;
    ULONG m_RingWrite = 0;

    KSPIN_LOCK m_SendLock = 0;
    volatile LONG m_PendingUrbs = 0;
    volatile LONG m_PumpRequest = kPumpNone;
    KEVENT m_DrainEvent;
    KEVENT m_ExitEvent;
    KEVENT m_ThreadDoneEvent;
    // Set by the worker once it is in its loop: Init waits for it, so the object (its table
    // included, which a class's destructor rewrites) is never torn down under a starting worker.
    KEVENT m_WorkerEnteredEvent;
    KEVENT m_WorkEvent;

    CUsbStreamClient* m_ActiveClient = nullptr;
    CUsbStreamClient* m_OpenClient = nullptr;

    KSPIN_LOCK m_PoolLock = 0;
    PVOID volatile m_Busy[kStreamUrbContexts] = {};  // null: free; else the context handed out
    UrbContext* m_Contexts[kStreamUrbContexts] = {};
    NPAGED_LOOKASIDE_LIST m_UrbList{};
    NPAGED_LOOKASIDE_LIST m_ContextList{};
    NPAGED_LOOKASIDE_LIST m_BufferList{};
    bool m_ListsMade = false;

    PVOID m_WorkerThread = nullptr;  // referenced thread object
    PCALLBACK_OBJECT m_StreamCallback = nullptr;
};
