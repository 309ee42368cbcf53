// The adapter's power policy on the simulated machine: power requests in the orders the
// plug-and-play manager sends them, the timer resolution given back and taken again, selective
// suspend of an idle headset on virtual time (not before the idle period, not while a request is
// in flight, not with a hub that cannot suspend), woken by a request or by the headset itself,
// and the device pulled out while suspended.
#include <atomic>

#include "driver/adapter/functions/usb_audio10_function.h"
#include "machine_fixture.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/timer.h"
#include "platform/registry/registry_defs.h"
#include "platform/testing/kernel_test.h"

namespace mtest {
namespace {

constexpr ULONGLONG kMs = plat::kTicksPerMs;

class AdapterPowerTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    }
    CUSBAdapter* Usb() { return static_cast<CUSBAdapter*>(Adapter()); }

    // The device's "SelectiveSuspendEnabled", read when the headset is plugged in again (its
    // device key stays).
    void EnableSelectiveSuspend() {
        HANDLE key = nullptr;
        ASSERT_EQ(
            IoOpenDeviceRegistryKey(machine_->Pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
            STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"SelectiveSuspendEnabled");
        ULONG one = 1;
        ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);
        ZwClose(key);
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        ASSERT_TRUE(Usb()->IsSelectiveSuspendEnabled());
    }

    // Runs `work` on a kernel thread (it may wait for the device) while virtual time moves on;
    // how long it took.
    ULONGLONG OnKernelThread(const std::function<void()>& work) {
        std::atomic<bool> done{false};
        const ULONGLONG start = KeQueryInterruptTime();
        ktest::SystemThread thread([&] {
            work();
            done = true;
        });
        for (int i = 0; i < 3000 && !done; ++i)
            plat::AdvanceTime(kMs);
        thread.Join();
        EXPECT_TRUE(done);
        return KeQueryInterruptTime() - start;
    }

    bool Suspended() {
        return Usb()->GetPowerState() == PowerDeviceD3 && machine_->Bus().IsSuspended();
    }
};

TEST_F(AdapterPowerTest, WithoutSelectiveSuspendTheHeadsetStaysAwakeAndWakingCostsNothing) {
    EXPECT_FALSE(Usb()->IsSelectiveSuspendEnabled());
    plat::AdvanceTime(12000 * kMs);
    EXPECT_FALSE(machine_->Bus().IdleNotificationPending());
    EXPECT_EQ(Usb()->GetPowerState(), ULONG(PowerDeviceD0));
    // Done within the first millisecond the test lets pass.
    EXPECT_LE(OnKernelThread([&] { Usb()->WakeDevice(); }), kMs);
}

