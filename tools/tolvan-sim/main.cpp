// tolvan-sim: runs the simulated machine that the driver lives in.
#include <cstdio>

#include "platform/kernel/irql.h"

int main() {
    std::printf("tolvan-sim: kernel layer up at IRQL %u\n", KeGetCurrentIrql());
    return 0;
}
