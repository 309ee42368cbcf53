// Filter-coefficient files for tests, made by the project's writer tool
// (tools/coefficient-file): the same frame and key the engine reads.
#pragma once

#include <string>
#include <vector>

namespace etest {

// One record as the writer takes it: byte 0, header bytes 5 to 10, then the body.
std::string CoefficientRecordInput(unsigned char kind, const std::string& headerBytes5To10,
                                   const std::string& body);
// The whole file from 13 record inputs; fails the calling test (empty result) when the tool
// refuses them.
std::string MakeCoefficientFile(const std::vector<std::string>& records);
// Changes the length field of record k in a made file (the bytes stay scrambled as the reader
// expects), given the record lengths the file was made with.
void PatchRecordLength(std::string& file, const std::vector<size_t>& lengths, size_t k,
                       unsigned long newLength);

}  // namespace etest
