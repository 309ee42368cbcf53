// A fuzz target double with one planted fault: any input holding the byte 0xFF stops the program,
// as a bugcheck would. It lets the driver's own test check what a failure leaves behind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) {
            std::fprintf(stderr, "planted fault at byte %zu\n", i);
            std::abort();
        }
    }
    return 0;
}
