// The gateway's socket: user-mode clients in other processes (the configuration library, the
// button library, a tool) reach the driver of the machine through a Unix domain socket in the
// machine's root, as they reach a driver through its device interfaces on Windows. The socket is
// the owner's alone (mode 0600): another user of the host gets no door into the driver. One
// machine serves a root: its claim (GatewayClaim, a lock on a file beside the socket, held while it
// serves) refuses a second machine there in words, and a socket left by a machine that died is
// taken over; a server removes its socket at its stop only while the path still names the socket
// it made.
//
// Each connection is served by a thread of its own, one request at a time, so a client that
// hangs or dies mid-request holds up nobody else. The server serves kMaxConnections clients at
// once, and at most kMaxConnectionsPerProcess of them from one client program, so that one
// program cannot take every place: a program is known by the socket's credentials, and the
// processes it forked (that run the same executable in its process group) count with it. A
// connection whose client has hung up takes no place, though what it held may still be being let
// go. Its first frame to a connection says it is served, or refused (with the reason). When the
// places are taken, a connection that is quiet makes way for the newcomer, the one quiet the
// longest first (of the newcomer's own program when that program has all its places): a connection
// is quiet when it holds nothing (a driver file, a HID interface, a listen, a watch or a client
// process), has been answered at least once (or sent nothing for kFirstRequestMs since it came),
// has no bytes waiting to be read and is not in the middle of a request, or when the frame it has
// begun has made no progress for kStalledFrameMs. A newcomer that no connection makes way for, or
// for which the machine has no thread, is refused with the reason. When the process has no
// descriptor for a new connection, the newcomer is told so and the listener is left alone for a
// while rather than tried again at once. A client may wait as long as it likes between requests,
// but a frame it has started must be whole within the frame time-out, or the connection is closed:
// half a frame cannot hold a place for ever. Every request is checked before it reaches the driver:
// a frame over the wire format's bound, a field that runs past its frame or an unknown request
// closes that connection and nothing else; an unknown handle is refused with
// STATUS_INVALID_HANDLE; what one connection may hold (files, events, streams, HID interfaces,
// listens) is bounded, and a request past a bound, or one the machine has no memory or thread
// for, is refused with STATUS_INSUFFICIENT_RESOURCES.
//
// Render streams: a client's audio waits in its stream until the pin takes it. What waits counts
// against three bounds, so that no program takes another's room to play: a stream that is not
// running holds at most kIdleStreamSeconds of its own format (the pin's state is followed as the
// client sets it), a running one at most kStreamBufferBytes; the streams of one program (its
// processes together, as for places) hold at most kProgramStreamBytes; all streams together at
// most kAllStreamsBytes. A write past a bound takes what fits, and its answer says in words which
// bound held the rest back.
//
// What a connection opened is closed when it ends, however it ends, and the connection's thread and
// record go with it. What the server sends a client (answers and pushes) waits in a queue of that
// client's, sent as the client reads and never waited for by anyone else: a client that stops
// reading holds up only itself (its next request is not read until its last answer is out), and one
// for which more than kMaxOutgoingBytes would wait is cut off. A push that tells of a state (a
// default endpoint, the volume, the driver's settings) replaces the push of the same state that
// still waits for the client: the latest state wins, so another client's churn never piles up
// for a client that keeps up with the state itself.
//
// Notifications: a client may enable kernel-streaming events on its handles; the event pump's
// system threads wait on all of them, on the render streams' end-of-data events and on the
// report queues of the HID interfaces clients opened (the machine's HID class), and push a
// notification to the client they belong to. A wait holds at most MAXIMUM_WAIT_OBJECTS objects,
// so each pump thread serves a group of kSourcesPerPumpThread sources and a further thread starts
// when every group is full. Device arrival and removal are pushed to clients
// that watch an interface class as the plug-and-play manager tells of each interface of the class
// enabled or disabled (a device plugged or unplugged, a jack on it plugged or unplugged); the
// audio stack's default endpoints (one per data flow) are kept here and their changes pushed to
// every watcher.
//
// Volume keys: the server is also the system's user of the HID consumer controls
// (consumer_control.h): it reads the volume usages of every HID interface that has them and moves
// the default playback endpoint's volume, telling every watcher that the volume changed.
//
// Listen-to-device: a client may have the audio stack play what a recording endpoint records on
// the default playback endpoint (listen_path.h); the listen lasts until the client turns it off or
// its connection ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "outside/gateway/gateway_wire.h"
#include "sim/machine/machine.h"

