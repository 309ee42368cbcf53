// What a served machine's headset played, as files a player reads: the recording of each headset
// plugged in during the session (a pull and a plug-back make a new one) is cut where the stream's
// format changes, and each stretch goes to a file of its own under its true format:
//   - linear PCM and float to a wave file (dac.wav, dac-2.wav, ...);
//   - one-bit audio (DSD) to a DSD stream file (.dsf), bit for bit: the packets carry each
//     channel's bits in time order, the first in the most significant bit of each byte; the file
//     holds blocks of 4096 bytes per channel in turn with the first bit in the least significant;
//   - anything else to a file of the bytes as the speaker received them (.raw), said so.
// Beside each, where that stretch's recording has holes (frames sent too late to be played, and
// restarts of the stream): dac-holes.txt, dac-2-holes.txt, ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/headset/speaker_sink.h"

namespace sim {

// One stretch: packets of one plug-in in one format, back to back.
struct DacStretch {
    size_t plugIn = 0;  // 0: the headset served first; 1: the one plugged back in first; ...
    StreamFormat format;
    SpeakerSink::OutputStage::Coding coding = SpeakerSink::OutputStage::Coding::SignedPcm;
    std::span<const uint8_t> bytes;  // what the headphones played, in `format`
    // The frame of the stretch that follows each hole, and the frames missing there.
    std::vector<std::pair<size_t, uint64_t>> holes;
    bool cut = false;  // the plug-in's recording ends here for want of memory
};

// The stretches of one plug-in's recording (`recording` must outlive them), in order.
std::vector<DacStretch> SplitAtFormatChanges(const SpeakerSink::Recording& recording,
                                             size_t plugIn);

// The kind of file a stretch goes to.
enum class DacFileKind { Wave, DsdStream, Raw };
DacFileKind FileKindOf(const DacStretch& stretch);

// The names of the files of the session's stretch `index` (0 first) in the output folder: dac.wav
// (dac.dsf, dac.raw) and dac-holes.txt, then dac-2.wav and dac-2-holes.txt, ...
std::string DacFileName(const DacStretch& stretch, size_t index);
std::string DacHolesFileName(size_t index);
// Whether `name` is one the served machine writes its record under (an earlier session's files
// are known by it).
bool IsDacFileName(const std::string& name);

// The stretch's file in words: "16-bit PCM, 2 channels at 48000 Hz, 2.00 s".
std::string DescribeStretch(const DacStretch& stretch);

// Writes the stretch's file; false with the path and the system's reason, and no file left.
bool WriteDacStretch(const DacStretch& stretch, const std::string& path, std::string* error);
// Writes where the stretch has holes, one line per hole: the frame that follows it and the
// frames missing there; false as WriteDacStretch.
bool WriteDacHoles(const DacStretch& stretch, const std::string& path, std::string* error);

// A DSD stream file of `channels` (1 to 6) at `bitRate` bits a second on each, from frames of
// `bytesPerChannel` bytes per channel, interleaved, each channel's bits in time order with the
// first in the most significant bit of each byte; false as WriteDacStretch.
bool WriteDsdStreamFile(const std::string& path, std::span<const uint8_t> frames, uint32_t channels,
                        uint32_t bytesPerChannel, uint32_t bitRate, std::string* error);

}  // namespace sim
