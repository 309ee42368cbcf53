#include "sim/machine/gateway_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <system_error>

#include "contract/asio_requests.h"
#include "contract/device_interface_classes.h"
#include "contract/private_property_set.h"
#include "platform/common/utf.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/object.h"
#include "platform/kernel/thread.h"
#include "platform/ks/ks.h"
#include "platform/ks/ksmedia.h"
#include "sim/machine/app_stream.h"
#include "sim/machine/client_process.h"
#include "sim/machine/consumer_control.h"
#include "sim/machine/listen_path.h"

namespace sim {
namespace {

bool GuidLess(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}

gateway::Response Answer(const gateway::Request& request, NTSTATUS status) {
    gateway::Response response;
    response.op = request.op;
    response.sequence = request.sequence;
    response.status = status;
    return response;
}

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// accept's failures that say the process or the system has no descriptor (or memory) for a
// new connection: trying again at once only finds the same.
bool OutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// How long the accepting thread leaves the listener alone when it finds no descriptors, at first
// and at most.
constexpr int kFirstBackOffMs = 10;
constexpr int kMaxBackOffMs = 1000;

// Words to the accepting thread through its pipe.
constexpr char kStopWord = 1;
constexpr char kEndedWord = 2;

// Requests a remote client may send as they are: kernel-streaming properties, whose buffers the
// server copies, and buffered requests, whose buffers the I/O manager copies. Requests that carry
// kernel pointers or handles (events, streaming) have requests of their own.
bool ClientMaySend(ULONG code) {
    return code == IOCTL_KS_PROPERTY || (code & 3) == METHOD_BUFFERED;
}

// A request that sets a node's volume or mute: the audio stack tells every program that watches
// volumes, as it does for its own changes, so that one client's change reaches the others.
bool SetsVolume(const gateway::Request& r) {
    KSPROPERTY property;
    if (r.code != IOCTL_KS_PROPERTY || r.data.size() < sizeof(property))
        return false;
    std::memcpy(&property, r.data.data(), sizeof(property));
    return IsEqualGUID(property.Set, KSPROPSETID_Audio) &&
           (property.Id == KSPROPERTY_AUDIO_VOLUMELEVEL || property.Id == KSPROPERTY_AUDIO_MUTE) &&
           (property.Flags & KSPROPERTY_TYPE_SET) != 0;
}

// A request that sets a property of the driver's private set (an effect's switch or setting).
// The configuration library of each program tells the others, so that a program shows what
// another one changed; the machine's gateway carries that word between them.
bool SetsPrivateSetting(const gateway::Request& r) {
    KSPROPERTY property;
    if (r.code != IOCTL_KS_PROPERTY || r.data.size() < sizeof(property))
        return false;
    std::memcpy(&property, r.data.data(), sizeof(property));
    return IsEqualGUID(property.Set, DspPropertySet) && (property.Flags & KSPROPERTY_TYPE_SET) != 0;
}

// A request that sets a pin's state: the state it sets in *state.
bool SetsState(const gateway::Request& r, KSSTATE* state) {
    KSPROPERTY property;
    if (r.code != IOCTL_KS_PROPERTY || r.data.size() < sizeof(property) ||
        r.value.size() < sizeof(*state))
        return false;
    std::memcpy(&property, r.data.data(), sizeof(property));
    if (!IsEqualGUID(property.Set, KSPROPSETID_Connection) ||
        property.Id != KSPROPERTY_CONNECTION_STATE || (property.Flags & KSPROPERTY_TYPE_SET) == 0)
        return false;
    std::memcpy(state, r.value.data(), sizeof(*state));
    return true;
}

// The bytes a render stream of the format `format` (the client's data format, which the driver
// took) plays in `seconds`; for a format that does not say its rate, those of 48 kHz stereo of
// 16 bits.
size_t BytesOfSeconds(const std::vector<uint8_t>& format, uint32_t seconds) {
    size_t perSecond = 48000 * 4;
    KSDATAFORMAT_WAVEFORMATEX wave{};
    if (format.size() >= sizeof(wave)) {
        std::memcpy(&wave, format.data(), sizeof(wave));
        const size_t said =
            size_t(wave.WaveFormatEx.nSamplesPerSec) * wave.WaveFormatEx.nBlockAlign;
        if (IsEqualGUID(wave.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
            said != 0)
            perSecond = said;
    }
    return std::min(perSecond * seconds, GatewayServer::kStreamBufferBytes);
}

// The state a push tells of, for pushes whose latest alone matters to a client (the default
// endpoint of a data flow, the volume, the driver's settings); 0 for pushes that each count.
uint64_t StateOf(const gateway::Notification& n) {
    switch (n.kind) {
        case gateway::Push::DefaultChanged:
        case gateway::Push::VolumeChanged:
        case gateway::Push::SettingChanged:
            return uint64_t(n.kind) << 32 | n.cookie;
        default:
            return 0;
    }
}

// Bytes that wait to be read on a socket.
int BytesWaiting(int socket) {
    int waiting = 0;
    return ioctl(socket, FIONREAD, &waiting) == 0 ? waiting : 0;
}

// The process at the other end of a Unix socket, and its user in *user; 0 when it cannot be
// told.
pid_t PeerProcess(int socket, uid_t* user) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return 0;
    *user = credentials.uid;
    return credentials.pid;
}

// The program a client process belongs to: the process itself, or the eldest of the unbroken
// line of its forebears that run the same executable in the same process group (a program that
// forks copies of itself is one program, however many processes it makes; a program started
// apart, as a shell starts each job, has a group of its own). The line stops below the machine's
// own process and below a forebear of another user than `user` (the peer's, which its socket
// told); 0 when `peer` is 0.
pid_t ProgramOf(pid_t peer, uid_t user) {
    const auto executable = [](pid_t pid) {
        char path[64], target[4096];
        std::snprintf(path, sizeof(path), "/proc/%d/exe", int(pid));
        const ssize_t length = readlink(path, target, sizeof(target));
        return length > 0 ? std::string(target, size_t(length)) : std::string();
    };
    // The start of one of a process's files under /proc, as a string; false when it is gone.
    const auto readProc = [](pid_t pid, const char* name, char* text, size_t size) {
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/%d/%s", int(pid), name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const ssize_t length = read(fd, text, size - 1);
        close(fd);
        if (length <= 0)
            return false;
        text[length] = 0;
        return true;
    };
    // The parent and the process group, from the process's status line.
    const auto family = [&](pid_t pid, pid_t* parent, pid_t* group) {
        char text[1024];
        if (!readProc(pid, "stat", text, sizeof(text)))
            return false;
        // "pid (name) state ppid pgrp ...": the name may hold anything, its last ')' ends it.
        const char* end = std::strrchr(text, ')');
        int ppid = 0, pgrp = 0;
        if (!end || std::sscanf(end + 1, " %*c %d %d", &ppid, &pgrp) != 2)
            return false;
        *parent = ppid;
        *group = pgrp;
        return true;
    };
    // The effective user of a process, from its status.
    const auto userOf = [&](pid_t pid, uid_t* owner) {
        char text[4096];
        if (!readProc(pid, "status", text, sizeof(text)))
            return false;
        // "Uid:\treal\teffective\tsaved\tfilesystem"
        const char* line = std::strstr(text, "\nUid:");
        unsigned real = 0, effective = 0;
        if (!line || std::sscanf(line + 5, " %u %u", &real, &effective) != 2)
            return false;
        *owner = uid_t(effective);
        return true;
    };
    if (peer <= 0)
        return peer;
    const std::string program = executable(peer);
    pid_t up = 0, group = 0;
    if (program.empty() || !family(peer, &up, &group))
        return peer;
    pid_t eldest = peer;
    // Bounded: a line of forks deeper than this is counted from where the walk stopped.
    for (int depth = 0; depth < 64; ++depth) {
        pid_t next = 0, itsGroup = 0;
        uid_t itsUser = 0;
        if (up <= 1 || up == getpid() || !family(up, &next, &itsGroup) || itsGroup != group ||
            !userOf(up, &itsUser) || itsUser != user || executable(up) != program)
            break;
        eldest = up;
        up = next;
    }
    return eldest;
}

// Whether the client at the other end has hung up (its connection's thread may not have seen it
// yet).
bool HungUp(int socket) {
    pollfd fd = {socket, POLLRDHUP, 0};
    return poll(&fd, 1, 0) == 1 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// A connection's thread, on a stack of a modest size: with many clients served, the stacks then
// leave a process held to little address space the room it needs for everything else.
class ServingThread {
public:
    ServingThread() = default;
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;
    ~ServingThread() {
        if (started_)
            std::terminate();  // as std::thread: a thread still running must be joined first
    }

    // Throws std::system_error when the host refuses the thread, and std::bad_alloc.
    void Start(std::function<void()> body) {
        auto owned = std::make_unique<std::function<void()>>(std::move(body));
        const int error = plat::StartHostThreadWithModestStack(&id_, Run, owned.get());
        if (error != 0)
            throw std::system_error(error, std::generic_category(), "pthread_create");
        owned.release();
        started_ = true;
    }

    void join() {
        if (!started_)
            return;
        pthread_join(id_, nullptr);
        started_ = false;
    }

private:
    static void* Run(void* body) {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
        (*owned)();
        return nullptr;
    }

    pthread_t id_{};
    bool started_ = false;
};

}  // namespace

// Something the pump waits on: an event object the driver signals, and what to tell whom.
struct GatewayServer::PumpSource {
    PKEVENT event = nullptr;    // referenced
    KSEVENTDATA data{};         // the record the driver knows an enabled event by
    uint64_t file = 0;          // the handle the event was enabled on (0: a stream's own event)
    uint64_t subscription = 0;  // the client's name for an enabled event
    std::weak_ptr<Connection> owner;
    gateway::Notification notification;
    std::shared_ptr<HidClass::Reader> reports;       // each report taken is pushed with its bytes
    std::unique_ptr<ConsumerVolumeKeys> volumeKeys;  // the system's: reports move the volume
    // Held while a firing is handed on, by the pump or by the event's disabling, which then marks
    // it removed: nothing is pushed for it after its disabling is answered.
    std::mutex delivering;
    bool removed = false;

