// The headset starts through the driver's own start path on the simulated machine: the audio
// function, its endpoints named after their kinds, the topology and wave subdevices with their
// interfaces and physical connections, the private interfaces; removal takes it all away again.
#include "machine_fixture.h"

#include "driver/adapter/functions/usb_audio10_function.h"
#include "driver/streaming/usb_audio_stream_interface.h"
#include "platform/kernel/thread.h"
#include "platform/portcls/port_internal.h"

namespace mtest {
namespace {

using StartTest = MachineTest;

TEST_F(StartTest, TheDefaultHeadsetStartsWithItsFiltersAndInterfaces) {
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    ASSERT_TRUE(machine_->DeviceStarted());
    ASSERT_NE(Adapter(), nullptr);
    EXPECT_EQ(EndpointNames(), (std::vector<std::u16string>{u"HPOut00", u"MicIn00"}));
    EXPECT_EQ(References(KSCATEGORY_TOPOLOGY), std::vector<std::u16string>{u"GlobalTopo"});
    EXPECT_EQ(References(KSCATEGORY_RENDER), std::vector<std::u16string>{u"HPOut00Wave"});
    EXPECT_EQ(References(KSCATEGORY_CAPTURE), std::vector<std::u16string>{u"MicIn00Wave"});
    // Its own, and every filter's: configuration clients find the filters by this class.
    EXPECT_EQ(References(GUID_EnumPrivateInterface),
              (std::vector<std::u16string>{u"GlobalTopo", u"HPOut00Wave", u"MicIn00Wave",
                                           u"QZEnumPrivateInterface"}));
    EXPECT_TRUE(References(GUID_AsioPrivateInterface).empty());  // no endpoint offers ASIO
    plat::CPortClassDevice* device = plat::PortClassDevice(machine_->Fdo());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->connections.size(), 2u);
    // Each endpoint is a USB stream that clients can register with.
    for (ULONG i = 0; i < Adapter()->GetEndpointCount(); ++i) {
        IStreamEngine* endpoint = nullptr;
        ASSERT_EQ(Adapter()->GetEndpoint(i, &endpoint), STATUS_SUCCESS);
        PVOID stream = nullptr;
        ASSERT_EQ(endpoint->QueryInterface(IID_IUsbAudioStream, &stream), STATUS_SUCCESS);
        static_cast<IUsbAudioStream*>(stream)->Release();
    }
}

TEST_F(StartTest, RemovalTakesEverythingAway) {
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    EXPECT_TRUE(References(KSCATEGORY_AUDIO).empty());
    EXPECT_TRUE(References(GUID_EnumPrivateInterface).empty());
}

// In real time the DPCs can fall behind: a slow DPC, a loaded host. A headset plugged in while
// the DPC thread is held up for longer than a synchronous request may take (half a second) still
// starts: each request's completion fell due before its time-out, so when the driver cancels it
// on the time-out it finds it complete. (A replug under load was refused with STATUS_CANCELLED:
// the waiter woke at its time-out beside the DPC thread and cancelled the request under it.)
TEST_F(StartTest, AHeadsetPluggedInWhileTheDpcsRunLateStarts) {
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    plat::SetTimeMode(plat::TimeMode::Real);
    struct Stall {
        KDPC dpc;
        ULONGLONG until = 0;
    } stall;
    KeInitializeDpc(
        &stall.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            // A bounded spin on the clock: the slow DPC.
            while (KeQueryInterruptTime() < static_cast<Stall*>(context)->until) {
            }
        },
        &stall);
    stall.until = KeQueryInterruptTime() + CUSBAdapter::kUrbTimeout + 200 * plat::kTicksPerMs;
    ASSERT_TRUE(KeInsertQueueDpc(&stall.dpc, nullptr, nullptr));
    EXPECT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    EXPECT_TRUE(machine_->DeviceStarted());
    EXPECT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    KeFlushQueuedDpcs();
    plat::SetTimeMode(plat::TimeMode::Virtual);
}

// A stop and start builds the device anew: the adapter of the first start goes with the stop (its
// status thread ended, its device model freed), the new one serves the same filters under the same
// names, and removal leaves nothing in the pool.
TEST_F(StartTest, StopAndStartReplacesTheAdapter) {
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    const LONG threads = plat::SystemThreadsRunning();
    ASSERT_NE(Adapter(), nullptr);
    ASSERT_EQ(machine_->StopAndStart(), STATUS_SUCCESS);
    ASSERT_TRUE(machine_->DeviceStarted());
    EXPECT_NE(Adapter(), nullptr);
    // The endpoints take the names of the first start again, and with them the same filters.
    EXPECT_EQ(EndpointNames(), (std::vector<std::u16string>{u"HPOut00", u"MicIn00"}));
    EXPECT_EQ(References(KSCATEGORY_RENDER), std::vector<std::u16string>{u"HPOut00Wave"});
    EXPECT_EQ(References(KSCATEGORY_CAPTURE), std::vector<std::u16string>{u"MicIn00Wave"});
    // A second stop and start counts from 00 again too.
    ASSERT_EQ(machine_->StopAndStart(), STATUS_SUCCESS);
    EXPECT_EQ(EndpointNames(), (std::vector<std::u16string>{u"HPOut00", u"MicIn00"}));
    EXPECT_EQ(plat::SystemThreadsRunning(), threads);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace mtest
