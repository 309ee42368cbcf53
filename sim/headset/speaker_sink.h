// What a simulated speaker receives: every isochronous OUT packet, in order, with the bus time it
// arrived at and the stream settings it was played with, and the bytes back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/usb/usb_device.h"
#include "sim/headset/device_clock.h"
#include "sim/headset/stream_format.h"

namespace sim {

class SpeakerSink {
public:
    struct Packet {
        plat::BusTime time;
        uint8_t alternateSetting = 0;
        StreamFormat format;
        size_t offset = 0;  // into Data()
        size_t length = 0;
    };

    void Receive(plat::BusTime time, uint8_t alternateSetting, const StreamFormat& format,
                 std::span<const uint8_t> bytes);

    const std::vector<Packet>& Packets() const { return packets_; }
    const std::vector<uint8_t>& Data() const { return data_; }
    // Whole frames received since the first packet.
    uint64_t FramesReceived() const;
    // Frames received minus the frames the device's clock has played since the first packet
    // arrived (the speaker starts playing with it): positive when the host runs ahead.
    int64_t Backlog(const DeviceClock& clock, plat::BusTime now) const;
    void Clear();

private:
    std::vector<Packet> packets_;
    std::vector<uint8_t> data_;
};

}  // namespace sim
