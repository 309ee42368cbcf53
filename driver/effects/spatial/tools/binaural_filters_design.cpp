// Derives the head-related filters of the eight-channel headphone virtualiser and of the room
// virtualiser from the MIT KEMAR head-related impulse responses (normal pinna, the set libmysofa
// installs) and prints them as the source file driver/effects/spatial/binaural_filters.cpp:
//
//   binaural_filters_design /usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa
//     > driver/effects/spatial/binaural_filters.cpp
//
// Design: the measured responses at ear height for the five virtual speakers of a 5.1 layout
// (fronts at 30 degrees, surrounds at 110, centre ahead), each ear, are brought to the rate each
// user runs at: 48 kHz for the headphone virtualiser, 44.1 kHz for the room virtualiser. A rate
// that differs from the set's is reached by band-limited interpolation (a Kaiser-windowed sinc,
// beta 8, 32 input samples each side, cut-off at 0.95 of the lower Nyquist frequency); at the
// set's own rate the measured taps are taken as they are. Each filter is cut to 1024 taps (two
// 512-sample partitions) with a 64-sample half-cosine fade at the end, and each set is scaled by
// one factor that gives its centre's left-ear filter unit energy, so the interaural level and
// time differences of the measurements are kept exactly. Deterministic: the same set gives the
// same file.
#include <mysofa.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "platform/dsp/kaiser.h"

namespace {

constexpr int kTaps = 1024;
constexpr int kFade = 64;
constexpr double kOutputRate = 48000.0;
constexpr double kRoomRate = 44100.0;
constexpr int kHalfWidth = 32;
constexpr double kBeta = 8.0;
constexpr double kCutoff = 0.95;

// Virtual speakers in the filter order (left, right, left surround, right surround, centre),
// as azimuths counter-clockwise from ahead, the set's convention (left is positive).
constexpr double kAzimuths[5] = {30.0, 330.0, 110.0, 250.0, 0.0};
const char* const kNames[5] = {"left", "right", "left surround", "right surround", "centre"};

std::vector<double> Resample(const float* x, int n, double inputRate, double outputRate) {
    std::vector<double> y(kTaps, 0.0);
    if (inputRate == outputRate) {
        for (int m = 0; m < std::min(n, kTaps); ++m)
            y[m] = x[m];
    } else {
        const double ratio = inputRate / outputRate;
        // Below the lower of the two Nyquist frequencies.
        const double cutoff = kCutoff * std::min(1.0, 1.0 / ratio);
        const int outputs = static_cast<int>(std::ceil(n / ratio));
        for (int m = 0; m < std::min(outputs, kTaps); ++m) {
            const double t = m * ratio;
            const int centre = static_cast<int>(std::floor(t));
            double sum = 0.0;
            for (int k = centre - kHalfWidth + 1; k <= centre + kHalfWidth; ++k) {
                if (k < 0 || k >= n)
                    continue;
                const double d = t - k;
                sum += x[k] * cutoff * plat::dsp::Sinc(cutoff * d) *
                       plat::dsp::KaiserWindow(d, kHalfWidth, kBeta);
            }
            y[m] = sum;
        }
    }
    for (int i = 0; i < kFade; ++i)
        y[kTaps - kFade + i] *= 0.5 * (1.0 + std::cos(std::numbers::pi * (i + 1) / kFade));
    return y;
}

// One set as a C array: the filters scaled so that the centre's left ear has unit energy.
void PrintSet(const char* name, const std::vector<std::vector<double>>& filters) {
    double energy = 0.0;
    for (double v : filters[8])
        energy += v * v;
    const double scale = 1.0 / std::sqrt(energy);
    std::printf("const float %s[kBinauralFilterCount][kBinauralFilterTaps] = {\n", name);
    for (size_t f = 0; f < filters.size(); ++f) {
        std::printf("    // %s speaker, %s ear\n    {", kNames[f / 2],
                    f % 2 == 0 ? "left" : "right");
        for (int i = 0; i < kTaps; ++i)
            std::printf("%s%.9g,", i % 8 == 0 ? "\n        " : " ", filters[f][i] * scale);
        std::printf("\n    },\n");
    }
    std::printf("};\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: binaural_filters_design <MIT KEMAR .sofa file>\n");
        return 2;
    }
    int err = 0;
    MYSOFA_HRTF* hrtf = mysofa_load(argv[1], &err);
    if (hrtf == nullptr || err != MYSOFA_OK) {
        std::fprintf(stderr, "binaural_filters_design: cannot read %s (error %d)\n", argv[1], err);
        return 1;
    }
    if (hrtf->R != 2 || hrtf->SourcePosition.elements != hrtf->M * 3 ||
        hrtf->DataSamplingRate.elements < 1) {
        std::fprintf(stderr, "binaural_filters_design: %s is not a two-ear set\n", argv[1]);
        mysofa_free(hrtf);
        return 1;
    }
    const double rate = hrtf->DataSamplingRate.values[0];
    const int n = static_cast<int>(hrtf->N);
    std::vector<std::vector<double>> filters, roomFilters;
    for (int s = 0; s < 5; ++s) {
        int found = -1;
        for (unsigned m = 0; m < hrtf->M; ++m) {
            const float* p = hrtf->SourcePosition.values + 3 * m;
            if (std::fabs(p[0] - kAzimuths[s]) < 0.01 && std::fabs(p[1]) < 0.01)
                found = static_cast<int>(m);
        }
        if (found < 0) {
            std::fprintf(stderr, "binaural_filters_design: no measurement at %g degrees\n",
                         kAzimuths[s]);
            mysofa_free(hrtf);
            return 1;
        }
        for (int ear = 0; ear < 2; ++ear) {
            const float* ir = hrtf->DataIR.values + (static_cast<size_t>(found) * 2 + ear) * n;
            filters.push_back(Resample(ir, n, rate, kOutputRate));
            roomFilters.push_back(Resample(ir, n, rate, kRoomRate));
        }
    }
    mysofa_free(hrtf);

    std::printf(
        "// Generated by binaural_filters_design from the MIT KEMAR normal-pinna set; do not "
        "edit.\n"
        "// See driver/effects/spatial/tools/binaural_filters_design.cpp for the design and the\n"
        "// command that regenerates this file.\n"
        "#include \"driver/effects/spatial/binaural_filters.h\"\n\n"
        "// clang-format off\n");
    PrintSet("kBinauralFilters", filters);
    PrintSet("kBinauralFilters44k", roomFilters);
    std::printf("// clang-format on\n");
    return 0;
}
