// A temporary machine root for tests that touch the simulated disk.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/common/machine_root.h"
#include "platform/win32/windows_path.h"

class TempMachineRoot : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/tolvan-win32-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        plat::SetMachineRoot(root_);
        plat::SetModuleFileName(u"C:\\Program Files\\Tolvan\\Panel.exe");
    }
    void TearDown() override {
        plat::SetMachineRoot("");
        std::filesystem::remove_all(root_);
    }
    // Host path below the root ("C/ProgramData/x").
    std::string Host(const std::string& relative) const { return root_ + "/" + relative; }
    void MakeDirs(const std::string& relative) const {
        std::filesystem::create_directories(Host(relative));
    }
    void WriteBytes(const std::string& relative, const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(Host(relative)).parent_path());
        std::ofstream(Host(relative), std::ios::binary) << bytes;
    }
    std::string ReadBytes(const std::string& relative) const {
        std::ifstream in(Host(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string root_;
};
