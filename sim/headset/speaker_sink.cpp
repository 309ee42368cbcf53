/*
 * Keeps two things from each packet that arrives: a recording of its bytes, and a model of a DAC's
 * FIFO that is just a count of frames, level_. Receive drives both. It refuses malformed packets,
 * records the rest, lets the DAC's clock drain the FIFO up to the packet's microframe, and then
 * adds the packet's frames. Underruns and overruns therefore change the figures and leave the
 * recorded bytes alone. StopDac and Missed mark where the recording is not continuous, and
 * TakeRecording moves it out.
 */
#include "sim/headset/speaker_sink.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace sim {
namespace {

// One sample scaled by `gain` within its coding's range; `size` bytes, little-endian.
void ScaleSample(uint8_t* sample, uint8_t size, SpeakerSink::OutputStage::Coding coding,
                 double gain) {
    using Coding = SpeakerSink::OutputStage::Coding;
    // Floating-point samples are scaled without clipping, so a gain above 1 may take them past
    // full scale. Sizes other than 4 and 8 bytes stay as they are.
    if (coding == Coding::Float) {
        if (size == 4) {
            float v;
            std::memcpy(&v, sample, 4);
            v = float(v * gain);
            std::memcpy(sample, &v, 4);
        } else if (size == 8) {
            double v;
            std::memcpy(&v, sample, 8);
            v *= gain;
            std::memcpy(sample, &v, 8);
        }
        return;
    }
    // Size 0 would make the shift for `full` negative, and more than 4 bytes would not fit in raw.
    if (size == 0 || size > 4)
        return;
    uint32_t raw = 0;
    for (uint8_t i = 0; i < size; ++i)
        raw |= uint32_t(sample[i]) << (8 * i);
    // Half the coding's range, 32768 for two bytes. Flipping the sign bit and subtracting it
    // extends the sign: 0xFFFE becomes 0x7FFE, 32766, and minus 32768 gives -2.
    const int64_t full = int64_t(1) << (8 * size - 1);
    int64_t v = coding == Coding::UnsignedPcm8 ? int64_t(raw) - 128
                                               : (int64_t(raw) ^ full) - full;  // sign-extended
    // Clipped rather than wrapped: a 16-bit 30000 at gain 2 becomes 32767, not a negative number.
    v = std::clamp<int64_t>(std::llround(double(v) * gain), -full, full - 1);
    if (coding == Coding::UnsignedPcm8)
        v += 128;
    for (uint8_t i = 0; i < size; ++i)
        sample[i] = uint8_t(uint64_t(v) >> (8 * i));
}

}  // namespace

void SpeakerSink::ApplyStage(const StreamFormat& format, const OutputStage& stage,
                             std::span<uint8_t> frames) {
    const uint32_t block = format.BlockAlign();
    if (stage.coding == OutputStage::Coding::Other || stage.coding == OutputStage::Coding::Dsd ||
        block == 0)
        return;
    const size_t channels = std::min<size_t>(format.channels, stage.gains.size());
    for (size_t c = 0; c < channels; ++c) {
        const double gain = stage.gains[c];
        if (gain == 1.0)
            continue;
        // Steps through whole frames, so a partial frame at the end of the span is not touched.
        for (size_t frame = 0; frame + block <= frames.size(); frame += block)
            ScaleSample(&frames[frame + c * format.subframeSize], format.subframeSize, stage.coding,
                        gain);
    }
}

void SpeakerSink::RecordOutput(const StreamFormat& format, std::span<const uint8_t> bytes,
                               const OutputStage* stage) {
    // Only the bytes added now go through the stage; the earlier ones were scaled with the gains
    // of their own packets.
    const size_t at = output_.size();
    output_.insert(output_.end(), bytes.begin(), bytes.end());
    if (stage != nullptr)
        ApplyStage(format, *stage, std::span<uint8_t>(output_).subspan(at));
}

