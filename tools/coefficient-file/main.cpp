// coefficient-file-writer OUTPUT RECORD0 ... RECORD12
//
// Writes the filter-coefficient file OUTPUT from 13 record files, each holding one record
// without its length field (see coefficient_file_writer.h), scrambled with the engine's key.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "driver/engine/blocks/coefficient_file_format.h"
#include "tools/coefficient-file/coefficient_file_writer.h"

int main(int argc, char** argv) {
    if (argc != 2 + static_cast<int>(kCoefficientRecordCount)) {
        std::cerr << "usage: coefficient-file-writer OUTPUT RECORD0 ... RECORD12\n";
        return 2;
    }
    std::vector<std::string> records;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::cerr << "coefficient-file-writer: cannot read " << argv[i] << "\n";
            return 1;
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        records.push_back(bytes.str());
    }
    std::string file;
    std::string error;
    if (!coefficient_file::BuildFile(records, kCoefficientFileKey, &file, &error)) {
        std::cerr << "coefficient-file-writer: " << error << "\n";
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!out) {
        std::cerr << "coefficient-file-writer: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
