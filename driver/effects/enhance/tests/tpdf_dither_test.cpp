// The dither's block form against its per-sample form: two rand() calls per sample, the error
// carried from one sample to the next. Integer arithmetic throughout, so the two must agree
// exactly, in the outputs, the carried error and the runtime's random sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "driver/effects/enhance/tpdf_dither.h"
#include "platform/dsp/float_vectors.h"
#include "platform/kernel/crt.h"

namespace {

using Signal = std::vector<float>;

// The per-sample form the block form must reproduce.
struct SampleBySampleDither {
    LONG error = 0;

    static LONG To24Bit(float x) {
        const float scaled = x * 256.0f;
        if (std::isnan(scaled))
            return 0;
        if (scaled >= 1073741824.0f)
            return 1073741824;
        if (scaled <= -1073741824.0f)
            return -1073741824;
        return static_cast<LONG>(scaled);
    }

    void Process(const float* input, float* output, LONG count) {
        for (LONG i = 0; i < count; ++i) {
            const LONG v = To24Bit(input[i]) - error;
            const int r1 = rand();
            const int r2 = rand();
            const LONG d = (r1 + r2 - 32767) >> 8;
            const LONG q = (v + d) & ~static_cast<LONG>(0xFF);
            error = q - v;
            const LONG limited = q < -8388608 ? -8388608 : q > 8388607 ? 8388607 : q;
            output[i] = static_cast<float>(limited >> 8);
        }
    }
};

// Music-like noise with quiet and loud stretches, fractions of a step, samples beyond 16 bits
// and the values a faulty stage could pass on.
Signal TestSignal(size_t length, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 99);
    const float levels[] = {0.3f, 3.0f, 300.0f, 12000.0f, 40000.0f};
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         1.0e30f,
                         -1.0e30f,
                         32767.9f,
                         -32768.9f,
                         4194304.0f,
                         -4194304.0f,
                         0.0f};
    Signal s(length);
    for (size_t i = 0; i < length; ++i) {
        const int p = pick(rng);
        s[i] = p < 3 ? odd[static_cast<size_t>(pick(rng)) % std::size(odd)]
                     : normal(rng) * levels[(i / 700) % std::size(levels)];
    }
    return s;
}

struct DitherRun {
    std::vector<Signal> outputs;
    std::vector<LONG> errors;
    std::vector<int> nextDraws;  // the runtime's next number after each block
};

template <typename Dither>
DitherRun DitherBlocks(const Signal& input, const std::vector<LONG>& sizes, unsigned seed,
                       bool inPlace) {
    srand(seed);
    Dither dither;
    DitherRun run;
    size_t at = 0;
    for (const LONG size : sizes) {
        Signal out(input.begin() + static_cast<std::ptrdiff_t>(at),
                   input.begin() + static_cast<std::ptrdiff_t>(at) + size);
        if (inPlace) {
            dither.Process(out.data(), out.data(), size);
        } else {
            const Signal in = out;
            out.assign(out.size(), -1.0f);
            dither.Process(in.data(), out.data(), size);
        }
        at += static_cast<size_t>(size);
        run.outputs.push_back(out);
        if constexpr (std::is_same_v<Dither, CTpdfDither>)
            run.errors.push_back(dither.GetError());
        else
            run.errors.push_back(dither.error);
        run.nextDraws.push_back(rand());
    }
    return run;
}

// The vector width for one test, given back however the test ends.
struct WidthLimit {
    explicit WidthLimit(size_t width) : previous(plat::vec::LimitFloatWidth(width)) {}
    ~WidthLimit() { plat::vec::LimitFloatWidth(previous); }
    size_t previous;
};

}  // namespace

TEST(TpdfDither, BlocksOfAnySizeMatchTheSampleBySampleForm) {
    struct Case {
        unsigned seed;
        std::vector<LONG> sizes;
    };
    std::vector<Case> cases = {
        {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17}},
        {7, {127, 128, 129, 255, 256, 257, 511, 512, 513}},
        {12345, {1088, 1087, 1, 1088, 3, 1085}},
        {0xFFFFFFFFu, {44, 441, 480, 960, 1088}},
    };
    // And runs of sizes drawn anywhere from 1 to 1088.
    std::mt19937 rng(5);
    std::uniform_int_distribution<LONG> size(1, 1088);
    for (unsigned seed : {3u, 99u, 2024u}) {
        Case c{seed, {}};
        for (int b = 0; b < 12; ++b)
            c.sizes.push_back(size(rng));
        cases.push_back(c);
    }
    // Sixteen samples to a vector where the processor has AVX-512, four everywhere.
    for (const size_t width : {4, 16}) {
        const WidthLimit limit(width);
        for (const Case& c : cases) {
            size_t total = 0;
            for (const LONG s : c.sizes)
                total += static_cast<size_t>(s);
            const Signal input = TestSignal(total, c.seed);
            const DitherRun expected =
                DitherBlocks<SampleBySampleDither>(input, c.sizes, c.seed, false);
            for (const bool inPlace : {false, true}) {
                const DitherRun got = DitherBlocks<CTpdfDither>(input, c.sizes, c.seed, inPlace);
                for (size_t b = 0; b < c.sizes.size(); ++b) {
                    ASSERT_EQ(got.outputs[b], expected.outputs[b])
                        << "width " << width << " seed " << c.seed << " block " << b << " in place "
                        << inPlace;
                    EXPECT_EQ(got.errors[b], expected.errors[b]) << c.seed << " block " << b;
                    EXPECT_EQ(got.nextDraws[b], expected.nextDraws[b]) << c.seed << " block " << b;
                }
            }
        }
    }
}
