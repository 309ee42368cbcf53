// The spectral stages' radix-2 transforms and overlap window, against a direct DFT in double
// precision.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "driver/effects/enhance/radix2_fft.h"
#include "platform/testing/uniform_noise.h"

namespace {

using Spectrum = std::vector<std::complex<double>>;

// sign -1: X[k] = sum x[n] e^(-2 pi i k n / N); sign +1 the other kernel.
Spectrum Dft(const std::vector<float>& re, const std::vector<float>& im, int sign) {
    const size_t n = re.size();
    Spectrum out(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (size_t t = 0; t < n; ++t) {
            // The kernel repeats every n steps of k * t, so reducing the product first keeps the
            // angle within one turn, where cos and sin lose no accuracy to a large argument. For n
            // = 2048 and k = t = 2047, the product 4190209 reduces to 1.
            const double angle =
                sign * 2.0 * M_PI * static_cast<double>(k * t % n) / static_cast<double>(n);
            sum += std::complex<double>(re[t], im[t]) *
                   std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

constexpr auto Noise = ptest::UniformNoise<float>;

// Largest error relative to the largest magnitude of the reference.
double RelativeError(const std::vector<float>& re, const std::vector<float>& im,
                     const Spectrum& reference) {
    double peak = 0.0;
    double worst = 0.0;
    for (size_t k = 0; k < reference.size(); ++k) {
        peak = std::max(peak, std::abs(reference[k]));
        worst = std::max(worst, std::abs(std::complex<double>(re[k], im[k]) - reference[k]));
    }
    // Dividing by the overall peak rather than by each bin's own magnitude keeps a bin near zero
    // from inflating the result. The reference must have at least one nonzero bin.
    return worst / peak;
}

const int kSizes[] = {2, 4, 8, 64, 128, 256, 512, 1024, 2048};

}  // namespace

TEST(Radix2Fft, ComplexTransformUsesThePositiveKernel) {
    for (int n : kSizes) {
        std::vector<float> re = Noise(static_cast<size_t>(n), 1);
        std::vector<float> im = Noise(static_cast<size_t>(n), 2);
        // The reference is a plain sum, so the transform must leave its output unscaled and in
        // natural bin order to match.
        const Spectrum expected = Dft(re, im, +1);
        ComplexFftInPlace(re.data(), im.data(), n);
        EXPECT_LT(RelativeError(re, im, expected), 2e-6) << n;
    }
}

TEST(Radix2Fft, TabledTwiddlesGiveTheDirectFormsBits) {
    for (int n : {2, 4, 8, 16, 128, 256, 512, 1024, 2048, 4096}) {
        std::vector<float> re = Noise(static_cast<size_t>(n), 5),
                           im = Noise(static_cast<size_t>(n), 6);
        // Both forms overwrite their input, so the copies must be taken before the first call.
        std::vector<float> re2 = re, im2 = im;
        ComplexFftInPlace(re.data(), im.data(), n);
        ComplexFftInPlaceDirect(re2.data(), im2.data(), n);
        ASSERT_EQ(re, re2) << n;
        ASSERT_EQ(im, im2) << n;
    }
}

TEST(Radix2Fft, RealTransformsMatchTheDftBothWays) {
    for (int n : kSizes) {
        const std::vector<float> x = Noise(static_cast<size_t>(n), 3);
        std::vector<float> re = x;
        std::vector<float> im(static_cast<size_t>(n), 123.0f);  // ignored on entry
        const Spectrum expected = Dft(x, std::vector<float>(static_cast<size_t>(n), 0.0f), -1);
        ForwardRealFft(re.data(), im.data(), n);
        EXPECT_LT(RelativeError(re, im, expected), 2e-6) << n;
        // The inverse starts from the float spectrum just computed, so its result carries the
        // rounding of both directions. It is compared with x unscaled, so the inverse itself has
        // to divide by n.
        InverseRealFft(re.data(), im.data(), n);
        double worst = 0.0;
        for (int t = 0; t < n; ++t)
            worst = std::max(worst, std::abs(static_cast<double>(re[t]) - x[t]));
        EXPECT_LT(worst, 1e-5) << n;
    }
}

TEST(Radix2Fft, InverseOfAnArbitrarySymmetricSpectrum) {
    const int n = 256;
    // A conjugate-symmetric spectrum built directly, with real DC and Nyquist bins.
    std::vector<float> re = Noise(n, 4), im = Noise(n, 5);
    // Bins 0 and n / 2 are their own mirror images, so conjugate symmetry forces their imaginary
    // parts to zero.
    im[0] = 0.0f;
    im[n / 2] = 0.0f;
    // Bin k takes the conjugate of bin n - k: with n = 256, bin 129 copies 127 and bin 255 copies
    // 1.
    for (int k = n / 2 + 1; k < n; ++k) {
        re[k] = re[n - k];
        im[k] = -im[n - k];
    }
    const Spectrum expected = Dft(re, im, +1);
    InverseRealFft(re.data(), im.data(), n);
    for (int t = 0; t < n; ++t)
        ASSERT_NEAR(re[t], expected[t].real() / n, 1e-6) << t;
}

TEST(Radix2Fft, ImpulseHasAFlatSpectrumAndComesBack) {
    const int n = 1024;
    std::vector<float> re(n, 0.0f), im(n, 0.0f);
    re[0] = 1.0f;
    ForwardRealFft(re.data(), im.data(), n);
    for (int k = 0; k < n; ++k) {
        // Only the sample at time 0 is nonzero and its kernel factor is 1 in every bin, so exact
        // comparison is possible.
        ASSERT_EQ(re[k], 1.0f) << k;
        ASSERT_EQ(im[k], 0.0f) << k;
    }
    InverseRealFft(re.data(), im.data(), n);
    EXPECT_FLOAT_EQ(re[0], 1.0f);
    for (int t = 1; t < n; ++t)
        ASSERT_NEAR(re[t], 0.0f, 1e-7f) << t;
}

TEST(OverlapWindow, SquareRootHannPairsSumToOne) {
    struct Case {
        int n;
        int overlap;
    };
    for (const Case c : {Case{512, 256}, Case{256, 128}, Case{128, 64}}) {
        // The prefill lies outside the window's range of 0 to 1, so a sample left unwritten stands
        // out.
        std::vector<float> w(static_cast<size_t>(c.n), -1.0f);
        MakeOverlapWindow(w.data(), c.overlap, c.n);
        EXPECT_EQ(w[c.overlap - 1], 1.0f) << c.n;
        EXPECT_EQ(w[c.n - 1], 0.0f) << c.n;
        for (int i = 0; i < c.overlap; ++i) {
            // A window applied both before and after a transform weights the signal by its square,
            // so overlapping frames add back to unity when these squares sum to 1. At i = overlap
            // - 1 the pair is 1 and 0.
            const double sum = static_cast<double>(w[i]) * w[i] +
                               static_cast<double>(w[i + c.overlap]) * w[i + c.overlap];
            ASSERT_NEAR(sum, 1.0, 1e-6) << c.n << " " << i;
        }
    }
}

TEST(OverlapWindow, FlatTopBetweenTheHalves) {
    // A frame longer than two overlaps keeps ones in the middle.
    std::vector<float> w(12, -1.0f);
    MakeOverlapWindow(w.data(), 4, 12);
    for (int i = 4; i < 8; ++i)
        EXPECT_EQ(w[i], 1.0f) << i;
    // The mirror pairs 0 with 10, 1 with 9, 2 with 8 and 3 with 7; sample 11 has no partner and is
    // the closing zero.
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(w[i], w[10 - i]) << i;  // the falling half mirrors the rising one
    // The rise starts one step in rather than at zero: with an overlap of 4 the first angle is pi
    // / 4, giving about 0.383.
    EXPECT_FLOAT_EQ(w[0], static_cast<float>(std::sqrt((1.0 - std::cos(M_PI / 4)) / 2)));
    EXPECT_EQ(w[11], 0.0f);
}
