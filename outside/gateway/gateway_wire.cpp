/*
 * Turns the gateway's requests, responses and notifications into length-prefixed little-endian
 * frames and back, and moves those frames over a Unix stream socket. One field routine per message
 * family serves both directions, so an encoder and its decoder agree on order by construction; the
 * encoders cut over-long fields to the bounds that the decoders enforce. The receiving side reads
 * the four count bytes first, has FrameBodySize judge them, and only then sizes a buffer for the
 * body, which the caller hands to a decoder. Descriptors take a separate route: SendSome attaches
 * them to a frame's first byte, and the descriptor-keeping ReceiveFrame collects them.
 */
#include "outside/gateway/gateway_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace gateway {
namespace {

// The fields of every frame are written down once, in the Fields functions below, for both
// directions: a Writer appends what it is given, a Reader fills it in. A Reader's first field
// that does not fit (or breaks its bound) makes every later read fail too, so a decoder checks
// `ok` once at the end.
class Writer {
public:
    Writer() { bytes_.resize(4); }  // the count, filled in by Finish
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(uint8_t(v >> (8 * i)));
    }
    // Mirrors the Reader's signed overload, so that the shared field routines can name a signed or
    // an unsigned field alike. The bit pattern is kept: -1 goes out as FF FF FF FF and comes back
    // as -1.
    void U32(const int32_t& v) { U32(uint32_t(v)); }
    void U64(uint64_t v) {
        U32(uint32_t(v));
        U32(uint32_t(v >> 32));
    }
    void Guid(const GUID& g) {
        uint8_t raw[sizeof(GUID)];
        std::memcpy(raw, &g, sizeof(raw));
        bytes_.insert(bytes_.end(), raw, raw + sizeof(raw));
    }
    // The count is in 16-bit units, not bytes, and each unit goes low byte first. A text over the
    // bound is cut rather than refused, because the Reader would reject the whole frame: 600 units
    // go out as the first 512, in 4 + 1024 bytes.
    void Text(const std::u16string& text) {
        const size_t count = text.size() < kMaxTextChars ? text.size() : kMaxTextChars;
        U32(uint32_t(count));
        for (size_t i = 0; i < count; ++i) {
            bytes_.push_back(uint8_t(text[i]));
            bytes_.push_back(uint8_t(text[i] >> 8));
        }
    }
    // A longer block is silently cut to kMaxDataBytes, so a caller to whom the tail matters has to
    // split the block beforehand.
    void Data(const std::vector<uint8_t>& data) {
        const size_t count = data.size() < kMaxDataBytes ? data.size() : kMaxDataBytes;
        U32(uint32_t(count));
        bytes_.insert(bytes_.end(), data.begin(), data.begin() + ptrdiff_t(count));
    }
    // A full list still fits a frame: 64 texts of 512 units take 64 * (4 + 1024) = 65792 bytes,
    // under the 73728 of kMaxFrameBytes with the few fixed fields added.
    void Texts(const std::vector<std::u16string>& texts) {
        const size_t count = texts.size() < kMaxListEntries ? texts.size() : kMaxListEntries;
        U32(uint32_t(count));
        for (size_t i = 0; i < count; ++i)
            Text(texts[i]);
    }
    // The count leaves out its own four bytes: a body of just kind and sequence gives 8, written
    // 08 00 00 00. The buffer is moved out, so a Writer is good for one frame.
    std::vector<uint8_t> Finish() {
        const uint32_t body = uint32_t(bytes_.size() - 4);
        for (int i = 0; i < 4; ++i)
            bytes_[size_t(i)] = uint8_t(body >> (8 * i));
        return std::move(bytes_);
    }

private:
    std::vector<uint8_t> bytes_;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t bytes) : data_(data), left_(bytes) {}
    // After a failed Take the raw bytes are still zero, so the value reads as 0 instead of
    // something indeterminate; callers must consult `ok` to tell this from a real 0.
    void U32(uint32_t& v) {
        uint8_t raw[4] = {};
        Take(raw, 4);
        v = uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 |
            uint32_t(raw[3]) << 24;
    }
    void U32(int32_t& v) {
        uint32_t raw = 0;
        U32(raw);
        v = int32_t(raw);
    }
    void U64(uint64_t& v) {
        uint32_t low = 0, high = 0;
        U32(low);
        U32(high);
        v = low | uint64_t(high) << 32;
    }
    void Guid(GUID& g) {
        uint8_t raw[sizeof(GUID)] = {};
        Take(raw, sizeof(raw));
        std::memcpy(&g, raw, sizeof(raw));
    }
    void Text(std::u16string& text) {
        uint32_t count = 0;
        U32(count);
        // Both bounds are checked before the resize, so a false count cannot cause a large
        // allocation or a read past the body. With 10 bytes left, a count of 5 passes and 6 fails.
        if (!ok || count > kMaxTextChars || size_t(count) * 2 > left_) {
            ok = false;
            return;
        }
        text.resize(count);
        for (uint32_t i = 0; i < count; ++i)
            text[i] = char16_t(data_[2 * i] | data_[2 * i + 1] << 8);
        Skip(size_t(count) * 2);
    }
    void Data(std::vector<uint8_t>& data) {
        uint32_t count = 0;
        U32(count);
        if (!ok || count > kMaxDataBytes || count > left_) {
            ok = false;
            return;
        }
        data.assign(data_, data_ + count);
        Skip(count);
    }
    void Texts(std::vector<std::u16string>& texts) {
        uint32_t count = 0;
        U32(count);
        if (count > kMaxListEntries)
            ok = false;
        // Entries are appended one at a time and the loop ends at the first bad one, so an
        // announced count alone reserves no memory.
        for (uint32_t i = 0; i < count && ok; ++i) {
            texts.emplace_back();
            Text(texts.back());
        }
    }
    // Every byte read, nothing left over, no bound broken.
    bool Done() const { return ok && left_ == 0; }

    bool ok = true;