    ~PumpSource() {
        if (event)
            ObDereferenceObject(event);
    }
    // A notification event with a handle only for as long as it is being handed over.
    NTSTATUS Create(HANDLE* handle) {
        NTSTATUS status =
            ZwCreateEvent(handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE);
        if (NT_SUCCESS(status))
            status =
                ObReferenceObjectByHandle(*handle, EVENT_ALL_ACCESS, *ExEventObjectType, KernelMode,
                                          reinterpret_cast<PVOID*>(&event), nullptr);
        return status;
    }
};

// The audio that waits in render streams, counted against a bound: that of one program's
// streams, or that of all of them.
struct GatewayServer::StreamShare {
    std::atomic<size_t> bytes{0};
};

// A client's render stream: its audio waits here until the pin's service takes it. Once the
// client has said that no more is coming and the buffer has run dry, the end is signalled when
// the device has played the last byte (the pin's position has passed it), which the pump pushes
// to the client: a client that closes its stream when told (a test tone) cuts nothing off.
class GatewayServer::PlaybackStream final : public plat::IPinDataClient {
public:
    // Which bound held back what a write did not take.
    enum class Full { None, Idle, Stream, Program, Machine, Memory };

    // What the stream holds counts against its program's share and all streams' (`all`); until
    // it runs it holds at most `idleBytes`.
    PlaybackStream(std::shared_ptr<PumpSource> drained, std::shared_ptr<StreamShare> program,
                   std::shared_ptr<StreamShare> all, size_t idleBytes)
        : drained_(std::move(drained)),
          buffer_(kStreamBufferBytes),
          program_(std::move(program)),
          all_(std::move(all)),
          idleBytes_(idleBytes) {}
    ~PlaybackStream() { Give(buffer_.Buffered()); }
    // Takes what fits in this stream's buffer, its program's share and what all streams together
    // may hold; *full says which bound held back the rest.
    size_t Write(const uint8_t* data, size_t bytes, Full* full) {
        *full = Full::None;
        const bool running = running_;
        const size_t bound = running ? kStreamBufferBytes : idleBytes_;
        const size_t buffered = buffer_.Buffered();
        size_t allowed = std::min(bytes, bound > buffered ? bound - buffered : 0);
        if (allowed < bytes)
            *full = running ? Full::Stream : Full::Idle;
        const size_t ofProgram =
            Reserve(program_->bytes, kProgramStreamBytes, allowed, Full::Program, full);
        allowed = Reserve(all_->bytes, kAllStreamsBytes, ofProgram, Full::Machine, full);
        program_->bytes -= ofProgram - allowed;
        const size_t taken = allowed ? buffer_.Write(data, allowed) : 0;
        if (taken < allowed) {
            Give(allowed - taken);
            *full = Full::Memory;  // the buffer's capacity is the bound above
        }
        return taken;
    }
    // Why a write took less than it was given, in words for the client.
    static std::u16string Words(Full full) {
        constexpr size_t kMiB = size_t(1) << 20;
        std::string words;
        switch (full) {
            case Full::None:
                break;
            case Full::Idle:
                words = "the stream holds at most " + std::to_string(kIdleStreamSeconds) +
                        " s of its audio until it runs";
                break;
            case Full::Stream:
                words = "the stream holds at most " + std::to_string(kStreamBufferBytes / kMiB) +
                        " MiB of audio ahead of the device";
                break;
            case Full::Program:
                words =
                    "this program's streams hold their whole share of audio waiting to be "
                    "played (" +
                    std::to_string(kProgramStreamBytes / kMiB) + " MiB)";
                break;
            case Full::Machine:
                words =
                    "the streams of all programs hold all the audio the machine keeps waiting "
                    "to be played (" +
                    std::to_string(kAllStreamsBytes / kMiB) + " MiB)";
                break;
            case Full::Memory:
                words = "the machine has no memory for more audio now";
                break;
        }
        return plat::Utf8ToUtf16(words);
    }
    // The client set the pin's state: a running stream takes more than a few seconds.
    void SetRunning(bool running) { running_ = running; }
    void End() { ended_ = true; }
    const std::shared_ptr<PumpSource>& Drained() const { return drained_; }

    ULONG RenderData(BYTE* out, ULONG bytes) override {
        // Read before taking: a write that lands after the take but before the end was said
        // must not make the buffer look finished.
        const bool ended = ended_;
        const ULONG given = buffer_.RenderData(out, bytes);
        Give(given);
        if (given < bytes && ended)
            dry_ = true;
        return given;
    }
    void AllPlayed() override {
        if (dry_ && !told_) {
            told_ = true;
            KeSetEvent(drained_->event, IO_NO_INCREMENT, FALSE);
        }
    }
    void CaptureData(const BYTE*, ULONG) override {}

private:
    // Takes up to `want` bytes of what `held` may grow to under `bound`; *full is `why` when it
    // took less.
    static size_t Reserve(std::atomic<size_t>& held, size_t bound, size_t want, Full why,
                          Full* full) {
        size_t before = held.load();
        size_t got = 0;
        do {
            got = before >= bound ? 0 : std::min(want, bound - before);
        } while (!held.compare_exchange_weak(before, before + got));
        if (got < want)
            *full = why;
        return got;
    }
    // Audio that left the stream (played, or let go) is room for the program's and everyone's.
    void Give(size_t bytes) {
        program_->bytes -= bytes;
        all_->bytes -= bytes;
    }

    std::shared_ptr<PumpSource> drained_;
    AppStream buffer_;
    std::shared_ptr<StreamShare> program_;
    std::shared_ptr<StreamShare> all_;
    const size_t idleBytes_;
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
    // The pin's service alone touches these, under the pin's lock.
    bool dry_ = false;  // the last byte has gone to the pin
    bool told_ = false;
};

// Sources that one pump thread waits on.
struct GatewayServer::PumpGroup {
    GatewayServer* server = nullptr;
    std::vector<std::shared_ptr<PumpSource>> sources;
    KEVENT wake;  // a source added or removed
    PETHREAD thread = nullptr;
};

// A frame on its way to a client, with the descriptors that go beside it.
struct GatewayServer::Outgoing {
    std::vector<uint8_t> bytes;
    std::vector<int> descriptors;  // the server's, closed once sent
    size_t sent = 0;
    bool answer = false;
    uint64_t state = 0;  // the state a push tells of (0: none), see StateOf

