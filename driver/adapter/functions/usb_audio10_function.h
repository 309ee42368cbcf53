// CUSBAudio10Function: the device model of one USB Audio Class 1.0 function. From the
// configuration descriptor it builds the unit and terminal objects, the kernel-streaming node
// graph they create, and one USB stream (with its stream engine) per AudioStreaming interface,
// each stream holding the nodes of its endpoint's path; it also keeps the device's feature record
// and re-registers endpoints after a terminal-type change.
//
// The function is aggregated in the adapter: every QueryInterface, AddRef and Release of its
// faces reaches the adapter, which also answers IUSBDevice for the units.
//
// Descriptors come from the device. The walks check every length before they read, ids that
// name nothing end the parse, and the endpoint-path walks are bounded (kMaxPhysicalOutputs,
// kMaxWalkSources, kWalkRing): a device beyond them fails to start rather than overrun them.
#pragma once

#include "driver/adapter/functions/endpoint_classes.h"
#include "driver/device/audio_hal.h"
#include "driver/device/units/unit.h"
#include "driver/device/usb_audio_function_interface.h"

class CStreamEngine;
class CEndpointStream;
struct AdapterExtension;

// Pool tag of the class 1.0 function and what it allocates ("UAC1").
#define UAC1_FUNCTION_TAG ((ULONG)0x31434155)

class CUSBAudio10Function : public IUSBAudioFunction, public CAudioHal {
public:
    static constexpr ULONG kMaxPhysicalOutputs = 10;
    static constexpr ULONG kMaxWalkSources = 12;
    static constexpr ULONG kWalkRing = 20;
    // The statusPipeIndex of a function without a status interrupt pipe.
    static constexpr UCHAR kNoStatusPipe = 255;

    static NTSTATUS Create(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                           USHORT ProductId);

    CUSBAudio10Function(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId);
    ~CUSBAudio10Function() override;

    DECLARE_STD_UNKNOWN()

    // IAudioHal.
    NTSTATUS Init(PVOID ResourceList, PDEVICE_OBJECT FunctionalDeviceObject,
                  PDEVICE_OBJECT LowerDeviceObject, PDEVICE_OBJECT PhysicalDeviceObject) override;
    NTSTATUS CreateTopology() override;
    NTSTATUS GetDeviceInfo(ULONG EndpointIndex, DeviceFeatureInfo* Info) override;
    NTSTATUS GetDeviceInfoEx(ULONG Direction, ULONG EndpointKind, DeviceFeatureInfo* Info) override;

    // IAdapterPowerManagement.
    void PowerChangeState(POWER_STATE NewState) override;

    // The status interrupt (usb_audio10_interrupt.cpp): a system thread keeps an interrupt-IN
    // transfer pending on the AudioControl interface's 2-byte status pipe while the device is in
    // D0. Each status word from the AudioControl interface makes the unit it names read its
    // state: a terminal re-registers the endpoints (a plugged jack gets its filter, an unplugged
    // one loses it), any other unit raises a control change on the device's callback object.
    // Start without a status pipe succeeds without a thread; Start while a thread runs changes
    // nothing; Stop waits until the thread has given its request back.
    NTSTATUS StartInterruptThread() override;
    NTSTATUS StopInterruptThread() override;
    NTSTATUS HandleEntityChange(ULONG EntityId);
    bool IsInterruptThreadRunning() const { return m_InterruptThread != nullptr; }

    // IUSBAudioFunction.
    NTSTATUS UpdateEndpoints(ULONG TerminalId) override;
    NTSTATUS GetNotificationCallback(PCALLBACK_OBJECT* Callback) override;
    NTSTATUS ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) override;
    NTSTATUS ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                      PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) override;
    NTSTATUS ApplyDeviceState() override;

    // The unit with the id (the last one in list order wins), lent.
    NTSTATUS FindUnit(ULONG Id, CUnit** Unit);
    NTSTATUS AddUnit(CUnit* Unit);
    ULONG GetUnitCount() const { return m_Units ? m_Units->GetCount() : 0; }
    UCHAR GetControlInterfaceNumber() const { return m_ControlInterfaceNumber; }
    const DeviceFeatureInfo& GetDeviceRecord() const { return m_FeatureInfo; }

