// reverb-preset-design: writes the global reverb preset tables to standard output.
#include <iostream>

#include "tools/reverb-presets/reverb_preset_design.h"

int main() {
    reverb_presets::WriteTables(std::cout);
    return std::cout.good() ? 0 : 1;
}