    ~Outgoing() {
        for (int fd : descriptors)
            close(fd);
    }
    Outgoing(std::vector<uint8_t> frame, std::vector<int> fds, bool isAnswer)
        : bytes(std::move(frame)), descriptors(std::move(fds)), answer(isAnswer) {}
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;
};

struct GatewayServer::Connection {
    int socket = -1;
    // Readable when frames wait for a socket that could not take them: the connection's thread
    // sends them as the client reads.
    int wake = -1;
    std::weak_ptr<Connection> self;  // for the pump, which must not keep a gone client
    ServingThread thread;
    std::atomic<bool> done{false};
    // The frames not yet sent, in order; held only for a send that does not wait, never while the
    // socket is waited on, so a push to a client that does not read waits for nobody.
    std::mutex sendLock;
    std::deque<std::unique_ptr<Outgoing>> outgoing;
    size_t outgoingBytes = 0;
    bool answerWaiting = false;  // the last answer is not all sent: no request is read meanwhile
    bool cut = false;            // too much waited for the client: the connection is ending
    // Between requests (waiting), reading one (receiving), handling one (busy), or made way for
    // another client (evicted): only a quiet connection is asked to make way.
    // A connection whose client hung up (or that was cut off) is ending while what it held is let
    // go.
    enum : int { kWaiting, kReceiving, kBusy, kEvicted, kEnding };
    std::atomic<int> state{kWaiting};
    std::atomic<bool> holds{false};      // a file, HID interface, listen, watch or client process
    std::atomic<bool> answered{false};   // it has had an answer
    std::atomic<int64_t> quietSince{0};  // its last answer (or its arrival), steady-clock ns
    std::atomic<int64_t> lastByte{0};    // the last bytes of the frame it is sending came then
    pid_t peer = 0;                      // the client process, by the socket's credentials
    pid_t program = 0;                   // its program (ProgramOf): the share is the program's
    std::shared_ptr<StreamShare> share;  // its program's share of the streams' audio
    std::set<uint64_t> files;            // handles it opened, pins among them
    std::vector<std::shared_ptr<PumpSource>> events;
    // Subscriptions are numbered in the order they are made and never numbered again, so a
    // client that keeps a disabled one cannot reach a later one with it.
    uint64_t nextSubscription = 1;
    std::map<uint64_t, std::shared_ptr<PlaybackStream>> streams;    // by pin handle
    std::map<uint64_t, std::shared_ptr<PumpSource>> hid;            // by HID handle
    std::map<std::u16string, std::unique_ptr<ListenPath>> listens;  // by recording link
    std::vector<GUID> watching;
    bool watchingDefaults = false;
    // A client process of its own (Attach): its requests run in that process.
    std::unique_ptr<ClientProcess> process;
};

GatewayClaim& GatewayClaim::operator=(GatewayClaim&& other) noexcept {
    if (this != &other) {
        Release();
        lock_ = other.lock_;
        path_ = std::move(other.path_);
        other.lock_ = -1;
        other.path_.clear();
    }
    return *this;
}

bool GatewayClaim::Take(const std::string& socketPath, std::string* error) {
    Release();
    const std::string lockPath = socketPath + ".lock";
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = "cannot claim " + socketPath + " (" + lockPath + "): " + std::strerror(errno);
        return false;
    }
    // The lock goes with the process, however it ends: a machine that died leaves the file but
    // not the claim.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            *error = "cannot claim " + socketPath + " (" + lockPath + "): " + std::strerror(errno);
            close(fd);
            return false;
        }
        char text[32] = {};
        const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
        close(fd);
        char* end = nullptr;
        const long holder = got > 0 ? std::strtol(text, &end, 10) : 0;
        const bool told = holder > 0 && end != text && (*end == '\n' || *end == 0);
        if (told)
            *error = "a machine already serves this root: process " + std::to_string(holder) +
                     " serves it at " + socketPath + " (its programs reach it there; kill " +
                     std::to_string(holder) + " stops it), or give this machine another root";
        else
            *error = "a machine already serves this root at " + socketPath + " (the process that " +
                     "holds " + lockPath + " serves it), or give this machine another root";
        return false;
    }
    // The holder's number, for a second machine to say who serves the root: written over the
    // last holder's and then cut to length, so that it is never read empty.
    char number[32];
    const int length = std::snprintf(number, sizeof(number), "%d\n", int(getpid()));
    if (pwrite(fd, number, size_t(length), 0) != length || ftruncate(fd, length) != 0) {
        // The claim holds without the number: a second machine is refused all the same.
    }
    lock_ = fd;
    path_ = socketPath;
    return true;
}

void GatewayClaim::Release() {
    if (lock_ >= 0)
        close(lock_);  // the file stays: removing it would let two machines lock two files
    lock_ = -1;
    path_.clear();
}

GatewayServer::GatewayServer(Machine& machine)
    : machine_(machine),
      allStreams_(std::make_shared<StreamShare>()),
      watched_(GuidLess),
      notifications_(GuidLess) {}

GatewayServer::~GatewayServer() {
    Stop();
}

bool GatewayServer::Start(const std::string& path, std::string* error) {
    GatewayClaim claim;
    return claim.Take(path, error) && Start(std::move(claim), error);
}

bool GatewayServer::Start(GatewayClaim claim, std::string* error) {
    if (!claim.Held()) {
        *error = "the gateway's socket is not claimed";
        return false;
    }
    const std::string path = claim.SocketPath();
    sockaddr_un address;
    if (!gateway::SocketAddress(path, &address, error))
        return false;
    // Each client takes two descriptors (its socket and its wake): a process started with the
    // common bound of 1024 would run out of them before its places ran out.
    constexpr rlim_t kDescriptorsBeside =
        256;  // the machine's own, the listener, a client's buffers
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < 2 * kMaxConnections + kDescriptorsBeside) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kMaxConnections + kDescriptorsBeside);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The ending connections' words must never block them: the accepting thread reads them all.
    if (s < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("no socket: ") + std::strerror(errno);
        if (s >= 0)
            close(s);
        return false;
    }
    // The claim is this machine's: a socket at the path was left by a machine that died. Anything
    // else there is not a machine's to remove.
    struct stat left {};
    if (lstat(path.c_str(), &left) == 0) {
        if (!S_ISSOCK(left.st_mode)) {
            *error = "cannot serve at " + path + ": a file that is not a socket is there";
            close(s);
            close(wake_[0]);
            close(wake_[1]);
            wake_[0] = wake_[1] = -1;
            return false;
        }
        unlink(path.c_str());
    }
    // Owner-only from the moment it exists: the mask is in force while bind creates the file.
    const mode_t mask = umask(0177);
    const int bound = bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    umask(mask);
    struct stat made {};
    if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(s, 16) != 0 ||
        lstat(path.c_str(), &made) != 0) {
        *error = "cannot serve at " + path + ": " + std::strerror(errno);
        close(s);
        close(wake_[0]);
        close(wake_[1]);
        wake_[0] = wake_[1] = -1;
        return false;
    }
    socketDevice_ = made.st_dev;
    socketInode_ = made.st_ino;
    claim_ = std::move(claim);
    listener_ = s;
    reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    path_ = path;
    pumpStop_ = false;
    OpenConsumerControls();
    acceptor_ = std::thread([this] { Accept(); });
    return true;
}

void GatewayServer::Stop() {
    if (listener_ < 0)
        return;
    (void)!write(wake_[1], &kStopWord, 1);
    acceptor_.join();
    StopNotifications();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& connection : connections_) {
            std::lock_guard<std::mutex> sending(connection->sendLock);
            if (!connection->done)
                shutdown(connection->socket, SHUT_RDWR);
        }
        all.swap(connections_);
    }
    for (auto& connection : all)
        connection->thread.join();
    CloseConsumerControls();
    StopPump();
    close(listener_);
    if (reserve_ >= 0)
        close(reserve_);
    reserve_ = -1;
    close(wake_[0]);
    close(wake_[1]);
    listener_ = wake_[0] = wake_[1] = -1;
    // Only the socket this server made: one put there since by someone else is theirs.
    struct stat now {};
    if (lstat(path_.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == socketDevice_ &&
        now.st_ino == socketInode_)
        unlink(path_.c_str());
    claim_.Release();
}