protected:
    // Every endpoint stream lets the device go and ends its worker thread (at a failed start and
    // when the function goes).
    void DetachStreams();
    // The steps of a start, as a refusal names them; SayFailedStep prints the step beside a
    // failed status and passes the status on.
    static constexpr const char* kStepRecord = "the chip's feature record could not be read";
    static constexpr const char* kStepControl =
        "the audio-control interface's entities do not make a topology";
    static constexpr const char* kStepStreaming =
        "the streaming interfaces do not make endpoints on that topology";
    static constexpr const char* kStepApply = "the chip did not take its device state";
    static constexpr const char* kStepRestore = "the device did not take the stored control values";
    static NTSTATUS SayFailedStep(const char* Step, NTSTATUS Status);
    // Whatever step of a start fails (every chip's and class's parse alike), the streams made
    // before it end their threads before the endpoint list lets them go.
    void FreeLists() override;
    // The generic class 1.0 device record: found through the chip's vendor string.
    NTSTATUS FillDeviceRecord(IUSBDevice* Usb);
    NTSTATUS ParseAcInterface(IUSBDevice* Usb);
    NTSTATUS ParseAsInterfaces(IUSBDevice* Usb);
    // The start of a chip variant once its record is set: both parses, the chip's own device
    // state, then the stored node states; the first failure.
    NTSTATUS ParseApplyAndRestore(IUSBDevice* Usb);
    // Makes a function object of class T aggregated in OuterUnknown and hands out its
    // non-delegating face with one reference.
    template <class T>
    static NTSTATUS CreateAggregated(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                                     USHORT ProductId, ULONG Tag) {
        if (!Unknown)
            return STATUS_INVALID_PARAMETER;
        auto* function = new (NonPagedPool, Tag) T(OuterUnknown, VendorId, ProductId);
        if (!function)
            return STATUS_INSUFFICIENT_RESOURCES;
        *Unknown = function->GetNonDelegatingUnknown();
        (*Unknown)->AddRef();
        return STATUS_SUCCESS;
    }
    // Makes a unit of class T (the provisional id, then Args), parses the descriptor into it and
    // adds it to the list; STATUS_INSUFFICIENT_RESOURCES when it cannot be had.
    template <class T, class... Args>
    NTSTATUS ParseNewUnit(const UCHAR* Descriptor, ULONG Tag, Args... Arguments) {
        IAudioHal* hal = static_cast<IAudioHal*>(this);
        auto* unit = new (NonPagedPool, Tag) T(GetUnitCount(), Arguments...);
        if (!unit)
            return STATUS_INSUFFICIENT_RESOURCES;
        unit->AddRef();
        NTSTATUS status = unit->Parse(Descriptor, hal, hal);
        if (NT_SUCCESS(status))
            status = AddUnit(unit);
        unit->Release();
        return status;
    }
    // The bInterfaceProtocol of the interfaces the function parses (0: class 1.0).
    virtual UCHAR InterfaceProtocol() const { return 0; }
    // Makes, parses and adds the unit of one AudioControl descriptor (its class by subtype).
    virtual NTSTATUS CreateUnit(const UCHAR* Descriptor);
    // CreateUnit for the terminals and units that both classes define, of the class's own unit
    // types (a mixer unit is one type in both); STATUS_UNSUCCESSFUL for any other subtype.
    template <class InputTerminal, class OutputTerminal, class MixerUnit, class SelectorUnit,
              class FeatureUnit>
    NTSTATUS CreateCommonUnit(const UCHAR* Descriptor, ULONG Tag) {
        switch (Descriptor[2]) {
            case kAcInputTerminal:
                return ParseNewUnit<InputTerminal>(Descriptor, Tag);
            case kAcOutputTerminal:
                return ParseNewUnit<OutputTerminal>(Descriptor, Tag);
            case kAcMixerUnit:
                return ParseNewUnit<MixerUnit>(Descriptor, Tag);
            case kAcSelectorUnit:
                return ParseNewUnit<SelectorUnit>(Descriptor, Tag);
            case kAcFeatureUnit:
                return ParseNewUnit<FeatureUnit>(Descriptor, Tag);
            default:
                return STATUS_UNSUCCESSFUL;
        }
    }
    // The object's face of type T (with a reference), or null when it has none.
    template <class T>
    static T* QueryFace(PUNKNOWN Object, REFIID Id) {
        PVOID face = nullptr;
        if (!Object || !NT_SUCCESS(Object->QueryInterface(Id, &face)))
            return nullptr;
        return static_cast<T*>(face);
    }
    // Makes the unit of one audio-control descriptor (Offset bytes into the interface), naming the
    // descriptor (and an id it shares with an entity before it) when it cannot be taken.
    static constexpr ULONG kEntityIdOffset = 3;
    NTSTATUS CreateEntity(const UCHAR* Descriptor, ULONG Offset);
    // After the units are linked: the checks the device's identity asks for.
    virtual NTSTATUS CheckDeviceUnits();
    NTSTATUS LinkUnits();
    // What the walk over the AudioStreaming interfaces carries from one descriptor to the next:
    // the interface and setting it is in, the endpoint made for the interface, and the format
    // fields of the last AS_GENERAL (the class's layout).
    struct StreamingWalk {
        UCHAR interfaceNumber = 0;
        UCHAR alternateSetting = 0;
        CEndpointStream* stream = nullptr;  // lent: the endpoint list holds it
        USHORT formatTag = 0;               // class 1.0
        UCHAR formatType = 0;               // class 2.0
        ULONG formats = 0;
        UCHAR channels = 0;
        ULONG channelConfig = 0;
        ULONG clockNodeId = 0;  // class 2.0: the clock of the interface's terminal
    };
    // The class's handling of an AS_GENERAL (the endpoint is made at the interface's first) and
    // of a FORMAT_TYPE (its formats are added).
    virtual NTSTATUS OnStreamingGeneral(const UCHAR* Descriptor, StreamingWalk* Walk);
    virtual NTSTATUS OnFormatType(const UCHAR* Descriptor, StreamingWalk* Walk);
    // Creates the endpoint of an AudioStreaming interface at its first AS_GENERAL.
    NTSTATUS CreateEndpoint(UCHAR InterfaceNumber, UCHAR TerminalLink, CEndpointStream** Stream);
    // The factory of the function's streams, and what the function gives a stream once it is
    // initialised; a chip with streams of its own replaces them.
    virtual PENDPOINT_STREAM_FACTORY StreamFactory();
    virtual void StreamCreated(CEndpointStream* Stream) {}
    // The class's stream for an interface whose endpoint ends at the terminal (its unit and its
    // node), with one reference.
    virtual NTSTATUS MakeStream(CUnit* Terminal, ULONG Capture, UCHAR InterfaceNumber,
                                ULONG TerminalNodeId, CEndpointStream** Stream);
    // Renames each endpoint whose terminal type changed and registers it again: directly, or
    // (ThroughTerminal) as a change of terminal TerminalId, which registers every endpoint by
    // what its jacks report.
    NTSTATUS ReregisterChangedEndpoints(ULONG TerminalId, bool ThroughTerminal);
    // Between the rename of an endpoint whose kind changed and its registration.
    virtual void BeforeReregister() {}
    NTSTATUS AddFormats(CEndpointStream* Stream, const UCHAR* Descriptor, USHORT FormatTag,
                        UCHAR AlternateSetting, WAVEFORMATEXTENSIBLE Template);
    NTSTATUS BuildEndpointPath(CEndpointStream* Stream, ULONG TerminalNodeId);
    NTSTATUS CollectPathElements(CEndpointStream* Stream, ULONG StartId);
    virtual NTSTATUS CompleteEndpointPath(CEndpointStream* Stream);
    NTSTATUS InsertSoftwareMute(CEndpointStream* Stream);
    NTSTATUS CreateMuxNode(CEndpointStream* Stream, ULONG Id, ULONG SourceId);
    NTSTATUS CreateSoftwareMuteNode(CEndpointStream* Stream, ULONG Id, ULONG SourceId);
    // Feeds the output-terminal unit whose output node is TerminalNodeId from NewSource.
    void FeedOutputTerminal(ULONG TerminalNodeId, ULONG NewSource);
    // Tells the nodes above every terminal-type choice which kind they serve.
    void LinkKindSelectors();
    // Names an endpoint whose kind changed: "%sOut%02d" / "%sIn%02d" with a number no other
    // endpoint of its kind and direction holds.
    NTSTATUS RenameForKind(IStreamEngine* Endpoint, AdapterExtension* Extension);
    bool EndpointNameTaken(PCWSTR Name, IStreamEngine* Except);
    static VOID InterruptThread(PVOID Context);
    // The thread's work once it has the USB side: the class's transfers and message handling.
    virtual void RunInterrupt(IUSBDevice* Usb);
    void RunInterruptLoop(IUSBDevice* Usb, PIRP Irp, PURB Urb);
    // The nodes of a unit the device reported take the device's values (terminals excepted).
    void AdoptDeviceChange(ULONG EntityId);
    // Selects the AudioControl interface and finds its status pipe (m_StatusPipeIndex stays 255
    // when there is none).
    virtual NTSTATUS FindStatusPipe(IUSBDevice* Usb);
    // Selects alternate setting 0 of the AudioControl interface and keeps a copy of the pipes the
    // bus returns (m_InterfaceInfo; none when the interface has no endpoint).
    NTSTATUS SelectControlInterface(IUSBDevice* Usb);
    ULONG ControlPipeCount() const;
    void FreeControlInterfaceInfo();

    USHORT m_VendorId;
    USHORT m_ProductId;
    UCHAR m_ControlInterfaceNumber = 0;
    UCHAR m_StatusPipeIndex = kNoStatusPipe;
    PUSBD_INTERFACE_INFORMATION m_InterfaceInfo = nullptr;
    PVOID m_InterruptThread = nullptr;  // referenced thread object
    KEVENT m_StopEvent{};
    KEVENT m_DoneEvent{};
    CPointerList* m_Units = nullptr;  // CUnit, referenced, reverse descriptor order
};

// The sub-formats of the IEC 61937 bursts a Type III setting carries.
// {00000092-0000-0010-8000-00AA00389B71}
inline constexpr GUID kSubtypeAc3 = KsSubFormatFromTag(0x0092);
// {00000164-0000-0010-8000-00AA00389B71}
inline constexpr GUID kSubtypeWmaPro = KsSubFormatFromTag(0x0164);

// The standard sampling rates a continuous range is offered as.
inline constexpr ULONG kStandardSampleRates[] = {8000,  11025, 16000, 22050, 32000,
                                                 44100, 48000, 88200, 96000};
