// Scratch disks for tests: a fresh host folder that is removed with everything in it when the
// object goes, and the same folder as the simulated machine's root (the disk the driver's and the
// panel's Windows paths land on) for as long as the object lives. Files are written and read on
// the host side by paths relative to the folder ("C/ProgramData/Tolvan2/x.ini"); the code under
// test sees them by their Windows paths.
#pragma once

#include <string>
#include <string_view>

namespace ptest {

class ScratchFolder {
public:
    // The folder is "<temporary folder>/tolvan-<name>-XXXXXX"; the name only helps a person who
    // finds one left behind by a killed test.
    explicit ScratchFolder(std::string_view name = "scratch");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // The folder's host path, without a trailing '/'.
    const std::string& Path() const { return path_; }
    // The host path of `relative` below the folder.
    std::string Host(std::string_view relative) const;
    void MakeDirs(std::string_view relative) const;
    // Writes a file below the folder, creating the folders on its way.
    void WriteBytes(std::string_view relative, std::string_view bytes) const;
    // The file's bytes; empty when it cannot be read.
    std::string ReadBytes(std::string_view relative) const;

private:
    std::string path_;
};

// A scratch folder that is the machine's root while it lives; afterwards the root is the default
// one again. One at a time: roots do not nest.
class ScratchMachineRoot : public ScratchFolder {
public:
    explicit ScratchMachineRoot(std::string_view name = "machine");
    ~ScratchMachineRoot();
};

}  // namespace ptest
