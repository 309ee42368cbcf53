// tolvan-asio's reader of DSD stream files: any bytes are read as a stream or refused with words
// naming the file; what is read is a stream the client can play (a DSD rate, one to six channels,
// every channel as long as the others and not empty), and the bytes read from memory and from the
// file give the same answer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "contract/asio_requests.h"
#include "tools/tolvan-asio/dsd_stream_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes as a file that only this process sees, read by its name as the tool reads one.
    const int fd = memfd_create("stream", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != ssize_t(size))
        abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    asiotool::DsdStream stream;
    std::string error;
    const bool read = asiotool::ReadDsdStreamFile(path, &stream, &error);
    if (read) {
        if (stream.rate < asio::kLowestDsdRate || stream.rate % asio::kDsdSampleBits != 0 ||
            stream.channels < 1 || stream.channels > 6 || stream.bits.size() != stream.channels ||
            stream.bits[0].empty())
            abort();
        for (const auto& channel : stream.bits)
            if (channel.size() != stream.bits[0].size())
                abort();
    } else if (error.find(path) == std::string::npos) {
        abort();
    }
    asiotool::DsdStream parsed;
    std::string why;
    if (asiotool::ParseDsdStream(data, size, &parsed, &why) != read ||
        (read && (parsed.bits != stream.bits || parsed.rate != stream.rate)) ||
        (!read && why.empty()))
        abort();
    close(fd);
    return 0;
}
