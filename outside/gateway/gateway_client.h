// The client end of the gateway's socket: one connection to the server, on which any thread may
// send a request and wait for its answer while a reader thread of the client takes the server's
// frames, hands each answer to its caller and each notification to the push handler.
//
// A server that goes away (killed, or the socket closed) ends every waiting call with no answer
// at once: the reader finds the stream ended and wakes the callers. Nothing waits on a timer.
// The owner learns of the end through the lost handler and may connect again; Connect and Close
// replace the connection, so the owner keeps them from running beside its own calls.
#pragma once

#include <condition_variable>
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

    // Connects to the server's socket and waits for the server to take the connection. False,
    // with the reason in *error, when it cannot (no server, or one that refuses: it serves its
    // most clients already).
    bool Connect(const std::string& socketPath, PushHandler handler, std::string* error,
                 LostHandler lost = nullptr);
    // Sends the request (its sequence number is the client's) and waits for the answer. Null when
    // the connection is not there or ended before the answer came.
    std::optional<Response> Call(Request request);
    // False once the server ended the connection, even before the reader has heard of it.
    bool Connected() const;
    // Ends the connection; waiting calls return null.
    void Close();

private:
    void ReadFrames();

    int socket_ = -1;
    std::thread reader_;
    PushHandler handler_;
    LostHandler lost_;
    mutable std::mutex lock_;
    std::condition_variable answered_;
    std::mutex sendLock_;
    std::map<uint32_t, std::optional<Response>> waiting_;
    uint32_t nextSequence_ = 1;
    bool alive_ = false;
    bool closing_ = false;  // Close ended the connection: the lost handler is not told
};

}  // namespace gateway
