/*
 * Runs one audio endpoint: collects the topology elements on its path, derives the endpoint's kind
 * from them, publishes its wave filter while a jack is connected, and applies software processing
 * to its audio in place. Init must succeed before a name or elements are added, since it makes the
 * memory they go into. RegisterSubdevice also needs the miniport factory and the topology port,
 * and AllocateProcessingBuffers must follow the adding of elements. ProcessBuffer then cuts a
 * transfer into chunks, and ProcessChunk turns PCM into planar floats, runs the objects in list
 * order and converts back.
 */
#include "driver/device/stream_engine.h"

#include <string>

#include "driver/device/audio_hal.h"
#include "driver/device/device_refusal.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/miniport_private_interface.h"
#include "driver/device/nodes/node_interfaces.h"
#include "platform/dsp/ipp_vector.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/thread.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define STREAM_ENGINE_HAS_MXCSR 1
#endif

namespace {

// Room for the longest accepted name and its terminating zero.
constexpr SIZE_T kNameBytes = (kEndpointNameMax + 1) * sizeof(WCHAR);
// 512 frames of 4-byte floats make 2048 bytes for one channel; eight channels make the 16384 bytes
// of the work buffer, which holds one whole interleaved chunk.
constexpr SIZE_T kChannelBufferBytes = kProcessingChunkFrames * sizeof(float);
constexpr SIZE_T kWorkBufferBytes = kProcessingMaxChannels * kChannelBufferBytes;
// The wave filter's bridge pin, which meets the topology filter.
constexpr ULONG kWaveBridgePin = 1;
constexpr LONGLONG kClientDrainPoll = 500000;  // 50 ms in 100 ns units

// Frees the payload blocks and then the list itself, so the blocks must come from pool under
// STREAM_ENGINE_TAG and belong to this list alone. Lists of referenced objects go through
// ReleasePointerList instead. Null is accepted because FreeLists also runs after an Init that
// stopped halfway.
void FreeBlockList(CPointerList* list) {
    if (!list)
        return;
    PVOID payload = nullptr;
    while (list->RemoveHead(&payload))
        ExFreePoolWithTag(payload, STREAM_ENGINE_TAG);
    ExFreePoolWithTag(list, STREAM_ENGINE_TAG);
}

// Render endpoints of these kinds offer their second format list.
bool UsesSecondFormatList(ULONG kind) {
    return kind == kKindHeadphones || kind == kKindSpdif || kind == kKindHeadSet ||
           kind == kKindFrontHeadphones;
}

// Gives the interface with the reference QueryInterface took, so the caller must release it, or
// null when the object is null or refuses. T must be the type that belongs to `id`: the cast from
// PVOID checks nothing.
template <class T>
T* QueryFace(PUNKNOWN object, REFIID id) {
    PVOID face = nullptr;
    if (!object || !NT_SUCCESS(object->QueryInterface(id, &face)))
        return nullptr;
    return static_cast<T*>(face);
}

// Integer PCM to floats at full scale ±1.0, and back with truncation toward zero and saturation.
void ToFloat(const UCHAR* in, ULONG bytesPerSample, ULONG count, float* out) {
    // Any other width leaves `out` unwritten; ProcessBuffer refuses such formats beforehand. For
    // 16 bits, -32768 gives exactly -1.0, 16384 gives 0.5 and 32767 stays just below 1.0.
    switch (bytesPerSample) {
        case 2: {
            const auto* s = reinterpret_cast<const SHORT*>(in);
            for (ULONG i = 0; i < count; ++i)
                out[i] = float(s[i]) * (1.0f / 32768.0f);
            break;
        }
        case 3:
            for (ULONG i = 0; i < count; ++i, in += 3) {
                // The three bytes are placed at the top of a 32-bit word so that the shift back by
                // 8 extends the sign: FF FF FF becomes 0xFFFFFF00 and then -1.
                const LONG v =
                    LONG(ULONG(in[0]) << 8 | ULONG(in[1]) << 16 | ULONG(in[2]) << 24) >> 8;
                out[i] = float(v) / 8388608.0f;
            }
            break;
        case 4: {
            const auto* s = reinterpret_cast<const LONG*>(in);
            // A float keeps 24 significant bits, so the lowest bits of a large sample are rounded:
            // 2147483647 becomes exactly 1.0, which FromFloat saturates back to 2147483647.
            for (ULONG i = 0; i < count; ++i)
                out[i] = float(s[i]) * (1.0f / 2147483648.0f);
            break;
        }
    }
}

// The limits are tested before the cast because converting a double outside the range of LONG is
// undefined. A double holds 2147483647 exactly, where a float would round it up to 2147483648.
inline LONG Saturate(double v, double lo, double hi) {
    if (v <= lo)
        return LONG(lo);
    if (v >= hi)
        return LONG(hi);
    return LONG(v);  // toward zero
}

void FromFloat(const float* in, ULONG bytesPerSample, ULONG count, UCHAR* out) {
    switch (bytesPerSample) {
        case 2: {
            auto* s = reinterpret_cast<SHORT*>(out);
            for (ULONG i = 0; i < count; ++i) {
                float v = in[i] * 32768.0f;
                // Full scale +1.0 becomes 32768, one more than a SHORT holds, and is cut to 32767.
                // Processing can also push samples beyond ±1.0, so both ends are limited before
                // the cast.
                v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
                s[i] = SHORT(v);
            }
            break;
        }
        case 3:
            for (ULONG i = 0; i < count; ++i, out += 3) {
                const LONG v = Saturate(double(in[i]) * 8388608.0, -8388608.0, 8388607.0);
                // Low byte first, the reverse of ToFloat: -1.0 gives -8388608, stored as 00 00 80.
                out[0] = UCHAR(v);
                out[1] = UCHAR(v >> 8);
                out[2] = UCHAR(v >> 16);
            }
            break;
        case 4: {
            auto* s = reinterpret_cast<LONG*>(out);
            for (ULONG i = 0; i < count; ++i)
                s[i] = Saturate(double(in[i]) * 2147483648.0, -2147483648.0, 2147483647.0);
            break;
        }
    }
}

// Flush-to-zero and round-to-nearest while the engine processes; the caller's mode comes back.
class ScopedFloatMode {
public:
    // Flush-to-zero keeps decaying signals from producing denormal results, which are slow to
    // compute with. The casts in FromFloat truncate whatever the rounding mode is. Without the SSE
    // control register the object changes nothing.
    ScopedFloatMode() {
#ifdef STREAM_ENGINE_HAS_MXCSR
        saved_ = _mm_getcsr();
        _mm_setcsr((saved_ | 0x8000u) & ~0x6000u);
#endif
    }
    ~ScopedFloatMode() {
#ifdef STREAM_ENGINE_HAS_MXCSR
        _mm_setcsr(saved_);
#endif
    }
    ScopedFloatMode(const ScopedFloatMode&) = delete;
    ScopedFloatMode& operator=(const ScopedFloatMode&) = delete;

private:
    unsigned saved_ = 0;
};

}  // namespace

