#include "outside/gateway/gateway_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/common/utf.h"

namespace gateway {

GatewayClient::~GatewayClient() {
    Close();
}

bool GatewayClient::Connect(const std::string& path, PushHandler handler, std::string* error,
                            LostHandler lost) {
    Close();
    sockaddr_un address;
    if (!SocketAddress(path, &address, error))
        return false;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "cannot reach the gateway at " + path + ": " + std::strerror(errno);
        close(s);
        return false;
    }
    // The server's first word: the connection is served, or refused with the reason.
    std::vector<uint8_t> body;
    std::optional<ServerFrame> first;
    if (ReceiveFrame(s, &body))
        first = DecodeServerFrame(body.data(), body.size());
    const Push said = first && !first->isResponse ? first->notification.kind : Push::Event;
    if (said != Push::Accepted) {
        if (said == Push::Refused) {
            char status[16];
            std::snprintf(status, sizeof(status), "0x%08X", first->notification.cookie);
            *error = "the gateway at " + path +
                     " refused the connection: " + plat::Utf16ToUtf8(first->notification.text) +
                     " (" + status + ")";
        } else {
            *error = "the gateway at " + path + " did not take the connection";
        }
        close(s);
        return false;
    }
    socket_ = s;
    handler_ = std::move(handler);
    lost_ = std::move(lost);
    {
        std::lock_guard<std::mutex> guard(lock_);
        alive_ = true;
        closing_ = false;
    }
    reader_ = std::thread([this] { ReadFrames(); });
    return true;
}

bool GatewayClient::Connected() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!alive_)
        return false;
    // The reader may not have run since the server went (a busy machine, or a push handler still
    // at work): the socket says at once that its far end is closed, so that an owner answering
    // from what it kept does not take a server that is gone for one that is there.
    pollfd end{socket_, POLLRDHUP, 0};
    return poll(&end, 1, 0) <= 0 || (end.revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0;
}

void GatewayClient::Close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        closing_ = true;
    }
    if (socket_ >= 0)
        shutdown(socket_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    if (socket_ >= 0)
        close(socket_);
    socket_ = -1;
}

std::optional<Response> GatewayClient::Call(Request request) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!alive_)
            return std::nullopt;
        request.sequence = nextSequence_++;
        if (nextSequence_ == 0)
            nextSequence_ = 1;  // 0 marks the server's notifications
        waiting_[request.sequence] = std::nullopt;
    }
    const std::vector<uint8_t> frame = EncodeRequest(request);
    bool sent;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        sent = SendAll(socket_, frame.data(), frame.size());
    }
    std::unique_lock<std::mutex> guard(lock_);
    if (!sent) {
        // The server is gone: every caller learns it now, not when the reader gets round to it.
        waiting_.erase(request.sequence);
        alive_ = false;
        answered_.notify_all();
        return std::nullopt;
    }
    answered_.wait(guard, [&] { return !alive_ || waiting_[request.sequence].has_value(); });
    std::optional<Response> answer = std::move(waiting_[request.sequence]);
    waiting_.erase(request.sequence);
    if (answer && answer->op != request.op)
        return std::nullopt;  // a server that answers another question is not answering
    return answer;
}

void GatewayClient::ReadFrames() {
    std::vector<uint8_t> body;
    std::vector<int> descriptors;
    auto closeAll = [&] {
        for (int fd : descriptors)
            close(fd);
        descriptors.clear();
    };
    while (ReceiveFrame(socket_, &body, &descriptors)) {
        std::optional<ServerFrame> frame = DecodeServerFrame(body.data(), body.size());
        if (!frame)
            break;  // a server that speaks nonsense is treated as gone
        if (!frame->isResponse) {
            closeAll();  // notifications carry none
            if (handler_)
                handler_(frame->notification);
            continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        auto waiter = waiting_.find(frame->response.sequence);
        if (waiter != waiting_.end()) {
            frame->response.descriptors = std::move(descriptors);
            descriptors.clear();
            waiter->second = std::move(frame->response);
            answered_.notify_all();
        }
        closeAll();
    }
    closeAll();
    bool lost;
    {
        std::lock_guard<std::mutex> guard(lock_);
        alive_ = false;
        answered_.notify_all();
        lost = !closing_;
    }
    if (lost && lost_)
        lost_();
}

}  // namespace gateway
