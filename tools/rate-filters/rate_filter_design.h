// Design of the rate converter's filter tables: Kaiser-windowed sinc low-pass filters, chosen
// for the lengths the converter's stages run and the band edges stated beside each design.
// rate-filter-design writes them as driver/streaming/src_filter_tables.cpp; the tests check that
// the committed file is what the design gives today.
#pragma once

#include <iosfwd>
#include <vector>

namespace rate_filters {

// A windowed-sinc low-pass of `length` taps running at `gridRate` times the rate its cutoff is
// given in: cutoff is a fraction of that (low) rate, beta the Kaiser window's shape.
struct KaiserDesign {
    int length;
    int grid;
    double cutoff;
    double beta;
};

// The designs and their band edges (rate_filter_design.cpp): the half-band filter of the x2 / /2
// stage (66 taps), the quarter-band filter of the x4 / /4 stage (132 taps), and the banks of the
// 147:160 interpolator (160 phases of 20 taps) and the 160:147 decimator (147 phases of 24).
extern const KaiserDesign kHalfBand;
extern const KaiserDesign kQuarterBand;
extern const KaiserDesign kInterpolation;
extern const KaiserDesign kDecimation;

// The prototype's taps (DC gain `grid`, before any normalisation).
std::vector<double> DesignPrototype(const KaiserDesign& d);

// The band filters: taps scaled to sum 1.001, as the stages expect (the interpolating stage
// multiplies its output by its factor).
std::vector<double> BandTaps(const KaiserDesign& d);

// A polyphase bank, row p holding taps p, p + grid, p + 2 grid ... of the prototype, each row
// scaled to sum exactly 1 so that every phase passes DC alike.
std::vector<std::vector<double>> PolyphaseBank(const KaiserDesign& d);

// The generated C++ source with all four tables.
void WriteTables(std::ostream& out);

}  // namespace rate_filters
