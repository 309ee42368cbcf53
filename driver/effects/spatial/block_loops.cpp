/*
 * Runs the copy, gain and sum loops over a block of floats at 16, 8 or 4 lanes, chosen on every
 * call from the width the processor reports. Each loop is written once as a template on the vector
 * type; wrappers compiled for AVX-512 and AVX instantiate it at the two wide sizes, while the base
 * size needs no wrapper. No state is kept between calls, so their order does not matter.
 */
#include "driver/effects/spatial/block_loops.h"

#include "platform/dsp/float_vectors.h"

// The 256- and 512-bit vector helpers are always inlined into the functions built for those
// vectors, so the warning about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace spatial {
namespace {

// f(V) on whole vectors of the block, then g on the frames left, one at a time.
template <typename V, typename Whole, typename Single>
[[gnu::always_inline]] inline void Run(ULONG frames, Whole whole, Single single) {
    constexpr ULONG kWidth = sizeof(V) / sizeof(float);
    ULONG t = 0;
    // Testing the end of the vector keeps loads and stores inside the block. With 16 lanes and 130
    // frames, vectors start at 0, 16 and so on up to 112, and frames 128 and 129 go one at a time.
    // Zero frames touch nothing.
    for (; t + kWidth <= frames; t += kWidth)
        whole.template operator()<V>(t);
    for (; t < frames; ++t)
        single(t);
}

// If the destination began a few frames after the source, later loads would read frames already
// overwritten, and the result would depend on the vector width.
template <typename V>
[[gnu::always_inline]] inline void Copy(const float* from, float* to, ULONG frames) {
    Run<V>(
        frames,
        [&]<typename W>(ULONG t) { plat::vec::Store(to + t, plat::vec::Load<W>(from + t)); },
        [&](ULONG t) { to[t] = from[t]; });
}

template <typename V>
[[gnu::always_inline]] inline void Scale(float* block, float gain, ULONG frames) {
    Run<V>(
        frames,
        [&]<typename W>(ULONG t) {
            plat::vec::Store(block + t, plat::vec::Load<W>(block + t) * gain);
        },
        [&](ULONG t) { block[t] *= gain; });
}

template <typename V>
[[gnu::always_inline]] inline void Add(float* out, const float* x, ULONG frames) {
    Run<V>(
        frames,
        [&]<typename W>(ULONG t) {
            plat::vec::Store(out + t, plat::vec::Load<W>(out + t) + plat::vec::Load<W>(x + t));
        },
        [&](ULONG t) { out[t] += x[t]; });
}

// The attribute lets this one function use AVX-512 instructions, which fault on a processor
// without them, so it must be reached through the width check in AtWidestAllowed.
__attribute__((target("avx512f"))) void CopyWidest(const float* from, float* to, ULONG frames) {
    Copy<plat::vec::v16>(from, to, frames);
}
__attribute__((target("avx"))) void CopyWide(const float* from, float* to, ULONG frames) {
    Copy<plat::vec::v8>(from, to, frames);
}
__attribute__((target("avx512f"))) void ScaleWidest(float* block, float gain, ULONG frames) {
    Scale<plat::vec::v16>(block, gain, frames);
}
__attribute__((target("avx"))) void ScaleWide(float* block, float gain, ULONG frames) {
    Scale<plat::vec::v8>(block, gain, frames);
}
__attribute__((target("avx512f"))) void AddWidest(float* out, const float* x, ULONG frames) {
    Add<plat::vec::v16>(out, x, frames);
}
__attribute__((target("avx"))) void AddWide(float* out, const float* x, ULONG frames) {
    Add<plat::vec::v8>(out, x, frames);
}

// The widest form of a loop the processor allows: 16 floats, 8, or the base build's 4.
template <auto Widest, auto Wide, auto Base, typename... Args>
[[gnu::always_inline]] inline void AtWidestAllowed(Args... args) {
    const size_t width = plat::vec::FloatWidth();
    if (width >= 16)
        Widest(args...);
    else if (width >= 8)
        Wide(args...);
    else
        Base(args...);
}

}  // namespace

void CopyBlock(const float* from, float* to, ULONG frames) {
    AtWidestAllowed<CopyWidest, CopyWide, Copy<plat::vec::v4>>(from, to, frames);
}

void ScaleBlock(float* block, float gain, ULONG frames) {
    AtWidestAllowed<ScaleWidest, ScaleWide, Scale<plat::vec::v4>>(block, gain, frames);
}

void AddBlock(float* out, const float* x, ULONG frames) {
    AtWidestAllowed<AddWidest, AddWide, Add<plat::vec::v4>>(out, x, frames);
}

}  // namespace spatial
