/*
 * Turns a recording of what the speaker received into files, one for each run of packets with the
 * same format and coding. SplitAtFormatChanges makes the stretches, and FileKindOf chooses the
 * container that naming, description and writing all go by. The stretches hold spans into the
 * recording's output, not copies, so the recording has to outlive them unchanged. Sample bytes are
 * written as received, except that signed 8-bit PCM is shifted to unsigned and DSD is regrouped by
 * channel with its bits reversed.
 */
#include "tools/tolvan-sim/dac_files.h"

#include <algorithm>
#include <cstdio>
#include <regex>

#include "tools/tolvan-sim/output_files.h"

namespace sim {
namespace {

using Coding = SpeakerSink::OutputStage::Coding;

constexpr uint16_t kWavePcm = 1;
constexpr uint16_t kWaveFloat = 3;
// 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header.
constexpr size_t kWaveHeaderBytes = 44;
// A DSD stream file: its "DSD ", "fmt " and "data" chunk headers, its blocks, and the channels
// its channel types name (mono, stereo, 3 channels, quad, 4 channels, 5 channels, 5.1).
constexpr uint64_t kDsdChunkBytes = 28;
// Counts the chunk's own 12-byte header as well as its 40 bytes of fields, unlike the sizes in a
// wave file.
constexpr uint64_t kFmtChunkBytes = 52;
constexpr uint64_t kDataHeaderBytes = 12;
constexpr uint32_t kDsdBlockBytes = 4096;
// Indexed by the number of channels: two give 2, five give 6, six give 7. Entry 0 only fills the
// place of no channels, and the table's size is also the limit FileKindOf checks.
constexpr uint32_t kDsdChannelTypes[] = {0, 1, 2, 3, 4, 6, 7};

// Appends the low bytes of value, lowest first, whatever the host's byte order: 0x1234 in 4 bytes
// becomes 34 12 00 00. Higher bits that do not fit are dropped silently, so callers keep values in
// range.
void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}
void Tag(std::vector<uint8_t>& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

// Swaps nibbles, then pairs, then single bits: 0x13 becomes 0x31, then 0xC4, then 0xC8.
uint8_t Reversed(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// The wave format tag a stretch is written under (0: none fits it).
uint16_t WaveTag(const DacStretch& s) {
    const uint8_t size = s.format.subframeSize;
    if ((s.coding == Coding::SignedPcm && size >= 1 && size <= 4) ||
        (s.coding == Coding::UnsignedPcm8 && size == 1))
        return kWavePcm;
    if (s.coding == Coding::Float && (size == 4 || size == 8))
        return kWaveFloat;
    return 0;
}

// Bits per second of one channel, widened before multiplying so that it cannot wrap. A rate of
// 88200 with 4-byte subframes gives 2822400.
uint64_t BitRate(const DacStretch& s) {
    return uint64_t(s.format.rate) * s.format.subframeSize * 8;
}

// Counts whole frames only; a block size or rate of zero gives 0.00 s instead of a division by
// zero.
std::string Seconds(const DacStretch& s) {
    const uint32_t block = s.format.BlockAlign();
    const double seconds =
        block && s.format.rate ? double(s.bytes.size() / block) / s.format.rate : 0.0;
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f s", seconds);
    return text;
}

std::string Channels(const DacStretch& s) {
    return std::to_string(s.format.channels) + (s.format.channels == 1 ? " channel" : " channels");
}

}  // namespace

// Walks the packets with a running offset into the output, opening a stretch when format or coding
// changes and otherwise lengthening the last one. The packet lengths together must not exceed the
// output, or the spans would reach past its end.
std::vector<DacStretch> SplitAtFormatChanges(const SpeakerSink::Recording& recording,
                                             size_t plugIn) {
    std::vector<DacStretch> stretches;
    size_t at = 0;  // bytes of the output the packets so far take
    for (const SpeakerSink::Packet& packet : recording.packets) {
        if (stretches.empty() || !(stretches.back().format == packet.format) ||
            stretches.back().coding != packet.coding) {
            DacStretch next;
            next.plugIn = plugIn;
            next.format = packet.format;
            next.coding = packet.coding;
            // Empty, but its pointer already marks where the stretch begins, and the code below
            // recovers the offset from it.
            next.bytes = std::span<const uint8_t>(recording.output).subspan(at, 0);
            stretches.push_back(next);
        }
        DacStretch& s = stretches.back();
        const size_t begin = size_t(s.bytes.data() - recording.output.data());
        // The span is taken anew from the same start up to the end of this packet: begin 400, at
        // 600 and length 200 give 400 bytes.
        s.bytes =
            std::span<const uint8_t>(recording.output).subspan(begin, at + packet.length - begin);
        at += packet.length;
    }
    if (stretches.empty())
        return stretches;
    stretches.back().cut = recording.cut;
    // Each hole to the stretch it falls in, one at the recording's end to the last; a restart at
    // a stretch's first frame has nothing before it to part from.
    for (const auto& hole : recording.holes) {
        const size_t byte = hole.first;
        const auto missing = hole.second;
        // Searching from the back finds the last stretch that starts at or before the hole, so a
        // hole exactly on a boundary belongs to the later stretch, at its frame 0.
        auto it = std::find_if(stretches.rbegin(), stretches.rend(), [&](const DacStretch& s) {
            return size_t(s.bytes.data() - recording.output.data()) <= byte;
        });
        if (it == stretches.rend())
            continue;
        const size_t begin = size_t(it->bytes.data() - recording.output.data());
        const uint32_t block = it->format.BlockAlign();
        // Positions become frames within the stretch: byte 1000 in a stretch that begins at 400,
        // with 4-byte frames, is frame 150.
        const size_t frame = block ? (byte - begin) / block : 0;
        if (frame == 0 && missing == 0)
            continue;
        it->holes.push_back({frame, missing});
    }
    // Packets of no frames played nothing.
    std::erase_if(stretches, [](const DacStretch& s) { return s.bytes.empty(); });
    return stretches;
}

DacFileKind FileKindOf(const DacStretch& s) {
    const uint64_t bytes = s.bytes.size();
    // The RIFF size field has 32 bits and holds the data plus 36 header bytes, so longer data
    // cannot go into a wave file and falls through to raw.
    if (WaveTag(s) != 0 && bytes <= UINT32_MAX - (kWaveHeaderBytes - 8))
        return DacFileKind::Wave;
    // The channel count must have an entry in the type table and the bit rate must fit its 32-bit
    // field.
    if (s.coding == Coding::Dsd && s.format.channels >= 1 &&
        s.format.channels < std::size(kDsdChannelTypes) && BitRate(s) <= UINT32_MAX &&
        s.format.subframeSize > 0)
        return DacFileKind::DsdStream;
    return DacFileKind::Raw;
}

std::string DacFileName(const DacStretch& stretch, size_t index) {
    // Indexed by the enum's value, so the order here has to follow that of DacFileKind. Index 0
    // gives "dac.wav", index 1 "dac-2.wav".
    static const char* const kExtensions[] = {".wav", ".dsf", ".raw"};
    return (index == 0 ? std::string("dac") : "dac-" + std::to_string(index + 1)) +
           kExtensions[int(FileKindOf(stretch))];
}

// Numbered as in DacFileName, so that a list of holes can be matched to its audio file.
std::string DacHolesFileName(size_t index) {
    return (index == 0 ? std::string("dac") : "dac-" + std::to_string(index + 1)) + "-holes.txt";
}

bool IsDacFileName(const std::string& name) {
    // Has to be kept in step with the two naming functions above. The whole name must match:
    // "dac-2-holes.txt" does, "mydac.wav" does not.
    static const std::regex kNames("dac(-[0-9]+)?(\\.wav|\\.dsf|\\.raw|-holes\\.txt)");
    return std::regex_match(name, kNames);
}

std::string DescribeStretch(const DacStretch& s) {
    const std::string length = Seconds(s);
    const std::string bits = std::to_string(s.format.subframeSize * 8) + "-bit";
    const std::string at = " at " + std::to_string(s.format.rate) + " Hz";
    std::string what;
    switch (FileKindOf(s)) {
        case DacFileKind::Wave: {
            // 24-bit samples in 4-byte subframes read "32-bit PCM (24 bits significant)"; a
            // resolution of 0 says nothing and is left out.
            const bool partly = s.coding == Coding::SignedPcm && s.format.bitResolution != 0 &&
                                s.format.bitResolution < s.format.subframeSize * 8;
            what = bits + (s.coding == Coding::Float ? " float" : " PCM") +
                   (partly ? " (" + std::to_string(s.format.bitResolution) + " bits significant)"
                           : "") +
                   ", " + Channels(s) + at + ", " + length;
            break;
        }
        case DacFileKind::DsdStream:
            what = "DSD, " + Channels(s) + " at " + std::to_string(BitRate(s)) +
                   " Hz (one bit a sample), " + length + " (a DSD stream file)";
            break;
        case DacFileKind::Raw:
            what = "the bytes as the speaker received them, " + bits + " samples, " + Channels(s) +
                   at + ", " + length + ": " +
                   (s.coding == Coding::Dsd
                        ? "DSD, each channel's bits in time order, the first in the most "
                          "significant bit of each byte (more channels than a DSD stream file "
                          "holds)"
                        : "neither linear PCM nor DSD, so no audio file format holds them");
            break;
    }
    if (s.cut)
        what += " (up to where the machine had no memory to record more)";
    return what;
}

// The input interleaves the channels frame by frame, bytesPerChannel at a time, while the file
// holds a 4096-byte block of each channel in turn. An incomplete last frame is dropped. With no
// channels or no bytes per channel there are no blocks, so the divisions in the loop are not
// reached.
bool WriteDsdStreamFile(const std::string& path, std::span<const uint8_t> frames, uint32_t channels,
                        uint32_t bytesPerChannel, uint32_t bitRate, std::string* error) {
    const uint64_t frameBytes = uint64_t(channels) * bytesPerChannel;
    const uint64_t perChannel = frameBytes ? frames.size() / frameBytes * bytesPerChannel : 0;
    // Rounds up: 5000 bytes per channel take 2 blocks, so two channels make 16384 bytes of data
    // and a file of 16476.
    const uint64_t blocks = (perChannel + kDsdBlockBytes - 1) / kDsdBlockBytes;
    const uint64_t data = blocks * kDsdBlockBytes * channels;
    const uint64_t total = kDsdChunkBytes + kFmtChunkBytes + kDataHeaderBytes + data;
    std::vector<uint8_t> head;
    Tag(head, "DSD ");
    Put(head, kDsdChunkBytes, 8);
    Put(head, total, 8);
    Put(head, 0, 8);  // no metadata
    Tag(head, "fmt ");
    Put(head, kFmtChunkBytes, 8);
    Put(head, 1, 4);  // format version
    Put(head, 0, 4);  // raw DSD
    Put(head, channels < std::size(kDsdChannelTypes) ? kDsdChannelTypes[channels] : 0, 4);
    Put(head, channels, 4);
    Put(head, bitRate, 4);
    Put(head, 1, 4);  // bits a sample, the first the least significant of its byte
    // The count is per channel and leaves out the padding: 5000 bytes give 40000 samples.
    Put(head, perChannel * 8, 8);
    Put(head, kDsdBlockBytes, 4);
    Put(head, 0, 4);
    Tag(head, "data");
    Put(head, kDataHeaderBytes + data, 8);
    WholeFile file(path);
    file.Write(head.data(), head.size());
    // The last block of each channel is padded with zeros; the sample count says where it ends.
    std::vector<uint8_t> block(kDsdBlockBytes);
    for (uint64_t b = 0; b < blocks; ++b)
        for (uint32_t c = 0; c < channels; ++c) {
            std::fill(block.begin(), block.end(), 0);
            for (uint64_t i = b * kDsdBlockBytes;
                 i < std::min(perChannel, (b + 1) * kDsdBlockBytes); ++i) {
                // i counts the bytes of one channel. With two channels of 4 bytes each, byte 5 of
                // channel 1 lies in frame 1, at 1 * 8 + 1 * 4 + 1 = 13. The bits are reversed
                // because the input has the first one at the top of the byte and the header
                // declares it at the bottom.
                const uint64_t frame = i / bytesPerChannel;
                block[i - b * kDsdBlockBytes] =
                    Reversed(frames[frame * frameBytes + uint64_t(c) * bytesPerChannel +
                                    i % bytesPerChannel]);
            }
            file.Write(block.data(), block.size());
        }
    return file.Close(error);
}

bool WriteDacStretch(const DacStretch& s, const std::string& path, std::string* error) {
    switch (FileKindOf(s)) {
        case DacFileKind::DsdStream:
            // FileKindOf has already checked that the bit rate fits 32 bits, so the cast loses
            // nothing.
            return WriteDsdStreamFile(path, s.bytes, s.format.channels, s.format.subframeSize,
                                      uint32_t(BitRate(s)), error);
        case DacFileKind::Raw: {
            WholeFile file(path);
            file.Write(s.bytes.data(), s.bytes.size());
            return file.Close(error);
        }
        case DacFileKind::Wave:
            break;
    }
    const uint32_t block = s.format.BlockAlign();
    // Cut to whole frames, so 1003 bytes with 4-byte frames become 1000, and the header and the
    // samples written below agree.
    const uint32_t size = uint32_t(s.bytes.size() / block * block);
    std::vector<uint8_t> head;
    Tag(head, "RIFF");
    // The RIFF size counts what follows its first 8 bytes: 1000 bytes of samples give 1036.
    Put(head, kWaveHeaderBytes - 8 + size, 4);
    Tag(head, "WAVE");
    Tag(head, "fmt ");
    Put(head, 16, 4);
    Put(head, WaveTag(s), 2);
    Put(head, s.format.channels, 2);
    Put(head, s.format.rate, 4);
    Put(head, uint64_t(s.format.rate) * block, 4);
    Put(head, block, 2);
    Put(head, s.format.subframeSize * 8u, 2);
    Tag(head, "data");
    Put(head, size, 4);
    WholeFile file(path);
    file.Write(head.data(), head.size());
    if (s.coding == Coding::SignedPcm && s.format.subframeSize == 1) {
        // A wave file's 8-bit samples are unsigned.
        std::vector<uint8_t> unsigned8(s.bytes.begin(), s.bytes.begin() + size);
        // Flipping the top bit adds 128: -128 (0x80) becomes 0 and silence becomes 0x80. It is
        // done on a copy, since the span is a read-only view of the recording.
        for (uint8_t& v : unsigned8)
            v ^= 0x80;
        file.Write(unsigned8.data(), unsigned8.size());
    } else {
        file.Write(s.bytes.data(), size);
    }
    return file.Close(error);
}

// Writes one line for each hole, its frame and what is missing there, as in "150 48"; a stretch
// without holes gives an empty text.
bool WriteDacHoles(const DacStretch& stretch, const std::string& path, std::string* error) {
    std::string text;
    for (const auto& [frame, missing] : stretch.holes)
        text += std::to_string(frame) + ' ' + std::to_string(missing) + '\n';
    return WriteTextFile(path, text, false, error);
}

}  // namespace sim