size_t GatewayServer::Connections() const {
    std::lock_guard<std::mutex> guard(lock_);
    return OpenLocked();
}

bool GatewayServer::CountsLocked(Connection& c) {
    const int state = c.state;
    if (c.done || (state != Connection::kWaiting && state != Connection::kReceiving &&
                   state != Connection::kBusy))
        return false;
    // A client that has closed its end is gone, though the server may still be letting go of what
    // it held: its place is free for the program's next connection.
    std::lock_guard<std::mutex> sending(c.sendLock);
    return !c.done && !HungUp(c.socket);
}

size_t GatewayServer::OpenLocked() const {
    size_t open = 0;
    for (const auto& c : connections_)
        open += CountsLocked(*c);
    return open;
}

size_t GatewayServer::OpenOfLocked(pid_t program) const {
    size_t open = 0;
    for (const auto& c : connections_)
        open += c->program == program && CountsLocked(*c);
    return open;
}

bool GatewayServer::MakeWayLocked(pid_t program) {
    constexpr int64_t kNsPerMs = 1000000;
    for (;;) {
        const int64_t now = SteadyNs();
        // The connection quiet the longest, and since when.
        Connection* oldest = nullptr;
        int oldestState = Connection::kWaiting;
        int64_t oldestSince = 0;
        for (const auto& c : connections_) {
            if (program != 0 && c->program != program)
                continue;
            const int state = c->state;
            int64_t since = 0;
            if (state == Connection::kWaiting) {
                since = c->quietSince;
                // A newcomer is given the time to ask its first question.
                if (c->holds || (!c->answered && now - since < kFirstRequestMs * kNsPerMs))
                    continue;
                // Its next request is on its way, or its last answer is: it is not quiet.
                std::lock_guard<std::mutex> sending(c->sendLock);
                if (c->done || !c->outgoing.empty() || BytesWaiting(c->socket) > 0)
                    continue;
            } else if (state == Connection::kReceiving) {
                since = c->lastByte;
                if (c->done || now - since < kStalledFrameMs * kNsPerMs)
                    continue;
            } else {
                continue;
            }
            if (!oldest || since < oldestSince) {
                oldest = c.get();
                oldestState = state;
                oldestSince = since;
            }
        }
        if (oldest == nullptr)
            return false;
        // A request that began (or a frame that went on) meanwhile keeps it; the next quietest
        // is asked then.
        if (!oldest->state.compare_exchange_strong(oldestState, Connection::kEvicted))
            continue;
        std::lock_guard<std::mutex> sending(oldest->sendLock);
        if (!oldest->done)
            shutdown(oldest->socket, SHUT_RDWR);
        return true;
    }
}

bool GatewayServer::HoldsSomething(const Connection& c) {
    return !c.files.empty() || !c.hid.empty() || !c.listens.empty() || !c.watching.empty() ||
           c.watchingDefaults || c.process != nullptr || !c.events.empty() || !c.streams.empty();
}

GatewayServer::Holdings GatewayServer::Held() const {
    Holdings held;
    {
        std::lock_guard<std::mutex> guard(lock_);
        held.connections = connections_.size();
        held.watchedClasses = watched_.size();
    }
    held.streamBytes = allStreams_->bytes;
    std::lock_guard<std::mutex> guard(pumpLock_);
    for (const auto& group : pumpGroups_) {
        held.pumpSources += group->sources.size();
        held.pumpThreads += group->thread != nullptr;
    }
    return held;
}

std::shared_ptr<GatewayServer::StreamShare> GatewayServer::ShareOfLocked(pid_t program) {
    if (program == 0)
        return std::make_shared<StreamShare>();  // a client that cannot be told is its own
    for (auto it = shares_.begin(); it != shares_.end();)
        it = it->second.expired() ? shares_.erase(it) : std::next(it);
    std::shared_ptr<StreamShare> share = shares_[program].lock();
    if (!share) {
        share = std::make_shared<StreamShare>();
        shares_[program] = share;
    }
    return share;
}

void GatewayServer::ReapLocked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void GatewayServer::ForgetUnwatchedClasses() {
    // A class being watched meanwhile takes this lock first, so it is either still unwatched
    // here or seen watched.
    std::lock_guard<std::mutex> notifying(notificationsLock_);
    std::vector<PVOID> unregister;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = watched_.begin(); it != watched_.end();) {
            bool watching = false;
            for (const auto& c : connections_)
                for (const GUID& g : c->watching)
                    watching = watching || (!c->done && IsEqualGUID(g, it->first));
            it = watching ? std::next(it) : watched_.erase(it);
        }
        for (auto it = notifications_.begin(); it != notifications_.end();) {
            if (watched_.count(it->first)) {
                ++it;
            } else {
                unregister.push_back(it->second);
                it = notifications_.erase(it);
            }
        }
    }
    // Outside lock_: unregistering waits for a running notification, which takes lock_.
    for (PVOID entry : unregister)
        IoUnregisterPlugPlayNotification(entry);
}

void GatewayServer::Refuse(int s, NTSTATUS status, const std::u16string& reason) {
    try {
        gateway::Notification refused;
        refused.kind = gateway::Push::Refused;
        refused.cookie = uint32_t(status);
        refused.text = reason;
        const std::vector<uint8_t> frame = gateway::EncodeNotification(refused);
        // A new socket's buffer takes the small frame at once; a client gone already misses
        // nothing.
        (void)!send(s, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } catch (const std::bad_alloc&) {
        // No memory even for the words: the newcomer finds its connection closed.
    }
    close(s);
}

bool GatewayServer::BackOff(int ms) {
    pollfd stop = {wake_[0], POLLIN, 0};
    if (poll(&stop, 1, ms) <= 0)
        return true;
    char words[64];
    ssize_t got = 0;
    bool stopping = false;
    while ((got = read(wake_[0], words, sizeof(words))) > 0)
        stopping = stopping || std::memchr(words, kStopWord, size_t(got)) != nullptr;
    if (!stopping) {
        std::lock_guard<std::mutex> guard(lock_);
        ReapLocked();  // a connection ended: its descriptors are free again
    }
    return !stopping;
}

void GatewayServer::Accept() {
    int backOffMs = kFirstBackOffMs;
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents) {
            char words[64];
            ssize_t got = 0;
            bool stop = false;
            while ((got = read(wake_[0], words, sizeof(words))) > 0)
                stop = stop || std::memchr(words, kStopWord, size_t(got)) != nullptr;
            if (stop)
                return;
            {
                std::lock_guard<std::mutex> guard(lock_);
                ReapLocked();
            }
            ForgetUnwatchedClasses();
            continue;
        }
        ++acceptsTried_;
        int s = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0 && OutOfDescriptors(errno)) {
            // The descriptor kept for this lets the newcomer in long enough to be told why it
            // is not served, rather than left waiting while the listener keeps saying it is
            // there.
            if (reserve_ >= 0) {
                close(reserve_);
                reserve_ = -1;
                ++acceptsTried_;
                s = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (s >= 0)
                    Refuse(s, STATUS_INSUFFICIENT_RESOURCES,
                           u"the machine has no descriptors left for another client");
                reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            // Until descriptors come back, the listener is not looked at for a while, longer
            // each time: the clients served meanwhile are answered as ever.
            if (reserve_ < 0 || s < 0) {
                if (!BackOff(backOffMs))
                    return;
                backOffMs = std::min(backOffMs * 2, kMaxBackOffMs);
            }
            continue;
        }
        if (s < 0)
            continue;
        backOffMs = kFirstBackOffMs;
        // A newcomer gone already (a flood connects and closes) costs the machine nothing more.
        char first = 0;
        if (recv(s, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            close(s);
            continue;
        }
        uid_t user = 0;
        const pid_t peer = PeerProcess(s, &user);
        const pid_t program = ProgramOf(peer, user);
        std::lock_guard<std::mutex> guard(lock_);
        // The machine's own process (a tool inside it) is not another program: it is not bound
        // per program.
        if (program != 0 && peer != getpid() &&
            OpenOfLocked(program) >= kMaxConnectionsPerProcess && !MakeWayLocked(program)) {
            Refuse(s, STATUS_INSUFFICIENT_RESOURCES,
                   plat::Utf8ToUtf16("one program may have at most " +
                                     std::to_string(kMaxConnectionsPerProcess) + " of the " +
                                     std::to_string(kMaxConnections) +
                                     " clients the gateway serves at once"));
            continue;
        }
        if (OpenLocked() >= kMaxConnections && !MakeWayLocked(0)) {
            Refuse(s, STATUS_INSUFFICIENT_RESOURCES,
                   plat::Utf8ToUtf16("the gateway serves at most " +
                                     std::to_string(kMaxConnections) + " clients at once"));
            continue;
        }
        TakeLocked(s, peer, program);
    }
}

