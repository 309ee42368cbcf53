// A scratch machine for tests that touch files: a temporary machine root, with the test's own
// folder at "C:\Test". Files are written and read on the host side; the code under test sees
// Windows paths.
#pragma once

#include <filesystem>
#include <string>

#include "platform/common/utf.h"
#include "platform/testing/scratch_root.h"

class TempFolder : public ptest::ScratchMachineRoot {
public:
    TempFolder() : ScratchMachineRoot("panel") { MakeDirs("C/Test"); }

    // Host path of a file below the test folder ("a/b.xml").
    std::filesystem::path Native(const std::string& name) const {
        return std::filesystem::path(Host("C/Test")) / name;
    }
    // Host path of the machine root itself.
    std::filesystem::path Root() const { return ScratchFolder::Path(); }
    // Windows path of a file below the test folder.
    std::u16string Path(const std::string& name) const {
        std::u16string path = u"C:\\Test\\" + plat::U16(name);
        for (char16_t& c : path)
            if (c == u'/')
                c = u'\\';
        return path;
    }
    // The test folder with its trailing separator, as the panel keeps its folders.
    std::u16string Folder() const { return u"C:\\Test\\"; }
    void Write(const std::string& name, const std::string& bytes) const {
        WriteBytes("C/Test/" + name, bytes);
    }
    std::string Read(const std::string& name) const { return ReadBytes("C/Test/" + name); }
};
