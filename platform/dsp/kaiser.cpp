/*
 * Evaluates a Kaiser window as a ratio of two Bessel series, and the sinc function, in double
 * precision.
 */
#include "platform/dsp/kaiser.h"

#include <cmath>

namespace plat::dsp {

double BesselI0(double x) {
    const double q = x * x / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 500; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        // Terms grow until k reaches about x / 2, so the test compares with the running sum, not a
        // fixed threshold.
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

double KaiserWindow(double t, double halfLength, double beta) {
    const double r = t / halfLength;
    if (r < -1.0 || r > 1.0)
        return 0.0;
    return BesselI0(beta * std::sqrt(1.0 - r * r)) / BesselI0(beta);
}

double Sinc(double x) {
    if (x == 0.0)
        return 1.0;
    const double px = M_PI * x;
    return std::sin(px) / px;
}

}  // namespace plat::dsp
