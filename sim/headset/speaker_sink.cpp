#include "sim/headset/speaker_sink.h"

namespace sim {

void SpeakerSink::Receive(plat::BusTime time, uint8_t alternateSetting, const StreamFormat& format,
                          std::span<const uint8_t> bytes) {
    packets_.push_back({time, alternateSetting, format, data_.size(), bytes.size()});
    data_.insert(data_.end(), bytes.begin(), bytes.end());
}

uint64_t SpeakerSink::FramesReceived() const {
    uint64_t frames = 0;
    for (const Packet& p : packets_)
        if (p.format.BlockAlign() != 0)
            frames += p.length / p.format.BlockAlign();
    return frames;
}

int64_t SpeakerSink::Backlog(const DeviceClock& clock, plat::BusTime now) const {
    if (packets_.empty())
        return 0;
    const uint64_t start = packets_.front().time.Microframes();
    const uint64_t elapsed = now.Microframes() > start ? now.Microframes() - start : 0;
    const uint64_t played = clock.FramesIn(packets_.back().format.rate, elapsed);
    return int64_t(FramesReceived()) - int64_t(played);
}

void SpeakerSink::Clear() {
    packets_.clear();
    data_.clear();
}

}  // namespace sim
