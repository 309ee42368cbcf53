// The install at every start: a program folder that already holds the image's files is left as
// it is (no file written again, each keeps its inode), a file the build changed is copied again,
// and what a start stopped halfway left behind is never taken for an installed file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/testing/scratch_root.h"
#include "platform/win32/windows_path.h"
#include "tools/tolvan-panel/panel_install.h"

namespace {

namespace fs = std::filesystem;

// A small image beside a machine root, both scratch folders.
class InstallOverInstalled : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [name, bytes] : kFiles)
            image.WriteBytes(name, bytes);
        ASSERT_TRUE(plat::HostPathOf(panel_install::kProgramFolder, &program));
    }

    bool Install(panel_install::InstallCounts* counts) {
        std::string problem;
        const bool done = panel_install::InstallProgram(image.Path(), &problem, counts);
        EXPECT_TRUE(done) << problem;
        return done;
    }

    std::string Installed(const std::string& name) const {
        std::ifstream in(program + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ino_t Inode(const std::string& name) const {
        struct stat s {};
        return stat((program + "/" + name).c_str(), &s) == 0 ? s.st_ino : 0;
    }

    std::map<std::string, ino_t> Inodes() const {
        std::map<std::string, ino_t> inodes;
        for (const auto& [name, bytes] : kFiles)
            inodes[name] = Inode(name);
        return inodes;
    }

    // Gives the image's file the time a later build would: a second on from what it had.
    void TouchLater(const std::string& name) {
        struct stat s {};
        ASSERT_EQ(stat(image.Host(name).c_str(), &s), 0);
        s.st_mtim.tv_sec += 1;
        const struct timespec times[2] = {s.st_atim, s.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, image.Host(name).c_str(), times, 0), 0);
    }

    const std::map<std::string, std::string> kFiles = {
        {"Skin/Tolvan2/MainWindow.zml", "<Window Name=\"MainWindow\"/>"},
        {"Skin/Tolvan2/Main/Back.png", std::string(4096, 'p')},
        {"lang/en-US/common.xaml", "<Language/>"},
        {"Driver/x64/vista/vornaLib.dll", std::string(2048, 'v')},
    };
    ptest::ScratchFolder image{"install-image"};
    ptest::ScratchMachineRoot root{"install-root"};
    std::string program;
};

TEST_F(InstallOverInstalled, TheSecondStartCopiesNothingAndTheStartAfterABuildCopiesWhatChanged) {
    panel_install::InstallCounts counts;
    ASSERT_TRUE(Install(&counts));
    EXPECT_EQ(counts.copied, kFiles.size());
    EXPECT_EQ(counts.kept, 0u);
    for (const auto& [name, bytes] : kFiles)
        EXPECT_EQ(Installed(name), bytes) << name;
    const auto first = Inodes();

    ASSERT_TRUE(Install(&counts));
    EXPECT_EQ(counts.copied, 0u);
    EXPECT_EQ(counts.kept, kFiles.size());
    EXPECT_EQ(Inodes(), first) << "an unchanged file was written again";

    // The build changes one file and keeps its size, and another changes its size.
    image.WriteBytes("Skin/Tolvan2/MainWindow.zml", "<Window Name=\"MainWindaw\"/>");
    TouchLater("Skin/Tolvan2/MainWindow.zml");
    image.WriteBytes("lang/en-US/common.xaml", "<Language Name=\"English\"/>");
    TouchLater("lang/en-US/common.xaml");
    ASSERT_TRUE(Install(&counts));
    EXPECT_EQ(counts.copied, 2u);
    EXPECT_EQ(counts.kept, kFiles.size() - 2);
    EXPECT_EQ(Installed("Skin/Tolvan2/MainWindow.zml"), "<Window Name=\"MainWindaw\"/>");
    EXPECT_EQ(Installed("lang/en-US/common.xaml"), "<Language Name=\"English\"/>");
    EXPECT_EQ(Inode("Skin/Tolvan2/Main/Back.png"), first.at("Skin/Tolvan2/Main/Back.png"));
    EXPECT_EQ(Inode("Driver/x64/vista/vornaLib.dll"), first.at("Driver/x64/vista/vornaLib.dll"));
}

size_t OpenDescriptors() {
    return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// The panel runs on after its install: the folders it walked are all closed again, whether it
// found everything installed or copied a file (the first install opens the machine's registry,
// which stays open).
TEST_F(InstallOverInstalled, TheInstallLeavesNoFolderOpen) {
    panel_install::InstallCounts counts;
    ASSERT_TRUE(Install(&counts));
    const size_t before = OpenDescriptors();
    ASSERT_TRUE(Install(&counts));
    EXPECT_EQ(counts.kept, kFiles.size());
    EXPECT_EQ(OpenDescriptors(), before);
    TouchLater("Skin/Tolvan2/Main/Back.png");
    ASSERT_TRUE(Install(&counts));
    EXPECT_EQ(counts.copied, 1u);
    EXPECT_EQ(OpenDescriptors(), before);
}

// A start stopped while it copied leaves its half-written copy under a name of its own and the
// file it was replacing as it was; one stopped by a plain copy (or a full disk) leaves a file
// cut short. Neither counts as installed: the next start writes the file whole and clears the
// leftover, and a copy that another running start is writing is left to it.
TEST_F(InstallOverInstalled, WhatAnInterruptedStartLeftIsCopiedAgainWhole) {
    panel_install::InstallCounts counts;
    ASSERT_TRUE(Install(&counts));
    const std::string back = program + "/Skin/Tolvan2/Main/Back.png";
    ASSERT_EQ(truncate(back.c_str(), 1000), 0);
    // A process id that no process has (above the kernel's largest), and this process's own.
    const std::string leftover = back + ".install-999999999";
    const std::string running =
        program + "/lang/en-US/common.xaml.install-" + std::to_string(getpid());
    std::ofstream(leftover) << std::string(100, 'p');
    std::ofstream(running) << "half";

    ASSERT_TRUE(Install(&counts));
    EXPECT_EQ(counts.copied, 1u);
    EXPECT_EQ(Installed("Skin/Tolvan2/Main/Back.png"), kFiles.at("Skin/Tolvan2/Main/Back.png"));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_EQ(Installed("lang/en-US/common.xaml"), kFiles.at("lang/en-US/common.xaml"));
}

}  // namespace
