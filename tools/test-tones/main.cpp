// test-tones: writes the panel's eight speaker test sounds into a folder (the program folder's
// "sound" folder when the panel is built).
//
// Usage: test-tones <output folder>
// Exit status 0 when every file was written; otherwise the failure is named on stderr.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "tools/test-tones/test_tone_design.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: test-tones <output folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "test-tones: %s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }
    for (const test_tones::ToneFile& tone : test_tones::kToneFiles) {
        std::string error;
        if (!test_tones::WriteWave((folder / tone.file).string(), test_tones::Design(tone),
                                   test_tones::kRate, &error)) {
            std::fprintf(stderr, "test-tones: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