bool GatewayServer::TakeLocked(int s, pid_t peer, pid_t program) {
    std::shared_ptr<Connection> connection;
    try {
        connection = std::make_shared<Connection>();
        connection->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (connection->wake < 0) {
            Refuse(s, STATUS_INSUFFICIENT_RESOURCES,
                   u"the gateway has no room for another client now");
            return false;
        }
        connection->socket = s;
        connection->peer = peer;
        connection->program = program;
        connection->share = ShareOfLocked(program);
        connection->self = connection;
        connection->quietSince = SteadyNs();
        // The first frame the connection's thread sends: nothing it answers can go before it.
        connection->outgoing.push_back(std::make_unique<Outgoing>(
            gateway::EncodeNotification({gateway::Push::Accepted, 0, 0, {}, {}}),
            std::vector<int>{}, false));
        connection->outgoingBytes = connection->outgoing.back()->bytes.size();
        connections_.push_back(connection);
        connection->thread.Start([this, connection] { Serve(connection); });
        return true;
    } catch (const std::exception&) {
        // The host refused the connection's thread, or memory for its record: the newcomer is
        // told so and those served go on as ever.
    }
    if (connection) {
        auto listed = std::find(connections_.begin(), connections_.end(), connection);
        if (listed != connections_.end())
            connections_.erase(listed);
        if (connection->wake >= 0)
            close(connection->wake);
    }
    Refuse(s, STATUS_INSUFFICIENT_RESOURCES,
           u"the machine has no thread or memory for another client now");
    return false;
}

void GatewayServer::ServeRequests(Connection& connection) {
    std::vector<uint8_t> body;
    const auto progressed = [&connection] { connection.lastByte = SteadyNs(); };
    // A frame that cannot be read or decoded, or that is not whole in time, ends this client's
    // connection and nothing else.
    for (;;) {
        int waiting = Connection::kWaiting;
        int receiving = Connection::kReceiving;
        // A request begun is served unless the connection was asked to make way first (quiet, or
        // its frame stalled).
        if (!AwaitRequest(connection))
            break;
        connection.lastByte = SteadyNs();
        if (!connection.state.compare_exchange_strong(waiting, Connection::kReceiving) ||
            !gateway::ReceiveFrameWithin(connection.socket, &body, frameTimeoutMs_, progressed) ||
            !connection.state.compare_exchange_strong(receiving, Connection::kBusy))
            break;
        const std::optional<gateway::Request> request =
            gateway::DecodeRequest(body.data(), body.size());
        if (!request)
            break;
        gateway::Response response;
        {
            KAPC_STATE attach{};
            ClientProcess* process = connection.process.get();
            if (process)
                KeStackAttachProcess(process->Process(), &attach);
            try {
                response = Handle(connection, *request);
            } catch (const std::bad_alloc&) {
                response = Answer(*request, STATUS_INSUFFICIENT_RESOURCES);
            } catch (const std::system_error&) {
                response = Answer(*request, STATUS_INSUFFICIENT_RESOURCES);
            }
            if (process)
                KeUnstackDetachProcess(&attach);
        }
        ++requestsServed_;
        Send(connection, gateway::EncodeResponse(response), std::move(response.descriptors), true);
        connection.holds = HoldsSomething(connection);
        connection.answered = true;
        connection.quietSince = SteadyNs();
        connection.state = Connection::kWaiting;
    }
}

void GatewayServer::Serve(std::shared_ptr<Connection> connection) {
    try {
        ServeRequests(*connection);
    } catch (const std::exception&) {
        // No memory for a request's frame or its answer: this connection ends, nothing else.
    }
    connection->state = Connection::kEnding;
    Release(*connection);
    {
        std::lock_guard<std::mutex> guard(connection->sendLock);
        close(connection->socket);
        close(connection->wake);
        connection->outgoing.clear();
        connection->done = true;
    }
    // The accepting thread lets go of the thread and the record now, not at the next client.
    (void)!write(wake_[1], &kEndedWord, 1);
}

bool GatewayServer::AwaitRequest(Connection& c) {
    for (;;) {
        bool waiting = false, answerWaiting = false;
        {
            std::lock_guard<std::mutex> guard(c.sendLock);
            if (c.cut)
                return false;
            waiting = !c.outgoing.empty();
            answerWaiting = c.answerWaiting;
        }
        // The next request is read once the last answer is out: a client that asks without
        // reading its answers is held up, not served into an ever longer queue.
        pollfd fds[2] = {
            {c.socket, short((answerWaiting ? 0 : POLLIN) | (waiting ? POLLOUT : 0)), 0},
            {c.wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t words = 0;
            (void)!read(c.wake, &words, sizeof(words));
        }
        if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
            std::lock_guard<std::mutex> guard(c.sendLock);
            if (!FlushLocked(c))
                return false;
        }
        if ((fds[0].revents & POLLIN) && !answerWaiting)
            return true;
        if (fds[0].revents & (POLLERR | POLLNVAL))
            return false;
    }
}

bool GatewayServer::FlushLocked(Connection& c) {
    while (!c.outgoing.empty()) {
        Outgoing& front = *c.outgoing.front();
        const ssize_t sent =
            gateway::SendSome(c.socket, front.bytes, front.sent, front.descriptors);
        if (sent < 0)
            return false;
        if (sent == 0)
            return true;
        if (front.sent == 0) {
            // The descriptors went with the first byte.
            for (int fd : front.descriptors)
                close(fd);
            front.descriptors.clear();
        }
        front.sent += size_t(sent);
        c.outgoingBytes -= size_t(sent);
        if (front.sent == front.bytes.size()) {
            if (front.answer)
                c.answerWaiting = false;
            c.outgoing.pop_front();
        }
    }
    return true;
}

void GatewayServer::Send(Connection& c, std::vector<uint8_t> frame, std::vector<int> descriptors,
                         bool answer, uint64_t state) {
    std::lock_guard<std::mutex> guard(c.sendLock);
    if (c.done || c.cut) {
        for (int fd : descriptors)
            close(fd);
        return;
    }
    // The push of the same state that waits still, not begun, is out of date: the latest wins.
    if (state != 0) {
        auto stale = std::find_if(c.outgoing.begin(), c.outgoing.end(), [state](const auto& o) {
            return o->state == state && o->sent == 0;
        });
        if (stale != c.outgoing.end()) {
            c.outgoingBytes -= (*stale)->bytes.size();
            c.outgoing.erase(stale);
        }
    }
    const bool wasEmpty = c.outgoing.empty();
    bool queued = !frame.empty() && (answer || c.outgoingBytes + frame.size() <= kMaxOutgoingBytes);
    if (queued) {
        try {
            c.outgoing.push_back(
                std::make_unique<Outgoing>(std::move(frame), std::move(descriptors), answer));
        } catch (const std::bad_alloc&) {
            queued = false;
        }
    }
    if (!queued) {
        // The client has stopped reading, or the machine has no memory for what it is sent: it is
        // cut off rather than kept in memory or left missing a frame.
        for (int fd : descriptors)
            close(fd);
        c.cut = true;
        shutdown(c.socket, SHUT_RDWR);
        return;
    }
    c.outgoing.back()->state = state;
    c.outgoingBytes += c.outgoing.back()->bytes.size();
    c.answerWaiting = c.answerWaiting || answer;
    if (!wasEmpty)
        return;  // the connection's thread is sending already
    if (!FlushLocked(c)) {
        c.cut = true;
        shutdown(c.socket, SHUT_RDWR);
    } else if (!c.outgoing.empty()) {
        // The connection's thread sends the rest as the client reads.
        const uint64_t one = 1;
        (void)!write(c.wake, &one, sizeof(one));
    }
}

