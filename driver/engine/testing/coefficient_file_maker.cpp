/*
 * Makes coefficient files for tests by running the external writer tool on records saved in a
 * scratch folder, then reading its output back into a string. A made file can afterwards have one
 * record's length field changed in place, without unscrambling it.
 */
#include "driver/engine/testing/coefficient_file_maker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/engine/blocks/coefficient_file_format.h"

namespace etest {

std::string CoefficientRecordInput(unsigned char kind, const std::string& headerBytes5To10,
                                   const std::string& body) {
    std::string header = headerBytes5To10;
    // Shorter header bytes are padded with zeros and longer ones cut, so the body starts at byte
    // 7.
    header.resize(6, '\0');
    return std::string(1, static_cast<char>(kind)) + header + body;
}

std::string MakeCoefficientFile(const std::vector<std::string>& records) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tolvan-coefficient-file-XXXXXX").string();
    // The call writes the real name over the X's in pattern, so folder can be built only
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "no scratch folder";
        return {};
    }
    const std::filesystem::path folder(pattern);
    std::string command =
        std::string(COEFFICIENT_FILE_WRITER) + " " + (folder / "out.dll").string();
    for (size_t k = 0; k < records.size(); ++k) {
        const std::filesystem::path name = folder / ("record" + std::to_string(k));
        // The temporary stream closes at the end of this statement, so the record is on disk
        // before the tool runs.
        std::ofstream(name, std::ios::binary) << records[k];
        command += " " + name.string();
    }
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    std::ostringstream bytes;
    bytes << std::ifstream(folder / "out.dll", std::ios::binary).rdbuf();
    std::filesystem::remove_all(folder);
    return status == 0 ? bytes.str() : std::string();
}

void PatchRecordLength(std::string& file, const std::vector<size_t>& lengths, size_t k,
                       unsigned long newLength) {
    // Records lie back to back, so record k starts after the sum of the lengths before it.
    size_t offset = kCoefficientDataOffset;
    for (size_t i = 0; i < k; ++i)
        offset += lengths[i];
    const unsigned long oldLength = static_cast<unsigned long>(lengths[k]);
    // The scrambling is a byte-wise XOR, so the new value goes in as the difference.
    for (int b = 0; b < 4; ++b) {
        // Going from 0x0120 to 0x0121 flips only the lowest bit of the first byte; the other three
        // are XORed with 0.
        file[offset + kCoefficientLengthOffset + b] ^=
            static_cast<char>(((oldLength ^ newLength) >> (8 * b)) & 0xFF);
    }
}

}  // namespace etest
