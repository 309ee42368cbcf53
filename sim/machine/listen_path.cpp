#include "sim/machine/listen_path.h"

#include <cstring>

#include "platform/ks/ks_request.h"

namespace sim {

namespace {
constexpr WORD kMaxRecordingChannels = 8;
}

void ListenPath::Tap::CaptureData(const BYTE* buffer, ULONG bytes) {
    // Runs in the capture pin's service: a fixed scratch block, no allocation. Blocks come in
    // whole frames; a stray tail is not played.
    const size_t frameBytes = size_t(channels_) * 2;
    uint8_t stereo[256 * 4];
    size_t filled = 0;
    for (size_t at = 0; at + frameBytes <= bytes; at += frameBytes) {
        const BYTE* frame = buffer + at;
        // The first channel on the left; the second, or the first again, on the right.
        const BYTE* right = channels_ > 1 ? frame + 2 : frame;
        stereo[filled++] = frame[0];
        stereo[filled++] = frame[1];
        stereo[filled++] = right[0];
        stereo[filled++] = right[1];
        if (filled == sizeof(stereo)) {
            queue_.Write(stereo, filled);
            filled = 0;
        }
    }
    if (filled)
        queue_.Write(stereo, filled);
}

ListenPath::ListenPath(Machine& machine) : machine_(machine) {}

ListenPath::~ListenPath() {
    Stop();
}

NTSTATUS ListenPath::SetState(uint64_t pin, KSSTATE state) {
    const std::vector<uint8_t> request = plat::KsPropertyRequest(
        KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    ULONG returned = 0;
    return Files().DeviceIoControl(pin, IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()),
                                   &state, sizeof(state), &returned);
}

NTSTATUS ListenPath::Run(uint64_t pin) {
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        const NTSTATUS status = SetState(pin, state);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ListenPath::PinFlows(uint64_t filter, ULONG pin, KSPIN_DATAFLOW expected) {
    const std::vector<uint8_t> request = plat::KsPinPropertyRequest(
        KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, pin);
    KSPIN_DATAFLOW flow{};
    ULONG returned = 0;
    const NTSTATUS status =
        Files().DeviceIoControl(filter, IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()),
                                &flow, sizeof(flow), &returned);
    if (!NT_SUCCESS(status))
        return status;
    return flow == expected ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS ListenPath::Start(const std::u16string& recordingLink,
                           const std::u16string& playbackLink) {
    Stop();
    NTSTATUS status = Files().CreateFile(recordingLink, &recordingFilter_);
    if (NT_SUCCESS(status))
        status = Files().CreateFile(playbackLink, &playbackFilter_);
    // A recording filter's pin hands data out of the filter, a playback filter's takes it in: a
    // listen from a playback endpoint, or to a recording one, is refused.
    if (NT_SUCCESS(status))
        status = PinFlows(recordingFilter_, kRecordingPin, KSPIN_DATAFLOW_OUT);
    if (NT_SUCCESS(status))
        status = PinFlows(playbackFilter_, kPlaybackPin, KSPIN_DATAFLOW_IN);
    // The recording in the endpoint's own layout: the fewest channels it takes, at the rate the
    // playback pin takes too.
    if (NT_SUCCESS(status)) {
        status = STATUS_NO_MATCH;
        for (DWORD rate : {48000u, 44100u}) {
            for (WORD channels = 1; channels <= kMaxRecordingChannels && recordingPin_ == 0;
                 ++channels) {
                const KSDATAFORMAT_WAVEFORMATEX format = plat::KsPcmFormat(channels, rate, 16);
                if (NT_SUCCESS(Files().OpenPin(recordingFilter_, kRecordingPin, &format,
                                               sizeof(format), &recordingPin_))) {
                    channels_ = channels;
                    rate_ = rate;
                }
            }
            if (recordingPin_ == 0)
                continue;
            const KSDATAFORMAT_WAVEFORMATEX stereo = plat::KsPcmFormat(2, rate, 16);
            status = Files().OpenPin(playbackFilter_, kPlaybackPin, &stereo, sizeof(stereo),
                                     &playbackPin_);
            if (NT_SUCCESS(status))
                break;
            Files().CloseHandle(recordingPin_);
            recordingPin_ = 0;
        }
    }
    if (NT_SUCCESS(status)) {
        queue_ = std::make_unique<AppStream>(size_t(rate_) * 4 * kBufferMs / 1000);
        tap_ = std::make_unique<Tap>(*queue_, channels_);
        status = Files().AttachPinClient(playbackPin_, queue_.get());
    }
    if (NT_SUCCESS(status))
        status = Files().AttachPinClient(recordingPin_, tap_.get());
    // Playback first, so that the first recorded block already has somewhere to go.
    if (NT_SUCCESS(status))
        status = Run(playbackPin_);
    if (NT_SUCCESS(status))
        status = Run(recordingPin_);
    if (!NT_SUCCESS(status)) {
        Stop();
        return status;
    }
    recordingLink_ = recordingLink;
    return STATUS_SUCCESS;
}

void ListenPath::Stop() {
    for (uint64_t* pin : {&recordingPin_, &playbackPin_}) {
        if (*pin == 0)
            continue;
        SetState(*pin, KSSTATE_STOP);
        Files().AttachPinClient(*pin, nullptr);
        Files().CloseHandle(*pin);
        *pin = 0;
    }
    for (uint64_t* filter : {&recordingFilter_, &playbackFilter_}) {
        if (*filter)
            Files().CloseHandle(*filter);
        *filter = 0;
    }
    tap_.reset();
    queue_.reset();
    recordingLink_.clear();
    channels_ = 0;
    rate_ = 0;
}

}  // namespace sim
