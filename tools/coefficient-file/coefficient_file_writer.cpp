/*
 * Checks the record count and the key, then frames and scrambles the records one by one into a
 * local buffer. *file is assigned only after the last record has passed, so a failure leaves it as
 * it was.
 */
#include "tools/coefficient-file/coefficient_file_writer.h"

#include "driver/engine/blocks/coefficient_file_format.h"

namespace coefficient_file {

bool BuildFile(const std::vector<std::string>& records, const std::string& key, std::string* file,
               std::string* error) {
    if (records.size() != kCoefficientRecordCount) {
        *error = "a coefficient file holds " + std::to_string(kCoefficientRecordCount) +
                 " records, not " + std::to_string(records.size());
        return false;
    }
    if (key.size() != kCoefficientKeyLength) {
        *error = "the key must be " + std::to_string(kCoefficientKeyLength) + " characters";
        return false;
    }
    std::string out(kCoefficientDataOffset, '\0');
    CoefficientScrambler scrambler(key.c_str());
    for (size_t k = 0; k < records.size(); ++k) {
        const std::string& input = records[k];
        // The length counts its own four bytes: a 7-byte input makes an 11-byte record.
        const size_t length = input.size() + 4;
        if (input.size() < kMinimumRecordInput || length > kCoefficientMaxRecordBytes) {
            *error = "record " + std::to_string(k) + " has " + std::to_string(input.size()) +
                     " bytes; it needs 7 to " + std::to_string(kCoefficientMaxRecordBytes - 4);
            return false;
        }
        std::string frame;
        frame.reserve(length);
        frame.push_back(input[0]);
        // Least significant byte first, into record bytes 1 to 4: a length of 300 is stored as 2C
        // 01 00 00.
        for (int shift = 0; shift < 32; shift += 8)
            frame.push_back(static_cast<char>((length >> shift) & 0xFF));
        frame.append(input, 1, std::string::npos);
        // Runs once the length is in place, so the length field is scrambled along with the rest.
        scrambler.Apply(reinterpret_cast<UCHAR*>(frame.data()), static_cast<ULONG>(frame.size()));
        out += frame;
    }
    *file = std::move(out);
    return true;
}

}  // namespace coefficient_file
