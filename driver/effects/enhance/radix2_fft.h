// The short-time spectral stages' own transforms: a radix-2 complex FFT on separate real and
// imaginary arrays, the real forward and inverse transforms built on it, and the square-root
// Hann window of weighted overlap-add. Single precision; no tables, no allocation, so they can
// run anywhere on the render path.
#pragma once

#include "platform/kernel/ntdef.h"

// Fills a window of n samples: a rising square-root Hann half of `overlap` samples, ones, and
// the falling half. With n = 2 x overlap, windows `overlap` apart have squares that sum to 1, so
// analysis and synthesis with the same window reconstruct the signal.
void MakeOverlapWindow(float* window, LONG overlap, LONG n);

// In place, unscaled, with the kernel e^(+i 2 pi k n / N); n a power of two. Up to
// kTwiddleTableLength points the twiddles come from a table of the very sines and cosines the
// direct form computes, so both give the same bits; the table is filled on first use (the
// spectral stages fill it while they are built).
inline constexpr LONG kTwiddleTableLength = 2048;
void ComplexFftInPlace(float* re, float* im, LONG n);
// The same transform with every twiddle computed where it is used: the reference form.
void ComplexFftInPlaceDirect(float* re, float* im, LONG n);
void PrepareRadix2Fft();

// re holds a real block on entry; on return re and im hold X[k] = sum x[n] e^(-2 pi i k n / N)
// for k = 0 .. N - 1.
void ForwardRealFft(float* re, float* im, LONG n);

// re and im hold a conjugate-symmetric spectrum on entry; on return re holds
// x[n] = (1/N) sum X[k] e^(2 pi i k n / N). im is left with rounding residue.
void InverseRealFft(float* re, float* im, LONG n);
