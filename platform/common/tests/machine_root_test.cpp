#include "platform/common/machine_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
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

// The root is made owner-only when it is made, and a root of ours left open to others is closed
// to them; a root that cannot be a folder is reported.
TEST_F(MachineRootTest, PreparingTheRootMakesItTheOwnersAlone) {
    const struct {
        const char* what;
        std::string root;
        bool ready;
    } cases[] = {
        {"missing, in missing folders", root_ + "/a/b/machine", true},
        {"there, open to others", root_ + "/open", true},
        {"a file", root_ + "/file", false},
    };
    ASSERT_EQ(mkdir((root_ + "/open").c_str(), 0700), 0);
    ASSERT_EQ(chmod((root_ + "/open").c_str(), 0777), 0);
    std::FILE* file = std::fopen((root_ + "/file").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::SetMachineRoot(c.root);
        EXPECT_EQ(plat::PrepareMachineRoot(), c.ready);
        struct stat info {};
        ASSERT_EQ(stat(c.root.c_str(), &info), 0);
        if (c.ready) {
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u) << std::oct << info.st_mode;
        }
    }
    plat::SetMachineRoot(root_);
}

}  // namespace
