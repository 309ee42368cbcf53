// A DSD stream file (.dsf): a "DSD " chunk (its size, the file's size, where the metadata
// starts), a "fmt " chunk and a "data" chunk, every number little-endian. The data holds blocks of
// 4096 bytes, one per channel in turn; the last blocks are padded. With one bit a sample the
// first bit of each byte is its least significant; with eight, its most significant.
//
// The reader believes nothing the file says until it has checked it against the file itself: a
// field that lies (a size, a count, a format) refuses the file with words that name the field,
// and it reads only a regular file of a bounded size (never a folder, a device or a pipe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace asiotool {

struct DsdStream {
    uint32_t rate = 0;  // bits a second on each channel
    uint32_t channels = 0;
    // Each channel's bytes in time order, the first bit in the most significant bit.
    std::vector<std::vector<uint8_t>> bits;
};

// The largest file read (it is held whole, and its stream beside it): fifty minutes of a stereo
// stream at 64 times the CD rate.
constexpr uint64_t kMaxDsdFileBytes = uint64_t(2) << 30;

// The stream in the file's bytes; false with the cause in *why ("no \"fmt \" chunk ...").
bool ParseDsdStream(const uint8_t* bytes, size_t size, DsdStream* stream, std::string* why);

// The stream in the file at `path`; false with words that name the file and the cause.
bool ReadDsdStreamFile(const std::string& path, DsdStream* stream, std::string* error);

}  // namespace asiotool