namespace sim {

// One machine's claim on a gateway's socket path: a lock on the file beside it (the path with
// ".lock"), held from Take until the claim is let go (or its process ends, however it ends), with
// the holder's process number in it. Two machines that start at once on one root cannot both
// have it: the second is told which process serves the root.
class GatewayClaim {
public:
    GatewayClaim() = default;
    ~GatewayClaim() { Release(); }
    GatewayClaim(GatewayClaim&& other) noexcept { *this = std::move(other); }
    GatewayClaim& operator=(GatewayClaim&& other) noexcept;

    // False, with the reason in *error, when another holds the claim ("a machine already serves
    // this root", its process and how to reach or stop it) or the lock file cannot be made.
    bool Take(const std::string& socketPath, std::string* error);
    void Release();
    bool Held() const { return lock_ >= 0; }
    const std::string& SocketPath() const { return path_; }

private:
    int lock_ = -1;
    std::string path_;
};

class GatewayServer {
public:
    // Clients at once, and per client the driver files, events and streams it may hold. A desktop
    // runs many small audio programs, each with a few connections: the places are sized for 64
    // programs that each take their whole share, on thread stacks of a modest size and two
    // descriptors each (Start raises the process's descriptor bound to fit).
    static constexpr size_t kMaxConnections = 512;
    // Places one client program may take (a program's forks counted with it), so that one program
    // cannot take every place.
    static constexpr size_t kMaxConnectionsPerProcess = 8;
    // A newcomer's time to begin its first request before it may be asked to make way.
    static constexpr int kFirstRequestMs = 2000;
    // A begun frame that gains no byte for this long keeps no place from a newcomer.
    static constexpr int kStalledFrameMs = 1000;
    static constexpr size_t kMaxFilesPerConnection = 64;
    static constexpr size_t kMaxEventsPerConnection = 16;
    static constexpr size_t kMaxStreamsPerConnection = 4;
    static constexpr size_t kMaxHidPerConnection = 4;
    static constexpr size_t kMaxListensPerConnection = 4;
    // Interface classes watched by all connections together.
    static constexpr size_t kMaxWatchedClasses = 64;
    // A running render stream buffers up to this much of the client's audio ahead of the pin: a
    // whole test tone of the longest a library plays (10 s of 8 channels of 16 bits at 192 kHz),
    // so that a client that writes its tone at once has it played whole. The buffer grows as the
    // audio comes (app_stream.h).
    static constexpr size_t kStreamBufferBytes = 32u << 20;
    // A stream that is not running gives nothing back: it holds at most this long of its own
    // format (a client writes the start of its audio, runs the stream, and writes the rest).
    static constexpr uint32_t kIdleStreamSeconds = 4;
    // What the streams of one program may hold together: one whole longest tone.
    static constexpr size_t kProgramStreamBytes = kStreamBufferBytes;
    // What all render streams together may hold of their clients' audio (four programs' shares):
    // however many streams clients open and fill, the machine keeps its memory for the requests
    // of every client.
    static constexpr size_t kAllStreamsBytes = 4 * kProgramStreamBytes;
    // A frame that has begun must be whole within this.
    static constexpr int kFrameTimeoutMs = 10000;
    // What may wait to be sent to one client that does not read: a push past it cuts the client
    // off.
    static constexpr size_t kMaxOutgoingBytes = 256 * 1024;
    // Sources one pump thread waits on (its wait's objects, less its own wake event).
    static constexpr size_t kSourcesPerPumpThread = MAXIMUM_WAIT_OBJECTS - 1;

    explicit GatewayServer(Machine& machine);
    ~GatewayServer();
    GatewayServer(const GatewayServer&) = delete;
    GatewayServer& operator=(const GatewayServer&) = delete;

