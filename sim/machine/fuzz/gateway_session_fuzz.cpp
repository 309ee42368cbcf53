// The gateway server's handling of what a client sends, down to the driver: one client's session
// on a served machine with the default headset, its requests taken from the input (each a
// little-endian 16-bit length and a request body). Small handles name the handles the session was
// given so far and short texts the machine's interface links, so that requests reach open files
// and interfaces; a body that is no request ends the session (the wire format's own target reads
// such bodies). Every request is answered or ends the connection, the server serves the next
// session, and when the session ends everything it opened is closed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "outside/gateway/gateway_client.h"
#include "platform/ks/ks.h"
#include "platform/testing/scratch_root.h"
#include "sim/machine/gateway_server.h"
#include "sim/machine/machine.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

// The machine, its server and the links a session may name; made once and kept for the run.
struct Served {
    ptest::ScratchMachineRoot root{"gateway-session-fuzz"};
    sim::Machine machine;
    sim::GatewayServer server{machine};
    std::vector<std::u16string> links;
    sim::GatewayServer::Holdings idle;

    Served() {
        Check(NT_SUCCESS(machine.LoadDriver(DriverEntry)));
        Check(NT_SUCCESS(machine.PlugDefaultHeadset()));
        std::string error;
        Check(server.Start(root.Host("gateway.sock"), &error));
        for (const GUID& category : {GUID_EnumPrivateInterface, KSCATEGORY_RENDER,
                                     KSCATEGORY_CAPTURE, KSCATEGORY_TOPOLOGY})
            for (const std::u16string& link : machine.Interfaces(category))
                links.push_back(link);
        for (const std::u16string& link : machine.Hid().Links())
            links.push_back(link);
        Check(!links.empty());
        idle = server.Held();
    }
};

bool NamesText(gateway::Op op) {
    return op == gateway::Op::Open || op == gateway::Op::OpenHid || op == gateway::Op::SetDefault ||
           op == gateway::Op::Listen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Served& served = *new Served;
    gateway::GatewayClient client;
    std::string error;
    Check(client.Connect(served.server.SocketPath(), nullptr, &error));
    std::vector<uint64_t> handles;
    for (size_t at = 0; at + 2 <= size;) {
        const size_t length = std::min<size_t>(data[at] | size_t(data[at + 1]) << 8, size - at - 2);
        const uint8_t* body = data + at + 2;
        at += 2 + length;
        std::optional<gateway::Request> request = gateway::DecodeRequest(body, length);
        if (!request)
            break;  // the server would end the connection: nothing more to learn here
        if (request->handle < 16 && !handles.empty())
            request->handle = handles[request->handle % handles.size()];
        if (NamesText(request->op) && request->text.size() < 2)
            request->text =
                served.links[(request->text.empty() ? 0 : request->text[0]) % served.links.size()];
        const std::optional<gateway::Response> answer = client.Call(*request);
        if (!answer)
            break;
        Check(answer->op == request->op);
        if (answer->status >= 0 && answer->handle != 0)
            handles.push_back(answer->handle);
    }
    client.Close();
    // What the session held is let go once the server has seen it end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(served.server.Held() == served.idle &&
             served.machine.ClientGateway().OpenHandles() == 0)) {
        Check(std::chrono::steady_clock::now() < until);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}
