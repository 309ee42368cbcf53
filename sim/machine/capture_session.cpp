#include "sim/machine/capture_session.h"

#include "platform/kernel/clock.h"
#include "platform/kernel/thread.h"

namespace sim {

CaptureSession::CaptureSession(Machine& machine) : machine_(machine) {}

CaptureSession::~CaptureSession() {
    Close();
}

NTSTATUS CaptureSession::Open(const std::u16string& link, const std::vector<Choice>& formats) {
    Close();
    NTSTATUS status = machine_.OpenFilter(link, &filter_);
    if (!NT_SUCCESS(status)) {
        filter_ = nullptr;
        return status;
    }
    status = STATUS_NO_MATCH;
    for (const Choice& choice : formats) {
        const KSDATAFORMAT_WAVEFORMATEX format =
            plat::KsPcmFormat(choice.channels, choice.rate, 16);
        PFILE_OBJECT pin = nullptr;
        status = machine_.OpenPin(filter_, kRecordingPin, &format, sizeof(format), &pin);
        if (!NT_SUCCESS(status))
            continue;
        pin_ = pin;
        format_ = format;
        capacity_ = size_t(format.WaveFormatEx.nAvgBytesPerSec) * kAppBufferMs / 1000;
        app_ = std::make_unique<AppStream>(capacity_);
        status = machine_.AttachStream(pin_, app_.get());
        if (!NT_SUCCESS(status))
            Close();
        return status;
    }
    Close();
    return status;
}

NTSTATUS CaptureSession::SetState(KSSTATE state) {
    return machine_.SetPinState(pin_, state);
}

NTSTATUS CaptureSession::Record(ULONG ms, std::vector<uint8_t>* recorded) {
    if (!pin_ || !recorded)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_SUCCESS;
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        status = SetState(state);
        if (!NT_SUCCESS(status))
            return status;
    }
    LARGE_INTEGER wake;
    wake.QuadPart = -LONGLONG(kAppWakeMs * plat::kTicksPerMs);
    std::vector<uint8_t> chunk(capacity_);
    const ULONGLONG end = KeQueryInterruptTime() + ULONGLONG(ms) * plat::kTicksPerMs;
    while (KeQueryInterruptTime() < end) {
        KeDelayExecutionThread(KernelMode, FALSE, &wake);
        const size_t got = app_->Read(chunk.data(), chunk.size());
        recorded->insert(recorded->end(), chunk.begin(), chunk.begin() + got);
    }
    status = SetState(KSSTATE_STOP);
    const size_t got = app_->Read(chunk.data(), chunk.size());
    recorded->insert(recorded->end(), chunk.begin(), chunk.begin() + got);
    return status;
}

void CaptureSession::Close() {
    if (pin_) {
        machine_.AttachStream(pin_, nullptr);
        machine_.Close(pin_);
        pin_ = nullptr;
    }
    if (filter_) {
        machine_.Close(filter_);
        filter_ = nullptr;
    }
    app_.reset();
}

}  // namespace sim
