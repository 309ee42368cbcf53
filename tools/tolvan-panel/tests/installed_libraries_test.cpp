// The install image as the panel starts from it: both outside libraries in the places under the
// program folder where the device binding loads them, so that a panel installed from the image
// lists the headset and hears its buttons (served, as for the panel, through the gateway's socket
// in the machine's root).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "driver/adapter/driver_entry.h"
#include "panel/shell/driver_instance.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/wait_guard.h"
#include "platform/win32/windows_path.h"
#include "sim/headset/audio_device10.h"
#include "sim/machine/gateway_server.h"
#include "tools/tolvan-panel/panel_install.h"

namespace {

std::atomic<uint32_t> g_pressed{0};

void OnButton(HidButtonRecord* record) {
    g_pressed = record->buttonId;
}

TEST(InstalledPanel, TheBindingFindsTheHeadsetAndItsButtonsThroughTheInstalledLibraries) {
    ptest::ScratchMachineRoot root("installed-libraries");
    // The libraries find the socket in the machine's root as every program of the machine does.
    setenv("TOLVAN_ROOT", root.Path().c_str(), 1);
    std::string problem;
    ASSERT_TRUE(panel_install::InstallProgram(TOLVAN_PANEL_IMAGE, &problem)) << problem;
    for (const char* library : {"Driver/x64/vista/vornaLib.dll", "Driver/QZHID/QZHID_X64.dll"}) {
        const std::u16string path = std::u16string(panel_install::kProgramFolder) +
                                    std::u16string(library, library + std::strlen(library));
        std::string host;
        ASSERT_TRUE(plat::HostPathOf(path.c_str(), &host));
        EXPECT_TRUE(std::filesystem::is_regular_file(host)) << library;
    }
    {
        sim::Machine machine;
        ASSERT_EQ(machine.LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine.PlugDefaultHeadset(), STATUS_SUCCESS);
        sim::GatewayServer server(machine);
        ASSERT_TRUE(server.Start(root.Host("gateway.sock"), &problem)) << problem;
        std::filesystem::create_directories(root.Host("C/ProgramData/Tolvan2"));
        CDriverInstance binding(panel_install::kProgramFolder, u"C:\\ProgramData\\Tolvan2\\", 1);
        ASSERT_EQ(binding.Initialize(), 1);
        binding.EnumerateDevices();
        void* notify = nullptr;
        binding.StartHidDevice(&OnButton, &notify);
        EXPECT_NE(notify, nullptr) << "the button library did not open the headset's buttons";

        machine.Bus().WithDevice([](plat::UsbDevice& d) {
            static_cast<sim::AudioDevice10&>(d).Hid()->Click(sim::HidFunction::Button::Surround);
        });
        plat::AdvanceTime(50 * plat::kTicksPerMs);  // the host polls the button's reports
        // The press reaches the button library's thread over the socket; bounded on the real
        // clock only so that a lost press fails instead of hanging.
        const auto end = std::chrono::steady_clock::now() + plat_test::WaitGuard();
        while (g_pressed == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(g_pressed.load(), kHidButtonSurround);
        binding.CloseHidDevice();
    }
    unsetenv("TOLVAN_ROOT");
    plat::ResetDeviceInterfaceStates();
    plat::ResetKernel();
}

}  // namespace
