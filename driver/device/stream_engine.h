// IStreamEngine and CStreamEngine: the per-endpoint object of the device model, one for every
// playback or recording endpoint of the USB audio function.
//
// The engine knows the endpoint's direction, kind and name, the formats it supports, the topology
// elements on its path and the software-processing objects among them. It registers the
// endpoint's wave subdevice with the port-class driver while a jack of the endpoint is connected
// (and wires the physical connection to the device's topology filter), and it runs the software
// processing on every buffer that goes to or comes from the device.
//
// It is not created on its own: the USB stream of the endpoint contains it as its base part,
// constructs it in place, fills its format lists and client lists (under the client-list lock)
// and sets m_CurrentWaveFormat before it streams; the audio function adds the path's elements.
#pragma once

#include "driver/device/pointer_list.h"
#include "driver/device/software_processing_interface.h"
#include "platform/kernel/callback.h"
#include "platform/kernel/sync.h"
#include "platform/portcls/portcls.h"

struct ITopologyElement;
struct IMiniportPrivate;

// {3D64C291-9F42-43E5-A468-2C5DC9BB2353}
inline constexpr GUID IID_IStreamEngine = {
    0x3D64C291, 0x9F42, 0x43E5, {0xA4, 0x68, 0x2C, 0x5D, 0xC9, 0xBB, 0x23, 0x53}};

// The wave miniport factory: (out unknown, class id, outer unknown, pool type, endpoint index).
using PWAVE_MINIPORT_FACTORY = NTSTATUS (*)(PUNKNOWN* Unknown, REFCLSID ClassId,
                                            PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                            ULONG EndpointIndex);

// Names hold at most this many characters and a terminator.
inline constexpr ULONG kEndpointNameMax = 50;
// GetName's buffer holds this many characters.
inline constexpr ULONG kEndpointNameBuffer = 100;

struct IStreamEngine : public IUnknown {
    virtual ULONG IsCapture() = 0;
    // The endpoint kind (endpoint_kinds.h); STATUS_UNSUCCESSFUL in its place before Init.
    virtual ULONG GetEndpointKind() = 0;
    // STATUS_INVALID_PARAMETER for a name longer than kEndpointNameMax characters.
    virtual NTSTATUS SetName(PCWSTR Name) = 0;
    // Name: room for kEndpointNameBuffer characters.
    virtual NTSTATUS GetName(PWSTR Name) = 0;
    virtual ULONG GetFormatCount() = 0;
    // Format: a 40-byte WAVEFORMATEXTENSIBLE.
    virtual NTSTATUS GetFormat(ULONG Index, PVOID Format) = 0;
    virtual ULONG GetElementCount() = 0;
    // Lent, not referenced.
    virtual NTSTATUS GetElement(ULONG Index, ITopologyElement** Element) = 0;
    virtual NTSTATUS SetWaveMiniportFactory(PWAVE_MINIPORT_FACTORY Factory,
                                            const GUID* PortClassId) = 0;
    virtual NTSTATUS SetTopologyPort(PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport) = 0;
    // Registers the wave subdevice while a jack of the endpoint is connected (or its terminal has
    // no jack records), unregisters it otherwise.
    virtual NTSTATUS RegisterSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter) = 0;
    // Success when nothing is registered.
    virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject) = 0;
    // A WAVEFORMATEX or WAVEFORMATEXTENSIBLE (18 + cbSize readable bytes); STATUS_NO_MATCH when
    // the endpoint does not offer it. A plain format that matches is rewritten with the entry's.
    virtual NTSTATUS FindFormat(PWAVEFORMATEX Format) = 0;
    virtual NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                                      PVOID* Registration) = 0;
    virtual NTSTATUS UnregisterCallback(PVOID Registration) = 0;
    virtual NTSTATUS PowerChangeNotify(ULONG NewState) = 0;
    // Runs the processing objects over an interleaved buffer in m_CurrentWaveFormat, in place.
    virtual NTSTATUS ProcessBuffer(PVOID Buffer, ULONG Bytes) = 0;
    virtual NTSTATUS Init(ULONG Capture) = 0;
};
using PSTREAMENGINE = IStreamEngine*;

// Pool tag of the engine's lists, name and buffers ("Stre").
#define STREAM_ENGINE_TAG ((ULONG)0x65727453)

