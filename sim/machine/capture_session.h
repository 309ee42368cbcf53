// An application recording through a wave filter's capture pin, with the machine's audio stack
// between them doing what Windows' does: it opens the filter, creates the recording pin in the
// first of the application's preferred formats the filter takes, plugs the application's buffer
// in and runs the pin; the wave-cyclic port's service, notified by the driver, copies what the
// pin stream wrote into the application's buffer, and the application empties it as it goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ks/ks_request.h"
#include "sim/machine/app_pin.h"
#include "sim/machine/machine.h"

namespace sim {

class CaptureSession {
public:
    // A recording filter's pin.
    static constexpr ULONG kRecordingPin = 0;
    // How often the application empties its buffer, and how much that buffer holds.
    static constexpr ULONG kAppWakeMs = 10;
    static constexpr ULONG kAppBufferMs = 500;

    explicit CaptureSession(Machine& machine);
    // Closes what is still open.
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Opens the filter behind `link` and creates the pin in the first of `formats` it takes
    // (16-bit PCM of these channels and rates, tried in order); the pin is in STOP. The last
    // failing status when none is taken (the session stays closed).
    struct Choice {
        WORD channels;
        DWORD rate;
    };
    NTSTATUS Open(const std::u16string& link, const std::vector<Choice>& formats);
    // STOP → ACQUIRE → PAUSE → RUN, records for `ms` of kernel time (the application waking every
    // kAppWakeMs and taking what arrived), then RUN → STOP. The bytes the application received
    // are appended to `recorded`; the first failing status.
    NTSTATUS Record(ULONG ms, std::vector<uint8_t>* recorded);
    // The same in steps, for an application that records while it does other things:
    // STOP → ACQUIRE → PAUSE → RUN; what arrived so far appended to `recorded`; RUN → STOP.
    NTSTATUS Start();
    NTSTATUS Take(std::vector<uint8_t>* recorded);
    NTSTATUS Stop();
    // Closes the pin and the filter. After a removal the machine has closed them already: the
    // session then only lets go of its buffer, and every request before that answers
    // STATUS_DEVICE_NOT_CONNECTED.
    void Close();
    bool IsOpen() const { return files_.IsOpen(); }
    const WAVEFORMATEX& Format() const { return format_.WaveFormatEx; }

private:
    AppPin files_;
    size_t capacity_ = 0;
    KSDATAFORMAT_WAVEFORMATEX format_{};
};

}  // namespace sim
