/*
 * Converts 16.16 fixed-point decibels to a linear gain with 1024 as unity, interpolating a table
 * built on first use, and turns doubles into clamped integers.
 */
#include "driver/engine/core/db_to_gain.h"

#include <algorithm>
#include <cmath>

namespace {

// Entry k holds 262144 x 10^((k - 100) / 20), k = 0 .. 123 (entry 0 is silence).
struct GainTable {
    ULONG t[124];
    GainTable() {
        t[0] = 0;
        for (int k = 1; k < 124; ++k)
            t[k] = static_cast<ULONG>(std::lround(262144.0 * std::pow(10.0, (k - 100) / 20.0)));
    }
};

const GainTable& Table() {
    static const GainTable table;
    return table;
}

}  // namespace

USHORT DbToGain(LONG value) {
    if (value <= -6553600)
        return 0;
    // Stopping at 23 dB keeps k + 1 within entry 123.
    if (value >= 1507328)
        return 14464;
    // Floor keeps frac in 0..255 for negatives: -32768 (-0.5 dB) gives whole -1, k 99, frac 128.
    const LONG whole = static_cast<LONG>(std::floor(value / 65536.0));
    const ULONG k = static_cast<ULONG>(whole + 100);
    const ULONG frac = static_cast<ULONG>(value - whole * 65536) / 256;
    const ULONGLONG g = (static_cast<ULONGLONG>(Table().t[k]) * (256 - frac) +
                         static_cast<ULONGLONG>(Table().t[k + 1]) * frac) >>
                        16;
    return static_cast<USHORT>(g > 32767 ? 32767 : g);
}

LONG LevelFromFloat(double x) {
    // NaN must not reach the cast.
    if (!(x == x))
        return 0;
    // The lower bound leaves room for result - 1 in a LONG.
    const double t = std::trunc(std::clamp(x + 0.5, -2147483647.0, 2147483647.0));
    const auto result = static_cast<LONG>(t);
    return result < 0 ? result - 1 : result;
}