gateway::Response GatewayServer::Handle(Connection& c, const gateway::Request& r) {
    Gateway& files = machine_.ClientGateway();
    const bool owned = c.files.count(r.handle) != 0;
    switch (r.op) {
        case gateway::Op::ListInterfaces: {
            gateway::Response answer = Answer(r, STATUS_SUCCESS);
            answer.texts = IsEqualGUID(r.guid, kHidInterfaceClass) ? machine_.Hid().Links()
                                                                   : machine_.Interfaces(r.guid);
            if (answer.texts.size() > gateway::kMaxListEntries)
                answer.texts.resize(gateway::kMaxListEntries);
            return answer;
        }
        case gateway::Op::Open: {
            if (c.files.size() >= kMaxFilesPerConnection)
                return Answer(r, STATUS_INSUFFICIENT_RESOURCES);
            gateway::Response answer = Answer(r, STATUS_SUCCESS);
            answer.status = files.CreateFile(r.text, &answer.handle);
            if (NT_SUCCESS(answer.status))
                c.files.insert(answer.handle);
            return answer;
        }
        case gateway::Op::Ioctl: {
            if (!owned)
                return Answer(r, STATUS_INVALID_HANDLE);
            if (!ClientMaySend(r.code))
                return Answer(r, STATUS_INVALID_DEVICE_REQUEST);
            gateway::Response answer = Answer(r, STATUS_SUCCESS);
            answer.data.assign(r.outputBytes, 0);
            std::copy(r.value.begin(), r.value.end(), answer.data.begin());
            ULONG returned = 0;
            answer.status = files.DeviceIoControl(
                r.handle, r.code, r.data.empty() ? nullptr : r.data.data(), ULONG(r.data.size()),
                answer.data.empty() ? nullptr : answer.data.data(), r.outputBytes, &returned);
            answer.returned = returned;
            answer.data.resize(returned < r.outputBytes ? returned : r.outputBytes);
            KSSTATE state = KSSTATE_STOP;
            if (auto stream = c.streams.find(r.handle);
                stream != c.streams.end() && NT_SUCCESS(answer.status) && SetsState(r, &state))
                stream->second->SetRunning(state == KSSTATE_RUN);
            if (NT_SUCCESS(answer.status) && SetsVolume(r)) {
                gateway::Notification changed;
                changed.kind = gateway::Push::VolumeChanged;
                PushToWatchers(changed);
            } else if (NT_SUCCESS(answer.status) && SetsPrivateSetting(r)) {
                gateway::Notification changed;
                changed.kind = gateway::Push::SettingChanged;
                PushToWatchers(changed, &c);
            }
            // The buffers the driver mapped into a client process go to the client as memory.
            if (c.process && r.code == asio::kCreateBuffers && NT_SUCCESS(answer.status))
                answer.descriptors = c.process->ShareBuffers(answer.data);
            return answer;
        }
        case gateway::Op::Attach:
            // Once, before the connection opens anything.
            if (c.process || !c.files.empty())
                return Answer(r, STATUS_INVALID_DEVICE_REQUEST);
            if (r.code != 32 && r.code != 64)
                return Answer(r, STATUS_INVALID_PARAMETER);
            c.process = std::make_unique<ClientProcess>(r.code == 32);
            return Answer(r, STATUS_SUCCESS);
        case gateway::Op::CreateEvent: {
            if (!c.process)
                return Answer(r, STATUS_INVALID_DEVICE_REQUEST);
            gateway::Response answer = Answer(r, STATUS_SUCCESS);
            int descriptor = -1;
            answer.status = c.process->CreateEvent(&answer.handle, &descriptor);
            if (descriptor >= 0)
                answer.descriptors.push_back(descriptor);
            return answer;
        }
        case gateway::Op::Close: {
            if (c.hid.count(r.handle)) {
                CloseHid(c, r.handle);
                return Answer(r, STATUS_SUCCESS);
            }
            if (!owned)
                return Answer(r, STATUS_INVALID_HANDLE);
            auto stream = c.streams.find(r.handle);
            if (stream != c.streams.end()) {
                files.AttachPinClient(r.handle, nullptr);
                RemoveSource(stream->second->Drained().get());
                c.streams.erase(stream);
            }
            for (auto it = c.events.begin(); it != c.events.end();) {
                if ((*it)->file == r.handle) {
                    LetGoOfEvent(**it);
                    it = c.events.erase(it);
                } else {
                    ++it;
                }
            }
            c.files.erase(r.handle);
            return Answer(r, files.CloseHandle(r.handle));
        }
        case gateway::Op::EnableEvent:
            return EnableEvent(c, r);
        case gateway::Op::DisableEvent: {
            for (auto it = c.events.begin(); it != c.events.end(); ++it) {
                if ((*it)->subscription == r.handle) {
                    const NTSTATUS status = LetGoOfEvent(**it);
                    c.events.erase(it);
                    return Answer(r, status);
                }
            }
            return Answer(r, STATUS_INVALID_HANDLE);
        }
        case gateway::Op::WatchDevices: {
            // Told by the plug-and-play manager from before the list is taken, so no change
            // between the two is missed.
            std::lock_guard<std::mutex> notifying(notificationsLock_);
            NotifyChangesOfLocked(r.guid);
            std::lock_guard<std::mutex> guard(lock_);
            c.watchingDefaults = true;
            for (const GUID& g : c.watching)
                if (IsEqualGUID(g, r.guid))
                    return Answer(r, STATUS_SUCCESS);
            if (c.watching.size() >= 8)
                return Answer(r, STATUS_INSUFFICIENT_RESOURCES);
            c.watching.push_back(r.guid);
            if (watched_.find(r.guid) == watched_.end())
                watched_[r.guid] = machine_.Interfaces(r.guid);
            return Answer(r, STATUS_SUCCESS);
        }
        case gateway::Op::SetDefault:
            return SetDefault(r);
        case gateway::Op::GetDefault: {
            if (r.code > 1)
                return Answer(r, STATUS_INVALID_PARAMETER);
            gateway::Response answer = Answer(r, STATUS_SUCCESS);
            std::lock_guard<std::mutex> guard(lock_);
            answer.texts.push_back(defaults_[r.code]);
            return answer;
        }
        case gateway::Op::OpenPin:
            return OpenPin(c, r);
        case gateway::Op::WriteStream:
            return WriteStream(c, r);
        case gateway::Op::OpenHid:
            return OpenHid(c, r);
        case gateway::Op::WriteHid:
            return WriteHid(c, r);
        case gateway::Op::Listen:
            return Listen(c, r);
    }
    return Answer(r, STATUS_INVALID_DEVICE_REQUEST);
}

gateway::Response GatewayServer::EnableEvent(Connection& c, const gateway::Request& r) {
    if (c.files.count(r.handle) == 0)
        return Answer(r, STATUS_INVALID_HANDLE);
    if (c.events.size() >= kMaxEventsPerConnection)
        return Answer(r, STATUS_INSUFFICIENT_RESOURCES);
    auto source = std::make_shared<PumpSource>();
    HANDLE handle = nullptr;
    NTSTATUS status = source->Create(&handle);
    if (NT_SUCCESS(status)) {
        source->data.NotificationType = KSEVENTF_EVENT_HANDLE;
        source->data.EventHandle.Event = handle;
        ULONG returned = 0;
        status = machine_.ClientGateway().DeviceIoControl(
            r.handle, IOCTL_KS_ENABLE_EVENT, r.data.empty() ? nullptr : r.data.data(),
            ULONG(r.data.size()), &source->data, sizeof(source->data), &returned);
    }
    if (handle)
        ZwClose(handle);  // the driver and the pump hold the event itself
    if (!NT_SUCCESS(status))
        return Answer(r, status);
    source->file = r.handle;
    source->owner = c.self;
    source->notification.kind = gateway::Push::Event;
    source->notification.cookie = r.cookie;
    gateway::Response answer = Answer(r, STATUS_SUCCESS);
    source->subscription = c.nextSubscription++;
    answer.handle = source->subscription;
    c.events.push_back(source);
    AddSource(std::move(source));
    return answer;
}

NTSTATUS GatewayServer::LetGoOfEvent(PumpSource& event) {
    const NTSTATUS status = machine_.ClientGateway().DisableEvent(event.file, &event.data);
    RemoveSource(&event);
    // What the driver signalled before the client let go of the event, and the pump has not
    // pushed yet, is pushed now, ahead of the answer: a client that moves its watch to a new
    // handle hears of a change made just before, which the new handle's event never saw.
    std::lock_guard<std::mutex> delivering(event.delivering);
    event.removed = true;
    if (KeReadStateEvent(event.event)) {
        KeClearEvent(event.event);
        Deliver(event);
    }
    return status;
}

