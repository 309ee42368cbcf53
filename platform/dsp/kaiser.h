// Window-design helpers used to generate fixed filter tables (not in real-time paths).
#pragma once

namespace plat::dsp {

// Modified Bessel function of the first kind, order 0, by its power series (converges for
// every argument used in window design; terms are summed until they stop contributing).
double BesselI0(double x);

// Kaiser window value at offset t from the centre of a window of half-length halfLength:
// I0(beta * sqrt(1 - (t / halfLength)^2)) / I0(beta), 0 outside the window.
double KaiserWindow(double t, double halfLength, double beta);

// sin(pi x) / (pi x), 1 at 0.
double Sinc(double x);

}  // namespace plat::dsp
