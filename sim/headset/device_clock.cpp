#include "sim/headset/device_clock.h"

#include <cmath>
#include <stdexcept>

namespace sim {

namespace {
constexpr int64_t kBillion = 1000000000;
}

void DeviceClock::SetDriftPpm(double ppm) {
    // A clock that stands still or runs backwards is not a drift.
    if (!(ppm > -1e6 && ppm < 1e6))
        throw std::invalid_argument("drift out of range");
    driftPpb_ = std::llround(ppm * 1000.0);
}

uint64_t DeviceClock::FramesIn(uint32_t rate, uint64_t microframes) const {
    using u128 = unsigned __int128;
    const u128 scaled = u128(microframes) * rate * uint64_t(kBillion + driftPpb_);
    return uint64_t(scaled / (u128(8000) * kBillion));
}

}  // namespace sim
