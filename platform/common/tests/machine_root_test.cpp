#include "platform/common/machine_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/testing/scratch_root.h"

namespace {

class MachineRootTest : public ::testing::Test {
protected:
    ptest::ScratchMachineRoot scratch_{"root"};
    const std::string root_ = scratch_.Path();
};

TEST_F(MachineRootTest, OverrideWinsAndTrailingSlashIsDropped) {
    EXPECT_EQ(plat::MachineRoot(), root_);
    plat::SetMachineRoot(root_ + "//");
    EXPECT_EQ(plat::MachineRoot(), root_);
}

TEST_F(MachineRootTest, ExistingComponentsTakeTheSpellingOnDisk) {
    std::filesystem::create_directories(root_ + "/C/ProgramData/Tolvan2");
    std::filesystem::create_directories(root_ + "/C/ProgramData/tolvan2x");
    EXPECT_EQ(plat::ResolveNoCase(root_, {u"c", u"PROGRAMDATA", u"tolvan2", u"New", u"File.ini"}),
              root_ + "/C/ProgramData/Tolvan2/New/File.ini");
    // An exact match is preferred over another spelling of the same name.
    std::filesystem::create_directories(root_ + "/C/programdata");
    EXPECT_EQ(plat::ResolveNoCase(root_, {u"C", u"programdata"}), root_ + "/C/programdata");
}

}  // namespace
