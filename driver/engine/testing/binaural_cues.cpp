#include "driver/engine/testing/binaural_cues.h"

#include <mysofa.h>

#include <cmath>
#include <numbers>

namespace etest {

BinauralCues CuesOf(const std::vector<double>& left, const std::vector<double>& right,
                    double rate) {
    const auto n = static_cast<long>(std::min(left.size(), right.size()));
    const auto maxLag = static_cast<long>(rate * 0.0015);
    std::vector<double> c(2 * maxLag + 1, 0.0);
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (long i = std::max(0L, -lag); i < n && i + lag < n; ++i)
            sum += right[i] * left[i + lag];
        c[lag + maxLag] = sum;
    }
    long best = 1;
    for (long i = 1; i + 1 < static_cast<long>(c.size()); ++i) {
        if (c[i] > c[best])
            best = i;
    }
    const double a = c[best - 1], b = c[best], d = c[best + 1];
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
    if (!MeasuredCues(sofaPath, std::vector<double>{azimuth}, &found))
        return false;
    *cues = found.front();
    return true;
}

bool MeasuredCues(const std::string& sofaPath, const std::vector<double>& azimuths,
                  std::vector<BinauralCues>* cues) {
    int status = 0;
    MYSOFA_HRTF* hrtf = mysofa_load(sofaPath.c_str(), &status);
    if (hrtf == nullptr || status != MYSOFA_OK) {
        if (hrtf != nullptr)
            mysofa_free(hrtf);
        return false;
    }
    mysofa_tospherical(hrtf);
    if (hrtf->R != 2 || hrtf->SourcePosition.elements != hrtf->M * 3) {
        mysofa_free(hrtf);
        return false;
    }
    cues->clear();
    for (double azimuth : azimuths) {
        const double a = azimuth * std::numbers::pi / 180.0;
        unsigned best = 0;
        double bestDot = -2.0;
        for (unsigned m = 0; m < hrtf->M; ++m) {
            const float* p = hrtf->SourcePosition.values + 3 * m;
            const double pa = p[0] * std::numbers::pi / 180.0, pe = p[1] * std::numbers::pi / 180.0;
            const double dot = std::cos(pe) * std::cos(pa - a);
            if (dot > bestDot + 1e-12) {
                bestDot = dot;
                best = m;
            }
        }
        const size_t n = hrtf->N;
        const float* ir = hrtf->DataIR.values + static_cast<size_t>(best) * 2 * n;
        cues->push_back(CuesOf(std::vector<double>(ir, ir + n),
                               std::vector<double>(ir + n, ir + 2 * n),
                               hrtf->DataSamplingRate.values[0]));
    }
    mysofa_free(hrtf);
    return true;
}

}  // namespace etest
