// The fuzz targets start from the simulated headsets' configurations, committed as seed files.
// With TOLVAN_WRITE_SEEDS=<dir> a seed is (re)written there; otherwise the committed one (under
// the source tree's `folder`) must still match what the headset serves.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sim_test {

inline void CheckFuzzSeed(const std::vector<uint8_t>& config, const std::string& folder,
                          const std::string& name) {
    if (const char* dir = std::getenv("TOLVAN_WRITE_SEEDS")) {
        std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(config.data()), std::streamsize(config.size()));
        return;
    }
    const char* source = std::getenv("TOLVAN_SOURCE_DIR");
    if (source == nullptr)
        GTEST_SKIP() << "TOLVAN_SOURCE_DIR not set";
    std::ifstream in(std::filesystem::path(source) / folder / name, std::ios::binary);
    ASSERT_TRUE(in) << "seed missing";
    const std::vector<uint8_t> seed{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    EXPECT_EQ(seed, config) << "regenerate with TOLVAN_WRITE_SEEDS=" << folder;
}

}  // namespace sim_test