private:
    // Reads either the full `n` bytes or none, leaving `out` untouched on failure. Comparing `n`
    // with what is left, before Skip, keeps `left_` from wrapping below zero.
    void Take(uint8_t* out, size_t n) {
        if (!ok || n > left_) {
            ok = false;
            return;
        }
        std::memcpy(out, data_, n);
        Skip(n);
    }
    void Skip(size_t n) {
        data_ += n;
        left_ -= n;
    }

    const uint8_t* data_;
    size_t left_;
};

// What follows a request's kind and sequence number.
template <class IO, class R>
void RequestFields(IO& io, R& r) {
    switch (r.op) {
        case Op::ListInterfaces:
        case Op::WatchDevices:
            io.Guid(r.guid);
            break;
        case Op::Open:
            io.Text(r.text);
            break;
        // With both blocks empty this adds 8 + 4 + 4 + 4 + 4 = 24 bytes, making a body of 32 with
        // the kind and the sequence number.
        case Op::Ioctl:
            io.U64(r.handle);
            io.U32(r.code);
            io.U32(r.outputBytes);
            io.Data(r.data);
            io.Data(r.value);
            break;
        case Op::Close:
        case Op::DisableEvent:
            io.U64(r.handle);
            break;
        case Op::EnableEvent:
            io.U64(r.handle);
            io.U32(r.cookie);
            io.Data(r.data);
            break;
        case Op::SetDefault:
        case Op::Listen:
            io.U32(r.code);
            io.Text(r.text);
            break;
        case Op::GetDefault:
        case Op::Attach:
            io.U32(r.code);
            break;
        case Op::CreateEvent:
            break;
        case Op::OpenPin:
            io.U64(r.handle);
            io.U32(r.code);
            io.Data(r.data);
            break;
        case Op::WriteStream:
        case Op::WriteHid:
            io.U64(r.handle);
            io.Data(r.data);
            break;
        case Op::OpenHid:
            io.Text(r.text);
            break;
    }
}

