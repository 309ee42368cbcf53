// The crystal of a simulated device. Against the bus's clock it runs fast or slow by a set number
// of parts per million; everything the device does at "its" sample rate (how many samples a
// microphone has ready, how many a speaker has played) is counted on this clock, so a host that
// assumes the nominal rate slowly gains or loses samples against the device, as with real
// hardware.
#pragma once

#include <cstdint>

namespace sim {

class DeviceClock {
public:
    // Drift in ppm (positive: the device runs fast); kept exactly in parts per billion.
    void SetDriftPpm(double ppm);
    double DriftPpm() const { return double(driftPpb_) / 1000.0; }
    int64_t DriftPpb() const { return driftPpb_; }

    // Whole sample frames the device's clock has produced at the nominal rate over this many
    // 125 us microframes of bus time: floor(microframes * rate * (1 + drift) / 8000).
    uint64_t FramesIn(uint32_t rate, uint64_t microframes) const;

private:
    int64_t driftPpb_ = 0;
};

}  // namespace sim
