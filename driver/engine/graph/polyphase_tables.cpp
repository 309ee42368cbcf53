/*
 * Works out both converters' filter taps in double precision on the first request for either
 * table, then hands out references into that one shared object.
 */
#include "driver/engine/graph/polyphase_tables.h"

#include "platform/dsp/kaiser.h"

namespace engine_tables {

namespace {

struct Tables {
    H1Table h1;
    H2Table h2;

    Tables() {
        using plat::dsp::KaiserWindow;
        using plat::dsp::Sinc;
        for (int f = 0; f < kH1Phases; ++f) {
            for (int k = 0; k < kH1Taps; ++k) {
                // Tap 10 is the centre at phase 0; at f = 80 the centre falls midway between taps
                // 9 and 10 (t = -0.5 and 0.5).
                const double t = k - 10 + f / 160.0;
                h1[f][k] = static_cast<float>(1.03 * Sinc(1.03 * t) * KaiserWindow(t, 10.0, 10.0));
            }
        }
        for (int f = 0; f < kH2Phases; ++f) {
            double row[kH2Taps];
            double sum = 0.0;
            const double centre = (1600.0 - f) / 147.0;
            for (int k = 0; k < kH2Taps; ++k) {
                const double t = k - centre;
                row[k] = 0.9465 * Sinc(0.9465 * t) * KaiserWindow(t, 11.0, 10.25);
                sum += row[k];
            }
            // Dividing before the narrowing to float rounds each tap only once.
            for (int k = 0; k < kH2Taps; ++k)
                h2[f][k] = static_cast<float>(row[k] / sum);
        }
    }
};

const Tables& Get() {
    // Concurrent first callers wait here until construction finishes.
    static const Tables tables;
    return tables;
}

}  // namespace

const H1Table& Upsample44To48() {
    return Get().h1;
}
const H2Table& Downsample48To44() {
    return Get().h2;
}

}  // namespace engine_tables
