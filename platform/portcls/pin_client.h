// The application side of a wave-cyclic pin: what the audio stack of the simulated machine plugs
// into an open pin so that the port's service moves an application's audio between it and the
// miniport's cyclic buffer.
#pragma once

#include "platform/portcls/portcls.h"

namespace plat {

struct IPinDataClient {
    // Render pins: write up to `bytes` of the application's audio to `buffer`; the bytes given.
    // Runs in the port's service, at up to DISPATCH_LEVEL: no waits, no allocation.
    virtual ULONG RenderData(BYTE* buffer, ULONG bytes) = 0;
    // Render pins: the device has played every byte the client has given so far and plays
    // silence from here on (a client that has said its last word knows its audio is out). Told at
    // each service for as long as it holds, before the service asks for more; same rules as
    // RenderData.
    virtual void AllPlayed() {}
    // Capture pins: `bytes` recorded bytes, in order.
    virtual void CaptureData(const BYTE* buffer, ULONG bytes) = 0;

protected:
    ~IPinDataClient() = default;
};

// Plugs a client into an open wave-cyclic pin (null unplugs it). STATUS_INVALID_PARAMETER for a
// file that is not such a pin.
NTSTATUS PcAttachPinClient(PFILE_OBJECT pinFile, IPinDataClient* client);
// Runs the pin's service at once, as a service-group notification would.
NTSTATUS PcServicePin(PFILE_OBJECT pinFile);
// The miniport's stream behind an open wave-cyclic pin, lent (null for any other file): for
// tools and benchmarks that look into the driver's side of a pin.
PMINIPORTWAVECYCLICSTREAM PcPinStream(PFILE_OBJECT pinFile);

}  // namespace plat
