/*
 * Carries a client's ASIO requests over one gateway connection and owns what comes back: event
 * descriptors and mapped buffer memory. Open must succeed first, because it obtains the handle
 * that goes with each device request. Set, Get, WithHandle and ChannelCounts all pass through
 * Request, while CreateBuffers makes its own call, as it needs the descriptors that Request
 * closes. Buffer pointers last until DisposeBuffers succeeds or Close runs; event descriptors last
 * until Close.
 */
#include "outside/asio/asio_device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "contract/device_interface_classes.h"

namespace asioclient {

namespace {
constexpr NTSTATUS kNotConnected = NTSTATUS(0xC000009D);  // STATUS_DEVICE_NOT_CONNECTED
// How long Open waits for a gateway that is there but has every place taken: one usually frees
// up soon, and the program says meanwhile that it has no device yet.
constexpr std::chrono::milliseconds kOpenPatience{10000};
}  // namespace

AsioDevice::~AsioDevice() {
    Close();
}

bool AsioDevice::Open(const std::string& socketPath, bool is32Bit, std::string* error) {
    // A second Open starts from nothing: mappings, events and the handle of the earlier session
    // are dropped first.
    Close();
    is32Bit_ = is32Bit;
    client_.SetPatience(kOpenPatience, [](const std::string& why, std::chrono::milliseconds pause) {
        std::fprintf(stderr, "asio: no device yet: %s; asking again in %lld ms\n", why.c_str(),
                     static_cast<long long>(pause.count()));
    });
    if (!client_.Connect(socketPath, nullptr, error))
        return false;
    // The width is declared before anything else is asked, and the same choice later sets the size
    // of handles and addresses in the requests.
    gateway::Request attach;
    attach.op = gateway::Op::Attach;
    attach.code = is32Bit ? 32 : 64;
    std::optional<gateway::Response> answer = client_.Call(attach);
    if (!answer || answer->status != 0) {
        *error = "the gateway does not take this client as a process of its own";
        return false;
    }
    gateway::Request list;
    list.op = gateway::Op::ListInterfaces;
    list.guid = GUID_AsioPrivateInterface;
    answer = client_.Call(list);
    if (!answer || answer->texts.empty()) {
        *error = "no device offers the ASIO interface";
        return false;
    }
    gateway::Request open;
    open.op = gateway::Op::Open;
    open.text = answer->texts.front();
    answer = client_.Call(open);
    if (!answer || answer->status != 0) {
        *error = "the ASIO interface could not be opened";
        return false;
    }
    // The handle is stored only after all steps succeed, so file_ is 0 after a failed Open.
    file_ = answer->handle;
    return true;
}

void AsioDevice::Unmap() {
    for (const Mapping& m : mappings_) {
        munmap(m.address, m.length);
        close(m.descriptor);
    }
    mappings_.clear();
}

void AsioDevice::Close() {
    Unmap();
    for (int fd : events_)
        close(fd);
    // Emptying the list keeps a later Close, such as the destructor's, from closing the same
    // numbers again after they have been given to other files.
    events_.clear();
    client_.Close();
    file_ = 0;
}

NTSTATUS AsioDevice::Request(ULONG code, const std::vector<uint8_t>& input,
                             std::vector<uint8_t>* output, ULONG* returned) {
    gateway::Request request;
    request.op = gateway::Op::Ioctl;
    request.handle = file_;
    request.code = code;
    request.data = input;
    request.outputBytes = output ? uint32_t(output->size()) : 0;
    std::optional<gateway::Response> answer = client_.Call(request);
    // A lost connection returns before *output and *returned are touched, so they keep what the
    // caller had in them.
    if (!answer)
        return kNotConnected;
    for (int fd : answer->descriptors)
        close(fd);  // only the buffer request hands out memory, and it is read there
    if (output) {
        // The answer is fitted to the caller's room, whatever the status: 4 bytes into room for 8
        // leave the last four zero, and a longer answer is cut.
        std::fill(output->begin(), output->end(), 0);
        std::copy_n(answer->data.begin(), std::min(answer->data.size(), output->size()),
                    output->begin());
    }
    if (returned)
        *returned = answer->returned;
    return answer->status;
}

NTSTATUS AsioDevice::Set(ULONG code, ULONG value) {
    std::vector<uint8_t> input(4);
    std::memcpy(input.data(), &value, 4);
    return Request(code, input, nullptr);
}

std::optional<ULONG> AsioDevice::Get(ULONG code, NTSTATUS* status) {
    std::vector<uint8_t> output(4);
    const NTSTATUS s = Request(code, {}, &output);
    if (status)
        *status = s;
    // Any status other than 0 gives null, not only those that denote errors.
    if (s != 0)
        return std::nullopt;
    ULONG value = 0;
    std::memcpy(&value, output.data(), 4);
    return value;
}

std::optional<asio::ChannelCounts> AsioDevice::ChannelCounts(NTSTATUS* status) {
    std::vector<uint8_t> answer(sizeof(asio::ChannelCounts));
    const NTSTATUS s = Request(asio::kGetChannelCounts, {}, &answer);
    if (status)
        *status = s;
    if (s != 0)
        return std::nullopt;
    asio::ChannelCounts counts{};
    std::memcpy(&counts, answer.data(), sizeof(counts));
    return counts;
}

std::vector<asio::BufferRequestEntry> AsioDevice::EveryChannel(const asio::ChannelCounts& counts) {
    std::vector<asio::BufferRequestEntry> channels;
    // The first member of an entry is 0 for an output and 1 for an input, and numbering restarts
    // for each: two outputs and one input give {0, 0}, {0, 1}, {1, 0}.
    for (ULONG ch = 0; ch < counts.outputs; ++ch)
        channels.push_back({0, ch});
    for (ULONG ch = 0; ch < counts.inputs; ++ch)
        channels.push_back({1, ch});
    return channels;
}

int AsioDevice::CreateEvent(uint64_t* handle) {
    gateway::Request request;
    request.op = gateway::Op::CreateEvent;
    std::optional<gateway::Response> answer = client_.Call(request);
    if (!answer)
        return -1;
    // Exactly one descriptor is expected. Any others that arrived are closed here, since nobody
    // else would hold them, and *handle stays unwritten.
    if (answer->status != 0 || answer->descriptors.size() != 1) {
        for (int fd : answer->descriptors)
            close(fd);
        return -1;
    }
    *handle = answer->handle;
    // The descriptor stays owned by this object, which closes it in Close; the caller may wait on
    // it and read it but must not close it.
    events_.push_back(answer->descriptors[0]);
    return answer->descriptors[0];
}

std::vector<uint8_t> AsioDevice::HandleBytes(uint64_t handle) const {
    std::vector<uint8_t> bytes(is32Bit_ ? 4 : 8);
    // On a little-endian machine the 32-bit form is the low half of the handle: 0x1A4 becomes A4
    // 01 00 00.
    std::memcpy(bytes.data(), &handle, bytes.size());
    return bytes;
}

NTSTATUS AsioDevice::WithHandle(ULONG code, uint64_t handle) {
    return Request(code, HandleBytes(handle), nullptr);
}

NTSTATUS AsioDevice::CreateBuffers(uint32_t frames,
                                   const std::vector<asio::BufferRequestEntry>& channels,
                                   uint32_t endpoints,
                                   std::vector<asio::SharedBufferHeader*>* buffers) {
    // Cleared first, so that a lost connection also leaves the caller with an empty list instead
    // of old pointers.
    buffers->clear();
    std::vector<uint8_t> input(sizeof(asio::BufferRequestHeader) +
                               channels.size() * sizeof(asio::BufferRequestEntry));
    // The input is this header with the channel count, followed directly by the entries.
    const asio::BufferRequestHeader header{0, uint32_t(channels.size()), frames};
    std::memcpy(input.data(), &header, sizeof(header));
    if (!channels.empty())
        std::memcpy(input.data() + sizeof(header), channels.data(),
                    channels.size() * sizeof(asio::BufferRequestEntry));
    gateway::Request request;
    request.op = gateway::Op::Ioctl;
    request.handle = file_;
    request.code = asio::kCreateBuffers;
    request.data = input;
    const uint32_t width = is32Bit_ ? 4 : 8;
    // The driver answers one address per endpoint, in the width of the client: two endpoints take
    // 16 bytes for a 64-bit process and 8 for a 32-bit one.
    request.outputBytes = endpoints * width;
    std::optional<gateway::Response> answer = client_.Call(request);
    if (!answer)
        return kNotConnected;
    NTSTATUS status = answer->status;
    // One descriptor per address the driver answered, in the answer's order.
    if (status == 0 && answer->descriptors.size() != endpoints)
        status = NTSTATUS(0xC0000001);  // STATUS_UNSUCCESSFUL: the memory did not arrive
    for (uint32_t i = 0; status == 0 && i < endpoints; ++i) {
        const int fd = answer->descriptors[i];
        struct stat info {};
        // The length to map comes from the memory object itself; one too small to hold the header
        // is refused before it is mapped.
        if (fstat(fd, &info) != 0 || info.st_size < off_t(sizeof(asio::SharedBufferHeader))) {
            status = NTSTATUS(0xC0000001);
            break;
        }
        void* view = mmap(nullptr, size_t(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            status = NTSTATUS(0xC0000001);
            break;
        }
        // The mapping keeps a duplicate of its own, because the answer's descriptors are all
        // closed after the loop. The duplicate is not inherited across exec.
        const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (kept < 0) {
            // This view is not in mappings_ yet, so the Unmap below would miss it.
            munmap(view, size_t(info.st_size));
            status = NTSTATUS(0xC0000001);
            break;
        }
        mappings_.push_back({view, size_t(info.st_size), kept});
        // Only the offset within a 4096-byte page is taken from the driver's address: one ending
        // in 0x340 puts the header 832 bytes into the view.
        uint64_t address = 0;
        std::memcpy(&address, answer->data.data() + i * width, width);
        // The driver's address of the buffer in the process, and its place in its pages.
        buffers->push_back(reinterpret_cast<asio::SharedBufferHeader*>(static_cast<uint8_t*>(view) +
                                                                       (address & 0xFFF)));
    }
    // Reached on success and failure alike, so the received descriptors are closed once in either
    // case.
    for (int fd : answer->descriptors)
        close(fd);
    if (status != 0) {
        // Unmap releases every mapping held, including those of an earlier call. Dispose of the
        // old buffers before creating new ones: mappings are appended, and BufferDescriptor counts
        // from the oldest.
        Unmap();
        buffers->clear();
    }
    return status;
}

int AsioDevice::BufferDescriptor(size_t i) const {
    return i < mappings_.size() ? mappings_[i].descriptor : -1;
}

NTSTATUS AsioDevice::DisposeBuffers() {
    const NTSTATUS status = Set(asio::kDisposeBuffers, 0);
    // The memory goes only once the driver has agreed; after a refusal the buffer pointers stay
    // valid.
    if (status == 0)
        Unmap();
    return status;
}

}  // namespace asioclient
