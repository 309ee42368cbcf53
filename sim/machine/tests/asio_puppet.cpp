// asio_puppet: an ASIO client process, steered one command at a time on its standard input by
// the test that runs it, so that the machine's virtual time moves only between commands; each
// command answers one line on its standard output. It streams as music software does, or does to
// the buffers it holds what the driver must survive: it writes garbage into every field of the
// headers it was given, truncates and grows the memory behind them, unmaps and maps it again.
//
//   open SOCKET 32|64   connect as a client process of that width and open the ASIO interface
//   mode M | rate R     the data mode (0 PCM, 1 DSD) and the sample rate; answers "status S"
//   counts              "endpoints E outputs O inputs I"
//   info CH IN          channel CH of the outputs (IN 0) or inputs (IN 1): "type T name N"
//   sizes               "sizes F T range MIN MAX PREFERRED GRANULARITY"
//   create FRAMES [CH...]
//                       buffers for every channel, or for the channels named (o2: output 2,
//                       i0: input 0); answers "status S endpoints N"
//   ramp                fills the render buffer with frames whose samples count 1, 2, 3, ... on
//                       both channels (16-bit stereo), across its whole data area
//   pattern             fills the render buffer's data area with bytes of no period shorter than
//                       the area
//   dump I              the bytes of buffer I's data area, in hexadecimal
//   garbage ROW         writes a row of wild values into every header field of every buffer
//   start | stop | dispose
//                       the request; answers "status S"
//   switches            "switches N": the buffer switches the start's event signalled since
//                       the last asking, once it has signalled one (waiting for it a while)
//   look                per buffer: "buffer I input inUse channels size position startPosition
//                       leadBytes notifier transferCount tail T silent Z first F", where T is
//                       "clean" when the bytes of its pages past the data area are all zero, Z is
//                       "yes" when the data area holds only the byte given with `silent`, and F
//                       is the buffer's first channel
//   silent BYTE         the byte `look` compares the data areas with (0 by default)
//   resize BYTES        per buffer: "buffer I R length L", R "ok" or the errno's name of
//                       ftruncate to BYTES, L the memory's length after it
//   remap               per buffer: unmaps it and maps it again at the same place
//   exit                ends at once, holding whatever it holds
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "outside/asio/asio_device.h"

namespace {

struct Buffer {
    asio::SharedBufferHeader* header = nullptr;
    uint8_t* pages = nullptr;  // this process's own mapping of the buffer's memory
    size_t length = 0;
    uint32_t offset = 0;  // of the header in the pages
    uint32_t size = 0;    // the data area's bytes as the driver first said
    bool input = false;   // as the driver first said
};

// Headers no driver may act on, field by field (inUse, isInput, channels, firstChannel, size,
// position, startPosition, leadBytes, notifier, transferCount): a ring of no bytes, one of 256 MiB
// with the position near its end, a ring of three bytes with an unaligned position, one as large
// as the counters go, and nothing at all; every buffer a render one, or every one a capture one.
constexpr size_t kFields = sizeof(asio::SharedBufferHeader) / 4;
const uint32_t kGarbage[][kFields] = {
    {1, 0, 0, 0xFFFFFFFF, 0, 0xFFFFFFF0, 0xFFFFFFF0, 0x7FFFFFFF, 0, 0xFFFFFFFF},
    {1, 0, 0xFFFF, 0, 0x10000000, 0x0FFFF000, 0, 0x10000000, 1, 0},
    {1, 1, 1, 1, 3, 1, 2, 1, 1, 1},
    {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0, 0xFFFFFFF0, 0xFFFFFFF0, 0xFFFFFFF0,
     0xFFFFFFFF, 0xFFFFFFFF},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

std::string ErrnoName(int error) {
    switch (error) {
        case EPERM:
            return "EPERM";
        case EINVAL:
            return "EINVAL";
        case EBUSY:
            return "EBUSY";
        default:
            return "errno" + std::to_string(error);
    }
}

class Owner {
public:
    std::string Do(const std::string& line) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "open") {
            std::string socket;
            int width = 64;
            in >> socket >> width;
            std::string error;
            return device_.Open(socket, width == 32, &error) ? "ok" : "failed " + error;
        }
        if (command == "create") {
            uint32_t frames = 128;
            in >> frames;
            std::vector<asio::BufferRequestEntry> channels;
            std::string channel;
            while (in >> channel)
                channels.push_back({channel[0] == 'i' ? 1u : 0u,
                                    ULONG(std::strtoul(channel.c_str() + 1, nullptr, 10))});
            return Create(frames, channels);
        }
        if (command == "mode" || command == "rate") {
            ULONG value = 0;
            in >> value;
            return Status(
                device_.Set(command == "mode" ? asio::kSetDataMode : asio::kSetSampleRate, value));
        }
        if (command == "counts") {
            NTSTATUS status = 0;
            const std::optional<asio::ChannelCounts> c = device_.ChannelCounts(&status);
            if (!c)
                return Status(status);
            return "endpoints " + std::to_string(c->endpoints) + " outputs " +
                   std::to_string(c->outputs) + " inputs " + std::to_string(c->inputs);
        }
        if (command == "info") {
            asio::ChannelInfo info{};
            in >> info.channel >> info.isInput;
            std::vector<uint8_t> bytes(sizeof(info));
            std::memcpy(bytes.data(), &info, sizeof(info));
            const NTSTATUS status = device_.Request(asio::kGetChannelInfo, bytes, &bytes);
            if (status != 0)
                return Status(status);
            std::memcpy(&info, bytes.data(), sizeof(info));
            info.name[asio::kChannelNameBytes - 1] = 0;
            return "type " + std::to_string(info.type) + " name " + info.name;
        }
        if (command == "sizes")
            return Sizes();
        if (command == "ramp")
            return Ramp();
        if (command == "pattern")
            return Pattern();
        if (command == "dump") {
            size_t which = 0;
            in >> which;
            return Dump(which);
        }
        if (command == "garbage") {
            size_t row = 0;
            in >> row;
            return Garbage(row % std::size(kGarbage));
        }
        if (command == "start") {
            uint64_t handle = 0;
            switchEvent_ = device_.CreateEvent(&handle);
            if (switchEvent_ < 0)
                return "status event";
            return Status(device_.WithHandle(asio::kStart, handle));
        }
        if (command == "switches")
            return Switches();
        if (command == "stop")
            return Status(device_.Set(asio::kStop, 0));
        if (command == "dispose") {
            const NTSTATUS status = device_.DisposeBuffers();
            if (status == 0)
                ForgetMappings();
            return Status(status);
        }
        if (command == "look")
            return Look();
        if (command == "silent") {
            int byte = 0;
            in >> byte;
            silence_ = uint8_t(byte);
            return "ok";
        }
        if (command == "resize") {
            long long bytes = 0;
            in >> bytes;
            return Resize(off_t(bytes));
        }
        if (command == "remap")
            return Remap();
        return "unknown " + command;
    }

private:
    static std::string Status(NTSTATUS status) {
        char text[32];
        std::snprintf(text, sizeof(text), "status 0x%08X", unsigned(status));
        return text;
    }

