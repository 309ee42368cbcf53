// The panel's speaker test sounds: one short burst of pink noise per speaker, as speaker tests
// and level calibration use it (equal energy in every octave, so every speaker is heard across
// its range and the levels compare). The subwoofer's burst is the same noise kept to the low
// band the subwoofer plays. Each file is mono 16-bit PCM; the configuration library plays its
// samples on the one speaker the panel names. The noise is drawn from a fixed seed per speaker,
// so the files come out the same at every build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_tones {

struct ToneFile {
    const char* file;  // the name the panel looks for in its "sound" folder
    int channel;       // the panel's speaker number of the file
    bool lowBand;      // the subwoofer's band only
    uint32_t seed;
};

// In the panel's speaker numbering: front left and right, back left and right, centre,
// subwoofer, side left and right.
inline constexpr ToneFile kToneFiles[] = {
    {"L-Front.wav", 0, false, 0x4C46},        {"R-Front.wav", 1, false, 0x5246},
    {"L-BackSurround.wav", 2, false, 0x4C42}, {"R-BackSurround.wav", 3, false, 0x5242},
    {"Center.wav", 4, false, 0x4343},         {"Subwoofer.wav", 5, true, 0x5357},
    {"L-Surround.wav", 6, false, 0x4C53},     {"R-Surround.wav", 7, false, 0x5253},
};

inline constexpr uint32_t kRate = 48000;
inline constexpr double kSeconds = 1.0;
// Fade in and out, so that a burst starts and stops without a click.
inline constexpr double kFadeSeconds = 0.02;
// The RMS level of every burst, in dB of a full-scale sine's (the usual calibration level of
// pink noise; its peaks stay well below full scale).
inline constexpr double kLevelDb = -20.0;
// The bands: the full-range speakers' noise starts above the rumble that small speakers and
// headphones cannot play; the subwoofer's is the low-frequency channel's band.
inline constexpr double kFullRangeLowHz = 40.0;
inline constexpr double kLowBandLowHz = 30.0;
inline constexpr double kLowBandHighHz = 120.0;

// The burst of one file.
std::vector<int16_t> Design(const ToneFile& tone);

// A mono 16-bit PCM wave file; false, with the reason, when it cannot be written.
bool WriteWave(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate,
               std::string* error);

}  // namespace test_tones
