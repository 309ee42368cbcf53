#include "outside/gateway/gateway_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/common/utf.h"

namespace gateway {

GatewayClient::~GatewayClient() {
    Close();
}

void GatewayClient::SetPatience(std::chrono::milliseconds patience, RefusedHandler refused) {
    patience_ = patience;
    refusedHandler_ = std::move(refused);
}

bool GatewayClient::Connect(const std::string& path, PushHandler handler, std::string* error,
                            LostHandler lost) {
    Close();
    const auto until = std::chrono::steady_clock::now() + patience_;
    std::chrono::milliseconds pause = kFirstRefusedPause;
    Outcome outcome;
    // The server's places free up as its clients go: a refused connection is worth asking
    // again, a little later each time, so that many waiting clients do not ask all at once.
    while ((outcome = ConnectOnce(path, error)) == Outcome::Refused &&
           std::chrono::steady_clock::now() + pause <= until) {
        if (refusedHandler_)
            refusedHandler_(*error, pause);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestRefusedPause);
    }
    refused_ = outcome == Outcome::Refused;
    if (outcome != Outcome::Served)
        return false;
    handler_ = std::move(handler);
    lost_ = std::move(lost);
    {
        std::lock_guard<std::mutex> guard(lock_);
        alive_ = true;
        closing_ = false;
        reading_ = readerPolling_ = yieldAsked_ = false;
        pushes_.clear();
        pushesRead_ = pushesHandled_ = 0;
    }
    reader_ = std::thread([this] { ReadFrames(); });
    return true;
}

GatewayClient::Outcome GatewayClient::ConnectOnce(const std::string& path, std::string* error) {
    sockaddr_un address;
    if (!SocketAddress(path, &address, error))
        return Outcome::Failed;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::string("no socket: ") + std::strerror(errno);
        return Outcome::Failed;
    }
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "cannot reach the gateway at " + path + ": " + std::strerror(errno);
        close(s);
        return Outcome::Failed;
    }
    // The server's first word: the connection is served, or refused with the reason.
    std::vector<uint8_t> body;
    std::optional<ServerFrame> first;
    if (ReceiveFrame(s, &body))
        first = DecodeServerFrame(body.data(), body.size());
    const Push said = first && !first->isResponse ? first->notification.kind : Push::Event;
    if (said != Push::Accepted) {
        close(s);
        if (said == Push::Refused) {
            char status[16];
            std::snprintf(status, sizeof(status), "0x%08X", first->notification.cookie);
            *error = "the gateway at " + path +
                     " refused the connection: " + plat::Utf16ToUtf8(first->notification.text) +
                     " (" + status + ")";
            return Outcome::Refused;
        }
        *error = "the gateway at " + path + " did not take the connection";
        return Outcome::Failed;
    }
    yield_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (yield_ < 0) {
        *error = std::string("no event for the gateway's reader: ") + std::strerror(errno);
        close(s);
        return Outcome::Failed;
    }
    socket_ = s;
    return Outcome::Served;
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
        readerWake_.notify_all();
    }
    if (socket_ >= 0)
        shutdown(socket_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    if (socket_ >= 0)
        close(socket_);
    if (yield_ >= 0)
        close(yield_);
    socket_ = yield_ = -1;
}

void GatewayClient::EndLocked() {
    alive_ = false;
    answered_.notify_all();
    readerWake_.notify_all();
}

