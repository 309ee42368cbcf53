// Whole-file reads and writes for the markup layer's files. Paths are the panel's own Windows
// paths; they reach the file system through the one mapping below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace markup {

enum class FileReadResult { Ok, CannotOpen, Empty, TooLarge, CannotRead };

// Reads the whole file when it is no larger than maxSize bytes.
FileReadResult ReadFileBytes(const std::u16string& path, uint64_t maxSize, std::vector<uint8_t>& bytes);

// Creates or truncates the file and writes the bytes; false when it cannot be created or written.
bool WriteFileBytes(const std::u16string& path, const std::string& bytes);

}  // namespace markup
