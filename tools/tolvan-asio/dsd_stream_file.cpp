/*
 * Loads a .dsf file whole and unpacks its interleaved blocks into one byte vector per channel.
 * ReadDsdStreamFile deals with the file system: it opens the path, checks kind and size, fills a
 * buffer, closes the descriptor and passes the bytes on. ParseDsdStream touches memory only, so it
 * can also be run on bytes that never were a file. It checks the headers in file order, since
 * later sums rest on fields accepted earlier, and copies audio last. The parser's reason for a
 * refusal comes back without the path, which the reader puts in front.
 */
#include "tools/tolvan-asio/dsd_stream_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "contract/asio_requests.h"

namespace asiotool {
namespace {

// The three headers lie back to back: "fmt " starts at byte 28, "data" at 80 and the first audio
// block at 92.
constexpr uint64_t kHeaderBytes = 28;
constexpr uint64_t kFormatBytes = 52;
constexpr uint64_t kDataHeaderBytes = 12;
constexpr uint32_t kBlockBytes = 4096;
constexpr uint32_t kMaxChannels = 6;

// Starts from the highest byte, so the first byte ends up lowest: 00 10 00 00 gives 4096. At most
// 8 bytes fit the result.
uint64_t LittleEndian(const uint8_t* at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | at[i];
    return v;
}

// Swaps the nibbles, then the pairs, then the neighbouring bits: 0x01 becomes 0x10, 0x40 and at
// last 0x80.
uint8_t Reversed(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

}  // namespace

bool ParseDsdStream(const uint8_t* d, size_t fileSize, DsdStream* stream, std::string* why) {
    auto bad = [&](const std::string& what) {
        *why = what;
        return false;
    };
    const uint64_t size = fileSize;
    // Must come first: the header reads below use fixed offsets within these 92 bytes without
    // further bounds checks, and size - dataStart cannot wrap.
    if (size < kHeaderBytes + kFormatBytes + kDataHeaderBytes)
        return bad("it is too short for its headers");
    if (std::memcmp(d, "DSD ", 4) != 0 || LittleEndian(d + 4, 8) != kHeaderBytes)
        return bad("no \"DSD \" chunk of 28 bytes at its start");
    if (LittleEndian(d + 12, 8) != size)
        return bad("it says it holds " + std::to_string(LittleEndian(d + 12, 8)) +
                   " bytes and holds " + std::to_string(size) + " (truncated?)");
    const uint8_t* f = d + kHeaderBytes;
    if (std::memcmp(f, "fmt ", 4) != 0 || LittleEndian(f + 4, 8) != kFormatBytes)
        return bad("no \"fmt \" chunk of 52 bytes after the \"DSD \" chunk");
    if (LittleEndian(f + 12, 4) != 1 || LittleEndian(f + 16, 4) != 0)
        return bad("format version " + std::to_string(LittleEndian(f + 12, 4)) + ", format " +
                   std::to_string(LittleEndian(f + 16, 4)) + " (version 1, raw DSD 0 expected)");
    const uint64_t channelType = LittleEndian(f + 20, 4);
    const uint64_t channels = LittleEndian(f + 24, 4);
    if (channelType < 1 || channelType > 7 || channels < 1 || channels > kMaxChannels)
        return bad("channel type " + std::to_string(channelType) + " with " +
                   std::to_string(channels) + " channels (types 1 to 7, 1 to 6 channels)");
    const uint64_t rate = LittleEndian(f + 28, 4);
    if (rate < asio::kLowestDsdRate || rate % asio::kDsdSampleBits != 0)
        return bad("sampling frequency " + std::to_string(rate) + " Hz is no DSD rate");
    const uint64_t bitsPerSample = LittleEndian(f + 32, 4);
    if (bitsPerSample != 1 && bitsPerSample != 8)
        return bad(std::to_string(bitsPerSample) + " bits per sample (1 or 8)");
    const uint64_t samples = LittleEndian(f + 36, 8);
    if (LittleEndian(f + 44, 4) != kBlockBytes)
        return bad("block size per channel " + std::to_string(LittleEndian(f + 44, 4)) + " (4096)");
    if (LittleEndian(f + 48, 4) != 0)
        return bad("the reserved field of the \"fmt \" chunk is not 0");
    const uint8_t* data = f + kFormatBytes;
    const uint64_t dataStart = kHeaderBytes + kFormatBytes + kDataHeaderBytes;
    if (std::memcmp(data, "data", 4) != 0)
        return bad("no \"data\" chunk after the \"fmt \" chunk");
    // Bounding the count by the file's size here keeps the rounding and products below from
    // overflowing. Refusing 0 means no channel of an accepted stream is empty.
    if (samples == 0 || samples > (size - dataStart) * 8)
        return bad(std::to_string(samples) + " samples a channel do not fit in the file");
    // For 40000 samples in stereo: 5000 bytes a channel, 2 blocks each, 16384 bytes of data with
    // the padding.
    const uint64_t bytes = (samples + 7) / 8;
    const uint64_t blocks = (bytes + kBlockBytes - 1) / kBlockBytes;
    const uint64_t dataBytes = blocks * kBlockBytes * channels;
    // The chunk's size must match exactly, but the file may go on after it, as metadata can follow
    // the audio.
    if (LittleEndian(data + 4, 8) != kDataHeaderBytes + dataBytes || dataStart + dataBytes > size)
        return bad("its \"data\" chunk is not the " + std::to_string(blocks) + " blocks of " +
                   std::to_string(channels) + " channels that " + std::to_string(samples) +
                   " samples fill");
    const uint64_t metadata = LittleEndian(d + 20, 8);
    if (metadata != 0 && (metadata < dataStart + dataBytes || metadata >= size))
        return bad("its metadata is said to start at " + std::to_string(metadata));
    // Nothing is stored before this point, so a refused file leaves *stream as it was.
    stream->rate = uint32_t(rate);
    stream->channels = uint32_t(channels);
    stream->bits.assign(channels, std::vector<uint8_t>(bytes));
    for (uint64_t c = 0; c < channels; ++c)
        for (uint64_t i = 0; i < bytes; ++i) {
            // In stereo, byte 5000 of channel 1 is in that channel's second block: (1 * 2 + 1) *
            // 4096 + 904 = 13192 past dataStart. Padding is skipped because i stops at bytes.
            const uint8_t b =
                d[dataStart + (i / kBlockBytes * channels + c) * kBlockBytes + i % kBlockBytes];
            stream->bits[c][i] = bitsPerSample == 1 ? Reversed(b) : b;
        }
    return true;
}

bool ReadDsdStreamFile(const std::string& path, DsdStream* stream, std::string* error) {
    // Opened without waiting: a pipe with no writer is refused below, not waited on here.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // Failures while the descriptor is open leave through here, so that it is closed. The message
    // is built before close() can change errno.
    auto refuse = [&](const std::string& what) {
        *error = what;
        close(fd);
        return false;
    };
    // Only a regular file has a size to check the file's own words against: a folder, a device
    // such as /dev/zero or a pipe would be read for ever or not at all.
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return refuse("cannot read " + path + ": " + std::strerror(errno));
    if (S_ISDIR(status.st_mode))
        return refuse(path + " is a folder, not a DSD stream file");
    if (!S_ISREG(status.st_mode))
        return refuse(path +
                      " is not a regular file (a device, a pipe or a socket), so not a "
                      "DSD stream file");
    const uint64_t size = uint64_t(status.st_size);
    // Checked before the buffer is allocated, so the file's size cannot ask for unbounded memory.
    if (size > kMaxDsdFileBytes)
        return refuse(path + " is " + std::to_string(size) + " bytes; stream files of at most " +
                      std::to_string(kMaxDsdFileBytes >> 20) + " MiB are played");
    std::vector<uint8_t> file;
    try {
        file.resize(size);
    } catch (const std::bad_alloc&) {
        return refuse("no memory to read " + path + " (" + std::to_string(size) + " bytes)");
    }
    size_t got = 0;
    // read() may return less than asked, so it continues from got. An empty file skips the loop
    // and is refused by the parser as too short.
    while (got < file.size()) {
        const ssize_t n = read(fd, file.data() + got, file.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0)
            return refuse(path + " grew shorter while it was read");
        got += size_t(n);
    }
    close(fd);
    std::string why;
    // The parser allocates the channel vectors while the file's bytes are still held, so memory
    // can run out here even though the read succeeded.
    try {
        if (ParseDsdStream(file.data(), file.size(), stream, &why))
            return true;
        *error = path + " is not a DSD stream file: " + why;
    } catch (const std::bad_alloc&) {
        *error = "no memory for the stream of " + path;
    }
    return false;
}

}  // namespace asiotool
