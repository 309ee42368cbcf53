// A device on the bus, as the bus sees it: the contract between plat::UsbBus and whatever is
// plugged into its port (the simulated headsets under sim/headset implement it).
//
// A device answers what travels on the wire and nothing else: the bus hands it the setup packet of
// a control transfer (with the OUT data stage), isochronous packets at their frame times, and
// polls its interrupt endpoint. The answers are a pure function of the request and the device's
// state, so a test can drive a device without a bus, and the bus (which owns frame timing,
// queuing, cancellation and injected faults) needs no knowledge of what the device is for.
// A device is not thread-safe: its owner (the bus, or a test) makes one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/usb/descriptors.h"

namespace plat {

// Time on the bus: the 1 ms frame number and the 125 us microframe within it (0 at full speed).
struct BusTime {
    ULONG frame = 0;
    UCHAR microframe = 0;

    // Microframes since frame 0.
    uint64_t Microframes() const { return uint64_t(frame) * 8 + microframe; }
};

// Outcome of a control transfer: a STALL handshake, or success with the IN data stage (at most
// wLength bytes; shorter data is a short transfer).
struct ControlResult {
    bool stalled = false;
    std::vector<uint8_t> data;

    static ControlResult Stall() { return {true, {}}; }
    static ControlResult Ack() { return {false, {}}; }
    // The answer cut to the host's wLength.
    static ControlResult In(std::vector<uint8_t> bytes, USHORT wLength) {
        if (bytes.size() > wLength)
            bytes.resize(wLength);
        return {false, std::move(bytes)};
    }
};

enum class Handshake { Ack, Nak, Stall };

struct InterruptResult {
    Handshake handshake = Handshake::Nak;
    std::vector<uint8_t> data;  // with Ack
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    // A control transfer on endpoint 0. outData is the OUT data stage (empty for IN requests).
    virtual ControlResult Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                  std::span<const uint8_t> outData) = 0;

    // One isochronous OUT packet. False when the endpoint is not active (no alternate setting with
    // it selected): the packet is lost.
    virtual bool IsoOut(UCHAR endpointAddress, BusTime time, std::span<const uint8_t> data) = 0;
    // An isochronous OUT packet of `bytes` that never reached the device: the host scheduled it
    // too late for its frame, or it was lost on the wire. A real device cannot know of it; a
    // simulated one may note it, so that its recording shows where it is not whole.
    virtual void IsoOutMissed(UCHAR endpointAddress, BusTime time, size_t bytes) {
        (void)endpointAddress;
        (void)time;
        (void)bytes;
    }

    // One isochronous IN packet of at most maxBytes. False when the endpoint is not active.
    virtual bool IsoIn(UCHAR endpointAddress, BusTime time, size_t maxBytes,
                       std::vector<uint8_t>& data) = 0;

    // A poll of an interrupt IN endpoint: data, NAK when there is nothing to say, or STALL.
    virtual InterruptResult InterruptIn(UCHAR endpointAddress, size_t maxBytes) = 0;

    // Bus reset (also what a port reset or re-enumeration does): back to the default state,
    // unconfigured, at the speed the port negotiated.
    virtual void BusReset(bool highSpeed) = 0;

    // Whether the device can run at high speed (the port then negotiates it).
    virtual bool IsHighSpeedCapable() const = 0;
};

}  // namespace plat
