/*
 * Turns pairs of ear signals into time and level differences, for rendered signals and for
 * measured responses alike. The measured variants share one reader that loads the set, picks the
 * nearest response for each azimuth and hands it to a callback, which runs the same calculation as
 * for a rendered signal. Results come back in the order of the azimuths asked for.
 */
#include "driver/engine/testing/binaural_cues.h"

#include <mysofa.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace etest {

BinauralCues CuesOf(const std::vector<double>& left, const std::vector<double>& right,
                    double rate) {
    const auto n = static_cast<long>(std::min(left.size(), right.size()));
    // At 44100 Hz this is 66 whole samples, so the table has 133 entries, with lag 0 at index 66.
    const auto maxLag = static_cast<long>(rate * 0.0015);
    std::vector<double> c(2 * maxLag + 1, 0.0);
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0.0;
        // The start index keeps i + lag from going below zero: for lag -3 the sum starts at i = 3.
        // A peak at a positive lag means the left signal is the later one.
        for (long i = std::max(0L, -lag); i < n && i + lag < n; ++i)
            sum += right[i] * left[i + lag];
        c[lag + maxLag] = sum;
    }
    // The search leaves out both end lags, because the parabola needs a neighbour on each side of
    // the peak.
    long best = 1;
    for (long i = 1; i + 1 < static_cast<long>(c.size()); ++i) {
        if (c[i] > c[best])
            best = i;
    }
    const double a = c[best - 1], b = c[best], d = c[best + 1];
    // For neighbours 2 and 3 around a peak of 4 the offset is 0.5 * (2 - 3) / (2 - 8 + 3), about
    // 0.17 of a sample towards the larger neighbour. Three points on a line have no vertex, so the
    // offset stays 0.
    const double offset = a - 2 * b + d != 0.0 ? 0.5 * (a - d) / (a - 2 * b + d) : 0.0;
    double el = 0.0, er = 0.0;
    for (long i = 0; i < n; ++i) {
        el += left[i] * left[i];
        er += right[i] * right[i];
    }
    return {(static_cast<double>(best - maxLag) + offset) / rate, 10.0 * std::log10(el / er)};
}

bool MeasuredCues(const std::string& sofaPath, double azimuth, BinauralCues* cues) {
    std::vector<BinauralCues> found;
    // True means one entry per azimuth, so front() below has an element to return.
    if (!MeasuredCues(sofaPath, std::vector<double>{azimuth}, &found))
        return false;
    *cues = found.front();
    return true;
}

namespace {

// Reads the set and hands the left and right responses nearest to each azimuth to use.
template <typename Use>
bool ForEachMeasured(const std::string& sofaPath, const std::vector<double>& azimuths, Use use) {
    int status = 0;
    MYSOFA_HRTF* hrtf = mysofa_load(sofaPath.c_str(), &status);
    if (hrtf == nullptr || status != MYSOFA_OK) {
        if (hrtf != nullptr)
            mysofa_free(hrtf);
        return false;
    }
    // The search below reads azimuth and elevation in degrees, so positions must be spherical
    // first.
    mysofa_tospherical(hrtf);
    // The indexing below counts on two ears per measurement and three coordinates per position.
    if (hrtf->R != 2 || hrtf->SourcePosition.elements != hrtf->M * 3) {
        mysofa_free(hrtf);
        return false;
    }
    for (double azimuth : azimuths) {
        const double a = azimuth * std::numbers::pi / 180.0;
        unsigned best = 0;
        // Lower than any cosine product, so the first measurement is taken.
        double bestDot = -2.0;
        for (unsigned m = 0; m < hrtf->M; ++m) {
            const float* p = hrtf->SourcePosition.values + 3 * m;
            const double pa = p[0] * std::numbers::pi / 180.0, pe = p[1] * std::numbers::pi / 180.0;
            // This is the cosine of the angle between the two directions. The elevation's sine
            // term drops out because the target lies at elevation 0.
            const double dot = std::cos(pe) * std::cos(pa - a);
            // The margin keeps the earlier measurement when two are equally near and differ only
            // by rounding.
            if (dot > bestDot + 1e-12) {
                bestDot = dot;
                best = m;
            }
        }
        const size_t n = hrtf->N;
        // Each measurement holds n left samples and then n right ones: with n = 256, measurement 3
        // starts at 1536 and its right ear at 1792.
        const float* ir = hrtf->DataIR.values + static_cast<size_t>(best) * 2 * n;
        use(std::vector<double>(ir, ir + n), std::vector<double>(ir + n, ir + 2 * n),
            hrtf->DataSamplingRate.values[0]);
    }
    mysofa_free(hrtf);
    return true;
}

// The energy of x's spectrum sampled at 65 frequencies across the octave around centre.
double BandEnergy(const std::vector<double>& x, double rate, double centre) {
    // For a centre of 1000 Hz the band runs from about 707 to 1414 Hz, sampled about every 11 Hz.
    const double low = centre / std::sqrt(2.0), high = centre * std::sqrt(2.0);
    double energy = 0.0;
    for (int k = 0; k <= 64; ++k) {
        const double f = low + k * (high - low) / 64.0;
        const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
        std::complex<double> phasor = 1.0, sum = 0.0;
        for (double v : x) {
            sum += v * phasor;
            // One multiplication turns the phasor on by a sample, which saves a sine and cosine
            // for each.
            phasor *= step;
        }
        energy += std::norm(sum);
    }
    return energy;
}

}  // namespace

// The energies are sums without any scaling; both ears are sampled at the same frequencies, so a
// common factor cancels in the ratio.
std::vector<double> BandIldDb(const std::vector<double>& left, const std::vector<double>& right,
                              double rate, const std::vector<double>& centres) {
    std::vector<double> out;
    for (double centre : centres)
        out.push_back(10.0 *
                      std::log10(BandEnergy(left, rate, centre) / BandEnergy(right, rate, centre)));
    return out;
}

bool MeasuredBandIld(const std::string& sofaPath, const std::vector<double>& azimuths,
                     const std::vector<double>& centres, std::vector<std::vector<double>>* ild) {
    // Cleared before the reading, so a failed one leaves an empty result and no stale values.
    ild->clear();
    return ForEachMeasured(sofaPath, azimuths,
                           [&](const std::vector<double>& l, const std::vector<double>& r,
                               double rate) { ild->push_back(BandIldDb(l, r, rate, centres)); });
}

bool MeasuredCues(const std::string& sofaPath, const std::vector<double>& azimuths,
                  std::vector<BinauralCues>* cues) {
    cues->clear();
    return ForEachMeasured(sofaPath, azimuths,
                           [&](const std::vector<double>& l, const std::vector<double>& r,
                               double rate) { cues->push_back(CuesOf(l, r, rate)); });
}

}  // namespace etest
