// The driver's own endpoint streams on the simulated machine: clients play and record on the
// streams the driver made for the started headset, and the headset is pulled out mid-stream. The
// streams find the device gone, their workers end, no transfer is left on the bus, and once the
// driver is unloaded nothing of it is left in the pool.
#include "driver/adapter/driver_entry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/thread.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/machine.h"
#include "sim/testing/machine_test.h"
#include "stream_fixture.h"

namespace stest {
namespace {

class EndpointRemovalTest : public sim_test::MachineTest {
protected:
    EndpointRemovalTest() : MachineTest("endpoint-removal") {}
    // The started headset's endpoint as a USB stream, referenced.
    IUsbAudioStream* Stream(ULONG index) {
        AdapterExtension* extension = GetAdapterExtension(machine_->Fdo());
        IStreamEngine* endpoint = nullptr;
        if (!extension || !extension->adapter ||
            !NT_SUCCESS(extension->adapter->GetEndpoint(index, &endpoint)))
            return nullptr;
        PVOID face = nullptr;
        return NT_SUCCESS(endpoint->QueryInterface(IID_IUsbAudioStream, &face))
                   ? static_cast<IUsbAudioStream*>(face)
                   : nullptr;
    }
};

TEST_F(EndpointRemovalTest, SurpriseRemovalMidStreamLeavesNothingPendingOrLeaked) {
    const LONG threads = plat::SystemThreadsRunning();
    ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    IUsbAudioStream* render = Stream(0);
    IUsbAudioStream* capture = Stream(1);
    ASSERT_NE(render, nullptr);
    ASSERT_NE(capture, nullptr);
    CTestDoubleStreamClient player(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    CTestDoubleStreamClient recorder(
        kClientIdEngineLink, PcmFormat(sim::default_headset::kMicrophoneChannels, 48000, 16), 5, 3);
    ASSERT_EQ(player.Play(render), STATUS_SUCCESS);
    ASSERT_EQ(recorder.Play(capture), STATUS_SUCCESS);
    plat::AdvanceTime(100 * plat::kTicksPerMs);
    auto* headset = machine_->Bus().DeviceAs<sim::AudioDevice10>();
    EXPECT_GE(headset->Speaker(sim::default_headset::kPlaybackEndpoint)->Packets().size(), 70u);
    EXPECT_GE(recorder.TakeCaptured().size(),
              2u * sim::default_headset::kMicrophoneChannels * 48 * 70);

    // Pulled out with both streams running and their clients still registered: the streams go
    // with the device, the clients' records with them.
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    plat::AdvanceTime(3000 * plat::kTicksPerMs);
    EXPECT_EQ(machine_->Bus().PendingTransfers(), 0u);
    render->Release();
    capture->Release();
    // The streams' workers and the device's status thread have ended.
    EXPECT_EQ(plat::SystemThreadsRunning(), threads);
    machine_->UnloadDriver();
}

}  // namespace
}  // namespace stest
