// What a simulated speaker does with the isochronous OUT packets it receives.
//
// The recording: every packet, in order, with the bus time it arrived at and the stream settings
// it was played with, and the bytes back to back. Clear() empties the recording (long tests check
// it piece by piece); the DAC's state and figures stay.
//
// The DAC: the packets' frames go into a FIFO, which the DAC empties at the rate of its converter's
// clock, which the endpoint's synchronisation type decides (DacClock):
// - asynchronous (and no synchronisation): the device's own crystal (sim::DeviceClock, which may
//   drift from the bus's frames), whatever the host sends; such a device says how fast it runs
//   through its feedback endpoint, and a host that ignores that and sends at the nominal rate
//   shows a steady rate of underruns (device fast) or overruns (device slow);
// - synchronous: the bus's frames (start-of-frame), so the nominal rate per frame is exactly what
//   it plays;
// - adaptive: the data itself. Its clock is pulled towards the rate the data arrives at by the
//   FIFO's level: for every frame the FIFO holds above (below) the level it started playing at
//   it runs kAdaptiveGainPpmPerFrame faster (slower), within +-kAdaptiveLockPpm of the nominal
//   rate. A host whose rate stays within that range is followed without a glitch; one beyond it
//   is not.
// Each packet is taken at its own frame. The DAC starts playing once the FIFO holds the prefill;
// when it finds the FIFO empty it has played silence (an underrun) and waits for the prefill
// again; when a packet would fill the FIFO past its capacity the oldest frames are dropped down to
// the prefill (an overrun). A stop of the stream (its interface leaves the setting) resets the
// DAC.
//
// A packet that is not a whole number of audio frames, or larger than the endpoint takes, is a
// device error: the DAC glitches (the packet is not played) and the error is counted.
//
// The output: what the headset's analog stage makes of each packet, the recording of its
// headphones (Output(), in the same layout as Data()). The device's feature units on the path to
// the output act there, as a real headset's volume and mute do: each channel is scaled by the
// gain in force when its packet arrived, a muted channel is silent. At unity gain the output is
// the received bytes themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/usb/usb_device.h"
#include "sim/headset/device_clock.h"
#include "sim/headset/stream_format.h"

namespace sim {

class SpeakerSink {
public:
    struct DacFigures {
        uint64_t underruns = 0;      // times the FIFO ran dry while playing
        uint64_t silentFrames = 0;   // frames played as silence in those underruns
        uint64_t overruns = 0;       // times a packet overfilled the FIFO
        uint64_t droppedFrames = 0;  // frames dropped by those overruns
        uint64_t badPackets = 0;     // packets not a whole number of frames, or too large
        uint64_t playedFrames = 0;   // frames the DAC has taken from the FIFO so far
    };

    // How the analog stage makes the output from a packet: how the samples are coded and each
    // channel's linear gain (0: muted); channels past the gains play at unity. Samples that are
    // not linear PCM (a compressed stream the device passes on) are recorded as received.
    // One-bit audio (a class 2.0 setting's raw data) is a DSD stream's bits, which the converter
    // takes as they come.
    struct OutputStage {
        enum class Coding { SignedPcm, UnsignedPcm8, Float, Dsd, Other };
        Coding coding = Coding::SignedPcm;
        std::vector<double> gains;
    };
    struct Packet {
        plat::BusTime time;
        uint8_t alternateSetting = 0;
        StreamFormat format;
        size_t offset = 0;  // into Data()
        size_t length = 0;
        OutputStage::Coding coding = OutputStage::Coding::SignedPcm;
    };
    // What TakeRecording hands over: the packets, what the headphones played (Output()), and
    // each hole as the byte of `output` that follows it and the frames missing there (a byte,
    // not a frame, since the packets' formats may differ).
    struct Recording {
        std::vector<Packet> packets;
        std::vector<uint8_t> output;
        std::vector<std::pair<size_t, uint64_t>> holes;
        bool cut = false;  // as RecordingCut()
    };

    // What clocks the DAC's converter (see above).
    enum class DacClock {
        Device,  // asynchronous endpoint: the device's own crystal
        Frames,  // synchronous endpoint: the bus's frames
        Data,    // adaptive endpoint: the data's own rate
    };

    // Scales the frames in place by the stage's gains (what an analog stage does to a signal
    // passing it; the microphone's feature units act on its recording the same way).
    static void ApplyStage(const StreamFormat& format, const OutputStage& stage,
                           std::span<uint8_t> frames);

    // The DAC's FIFO: its size and the level it fills to before playing, in milliseconds of audio
    // at the stream's rate.
    static constexpr uint32_t kDefaultFifoMs = 8;
    static constexpr uint32_t kDefaultPrefillMs = 4;
    // An adaptive DAC's loop: its pull per frame of FIFO level off the level it started at, and
    // how far from the nominal rate it can be pulled.
    static constexpr int64_t kAdaptiveGainPpmPerFrame = 20;
    static constexpr int64_t kAdaptiveLockPpm = 1000;

