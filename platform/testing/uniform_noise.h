// Reproducible noise for the tests and benchmarks of the signal paths: the same seed gives the
// same values on every run and machine build, so a transform or a filter bank is checked, or
// timed, on the same input each time.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace ptest {

// `count` values uniform in [-1, 1) from the seed, drawn in T (float or double), so the values
// are those of a distribution of that type.
template <typename T>
std::vector<T> UniformNoise(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<T> uniform(T(-1), T(1));
    std::vector<T> out(count);
    for (T& v : out)
        v = uniform(rng);
    return out;
}

}  // namespace ptest
