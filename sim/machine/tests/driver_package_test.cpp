// The driver's package on the simulated machine: loading the driver installs the filter-coefficient
// file the build designs into System32, where the engine finds it and the HRTF convolver builds its
// filters from it; without the file, or with a damaged one, the driver says so in its trace and
// plays without the convolver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/adapter/driver_entry.h"
#include "driver/effects/spatial/hrtf_convolver.h"
#include "driver/engine/blocks/coefficient_file_format.h"
#include "driver/engine/blocks/filter_coefficient_set.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/parameter_block.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pool.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/audio_device10.h"
#include "sim/machine/driver_package.h"
#include "sim/machine/machine.h"
#include "sim/machine/render_session.h"
#include "sim/testing/machine_test.h"

namespace {

constexpr char kInstalled[] = "C/Windows/System32/QziFltr.dll";
constexpr char kNotLoaded[] = "Filter coefficient file not loaded";

std::string ReadFile(const std::string& path) {
    std::ostringstream out;
    out << std::ifstream(path, std::ios::binary).rdbuf();
    return out.str();
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

class DriverPackageTest : public sim_test::MachineTest {
protected:
    DriverPackageTest() : MachineTest("driver-package") {}

    // What the headset's DAC received while a 1 kHz tone at -12 dBFS played through the speaker
    // endpoint for a fifth of a second: the peak of its 16-bit samples.
    int PlayTone() {
        auto* headset = machine_->Bus().DeviceAs<sim::AudioDevice10>();
        const auto links = machine_->Interfaces(KSCATEGORY_RENDER);
        EXPECT_TRUE(headset != nullptr && headset->Speaker() != nullptr && !links.empty());
        if (headset == nullptr || headset->Speaker() == nullptr || links.empty())
            return 0;
        machine_->Bus().WithDevice([&](plat::UsbDevice&) { headset->Speaker()->Clear(); });
        sim::RenderSession session(*machine_);
        const auto format = sim::WaveFormatOf(2, 48000, 16);
        EXPECT_EQ(session.Open(links.front(), format), STATUS_SUCCESS);
        std::vector<uint8_t> bytes;
        for (int n = 0; n < 9600; ++n) {
            const auto s = int16_t(8192 * std::sin(2 * 3.14159265358979 * 1000.0 * n / 48000));
            for (int c = 0; c < 2; ++c) {
                bytes.push_back(uint8_t(s & 0xFF));
                bytes.push_back(uint8_t((s >> 8) & 0xFF));
            }
        }
        EXPECT_EQ(session.Play(bytes, 0, 50), STATUS_SUCCESS);
        session.Close();
        int peak = 0;
        machine_->Bus().WithDevice([&](plat::UsbDevice&) {
            const std::vector<uint8_t>& data = headset->Speaker()->Data();
            for (size_t i = 0; i + 1 < data.size(); i += 2)
                peak = std::max(peak, std::abs(int(int16_t(data[i] | (data[i + 1] << 8)))));
        });
        return peak;
    }
};

// A fresh machine has no file until the driver is installed; then System32 holds the designed
// file byte for byte, the engine's reader loads it from there and the HRTF convolver builds its
// filters (room 1 at 48 kHz) from its records. The headset's engines find it: no trace says
// otherwise.
TEST_F(DriverPackageTest, AFreshMachineGetsTheDesignedFileAndTheConvolverLoadsIt) {
    EXPECT_EQ(root_.ReadBytes(kInstalled), "");
    plat::ScopedDebugCapture trace;
    ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_TRUE(Contains(machine_->Log(),
                         "driver package: \\SystemRoot\\System32\\QziFltr.dll "
                         "installed"));
    const std::string designed = ReadFile(COEFFICIENT_FILE);
    ASSERT_GT(designed.size(), kCoefficientDataOffset);
    EXPECT_TRUE(root_.ReadBytes(kInstalled) == designed);

    {
        FilterCoefficientSet set;
        set.Init();
        ASSERT_EQ(set.LoadFromFile(kCoefficientFileName), 1u);
        HrtfRecord records[kCoefficientRecordCount];
        for (ULONG k = 0; k < kCoefficientRecordCount; ++k)
            records[k] = {set.GetRecord(k), set.GetRecordLength(k)};
        DspParameterBlock words;
        auto convolver = std::make_unique<CHrtfConvolver>(records, kCoefficientRecordCount, &words);
        ippSetMemoryHooks(&kIppMemoryHooks);
        ASSERT_EQ(convolver->InitFft(), 1u);
        EXPECT_EQ(convolver->LoadFilters(), 1u);
        convolver.reset();
        set.Free();
    }

    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    EXPECT_FALSE(Contains(trace.Lines(), kNotLoaded)) << trace.Text();
    EXPECT_GT(PlayTone(), 1000);
}

// The file gone or damaged after the install (a restart does not install again): the engines
// say in their trace that they run without it, and the headset plays the tone as before.
TEST_F(DriverPackageTest, AMissingOrDamagedFileIsTracedAndPlaysDry) {
    ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    const std::string designed = root_.ReadBytes(kInstalled);
    ASSERT_FALSE(designed.empty());
    struct Case {
        const char* name;
        bool present;
        std::string bytes;
    };
    std::string scrambledLengths = designed;
    for (size_t i = kCoefficientDataOffset; i < kCoefficientDataOffset + 64; ++i)
        scrambledLengths[i] = char(scrambledLengths[i] ^ 0x5A);
    const Case cases[] = {
        {"missing", false, ""},
        {"empty", true, ""},
        {"cut short", true, designed.substr(0, designed.size() / 3)},
        {"only the leading bytes", true, designed.substr(0, kCoefficientDataOffset + 5)},
        {"record lengths damaged", true, scrambledLengths},
    };
    for (const Case& c : cases) {
        std::remove(root_.Host(kInstalled).c_str());
        if (c.present)
            root_.WriteBytes(kInstalled, c.bytes);
        plat::ScopedDebugCapture trace;
        ASSERT_EQ(machine_->Restart(nullptr), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(root_.ReadBytes(kInstalled), c.bytes) << c.name;
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS) << c.name;
        EXPECT_TRUE(Contains(trace.Lines(), kNotLoaded)) << c.name << "\n" << trace.Text();
        EXPECT_GT(PlayTone(), 1000) << c.name;
        machine_->Unplug();
    }
}

// A package whose file the build did not make installs nothing under its name and says so; the
// driver still loads.
TEST_F(DriverPackageTest, AFileThatCannotBeCopiedIsLeftOutAndNoted) {
    std::vector<std::string> log;
    const std::vector<sim::PackageFile> package = {
        {root_.Host("nowhere/QziFltr.dll"), u"system32", u"QziFltr.dll"}};
    EXPECT_FALSE(sim::InstallPackage(package, &log));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("not installed"), std::string::npos) << log[0];
    EXPECT_EQ(root_.ReadBytes(kInstalled), "");
    EXPECT_EQ(root_.ReadBytes("C/Windows/system32/QziFltr.dll"), "");
    EXPECT_TRUE(sim::DriverPackage(u"SomeOtherDriver").empty());
}

}  // namespace
