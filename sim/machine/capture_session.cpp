/*
 * Records from a wave filter's pin on behalf of an application. Open tries the formats in order
 * and sizes the application's buffer for each; Start runs the pin, Take drains that buffer into
 * the caller's vector and Stop halts the pin. Record chains these and blocks its thread for the
 * requested time.
 */
#include "sim/machine/capture_session.h"

#include "platform/kernel/clock.h"
#include "platform/kernel/thread.h"

namespace sim {

CaptureSession::CaptureSession(Machine& machine) : files_(machine) {}

CaptureSession::~CaptureSession() {
    Close();
}

NTSTATUS CaptureSession::Open(const std::u16string& link, const std::vector<Choice>& formats) {
    NTSTATUS status = files_.OpenFilter(link);
    if (!NT_SUCCESS(status))
        return status;
    // Answered when `formats` is empty; otherwise each attempt overwrites it.
    status = STATUS_NO_MATCH;
    for (const Choice& choice : formats) {
        const KSDATAFORMAT_WAVEFORMATEX format =
            plat::KsPcmFormat(choice.channels, choice.rate, 16);
        // Half a second of audio: stereo at 48000 Hz is 192000 bytes per second, so 96000 bytes.
        const size_t capacity = size_t(format.WaveFormatEx.nAvgBytesPerSec) * kAppBufferMs / 1000;
        status = files_.OpenPin(kRecordingPin, &format, sizeof(format), capacity);
        if (NT_SUCCESS(status)) {
            format_ = format;
            capacity_ = capacity;
            return status;
        }
    }
    Close();
    return status;
}

NTSTATUS CaptureSession::Start() {
    return files_.Run();
}

NTSTATUS CaptureSession::Take(std::vector<uint8_t>* recorded) {
    if (!IsOpen() || !recorded)
        return STATUS_INVALID_DEVICE_STATE;
    if (files_.Gone())
        return STATUS_DEVICE_NOT_CONNECTED;
    const size_t at = recorded->size();
    // Grows by a whole buffer so Read can write in place; the next resize trims to the count it
    // returned.
    recorded->resize(at + capacity_);
    recorded->resize(at + files_.Stream()->Read(recorded->data() + at, capacity_));
    return STATUS_SUCCESS;
}

NTSTATUS CaptureSession::Stop() {
    return files_.SetState(KSSTATE_STOP);
}

NTSTATUS CaptureSession::Record(ULONG ms, std::vector<uint8_t>* recorded) {
    if (!IsOpen() || !recorded)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = Start();
    if (!NT_SUCCESS(status))
        return status;
    LARGE_INTEGER wake;
    // A negative due time is relative to now.
    wake.QuadPart = -LONGLONG(kAppWakeMs * plat::kTicksPerMs);
    const ULONGLONG end = KeQueryInterruptTime() + ULONGLONG(ms) * plat::kTicksPerMs;
    while (KeQueryInterruptTime() < end) {
        KeDelayExecutionThread(KernelMode, FALSE, &wake);
        Take(recorded);
    }
    status = Stop();
    // Picks up what arrived between the last wake and the stop.
    Take(recorded);
    return status;
}

void CaptureSession::Close() {
    files_.Close();
}

}  // namespace sim
