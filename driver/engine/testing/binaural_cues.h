// What a listener's two ears make of a sound's direction, measured the same way on a rendered
// signal and on the measured head-related responses the engine's filters come from: the
// interaural time difference (by the cross-correlation peak) and level difference.
#pragma once

#include <string>
#include <vector>

namespace etest {

struct BinauralCues {
    double itdSeconds;  // positive: the left ear hears it later
    double ildDb;       // left over right
};

// The cues of a two-ear signal at rate (cross-correlation lags up to 1.5 ms, the peak refined by
// a parabola through its neighbours; the level ratio over the whole signal).
BinauralCues CuesOf(const std::vector<double>& left, const std::vector<double>& right, double rate);

// The cues of the measured response nearest to (azimuth counter-clockwise, elevation 0) in a SOFA
// set; false when the set cannot be read.
bool MeasuredCues(const std::string& sofaPath, double azimuth, BinauralCues* cues);
// The same for several directions from one reading of the set (reading it takes long).
bool MeasuredCues(const std::string& sofaPath, const std::vector<double>& azimuths,
                  std::vector<BinauralCues>* cues);

// The level difference (left over right, dB) of two signals in the octave band around each
// centre frequency, from their spectra sampled 64 times per centre frequency across the band.
std::vector<double> BandIldDb(const std::vector<double>& left, const std::vector<double>& right,
                              double rate, const std::vector<double>& centres);
// The same of the measured responses nearest to each azimuth (elevation 0); false when the set
// cannot be read.
bool MeasuredBandIld(const std::string& sofaPath, const std::vector<double>& azimuths,
                     const std::vector<double>& centres, std::vector<std::vector<double>>* ild);

}  // namespace etest
