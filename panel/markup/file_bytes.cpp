/*
 * Each function here turns its path into a native one through NativePath, does its work in one
 * call and keeps no state in between. File system failures come back as a result code, false or a
 * shortened list rather than as an exception.
 */
#include "panel/markup/file_bytes.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/common/utf.h"

namespace markup {
namespace {

// The text becomes UTF-8 with forward slashes: skins\a.png turns into skins/a.png.
std::string NativePath(const std::u16string& path) {
    std::string out = plat::Utf16ToUtf8(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace

FileReadResult ReadFileBytes(const std::u16string& path, uint64_t maxSize, std::vector<uint8_t>& bytes) {
    bytes.clear();
    std::ifstream file(NativePath(path), std::ios::binary);
    if (!file) return FileReadResult::CannotOpen;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    // tellg gives -1 on failure, which the unsigned cast further down would turn into a huge size.
    if (size < 0) return FileReadResult::CannotRead;
    if (size == 0) return FileReadResult::Empty;
    if (static_cast<uint64_t>(size) > maxSize) return FileReadResult::TooLarge;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return FileReadResult::CannotRead;
    }
    // A file that shrank since it was measured gives a short read; the buffer is emptied so that
    // no partial content stays in it.
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size) || file.gcount() != size) {
        bytes.clear();
        return FileReadResult::CannotRead;
    }
    return FileReadResult::Ok;
}

bool WriteFileBytes(const std::u16string& path, const std::string& bytes) {
    std::ofstream file(NativePath(path), std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing writes out what is still buffered, so an error such as a full disk may show only
    // afterwards.
    file.close();
    return !file.fail();
}

std::vector<FolderEntry> ListFolder(const std::u16string& folder, const std::u16string& suffix) {
    std::vector<FolderEntry> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(NativePath(folder), error), end; !error && it != end;
         it.increment(error)) {
        std::u16string name = plat::U16(it->path().filename().string());
        // The length test keeps the subtraction from wrapping. The comparison is case-sensitive.
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::error_code kind;
        entries.push_back({std::move(name), it->is_directory(kind)});
    }
    return entries;
}

bool DeleteFileAt(const std::u16string& path) {
    std::error_code error;
    const std::filesystem::path native = NativePath(path);
    // remove would also delete an empty folder, hence this test. symlink_status does not follow
    // links, so a link to a folder can be deleted.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(native, error))) return false;
    return std::filesystem::remove(native, error);
}

bool CreateFolders(const std::u16string& path) {
    std::error_code error;
    const std::filesystem::path native = NativePath(path);
    std::filesystem::create_directories(native, error);
    // create_directories also returns false for a folder that was already there, so the answer
    // comes from looking again.
    return std::filesystem::is_directory(native, error);
}

}  // namespace markup
