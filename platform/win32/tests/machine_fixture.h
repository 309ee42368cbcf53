// A scratch machine root for tests that touch the simulated disk.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/scratch_root.h"
#include "platform/win32/windows_path.h"

class TempMachineRoot : public ::testing::Test, protected ptest::ScratchMachineRoot {
protected:
    TempMachineRoot() : ScratchMachineRoot("win32") {}
    void SetUp() override { plat::SetModuleFileName(u"C:\\Program Files\\Tolvan\\Panel.exe"); }

    const std::string root_ = Path();
};