    std::string Create(uint32_t frames, const std::vector<asio::BufferRequestEntry>& channels) {
        const asio::ChannelCounts c = device_.ChannelCounts().value_or(asio::ChannelCounts{});
        std::vector<asio::SharedBufferHeader*> headers;
        const NTSTATUS status = device_.CreateBuffers(
            frames, channels.empty() ? asioclient::AsioDevice::EveryChannel(c) : channels,
            c.endpoints, &headers);
        buffers_.clear();
        for (size_t i = 0; status == 0 && i < headers.size(); ++i) {
            Buffer b;
            b.header = headers[i];
            b.offset = uint32_t(reinterpret_cast<uintptr_t>(headers[i]) & 0xFFF);
            b.pages = reinterpret_cast<uint8_t*>(headers[i]) - b.offset;
            struct stat info {};
            fstat(device_.BufferDescriptor(i), &info);
            b.length = size_t(info.st_size);
            b.size = headers[i]->size;
            b.input = headers[i]->isInput != 0;
            buffers_.push_back(b);
        }
        return Status(status) + " endpoints " + std::to_string(buffers_.size());
    }

    std::string Ramp() {
        for (Buffer& b : buffers_) {
            if (b.input || !b.header)
                continue;
            auto* data = reinterpret_cast<uint8_t*>(b.header + 1);
            for (uint32_t frame = 0; frame * 4 + 4 <= b.size; ++frame) {
                const int16_t v = int16_t(frame + 1);
                std::memcpy(data + frame * 4, &v, 2);
                std::memcpy(data + frame * 4 + 2, &v, 2);
            }
        }
        return "ok";
    }

    std::string Sizes() {
        std::vector<uint8_t> sizes(sizeof(asio::BufferSizes)), range(sizeof(asio::BufferSizeRange));
        NTSTATUS status = device_.Request(asio::kGetBufferSizes, {}, &sizes);
        if (status == 0)
            status = device_.Request(asio::kGetBufferSizeRange, {}, &range);
        if (status != 0)
            return Status(status);
        asio::BufferSizes s{};
        asio::BufferSizeRange r{};
        std::memcpy(&s, sizes.data(), sizeof(s));
        std::memcpy(&r, range.data(), sizeof(r));
        return "sizes " + std::to_string(s.frames) + " " + std::to_string(s.twice) + " range " +
               std::to_string(r.minimum) + " " + std::to_string(r.maximum) + " " +
               std::to_string(r.preferred) + " " + std::to_string(r.granularity);
    }

