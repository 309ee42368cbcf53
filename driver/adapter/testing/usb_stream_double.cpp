/*
 * Gives the driver endpoints that work without USB streaming. InstallEndpointClassDoubles puts the
 * factories into the endpoint class table, from which the adapter start-up takes the wave miniport
 * factory for each endpoint. A miniport is made knowing just its endpoint's index; its Init finds
 * the endpoint through the adapter's IAudioHal, and the filter, connection pin and name it reports
 * depend on that. The streams, for their part, copy the formats they are given into the engine's
 * lists.
 */
#include "driver/adapter/testing/usb_stream_double.h"

#include <string>

#include "driver/adapter/functions/endpoint_classes.h"
#include "driver/device/audio_hal.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/miniport_private_interface.h"
#include "driver/device/nodes/node_interfaces.h"
#include "platform/ks/ksmedia.h"

namespace {

constexpr ULONG kTag = 0x62756F44;  // "Doub"

// The descriptors below point at one another and are handed out by address, so they live at
// namespace scope and outlast the miniports that share them.
KSDATARANGE g_streamRange = plat::KsAudioRange(KSDATAFORMAT_SUBTYPE_PCM);
KSDATARANGE g_bridgeRange = plat::KsAudioRange(KSDATAFORMAT_SUBTYPE_ANALOG);
PKSDATARANGE g_streamRanges[] = {&g_streamRange};
PKSDATARANGE g_bridgeRanges[] = {&g_bridgeRange};

// The count of data ranges is fixed at 1, so ranges must point to at least one entry. Both
// instance limits of 1 allow a single open stream on the pin.
PCPIN_DESCRIPTOR Pin(PKSDATARANGE* ranges, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication,
                     const GUID* category) {
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = 1;
    pin.MaxFilterInstanceCount = 1;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = category;
    return pin;
}

// Pin 0 faces the application, pin 1 (the bridge) the topology filter.
PCPIN_DESCRIPTOR g_renderPins[] = {
    Pin(g_streamRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    Pin(g_bridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER)};
PCPIN_DESCRIPTOR g_capturePins[] = {
    Pin(g_streamRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    Pin(g_bridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_MICROPHONE)};
const GUID g_renderCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
const GUID g_captureCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};

// The array sizes are lost in the pointers, so both arrays must have the two entries promised
// here. PinSize is the step from one pin to the next.
PCFILTER_DESCRIPTOR Filter(PCPIN_DESCRIPTOR* pins, const GUID* categories) {
    PCFILTER_DESCRIPTOR d{};
    d.PinSize = sizeof(PCPIN_DESCRIPTOR);
    d.PinCount = 2;
    d.Pins = pins;
    d.CategoryCount = 2;
    d.Categories = categories;
    return d;
}
PCFILTER_DESCRIPTOR g_renderFilter = Filter(g_renderPins, g_renderCategories);
PCFILTER_DESCRIPTOR g_captureFilter = Filter(g_capturePins, g_captureCategories);

class CTestDoubleWaveMiniport : public CWaveMiniportDoubleBase {
public:
    explicit CTestDoubleWaveMiniport(ULONG index) : index_(index) {}
    // Gives back the reference Init took; endpoint_ is null if Init never ran or did not find the
    // endpoint.
    ~CTestDoubleWaveMiniport() override {
        if (endpoint_)
            endpoint_->Release();
    }
    // Before Init capture_ is still false, so a capture endpoint would be described as a render
    // filter.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* d) override {
        *d = capture_ ? &g_captureFilter : &g_renderFilter;
        return STATUS_SUCCESS;
    }
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVECYCLIC) override {
        PVOID face = nullptr;
        NTSTATUS status = adapter->QueryInterface(IID_IAudioHal, &face);
        if (!NT_SUCCESS(status))
            return status;
        auto* hal = static_cast<IAudioHal*>(face);
        status = hal->GetEndpoint(index_, &endpoint_);
        if (NT_SUCCESS(status)) {
            endpoint_->AddRef();
            capture_ = endpoint_->IsCapture() != 0;
            // Zeroed so that name_ gets a terminated string even if GetName fails without writing.
            // Such a failure is returned, while the endpoint stays held until the destructor.
            WCHAR name[kEndpointNameBuffer] = {};
            status = endpoint_->GetName(name);
            name_ = name;
        } else {
            // Cleared because no reference was taken, so the destructor must have nothing to
            // release.
            endpoint_ = nullptr;
        }
        hal->Release();
        return status;
    }
    // The element of the endpoint's path that is its host-side streaming terminal.
    NTSTATUS GetConnectionPin(ULONG, PULONG element) override {
        // Without an endpoint the count is 0: the loop is skipped and *element stays as the caller
        // set it, as it also does when no element matches. The result is success either way.
        const ULONG count = endpoint_ ? endpoint_->GetElementCount() : 0;
        for (ULONG i = 0; i < count; ++i) {
            ITopologyElement* e = nullptr;
            // The host side is looked for among elements of type 1 on a capture path and of type 0
            // on a render path.
            if (!NT_SUCCESS(endpoint_->GetElement(i, &e)) || e->GetType() != (capture_ ? 1u : 0u))
                continue;
            PVOID face = nullptr;
            if (!NT_SUCCESS(e->QueryInterface(IID_ITerminal, &face)))
                continue;
            // Starts as a kind other than kKindStream, so a terminal that does not report its kind
            // is not taken for the streaming one.
            ULONG kind = kKindSpeaker;
            static_cast<ITerminal*>(face)->GetEndpointKind(&kind);
            static_cast<ITerminal*>(face)->Release();
            if (kind == kKindStream) {
                *element = e->GetId();
                break;
            }
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS GetSubdeviceName(PWSTR* name) override {
        // The caller gets a pointer into name_, not a copy: it is valid while the miniport lives
        // and must not be freed.
        if (!name)
            return STATUS_INVALID_PARAMETER;
        *name = name_.data();
        return STATUS_SUCCESS;
    }

private:
    ULONG index_;
    IStreamEngine* endpoint_ = nullptr;
    bool capture_ = false;
    std::u16string name_;
};

}  // namespace

NTSTATUS CWaveMiniportDoubleBase::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    // The casts choose one base, since the class inherits IUnknown by more than one path. A null
    // out falls through to CUnknown along with the other interface ids.
    if (out && (IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportWaveCyclic)))
        *out = static_cast<IMiniportWaveCyclic*>(this);
    else if (out && IsEqualGUID(id, IID_IMiniportPrivate))
        *out = static_cast<IMiniportPrivate*>(this);
    else
        return CUnknown::NonDelegatingQueryInterface(id, out);
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CTestDoubleUsbStream::AddFormat(const WAVEFORMATEXTENSIBLE* format,
                                         UCHAR alternateSetting) {
    if (!format)
        return STATUS_INVALID_PARAMETER;
    if (!m_FormatList)
        return STATUS_UNSUCCESSFUL;
    // A stereo format is copied into both lists, a six-channel one into the first alone. Each list
    // gets its own allocation, so the caller's format may be a temporary.
    for (CPointerList* list : {m_FormatList, m_SecondFormatList}) {
        if (list == m_SecondFormatList && format->Format.nChannels != 2)
            continue;
        auto* copy = static_cast<WAVEFORMATEXTENSIBLE*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(*format), STREAM_ENGINE_TAG));
        if (!copy)
            return STATUS_INSUFFICIENT_RESOURCES;
        *copy = *format;
        // The list did not take the copy, so it is still owned here and must be freed.
        if (!list->AddTail(copy)) {
            ExFreePoolWithTag(copy, STREAM_ENGINE_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Recorded once per accepted format, not per list: a stereo format makes two list entries but
    // adds one setting.
    alternateSettings_.push_back(alternateSetting);
    return STATUS_SUCCESS;
}

// The direction is not used here because the stream receives it in its Init. The caller owns the
// one reference added, and *stream is written on success alone.
NTSTATUS TestDoubleStreamFactory(ULONG capture, ULONG interfaceNumber, ULONG terminalNodeId,
                                 CEndpointStream** stream) {
    (void)capture;
    auto* s = new (NonPagedPool, kTag) CTestDoubleUsbStream(interfaceNumber, terminalNodeId);
    if (!s)
        return STATUS_INSUFFICIENT_RESOURCES;
    s->AddRef();
    *stream = s;
    return STATUS_SUCCESS;
}

NTSTATUS TestDoubleStreamFactory20(ULONG capture, ULONG interfaceNumber, ULONG terminalNodeId,
                                   ULONG clockNodeId, CEndpointStream** stream) {
    const NTSTATUS status =
        TestDoubleStreamFactory(capture, interfaceNumber, terminalNodeId, stream);
    // The downcast holds because the factory above makes exactly this type; after a failure
    // *stream is not set and must not be touched.
    if (NT_SUCCESS(status))
        static_cast<CTestDoubleUsbStream*>(*stream)->SetClockNodeId(clockNodeId);
    return status;
}

// The class id and outer unknown are ignored, so the miniport is never aggregated. It is returned
// with one reference and is not bound to its endpoint until Init.
NTSTATUS TestDoubleWaveMiniportFactory(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE pool,
                                       ULONG endpointIndex) {
    auto* wave = new (pool, kTag) CTestDoubleWaveMiniport(endpointIndex);
    if (!wave)
        return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = wave->GetNonDelegatingUnknown();
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

// Call this before the adapter starts: StartAdapterDevice refuses an endpoint with
// STATUS_NOT_IMPLEMENTED while CreateWaveMiniport is null. With false, a default-made table is set
// instead.
void InstallEndpointClassDoubles(bool install) {
    EndpointClasses classes;
    if (install) {
        classes.CreateStream10 = TestDoubleStreamFactory;
        classes.CreateStream20 = TestDoubleStreamFactory20;
        classes.CreateWaveMiniport = TestDoubleWaveMiniportFactory;
    }
    SetEndpointClasses(classes);
}
