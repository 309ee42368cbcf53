#include "sim/headset/speaker_sink.h"

namespace sim {

void SpeakerSink::SetFifo(uint32_t fifoMs, uint32_t prefillMs) {
    fifoMs_ = fifoMs;
    prefillMs_ = prefillMs < fifoMs ? prefillMs : fifoMs;
}

void SpeakerSink::StopDac() {
    playing_ = false;
    clocked_ = 0;
    level_ = 0;
}

void SpeakerSink::PlayUntil(uint64_t microframe, uint32_t rate, const DeviceClock& clock) {
    if (!playing_)
        return;
    const uint64_t clocked = clock.FramesIn(rate, microframe - playStart_);
    const uint64_t wanted = clocked > clocked_ ? clocked - clocked_ : 0;
    clocked_ = clocked;
    if (wanted <= level_) {
        level_ -= wanted;
        dac_.playedFrames += wanted;
        return;
    }
    // The FIFO ran dry: the rest of the time went by in silence, and the DAC waits for its
    // prefill again.
    dac_.playedFrames += level_;
    ++dac_.underruns;
    dac_.silentFrames += wanted - level_;
    StopDac();
}

bool SpeakerSink::Receive(plat::BusTime time, uint8_t alternateSetting, const StreamFormat& format,
                          std::span<const uint8_t> bytes, const DeviceClock& clock,
                          size_t maxPacket) {
    const uint32_t block = format.BlockAlign();
    if (block == 0 || bytes.size() % block != 0 || (maxPacket != 0 && bytes.size() > maxPacket)) {
        ++dac_.badPackets;
        return false;
    }
    const uint64_t now = time.Microframes();
    if (!anyReceived_) {
        anyReceived_ = true;
        firstMicroframe_ = now;
    }
    if (format.rate != lastRate_ && lastRate_ != 0)
        StopDac();  // a new rate: the DAC starts over
    lastRate_ = format.rate;
    packets_.push_back({time, alternateSetting, format, data_.size(), bytes.size()});
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    const uint64_t frames = bytes.size() / block;
    framesReceived_ += frames;

    // The DAC took what its clock asked for up to this packet's frame; then the packet goes in.
    PlayUntil(now, format.rate, clock);
    const uint64_t fifo = uint64_t(format.rate) * fifoMs_ / 1000;
    const uint64_t prefill = uint64_t(format.rate) * prefillMs_ / 1000;
    level_ += frames;
    if (!playing_) {
        if (level_ >= prefill) {
            playing_ = true;
            playStart_ = now;
            clocked_ = 0;
        }
    } else if (level_ > fifo) {
        // No room: the oldest frames go, down to the prefill.
        ++dac_.overruns;
        dac_.droppedFrames += level_ - prefill;
        level_ = prefill;
    }
    return true;
}

int64_t SpeakerSink::Backlog(const DeviceClock& clock, plat::BusTime now) const {
    if (!anyReceived_)
        return 0;
    const uint64_t elapsed =
        now.Microframes() > firstMicroframe_ ? now.Microframes() - firstMicroframe_ : 0;
    const uint64_t played = clock.FramesIn(lastRate_, elapsed);
    return int64_t(framesReceived_) - int64_t(played);
}

void SpeakerSink::Clear() {
    packets_.clear();
    data_.clear();
}

}  // namespace sim