std::optional<Response> GatewayClient::Call(Request request) {
    // Asks the reader thread, if it waits on the socket, to leave it to this caller.
    auto askReaderToYield = [this] {
        if (readerPolling_ && !yieldAsked_) {
            yieldAsked_ = true;
            const uint64_t one = 1;
            (void)!write(yield_, &one, sizeof(one));
        }
    };
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!alive_)
            return std::nullopt;
        request.sequence = nextSequence_++;
        if (nextSequence_ == 0)
            nextSequence_ = 1;  // 0 marks the server's notifications
        waiting_[request.sequence] = std::nullopt;
        ++calls_;
        // Before the request goes: the reader thread steps aside while the server works.
        askReaderToYield();
    }
    const std::vector<uint8_t> frame = EncodeRequest(request);
    bool sent;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        sent = SendAll(socket_, frame.data(), frame.size());
    }
    std::unique_lock<std::mutex> guard(lock_);
    if (!sent) {
        // The server is gone: every caller learns it now, not when a reader gets round to it.
        EndLocked();
    }
    while (alive_ && !waiting_[request.sequence].has_value()) {
        if (!reading_) {
            // Nobody reads: this caller reads until its answer is there.
            if (!ReadOneAsReader(guard))
                EndLocked();
            continue;
        }
        askReaderToYield();
        ++sleepers_;
        answered_.wait(guard);
        --sleepers_;
    }
    std::optional<Response> answer = std::move(waiting_[request.sequence]);
    waiting_.erase(request.sequence);
    --calls_;
    lastCall_ = std::chrono::steady_clock::now();
    // The notifications that came before the answer are handled before the caller goes on, as
    // they would be if the reader thread had read them.
    const uint64_t before = pushesRead_;
    while (alive_ && pushesHandled_ < before) {
        ++sleepers_;
        answered_.wait(guard);
        --sleepers_;
    }
    if (answer && answer->op != request.op)
        return std::nullopt;  // a server that answers another question is not answering
    return answer;
}

bool GatewayClient::ReadOneAsReader(std::unique_lock<std::mutex>& guard) {
    reading_ = true;
    guard.unlock();
    const bool ok = ReadOne();
    guard.lock();
    reading_ = false;
    if (sleepers_)
        answered_.notify_all();
    return ok;
}

bool GatewayClient::ReadOne() {
    std::vector<uint8_t> body;
    std::vector<int> descriptors;
    auto closeAll = [&] {
        for (int fd : descriptors)
            close(fd);
        descriptors.clear();
    };
    std::optional<ServerFrame> frame;
    if (ReceiveFrame(socket_, &body, &descriptors))
        frame = DecodeServerFrame(body.data(), body.size());
    if (!frame) {
        closeAll();
        return false;  // the end, or a server that speaks nonsense, treated as gone
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!frame->isResponse) {
        closeAll();  // notifications carry none
        pushes_.push_back(std::move(frame->notification));
        ++pushesRead_;
        readerWake_.notify_one();
        return true;
    }
    auto waiter = waiting_.find(frame->response.sequence);
    if (waiter != waiting_.end()) {
        frame->response.descriptors = std::move(descriptors);
        descriptors.clear();
        waiter->second = std::move(frame->response);
        if (sleepers_)
            answered_.notify_all();
    }
    closeAll();
    return true;
}

void GatewayClient::ReadFrames() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        while (!pushes_.empty()) {
            Notification n = std::move(pushes_.front());
            pushes_.pop_front();
            guard.unlock();
            if (handler_)
                handler_(n);
            guard.lock();
            ++pushesHandled_;
            if (sleepers_)
                answered_.notify_all();
        }
        if (closing_)
            break;
        if (!alive_) {
            // Ended (a caller may have found it first): what the server sent before its end is
            // still handed on.
            if (reading_) {
                readerWake_.wait_for(guard, kCallPause);
                continue;
            }
            if (ReadOneAsReader(guard))
                continue;
            break;
        }
        // Callers read for themselves while they call; the socket is taken back a moment after
        // the last call.
        const auto resume = lastCall_ + kCallPause;
        if (reading_ || calls_ > 0) {
            readerWake_.wait_for(guard, kCallPause);
            continue;
        }
        if (std::chrono::steady_clock::now() < resume) {
            readerWake_.wait_until(guard, resume);
            continue;
        }
        reading_ = readerPolling_ = true;
        yieldAsked_ = false;
        guard.unlock();
        pollfd fds[2] = {{socket_, POLLIN, 0}, {yield_, POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (fds[1].revents & POLLIN) {
            uint64_t asked = 0;
            (void)!read(yield_, &asked, sizeof(asked));
        }
        guard.lock();
        readerPolling_ = false;
        bool ok = ready >= 0 || errno == EINTR;
        // A caller that asked for the socket reads what is there itself.
        if (ok && ready > 0 && fds[0].revents && !yieldAsked_) {
            guard.unlock();
            ok = ReadOne();
            guard.lock();
        }
        reading_ = false;
        if (sleepers_)
            answered_.notify_all();
        if (!ok)
            EndLocked();
    }
    const bool lost = !closing_;
    EndLocked();
    guard.unlock();
    if (lost && lost_)
        lost_();
}

}  // namespace gateway
