// Whole-file reads and writes, folder listings and folder creation for the panel's files. Paths are the panel's own Windows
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

// One entry of a folder listing.
struct FolderEntry {
    std::u16string name;
    bool isFolder;
};

// The entries of a folder whose names end with the given suffix (empty: every entry), in the
// order the file system lists them. Empty when the folder cannot be read.
std::vector<FolderEntry> ListFolder(const std::u16string& folder, const std::u16string& suffix);

// Deletes one plain file; false when it cannot.
bool DeleteFileAt(const std::u16string& path);

// Creates the folder with every missing parent; true when it exists afterwards.
bool CreateFolders(const std::u16string& path);

}  // namespace markup
