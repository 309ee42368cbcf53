#include "driver/engine/graph/mix_store.h"

#include <cstring>

#include "platform/dsp/float_vectors.h"

// The 256- and 512-bit vector helpers are always inlined into the functions built for those
// vectors, so the warning about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// This file is built without contraction of a multiply and an add into one fused operation (see
// CMakeLists.txt): the product is rounded before it is added, on every path.

namespace {

using plat::vec::Load;
using plat::vec::Store;

// V is a float vector, or float itself for the plain loops.

template <typename V>
[[gnu::always_inline]] inline void Scaled(float* __restrict out, const float* __restrict x,
                                          float gain, ULONG frames, bool add) {
    constexpr ULONG kWidth = sizeof(V) / sizeof(float);
    ULONG i = 0;
    if (add) {
        for (; i + kWidth <= frames; i += kWidth)
            Store(out + i, Load<V>(out + i) + Load<V>(x + i) * gain);
        for (; i < frames; ++i)
            out[i] += x[i] * gain;
    } else {
        for (; i + kWidth <= frames; i += kWidth)
            Store(out + i, Load<V>(x + i) * gain);
        for (; i < frames; ++i)
            out[i] = x[i] * gain;
    }
}

template <typename V>
[[gnu::always_inline]] inline void Added(float* __restrict out, const float* __restrict x,
                                         ULONG frames) {
    constexpr ULONG kWidth = sizeof(V) / sizeof(float);
    ULONG i = 0;
    for (; i + kWidth <= frames; i += kWidth)
        Store(out + i, Load<V>(out + i) + Load<V>(x + i));
    for (; i < frames; ++i)
        out[i] += x[i];
}

// At most 8 lanes: the lines are not aligned to 64 bytes (a pair's line follows 72 samples of
// history), so a 16-lane access would mostly span two cache lines; on the mixing benchmark it
// cost more than the 4-lane loop.
__attribute__((target("avx"))) void ScaledWide(float* __restrict out, const float* __restrict x,
                                               float gain, ULONG frames, bool add) {
    Scaled<plat::vec::v8>(out, x, gain, frames, add);
}
template <typename V>
[[gnu::always_inline]] inline void AddedZero(float* out, ULONG frames) {
    constexpr ULONG kWidth = sizeof(V) / sizeof(float);
    ULONG i = 0;
    for (; i + kWidth <= frames; i += kWidth)
        Store(out + i, Load<V>(out + i) + 0.0f);
    for (; i < frames; ++i)
        out[i] += 0.0f;
}

__attribute__((target("avx"))) void AddedZeroWide(float* out, ULONG frames) {
    AddedZero<plat::vec::v8>(out, frames);
}

__attribute__((target("avx"))) void AddedWide(float* __restrict out, const float* __restrict x,
                                              ULONG frames) {
    Added<plat::vec::v8>(out, x, frames);
}

}  // namespace

void StoreScaled(float* __restrict out, const float* __restrict x, float gain, ULONG frames,
                 bool add) {
    switch (plat::vec::FloatWidth()) {
        case 16:
        case 8:
            ScaledWide(out, x, gain, frames, add);
            break;
        case 4:
            Scaled<plat::vec::v4>(out, x, gain, frames, add);
            break;
        default:
            Scaled<float>(out, x, gain, frames, add);
            break;
    }
}

void StoreCopy(float* __restrict out, const float* __restrict x, ULONG frames, bool add) {
    if (!add) {
        // An empty line may come without memory, which memcpy must not be given.
        if (frames != 0)
            std::memcpy(out, x, frames * sizeof(float));
        return;
    }
    switch (plat::vec::FloatWidth()) {
        case 16:
        case 8:
            AddedWide(out, x, frames);
            break;
        case 4:
            Added<plat::vec::v4>(out, x, frames);
            break;
        default:
            Added<float>(out, x, frames);
            break;
    }
}

void AddSilence(float* out, ULONG frames) {
    switch (plat::vec::FloatWidth()) {
        case 16:
        case 8:
            AddedZeroWide(out, frames);
            break;
        case 4:
            AddedZero<plat::vec::v4>(out, frames);
            break;
        default:
            AddedZero<float>(out, frames);
            break;
    }
}
