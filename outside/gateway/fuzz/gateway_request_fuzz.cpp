// The gateway server decodes whatever a client sends: any bytes give a request or a refusal,
// never a read past the body, and a request it accepts encodes back to the same body.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "outside/gateway/gateway_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::optional<gateway::Request> request = gateway::DecodeRequest(data, size);
    if (request) {
        const std::vector<uint8_t> frame = gateway::EncodeRequest(*request);
        if (frame.size() != size + 4 || std::memcmp(frame.data() + 4, data, size) != 0)
            abort();
    }
    // The same bytes as an answer of the server, which a client decodes just as warily.
    (void)gateway::DecodeServerFrame(data, size);
    if (size >= 4)
        (void)gateway::FrameBodySize(data);
    return 0;
}