// What follows a response's kind, sequence number and status.
template <class IO, class R>
void ResponseFields(IO& io, R& r) {
    switch (r.op) {
        case Op::ListInterfaces:
        case Op::GetDefault:
            io.Texts(r.texts);
            break;
        case Op::Open:
        case Op::EnableEvent:
        case Op::OpenPin:
        case Op::CreateEvent:
            io.U64(r.handle);
            break;
        case Op::Ioctl:
            io.U32(r.returned);
            io.Data(r.data);
            break;
        case Op::WriteStream:
            io.U32(r.returned);
            io.Texts(r.texts);  // why less than given was taken (none when all was)
            break;
        case Op::OpenHid:
            io.U64(r.handle);
            io.Data(r.data);
            break;
        case Op::Close:
        case Op::WriteHid:
        case Op::Listen:
        case Op::DisableEvent:
        case Op::WatchDevices:
        case Op::SetDefault:
        case Op::Attach:
            break;
    }
}

// What follows a notification's kind and sequence number (0). False for an unknown kind.
template <class IO, class N>
bool NotificationFields(IO& io, N& n) {
    switch (n.kind) {
        case Push::Event:
        case Push::VolumeChanged:
            io.U32(n.cookie);
            return true;
        case Push::Accepted:
            return true;
        case Push::Refused:
            io.U32(n.cookie);
            io.Text(n.text);
            return true;
        case Push::DeviceArrived:
        case Push::DeviceRemoved:
            io.Text(n.text);
            return true;
        case Push::DefaultChanged:
            io.U32(n.cookie);
            io.Text(n.text);
            return true;
        case Push::StreamDrained:
            io.U64(n.handle);
            return true;
        case Push::SettingChanged:
            return true;
        case Push::HidReport:
            io.U64(n.handle);
            io.Data(n.data);
            return true;
    }
    return false;
}

// The range test holds only while the op values run without gaps and CreateEvent is the highest:
// now 1 to 16 pass, 0 and 17 do not. An op added after it must move the upper end.
bool KnownOp(uint32_t op) {
    return op >= uint32_t(Op::ListInterfaces) && op <= uint32_t(Op::CreateEvent);
}

// Moves all `bytes` through `once`, one send or receive that answers how many bytes it moved:
// an interrupted call is made again; the peer's end or any other failure stops it.
template <class Byte, class Once>
bool MoveAll(Byte* data, size_t bytes, Once once) {
    while (bytes > 0) {
        const ssize_t moved = once(data, bytes);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            return false;
        data += moved;
        bytes -= size_t(moved);
    }
    return true;
}

}  // namespace

std::vector<uint8_t> EncodeRequest(const Request& r) {
    Writer w;
    w.U32(uint32_t(r.op));
    w.U32(r.sequence);
    RequestFields(w, r);
    return w.Finish();
}

std::optional<Request> DecodeRequest(const uint8_t* body, size_t bytes) {
    Reader in(body, bytes);
    Request r;
    uint32_t op = 0;
    in.U32(op);
    in.U32(r.sequence);
    // The op is checked while it is still a plain number, because RequestFields has no branch that
    // reports an unknown one.
    if (!in.ok || !KnownOp(op))
        return std::nullopt;
    r.op = Op(op);
    RequestFields(in, r);
    // `value` seeds the answer buffer, so it may not be longer than that buffer: 20 value bytes
    // with an outputBytes of 16 are refused. Ops that carry neither field keep the defaults, 0 and
    // empty, and pass.
    if (!in.Done() || r.outputBytes > kMaxDataBytes || r.value.size() > r.outputBytes)
        return std::nullopt;
    return r;
}

std::vector<uint8_t> EncodeResponse(const Response& r) {
    Writer w;
    // The top bit marks a response: an Ioctl answer has kind 0x80000003. The Push values leave
    // that bit clear, which is how DecodeServerFrame tells the two apart.
    w.U32(kResponse | uint32_t(r.op));
    w.U32(r.sequence);
    w.U32(r.status);
    ResponseFields(w, r);
    return w.Finish();
}