class CStreamEngine : public IStreamEngine, public CUnknown {
public:
    // The client lists: registered, prepared and started clients of the embedding stream.
    static constexpr ULONG kClientLists = 3;
    // A stream with its clients still listed at destruction is waited for this long (in 50 ms
    // polls) before the engine gives the lists up.
    static constexpr ULONG kClientDrainPolls = 100;

    explicit CStreamEngine(PUNKNOWN UnknownOuter);
    ~CStreamEngine() override;

    DECLARE_STD_UNKNOWN()

    ULONG IsCapture() override;
    ULONG GetEndpointKind() override;
    NTSTATUS SetName(PCWSTR Name) override;
    NTSTATUS GetName(PWSTR Name) override;
    ULONG GetFormatCount() override;
    NTSTATUS GetFormat(ULONG Index, PVOID Format) override;
    ULONG GetElementCount() override;
    NTSTATUS GetElement(ULONG Index, ITopologyElement** Element) override;
    NTSTATUS SetWaveMiniportFactory(PWAVE_MINIPORT_FACTORY Factory,
                                    const GUID* PortClassId) override;
    NTSTATUS SetTopologyPort(PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport) override;
    NTSTATUS RegisterSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter) override;
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject) override;
    NTSTATUS FindFormat(PWAVEFORMATEX Format) override;
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                              PVOID* Registration) override;
    NTSTATUS UnregisterCallback(PVOID Registration) override;
    NTSTATUS PowerChangeNotify(ULONG NewState) override;
    NTSTATUS ProcessBuffer(PVOID Buffer, ULONG Bytes) override;
    NTSTATUS Init(ULONG Capture) override;

    // The list takes a reference. STATUS_INVALID_PARAMETER for null.
    NTSTATUS AddProcessingObject(ISoftwareProcessing* Object);
    // Adds an element once per element id (a second with the same id is a success without
    // change); an element that processes audio also joins the processing list.
    NTSTATUS AddElement(ITopologyElement* Element);
    // The work buffer and the eight channel buffers, once the processing list is not empty.
    NTSTATUS AllocateProcessingBuffers();

    // Whether the wave subdevice is registered now.
    bool IsSubdeviceRegistered() const { return m_WavePort != nullptr; }
    ULONG GetTopologyPin() const { return m_TopologyPin; }

    // The stream that embeds the engine writes this before it streams.
    WAVEFORMATEXTENSIBLE m_CurrentWaveFormat{};

protected:
    // Creates, initialises and registers the wave port and miniport.
    NTSTATUS CreateWavePort(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter,
                            PUNKNOWN* WavePort);
    // Whether a physical terminal of the endpoint has something plugged in (or cannot tell).
    bool IsJackConnected();
    NTSTATUS ProcessChunk(const WAVEFORMATEXTENSIBLE& format, PUCHAR data, ULONG frames);
    void FreeLists();

    ULONG m_Capture = 0;
    PWSTR m_Name = nullptr;  // kEndpointNameMax + 1 characters, paged
    PUNKNOWN m_WavePort = nullptr;
    GUID m_PortClassId{};
    PWAVE_MINIPORT_FACTORY m_MiniportFactory = nullptr;
    PUNKNOWN m_TopologyPort = nullptr;
    IMiniportPrivate* m_TopologyPrivate = nullptr;  // not referenced
    ULONG m_TopologyPin = 0;
    CPointerList* m_ProcessingList = nullptr;  // ISoftwareProcessing, referenced
    CPointerList* m_ElementList = nullptr;     // ITopologyElement, referenced, unique ids
    CPointerList* m_FormatList = nullptr;      // WAVEFORMATEXTENSIBLE blocks, owned
    CPointerList* m_ClientLists[kClientLists] = {};
    CPointerList* m_SecondFormatList = nullptr;  // WAVEFORMATEXTENSIBLE blocks, owned
    KSPIN_LOCK m_ClientListLock = 0;
    float* m_WorkBuffer = nullptr;       // one interleaved chunk
    float** m_ChannelBuffers = nullptr;  // kProcessingMaxChannels pointers
    PCALLBACK_OBJECT m_CallbackObject = nullptr;
};

// The element id of the endpoint's USB streaming terminal (the input terminal of a render
// endpoint, the output terminal of a capture one; the last in list order), which its wave filter's
// bridge pin connects to on the topology filter. False when the endpoint has none.
bool FindStreamingTerminal(IStreamEngine* Endpoint, PULONG ElementId);
