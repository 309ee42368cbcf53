// The client end of the gateway's socket: one connection to the server, on which any thread may
// send a request and wait for its answer. A caller reads the server's frames itself while no other
// thread reads them, so that its answer wakes it and nobody else; the answers it reads for other
// callers go to them. Between calls (once no call has been made for kCallPause) the client's reader
// thread takes the server's frames. Every notification is handed to the push handler on the
// reader thread, in the order the server sent them, and a call returns only once the
// notifications that came before its answer have been handled.
//
// A server that goes away (killed, or the socket closed) ends every waiting call with no answer
// at once: the reader finds the stream ended and wakes the callers. Nothing waits on a timer.
// The owner learns of the end through the lost handler and may connect again; Connect and Close
// replace the connection, so the owner keeps them from running beside its own calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "outside/gateway/gateway_wire.h"

namespace gateway {

class GatewayClient {
public:
    // Called on the client's reader thread; it must not make a call on the same client (the
    // reader would wait for itself).
    using PushHandler = std::function<void(const Notification&)>;
    // Called once on the reader thread when the server ended the connection (not after Close);
    // it must not connect or close the same client.
    using LostHandler = std::function<void()>;

    GatewayClient() = default;
    ~GatewayClient();
    GatewayClient(const GatewayClient&) = delete;
    GatewayClient& operator=(const GatewayClient&) = delete;

    // Told each time a server refuses the connection while the client is patient (SetPatience):
    // the refusal in words and the pause before the next try.
    using RefusedHandler = std::function<void(const std::string&, std::chrono::milliseconds)>;

    // Connects to the server's socket and waits for the server to take the connection. False,
    // with the reason in *error, when it cannot (no server, or one that refuses: it serves its
    // most clients already, and the client's patience ran out).
    bool Connect(const std::string& socketPath, PushHandler handler, std::string* error,
                 LostHandler lost = nullptr);
    // How Connect meets a server that refuses the connection for want of a place: it asks again
    // after a pause that grows from kFirstRefusedPause to kLongestRefusedPause, as long as
    // `patience` lasts, telling `refused` of each refusal so that the program can say meanwhile
    // what it goes without. No patience (the default): the first refusal fails Connect. A server
    // that is not there is never waited for.
    void SetPatience(std::chrono::milliseconds patience, RefusedHandler refused = nullptr);
    // Whether the last Connect failed because the server refused it (rather than not being there).
    bool Refused() const { return refused_; }
    // Sends the request (its sequence number is the client's) and waits for the answer. Null when
    // the connection is not there or ended before the answer came.
    std::optional<Response> Call(Request request);
    // False once the server ended the connection, even before the reader has heard of it.
    bool Connected() const;
    // Ends the connection; waiting calls return null.
    void Close();

    // How long after the last call the reader thread takes the socket back from the callers.
    static constexpr std::chrono::milliseconds kCallPause{2};
    static constexpr std::chrono::milliseconds kFirstRefusedPause{50};
    static constexpr std::chrono::milliseconds kLongestRefusedPause{2000};

private:
    // One try of Connect's.
    enum class Outcome { Served, Refused, Failed };
    Outcome ConnectOnce(const std::string& socketPath, std::string* error);
    // The reader thread: notifications handed to the handler, and the server's frames read
    // between calls.
    void ReadFrames();
    // Reads one frame and hands it on: an answer to its caller, a notification to the reader
    // thread. False at the end of the stream or when the server speaks nonsense. Called without
    // lock_ by the one thread that reads (reading_).
    bool ReadOne();
    // ReadOne by a thread that takes the socket while nobody reads it (reading_ false), lock_ held
    // by `guard` before and after; callers waiting for the socket are told when it is free again.
    bool ReadOneAsReader(std::unique_lock<std::mutex>& guard);
    // The connection ended: every caller and the reader thread learn it. Under lock_.
    void EndLocked();

    int socket_ = -1;
    std::chrono::milliseconds patience_{0};
    RefusedHandler refusedHandler_;
    bool refused_ = false;
    std::thread reader_;
    PushHandler handler_;
    LostHandler lost_;
    int yield_ = -1;  // readable: a caller asks the reader thread to let it read the socket
    mutable std::mutex lock_;
    std::condition_variable answered_;    // the callers: an answer, the socket free, the end
    std::condition_variable readerWake_;  // the reader thread: a notification, the end
    std::mutex sendLock_;
    std::map<uint32_t, std::optional<Response>> waiting_;
    std::deque<Notification> pushes_;  // read, for the reader thread to hand to the handler
    uint64_t pushesRead_ = 0;
    uint64_t pushesHandled_ = 0;
    uint32_t nextSequence_ = 1;
    bool alive_ = false;
    bool closing_ = false;        // Close ended the connection: the lost handler is not told
    bool reading_ = false;        // a thread (the reader or a caller) reads the socket
    bool readerPolling_ = false;  // the reader thread waits on the socket
    bool yieldAsked_ = false;
    size_t calls_ = 0;     // calls under way
    size_t sleepers_ = 0;  // callers waiting on answered_
    std::chrono::steady_clock::time_point lastCall_{};
};

}  // namespace gateway