std::vector<uint8_t> EncodeNotification(const Notification& n) {
    Writer w;
    w.U32(uint32_t(n.kind));
    w.U32(0);
    NotificationFields(w, n);
    return w.Finish();
}

std::optional<ServerFrame> DecodeServerFrame(const uint8_t* body, size_t bytes) {
    Reader in(body, bytes);
    ServerFrame frame;
    uint32_t kind = 0, sequence = 0;
    in.U32(kind);
    in.U32(sequence);
    if (!in.ok)
        return std::nullopt;
    if (kind & kResponse) {
        if (!KnownOp(kind & ~kResponse))
            return std::nullopt;
        frame.isResponse = true;
        frame.response.op = Op(kind & ~kResponse);
        frame.response.sequence = sequence;
        in.U32(frame.response.status);
        ResponseFields(in, frame.response);
    } else {
        frame.notification.kind = Push(kind);
        // The number was cast to Push unchecked, so this result is what rejects an unknown kind.
        // The sequence number of a notification is read to get past it and then dropped.
        if (!NotificationFields(in, frame.notification))
            return std::nullopt;
    }
    if (!in.Done())
        return std::nullopt;
    return frame;
}

std::optional<uint32_t> FrameBodySize(const uint8_t count[4]) {
    const uint32_t size = uint32_t(count[0]) | uint32_t(count[1]) << 8 | uint32_t(count[2]) << 16 |
                          uint32_t(count[3]) << 24;
    // The lower limit is the kind plus the sequence number, 4 + 4 bytes. It also means that
    // callers always have a non-empty body to receive.
    if (size < 8 || size > kMaxFrameBytes)
        return std::nullopt;
    return size;
}

bool SocketAddress(const std::string& path, sockaddr_un* address, std::string* error) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // The comparison is `>=` because the terminating zero needs a place too; the copy below
    // includes it by taking one byte more than the path's size.
    if (path.empty() || path.size() >= sizeof(address->sun_path)) {
        *error = "the gateway's socket path is empty or too long: " + path;
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool SendAll(int socket, const uint8_t* data, size_t bytes) {
    return MoveAll(data, bytes, [socket](const uint8_t* part, size_t n) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, whose default action
        // ends the process; with it the call fails and MoveAll returns false.
        return send(socket, part, n, MSG_NOSIGNAL);
    });
}

bool ReceiveAll(int socket, uint8_t* data, size_t bytes) {
    return MoveAll(data, bytes,
                   [socket](uint8_t* part, size_t n) { return recv(socket, part, n, 0); });
}

