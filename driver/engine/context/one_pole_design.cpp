#include "driver/engine/context/one_pole_design.h"

#include <algorithm>
#include <cmath>

void DesignOnePole(LONG flatLevel, LONG hfLevel, float reference, ULONG sampleRate,
                   OnePoleFilter* filter) {
    if (filter == nullptr)
        return;
    filter->a = 0.0f;
    filter->b = 0.0f;
    if (flatLevel <= -10000) {
        filter->mode = OnePoleFilter::kSilent;
        return;
    }
    // A one-pole low-pass cannot lift the highs: a positive HF level is a flat response.
    hfLevel = std::min(hfLevel, LONG{0});
    const double g0 = std::pow(10.0, flatLevel / 2000.0);
    if (hfLevel == 0 || sampleRate == 0) {
        filter->mode = flatLevel == 0 ? OnePoleFilter::kPass : OnePoleFilter::kFlatGain;
        filter->b = flatLevel == 0 ? 1.0f : static_cast<float>(g0);
        return;
    }
    // -10000 is designed as -9990 so it stays a (very steep) filter. Anything lower leaves no
    // highs at all: the design would put the pole on the unit circle and hold its last output
    // for ever, so it is silence instead.
    if (hfLevel <= -10000)
        hfLevel += 10;
    if (hfLevel <= -10000) {
        filter->mode = OnePoleFilter::kSilent;
        return;
    }
    const double g = std::pow(10.0, hfLevel / 2000.0);
    // A reference outside (0, fs/2] has no meaning for the design; the nearest valid one is used.
    const double f = std::clamp(std::isfinite(reference) ? static_cast<double>(reference) : 0.0,
                                1.0, sampleRate / 2.0);
    const double c = std::cos(2.0 * M_PI * f / sampleRate);
    const double a =
        (1.0 - g * c - std::sqrt(2.0 * g * (1.0 - c) - g * g * (1.0 - c * c))) / (1.0 - g);
    filter->mode = OnePoleFilter::kLowPass;
    filter->a = static_cast<float>(a);
    filter->b = static_cast<float>((1.0 - a) * g0);
}
