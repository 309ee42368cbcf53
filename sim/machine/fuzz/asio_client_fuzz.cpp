// An ASIO client process's side of the door, against a served machine with the ASIO headset on
// virtual time: one session per input, a script of steps taken from the input. The client
// attaches as a process (of either width), opens the ASIO interface, makes events, sends the
// interface's requests with any bytes (or its own event handles, or forged ones), takes buffers
// and maps the memory it is given, writes anything into the headers and data areas, resizes the
// memory, unmaps and maps it again, lets the headset stream, closes its file, and may die at any
// step (the session ends with whatever it holds). After each session the server has let go of
// everything the session held, no mapping of the driver's is left, and a new client finds the
// buffers free for the asking.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract/asio_requests.h"
#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "outside/gateway/gateway_client.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/mdl.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/gateway_server.h"
#include "sim/machine/machine.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

// The machine and its server, made once and kept for the run.
struct Served {
    ptest::ScratchMachineRoot root{"asio-client-fuzz"};
    sim::Machine machine;
    sim::GatewayServer server{machine};
    std::u16string link;
    sim::GatewayServer::Holdings idle;

    Served() {
        Check(NT_SUCCESS(machine.LoadDriver(DriverEntry)));
        Check(NT_SUCCESS(machine.Plug(sim::MakeAsioHeadset())));
        std::string error;
        Check(server.Start(root.Host("gateway.sock"), &error));
        const std::vector<std::u16string> links = machine.Interfaces(GUID_AsioPrivateInterface);
        Check(!links.empty());
        link = links.front();
        idle = server.Held();
    }
};

// The n-th request of the interface, counting function 0x812 (no request) after the last.
ULONG Code(size_t n) {
    n %= std::size(asio::kRequestCodes) + 1;
    return n < std::size(asio::kRequestCodes) ? asio::kRequestCodes[n]
                                              : asio::RequestCode(0x812, asio::kWrite);
}

// The steps of a session.
enum Step : uint8_t {
    kAttach,
    kOpen,
    kCreateEvent,
    kRequest,
    kCreateBuffers,
    kWriteHeader,
    kWriteData,
    kResize,
    kRemap,
    kUnmap,
    kStream,
    kCloseFile,
    kDie,
    kSteps
};

// Virtual time one session may let pass while it streams.
constexpr ULONG kMostStreamingMs = 200;

