// Feeds arbitrary bytes to the equaliser preset file's reader. Whatever the file holds, the
// reader must not read past it or take a name past its limit, and every record it took must come
// back the same from the file the writer makes of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "panel/pages/eq_preset_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EqPresetTable presets;
    std::string problem;
    ParseEqPresetFile(data, size, &presets, &problem);
    for (const auto& [name, record] : presets)
        if (name.empty() || name.size() > kEqPresetNameLimit || name != record.name)
            std::abort();
    const std::vector<uint8_t> bytes = FormatEqPresetFile(presets);
    EqPresetTable again;
    if (!ParseEqPresetFile(bytes.data(), bytes.size(), &again, &problem) ||
        again.size() != presets.size())
        std::abort();
    for (const auto& [name, record] : presets) {
        auto found = again.find(name);
        if (found == again.end())
            std::abort();
        for (int i = 0; i < kEqBandCount; ++i)
            if (found->second.bands[i] != record.bands[i])
                std::abort();
    }
    return 0;
}
