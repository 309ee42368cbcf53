// The DAC's recording of a served machine (tolvan-sim's dac.wav, 16-bit, stereo or one channel per
// speaker of a surround headset: what the headset's analog stage played, at its own volume) as
// tests look at it: one channel's samples, the runs of sound in it, a run's pitch and the level of
// the runs at a pitch. A test plays each step's tone at a pitch of its own, so that the tone is
// known by its pitch however the stream ran on a loaded machine.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace stest {

struct DacChannel {
    uint32_t rate = 0;
    std::vector<int16_t> samples;
};

// One channel of the recording (0 first); empty when the file is not 16-bit or has no such
// channel.
inline DacChannel ReadDac(const std::string& path, int channel) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> wav((std::istreambuf_iterator<char>(in)), {});
    DacChannel dac;
    uint16_t channels = 0, bits = 0;
    if (wav.size() < 44)
        return dac;
    std::memcpy(&channels, wav.data() + 22, 2);
    std::memcpy(&dac.rate, wav.data() + 24, 4);
    std::memcpy(&bits, wav.data() + 34, 2);
    if (bits != 16 || channel < 0 || channel >= channels)
        return dac;
    for (size_t i = 44 + 2 * size_t(channel); i + 1 < wav.size(); i += 2 * size_t(channels))
        dac.samples.push_back(int16_t(wav[i] | wav[i + 1] << 8));
    return dac;
}

// The runs of sound in a recording, apart by at least 0.5 ms of digital silence (a tone's own
// samples touch zero only at a crossing), as [first, end) sample ranges. A tone is one run, or
// several when a machine under load let the stream run dry meanwhile.
inline std::vector<std::pair<size_t, size_t>> Runs(const DacChannel& dac) {
    const size_t gap = dac.rate / 2000;
    std::vector<std::pair<size_t, size_t>> runs;
    size_t silent = gap;
    for (size_t i = 0; i < dac.samples.size(); ++i) {
        if (dac.samples[i] == 0) {
            ++silent;
            continue;
        }
        if (silent >= gap)
            runs.push_back({i, i + 1});
        runs.back().second = i + 1;
        silent = 0;
    }
    return runs;
}

// The pitch of a run from its rising zero crossings; 0 when it has fewer than two.
inline double PitchOf(const DacChannel& dac, std::pair<size_t, size_t> run) {
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = run.first + 1; i < run.second; ++i)
        if (dac.samples[i - 1] < 0 && dac.samples[i] >= 0) {
            (crossings++ == 0 ? first : last) = i;
        }
    return crossings < 2 ? 0 : double(crossings - 1) * dac.rate / double(last - first);
}

// The level in dB of full scale of the runs at `hz` (within 5%), 10 ms in from each edge of each
// run of at least 30 ms; -200 when there is none.
inline double LevelAtPitchDb(const DacChannel& dac, double hz) {
    const size_t edge = dac.rate / 100;
    double power = 0;
    size_t count = 0;
    for (const auto& run : Runs(dac)) {
        if (run.second - run.first < 3 * edge || std::abs(PitchOf(dac, run) - hz) > hz / 20)
            continue;
        for (size_t i = run.first + edge; i < run.second - edge; ++i)
            power += double(dac.samples[i]) * dac.samples[i];
        count += run.second - run.first - 2 * edge;
    }
    return count == 0 ? -200 : 10 * std::log10(power / double(count) / (32768.0 * 32768.0));
}

}  // namespace stest
