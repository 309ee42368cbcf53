/*
 * Checks the FFT routines against a double-precision direct sum, against each other and against
 * recorded hashes. MakeSignal builds an input, NaiveDft its expected spectrum, and RelativeError
 * scales the difference by the largest expected value. The fixture installs memory hooks that
 * count live blocks, so a spec that a test does not free fails that test in TearDown. The vector
 * width limit outlives a single transform, so code that narrows it sets it again afterwards;
 * otherwise later checks would run on a narrower path than they expect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "platform/dsp/ipp_fft.h"
#include "platform/testing/output_hash.h"

namespace {

// Hooks that count blocks and can refuse the k-th allocation.
struct FftHookLog {
    // Blocks handed out and not yet freed; back to 0 once a test has released its specs.
    int live = 0;
    int allocs = 0;
    int failAt = 0;  // 0: never
};
FftHookLog g_fftLog;

void* CountingAlloc(size_t size) {
    // The count is raised before the comparison, so failAt is 1-based and 0 never matches. A
    // refused call still counts in allocs but not in live, as there is no block to free.
    if (++g_fftLog.allocs == g_fftLog.failAt)
        return nullptr;
    ++g_fftLog.live;
    // Rounded up because aligned_alloc wants a size that is a multiple of the alignment.
    return std::aligned_alloc(16, (size + 15) / 16 * 16);
}
void* CountingAllocArray(size_t count, size_t size) {
    return CountingAlloc(count * size);
}
void* NoRealloc(void*, size_t) {
    return nullptr;
}
void CountingFree(void* p) {
    --g_fftLog.live;
    std::free(p);
}
const IppMemoryHooks kCountingHooks = {CountingAlloc, CountingAllocArray, NoRealloc, CountingFree,
                                       1};

class IppFftTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is cleared before the hooks go in, so each test starts with no live blocks and
        // no planned failure.
        g_fftLog = {};
        ippSetMemoryHooks(&kCountingHooks);
    }
    void TearDown() override {
        // Read while the hooks are still installed. A test that resets g_fftLog itself must hold
        // no blocks at that moment, or their later frees would drive live below 0.
        EXPECT_EQ(g_fftLog.live, 0) << "blocks left allocated";
        ippSetMemoryHooks(nullptr);
    }
};

using Complex = std::complex<double>;

// The reference transform, straight from the definition in n * n steps. Neither direction is
// scaled, so running it forward and then inverse would give n times the input; tests of scaled
// transforms apply the factor themselves.
std::vector<Complex> NaiveDft(const std::vector<Complex>& x, bool inverse) {
    const size_t n = x.size();
    std::vector<Complex> out(n);
    const double sign = inverse ? 1.0 : -1.0;
    // The n roots of unity are computed once. Since they repeat with period n, the exponent k * t
    // can be reduced: for n = 8, k = 3, t = 5 the product 15 picks root 7. This also avoids the
    // rounding of sines of large angles.
    std::vector<Complex> roots(n);
    for (size_t t = 0; t < n; ++t)
        roots[t] = std::polar(
            1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(t) / static_cast<double>(n));
    for (size_t k = 0; k < n; ++k) {
        Complex sum = 0.0;
        for (size_t t = 0; t < n; ++t)
            sum += x[t] * roots[(k * t) % n];
        out[k] = sum;
    }
    return out;
}

// The position of an entry is part of the noise seed in MakeSignal, so reordering these changes
// the noise and with it the recorded hashes.
enum class Signal { Impulse0, Impulse3, Tone5, Noise };

std::vector<Complex> MakeSignal(Signal kind, size_t n, bool real) {
    std::vector<Complex> x(n, 0.0);
    // Seeded from the size and the kind alone, so repeated calls with the same arguments give the
    // same samples. The tests that compare paths and the recorded hashes rely on this.
    std::mt19937 rng(static_cast<unsigned>(n) * 7 + static_cast<unsigned>(kind));
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (size_t t = 0; t < n; ++t) {
        switch (kind) {
            case Signal::Impulse0:
                x[t] = t == 0 ? 1.0 : 0.0;
                break;
            case Signal::Impulse3:
                // The remainder keeps the impulse inside short signals: index 0 for n = 1, index 1
                // for n = 2 and index 3 from n = 4 on.
                x[t] = t == 3 % n ? 1.0 : 0.0;
                break;
            case Signal::Tone5: {
                // Reducing 5 * t modulo n keeps the angle within one turn without changing the
                // tone. The complex form puts its energy in bin 5 % n; the real cosine shares it
                // with the mirrored bin.
                const double phase = 2.0 * std::numbers::pi * static_cast<double>((5 * t) % n) /
                                     static_cast<double>(n);
                x[t] = real ? Complex(std::cos(phase), 0.0) : std::polar(1.0, phase);
                break;
            }
            case Signal::Noise:
                // A real signal draws one number per sample and a complex one draws two, so the
                // real noise is not the real part of the complex noise of the same size.
                x[t] = Complex(uniform(rng), real ? 0.0 : uniform(rng));
                break;
        }
    }
    return x;
}

// Largest error relative to the largest magnitude of the expected values: float transforms of
// these sizes stay within a few units of 1e-7 of it.
template <typename Got>
double RelativeError(const Got& got, const std::vector<Complex>& expected) {
    double largest = 0.0, error = 0.0;
    for (size_t k = 0; k < expected.size(); ++k) {
        largest = std::max(largest, std::abs(expected[k]));
        error = std::max(error, std::abs(Complex(got[k].real(), got[k].imag()) - expected[k]));
    }
    // The floor keeps the division defined when every expected value is 0.
    return error / std::max(largest, 1e-30);
}

// One out-of-place transform with a spec of its own, created and freed here, and no external work
// area. The input is rounded to float on the way in, so part of the error the callers measure
// comes from that rounding.
std::vector<std::complex<float>> RunComplex(const std::vector<Complex>& x, int order, int flag,
                                            bool inverse) {
    IppsFFTSpec_C_32fc* spec = nullptr;
    EXPECT_EQ(ippsFFTInitAlloc_C_32fc(&spec, order, flag, ippAlgHintNone), ippStsNoErr);
    std::vector<Ipp32fc> in(x.size()), out(x.size());
    for (size_t t = 0; t < x.size(); ++t)
        in[t] = {static_cast<float>(x[t].real()), static_cast<float>(x[t].imag())};
    const IppStatus status = inverse ? ippsFFTInv_CToC_32fc(in.data(), out.data(), spec, nullptr)
                                     : ippsFFTFwd_CToC_32fc(in.data(), out.data(), spec, nullptr);
    EXPECT_EQ(status, ippStsNoErr);
    ippsFFTFree_C_32fc(spec);
    std::vector<std::complex<float>> result(x.size());
    for (size_t k = 0; k < x.size(); ++k)
        result[k] = {out[k].re, out[k].im};
    return result;
}

// Order 0 is a single point and order 1 a pair, the sizes at which general passes have the least
// to work on.
constexpr int kOrders[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10};
constexpr Signal kSignals[] = {Signal::Impulse0, Signal::Impulse3, Signal::Tone5, Signal::Noise};

}  // namespace

// Runs a check on every vector path of the transforms that this processor has, the widest
// last (it stays in force afterwards).
template <typename Check>
void OnEveryPath(Check check) {
    for (const size_t width : {size_t{4}, size_t{8}, size_t{16}}) {
        plat::LimitFftVectorWidth(width);
        // The limit only caps the width, so reading it back tells whether the processor really has
        // this path; without the check a narrower path would be tested twice under the wrong name.
        if (plat::FftVectorWidth() != width)
            continue;
        SCOPED_TRACE(testing::Message() << width << "-float path");
        // A failing ASSERT inside the check returns from the lambda alone, so the remaining widths
        // and the final reset still run.
        check();
    }
    plat::LimitFftVectorWidth(16);
}

TEST_F(IppFftTest, ComplexTransformsMatchTheDirectSum) {
    OnEveryPath([] {
        for (int order : kOrders) {
            const size_t n = size_t{1} << order;
            for (Signal signal : kSignals) {
                const std::vector<Complex> x = MakeSignal(signal, n, false);
                for (bool inverse : {false, true}) {
                    // With this flag neither direction is scaled, which is what NaiveDft computes,
                    // so the results compare directly both ways.
                    const auto got = RunComplex(x, order, IPP_FFT_NODIV_BY_ANY, inverse);
                    EXPECT_LT(RelativeError(got, NaiveDft(x, inverse)), 2e-6)
                        << "order " << order << " signal " << static_cast<int>(signal)
                        << " inverse " << inverse;
                }
            }
        }
    });
}

TEST_F(IppFftTest, ScalingFlagsGiveTheirRoundTrips) {
    struct Case {
        int flag;
        double forwardScale;
        double roundTrip;
    };  // round trip relative to n
    const int order = 10;
    const double n = 1024.0;
    // For n = 1024 the unscaled pair returns 1024 times the input. The square-root flag divides by
    // 32 in each direction, and 32 * 32 = 1024 brings the round trip back to 1.
    const Case cases[] = {{IPP_FFT_NODIV_BY_ANY, 1.0, n},
                          {IPP_FFT_DIV_INV_BY_N, 1.0, 1.0},
                          {IPP_FFT_DIV_FWD_BY_N, 1.0 / n, 1.0},
                          {IPP_FFT_DIV_BY_SQRTN, 1.0 / 32.0, 1.0}};
    const std::vector<Complex> x = MakeSignal(Signal::Noise, 1024, false);
    const auto reference = NaiveDft(x, false);
    for (const auto& c : cases) {
        IppsFFTSpec_C_32fc* spec = nullptr;
        ASSERT_EQ(ippsFFTInitAlloc_C_32fc(&spec, order, c.flag, ippAlgHintFast), ippStsNoErr);
        std::vector<Ipp32fc> data(x.size());
        for (size_t t = 0; t < x.size(); ++t)
            data[t] = {static_cast<float>(x[t].real()), static_cast<float>(x[t].imag())};
        // In place, so data now holds the scaled spectrum that the inverse further down takes as
        // its input.
        ASSERT_EQ(ippsFFTFwd_CToC_32fc_I(data.data(), spec, nullptr), ippStsNoErr);
        std::vector<Complex> expected(reference.size());
        for (size_t k = 0; k < x.size(); ++k)
            expected[k] = reference[k] * c.forwardScale;
        std::vector<std::complex<float>> got(x.size());
        for (size_t k = 0; k < x.size(); ++k)
            got[k] = {data[k].re, data[k].im};
        EXPECT_LT(RelativeError(got, expected), 2e-6) << c.flag;

        // Continues from the forward result instead of the reference, so this checks the two scale
        // factors together, over the whole round trip.
        ASSERT_EQ(ippsFFTInv_CToC_32fc_I(data.data(), spec, nullptr), ippStsNoErr);
        for (size_t k = 0; k < x.size(); ++k)
            expected[k] = x[k] * c.roundTrip;
        for (size_t k = 0; k < x.size(); ++k)
            got[k] = {data[k].re, data[k].im};
        EXPECT_LT(RelativeError(got, expected), 2e-6) << c.flag;
        ippsFFTFree_C_32fc(spec);
    }
}

TEST_F(IppFftTest, RealTransformGivesThePermLayout) {
    OnEveryPath([] {
        for (int order : kOrders) {
            const size_t n = size_t{1} << order;
            for (Signal signal : kSignals) {
                const std::vector<Complex> x = MakeSignal(signal, n, true);
                const auto spectrum = NaiveDft(x, false);
                // Perm: X[0], X[n/2], then Re/Im of bins 1 to n/2 - 1 (for n = 1 just X[0]).
                std::vector<double> perm(n);
                perm[0] = spectrum[0].real();
                if (n > 1)
                    perm[1] = spectrum[n / 2].real();
                // For n = 8 the entries are X0, X4, Re X1, Im X1, Re X2, Im X2, Re X3, Im X3. X0
                // and X4 of a real signal have no imaginary part, which is how 8 floats hold it
                // all. For n of 1 or 2 the loop does not run.
                for (size_t k = 1; k < n / 2; ++k) {
                    perm[2 * k] = spectrum[k].real();
                    perm[2 * k + 1] = spectrum[k].imag();
                }
                // The tolerance follows the largest entry, as the rounding error in a small bin
                // comes from the large values summed into it.
                double largest = 0.0;
                for (double v : perm)
                    largest = std::max(largest, std::fabs(v));

                IppsFFTSpec_R_32f* spec = nullptr;
                ASSERT_EQ(
                    ippsFFTInitAlloc_R_32f(&spec, order, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone),
                    ippStsNoErr);
                std::vector<Ipp32f> in(n), out(n), back(n);
                for (size_t t = 0; t < n; ++t)
                    in[t] = static_cast<float>(x[t].real());
                ASSERT_EQ(ippsFFTFwd_RToPerm_32f(in.data(), out.data(), spec, nullptr),
                          ippStsNoErr);
                for (size_t k = 0; k < n; ++k) {
                    EXPECT_NEAR(out[k], perm[k], 2e-6 * largest)
                        << "order " << order << " signal " << static_cast<int>(signal) << " entry "
                        << k;
                }
                // The inverse, scaled by 1/n, gives the samples back.
                ASSERT_EQ(ippsFFTInv_PermToR_32f(out.data(), back.data(), spec, nullptr),
                          ippStsNoErr);
                // An absolute tolerance is enough here because the samples of every signal lie
                // between -1 and 1.
                for (size_t t = 0; t < n; ++t)
                    EXPECT_NEAR(back[t], in[t], 2e-6) << "order " << order << " sample " << t;
                ippsFFTFree_R_32f(spec);
            }
        }
    });
}

// Works without the fixture because it creates no spec and therefore needs no memory hooks.
TEST(IppFftPaths, TheProcessorsPathsAndTheLimit) {
    const size_t widest = plat::FftVectorWidth();
    EXPECT_TRUE(widest == 4 || widest == 8 || widest == 16) << widest;
    // A limit of 1 lies below the narrowest path, so the width settles at 4 instead of 1. The
    // returned previous limit is what makes the restore below possible.
    const size_t previous = plat::LimitFftVectorWidth(1);
    EXPECT_EQ(plat::FftVectorWidth(), 4u) << "the 4-float path runs everywhere";
    plat::LimitFftVectorWidth(previous);
    EXPECT_EQ(plat::FftVectorWidth(), widest);
}

TEST_F(IppFftTest, InPlaceAndExternalWorkAreasGiveTheSameResult) {
    const int order = 9;
    const size_t n = 512;
    const std::vector<Complex> x = MakeSignal(Signal::Noise, n, false);

    IppsFFTSpec_C_32fc* complexSpec = nullptr;
    IppsFFTSpec_R_32f* realSpec = nullptr;
    ASSERT_EQ(ippsFFTInitAlloc_C_32fc(&complexSpec, order, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone),
              ippStsNoErr);
    ASSERT_EQ(ippsFFTInitAlloc_R_32f(&realSpec, order, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone),
              ippStsNoErr);
    // The two transforms may need different amounts, so one shared work area is sized for the
    // larger; the extra byte allows it to start at an odd offset.
    int complexBytes = 0, realBytes = 0;
    ASSERT_EQ(ippsFFTGetBufSize_C_32fc(complexSpec, &complexBytes), ippStsNoErr);
    ASSERT_EQ(ippsFFTGetBufSize_R_32f(realSpec, &realBytes), ippStsNoErr);
    // An unaligned external work area is accepted.
    std::vector<Ipp8u> work(static_cast<size_t>(std::max(complexBytes, realBytes)) + 1);

    std::vector<Ipp32fc> c(n), cOut(n);
    for (size_t t = 0; t < n; ++t)
        c[t] = {static_cast<float>(x[t].real()), static_cast<float>(x[t].imag())};
    ASSERT_EQ(ippsFFTFwd_CToC_32fc(c.data(), cOut.data(), complexSpec, nullptr), ippStsNoErr);
    // Must follow the out-of-place call, since it overwrites the input c. The comparison is exact,
    // not within a tolerance: where the result and the work area live may not change a single
    // value.
    ASSERT_EQ(ippsFFTFwd_CToC_32fc_I(c.data(), complexSpec, work.data() + 1), ippStsNoErr);
    for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(c[k].re, cOut[k].re);
        EXPECT_EQ(c[k].im, cOut[k].im);
    }

    std::vector<Ipp32f> r(n), rOut(n);
    for (size_t t = 0; t < n; ++t)
        r[t] = static_cast<float>(x[t].real());
    ASSERT_EQ(ippsFFTFwd_RToPerm_32f(r.data(), rOut.data(), realSpec, nullptr), ippStsNoErr);
    ASSERT_EQ(ippsFFTFwd_RToPerm_32f_I(r.data(), realSpec, work.data() + 1), ippStsNoErr);
    EXPECT_EQ(r, rOut);
    // r now holds the spectrum left by the in-place forward call, so both inverses start from the
    // same Perm data. The out-of-place one again comes first because the other destroys r.
    ASSERT_EQ(ippsFFTInv_PermToR_32f(r.data(), rOut.data(), realSpec, nullptr), ippStsNoErr);
    ASSERT_EQ(ippsFFTInv_PermToR_32f_I(r.data(), realSpec, work.data() + 1), ippStsNoErr);
    EXPECT_EQ(r, rOut);

    ippsFFTFree_C_32fc(complexSpec);
    ippsFFTFree_R_32f(realSpec);
}

TEST_F(IppFftTest, SplitArraysGiveThePairsSpectraToTheBit) {
    // Every order, both scalings that matter, every vector width, in place and not.
    for (int order = 0; order <= 11; ++order) {
        const size_t n = size_t{1} << order;
        const std::vector<Complex> x = MakeSignal(Signal::Noise, n, false);
        for (int flag : {IPP_FFT_NODIV_BY_ANY, IPP_FFT_DIV_FWD_BY_N}) {
            IppsFFTSpec_C_32fc* spec = nullptr;
            ASSERT_EQ(ippsFFTInitAlloc_C_32fc(&spec, order, flag, ippAlgHintNone), ippStsNoErr);
            for (size_t width : {size_t{4}, size_t{8}, size_t{16}}) {
                // Both the paired and the split transform run under the same limit. Fused
                // arithmetic may make widths differ from each other, so equality is asked for
                // within one width only. A width the processor lacks simply repeats a narrower
                // path.
                const size_t previous = plat::LimitFftVectorWidth(width);
                std::vector<Ipp32fc> pairs(n), expected(n);
                std::vector<Ipp32f> re(n), im(n), outRe(n), outIm(n);
                for (size_t t = 0; t < n; ++t) {
                    pairs[t] = {static_cast<float>(x[t].real()), static_cast<float>(x[t].imag())};
                    re[t] = pairs[t].re;
                    im[t] = pairs[t].im;
                }
                ASSERT_EQ(ippsFFTFwd_CToC_32fc(pairs.data(), expected.data(), spec, nullptr),
                          ippStsNoErr);
                ASSERT_EQ(ippsFFTFwd_CToC_32f(re.data(), im.data(), outRe.data(), outIm.data(),
                                              spec, nullptr),
                          ippStsNoErr);
                // Comes last because its outputs replace re and im, which the call before it still
                // needs as inputs.
                ASSERT_EQ(
                    ippsFFTFwd_CToC_32f(re.data(), im.data(), re.data(), im.data(), spec, nullptr),
                    ippStsNoErr);
                // Put back before the comparisons, whose ASSERTs would leave the test at the first
                // mismatch.
                plat::LimitFftVectorWidth(previous);
                for (size_t k = 0; k < n; ++k) {
                    ASSERT_EQ(outRe[k], expected[k].re) << "order " << order << " bin " << k;
                    ASSERT_EQ(outIm[k], expected[k].im) << "order " << order << " bin " << k;
                    ASSERT_EQ(re[k], expected[k].re) << "order " << order << " bin " << k;
                    ASSERT_EQ(im[k], expected[k].im) << "order " << order << " bin " << k;
                }
            }
            ippsFFTFree_C_32fc(spec);
        }
    }
    // An order 0 spec transforms one point, so a single float serves as every input and output in
    // the null checks.
    float a[1] = {};
    IppsFFTSpec_C_32fc* spec = nullptr;
    ASSERT_EQ(ippsFFTInitAlloc_C_32fc(&spec, 0, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone), ippStsNoErr);
    EXPECT_EQ(ippsFFTFwd_CToC_32f(nullptr, a, a, a, spec, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTFwd_CToC_32f(a, a, a, nullptr, spec, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTFwd_CToC_32f(a, a, a, a, nullptr, nullptr), ippStsNullPtrErr);
    ippsFFTFree_C_32fc(spec);
}

TEST_F(IppFftTest, RefusesBadArgumentsAndLeavesNothingAllocated) {
    // Deliberately not null and not a real spec: the first refused creation has to clear the
    // pointer itself for the null checks below to hold.
    IppsFFTSpec_C_32fc* c = reinterpret_cast<IppsFFTSpec_C_32fc*>(&g_fftLog);
    IppsFFTSpec_R_32f* r = reinterpret_cast<IppsFFTSpec_R_32f*>(&g_fftLog);
    struct Case {
        int order;
        int flag;
        IppStatus status;
    };
    // The orders lie one step outside each end of the accepted range. The flags show that exactly
    // one scaling must be chosen: none is refused, and so are two combined.
    const Case cases[] = {{-1, IPP_FFT_NODIV_BY_ANY, ippStsFftOrderErr},
                          {kIppFftMaxOrder + 1, IPP_FFT_NODIV_BY_ANY, ippStsFftOrderErr},
                          {10, 0, ippStsFftFlagErr},
                          {10, IPP_FFT_DIV_FWD_BY_N | IPP_FFT_DIV_INV_BY_N, ippStsFftFlagErr}};
    for (const auto& k : cases) {
        EXPECT_EQ(ippsFFTInitAlloc_C_32fc(&c, k.order, k.flag, ippAlgHintNone), k.status)
            << k.order << " " << k.flag;
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(ippsFFTInitAlloc_R_32f(&r, k.order, k.flag, ippAlgHintNone), k.status)
            << k.order << " " << k.flag;
        EXPECT_EQ(r, nullptr);
    }
    EXPECT_EQ(ippsFFTInitAlloc_C_32fc(nullptr, 4, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone),
              ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTFree_C_32fc(nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTFree_R_32f(nullptr), ippStsNullPtrErr);

    // Every allocation of a creation failing in turn: a clear status, nothing left behind.
    for (int failAt = 1; failAt <= 2; ++failAt) {
        // Restarts the allocation count, so failAt again refers to the first or second request of
        // this creation. When the second is refused, the block from the first must have been given
        // back for live to be 0.
        g_fftLog = {0, 0, failAt};
        EXPECT_EQ(ippsFFTInitAlloc_R_32f(&r, 10, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone),
                  ippStsMemAllocErr)
            << failAt;
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(g_fftLog.live, 0) << failAt;
    }
    g_fftLog = {0, 0, 1};
    EXPECT_EQ(ippsFFTInitAlloc_C_32fc(&c, 10, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone),
              ippStsMemAllocErr);
    EXPECT_EQ(c, nullptr);
    // Clears failAt as well, so the creations that follow are not refused.
    g_fftLog = {};

    ASSERT_EQ(ippsFFTInitAlloc_C_32fc(&c, 4, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone), ippStsNoErr);
    ASSERT_EQ(ippsFFTInitAlloc_R_32f(&r, 4, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone), ippStsNoErr);
    // Order 4 means 16 points, so these arrays fit the specs should a call go ahead instead of
    // refusing.
    Ipp32fc complexData[16] = {};
    Ipp32f realData[16] = {};
    int size = 0;
    EXPECT_EQ(ippsFFTFwd_CToC_32fc(nullptr, complexData, c, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTInv_CToC_32fc(complexData, nullptr, c, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTFwd_CToC_32fc_I(complexData, nullptr, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTFwd_RToPerm_32f(nullptr, realData, r, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTInv_PermToR_32f_I(realData, nullptr, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTGetBufSize_C_32fc(c, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTGetBufSize_R_32f(nullptr, &size), ippStsNullPtrErr);
    ippsFFTFree_C_32fc(c);
    ippsFFTFree_R_32f(r);

    // Without hooks nothing can be created.
    ippSetMemoryHooks(nullptr);
    EXPECT_EQ(ippsFFTInitAlloc_C_32fc(&c, 4, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone),
              ippStsMemAllocErr);
}

TEST_F(IppFftTest, LargestOrderTransformsAnImpulse) {
    // An impulse at 1 has the spectrum e^(-2 pi i k / n): every index of the largest size is
    // reached, on every path (the narrower ones reorder the points there in place).
    const int order = kIppFftMaxOrder;
    const size_t n = size_t{1} << order;
    IppsFFTSpec_C_32fc* spec = nullptr;
    ASSERT_EQ(ippsFFTInitAlloc_C_32fc(&spec, order, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone),
              ippStsNoErr);
    // One spec serves every path: it is created before the limit changes and is only used, not
    // rebuilt, under each width.
    OnEveryPath([&] {
        // Filled afresh for each path, because the transform is in place and leaves the spectrum
        // here.
        std::vector<Ipp32fc> data(n, Ipp32fc{0.0f, 0.0f});
        data[1] = {1.0f, 0.0f};
        ASSERT_EQ(ippsFFTFwd_CToC_32fc_I(data.data(), spec, nullptr), ippStsNoErr);
        double worst = 0.0;
        for (size_t k = 0; k < n; ++k) {
            const std::complex<double> expected = std::polar(
                1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
            // Every expected value has magnitude 1, so the absolute error is also the relative
            // one. Keeping only the worst gives one check per path instead of one for each of the
            // n bins.
            worst = std::max(worst, std::abs(Complex(data[k].re, data[k].im) - expected));
        }
        EXPECT_LT(worst, 1e-5);
    });
    ippsFFTFree_C_32fc(spec);
}

namespace {

// Every output float of the complex transforms (both directions) and the real ones (both
// directions) of orders 3 to 11 on noise, hashed in that order, with the paths of one vector
// width.
uint64_t TransformHash(size_t width) {
    // The width is set for the whole run and restored at the end, so the caller's limit is
    // unchanged.
    const size_t previous = plat::LimitFftVectorWidth(width);
    ptest::CWordHash hash;
    const auto mix = [&hash](const float* v, size_t count) { hash.Add(v, count); };
    for (int order = 3; order <= 11; ++order) {
        const size_t n = size_t{1} << order;
        const std::vector<Complex> x = MakeSignal(Signal::Noise, n, false);
        std::vector<Ipp32fc> c(n), out(n);
        std::vector<Ipp32f> r(n), rOut(n);
        for (size_t t = 0; t < n; ++t) {
            c[t] = {static_cast<float>(x[t].real()), static_cast<float>(x[t].imag())};
            r[t] = static_cast<float>(x[t].real());
        }
        IppsFFTSpec_C_32fc* complexSpec = nullptr;
        IppsFFTSpec_R_32f* realSpec = nullptr;
        ippsFFTInitAlloc_C_32fc(&complexSpec, order, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone);
        ippsFFTInitAlloc_R_32f(&realSpec, order, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone);
        ippsFFTFwd_CToC_32fc(c.data(), out.data(), complexSpec, nullptr);
        // The pairs are hashed as 2 * n floats in a row, real part before imaginary part.
        mix(&out[0].re, 2 * n);
        // Takes the original noise, not the forward result, so an error in one direction does not
        // spread to the hash input of the other.
        ippsFFTInv_CToC_32fc(c.data(), out.data(), complexSpec, nullptr);
        mix(&out[0].re, 2 * n);
        ippsFFTFwd_RToPerm_32f(r.data(), rOut.data(), realSpec, nullptr);
        mix(rOut.data(), n);
        // The noise is read here as if it were a Perm spectrum; any n floats are valid as one, so
        // no forward result is needed.
        ippsFFTInv_PermToR_32f(r.data(), rOut.data(), realSpec, nullptr);
        mix(rOut.data(), n);
        ippsFFTFree_C_32fc(complexSpec);
        ippsFFTFree_R_32f(realSpec);
    }
    plat::LimitFftVectorWidth(previous);
    return hash.value;
}

}  // namespace

TEST_F(IppFftTest, EveryPathGivesTheRecordedSpectra) {
    // Recorded before the passes were restructured. The 256- and 512-bit paths fuse multiplies
    // and adds where the optimiser contracts them, so an unoptimised build has its own record
    // (there the 256-bit path computes what the 128-bit one does).
    struct Record {
        size_t width;
        uint64_t optimised;
        uint64_t unoptimised;
    };
    // These values depend on the noise, the range of orders, the scaling flags and the order in
    // which TransformHash mixes its outputs, as well as on the transforms. Changing one of those
    // calls for new records even if the transforms are the same.
    const Record records[] = {
        {4, 15369819381565732510ull, 15369819381565732510ull},
        {8, 7888293883276744228ull, 15369819381565732510ull},
        {16, 5968746255272202855ull, 16167852983395091369ull},
    };
    for (const Record& r : records) {
        // Probes for the path and restores the limit at once; TransformHash sets the width again
        // for itself. A width the processor lacks is skipped, as its hash would come from a
        // narrower path and not match this record.
        const size_t previous = plat::LimitFftVectorWidth(r.width);
        const bool available = plat::FftVectorWidth() == r.width;
        plat::LimitFftVectorWidth(previous);
        if (!available)
            continue;
#ifdef __OPTIMIZE__
        EXPECT_EQ(TransformHash(r.width), r.optimised) << "width " << r.width;
#else
        EXPECT_EQ(TransformHash(r.width), r.unoptimised) << "width " << r.width;
#endif
    }
}
