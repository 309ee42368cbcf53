// The DAC's recording of a served machine (tolvan-sim's dac.wav, 16-bit, stereo or one channel per
// speaker of a surround headset: what the headset's analog stage played, at its own volume) as
// tests look at it: one channel's samples, the runs of sound in it, a run's pitch and the level of
// the runs at a pitch. A test plays each step's tone at a pitch of its own, so that the tone is
// known by its pitch however the stream ran on a loaded machine.
#pragma once

#include <algorithm>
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
    // Where the recording is not whole (the server's dac-holes.txt): the sample that follows each
    // hole and the frames missing there, in order. A loaded machine's host sends some packets too
    // late for their frame, and then recovers the stream (a restart: a hole missing no frames);
    // the recording runs on without them, so a piece that takes a hole in joins sound that was
    // apart in time.
    std::vector<std::pair<size_t, size_t>> holes;

    // Where [first, end) is first cut by a hole: the sample that follows it, or `end` when the
    // stretch takes in none (a hole right at `first` is before it).
    size_t WholeUntil(size_t first, size_t end) const {
        for (const auto& hole : holes)
            if (hole.first > first && hole.first < end)
                end = hole.first;
        return end;
    }
    // Whether [first, end) takes in no hole.
    bool Whole(size_t first, size_t end) const { return WholeUntil(first, end) == end; }
    // The frames missing from the recording between the samples `from` and `to` (from <= to).
    size_t MissingBetween(size_t from, size_t to) const {
        size_t missing = 0;
        for (const auto& hole : holes)
            if (hole.first > from && hole.first <= to)
                missing += hole.second;
        return missing;
    }
};

// One channel of the recording (0 first), with the holes the server logged beside it
// (dac-holes.txt); empty when the file is not 16-bit or has no such channel.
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
    const size_t slash = path.find_last_of('/');
    std::ifstream holes(path.substr(0, slash == std::string::npos ? 0 : slash + 1) +
                        "dac-holes.txt");
    size_t at = 0, missing = 0;
    while (holes >> at >> missing)
        dac.holes.push_back({at, missing});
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
// run of at least 30 ms; -200 when there is none. The pitch is counted over the whole run, which
// suits a tone of many periods: each seam a loaded machine leaves in a run (a hole, a skip, a
// restart of the stream) may add a crossing, so that a low or short tone can read several percent
// off its pitch and not at all here. SteadyLevelAtPitchDb measures such a tone.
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

// The levels in dB of full scale of the whole pieces of a run at `hz`: pieces of whole periods of
// the pitch, at least 20 ms each, 10 ms in from the run's edges, each at the pitch itself (within
// 3%) and without a hole. A loaded machine's stream may run dry or lose packets within a tone,
// and the filters of the path ring where it does: a piece that takes in such a cut is left out,
// and the next piece starts at the hole, so that a run with several holes still gives the pieces
// that fit between them.
inline std::vector<double> WholePieceLevelsDb(const DacChannel& dac, std::pair<size_t, size_t> run,
                                              double hz) {
    std::vector<double> levels;
    const size_t edge = dac.rate / 100;
    const double period = dac.rate / hz;
    const size_t piece = size_t(std::lround(std::ceil(dac.rate / 50.0 / period) * period));
    if (piece == 0)
        return levels;
    for (size_t at = run.first + edge, end; at + piece + edge <= run.second; at = end) {
        end = dac.WholeUntil(at, at + piece);  // the next piece starts at a hole
        if (end < at + piece || std::abs(PitchOf(dac, {at, end}) - hz) > hz * 0.03)
            continue;
        double power = 0;
        for (size_t i = at; i < end; ++i)
            power += double(dac.samples[i]) * dac.samples[i];
        levels.push_back(10 * std::log10(power / double(piece) / (32768.0 * 32768.0) + 1e-20));
    }
    return levels;
}

// The middle one of the levels (the upper of the two middle ones); -200 when there is none.
inline double MedianDb(std::vector<double> levels) {
    if (levels.empty())
        return -200;
    std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

// The level in dB of full scale that most of the sound at `hz` has: the median of the whole
// pieces' levels (WholePieceLevelsDb) of the runs of at least 50 ms, so that a cut of the stream
// on a loaded machine moves it no more than the pieces it spoils; -200 when there is none. Each
// piece is at the pitch by itself; a run's pitch over its whole length is not asked: the ring of
// the filters where a tone starts out of silence and each hole or skip within the run add or take
// crossings, so that a loaded machine's short tone can count as 6% off its pitch.
inline double SteadyLevelAtPitchDb(const DacChannel& dac, double hz) {
    std::vector<double> levels;
    for (const auto& run : Runs(dac)) {
        if (run.second - run.first < dac.rate / 20)
            continue;
        const std::vector<double> pieces = WholePieceLevelsDb(dac, run, hz);
        levels.insert(levels.end(), pieces.begin(), pieces.end());
    }
    return MedianDb(levels);
}

}  // namespace stest
