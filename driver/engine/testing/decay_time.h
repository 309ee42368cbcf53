// The reverberation time of an impulse response, as the reverb tests measure it: the energy
// decay curve by Schroeder's backward integration, and a straight line fitted to it between -5
// and -35 dB, extended to 60 dB. 0 when the curve holds too little to fit.
#pragma once

#include <cmath>
#include <vector>

#include "platform/common/wintypes.h"

inline double Rt60FromEnergy(const std::vector<double>& energy, ULONG rate) {
    std::vector<double> curve(energy.size());
    double sum = 0;
    for (size_t i = energy.size(); i-- > 0;)
        curve[i] = sum += energy[i];
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    size_t n = 0;
    for (size_t i = 0; i < curve.size(); ++i) {
        const double db = 10.0 * std::log10(curve[i] / curve[0]);
        if (db > -5.0 || db < -35.0)
            continue;
        const double t = static_cast<double>(i) / rate;
        sx += t, sy += db, sxx += t * t, sxy += t * db;
        ++n;
    }
    if (n < 2)
        return 0.0;
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    return -60.0 / slope;
}