gateway::Response GatewayServer::OpenPin(Connection& c, const gateway::Request& r) {
    if (c.files.count(r.handle) == 0)
        return Answer(r, STATUS_INVALID_HANDLE);
    if (c.streams.size() >= kMaxStreamsPerConnection || c.files.size() >= kMaxFilesPerConnection)
        return Answer(r, STATUS_INSUFFICIENT_RESOURCES);
    auto drained = std::make_shared<PumpSource>();
    HANDLE handle = nullptr;
    NTSTATUS status = drained->Create(&handle);
    if (handle)
        ZwClose(handle);
    if (!NT_SUCCESS(status))
        return Answer(r, status);
    Gateway& files = machine_.ClientGateway();
    gateway::Response answer = Answer(r, STATUS_SUCCESS);
    answer.status = files.OpenPin(r.handle, r.code, r.data.empty() ? nullptr : r.data.data(),
                                  ULONG(r.data.size()), &answer.handle);
    if (!NT_SUCCESS(answer.status))
        return answer;
    auto stream = std::make_shared<PlaybackStream>(drained, c.share, allStreams_,
                                                   BytesOfSeconds(r.data, kIdleStreamSeconds));
    answer.status = files.AttachPinClient(answer.handle, stream.get());
    if (!NT_SUCCESS(answer.status)) {
        files.CloseHandle(answer.handle);
        answer.handle = 0;
        return answer;
    }
    drained->owner = c.self;
    drained->notification.kind = gateway::Push::StreamDrained;
    drained->notification.handle = answer.handle;
    c.files.insert(answer.handle);
    c.streams[answer.handle] = stream;
    AddSource(drained);
    return answer;
}

gateway::Response GatewayServer::WriteStream(Connection& c, const gateway::Request& r) {
    auto stream = c.streams.find(r.handle);
    if (stream == c.streams.end())
        return Answer(r, STATUS_INVALID_HANDLE);
    gateway::Response answer = Answer(r, STATUS_SUCCESS);
    if (r.data.empty()) {
        stream->second->End();
        return answer;
    }
    PlaybackStream::Full full = PlaybackStream::Full::None;
    answer.returned = uint32_t(stream->second->Write(r.data.data(), r.data.size(), &full));
    if (full != PlaybackStream::Full::None)
        answer.texts.push_back(PlaybackStream::Words(full));
    return answer;
}

gateway::Response GatewayServer::OpenHid(Connection& c, const gateway::Request& r) {
    if (c.hid.size() >= kMaxHidPerConnection)
        return Answer(r, STATUS_INSUFFICIENT_RESOURCES);
    auto source = std::make_shared<PumpSource>();
    HANDLE handle = nullptr;
    NTSTATUS status = source->Create(&handle);
    if (handle)
        ZwClose(handle);
    if (!NT_SUCCESS(status))
        return Answer(r, status);
    HidClass::Attributes attributes;
    status = machine_.Hid().Open(r.text, source->event, &source->reports, &attributes);
    if (!NT_SUCCESS(status))
        return Answer(r, status);
    gateway::Response answer = Answer(r, STATUS_SUCCESS);
    answer.handle = nextHid_++;
    for (USHORT v : {attributes.vendorId, attributes.productId, attributes.version}) {
        answer.data.push_back(uint8_t(v));
        answer.data.push_back(uint8_t(v >> 8));
    }
    source->owner = c.self;
    source->notification.kind = gateway::Push::HidReport;
    source->notification.handle = answer.handle;
    c.hid[answer.handle] = source;
    AddSource(std::move(source));
    return answer;
}

gateway::Response GatewayServer::WriteHid(Connection& c, const gateway::Request& r) {
    auto open = c.hid.find(r.handle);
    if (open == c.hid.end())
        return Answer(r, STATUS_INVALID_HANDLE);
    return Answer(r, machine_.Hid().SetOutputReport(*open->second->reports, r.data));
}

void GatewayServer::CloseHid(Connection& c, uint64_t handle) {
    auto open = c.hid.find(handle);
    if (open == c.hid.end())
        return;
    machine_.Hid().Close(open->second->reports);
    RemoveSource(open->second.get());
    c.hid.erase(open);
}

gateway::Response GatewayServer::Listen(Connection& c, const gateway::Request& r) {
    if (r.code > 1)
        return Answer(r, STATUS_INVALID_PARAMETER);
    auto listening = c.listens.find(r.text);
    if (r.code == 0) {
        // Turning off what is not on changes nothing and is no failure.
        if (listening != c.listens.end())
            c.listens.erase(listening);
        return Answer(r, STATUS_SUCCESS);
    }
    if (listening != c.listens.end())
        return Answer(r, STATUS_SUCCESS);
    if (c.listens.size() >= kMaxListensPerConnection)
        return Answer(r, STATUS_INSUFFICIENT_RESOURCES);
    std::u16string playback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        playback = defaults_[0];
    }
    if (playback.empty())
        return Answer(r, STATUS_NOT_FOUND);
    if (listenStarting_)
        listenStarting_(r.text);
    auto path = std::make_unique<ListenPath>(machine_);
    const NTSTATUS status = path->Start(r.text, playback);
    if (NT_SUCCESS(status))
        c.listens[r.text] = std::move(path);
    return Answer(r, status);
}

gateway::Response GatewayServer::SetDefault(const gateway::Request& r) {
    if (r.code > 1)
        return Answer(r, STATUS_INVALID_PARAMETER);
    bool listed = false;
    // A default is an endpoint's filter, by any of the links under which clients find it.
    for (const GUID& audio : {KSCATEGORY_AUDIO, GUID_EnumPrivateInterface})
        for (const std::u16string& link : machine_.Interfaces(audio))
            listed = listed || link == r.text;
    if (!listed)
        return Answer(r, STATUS_OBJECT_NAME_NOT_FOUND);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (defaults_[r.code] == r.text)
            return Answer(r, STATUS_SUCCESS);
        defaults_[r.code] = r.text;
    }
    gateway::Notification changed;
    changed.kind = gateway::Push::DefaultChanged;
    changed.cookie = r.code;
    changed.text = r.text;
    PushToWatchers(changed);
    return Answer(r, STATUS_SUCCESS);
}

std::u16string GatewayServer::DefaultEndpoint(uint32_t flow) const {
    std::lock_guard<std::mutex> guard(lock_);
    return flow < std::size(defaults_) ? defaults_[flow] : std::u16string();
}

void GatewayServer::DevicesChanged() {
    OpenConsumerControls();
    PushInterfaceChanges();
}

void GatewayServer::PushInterfaceChanges() {
    std::vector<gateway::Notification> changes;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& [guid, known] : watched_) {
            const std::vector<std::u16string> now = machine_.Interfaces(guid);
            auto listed = [](const std::vector<std::u16string>& list, const std::u16string& link) {
                for (const auto& entry : list)
                    if (entry == link)
                        return true;
                return false;
            };
            for (const auto& link : known)
                if (!listed(now, link))
                    changes.push_back({gateway::Push::DeviceRemoved, 0, 0, link});
            for (const auto& link : now)
                if (!listed(known, link))
                    changes.push_back({gateway::Push::DeviceArrived, 0, 0, link});
            known = now;
        }
        // A removed endpoint is nobody's default any more.
        for (auto& link : defaults_)
            for (const auto& change : changes)
                if (change.kind == gateway::Push::DeviceRemoved && change.text == link)
                    link.clear();
    }
    for (const auto& change : changes)
        PushToWatchers(change);
}

NTSTATUS GatewayServer::InterfaceChanged(PVOID, PVOID context) {
    static_cast<GatewayServer*>(context)->PushInterfaceChanges();
    return STATUS_SUCCESS;
}

void GatewayServer::NotifyChangesOfLocked(const GUID& interfaceClass) {
    // Classes are watched by name from outside: their number is bounded as a connection's are.
    if (notifications_.count(interfaceClass) || notifications_.size() >= kMaxWatchedClasses)
        return;
    GUID watched = interfaceClass;
    PVOID entry = nullptr;
    if (NT_SUCCESS(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, &watched,
                                                  nullptr, &GatewayServer::InterfaceChanged, this,
                                                  &entry)))
        notifications_[interfaceClass] = entry;
}