class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t Word() { return uint16_t(Byte() | Byte() << 8); }
    uint32_t Long() { return uint32_t(Word()) | uint32_t(Word()) << 16; }
    std::vector<uint8_t> Bytes(size_t n) {
        std::vector<uint8_t> bytes;
        while (n-- > 0 && More())
            bytes.push_back(Byte());
        return bytes;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// One buffer's memory as the client maps it.
struct Mapped {
    uint8_t* pages = nullptr;  // null once unmapped
    size_t length = 0;
    uint32_t offset = 0;  // of the header in the pages
    int descriptor = -1;
};

class Session {
public:
    explicit Session(Served& served) : served_(served) {
        std::string error;
        Check(client_.Connect(served.server.SocketPath(), nullptr, &error));
    }
    ~Session() {
        client_.Close();
        for (Mapped& m : buffers_) {
            if (m.pages)
                munmap(m.pages, m.length);
            close(m.descriptor);
        }
        for (int fd : eventDescriptors_)
            close(fd);
    }

    // False when the session ends here.
    bool Run(Script& script) {
        const uint8_t step = script.Byte() % kSteps;
        switch (step) {
            case kAttach: {
                gateway::Request r{gateway::Op::Attach};
                r.code = (script.Byte() & 1) ? 32 : 64;
                const std::optional<gateway::Response> answer = client_.Call(r);
                if (answer && answer->status == 0)
                    width_ = r.code == 32 ? 4 : 8;
                return answer.has_value();
            }
            case kOpen: {
                gateway::Request r{gateway::Op::Open};
                r.text = served_.link;
                const std::optional<gateway::Response> answer = client_.Call(r);
                if (answer && answer->status == 0)
                    file_ = answer->handle;
                return answer.has_value();
            }
            case kCreateEvent: {
                gateway::Request r{gateway::Op::CreateEvent};
                const std::optional<gateway::Response> answer = client_.Call(r);
                if (!answer)
                    return false;
                for (int fd : answer->descriptors)
                    eventDescriptors_.push_back(fd);
                if (answer->status == 0)
                    events_.push_back(answer->handle);
                return true;
            }
            case kRequest:
                return Request(script);
            case kCreateBuffers:
                return CreateBuffers(script);
            case kWriteHeader: {
                Mapped* m = Buffer(script.Byte());
                const uint8_t field = script.Byte() % (sizeof(asio::SharedBufferHeader) / 4);
                const uint32_t value = script.Long();
                if (m)
                    std::memcpy(m->pages + m->offset + 4 * field, &value, 4);
                return true;
            }
            case kWriteData: {
                Mapped* m = Buffer(script.Byte());
                const uint16_t offset = script.Word();
                const uint8_t fill = script.Byte();
                const uint8_t bytes = script.Byte();
                if (m && offset < m->length)
                    std::memset(m->pages + offset, fill,
                                std::min<size_t>(bytes, m->length - offset));
                return true;
            }
            case kResize: {
                const uint8_t which = script.Byte();
                const uint32_t bytes = script.Long();
                if (!buffers_.empty())
                    (void)!ftruncate(buffers_[which % buffers_.size()].descriptor, off_t(bytes));
                return true;
            }
            case kRemap:
            case kUnmap: {
                Mapped* m = Buffer(script.Byte());
                if (!m)
                    return true;
                munmap(m->pages, m->length);
                void* view = step == kUnmap
                                 ? MAP_FAILED
                                 : mmap(m->pages, m->length, PROT_READ | PROT_WRITE,
                                        MAP_SHARED | MAP_FIXED_NOREPLACE, m->descriptor, 0);
                if (view == MAP_FAILED)
                    m->pages = nullptr;
                return true;
            }
            case kStream: {
                const ULONG ms =
                    std::min<ULONG>(1 + script.Byte() % 32, kMostStreamingMs - streamed_);
                streamed_ += ms;
                plat::AdvanceTime(ms * plat::kTicksPerMs);
                return true;
            }
            case kCloseFile: {
                gateway::Request r{gateway::Op::Close};
                r.handle = file_;
                return client_.Call(r).has_value();
            }
            default:
                return false;  // the client dies here, holding whatever it holds
        }
    }

private:
    Mapped* Buffer(uint8_t which) {
        if (buffers_.empty())
            return nullptr;
        Mapped& m = buffers_[which % buffers_.size()];
        return m.pages ? &m : nullptr;
    }

    std::vector<uint8_t> Handle(uint64_t handle) const {
        std::vector<uint8_t> bytes(width_);
        std::memcpy(bytes.data(), &handle, width_);
        return bytes;
    }

    bool Request(Script& script) {
        gateway::Request r{gateway::Op::Ioctl};
        r.handle = file_;
        r.code = Code(script.Byte());
        switch (script.Byte() % 4) {
            case 0:
                r.data = script.Bytes(script.Byte() % 64);
                break;
            case 1: {
                const uint32_t value = script.Long();
                r.data.resize(4);
                std::memcpy(r.data.data(), &value, 4);
                break;
            }
            case 2: {
                // One of the session's own events.
                const uint8_t which = script.Byte();
                r.data = Handle(events_.empty() ? 0 : events_[which % events_.size()]);
                break;
            }
            default:
                r.data = Handle(uint64_t(script.Long()) << 2);  // a handle it never had
                break;
        }
        r.outputBytes = script.Byte();
        const std::optional<gateway::Response> answer = client_.Call(r);
        if (!answer)
            return false;
        for (int fd : answer->descriptors)
            close(fd);
        return true;
    }

    bool CreateBuffers(Script& script) {
        gateway::Request r{gateway::Op::Ioctl};
        r.handle = file_;
        r.code = asio::kCreateBuffers;
        const uint32_t frames = script.Word();
        const uint8_t entries = script.Byte() % 8;
        asio::BufferRequestHeader header{0, entries, frames};
        r.data.resize(sizeof(header));
        std::memcpy(r.data.data(), &header, sizeof(header));
        for (uint8_t e = 0; e < entries; ++e) {
            const asio::BufferRequestEntry entry{uint32_t(script.Byte() & 1),
                                                 uint32_t(script.Byte() % 4)};
            const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
            r.data.insert(r.data.end(), bytes, bytes + sizeof(entry));
        }
        // The room for the answer: the two endpoints' addresses, or whatever the input says.
        const uint8_t room = script.Byte();
        r.outputBytes = (room & 0x80) ? room % 40 : 2 * width_;
        const std::optional<gateway::Response> answer = client_.Call(r);
        if (!answer)
            return false;
        for (size_t i = 0; i < answer->descriptors.size(); ++i) {
            const int fd = answer->descriptors[i];
            struct stat info {};
            void* view =
                fstat(fd, &info) == 0 && info.st_size > 0
                    ? mmap(nullptr, size_t(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
            uint64_t address = 0;
            if (answer->data.size() >= (i + 1) * width_)
                std::memcpy(&address, answer->data.data() + i * width_, width_);
            if (view == MAP_FAILED || buffers_.size() >= 16) {
                close(fd);
                continue;
            }
            buffers_.push_back(
                {static_cast<uint8_t*>(view), size_t(info.st_size), uint32_t(address & 0xFFF), fd});
        }
        return true;
    }

    Served& served_;
    gateway::GatewayClient client_;
    size_t width_ = 8;
    uint64_t file_ = 0;
    std::vector<uint64_t> events_;
    std::vector<int> eventDescriptors_;
    std::vector<Mapped> buffers_;
    ULONG streamed_ = 0;
};

// A new client finds nobody holding the buffers.
bool BuffersAreFree(Served& served) {
    gateway::GatewayClient client;
    std::string error;
    if (!client.Connect(served.server.SocketPath(), nullptr, &error))
        return false;
    gateway::Request attach{gateway::Op::Attach};
    attach.code = 64;
    gateway::Request open{gateway::Op::Open};
    open.text = served.link;
    std::optional<gateway::Response> answer = client.Call(attach);
    if (!answer || answer->status != 0 || !(answer = client.Call(open)) || answer->status != 0)
        return false;
    gateway::Request owned{gateway::Op::Ioctl};
    owned.handle = answer->handle;
    owned.code = asio::kIsBufferOwned;
    owned.outputBytes = 4;
    answer = client.Call(owned);
    ULONG value = 1;
    if (answer && answer->status == 0 && answer->data.size() == 4)
        std::memcpy(&value, answer->data.data(), 4);
    client.Close();
    return value == 0;
}

// The server lets go of what a client held once it has seen the connection end; the driver's
// mappings into the client's process go with its files. An input returns only then: what the
// server still held for it would be seen as the input's leak.
void AwaitLetGo(Served& served) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(served.server.Held() == served.idle &&
             served.machine.ClientGateway().OpenHandles() == 0 &&
             plat::OutstandingUserMappings() == 0)) {
        Check(std::chrono::steady_clock::now() < until);
        plat::AdvanceTime(plat::kTicksPerMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Served& served = *new Served;
    {
        Script script(data, size);
        Session session(served);
        while (script.More() && session.Run(script)) {
        }
    }
    AwaitLetGo(served);
    Check(BuffersAreFree(served));
    // The check's own connection is let go too before the next input.
    AwaitLetGo(served);
    return 0;
}
