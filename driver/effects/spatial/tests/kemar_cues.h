// The measured cues the spatial virtualisers' direction tests hold their outputs to.
#pragma once

#include <cstddef>
#include <vector>

#include "driver/engine/testing/binaural_cues.h"

namespace spatial_test {

// The cues of the KEMAR set at the azimuth of every case of a table (counter-clockwise from
// ahead, the set's convention), from one reading of the set; the azimuths too when asked for.
// False when the set cannot be read.
template <typename Case, size_t N>
bool MeasuredCuesOf(const Case (&cases)[N], std::vector<etest::BinauralCues>* cues,
                    std::vector<double>* azimuths = nullptr) {
    std::vector<double> directions;
    for (const Case& c : cases)
        directions.push_back(c.azimuth);
    if (azimuths != nullptr)
        *azimuths = directions;
    return etest::MeasuredCues(KEMAR_SOFA, directions, cues);
}

}  // namespace spatial_test
