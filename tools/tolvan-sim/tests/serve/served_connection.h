// A connection to a served machine that speaks the gateway's wire itself, for the tests that
// count who the door takes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "outside/gateway/gateway_wire.h"

namespace stest {

// A connection the server took (its first frame read), or -1 when it was not served.
inline int ServedConnection(const sockaddr_un& address) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<uint8_t> body;
    std::optional<gateway::ServerFrame> first;
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        gateway::ReceiveFrame(s, &body))
        first = gateway::DecodeServerFrame(body.data(), body.size());
    if (!first || first->isResponse || first->notification.kind != gateway::Push::Accepted) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace stest