namespace {

// ReceiveAll with a deadline: each wait for more bytes is bounded by the time left.
bool ReceiveAllBy(int socket, uint8_t* data, size_t bytes,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<void()>& progressed) {
    while (bytes > 0) {
        // The time left is worked out afresh on each pass, so a peer that trickles bytes does not
        // extend the deadline. The cast drops fractions: with less than a millisecond left, the
        // time counts as up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd = {socket, POLLIN, 0};
        const int ready = poll(&fd, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // poll can report a socket readable and recv still find nothing; MSG_DONTWAIT turns that
        // into another bounded wait instead of a block beyond the deadline.
        const ssize_t got = recv(socket, data, bytes, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return false;
        data += got;
        bytes -= size_t(got);
        if (progressed)
            progressed();
    }
    return true;
}

// What the socket holds now, up to `bytes`, without waiting: the bytes taken (0 when none is
// there), -1 at the end of the stream or on an error.
ssize_t TakeWaiting(int socket, uint8_t* data, size_t bytes) {
    ssize_t got;
    do {
        got = recv(socket, data, bytes, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return got == 0 ? -1 : got;
}

// Receives exactly `bytes`, taking the descriptors that arrive beside them.
bool ReceiveAllKeeping(int socket, uint8_t* data, size_t bytes, std::vector<int>* descriptors) {
    return MoveAll(data, bytes, [socket, descriptors](uint8_t* into, size_t left) {
        iovec part{into, left};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // MSG_CMSG_CLOEXEC sets close-on-exec as the descriptors arrive, leaving no moment in
        // which another thread's fork and exec could inherit them.
        const ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (got <= 0)
            return got;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // The length of a control message includes its header, so that is taken off first: two
            // descriptors leave 8 bytes, and 8 / 4 = 2.
            const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (descriptors->size() < kMaxDescriptors)
                    descriptors->push_back(fd);
                else
                    close(fd);
            }
        }
        return got;
    });
}

}  // namespace

bool ReceiveFrame(int socket, std::vector<uint8_t>* body, std::vector<int>* descriptors) {
    uint8_t count[4];
    if (!ReceiveAllKeeping(socket, count, sizeof(count), descriptors))
        return false;
    const std::optional<uint32_t> size = FrameBodySize(count);
    if (!size)
        return false;
    body->resize(*size);
    // The vector is passed for the body as well as for the count, so descriptors are picked up
    // whichever read they come with.
    return ReceiveAllKeeping(socket, body->data(), body->size(), descriptors);
}

ssize_t SendSome(int socket, const std::vector<uint8_t>& frame, size_t offset,
                 const std::vector<int>& descriptors) {
    // Nothing left to send gives 0, the same answer as a full socket, so the caller must compare
    // its offset with the frame's size to know that it is done.
    if (offset >= frame.size())
        return 0;
    if (descriptors.size() > kMaxDescriptors)
        return -1;
    ssize_t sent;
    // Past offset 0 the descriptors are ignored, as they went with the first byte. If that first
    // send answered 0, the caller's offset is still 0 and the next call offers them again.
    if (offset > 0 || descriptors.empty()) {
        do {
            sent = send(socket, frame.data() + offset, frame.size() - offset,
                        MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
    } else {
        // The descriptors go beside the first byte alone, so that they arrive with the frame
        // however the rest is split.
        iovec first{const_cast<uint8_t*>(frame.data()), 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
        msghdr message{};
        message.msg_iov = &first;
        message.msg_iovlen = 1;
        message.msg_control = control;
        // The buffer has room for kMaxDescriptors, but only the part in use is announced.
        // CMSG_SPACE counts the trailing padding, while `cmsg_len` below must not, or the receiver
        // could count too many descriptors.
        message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
        do {
            sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
    }
    if (sent < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return sent;
}

bool ReceiveFrame(int socket, std::vector<uint8_t>* body) {
    return ReceiveFrameWithin(socket, body, -1);
}

bool ReceiveFrameWithin(int socket, std::vector<uint8_t>* body, int withinMs,
                        const std::function<void()>& progressed) {
    // What is there already is taken at once: a request mostly comes whole, in two reads.
    uint8_t count[4];
    ssize_t have = TakeWaiting(socket, count, sizeof(count));
    if (have < 0)
        return false;
    if (have == 0) {
        // Waits for a single byte, so that an idle connection may stay quiet indefinitely and the
        // deadline starts only once a frame has begun.
        if (!ReceiveAll(socket, count, 1))
            return false;
        have = 1;
    }
    // One deadline covers the rest of the count and the body together. For a negative `withinMs`
    // the value is computed but not used.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
    auto rest = [&](uint8_t* data, size_t bytes) {
        return withinMs < 0 ? ReceiveAll(socket, data, bytes)
                            : ReceiveAllBy(socket, data, bytes, deadline, progressed);
    };
    // When all four count bytes were there, this asks for 0 bytes and succeeds at once; after a
    // lone first byte it asks for the other 3.
    if (!rest(count + have, sizeof(count) - size_t(have)))
        return false;
    const std::optional<uint32_t> size = FrameBodySize(count);
    if (!size)
        return false;
    body->resize(*size);
    // Bytes taken here do not trigger `progressed`; only pieces that ReceiveAllBy receives do. A
    // body already waiting in full is accepted without another look at the clock.
    have = TakeWaiting(socket, body->data(), body->size());
    return have >= 0 && rest(body->data() + have, body->size() - size_t(have));
}

}  // namespace gateway