    // A packet arriving at `time`. clock: the device's crystal, which clocks an asynchronous
    // endpoint's DAC; dacClock: what does; maxPacket: the endpoint's wMaxPacketSize (0: no
    // limit); stage: the analog stage's coding and gains (null: linear PCM at unity).
    // False when the device counts the packet as an error.
    bool Receive(plat::BusTime time, uint8_t alternateSetting, const StreamFormat& format,
                 std::span<const uint8_t> bytes, const DeviceClock& clock,
                 DacClock dacClock = DacClock::Device, size_t maxPacket = 0,
                 const OutputStage* stage = nullptr);
    // The stream stopped: the DAC goes idle and empties its FIFO. Its next packet, when the
    // recording already holds some, leaves a hole there that misses no frames (Holes): what the
    // stream plays after a stop does not follow on from what it played before.
    void StopDac();
    void SetFifo(uint32_t fifoMs, uint32_t prefillMs);

    const std::vector<Packet>& Packets() const { return packets_; }
    // A packet of `bytes` (frames of `blockAlign` bytes) that never arrived: sent too late for its
    // frame or lost on the wire, so the recording runs on without it.
    void Missed(uint32_t blockAlign, size_t bytes);
    // Where the recording is not whole: for each run of packets that never arrived, the frame of
    // the recording that follows it and how many frames went missing there, in order; and where
    // the stream stopped and started again (a host's recovery re-selecting the setting), the
    // frame that follows the stop with none missing: the host sent nothing meanwhile, and the
    // recording joins two stretches that were apart in time.
    const std::vector<std::pair<size_t, uint64_t>>& Holes() const { return holes_; }
    const std::vector<uint8_t>& Data() const { return data_; }
    // What the headphones played: Data() through the analog stage.
    const std::vector<uint8_t>& Output() const { return output_; }
    // Whole frames received since the first packet (kept across Clear).
    uint64_t FramesReceived() const { return framesReceived_; }
    // Frames received minus the frames the device's clock has played since the first packet
    // arrived: positive when the host runs ahead.
    int64_t Backlog(const DeviceClock& clock, plat::BusTime now) const;
    const DacFigures& Dac() const { return dac_; }
    // An adaptive DAC's pull off the nominal rate at the last packet, in parts per billion.
    int64_t AdaptiveCorrectionPpb() const { return correctionPpb_; }
    // Frames waiting in the DAC's FIFO after the last packet, and whether the DAC is playing.
    uint64_t FifoFrames() const { return level_; }
    bool IsPlaying() const { return playing_; }
    uint32_t PrefillMs() const { return prefillMs_; }
    // The host refused memory for the recordings: they end at the last packet that fitted
    // (Packets, Data, Output and Holes stay whole up to there) and take nothing more until Clear.
    bool RecordingCut() const { return recordingCut_; }
    // Empties the recordings only.
    void Clear();
    // Hands the recordings over and empties them as Clear does, without a copy: a served
    // machine keeps what a headset played when it is pulled out, however long it played.
    Recording TakeRecording();

private:
    // Frames the DAC's clock asks for from the last packet up to `microframe`.
    uint64_t ClockedUntil(uint64_t microframe, uint32_t rate, const DeviceClock& clock,
                          DacClock dacClock);
    void PlayUntil(uint64_t microframe, uint32_t rate, const DeviceClock& clock, DacClock dacClock);
    // The DAC idle with an empty FIFO, waiting for its prefill.
    void IdleDac();
    void RecordOutput(const StreamFormat& format, std::span<const uint8_t> bytes,
                      const OutputStage* stage);
    // The packet into the recordings, all of it or (memory refused) none.
    void Record(plat::BusTime time, uint8_t alternateSetting, const StreamFormat& format,
                std::span<const uint8_t> bytes, const OutputStage* stage, bool startedAgain);

    std::vector<Packet> packets_;
    std::vector<std::pair<size_t, uint64_t>> holes_;
    std::vector<size_t> holeBytes_;  // where each of holes_ is, in bytes of output_
    std::vector<uint8_t> data_;
    std::vector<uint8_t> output_;
    uint64_t framesReceived_ = 0;
    bool anyReceived_ = false;
    bool streamStopped_ = false;  // since the last packet
    bool recordingCut_ = false;
    uint64_t firstMicroframe_ = 0;
    uint32_t lastRate_ = 0;

    uint32_t fifoMs_ = kDefaultFifoMs;
    uint32_t prefillMs_ = kDefaultPrefillMs;
    bool playing_ = false;
    uint64_t playStart_ = 0;  // microframe the DAC started at
    uint64_t clocked_ = 0;    // frames the DAC's clock has counted since it started
    uint64_t level_ = 0;      // frames in the FIFO
    // The adaptive loop: the microframe it last clocked to, the fraction of a frame it had
    // clocked past the last whole one (in units of 1 / (8000 * 10^9) frame), the level it locks
    // to and its pull off the nominal rate.
    uint64_t lastClocked_ = 0;
    unsigned __int128 phase_ = 0;
    uint64_t target_ = 0;
    int64_t correctionPpb_ = 0;
    DacFigures dac_;
};

}  // namespace sim