void SpeakerSink::Record(plat::BusTime time, uint8_t alternateSetting, const StreamFormat& format,
                         std::span<const uint8_t> bytes, const OutputStage* stage,
                         bool startedAgain) {
    // The sizes before the packet, to which the handler below cuts everything back if an
    // allocation fails halfway.
    const size_t packets = packets_.size();
    const size_t holes = holes_.size();
    const size_t data = data_.size();
    const size_t output = output_.size();
    try {
        const size_t frame = output_.size() / format.BlockAlign();
        // An empty recording has nothing to be apart from, and a hole already at this frame
        // (packets missed just before) marks the break by itself.
        if (startedAgain && frame != 0 && (holes_.empty() || holes_.back().first != frame)) {
            holes_.push_back({frame, 0});
            holeBytes_.push_back(output_.size());
        }
        // The offset is data_'s size before the bytes go in, so this has to come before the
        // insert.
        packets_.push_back({time, alternateSetting, format, data_.size(), bytes.size(),
                            stage != nullptr ? stage->coding : OutputStage::Coding::SignedPcm});
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        RecordOutput(format, bytes, stage);
    } catch (const std::bad_alloc&) {
        // The host has no memory for more of the recording: it ends whole at the packet before,
        // and the headset plays on (a machine served for hours must not end for its recording).
        packets_.erase(packets_.begin() + std::ptrdiff_t(packets), packets_.end());
        holes_.erase(holes_.begin() + std::ptrdiff_t(holes), holes_.end());
        // The failure may have come between the two push_backs, so holeBytes_ is sized from holes_
        // to keep the two parallel.
        holeBytes_.resize(holes_.size());
        data_.erase(data_.begin() + std::ptrdiff_t(data), data_.end());
        output_.erase(output_.begin() + std::ptrdiff_t(output), output_.end());
        recordingCut_ = true;
    }
}

void SpeakerSink::SetFifo(uint32_t fifoMs, uint32_t prefillMs) {
    fifoMs_ = fifoMs;
    // Capped at the FIFO's size: an overrun drops level_ - prefill frames, which must not go below
    // zero. SetFifo(4, 10) gives a prefill of 4.
    prefillMs_ = prefillMs < fifoMs ? prefillMs : fifoMs;
}

void SpeakerSink::StopDac() {
    IdleDac();
    // Set here and not in IdleDac, so an underrun or a change of rate idles the DAC without
    // marking a hole.
    streamStopped_ = true;
}

void SpeakerSink::IdleDac() {
    playing_ = false;
    clocked_ = 0;
    level_ = 0;
    phase_ = 0;
    correctionPpb_ = 0;
}

// Returns the frames due since the previous call and moves the clock's state on, so it must run
// once per packet.
uint64_t SpeakerSink::ClockedUntil(uint64_t microframe, uint32_t rate, const DeviceClock& clock,
                                   DacClock dacClock) {
    if (dacClock == DacClock::Data) {
        // At the nominal rate pulled by the loop, from where it clocked to last.
        using u128 = unsigned __int128;
        constexpr uint64_t kBillion = 1000000000;
        const uint64_t elapsed = microframe > lastClocked_ ? microframe - lastClocked_ : 0;
        lastClocked_ = std::max(lastClocked_, microframe);
        // At 48000 Hz, 8 microframes without correction give 8 * 48000 * 10^9, which divided by
        // 8000 * 10^9 is 48 frames. With a pull of 1000 ppm it is 48.048: 48 are returned and the
        // 0.048 stays in phase_ for the next call.
        phase_ += u128(elapsed) * rate * uint64_t(int64_t(kBillion) + correctionPpb_);
        const u128 whole = u128(8000) * kBillion;
        const uint64_t frames = uint64_t(phase_ / whole);
        phase_ %= whole;
        return frames;
    }
    // The device's crystal, or the bus's frames (a crystal that keeps the bus's time), counted
    // from the DAC's start.
    static const DeviceClock kFrames;
    const uint64_t clocked =
        (dacClock == DacClock::Frames ? kFrames : clock).FramesIn(rate, microframe - playStart_);
    // The difference of two totals counted from the start, so rounding does not add up from packet
    // to packet.
    const uint64_t wanted = clocked > clocked_ ? clocked - clocked_ : 0;
    clocked_ = clocked;
    return wanted;
}

void SpeakerSink::PlayUntil(uint64_t microframe, uint32_t rate, const DeviceClock& clock,
                            DacClock dacClock) {
    // An idle DAC takes nothing, which lets level_ grow to the prefill.
    if (!playing_)
        return;
    const uint64_t wanted = ClockedUntil(microframe, rate, clock, dacClock);
    // Emptying the FIFO exactly is not an underrun yet; the next call that wants a frame makes it
    // one.
    if (wanted <= level_) {
        level_ -= wanted;
        dac_.playedFrames += wanted;
        return;
    }
    // The FIFO ran dry: the rest of the time went by in silence, and the DAC waits for its
    // prefill again.
    dac_.playedFrames += level_;
    // With 96 frames held and 144 wanted, 96 are played, 48 are silent and one underrun is
    // counted.
    ++dac_.underruns;
    dac_.silentFrames += wanted - level_;
    IdleDac();
}