void GatewayServer::StopNotifications() {
    std::lock_guard<std::mutex> guard(notificationsLock_);
    for (auto& [interfaceClass, entry] : notifications_)
        IoUnregisterPlugPlayNotification(entry);
    notifications_.clear();
}

void GatewayServer::OpenConsumerControls() {
    CloseConsumerControls();
    std::lock_guard<std::mutex> guard(consumerLock_);
    for (const std::u16string& link : machine_.Hid().Links()) {
        const ConsumerVolumeBits bits =
            FindConsumerVolumeBits(machine_.Hid().ReportDescriptor(link));
        if (!bits.Any())
            continue;
        auto source = std::make_shared<PumpSource>();
        HANDLE handle = nullptr;
        NTSTATUS status = source->Create(&handle);
        if (handle)
            ZwClose(handle);
        HidClass::Attributes attributes;
        if (NT_SUCCESS(status))
            status = machine_.Hid().Open(link, source->event, &source->reports, &attributes);
        if (!NT_SUCCESS(status))
            continue;
        source->volumeKeys = std::make_unique<ConsumerVolumeKeys>(bits);
        consumers_.push_back(source);
        AddSource(std::move(source));
    }
}

void GatewayServer::CloseConsumerControls() {
    std::lock_guard<std::mutex> guard(consumerLock_);
    for (const auto& source : consumers_) {
        machine_.Hid().Close(source->reports);
        RemoveSource(source.get());
    }
    consumers_.clear();
}

void GatewayServer::StepDefaultVolume(int steps) {
    std::u16string playback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        playback = defaults_[0];
    }
    // Without a default playback endpoint a volume key has nothing to act on, as on Windows.
    if (playback.empty() || !NT_SUCCESS(StepEndpointVolume(machine_, playback, steps)))
        return;
    gateway::Notification changed;
    changed.kind = gateway::Push::VolumeChanged;
    changed.cookie = 0;
    PushToWatchers(changed);
}

void GatewayServer::PushToWatchers(const gateway::Notification& notification,
                                   const Connection* except) {
    std::vector<std::shared_ptr<Connection>> watchers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& c : connections_)
            if (c->watchingDefaults && !c->done && c.get() != except)
                watchers.push_back(c);
    }
    for (auto& c : watchers)
        Push(*c, notification);
}

void GatewayServer::Push(Connection& c, const gateway::Notification& notification) {
    std::vector<uint8_t> frame;
    try {
        frame = gateway::EncodeNotification(notification);
    } catch (const std::bad_alloc&) {
        Send(c, {}, {}, false);  // cuts the client off: it would miss the push
        return;
    }
    Send(c, std::move(frame), {}, false, StateOf(notification));
}

void GatewayServer::Release(Connection& c) {
    // Each thing held is let go on its own: one that cannot be let go cleanly (the machine has no
    // memory for the request that closes it) costs only itself, and the connection still ends.
    const auto letGo = [](auto&& step) {
        try {
            step();
        } catch (const std::exception&) {
        }
    };
    letGo([&] { c.listens.clear(); });
    while (!c.hid.empty()) {
        const uint64_t handle = c.hid.begin()->first;
        letGo([&] { CloseHid(c, handle); });
        c.hid.erase(handle);
    }
    Gateway& files = machine_.ClientGateway();
    for (auto& [pin, stream] : c.streams) {
        letGo([&, pin = pin] { files.AttachPinClient(pin, nullptr); });
        RemoveSource(stream->Drained().get());
    }
    for (auto& event : c.events) {
        letGo([&] { files.DisableEvent(event->file, &event->data); });
        RemoveSource(event.get());
    }
    {
        // A client process's files close in it, as they do when a process ends.
        KAPC_STATE attach{};
        if (c.process)
            KeStackAttachProcess(c.process->Process(), &attach);
        for (uint64_t handle : c.files)
            letGo([&] { files.CloseHandle(handle); });
        if (c.process)
            KeUnstackDetachProcess(&attach);
    }
    c.streams.clear();
    c.events.clear();
    c.files.clear();
    c.process.reset();
}

// The pump.

GatewayServer::PumpGroup* GatewayServer::AddPumpGroupLocked() {
    auto group = std::make_unique<PumpGroup>();
    group->server = this;
    KeInitializeEvent(&group->wake, SynchronizationEvent, FALSE);
    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                         PumpThread, group.get())))
        return nullptr;
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                              reinterpret_cast<PVOID*>(&group->thread), nullptr);
    ZwClose(thread);
    pumpGroups_.push_back(std::move(group));
    return pumpGroups_.back().get();
}

void GatewayServer::StopPump() {
    std::vector<std::unique_ptr<PumpGroup>> groups;
    {
        std::lock_guard<std::mutex> guard(pumpLock_);
        pumpStop_ = true;
        groups.swap(pumpGroups_);
    }
    for (auto& group : groups) {
        KeSetEvent(&group->wake, IO_NO_INCREMENT, FALSE);
        if (group->thread == nullptr)
            continue;
        KeWaitForSingleObject(group->thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(group->thread);
    }
}

VOID GatewayServer::PumpThread(PVOID context) {
    auto* group = static_cast<PumpGroup*>(context);
    group->server->Pump(*group);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void GatewayServer::AddSource(std::shared_ptr<PumpSource> source) {
    PumpGroup* group = nullptr;
    {
        std::lock_guard<std::mutex> guard(pumpLock_);
        if (pumpStop_)
            return;
        for (auto& g : pumpGroups_)
            if (!group && g->sources.size() < kSourcesPerPumpThread)
                group = g.get();
        if (group == nullptr)
            group = AddPumpGroupLocked();
        if (group == nullptr)
            return;
        group->sources.push_back(std::move(source));
    }
    KeSetEvent(&group->wake, IO_NO_INCREMENT, FALSE);
}

void GatewayServer::RemoveSource(const PumpSource* source) {
    std::lock_guard<std::mutex> guard(pumpLock_);
    for (auto& group : pumpGroups_) {
        for (auto it = group->sources.begin(); it != group->sources.end(); ++it) {
            if (it->get() == source) {
                group->sources.erase(it);
                // The thread lets go of the source it holds at its next look.
                KeSetEvent(&group->wake, IO_NO_INCREMENT, FALSE);
                return;
            }
        }
    }
}

void GatewayServer::Pump(PumpGroup& group) {
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    while (!pumpStop_) {
        // The pump holds what it waits on, so a source removed meanwhile stays whole until the
        // wake that follows its removal.
        std::vector<std::shared_ptr<PumpSource>> watch;
        {
            std::lock_guard<std::mutex> guard(pumpLock_);
            watch = group.sources;
        }
        PVOID objects[MAXIMUM_WAIT_OBJECTS] = {&group.wake};
        for (size_t i = 0; i < watch.size(); ++i)
            objects[i + 1] = watch[i]->event;
        const NTSTATUS status =
            KeWaitForMultipleObjects(ULONG(watch.size() + 1), objects, WaitAny, Executive,
                                     KernelMode, FALSE, nullptr, blocks);
        const size_t index = size_t(status - STATUS_WAIT_0);
        if (index == 0 || index > watch.size())
            continue;
        PumpSource& fired = *watch[index - 1];
        std::lock_guard<std::mutex> delivering(fired.delivering);
        if (fired.removed)
            continue;  // its disabling pushed what it held
        KeClearEvent(fired.event);
        Deliver(fired);
    }
}

void GatewayServer::Deliver(PumpSource& fired) {
    if (fired.volumeKeys) {
        int steps = 0;
        std::vector<uint8_t> report;
        while (fired.reports->Take(&report))
            steps += fired.volumeKeys->Take(report);
        if (steps != 0)
            StepDefaultVolume(steps);
        return;
    }
    auto owner = fired.owner.lock();
    if (!owner)
        return;
    if (!fired.reports) {
        Push(*owner, fired.notification);
        return;
    }
    // Reports that came in after the clear set the event again; none is left behind.
    gateway::Notification report = fired.notification;
    while (fired.reports->Take(&report.data))
        Push(*owner, report);
}

}  // namespace sim
