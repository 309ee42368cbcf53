// Builds a filter-coefficient file ("QziFltr.dll") in the engine's frame from the contents of its
// 13 records. A record is given without its length field: byte 0, then the six header bytes that
// follow the length, then the body; the writer puts in each length, scrambles every record byte
// with the key and places the records after the 24752 leading bytes, which are zeros.
#pragma once

#include <string>
#include <vector>

namespace coefficient_file {

// The record as given: at least 7 bytes (byte 0 and header bytes 5 to 10).
inline constexpr size_t kMinimumRecordInput = 7;

// The whole file; false with a message in *error when there are not 13 records, a record is
// shorter than 7 bytes or longer than the reader takes, or the key is not 29 characters.
bool BuildFile(const std::vector<std::string>& records, const std::string& key, std::string* file,
               std::string* error);

}  // namespace coefficient_file
