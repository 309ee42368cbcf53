// Timing two implementations by turns in every iteration of a benchmark (repeats calls each, so
// the clock costs nothing worth counting), in this thread's processor time: time the thread was
// not running (a shared machine) is counted against neither side.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <array>

inline double ThreadNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct SideBySideTimes {
    double oursNs = 0.0;  // in all
    double peerNs = 0.0;
    double calls = 0.0;  // of each side
};

template <typename Ours, typename Peer>
SideBySideTimes RunSideBySide(benchmark::State& state, int repeats, Ours ours, Peer peer) {
    SideBySideTimes times;
    for (auto _ : state) {
        const double start = ThreadNs();
        for (int r = 0; r < repeats; ++r)
            ours();
        const double middle = ThreadNs();
        for (int r = 0; r < repeats; ++r)
            peer();
        times.peerNs += ThreadNs() - middle;
        times.oursNs += middle - start;
    }
    times.calls = static_cast<double>(state.iterations()) * repeats;
    return times;
}

// Any number of implementations by turns, each called once per turn (for calls long enough that
// the clock costs nothing worth counting): each one's processor time per call, in the order given.
template <typename... Subjects>
std::array<double, sizeof...(Subjects)> RunByTurns(benchmark::State& state, Subjects... subjects) {
    std::array<double, sizeof...(Subjects)> ns{};
    for (auto _ : state) {
        size_t i = 0;
        (
            [&] {
                const double start = ThreadNs();
                subjects();
                ns[i++] += ThreadNs() - start;
            }(),
            ...);
    }
    for (double& v : ns)
        v /= static_cast<double>(state.iterations());
    return ns;
}
