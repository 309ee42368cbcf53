/*
 * Makes a uniquely named host folder, resolves relative paths below it for writing and reading,
 * and deletes the whole tree on destruction. The derived class also points the machine root at the
 * folder once the base has made it.
 */
#include "platform/testing/scratch_root.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/common/machine_root.h"

namespace ptest {

ScratchFolder::ScratchFolder(std::string_view name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("tolvan-" + std::string(name) + "-XXXXXX"))
            .string();
    // mkdtemp replaces the six X's in the string's own buffer as it creates the folder, so the
    // pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a scratch folder from " + pattern);
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    // Takes the error of a failed removal, since an exception leaving a destructor would end the
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchFolder::Host(std::string_view relative) const {
    return relative.empty() ? path_ : path_ + "/" + std::string(relative);
}

void ScratchFolder::MakeDirs(std::string_view relative) const {
    std::filesystem::create_directories(Host(relative));
}

void ScratchFolder::WriteBytes(std::string_view relative, std::string_view bytes) const {
    const std::filesystem::path file = Host(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ScratchFolder::ReadBytes(std::string_view relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ScratchMachineRoot::ScratchMachineRoot(std::string_view name) : ScratchFolder(name) {
    plat::SetMachineRoot(Path());
}

// Runs before the base destructor, so the root is switched away before its folder is deleted.
ScratchMachineRoot::~ScratchMachineRoot() {
    plat::SetMachineRoot("");
}

}  // namespace ptest
