// removal-soak: pulls the headset out mid-stream, again and again (removal_soak.h).
//
//   removal-soak [--cycles N] [--real-time] [--seed S] [--stream-ms MIN-MAX] [--root DIR]
//                [--headset default|hires] [--asio] [--removal-limit-ms MS] [--verbose]
//
// --headset hires soaks the class 2.0 headset in place of the default one; --asio has an ASIO
// client stream in place of the applications (removal_soak.h).
//
// A removal that takes longer than the limit (500 ms unless told) fails its cycle; the slowest
// removal is printed with the figures.
// The machine runs in virtual time unless --real-time puts it on the host's clock (where the
// threads really race each other). The seed makes a virtual-time run repeatable; it is printed
// with the figures. Exit status 0 when every cycle and the last play passed, 1 when one failed,
// 2 for a bad argument.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "platform/common/machine_root.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "tools/removal-soak/removal_soak.h"

namespace {

bool ParseCount(const char* text, uint32_t* value) {
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    if (!text[0] || *end || text[0] == '-' || parsed > 100000000ul)
        return false;
    *value = uint32_t(parsed);
    return true;
}

bool ParseRange(const std::string& text, uint32_t* low, uint32_t* high) {
    const size_t dash = text.find('-');
    return dash != std::string::npos && ParseCount(text.substr(0, dash).c_str(), low) &&
           ParseCount(text.substr(dash + 1).c_str(), high) && *low <= *high && *high <= 60000;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: removal-soak [--cycles N] [--real-time] [--seed S] "
                 "[--stream-ms MIN-MAX] [--root DIR] [--headset default|hires] [--asio] "
                 "[--removal-limit-ms MS] [--verbose]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    soak::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--cycles" && hasValue) {
            if (!ParseCount(argv[++i], &options.cycles))
                return Usage();
        } else if (argument == "--seed" && hasValue) {
            if (!ParseCount(argv[++i], &options.seed))
                return Usage();
        } else if (argument == "--stream-ms" && hasValue) {
            if (!ParseRange(argv[++i], &options.minStreamMs, &options.maxStreamMs))
                return Usage();
        } else if (argument == "--removal-limit-ms" && hasValue) {
            if (!ParseCount(argv[++i], &options.removalLimitMs))
                return Usage();
        } else if (argument == "--root" && hasValue) {
            plat::SetMachineRoot(argv[++i]);
        } else if (argument == "--headset" && hasValue) {
            options.headset = argv[++i];
            if (std::find(std::begin(soak::kSoakHeadsets), std::end(soak::kSoakHeadsets),
                          options.headset) == std::end(soak::kSoakHeadsets))
                return Usage();
        } else if (argument == "--asio") {
            options.asio = true;
        } else if (argument == "--real-time") {
            options.realTime = true;
        } else if (argument == "--verbose") {
            options.verbose = true;
        } else {
            return Usage();
        }
    }
    plat::SetTimeMode(options.realTime ? plat::TimeMode::Real : plat::TimeMode::Virtual);
    std::printf("removal-soak: %u cycles in %s time, seed %u, streaming %u-%u ms, %s headset%s\n",
                options.cycles, options.realTime ? "real" : "virtual", options.seed,
                options.minStreamMs, options.maxStreamMs, options.headset.c_str(),
                options.asio ? ", an ASIO client" : "");
    std::fflush(stdout);
    bool ok = false;
    soak::Figures figures;
    {
        soak::RemovalSoak soak(options);
        ok = soak.Run();
        figures = soak.Result();
    }
    plat::ResetKernel();
    std::printf(
        "removal-soak: %u cycles in %s time (seed %u): %u failed, %u left pool blocks behind, "
        "the slowest removal took %.1f ms; the replugged headset %s (%.1f dB of full scale)\n",
        figures.cycles, options.realTime ? "real" : "virtual", options.seed, figures.failures,
        figures.leaks, figures.slowestRemovalMs, figures.lastPlayOk ? "plays" : "does NOT play",
        figures.lastPlayDb);
    return ok ? 0 : 1;
}