bool SpeakerSink::Receive(plat::BusTime time, uint8_t alternateSetting, const StreamFormat& format,
                          std::span<const uint8_t> bytes, const DeviceClock& clock,
                          DacClock dacClock, size_t maxPacket, const OutputStage* stage) {
    const uint32_t block = format.BlockAlign();
    // Refused before any stream state changes: 190 bytes of 4-byte frames count as an error, while
    // an empty packet passes.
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
        IdleDac();  // a new rate: the DAC starts over
    lastRate_ = format.rate;
    // Taken and cleared even when the recording is cut, so one stop marks at most one hole.
    const bool startedAgain = streamStopped_;
    streamStopped_ = false;
    if (!recordingCut_)
        Record(time, alternateSetting, format, bytes, stage, startedAgain);
    const uint64_t frames = bytes.size() / block;
    framesReceived_ += frames;

    // The DAC took what its clock asked for up to this packet's frame; then the packet goes in.
    PlayUntil(now, format.rate, clock, dacClock);
    // At 48000 Hz the defaults make 384 frames of FIFO and 192 of prefill.
    const uint64_t fifo = uint64_t(format.rate) * fifoMs_ / 1000;
    const uint64_t prefill = uint64_t(format.rate) * prefillMs_ / 1000;
    level_ += frames;
    // Also reached when PlayUntil has just run dry, so this same packet can start the DAC again if
    // it alone makes the prefill.
    if (!playing_) {
        if (level_ >= prefill) {
            playing_ = true;
            playStart_ = lastClocked_ = now;
            clocked_ = 0;
            phase_ = 0;
            // The level actually reached, which may lie above the prefill, is what the adaptive
            // loop holds to.
            target_ = level_;
        }
    } else if (level_ > fifo) {
        // No room: the oldest frames go, down to the prefill.
        ++dac_.overruns;
        // With 400 frames against a FIFO of 384 and a prefill of 192, 208 are dropped.
        dac_.droppedFrames += level_ - prefill;
        level_ = prefill;
    }
    if (playing_ && dacClock == DacClock::Data) {
        const int64_t limit = kAdaptiveLockPpm * 1000;
        // In parts per billion: 10 frames above the target pull by 200000 (200 ppm), and 50 frames
        // reach the limit. The pull takes effect from the next packet's clocking.
        const int64_t pull = (int64_t(level_) - int64_t(target_)) * kAdaptiveGainPpmPerFrame * 1000;
        correctionPpb_ = std::clamp(pull, -limit, limit);
    }
    return true;
}

int64_t SpeakerSink::Backlog(const DeviceClock& clock, plat::BusTime now) const {
    if (!anyReceived_)
        return 0;
    const uint64_t elapsed =
        now.Microframes() > firstMicroframe_ ? now.Microframes() - firstMicroframe_ : 0;
    // Turns the whole time since the first packet into frames at the latest rate, so the figure
    // holds for a stream that kept one rate.
    const uint64_t played = clock.FramesIn(lastRate_, elapsed);
    return int64_t(framesReceived_) - int64_t(played);
}

void SpeakerSink::Missed(uint32_t blockAlign, size_t bytes) {
    if (recordingCut_ || blockAlign == 0 || bytes / blockAlign == 0)
        return;
    const size_t frame = output_.size() / blockAlign;
    // No output has been added since the last hole, so the losses are one run: two lost packets of
    // 192 bytes with 4-byte frames make one hole of 96 frames.
    if (!holes_.empty() && holes_.back().first == frame) {
        holes_.back().second += bytes / blockAlign;
    } else {
        holes_.push_back({frame, bytes / blockAlign});
        holeBytes_.push_back(output_.size());
    }
}

void SpeakerSink::Clear() {
    packets_.clear();
    holes_.clear();
    holeBytes_.clear();
    data_.clear();
    output_.clear();
    // Lets Receive and Missed record again after memory ran out.
    recordingCut_ = false;
}

SpeakerSink::Recording SpeakerSink::TakeRecording() {
    Recording taken;
    taken.packets = std::move(packets_);
    taken.output = std::move(output_);
    // Pairs each hole's byte position with its missing frames, which must happen before Clear
    // empties both lists.
    for (size_t i = 0; i < holes_.size(); ++i)
        taken.holes.push_back({holeBytes_[i], holes_[i].second});
    taken.cut = recordingCut_;
    // Moved-from vectors are left valid but unspecified: emptied, as Clear leaves them.
    packets_ = {};
    output_ = {};
    Clear();
    // Data() goes too: it is what the output was made from.
    data_.shrink_to_fit();
    return taken;
}

}  // namespace sim
