// coefficient-file-generator SOFA OUTPUT
//
// Writes the filter-coefficient file OUTPUT ("QziFltr.dll") whose 13 records hold the HRTF
// convolver's filters, designed from the measured set SOFA (the MIT KEMAR normal-pinna set that
// libmysofa installs, /usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa); see
// hrtf_record_design.cpp for the design. The build runs it; the same set gives the same file.
#include <fstream>
#include <iostream>

#include "driver/engine/blocks/coefficient_file_format.h"
#include "tools/coefficient-file/coefficient_file_writer.h"
#include "tools/coefficient-file/hrtf_record_design.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: coefficient-file-generator SOFA OUTPUT\n";
        return 2;
    }
    coefficient_file::HrirSet set;
    std::vector<std::string> records;
    std::string file;
    std::string error;
    if (!coefficient_file::LoadHrirSet(argv[1], &set, &error) ||
        !coefficient_file::DesignHrtfRecords(set, &records, &error) ||
        !coefficient_file::BuildFile(records, kCoefficientFileKey, &file, &error)) {
        std::cerr << "coefficient-file-generator: " << error << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    out.close();
    if (!out) {
        std::cerr << "coefficient-file-generator: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
