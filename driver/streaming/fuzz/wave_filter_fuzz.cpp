// Fuzz target: what applications hand a wave filter when they create a pin. The input is either
// a data format (the pin's format, checked before any stream could see it) or a client's data
// range (the port asks the miniport to propose a format from it), with the pin and the output
// length from its first bytes. Whatever the bytes, the miniport answers with a status, reads
// nothing outside the request and writes nothing past the output length. A stream it makes
// (playback pin 0, or the S/PDIF pass-through pin 2, with a format it takes) is driven through the
// states and a format change in an order the input picks, then closed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/device/audio_hal.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/pin_node.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/testing/stream_test_support.h"
#include "driver/streaming/usb_stream.h"

namespace {

constexpr ULONG kFuzzTag = 0x7A7A7546;  // "Fuzz"

void Check(bool condition) {
    if (!condition)
        std::abort();
}

class Model : public CAudioHal {
public:
    explicit Model(IStreamEngine* endpoint) : CAudioHal(nullptr), endpoint_(endpoint) {}
    NTSTATUS CreateTopology() override { return AddEndpoint(endpoint_); }

private:
    IStreamEngine* endpoint_;
};

// One S/PDIF playback endpoint (PCM and a non-PCM format, so all three pins exist) and one
// recording endpoint, each with its miniport; made once and kept for the whole run.
struct Machine {
    CKernelLibWaveCyclic* miniports[2] = {};

    Machine() {
        using stest::PcmFormat;
        const WAVEFORMATEXTENSIBLE formats[2][3] = {
            {PcmFormat(2, 48000, 16), PcmFormat(2, 44100, 24),
             PcmFormat(2, 48000, 16, 16, KSDATAFORMAT_SUBTYPE_IEC61937_AC3)},
            {PcmFormat(1, 48000, 16), PcmFormat(2, 16000, 16), PcmFormat(2, 96000, 32)}};
        const ULONG kinds[2] = {kKindSpdif, kKindMicrophone};
        auto* port = new (NonPagedPool, kFuzzTag) stest::CTestDoublePortWaveCyclic;
        port->AddRef();
        for (ULONG e = 0; e < 2; ++e) {
            const bool capture = e == 1;
            auto* stream = new (NonPagedPool, USB_STREAM_TAG) CUSBStream(nullptr, 1, 1);
            stream->AddRef();
            Check(NT_SUCCESS(stream->Init(capture, nullptr)));
            for (const WAVEFORMATEXTENSIBLE& f : formats[e])
                Check(NT_SUCCESS(stream->AddFormat(&f, 1)));
            const ULONG streamKind = kKindStream;
            auto* streaming = new (NonPagedPool, kFuzzTag)
                CPinNode(1, capture ? kNodeOutputTerminal : kNodeInputTerminal);
            auto* physical = new (NonPagedPool, kFuzzTag)
                CPinNode(2, capture ? kNodeInputTerminal : kNodeOutputTerminal);
            streaming->AddRef();
            physical->AddRef();
            if (capture) {
                physical->InitInput(1, &kinds[e], 0, nullptr, nullptr);
                streaming->InitOutput(2, 1, &streamKind, 0, nullptr, nullptr);
            } else {
                streaming->InitInput(1, &streamKind, 0, nullptr, nullptr);
                physical->InitOutput(1, 1, &kinds[e], 0, nullptr, nullptr);
            }
            stream->AddElement(streaming);
            stream->AddElement(physical);
            streaming->Release();
            physical->Release();
            auto* model = new (NonPagedPool, kFuzzTag) Model(stream);
            model->AddRef();
            Check(NT_SUCCESS(model->Init(nullptr, nullptr, nullptr, nullptr)));
            PUNKNOWN unknown = nullptr;
            Check(NT_SUCCESS(CKernelLibWaveCyclic::Create(&unknown, CLSID_PortWaveCyclic, nullptr,
                                                          NonPagedPool, 0)));
            PVOID face = nullptr;
            Check(NT_SUCCESS(unknown->QueryInterface(IID_IMiniportWaveCyclic, &face)));
            auto* wave = static_cast<IMiniportWaveCyclic*>(face);
            Check(NT_SUCCESS(wave->Init(static_cast<IAudioHal*>(model), nullptr, port)));
            miniports[e] = static_cast<CKernelLibWaveCyclic*>(wave);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Machine machine;
    if (size < 3)
        return 0;
    CKernelLibWaveCyclic* miniport = machine.miniports[data[0] & 1];
    const bool intersect = (data[0] & 2) != 0;
    const ULONG pin = data[1] % 3;
    const ULONG outputLength = ULONG(data[2]) * 2;
    data += 3;
    size -= 3;
    // The port copies the request into a buffer of its own whose size the header states.
    std::vector<uint8_t> request(std::max<size_t>(size, sizeof(KSDATAFORMAT)), 0);
    std::memcpy(request.data(), data, size);
    auto* header = reinterpret_cast<PKSDATAFORMAT>(request.data());
    header->FormatSize = ULONG(size);
    if (!intersect) {
        PWAVEFORMATEX wave = nullptr;
        const NTSTATUS status = miniport->ValidateFormat(header, &wave);
        if (NT_SUCCESS(status)) {
            const auto* at = reinterpret_cast<const uint8_t*>(wave);
            Check(at >= request.data() &&
                  at + sizeof(WAVEFORMATEX) + wave->cbSize <= request.data() + size);
        }
        PMINIPORTWAVECYCLICSTREAM stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        const NTSTATUS made =
            miniport->NewStream(&stream, nullptr, NonPagedPool, pin, miniport->IsCaptureEndpoint(),
                                header, &dma, &group);
        if (!NT_SUCCESS(made)) {
            Check(stream == nullptr && dma == nullptr && group == nullptr);
            return 0;
        }
        Check((pin == kWavePinStream || pin == kWavePinPassThrough) && stream && dma);
        // States in the order the first bytes give (acquire, pause, run, stop), a format change
        // with the same request between them.
        for (size_t i = 0; i < std::min<size_t>(size, 8); ++i) {
            if (data[i] & 4)
                stream->SetFormat(header);
            stream->SetState(KSSTATE(data[i] & 3));
            ULONG framing = 0;
            stream->SetNotificationFreq(data[i], &framing);
        }
        stream->SetState(KSSTATE_STOP);
        if (group)
            group->Release();
        dma->Release();
        stream->Release();
        Check(miniport->GetOpenStreamCount() == 0 && !miniport->IsStreamManagerOpen() &&
              !miniport->IsPassThroughStreamOpen());
        return 0;
    }
    PPCFILTER_DESCRIPTOR filter = nullptr;
    Check(NT_SUCCESS(miniport->GetDescription(&filter)));
    if (pin >= filter->PinCount || pin == kWavePinBridge)
        return 0;
    // The output sits at the end of a buffer, so a write past the length given is caught.
    std::vector<uint8_t> output(outputLength);
    ULONG written = 0;
    const NTSTATUS status = miniport->DataRangeIntersection(
        pin, header, filter->Pins[pin].KsPinDescriptor.DataRanges[0], outputLength,
        outputLength ? output.data() : nullptr, &written);
    if (NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW)
        Check(written <= outputLength);
    return 0;
}
