// The served machine's DAC recording as the end-to-end tests measure it: a short tone that a
// loaded machine cut (packets missing at the logged holes, a skip where none was logged) after
// the filters' ring where it started out of silence still reads at its level at its pitch, and
// at no other step's pitch.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/testing/dac_recording.h"

namespace {

// 105 ms of a 500 Hz tone at 44.1 kHz of `amplitude` out of silence, as such a machine recorded
// it: the first samples ring about zero, 661 and 132 frames never reached the headset (holes in
// the log), 44 and 30 more were skipped before the headset without a word.
stest::DacChannel CutTone(double amplitude) {
    struct Cut {
        size_t at, frames;
        bool logged;
    };
    const Cut cuts[] = {{1200, 661, true}, {2900, 44, false}, {3900, 132, true}, {4500, 30, false}};
    stest::DacChannel dac;
    dac.rate = 44100;
    dac.samples.assign(1000, 0);
    for (int16_t ring : {1, -2, 3, -5, 10, -22})
        dac.samples.push_back(ring);
    for (size_t n = 0; n < 5500; ++n) {
        for (const Cut& cut : cuts)
            if (n == cut.at) {
                if (cut.logged)
                    dac.holes.push_back({dac.samples.size(), cut.frames});
                n += cut.frames;
            }
        dac.samples.push_back(
            int16_t(std::lround(amplitude * std::sin(2 * M_PI * 500 * double(n) / dac.rate))));
    }
    dac.samples.resize(dac.samples.size() + 1000, 0);
    return dac;
}

TEST(DacRecording, ACutShortToneReadsAtItsLevelAtItsOwnPitchOnly) {
    const stest::DacChannel dac = CutTone(3795);
    ASSERT_EQ(stest::Runs(dac).size(), 1u);
    // Counted over the whole run, the ring and the cuts put the tone more than 5% off its pitch.
    EXPECT_GT(stest::PitchOf(dac, stest::Runs(dac).front()), 500 * 1.05);
    EXPECT_NEAR(stest::SteadyLevelAtPitchDb(dac, 500),
                20 * std::log10(3795 / 32768.0 / std::sqrt(2)), 0.05);
    for (double other : {750.0, 1000.0, 250.0})
        EXPECT_EQ(stest::SteadyLevelAtPitchDb(dac, other), -200) << other;
}

}  // namespace