    // Claims the path (GatewayClaim::Take), creates the socket (one left at the path by a machine
    // that died is replaced) and starts serving. False with the reason in *error.
    bool Start(const std::string& socketPath, std::string* error);
    // The same with a claim taken already (before the machine was made, say).
    bool Start(GatewayClaim claim, std::string* error);
    // Another frame time-out than kFrameTimeoutMs (tests), set before Start.
    void SetFrameTimeout(int milliseconds) { frameTimeoutMs_ = milliseconds; }
    // Called with the recording endpoint's link each time a client starts listening to it, before
    // its recording starts (the served machine's microphone begins its test signal there); set
    // before Start.
    void OnListenStarting(std::function<void(const std::u16string&)> hook) {
        listenStarting_ = std::move(hook);
    }
    // Ends every connection (their handles closed) and removes the socket.
    void Stop();
    // The machine's devices changed: arrival and removal of the watched interface classes are
    // pushed to their watchers, and the consumer controls of the HID interfaces there are now
    // are read. The machine's owner calls it after a plug or an unplug; it is harmless to call
    // at any time.
    void DevicesChanged();

    size_t Connections() const;
    // The default endpoint of a data flow (0 playback, 1 recording) as a client last chose it;
    // empty while none has (or its device went).
    std::u16string DefaultEndpoint(uint32_t flow) const;
    const std::string& SocketPath() const { return path_; }
    // The requests answered so far, of every connection: each one is a round trip of a client.
    uint64_t RequestsServed() const { return requestsServed_.load(); }
    // The connections the accepting thread has tried to take so far (accept calls).
    uint64_t AcceptsTried() const { return acceptsTried_.load(); }

    // What the server holds for its clients: every client connection's record and thread (an
    // ended one until it is let go), the sources the pump waits on and its threads, the interface
    // classes watched.
    struct Holdings {
        size_t connections = 0;
        size_t pumpSources = 0;
        size_t pumpThreads = 0;
        size_t watchedClasses = 0;
        size_t streamBytes = 0;  // the audio every render stream holds, waiting for its pin
        bool operator==(const Holdings&) const = default;
    };
    Holdings Held() const;

private:
    struct Connection;
    struct Outgoing;
    struct PumpSource;
    struct PumpGroup;
    struct StreamShare;
    class PlaybackStream;

    void Accept();
    // The accepting thread waits `ms` for a word (ending connections are let go meanwhile);
    // false when told to stop.
    bool BackOff(int ms);
    // Connections served and not asked to make way; under lock_.
    size_t OpenLocked() const;
    // Whether a connection takes a place: served, not asked to make way, its client not gone;
    // under lock_.
    static bool CountsLocked(Connection& connection);
    // Open connections of the client program `program` (its processes together); under lock_.
    size_t OpenOfLocked(pid_t program) const;
    // The door is full (for the newcomer's program, when `program` is not 0): the connection that
    // is quiet the longest (of that program) is closed to make way for a new client. False when
    // none is quiet.
    bool MakeWayLocked(pid_t program);
    // The share of the streams' audio of the client program `program` (0: a share of its own);
    // under lock_.
    std::shared_ptr<StreamShare> ShareOfLocked(pid_t program);
    // A new connection's record and its thread; false (the client told why) when the machine has
    // no room for either.
    bool TakeLocked(int socket, pid_t peer, pid_t program);
    static bool HoldsSomething(const Connection& connection);
    // The connection is not served: the client is told why and the connection closed.
    static void Refuse(int socket, NTSTATUS status, const std::u16string& reason);
    // Joins the threads of connections that have ended and lets go of their records.
    void ReapLocked();
    // Interface classes that no client watches any more are no longer followed.
    void ForgetUnwatchedClasses();
    void Serve(std::shared_ptr<Connection> connection);
    void ServeRequests(Connection& connection);
    gateway::Response Handle(Connection& connection, const gateway::Request& request);
    gateway::Response EnableEvent(Connection& connection, const gateway::Request& request);
    // Disables a client's event at the driver and at the pump; a firing not pushed yet is pushed
    // before this returns. The driver's answer.
    NTSTATUS LetGoOfEvent(PumpSource& event);
    gateway::Response OpenPin(Connection& connection, const gateway::Request& request);
    gateway::Response WriteStream(Connection& connection, const gateway::Request& request);
    gateway::Response OpenHid(Connection& connection, const gateway::Request& request);
    gateway::Response WriteHid(Connection& connection, const gateway::Request& request);
    void CloseHid(Connection& connection, uint64_t handle);
    gateway::Response Listen(Connection& connection, const gateway::Request& request);
    gateway::Response SetDefault(const gateway::Request& request);
    // The consumer controls of the HID interfaces there are now, read from here on.
    void OpenConsumerControls();
    // The arrivals and removals alone: what the plug-and-play manager's notifications run, in the
    // middle of a device's start or removal, when the device is not to be asked anything.
    void PushInterfaceChanges();
    void CloseConsumerControls();
    void StepDefaultVolume(int steps);
    void Release(Connection& connection);
    void Push(Connection& connection, const gateway::Notification& notification);
    // Queues a frame for the client and sends what the socket takes at once; an answer is always
    // queued, a push past kMaxOutgoingBytes cuts the client off. Never waits for the client.
    // A push of a state (`state` not 0) replaces the one of the same state still waiting; an
    // empty frame cuts the client off (it could not be made).
    void Send(Connection& connection, std::vector<uint8_t> frame, std::vector<int> descriptors,
              bool answer, uint64_t state = 0);
    // Sends what the socket takes of the queued frames, under the connection's sendLock. False
    // when the client is gone.
    static bool FlushLocked(Connection& connection);
    // Waits until the client's next request begins, sending the queued frames as the client
    // takes them. False when the connection is to end.
    bool AwaitRequest(Connection& connection);
    // To every connection that watches devices, but `except` (the one whose request it answers).
    void PushToWatchers(const gateway::Notification& notification,
                        const Connection* except = nullptr);
    // Plug-and-play notifications of an interface class, once per class; under
    // notificationsLock_.
    void NotifyChangesOfLocked(const GUID& interfaceClass);
    void StopNotifications();
    static NTSTATUS InterfaceChanged(PVOID notification, PVOID context);

