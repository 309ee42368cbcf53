// Fuzz target: the ASIO request decoder. The input is a request: the first byte chooses the code
// (one of the interface's, or any other), the next two the 32-bit flag and the answer's length,
// the rest is the request's input. The system buffer is exactly as long as the larger of the
// two, as the I/O manager makes it, so a decoder that trusts a length it did not check reads or
// writes past it; the interface double touches every byte each call's lengths promise.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/adapter/asio_request_decoder.h"
#include "driver/adapter/testing/asio_private_double.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

// The n-th request of the interface, counting function 0x812 (no request) after the last.
ULONG Code(size_t n) {
    n %= std::size(asio::kRequestCodes) + 1;
    return n < std::size(asio::kRequestCodes) ? asio::kRequestCodes[n]
                                              : asio::RequestCode(0x812, asio::kWrite);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const ULONG code = data[0] < (std::size(asio::kRequestCodes) + 1) * 2
                           ? Code(data[0])
                           : ULONG(data[0]) << 2 | 0x1D0000;
    const bool is32Bit = (data[1] & 1) != 0;
    const ULONG outputLength = data[2];
    const ULONG inputLength = ULONG(size - 3);
    const ULONG length = inputLength > outputLength ? inputLength : outputLength;
    std::vector<uint8_t> system(length);
    if (inputLength)
        std::memcpy(system.data(), data + 3, inputLength);
    CAsioPrivateAlone asio;
    AsioRequest request{};
    request.code = code;
    request.buffer = length ? system.data() : nullptr;
    request.inputLength = inputLength;
    request.outputLength = outputLength;
    request.is32Bit = is32Bit;
    ULONG_PTR information = 0;
    const NTSTATUS status = DecodeAsioRequest(&asio, request, &information);
    // The answer never claims more than the caller's buffer holds, except a size question.
    Check(information <= outputLength || status == STATUS_BUFFER_OVERFLOW ||
          status == STATUS_BUFFER_TOO_SMALL);
    // A refused request reached nothing.
    if (status == STATUS_NOT_SUPPORTED)
        Check(asio.calls.empty());
    // The channel entries the adapter is handed are all in the input.
    if (!asio.calls.empty() && asio.calls[0] == "CreateBuffers")
        Check(inputLength >= sizeof(asio::BufferRequestHeader));
    return 0;
}