    std::string Pattern() {
        for (Buffer& b : buffers_) {
            if (b.input || !b.header)
                continue;
            auto* data = reinterpret_cast<uint8_t*>(b.header + 1);
            uint32_t state = 0x2545F491;
            for (uint32_t at = 0; at < b.size; ++at) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                data[at] = uint8_t(state >> 11);
            }
        }
        return "ok";
    }

    std::string Dump(size_t which) {
        if (which >= buffers_.size() || !buffers_[which].header)
            return "none";
        const Buffer& b = buffers_[which];
        const auto* data = reinterpret_cast<const uint8_t*>(b.header + 1);
        std::string hex;
        hex.reserve(2 * b.size);
        for (uint32_t at = 0; at < b.size; ++at) {
            char pair[3];
            std::snprintf(pair, sizeof(pair), "%02x", data[at]);
            hex += pair;
        }
        return hex;
    }

    std::string Garbage(size_t row) {
        for (Buffer& b : buffers_) {
            if (!b.header)
                continue;
            std::memcpy(b.header, kGarbage[row], sizeof(kGarbage[row]));
        }
        return "ok";
    }

    std::string Look() {
        std::string answer;
        for (size_t i = 0; i < buffers_.size(); ++i) {
            const Buffer& b = buffers_[i];
            if (!b.header) {
                answer += "buffer " + std::to_string(i) + " unmapped;";
                continue;
            }
            const asio::SharedBufferHeader h = *b.header;
            char line[256];
            std::snprintf(line, sizeof(line), "buffer %zu %u %u %u %u %u %u %u %u %u", i, h.isInput,
                          h.inUse, h.channels, h.size, h.position, h.startPosition, h.leadBytes,
                          h.notifier, h.transferCount);
            // Past the data area the driver first gave, up to the end of the pages.
            const size_t end = b.offset + sizeof(asio::SharedBufferHeader) + b.size;
            bool clean = true;
            for (size_t at = end; at < b.length; ++at)
                clean = clean && b.pages[at] == 0;
            bool silent = true;
            const uint8_t* data = reinterpret_cast<const uint8_t*>(b.header + 1);
            for (uint32_t at = 0; at < b.size; ++at)
                silent = silent && data[at] == silence_;
            answer += std::string(line) + (clean ? " tail clean" : " tail dirty") +
                      (silent ? " silent yes" : " silent no") + " first " +
                      std::to_string(h.firstChannel) + (i + 1 < buffers_.size() ? ";" : "");
        }
        return answer;
    }

    // The switches signalled so far: the event's descriptor counts them. The machine's virtual
    // time does not move while the client waits, so a switch signalled before the asking is
    // there however long the descriptor takes.
    std::string Switches() {
        if (switchEvent_ < 0)
            return "switches none";
        pollfd p{switchEvent_, POLLIN, 0};
        uint64_t count = 0;
        if (poll(&p, 1, 10000) == 1 && read(switchEvent_, &count, sizeof(count)) != sizeof(count))
            count = 0;
        return "switches " + std::to_string(count);
    }

    // Sets the size of the memory behind every buffer.
    std::string Resize(off_t bytes) {
        std::string answer;
        for (size_t i = 0; i < buffers_.size(); ++i) {
            const int fd = device_.BufferDescriptor(i);
            const std::string result = ftruncate(fd, bytes) == 0 ? "ok" : ErrnoName(errno);
            struct stat info {};
            fstat(fd, &info);
            answer += "buffer " + std::to_string(i) + " " + result + " length " +
                      std::to_string(info.st_size) + (i + 1 < buffers_.size() ? ";" : "");
        }
        return answer;
    }

    // Unmaps every buffer and maps it again at the same place from its descriptor: the same
    // memory, whatever the file says now.
    std::string Remap() {
        std::string answer;
        for (size_t i = 0; i < buffers_.size(); ++i) {
            Buffer& b = buffers_[i];
            if (!b.pages)
                continue;
            munmap(b.pages, b.length);
            void* view = mmap(b.pages, b.length, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_FIXED_NOREPLACE, device_.BufferDescriptor(i), 0);
            const bool again = view == b.pages;
            if (!again) {
                b.pages = nullptr;
                b.header = nullptr;
            }
            answer += "buffer " + std::to_string(i) + (again ? " mapped" : " lost") +
                      (i + 1 < buffers_.size() ? ";" : "");
        }
        return answer;
    }

    // The client's views went with the buffers (the device unmapped them).
    void ForgetMappings() { buffers_.clear(); }

    asioclient::AsioDevice device_;
    std::vector<Buffer> buffers_;
    uint8_t silence_ = 0;
    int switchEvent_ = -1;  // the start's event, as the client waits on it
};

}  // namespace

int main() {
    Owner owner;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "exit")
            _exit(0);  // ends holding whatever it holds, as a killed client does
        std::cout << owner.Do(line) << std::endl;
    }
    return 0;
}