    // The event pump.
    static VOID PumpThread(PVOID context);
    void Pump(PumpGroup& group);
    // What a fired source is for: a notification pushed, volume keys read.
    void Deliver(PumpSource& fired);
    void AddSource(std::shared_ptr<PumpSource> source);
    void RemoveSource(const PumpSource* source);
    // A group with a thread of its own; null when no thread could be started.
    PumpGroup* AddPumpGroupLocked();
    void StopPump();

    Machine& machine_;
    std::string path_;
    GatewayClaim claim_;
    // The socket file made at path_: only that one is removed at the stop.
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    int listener_ = -1;
    // A descriptor kept in hand for the moment the process has no other: closed, it lets the
    // accepting thread take a newcomer to tell it why it is not served.
    int reserve_ = -1;
    int wake_[2] = {-1, -1};  // words to the accepting thread: stop, or a connection ended
    std::thread acceptor_;
    int frameTimeoutMs_ = kFrameTimeoutMs;
    std::function<void(const std::u16string&)> listenStarting_;
    std::atomic<uint64_t> requestsServed_{0};
    // The audio every render stream holds, waiting for its pin (at most kAllStreamsBytes).
    std::shared_ptr<StreamShare> allStreams_;
    // Each client program's share of the streams' audio, while one of its connections lives;
    // under lock_.
    std::map<pid_t, std::weak_ptr<StreamShare>> shares_;
    std::atomic<uint64_t> acceptsTried_{0};

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::map<GUID, std::vector<std::u16string>, bool (*)(const GUID&, const GUID&)> watched_;
    std::u16string defaults_[2];
    // Taken before lock_, never while it is held: a notification's call takes lock_.
    std::mutex notificationsLock_;
    std::map<GUID, PVOID, bool (*)(const GUID&, const GUID&)> notifications_;
    // HID handles are the server's own (the driver's files have the gateway's): this range is
    // far above any the gateway hands out.
    std::atomic<uint64_t> nextHid_{uint64_t(1) << 48};

    std::mutex consumerLock_;
    std::vector<std::shared_ptr<PumpSource>> consumers_;

    mutable std::mutex pumpLock_;
    std::vector<std::unique_ptr<PumpGroup>> pumpGroups_;
    std::atomic<bool> pumpStop_{false};
};

}  // namespace sim
