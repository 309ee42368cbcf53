// A scratch machine for tests that touch files: a temporary machine root, with the test's own
// folder at "C:\Test". Files are written and read on the host side; the code under test sees
// Windows paths.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/common/machine_root.h"
#include "platform/common/utf.h"

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/tolvan-panel-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            root_ = pattern;
        plat::SetMachineRoot(root_);
        std::filesystem::create_directories(root_ / "C" / "Test");
    }
    ~TempFolder() {
        plat::SetMachineRoot("");
        std::filesystem::remove_all(root_);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Host path of a file below the test folder ("a/b.xml").
    std::filesystem::path Native(const std::string& name) const {
        return root_ / "C" / "Test" / name;
    }
    // Host path of the machine root itself.
    const std::filesystem::path& Root() const { return root_; }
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
        std::filesystem::create_directories(Native(name).parent_path());
        std::ofstream(Native(name), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(Native(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path root_;
};
