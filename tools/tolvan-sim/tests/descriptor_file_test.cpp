// Descriptor files as Linux keeps them for a plugged-in device: the device descriptor and every
// configuration in full. A file that is not such a set is refused with a one-line reason.
#include "tools/tolvan-sim/descriptor_file.h"

#include <gtest/gtest.h>

#include "platform/testing/scratch_root.h"
#include "sim/headset/default_headset.h"

namespace {

std::string Bytes(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class DescriptorFileTest : public ::testing::Test {
protected:
    bool Read(const std::string& bytes, sim::DeviceDescriptors* out, std::string* error) {
        folder_.WriteBytes("descriptors", bytes);
        return sim::ReadDescriptorFile(folder_.Host("descriptors"), out, error);
    }
    ptest::ScratchFolder folder_{"descriptor-file"};
};

TEST_F(DescriptorFileTest, TheDefaultHeadsetsBytesReadBack) {
    const sim::DeviceDescriptors built = sim::DefaultHeadsetDescriptors().Build();
    sim::DeviceDescriptors read;
    std::string error;
    ASSERT_TRUE(Read(Bytes(built.device) + Bytes(built.configurations[0]), &read, &error)) << error;
    EXPECT_EQ(read.device, built.device);
    EXPECT_EQ(read.configurations, built.configurations);
    EXPECT_TRUE(read.strings.empty());
}

TEST_F(DescriptorFileTest, WhatIsNotADescriptorSetIsRefused) {
    const sim::DeviceDescriptors built = sim::DefaultHeadsetDescriptors().Build();
    const std::string device = Bytes(built.device);
    const std::string configuration = Bytes(built.configurations[0]);
    std::string noConfigurations = device;
    noConfigurations[17] = 0;
    std::string twoDeclared = device;
    twoDeclared[17] = 2;
    std::string tooLong = configuration;
    tooLong[2] = char(0xFF);
    tooLong[3] = char(0x0F);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"an empty file", ""},
        {"a short device descriptor", device.substr(0, 10)},
        {"text", std::string(64, 'x')},
        {"no configuration declared", noConfigurations},
        {"the configuration missing", device},
        {"a second configuration missing", twoDeclared + configuration},
        {"a configuration cut short", device + configuration.substr(0, configuration.size() - 5)},
        {"a total length past the end", device + tooLong},
        {"bytes after the last configuration", device + configuration + "xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceDescriptors read;
        std::string error;
        EXPECT_FALSE(Read(c.bytes, &read, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// Paths that are not a file of descriptors are refused with the reason, never read without end.
TEST_F(DescriptorFileTest, APathThatIsNoDescriptorFileIsRefusedWithTheReason) {
    folder_.MakeDirs("inside");
    const struct {
        std::string path;
        std::string says;
    } cases[] = {
        {folder_.Host("no-such-file"),
         "cannot read " + folder_.Host("no-such-file") + " (No such file or directory)"},
        {folder_.Host("inside"), "is a folder"},
        // Endless: the read stops one byte past the largest set a device can hold.
        {"/dev/zero", "longer than the 16711443 bytes a device's descriptors can take"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        sim::DeviceDescriptors read;
        std::string error;
        EXPECT_FALSE(sim::ReadDescriptorFile(c.path, &read, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

}  // namespace
