/*
 * Holds an application's filter, pin and stream buffer, and keeps the machine's file generation to
 * tell live handles from ones the machine has already closed. OpenFilter must succeed before
 * OpenPin, and the pin requests go through Usable first.
 */
#include "sim/machine/app_pin.h"

namespace sim {

NTSTATUS AppPin::OpenFilter(const std::u16string& link) {
    // Must precede the generation update: Close compares the old generation, and a refreshed one
    // would make stale handles look live.
    Close();
    // Read before opening, so that a close by the machine during or after the open still shows as
    // a mismatch.
    generation_ = machine_.FileGeneration();
    PFILE_OBJECT filter = nullptr;
    const NTSTATUS status = machine_.OpenFilter(link, &filter);
    if (NT_SUCCESS(status))
        filter_ = filter;
    return status;
}

NTSTATUS AppPin::OpenPin(ULONG pinId, const void* format, ULONG formatSize, size_t bufferBytes) {
    if (!filter_ || pin_)
        return STATUS_INVALID_DEVICE_STATE;
    if (Gone())
        return STATUS_DEVICE_NOT_CONNECTED;
    PFILE_OBJECT pin = nullptr;
    NTSTATUS status = machine_.OpenPin(filter_, pinId, format, formatSize, &pin);
    if (!NT_SUCCESS(status))
        return status;
    auto stream = std::make_unique<AppStream>(bufferBytes);
    status = machine_.AttachStream(pin, stream.get());
    if (!NT_SUCCESS(status)) {
        machine_.Close(pin);
        return status;
    }
    // Members are set only once the attach succeeded, so the failure paths leave the filter usable
    // for another try.
    pin_ = pin;
    stream_ = std::move(stream);
    return status;
}

void AppPin::Close() {
    // Files the machine closed are not touched again: their memory may hold another file now.
    if (!Gone()) {
        if (pin_) {
            // The machine holds a plain pointer to the stream, so it is detached before
            // stream_.reset() frees it.
            machine_.AttachStream(pin_, nullptr);
            machine_.Close(pin_);
        }
        if (filter_)
            machine_.Close(filter_);
    }
    pin_ = nullptr;
    filter_ = nullptr;
    stream_.reset();
}

NTSTATUS AppPin::Usable() const {
    if (!pin_)
        return STATUS_INVALID_DEVICE_STATE;
    return Gone() ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;
}

NTSTATUS AppPin::SetState(KSSTATE state) {
    const NTSTATUS usable = Usable();
    return NT_SUCCESS(usable) ? machine_.SetPinState(pin_, state) : usable;
}

NTSTATUS AppPin::Run() {
    // A failure leaves the pin in the last state reached; nothing is rolled back.
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        const NTSTATUS status = SetState(state);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS AppPin::Position(KSAUDIO_POSITION* position) {
    const NTSTATUS usable = Usable();
    return NT_SUCCESS(usable) ? machine_.GetPinPosition(pin_, position) : usable;
}

}  // namespace sim
