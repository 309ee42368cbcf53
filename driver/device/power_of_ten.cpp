#include <cmath>
#include <limits>

#include "driver/device/software_processing_interface.h"

namespace {

// 10^(k/200) for k = 0 to 200.
struct DecadeTable {
    double values[201];
    DecadeTable() {
        for (int k = 0; k <= 200; ++k)
            values[k] = std::pow(10.0, k / 200.0);
    }
};

}  // namespace

float PowerOfTen(double x) {
    static const DecadeTable table;
    const double n = std::trunc(x);
    const double f = x >= 0 ? x - n : x - n + 1;
    const int k = int(std::lround(f * 200.0));
    double t = table.values[k < 0 ? 0 : (k > 200 ? 200 : k)];
    // Beyond 10^±64 a float is infinite or zero already; the loops stop there.
    if (x >= 0) {
        for (double i = 0; i < n && i < 64; ++i)
            t *= 10.0;
    } else {
        for (double i = 0; i < 1 - n && i < 64; ++i)
            t /= 10.0;
    }
    const double largest = std::numeric_limits<float>::max();
    return float(t < largest ? t : largest);
}
