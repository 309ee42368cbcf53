// An application playing through a wave filter's render pin, with the machine's audio stack
// between them doing what Windows' does:
// - it opens the filter and asks the pin for a format by data intersection with a range that
//   holds exactly the application's format; when the driver proposes that very format the pin
//   is made in the driver's proposal, otherwise in the application's own format (the driver's
//   engine converts rates and layouts its endpoint lacks, and refuses what it cannot take);
// - it creates the pin, plugs the application's buffer into it and runs it through ACQUIRE and
//   PAUSE (where the port fills the cyclic buffer) to RUN;
// - from then on the wave-cyclic port's service, notified by the driver, writes the cyclic
//   buffer ahead of the position the pin stream reports and follows that position, taking the
//   application's audio out of its buffer; the application keeps its buffer topped up.
//
// The application marks the first audible frame of what it plays, so the moment that frame went
// into the driver is known and the latency to the DAC can be measured.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ks/ks_request.h"
#include "sim/machine/app_pin.h"
#include "sim/machine/machine.h"

namespace sim {

class RenderSession {
public:
    // The wave filters' playback pin, which streams through the driver's effects engine.
    static constexpr ULONG kPlaybackPin = 0;
    // How far ahead the application keeps its own buffer filled, and how often it tops it up.
    static constexpr ULONG kAppBufferMs = 100;
    static constexpr ULONG kAppWakeMs = 10;

    struct Negotiation {
        // The records are packed (byte-aligned) as on the wire; the flag comes last so that
        // neither lies at an odd address.
        NTSTATUS intersection = STATUS_UNSUCCESSFUL;    // the pin's data intersection
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE proposal{};   // the driver's answer, when it had one
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE pinFormat{};  // the format the pin was created in
        bool tookProposal = false;                      // the pin was made in the proposal
    };

    explicit RenderSession(Machine& machine);
    // Closes what is still open.
    ~RenderSession();
    RenderSession(const RenderSession&) = delete;
    RenderSession& operator=(const RenderSession&) = delete;

    // The S/PDIF filters' pass-through pin, which takes non-PCM formats past the engine.
    static constexpr ULONG kPassThroughPin = 2;

    // Opens the filter behind `link`, negotiates the format for `wanted` and creates the pin
    // (the playback pin unless another is named) with the application's buffer plugged in; the
    // pin is in STOP. The first failing status (the session stays closed).
    NTSTATUS Open(const std::u16string& link, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& wanted,
                  ULONG pinId = kPlaybackPin);
    // STOP → ACQUIRE → PAUSE → RUN, one state at a time.
    NTSTATUS Start();
    // RUN → STOP.
    NTSTATUS Stop();
    // Closes the pin and the filter. After a removal the machine has closed them already: the
    // session then only lets go of its buffer, and every request before that answers
    // STATUS_DEVICE_NOT_CONNECTED.
    void Close();
    bool IsOpen() const { return files_.IsOpen(); }
    // The pin, null when none is open or a removal closed it.
    PFILE_OBJECT Pin() const { return files_.Pin(); }

    // The application's side: hands bytes to its buffer, as many as fit; the bytes taken.
    size_t Write(const uint8_t* data, size_t bytes);
    AppStream* Stream() { return files_.Stream(); }
    const Negotiation& Negotiated() const { return negotiation_; }
    const WAVEFORMATEX& Format() const { return negotiation_.pinFormat.WaveFormatExt.Format; }
    // The pin's position (play and write offsets in stream bytes).
    NTSTATUS Position(KSAUDIO_POSITION* position);

    // Plays `programme` (bytes in the pin's format) from its start: starts the pin, keeps the
    // application's buffer topped up, waking every kAppWakeMs of kernel time (virtual time runs
    // on while it waits), until the pin has played the whole programme and `tailMs` more, then
    // stops. `firstAudible` is the byte offset of the programme's first audible frame, which is
    // marked. The first failing status; STATUS_DEVICE_NOT_CONNECTED when the pin stops moving
    // for a second (a headset gone).
    NTSTATUS Play(const std::vector<uint8_t>& programme, uint64_t firstAudible, ULONG tailMs);

private:
    AppPin files_;
    Negotiation negotiation_;
};

// The wave format a stream of samples is described by: PCM of 8, 16, 24 or 32 bits, or 32-bit
// IEEE float, in the extensible form with the usual speaker mask for the channel count.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE WaveFormatOf(WORD channels, DWORD rate, WORD bits,
                                               bool floating = false);
// "16-bit PCM, 48000 Hz, 2 channels". The records are packed and may lie at any address.
std::string DescribeFormat(const WAVEFORMATEX& format);
std::string DescribeFormat(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format);

}  // namespace sim
