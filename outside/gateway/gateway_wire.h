// The wire format of the device-interface gateway's socket: how a user-mode client in another
// process (the configuration library, the button library) reaches the driver that
// `tolvan-sim --serve` runs, as CreateFile, DeviceIoControl and CloseHandle do on Windows.
//
// Every message is a frame: a 32-bit little-endian byte count, then that many bytes of body. A
// body starts with its kind and a sequence number (both 32-bit); the rest depends on the kind.
// The server's first frame on a connection says whether it serves it (Accepted) or not (Refused,
// with the status and the reason; the connection is then closed). A client sends requests; the
// server answers each with a response of the request's sequence number and may at any time push
// a notification (sequence 0) that the client asked for.
//
// Nothing in a frame is trusted: a count larger than kMaxFrameBytes, a field that runs past the
// body, a text or block over its bound, an unknown kind or bytes left over make the frame
// malformed. The server answers a malformed request by closing that client's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <sys/un.h>

#include "platform/common/wintypes.h"

namespace gateway {

// Bounds: a frame's body, a block of request or answer bytes, a text, a list.
inline constexpr uint32_t kMaxFrameBytes = 72 * 1024;
inline constexpr uint32_t kMaxDataBytes = 64 * 1024;
inline constexpr uint32_t kMaxTextChars = 512;
inline constexpr uint32_t kMaxListEntries = 64;

// {4D1E55B2-F16F-11CF-88CB-001111000030}: the HID device-interface class, under which
// ListInterfaces lists the HID interfaces that OpenHid opens.
inline constexpr GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// The socket's file name in the machine's root.
inline constexpr char kSocketName[] = "gateway.sock";

enum class Op : uint32_t {
    ListInterfaces = 1,  // guid -> texts (symbolic links of the enabled interfaces)
    Open = 2,            // text (symbolic link) -> handle
    Ioctl = 3,           // handle, code, output size, data (input), value -> returned, data
    //                      (the answer buffer starts as `value`: a property set's value)
    Close = 4,         // handle
    EnableEvent = 5,   // handle, data (the KSEVENT request), cookie -> handle (subscription)
    DisableEvent = 6,  // handle (subscription)
    WatchDevices = 7,  // guid (interface class): pushes arrival and removal of its interfaces
    SetDefault = 8,    // flow, text (symbolic link): pushes a default change to every watcher
    GetDefault = 9,    // flow -> texts (one: the link, empty when there is none)
    OpenPin = 10,      // handle (filter), pin id, data (data format) -> handle (pin)
    WriteStream = 11,  // handle (pin), data (audio) -> returned (bytes taken), texts (why not all)
    OpenHid = 12,      // text (a HID interface's link) -> handle, data (vendor, product and
    //                    version, 16-bit each); the interface's input reports are pushed
    WriteHid = 13,  // handle (HID), data (an output report)
    Listen = 14,    // code (1 on, 0 off), text (a recording endpoint's link): what it records
    //                    plays on the default playback endpoint while the listen is on
    Attach = 15,  // code (32 or 64): the connection is a client process of that width: the
    //               files it opens from now on, the handles it passes and the memory the driver
    //               maps for it are that process's (sent first, once)
    CreateEvent = 16,  // -> handle (an event of the client's process), descriptor (readable
    //                    each time the event is signalled); only on an attached connection
};
// An Ioctl of the ASIO interface's buffer request, answered on an attached connection, carries
// one descriptor per address in its answer: the memory of that buffer, for the client to map.
// Descriptors travel beside a frame (SCM_RIGHTS), never in it; a frame carries at most
// kMaxDescriptors.
inline constexpr size_t kMaxDescriptors = 16;

// Kinds of the server's frames besides the responses (whose kind is kResponse | op).
inline constexpr uint32_t kResponse = 0x80000000u;
enum class Push : uint32_t {
    Event = 0x40000001,           // cookie: a KS event the client enabled fired
    DeviceArrived = 0x40000002,   // text: the symbolic link
    DeviceRemoved = 0x40000003,   // text: the symbolic link
    DefaultChanged = 0x40000004,  // flow, text
    StreamDrained = 0x40000005,   // handle: a render pin played everything it was given
    HidReport = 0x40000006,       // handle, data: an input report of a HID interface opened
    VolumeChanged = 0x40000007,   // flow: the audio stack changed its default endpoint's volume
    Accepted = 0x40000008,        // the connection is served (the server's first frame)
    Refused = 0x40000009,         // status (cookie), text: why the connection is not served
    SettingChanged = 0x4000000A,  // another client set a property of the driver's private set
};

struct Request {
    Op op = Op::ListInterfaces;
    uint32_t sequence = 0;
    GUID guid{};
    std::u16string text;
    uint64_t handle = 0;
    uint32_t code = 0;  // Ioctl: the control code; OpenPin: the pin id; SetDefault/GetDefault: flow
    uint32_t outputBytes = 0;  // Ioctl: the size of the answer buffer (at most kMaxDataBytes)
    uint32_t cookie = 0;       // EnableEvent: the client's name for the event
    std::vector<uint8_t> data;
    std::vector<uint8_t> value;  // Ioctl: the answer buffer's first bytes (at most outputBytes)
};

struct Response {
    Op op = Op::ListInterfaces;
    uint32_t sequence = 0;
    int32_t status = 0;  // an NTSTATUS
    uint64_t handle = 0;
    uint32_t returned = 0;
    std::vector<std::u16string> texts;
    std::vector<uint8_t> data;
    std::vector<int> descriptors;  // beside the frame; the receiver owns (and closes) them
};

struct Notification {
    Push kind = Push::Event;
    uint32_t cookie = 0;  // Event: the cookie; DefaultChanged, VolumeChanged: the flow; Refused:
    //                       the NTSTATUS
    uint64_t handle = 0;
    std::u16string text;
    std::vector<uint8_t> data;  // HidReport: the report
};

// Whole frames: the count and the body.
std::vector<uint8_t> EncodeRequest(const Request& request);
std::vector<uint8_t> EncodeResponse(const Response& response);
std::vector<uint8_t> EncodeNotification(const Notification& notification);

// Decoders take one body (without its count). Null when the body is malformed.
std::optional<Request> DecodeRequest(const uint8_t* body, size_t bytes);
// A server frame is a response or a notification.
struct ServerFrame {
    bool isResponse = false;
    Response response;
    Notification notification;
};
std::optional<ServerFrame> DecodeServerFrame(const uint8_t* body, size_t bytes);

// The body size a frame's first four bytes announce; null when it is over kMaxFrameBytes or
// too small to hold a kind and a sequence number.
std::optional<uint32_t> FrameBodySize(const uint8_t count[4]);

// The address of the socket file at `path`; false, with the reason, when the path does not fit.
bool SocketAddress(const std::string& path, sockaddr_un* address, std::string* error);

// Whole-buffer socket transfers that go on after a signal and never raise SIGPIPE. False when
// the peer is gone or the socket failed.
bool SendAll(int socket, const uint8_t* data, size_t bytes);
bool ReceiveAll(int socket, uint8_t* data, size_t bytes);
// Reads one frame's body: false at the end of the stream, on an error or on a bad count.
bool ReceiveFrame(int socket, std::vector<uint8_t>* body);
// The same, waiting as long as it takes for the frame's first byte but at most `withinMs`
// milliseconds from there for the rest (negative: no bound): false also when the frame is not
// whole by then. `progressed`, when given, is called each time more of the frame came.
bool ReceiveFrameWithin(int socket, std::vector<uint8_t>* body, int withinMs,
                        const std::function<void()>& progressed = {});
// The same, keeping the descriptors that came beside the frame (at most kMaxDescriptors; more
// are closed).
bool ReceiveFrame(int socket, std::vector<uint8_t>* body, std::vector<int>* descriptors);
// Sends what the socket takes at once of a frame from byte `offset` on, never waiting; the
// descriptors go beside the frame's first byte (offset 0). The bytes sent, 0 when the socket takes
// none now, -1 when the peer is gone or the socket failed.
ssize_t SendSome(int socket, const std::vector<uint8_t>& frame, size_t offset,
                 const std::vector<int>& descriptors);

}  // namespace gateway