TEST_F(AdapterPowerTest, PowerRequestsInEveryOrderKeepStateAndTimerResolutionInStep) {
    struct Step {
        DEVICE_POWER_STATE state;
        ULONG expected;
        bool resolution;
    };
    // D3 twice, D2 to D3 without passing D0, D0 twice: each change acts once.
    const Step steps[] = {
        {PowerDeviceD3, PowerDeviceD3, false}, {PowerDeviceD3, PowerDeviceD3, false},
        {PowerDeviceD0, PowerDeviceD0, true},  {PowerDeviceD0, PowerDeviceD0, true},
        {PowerDeviceD2, PowerDeviceD2, false}, {PowerDeviceD3, PowerDeviceD3, false},
        {PowerDeviceD1, PowerDeviceD1, false}, {PowerDeviceD0, PowerDeviceD0, true},
    };
    auto* function = static_cast<CUSBAudio10Function*>(Usb()->GetFunction());
    for (const Step& s : steps) {
        ASSERT_EQ(machine_->SetDevicePower(s.state), STATUS_SUCCESS) << s.state;
        EXPECT_EQ(Usb()->GetPowerState(), s.expected) << s.state;
        EXPECT_EQ(Usb()->HoldsTimerResolution(), s.resolution) << s.state;
        EXPECT_EQ(plat::TimerResolutionRequests(), s.resolution ? 1u : 0u) << s.state;
        EXPECT_EQ(machine_->Bus().IsSuspended(), !s.resolution) << s.state;
        // The status thread runs only at full power.
        EXPECT_EQ(function->IsInterruptThreadRunning(), s.resolution) << s.state;
    }
    // A sleeping system takes the device along and wakes it again.
    ASSERT_EQ(machine_->SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(machine_->SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(Usb()->GetPowerState(), ULONG(PowerDeviceD0));
    EXPECT_EQ(plat::TimerResolutionRequests(), 1u);
}

TEST_F(AdapterPowerTest, AnIdleHeadsetIsSuspendedAfterTheIdlePeriodAndWokenByARequest) {
    EnableSelectiveSuspend();
    plat::AdvanceTime(4900 * kMs);
    EXPECT_EQ(Usb()->GetPowerState(), ULONG(PowerDeviceD0));
    plat::AdvanceTime(200 * kMs);
    EXPECT_TRUE(Suspended());
    EXPECT_TRUE(Usb()->IsIdleRequestPending());
    EXPECT_EQ(plat::TimerResolutionRequests(), 0u);

    // A request (any create, close, device control or plug-and-play request) wakes it first.
    const ULONGLONG waited = OnKernelThread([&] { Usb()->WakeDevice(); });
    EXPECT_LE(waited, 1000 * kMs);
    EXPECT_EQ(Usb()->GetPowerState(), ULONG(PowerDeviceD0));
    EXPECT_FALSE(machine_->Bus().IsSuspended());
    EXPECT_FALSE(Usb()->IsIdleRequestPending());
    EXPECT_EQ(plat::TimerResolutionRequests(), 1u);

    // Idle again: suspended again one period later.
    plat::AdvanceTime(5100 * kMs);
    EXPECT_TRUE(Suspended());
}

TEST_F(AdapterPowerTest, ABusyOrActiveHeadsetIsNotSuspended) {
    EnableSelectiveSuspend();
    Usb()->AddActivity();
    plat::AdvanceTime(11000 * kMs);
    EXPECT_EQ(Usb()->GetPowerState(), ULONG(PowerDeviceD0));
    EXPECT_FALSE(machine_->Bus().IdleNotificationPending());
    Usb()->ReleaseActivity();
    plat::AdvanceTime(5000 * kMs);
    EXPECT_TRUE(Suspended());
}

TEST_F(AdapterPowerTest, AHubThatCannotSuspendLeavesTheHeadsetAwakeAndIsAskedAgain) {
    machine_->Bus().RefuseIdleNotification(true);
    EnableSelectiveSuspend();
    plat::AdvanceTime(11000 * kMs);
    EXPECT_EQ(Usb()->GetPowerState(), ULONG(PowerDeviceD0));
    EXPECT_FALSE(Usb()->IsIdleRequestPending());
    machine_->Bus().RefuseIdleNotification(false);
    plat::AdvanceTime(5000 * kMs);
    EXPECT_TRUE(Suspended());
}

TEST_F(AdapterPowerTest, TheHeadsetWakesItselfForAButtonPressedWhileSuspended) {
    EnableSelectiveSuspend();
    plat::AdvanceTime(5100 * kMs);
    ASSERT_TRUE(Suspended());
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PressButton(sim::AudioDevice10::Button::Mute);
    });
    plat::AdvanceTime(100 * kMs);
    // Nothing is read from a suspended port.
    EXPECT_EQ(machine_->Bus().DeviceAs<sim::AudioDevice10>()->PendingStatus(), 1u);
    // The headset signals wake-up; the driver brings it back to D0 and reads the word.
    ASSERT_TRUE(machine_->Bus().ResumeFromIdle());
    plat::AdvanceTime(100 * kMs);
    EXPECT_EQ(Usb()->GetPowerState(), ULONG(PowerDeviceD0));
    EXPECT_EQ(machine_->Bus().DeviceAs<sim::AudioDevice10>()->PendingStatus(), 0u);
}

TEST_F(AdapterPowerTest, TheHeadsetPulledOutWhileSuspendedLeavesNothingBehind) {
    EnableSelectiveSuspend();
    plat::AdvanceTime(5100 * kMs);
    ASSERT_TRUE(Suspended());
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    plat::AdvanceTime(6000 * kMs);
    EXPECT_EQ(plat::TimerResolutionRequests(), 0u);
    // The fixture's leak check covers the idle request, its callback record and the timer's work.
}

TEST_F(AdapterPowerTest, AnOrderlyRemovalWhileSuspendedCancelsTheIdleRequest) {
    EnableSelectiveSuspend();
    plat::AdvanceTime(5100 * kMs);
    ASSERT_TRUE(Suspended());
    ASSERT_EQ(machine_->RemoveDevice(), STATUS_SUCCESS);
    EXPECT_FALSE(machine_->Bus().IdleNotificationPending());
    EXPECT_EQ(plat::TimerResolutionRequests(), 0u);
}

}  // namespace
}  // namespace mtest
