/*
 * Checks that a scratch machine root takes effect, returns the bytes written to it and is undone
 * at scope end.
 */
#include "platform/testing/scratch_root.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/common/machine_root.h"

namespace {

TEST(ScratchMachineRoot, IsTheRootWhileItLivesAndLeavesNothingBehind) {
    const std::string defaultRoot = plat::MachineRoot();
    std::string path;
    {
        ptest::ScratchMachineRoot root("scratch-test");
        path = root.Path();
        EXPECT_EQ(plat::MachineRoot(), path);
        EXPECT_NE(path, defaultRoot);
        // The explicit length 3 keeps the zero byte; without it the string would end after "x".
        root.WriteBytes("C/ProgramData/a.bin", std::string("x\0y", 3));
        EXPECT_EQ(root.ReadBytes("C/ProgramData/a.bin"), std::string("x\0y", 3));
        EXPECT_EQ(root.ReadBytes("C/missing"), "");
        // A repeated name still gives a separate folder.
        ptest::ScratchFolder other("scratch-test");
        EXPECT_NE(other.Path(), path);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(plat::MachineRoot(), defaultRoot);
}

}  // namespace