CStreamEngine::CStreamEngine(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) {}

// The destructor may sleep, so the last reference must be dropped below DISPATCH_LEVEL.
CStreamEngine::~CStreamEngine() {
    ReleasePointerList(m_ProcessingList, STREAM_ENGINE_TAG);
    m_ProcessingList = nullptr;
    if (m_ChannelBuffers) {
        for (ULONG c = 0; c < kProcessingMaxChannels; ++c)
            if (m_ChannelBuffers[c])
                ExFreePoolWithTag(m_ChannelBuffers[c], STREAM_ENGINE_TAG);
        ExFreePoolWithTag(m_ChannelBuffers, STREAM_ENGINE_TAG);
    }
    if (m_WorkBuffer)
        ExFreePoolWithTag(m_WorkBuffer, STREAM_ENGINE_TAG);
    // The embedding stream empties its client lists before the engine goes. A stream that has
    // not (a client still being torn down elsewhere) is waited for, but not without end: device
    // removal must finish.
    for (CPointerList*& clients : m_ClientLists) {
        // Each list gets up to kClientDrainPolls waits of 50 ms, and an empty one costs none. The
        // negative time makes the delay relative to now.
        for (ULONG poll = 0; clients && !clients->IsEmpty() && poll < kClientDrainPolls; ++poll) {
            LARGE_INTEGER delay;
            delay.QuadPart = -kClientDrainPoll;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
        if (clients && !clients->IsEmpty())
            DbgPrint("stream engine: %lu clients still listed at destruction\n",
                     static_cast<unsigned long>(clients->GetCount()));
        if (clients) {
            // Whatever is left is only unlinked; the clients themselves are neither released nor
            // freed. The nodes go first because the list's own block is then freed without a walk
            // over them.
            while (!clients->IsEmpty())
                clients->RemoveAt(clients->GetHeadPosition());
            ExFreePoolWithTag(clients, STREAM_ENGINE_TAG);
            clients = nullptr;
        }
    }
    // The processing and client lists are null by now, so this call is left with the element and
    // format lists.
    FreeLists();
    if (m_Name)
        ExFreePoolWithTag(m_Name, STREAM_ENGINE_TAG);
    ReleasePermanentCallback(&m_CallbackObject);
    if (m_WavePort)
        m_WavePort->Release();
    // A borrowed pointer, valid only while the port is held: it is cleared before the port goes
    // and is not released.
    m_TopologyPrivate = nullptr;
    if (m_TopologyPort)
        m_TopologyPort->Release();
}

// Nulls each pointer it frees, so it can run after a partial Init and again at destruction. The
// client lists are freed as bare blocks, which is right only while they are empty, either new from
// Init or drained by the destructor.
void CStreamEngine::FreeLists() {
    ReleasePointerList(m_ProcessingList, STREAM_ENGINE_TAG);
    m_ProcessingList = nullptr;
    ReleasePointerList(m_ElementList, STREAM_ENGINE_TAG);
    m_ElementList = nullptr;
    FreeBlockList(m_FormatList);
    m_FormatList = nullptr;
    FreeBlockList(m_SecondFormatList);
    m_SecondFormatList = nullptr;
    for (CPointerList*& clients : m_ClientLists) {
        if (clients)
            ExFreePoolWithTag(clients, STREAM_ENGINE_TAG);
        clients = nullptr;
    }
}

NTSTATUS CStreamEngine::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IStreamEngine)) {
        *Interface = static_cast<IStreamEngine*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Builds only what is still null and takes everything down again on failure, so the engine can
// then be destroyed or initialised once more. `Capture` is nonzero for a recording endpoint and
// zero for playback.
NTSTATUS CStreamEngine::Init(ULONG Capture) {
    m_Capture = Capture;
    CPointerList** lists[] = {&m_ProcessingList,  &m_ElementList,    &m_FormatList,
                              &m_ClientLists[0],  &m_ClientLists[1], &m_ClientLists[2],
                              &m_SecondFormatList};
    NTSTATUS status = STATUS_SUCCESS;
    for (CPointerList** list : lists) {
        if (!*list)
            *list = NewPointerList(STREAM_ENGINE_TAG);
        if (!*list) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
    }
    if (NT_SUCCESS(status) && !m_Name) {
        // Zeroed memory makes the name an empty string until SetName succeeds. It is paged, so
        // SetName and GetName must be called below DISPATCH_LEVEL.
        m_Name = static_cast<PWSTR>(ExAllocatePoolZero(PagedPool, kNameBytes, STREAM_ENGINE_TAG));
        if (!m_Name)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // The callback's name contains this engine's interface address, which gives each live engine a
    // callback object of its own.
    if (NT_SUCCESS(status) && !m_CallbackObject)
        status = CreateNamedCallback(u"\\Callback\\StreamEngineAddr%p",
                                     static_cast<IStreamEngine*>(this), &m_CallbackObject);
    KeInitializeSpinLock(&m_ClientListLock);
    if (!NT_SUCCESS(status)) {
        FreeLists();
        if (m_Name)
            ExFreePoolWithTag(m_Name, STREAM_ENGINE_TAG);
        m_Name = nullptr;
        ReleasePermanentCallback(&m_CallbackObject);
    }
    return status;
}

ULONG CStreamEngine::IsCapture() {
    return m_Capture;
}

// Works the kind out afresh from the element list at each call, so the answer can change as
// elements are added. Without a list the failure status itself comes back in place of a kind.
ULONG CStreamEngine::GetEndpointKind() {
    if (!m_ElementList)
        return ULONG(STATUS_UNSUCCESSFUL);
    PointerListNode* position = m_ElementList->GetHeadPosition();
    PVOID payload = nullptr;
    // A recording path takes the kind of its only physical input. Input terminals that fail to
    // answer or are of kind kKindStream are passed over; of the rest, none gives kKindStream, one
    // gives its own kind, and two or more give kKindRecording.
    if (m_Capture) {
        ULONG found = 0, kind = kKindStream;
        while (m_ElementList->GetNext(&position, &payload)) {
            auto* element = static_cast<ITopologyElement*>(payload);
            if (element->GetType() != kNodeInputTerminal)
                continue;
            auto* terminal = QueryFace<ITerminal>(element, IID_ITerminal);
            if (!terminal)
                continue;
            ULONG k = kKindStream;
            if (NT_SUCCESS(terminal->GetEndpointKind(&k)) && k != kKindStream) {
                ++found;
                kind = k;
            }
            terminal->Release();
        }
        return found == 0 ? ULONG(kKindStream) : found == 1 ? kind : ULONG(kKindRecording);
    }
    ULONG kind = kKindStream;
    while (m_ElementList->GetNext(&position, &payload)) {
        auto* element = static_cast<ITopologyElement*>(payload);
        const ULONG type = element->GetType();
        if (type == kNodeProcessing) {
            // An element that selects the terminal type settles the kind at once, over any output
            // terminal before or after it. `k` is preset because the call's status is not looked
            // at.
            if (auto* selector =
                    QueryFace<ITerminalTypeSelector>(element, IID_ITerminalTypeSelector)) {
                ULONG k = kKindStream;
                selector->GetEndpointKind(&k);
                selector->Release();
                return k;
            }
        } else if (type == kNodeOutputTerminal) {
            if (auto* terminal = QueryFace<ITerminal>(element, IID_ITerminal)) {
                ULONG k = kKindStream;
                // Of several output terminals the last one that answers wins, so the order of the
                // AddElement calls matters here.
                if (NT_SUCCESS(terminal->GetEndpointKind(&k)))
                    kind = k;
                terminal->Release();
            }
        }
    }
    return kind;
}

NTSTATUS CStreamEngine::SetName(PCWSTR Name) {
    if (!Name || !m_Name)
        return STATUS_INVALID_PARAMETER;
    const size_t length = std::char_traits<char16_t>::length(Name);
    // A name that is too long is refused whole and the old one stays. The copy below takes the
    // terminator along, which GetName relies on to find the length.
    if (length > kEndpointNameMax)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(m_Name, Name, (length + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// No size is passed, so the caller's buffer must have room for kEndpointNameMax + 1 characters.
NTSTATUS CStreamEngine::GetName(PWSTR Name) {
    if (!Name)
        return STATUS_INVALID_PARAMETER;
    if (!m_Name) {
        Name[0] = 0;
        return STATUS_SUCCESS;
    }
    const size_t length = std::char_traits<char16_t>::length(m_Name);
    RtlCopyMemory(Name, m_Name, (length + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Must choose the list exactly as GetFormat does, or the count would not fit the indexes. A
// recording endpoint uses the first list whatever its kind.
ULONG CStreamEngine::GetFormatCount() {
    CPointerList* list =
        !m_Capture && UsesSecondFormatList(GetEndpointKind()) ? m_SecondFormatList : m_FormatList;
    return list ? list->GetCount() : 0;
}

NTSTATUS CStreamEngine::GetFormat(ULONG Index, PVOID Format) {
    CPointerList* list =
        !m_Capture && UsesSecondFormatList(GetEndpointKind()) ? m_SecondFormatList : m_FormatList;
    if (!list)
        return STATUS_UNSUCCESSFUL;
    if (Index >= list->GetCount() || !Format)
        return STATUS_INVALID_PARAMETER;
    PVOID entry = nullptr;
    if (!list->GetAt(Index, &entry) || !entry)
        return STATUS_UNSUCCESSFUL;
    // Copies a full WAVEFORMATEXTENSIBLE whatever the entry's tag, so both the entry and the
    // caller's buffer must be at least that large.
    RtlCopyMemory(Format, entry, sizeof(WAVEFORMATEXTENSIBLE));
    return STATUS_SUCCESS;
}

ULONG CStreamEngine::GetElementCount() {
    return m_ElementList ? m_ElementList->GetCount() : 0;
}

// Hands out the element without adding a reference: the list's own reference keeps it alive, so
// callers must not release it, and must take one to keep it longer than the list.
NTSTATUS CStreamEngine::GetElement(ULONG Index, ITopologyElement** Element) {
    if (!Element)
        return STATUS_INVALID_PARAMETER;
    *Element = nullptr;
    if (!m_ElementList)
        return STATUS_UNSUCCESSFUL;
    if (Index >= m_ElementList->GetCount())
        return STATUS_INVALID_PARAMETER;
    PVOID payload = nullptr;
    m_ElementList->GetAt(Index, &payload);
    *Element = static_cast<ITopologyElement*>(payload);
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::SetWaveMiniportFactory(PWAVE_MINIPORT_FACTORY Factory,
                                               const GUID* PortClassId) {
    if (!Factory)
        return STATUS_NO_SUCH_DEVICE;
    // A null `PortClassId` leaves the class set before. RegisterSubdevice fails until a factory
    // has been set.
    m_MiniportFactory = Factory;
    if (PortClassId)
        m_PortClassId = *PortClassId;
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::SetTopologyPort(PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport) {
    if (!TopologyPort || !TopologyMiniport)
        return STATUS_NO_SUCH_DEVICE;
    // Taking the new reference before dropping the old one keeps the port alive when the same port
    // is set again.
    TopologyPort->AddRef();
    if (m_TopologyPort)
        m_TopologyPort->Release();
    m_TopologyPort = TopologyPort;
    // The topology port holds its miniport for as long as the engine holds the port.
    PVOID face = nullptr;
    // If the miniport refuses, the new port is kept but m_TopologyPrivate becomes null, and
    // CreateWavePort fails until a later call here succeeds.
    const NTSTATUS status = TopologyMiniport->QueryInterface(IID_IMiniportPrivate, &face);
    m_TopologyPrivate = NT_SUCCESS(status) ? static_cast<IMiniportPrivate*>(face) : nullptr;
    if (m_TopologyPrivate)
        m_TopologyPrivate->Release();
    return status;
}

// Looks at the physical end of the path, input terminals for recording and output terminals for
// playback, and stops at the first one in use. It allocates paged memory, so it must run below
// DISPATCH_LEVEL.
bool CStreamEngine::IsJackConnected() {
    const ULONG wanted = m_Capture ? kNodeInputTerminal : kNodeOutputTerminal;
    const ULONG count = GetElementCount();
    bool connected = false;
    for (ULONG i = 0; i < count && !connected; ++i) {
        ITopologyElement* element = nullptr;
        if (!NT_SUCCESS(GetElement(i, &element)) || element->GetType() != wanted)
            continue;
        auto* terminal = QueryFace<ITerminal>(element, IID_ITerminal);
        if (!terminal)
            continue;
        ULONG kind = kKindStream, jacks = 0;
        if (NT_SUCCESS(terminal->GetEndpointKind(&kind)) && kind != kKindStream) {
            // A terminal that reports no jacks, or cannot count them, gives no sign of being
            // unplugged and counts as connected.
            if (!NT_SUCCESS(terminal->GetJackCount(&jacks, 0)) || jacks == 0) {
                connected = true;
            } else {
                const SIZE_T bytes = SIZE_T(jacks) * sizeof(JackRecord);
                // Zeroed, so records that GetJackRecords leaves unwritten read as unconnected. If
                // the allocation fails, the terminal adds nothing and the search goes on.
                auto* records = static_cast<JackRecord*>(
                    ExAllocatePoolZero(PagedPool, bytes, STREAM_ENGINE_TAG));
                if (records) {
                    terminal->GetJackRecords(ULONG(bytes), records, 0);
                    // Only the low byte of `connected` decides: 0x0100 would read as unconnected.
                    for (ULONG j = 0; j < jacks && !connected; ++j)
                        connected = (records[j].connected & 0xFF) != 0;
                    ExFreePoolWithTag(records, STREAM_ENGINE_TAG);
                }
            }
        }
        terminal->Release();
    }
    return connected;
}

// Brings the registration in line with the jack state and can be called again after a jack change:
// with no jack in use it undoes an existing registration, with one in use it makes a missing one.
// A non-null m_WavePort is the record that the filter is registered.
NTSTATUS CStreamEngine::RegisterSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter) {
    if (!m_MiniportFactory)
        return STATUS_UNSUCCESSFUL;
    if (!IsJackConnected())
        return m_WavePort ? UnregisterSubdevice(DeviceObject) : STATUS_SUCCESS;
    if (m_WavePort)
        return STATUS_SUCCESS;
    PUNKNOWN port = nullptr;
    NTSTATUS status = CreateWavePort(DeviceObject, Irp, Adapter, &port);
    if (!NT_SUCCESS(status))
        return status;
    m_WavePort = port;
    // The connection runs the way the audio flows, from topology to wave filter for recording and
    // the other way for playback. UnregisterSubdevice has to name the same ports and pins in the
    // same order.
    if (m_Capture)
        status = PcRegisterPhysicalConnection(DeviceObject, m_TopologyPort, m_TopologyPin,
                                              m_WavePort, kWaveBridgePin);
    else
        status = PcRegisterPhysicalConnection(DeviceObject, m_WavePort, kWaveBridgePin,
                                              m_TopologyPort, m_TopologyPin);
    return status;
}

// Searches the end opposite to the one IsJackConnected examines: the output terminals of a
// recording path or the input terminals of a playback path. Of several matches the last wins.
// `*ElementId` is written only on a match, so the 0 preset by CreateWavePort survives a miss.
bool FindStreamingTerminal(IStreamEngine* Endpoint, PULONG ElementId) {
    const ULONG wanted = Endpoint->IsCapture() ? kNodeOutputTerminal : kNodeInputTerminal;
    bool found = false;
    const ULONG count = Endpoint->GetElementCount();
    for (ULONG i = 0; i < count; ++i) {
        ITopologyElement* element = nullptr;
        if (!NT_SUCCESS(Endpoint->GetElement(i, &element)) || !element ||
            element->GetType() != wanted)
            continue;
        auto* terminal = QueryFace<ITerminal>(element, IID_ITerminal);
        if (!terminal)
            continue;
        ULONG kind = ULONG(-1);
        if (NT_SUCCESS(terminal->GetEndpointKind(&kind)) && kind == kKindStream) {
            *ElementId = element->GetId();
            found = true;
        }
        terminal->Release();
    }
    return found;
}

// On success `*WavePort` is the port's IUnknown with one reference, which the caller stores as
// m_WavePort and UnregisterSubdevice or the destructor drops. On failure it stays null.
NTSTATUS CStreamEngine::CreateWavePort(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter,
                                       PUNKNOWN* WavePort) {
    *WavePort = nullptr;
    if (!m_TopologyPrivate || !m_TopologyPort)
        return STATUS_UNSUCCESSFUL;
    // The filter's bridge pin must have its pin on the topology filter. This is asked before the
    // port is made: a port once initialised holds its miniport, which holds the port and the
    // adapter, and only a registration undone takes that apart.
    // (Without a streaming terminal on the path, as the wave miniport answers, element 0.)
    ULONG streamingTerminal = 0, bridge = 0;
    FindStreamingTerminal(this, &streamingTerminal);
    if (!NT_SUCCESS(m_TopologyPrivate->GetConnectionPin(streamingTerminal, &bridge))) {
        DbgPrint(TOLVAN_REFUSED
                 "a %s endpoint's filter has no pin on the topology filter to "
                 "connect to (element %lu)\n",
                 m_Capture ? "recording" : "playback", streamingTerminal);
        return STATUS_UNSUCCESSFUL;
    }
    // The endpoint's index among the device's endpoints names its wave miniport.
    IAudioHal* hal = QueryFace<IAudioHal>(Adapter, IID_IAudioHal);
    if (!hal)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // An engine the adapter does not list has no index: the loop then ends with
    // STATUS_UNSUCCESSFUL still set, and no port is made.
    ULONG index = 0;
    const ULONG count = hal->GetEndpointCount();
    for (; index < count; ++index) {
        IStreamEngine* endpoint = nullptr;
        if (!NT_SUCCESS(hal->GetEndpoint(index, &endpoint)))
            break;
        if (endpoint == static_cast<IStreamEngine*>(this)) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    hal->Release();
    if (!NT_SUCCESS(status))
        return status;

    PPORT port = nullptr;
    PUNKNOWN miniport = nullptr;
    IMiniportPrivate* wavePrivate = nullptr;
    // From here each step runs only if the ones before it succeeded, and a failure falls through
    // to the releases at the end. The port is initialised with its miniport before it is
    // registered under the miniport's name.
    status = PcNewPort(&port, m_PortClassId);
    if (NT_SUCCESS(status))
        status = m_MiniportFactory(&miniport, m_PortClassId, nullptr, NonPagedPool, index);
    if (NT_SUCCESS(status))
        status = port->Init(DeviceObject, Irp, miniport, Adapter, nullptr);
    if (NT_SUCCESS(status)) {
        wavePrivate = QueryFace<IMiniportPrivate>(miniport, IID_IMiniportPrivate);
        if (!wavePrivate)
            status = STATUS_UNSUCCESSFUL;
    }
    PWSTR name = nullptr;
    ULONG pin = 0;
    if (NT_SUCCESS(status))
        status = wavePrivate->GetSubdeviceName(&name);
    if (NT_SUCCESS(status)) {
        ULONG element = 0;
        // The wave miniport names an element, and the topology miniport turns that element into
        // the pin to connect to.
        wavePrivate->GetConnectionPin(0, &element);
        status = m_TopologyPrivate->GetConnectionPin(element, &pin);
    }
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(DeviceObject, name, port);
    if (NT_SUCCESS(status)) {
        PVOID unknown = nullptr;
        status = port->QueryInterface(IID_IUnknown, &unknown);
        if (NT_SUCCESS(status)) {
            *WavePort = static_cast<PUNKNOWN>(unknown);
            // Stored only after the registration has succeeded, because the pin and m_WavePort are
            // later used as a pair to make and undo the connection.
            m_TopologyPin = pin;
        }
    }
    // The local references go on success as well as on failure; a registered port is then held
    // through `*WavePort`.
    if (wavePrivate)
        wavePrivate->Release();
    if (miniport)
        miniport->Release();
    if (port)
        port->Release();
    return status;
}

NTSTATUS CStreamEngine::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject) {
    if (!m_WavePort)
        return STATUS_SUCCESS;
    // The connection is undone through the port on its source side. Both interfaces are fetched
    // before anything is undone, so a missing one leaves the registration whole.
    auto* connections = QueryFace<IUnregisterPhysicalConnection>(
        m_Capture ? m_TopologyPort : m_WavePort, IID_IUnregisterPhysicalConnection);
    auto* subdevice = QueryFace<IUnregisterSubdevice>(m_WavePort, IID_IUnregisterSubdevice);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (connections && subdevice) {
        // The connection goes before the filter it refers to. Its result is not used; the
        // subdevice's status alone decides whether m_WavePort is given up.
        if (m_Capture)
            connections->UnregisterPhysicalConnection(DeviceObject, m_TopologyPort, m_TopologyPin,
                                                      m_WavePort, kWaveBridgePin);
        else
            connections->UnregisterPhysicalConnection(DeviceObject, m_WavePort, kWaveBridgePin,
                                                      m_TopologyPort, m_TopologyPin);
        status = subdevice->UnregisterSubdevice(DeviceObject, m_WavePort);
    }
    if (connections)
        connections->Release();
    if (subdevice)
        subdevice->Release();
    // On failure the port is kept, so the engine still counts as registered and a later call can
    // try again.
    if (NT_SUCCESS(status)) {
        m_WavePort->Release();
        m_WavePort = nullptr;
    }
    return status;
}

// Matches in two ways. An extensible request must equal an entry byte for byte and is left
// unchanged; a plain one is matched by tag, channels, rate and sample size, and is then completed
// from the entry.
NTSTATUS CStreamEngine::FindFormat(PWAVEFORMATEX Format) {
    if (!m_FormatList || !Format)
        return STATUS_NO_MATCH;
    const bool extensible = Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    // An extensible request longer than a list entry cannot equal one.
    if (extensible && Format->cbSize > sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
        return STATUS_NO_MATCH;
    PointerListNode* position = m_FormatList->GetHeadPosition();
    PVOID payload = nullptr;
    while (m_FormatList->GetNext(&position, &payload)) {
        const auto* entry = static_cast<const WAVEFORMATEXTENSIBLE*>(payload);
        if (extensible) {
            // The size compared is 18 bytes plus cbSize, at most 18 + 22 = 40, the whole entry.
            // cbSize lies within those bytes, so a request with a shorter extension does not match
            // a full entry.
            if (RtlEqualMemory(entry, Format, sizeof(WAVEFORMATEX) + Format->cbSize))
                return STATUS_SUCCESS;
            continue;
        }
        const USHORT tag = USHORT(entry->SubFormat.Data1 & 0xFFFF);
        if (entry->Format.nChannels == Format->nChannels &&
            entry->Format.nSamplesPerSec == Format->nSamplesPerSec &&
            entry->Format.wBitsPerSample == Format->wBitsPerSample && tag == Format->wFormatTag) {
            // The first 16 bytes run from the tag to wBitsPerSample, so the caller also receives
            // the entry's byte rate and block size. The copied tag is then replaced by the plain
            // one, since no extension follows.
            RtlCopyMemory(Format, &entry->Format, 16);
            Format->wFormatTag = tag;
            Format->cbSize = 0;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

NTSTATUS CStreamEngine::RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                                         PVOID* Registration) {
    return RegisterOnCallback(m_CallbackObject, Callback, Context, Registration);
}

NTSTATUS CStreamEngine::UnregisterCallback(PVOID Registration) {
    // Null is accepted, so a caller that holds no registration can call this too.
    if (Registration)
        ExUnregisterCallback(Registration);
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::PowerChangeNotify(ULONG) {
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Elements and processing.

NTSTATUS CStreamEngine::AddProcessingObject(ISoftwareProcessing* Object) {
    // The list takes a reference of its own, and its order is the order in which ProcessChunk runs
    // the objects.
    return AppendReferenced(m_ProcessingList, Object);
}

NTSTATUS CStreamEngine::AddElement(ITopologyElement* Element) {
    if (!Element)
        return STATUS_INVALID_PARAMETER;
    if (!m_ElementList)
        return STATUS_UNSUCCESSFUL;
    const ULONG id = Element->GetId();
    PointerListNode* position = m_ElementList->GetHeadPosition();
    PVOID payload = nullptr;
    // An element already listed under the same id counts as added, so a path that reaches it twice
    // neither lists it twice nor processes the audio twice.
    while (m_ElementList->GetNext(&position, &payload))
        if (static_cast<ITopologyElement*>(payload)->GetId() == id)
            return STATUS_SUCCESS;
    const NTSTATUS status = AppendReferenced(m_ElementList, Element);
    if (!NT_SUCCESS(status))
        return status;
    // An element that also processes audio goes into both lists, each with its own reference; the
    // one from the query is dropped here.
    if (auto* processing = QueryFace<ISoftwareProcessing>(Element, IID_ISoftwareProcessing)) {
        const NTSTATUS added = AddProcessingObject(processing);
        processing->Release();
        return added;
    }
    return STATUS_SUCCESS;
}

// Does nothing while the processing list is empty, so it belongs after the last AddElement. A
// repeated call keeps the buffers it finds and fills in only missing ones; the destructor frees
// them. ProcessChunk does not check the single channel buffers, so success here is a precondition
// for processing PCM. The memory is nonpaged because processing can run at DISPATCH_LEVEL.
NTSTATUS CStreamEngine::AllocateProcessingBuffers() {
    if (!m_ProcessingList || m_ProcessingList->IsEmpty())
        return STATUS_SUCCESS;
    if (!m_WorkBuffer)
        m_WorkBuffer = static_cast<float*>(
            ExAllocatePoolWithTag(NonPagedPool, kWorkBufferBytes, STREAM_ENGINE_TAG));
    if (!m_ChannelBuffers) {
        const SIZE_T bytes = kProcessingMaxChannels * sizeof(float*);
        m_ChannelBuffers =
            static_cast<float**>(ExAllocatePoolZero(NonPagedPool, bytes, STREAM_ENGINE_TAG));
    }
    if (!m_ChannelBuffers)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG have = 0;
    for (ULONG c = 0; c < kProcessingMaxChannels; ++c) {
        if (!m_ChannelBuffers[c])
            m_ChannelBuffers[c] = static_cast<float*>(
                ExAllocatePoolWithTag(NonPagedPool, kChannelBufferBytes, STREAM_ENGINE_TAG));
        if (m_ChannelBuffers[c])
            ++have;
    }
    return have == kProcessingMaxChannels && m_WorkBuffer ? STATUS_SUCCESS
                                                          : STATUS_INSUFFICIENT_RESOURCES;
}

// Processes whole frames in place. Calls on one engine must not overlap, because they share the
// work and channel buffers. If an object fails, the chunks before it stay processed and the rest
// of the buffer is left alone.
NTSTATUS CStreamEngine::ProcessBuffer(PVOID Buffer, ULONG Bytes) {
    // A local copy, so that the checks and all chunks of this call see the same format.
    const WAVEFORMATEXTENSIBLE format = m_CurrentWaveFormat;
    const ULONG block = format.Format.nBlockAlign;
    if (block == 0 || Bytes % block != 0) {
        DbgPrint("0 != lBufSize(%d) Div m_CurrentWaveFormat.Format.nBlockAlign(%d) \n", Bytes,
                 block);
        return STATUS_UNSUCCESSFUL;
    }
    if (!m_ProcessingList || m_ProcessingList->IsEmpty())
        return STATUS_SUCCESS;
    const bool pcm = SampleTypeOf(&format) == WAVE_FORMAT_PCM;
    if (pcm) {
        // The work and channel buffers hold eight channels of 16-, 24- or 32-bit samples; a
        // format outside that (or one whose block does not match its channels) is not touched.
        const ULONG width = format.Format.wBitsPerSample / 8;
        // The block check also catches sizes that are not whole bytes: 20 bits give a width of 2,
        // and stereo with 6-byte blocks fails because 2 * 2 is not 6.
        if (format.Format.nChannels == 0 || format.Format.nChannels > kProcessingMaxChannels ||
            (width != 2 && width != 3 && width != 4) ||
            block != ULONG(format.Format.nChannels) * width)
            return STATUS_NOT_SUPPORTED;
        if (!m_WorkBuffer || !m_ChannelBuffers)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    ScopedFloatMode mode;
    auto* data = static_cast<PUCHAR>(Buffer);
    ULONG frames = Bytes / block;
    NTSTATUS status = STATUS_SUCCESS;
    // With 4-byte blocks, 4800 bytes are 1200 frames and go through as chunks of 512, 512 and 176.
    while (frames > 0 && NT_SUCCESS(status)) {
        const ULONG chunk = frames < kProcessingChunkFrames ? frames : kProcessingChunkFrames;
        status = ProcessChunk(format, data, chunk);
        data += SIZE_T(chunk) * block;
        frames -= chunk;
    }
    return status;
}

// Relies on ProcessBuffer's checks: at most 512 frames, and for PCM at most eight channels, so
// that frames * channels fits the 4096 floats of the work buffer.
NTSTATUS CStreamEngine::ProcessChunk(const WAVEFORMATEXTENSIBLE& format, PUCHAR data,
                                     ULONG frames) {
    const bool pcm = SampleTypeOf(&format) == WAVE_FORMAT_PCM;
    const ULONG channels = format.Format.nChannels;
    const ULONG width = format.Format.wBitsPerSample / 8;
    float* channelData[kProcessingMaxChannels] = {};
    if (pcm) {
        ToFloat(data, width, frames * channels, m_WorkBuffer);
        // Splits the interleaved samples into one buffer per channel. The pointers are set anew
        // for each chunk, so a swap made by an object does not carry over into the next one.
        for (ULONG c = 0; c < channels; ++c) {
            float* out = m_ChannelBuffers[c];
            const float* in = m_WorkBuffer + c;
            for (ULONG f = 0; f < frames; ++f, in += channels)
                out[f] = *in;
            channelData[c] = out;
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    PointerListNode* position = m_ProcessingList->GetHeadPosition();
    PVOID payload = nullptr;
    while (NT_SUCCESS(status) && m_ProcessingList->GetNext(&position, &payload))
        status = static_cast<ISoftwareProcessing*>(payload)->Process(
            &format, pcm ? static_cast<PVOID>(channelData) : data, frames);
    // After a failure the PCM chunk keeps its original samples, as the objects worked on copies.
    // Other sample types were handled directly in `data` and need no conversion back.
    if (!NT_SUCCESS(status) || !pcm)
        return status;
    // The objects may have changed the order of the channel pointers (a channel swap).
    for (ULONG c = 0; c < channels; ++c) {
        // Reads through channelData, not m_ChannelBuffers, which is what makes a swap of pointers
        // reach the output.
        const float* in = channelData[c];
        float* out = m_WorkBuffer + c;
        for (ULONG f = 0; f < frames; ++f, out += channels)
            *out = in[f];
    }
    FromFloat(m_WorkBuffer, width, frames * channels, data);
    return status;
}
