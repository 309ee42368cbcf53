/*
 * Drives the USB adapter on a simulated kernel and bus and checks what it tells its caller and
 * what it leaves behind. Each test plugs a device, either the simulated headset or one that
 * answers with fixed bytes, builds a driver device on the bus's device object and hands the stack
 * to the adapter. Descriptors are then read, a configuration is selected, and class requests
 * travel as URBs through the adapter to the device. Faults injected into the bus cover timeouts,
 * stalls, a failing port and removal. After each test the outstanding IRPs and pool use must match
 * what they were before it.
 */
#include "driver/adapter/usb_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/portcls/portcls.h"
#include "platform/usb/usb_bus.h"
#include "sim/headset/default_headset.h"

namespace {

namespace hs = sim::default_headset;
using plat::UsbBus;
using plat::UsbFault;
using Bytes = std::vector<uint8_t>;

constexpr ULONGLONG kMs = plat::kTicksPerMs;

// Stands in for the USB audio function's power interface: records the states it is told.
class CTestDoubleFunctionPower : public IAdapterPowerManagement {
public:
    // The reference counts are constants because the object lives on a test's stack, so Release
    // must not delete it.
    HRESULT QueryInterface(REFIID, PVOID*) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void PowerChangeState(POWER_STATE NewState) override { states.push_back(NewState.DeviceState); }
    NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
    std::vector<DEVICE_POWER_STATE> states;
};

// The adapter with the function's power interface given by the test (the function object that
// normally provides it is not created here).
class CUSBAdapterUnderTest : public CUSBAdapter {
public:
    CUSBAdapterUnderTest() : CUSBAdapter(nullptr) {}
    void SetFunctionPower(PADAPTERPOWERMANAGEMENT power) { functionPower = power; }
};

// A device that answers descriptor requests with fixed bytes (cut to wLength) and accepts the
// standard requests of enumeration and configuration; everything else stalls.
class CannedDevice : public plat::UsbDevice {
public:
    // The bytes are kept as given and not checked, so a malformed configuration reaches the
    // adapter unchanged.
    CannedDevice(Bytes device, Bytes configuration)
        : device_(std::move(device)), configuration_(std::move(configuration)) {}
    plat::ControlResult Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                std::span<const uint8_t>) override {
        // 0x80 is a standard request to the device with data coming back. The high byte of wValue
        // is the descriptor type; the index in the low byte is ignored, so each index gets the
        // same answer.
        if (setup.bRequest == USB_REQUEST_GET_DESCRIPTOR && setup.bmRequestType == 0x80) {
            if (setup.wValue >> 8 == USB_DEVICE_DESCRIPTOR_TYPE)
                return plat::ControlResult::In(device_, setup.wLength);
            if (setup.wValue >> 8 == USB_CONFIGURATION_DESCRIPTOR_TYPE)
                return plat::ControlResult::In(configuration_, setup.wLength);
        }
        // Neither request has a data stage, so an acknowledgement is the whole answer. If they
        // stalled, the device could not be enumerated or configured.
        if (setup.bRequest == USB_REQUEST_SET_ADDRESS ||
            setup.bRequest == USB_REQUEST_SET_CONFIGURATION)
            return plat::ControlResult::Ack();
        return plat::ControlResult::Stall();
    }
    bool IsoOut(UCHAR, plat::BusTime, std::span<const uint8_t>) override { return false; }
    bool IsoIn(UCHAR, plat::BusTime, size_t, std::vector<uint8_t>&) override { return false; }
    plat::InterruptResult InterruptIn(UCHAR, size_t) override { return {}; }
    void BusReset(bool) override {}
    bool IsHighSpeedCapable() const override { return false; }

private:
    Bytes device_;
    Bytes configuration_;
};

Bytes CannedDeviceDescriptor() {
    return {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x77, 0x3C, 0x40, 0x02, 0, 1, 1, 2, 0, 1};
}

// A configuration of bare interface descriptors (no endpoints) with the given numbers.
Bytes CannedConfiguration(UCHAR declaredInterfaces, std::vector<UCHAR> numbers) {
    Bytes c = {9, 2, 0, 0, declaredInterfaces, 1, 0, 0x80, 50};
    for (UCHAR n : numbers) {
        Bytes i = {9, 4, n, 0, 0, 0xFF, 0, 0, 0};
        c.insert(c.end(), i.begin(), i.end());
    }
    // The total is known only after the interfaces are appended. It is stored low byte first, as
    // USB descriptors are.
    c[2] = UCHAR(c.size());
    c[3] = UCHAR(c.size() >> 8);
    return c;
}

class UsbAdapterTest : public ::testing::Test {
protected:
    // The pool and IRP counts are taken before the driver object and the bus exist, so TearDown
    // has to get back to a state without them.
    void SetUp() override {
        pool_ = plat::TakePoolSnapshot();
        irps_ = plat::OutstandingIrpCount();
        ASSERT_EQ(plat::CreateDriverObject(u"\\Driver\\TOLVANMZ4", &driver_), STATUS_SUCCESS);
        bus_ = std::make_unique<UsbBus>();
    }
    // Takes the objects down in reverse order of their making, and only then compares the counts,
    // since anything still alive would show up as a leak. The null checks let it run when nothing
    // was started, which happens in the first round of the malformed configurations test.
    void TearDown() override {
        if (adapter_)
            adapter_->Release();
        if (fdo_) {
            // IoDetachDevice takes the device below, the one the attach call returned, not the
            // device being detached.
            IoDetachDevice(lower_);
            IoDeleteDevice(fdo_);
        }
        bus_.reset();
        plat::DeleteDriverObject(driver_);
        EXPECT_EQ(plat::OutstandingIrpCount(), irps_);
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetKernel();
    }

    // Plugs the device, adds the driver's device on its PDO and makes the adapter.
    void Start(std::unique_ptr<plat::UsbDevice> device) {
        // Plugging comes first because the driver's device is attached to the PDO the bus makes
        // for it. Nothing else sits on that PDO, so the attach must return the PDO itself.
        ASSERT_EQ(bus_->Plug(std::move(device)), STATUS_SUCCESS);
        pdo_ = bus_->Pdo();
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo_),
                  STATUS_SUCCESS);
        lower_ = IoAttachDeviceToDeviceStack(fdo_, pdo_);
        ASSERT_EQ(lower_, pdo_);
        adapter_ = new (NonPagedPool, USB_ADAPTER_TAG) CUSBAdapterUnderTest;
        ASSERT_NE(adapter_, nullptr);
        // This is the test's own reference; TearDown gives it back.
        adapter_->AddRef();
        adapter_->SetDeviceObjects(fdo_, lower_, pdo_);
    }
    void StartDefaultHeadset() {
        Start(sim::MakeDefaultHeadset());
        headset_ = bus_->DeviceAs<sim::AudioDevice10>();
    }

    // Sends one class request to an interface and waits for it. The size of data is the length
    // asked for; after a successful read data is cut to the bytes that arrived, and after a
    // failure its size is unchanged.
    NTSTATUS ClassRequest(bool in, UCHAR request, USHORT value, USHORT index, Bytes& data) {
        URB urb{};
        // Short transfers are allowed on reads, so a device that sends less than asked does not
        // turn the request into an error.
        UsbBuildVendorRequest(
            &urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
            in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request, value, index,
            data.data(), nullptr, ULONG(data.size()), nullptr);
        NTSTATUS status = adapter_->SubmitUrbSync(&urb);
        if (in && NT_SUCCESS(status))
            data.resize(urb.UrbControlVendorClassRequest.TransferBufferLength);
        return status;
    }

    std::unique_ptr<UsbBus> bus_;
    // Owned by bus_, which took the device when it was plugged. Stays null in tests that start a
    // canned device.
    sim::AudioDevice10* headset_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    CUSBAdapterUnderTest* adapter_ = nullptr;

private:
    plat::PoolSnapshot pool_;
    LONG irps_ = 0;
};

// The control selector is in the high byte and the channel in the low byte, here channel 1.
constexpr USHORT kVolumeValue = USB_AUDIO_VOLUME_CONTROL << 8 | 1;
// The feature unit's number is in the high byte and the audio control interface in the low byte.
constexpr USHORT kPlaybackUnitIndex = hs::kPlaybackFeatureUnit << 8 | hs::kControlInterface;

TEST_F(UsbAdapterTest, ReadsDescriptorsSelectsTheConfigurationAndSetsTheVolume) {
    StartDefaultHeadset();
    PUSBDEVICE usb = nullptr;
    ASSERT_EQ(adapter_->QueryInterface(IID_IUSBDevice, reinterpret_cast<PVOID*>(&usb)),
              STATUS_SUCCESS);
    // QueryInterface added a reference. Were it kept, the Release in TearDown would not be the
    // last and the adapter would be reported as a pool leak.
    usb->Release();

    ASSERT_EQ(adapter_->ReadDescriptors(), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->GetVendorId(), hs::kVendorId);
    EXPECT_EQ(adapter_->GetProductId(), hs::kProductId);
    EXPECT_NE(adapter_->GetManufacturerIndex(), 0);
    PUSB_CONFIGURATION_DESCRIPTOR cd = adapter_->GetConfigurationDescriptor();
    ASSERT_NE(cd, nullptr);
    // The whole chain of descriptors must have been read, not just the nine-byte header that
    // announces its length.
    EXPECT_EQ(cd->wTotalLength, headset_->Descriptors().configurations[0].size());

    ASSERT_EQ(adapter_->SelectConfiguration(), STATUS_SUCCESS);
    EXPECT_NE(adapter_->GetConfigurationHandle(), nullptr);
    EXPECT_TRUE(headset_->IsConfigured());
    // Audio control, the speaker's and the microphone's streaming interfaces, and the buttons'.
    ASSERT_EQ(adapter_->GetInterfaceCount(), 4u);
    PUSBD_INTERFACE_INFORMATION control = adapter_->GetInterfaceInfo(0);
    ASSERT_EQ(control->NumberOfPipes, 1u);
    EXPECT_EQ(control->Pipes[0].EndpointAddress, hs::kStatusEndpoint);
    EXPECT_EQ(control->Pipes[0].MaximumTransferSize, 0xFFFFFFFFu);
    EXPECT_NE(control->Pipes[0].PipeHandle, nullptr);
    // The argument is a position in the list, not an interface number. With four interfaces the
    // last position is 3, and 4 gives null.
    EXPECT_EQ(adapter_->GetInterfaceInfo(2)->InterfaceNumber, hs::kCaptureInterface);
    EXPECT_EQ(adapter_->GetInterfaceInfo(3)->InterfaceNumber, hs::kHidInterface);
    EXPECT_EQ(adapter_->GetInterfaceInfo(4), nullptr);

    ASSERT_EQ(adapter_->QueryBusInterface(), STATUS_SUCCESS);
    EXPECT_FALSE(adapter_->IsHighSpeed());
    // Moves the frame counter on before it is read. The start value 0xFFFF then shows that the
    // call really wrote the frame.
    plat::AdvanceTime(25 * kMs);
    ULONG frame = 0xFFFF;
    EXPECT_EQ(adapter_->GetCurrentFrameNumber(&frame), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(frame, bus_->CurrentFrame());

    Bytes volume{0x80, 0xF4};  // -11.5 dB
    ASSERT_EQ(ClassRequest(false, USB_AUDIO_SET_CUR, kVolumeValue, kPlaybackUnitIndex, volume),
              STATUS_SUCCESS);
    Bytes read(2);
    ASSERT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, kPlaybackUnitIndex, read),
              STATUS_SUCCESS);
    EXPECT_EQ(read, volume);
    // The bytes 80 F4 are 0xF480, low byte first. As a signed 16-bit value that is -2944, and
    // -2944 / 256 is -11.5 dB; without the cast to SHORT it would compare as 62592.
    EXPECT_EQ(headset_->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1),
              LONG(SHORT(0xF480)));
    // Each request that raised the busy count must have lowered it again.
    EXPECT_EQ(adapter_->GetBusyCount(), 0);
}

TEST_F(UsbAdapterTest, ARequestTheDeviceNeverAnswersIsCancelledAfterHalfASecond) {
    StartDefaultHeadset();
    ASSERT_EQ(adapter_->ReadDescriptors(), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->SelectConfiguration(), STATUS_SUCCESS);
    // The fault hits one matching request only, which is why the second read below succeeds.
    bus_->InjectFault({UsbFault::Kind::NeverComplete, 0, USB_AUDIO_GET_CUR});
    Bytes read(2);
    const ULONGLONG before = KeQueryInterruptTime();
    EXPECT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, kPlaybackUnitIndex, read),
              STATUS_CANCELLED);
    // The wait runs on the simulated clock, so it can be checked for equality.
    EXPECT_EQ(KeQueryInterruptTime() - before, ULONGLONG(CUSBAdapter::kUrbTimeout));
    // The cancelled transfer must be off the bus before the call returns, because its URB is a
    // local of ClassRequest and its buffer belongs to the test.
    EXPECT_EQ(bus_->PendingTransfers(), 0u);
    EXPECT_EQ(adapter_->GetBusyCount(), 0);
    // A timeout alone does not mark the device as gone.
    EXPECT_TRUE(adapter_->IsConnected());
    // The next request goes through.
    read.assign(2, 0);
    EXPECT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, kPlaybackUnitIndex, read),
              STATUS_SUCCESS);
}

TEST_F(UsbAdapterTest, StallsReachTheCaller) {
    StartDefaultHeadset();
    ASSERT_EQ(adapter_->ReadDescriptors(), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->SelectConfiguration(), STATUS_SUCCESS);
    bus_->InjectFault({UsbFault::Kind::Stall, 0, USB_AUDIO_SET_CUR});
    Bytes volume{0x00, 0xF0};
    // Built here rather than through ClassRequest because the test needs the URB afterwards: the
    // returned status is a general failure, and only the URB header says that it was a stall.
    URB urb{};
    UsbBuildVendorRequest(
        &urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0,
        0, USB_AUDIO_SET_CUR, kVolumeValue, kPlaybackUnitIndex, volume.data(), nullptr, 2, nullptr);
    EXPECT_EQ(adapter_->SubmitUrbSync(&urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(adapter_->IsConnected());
}

TEST_F(UsbAdapterTest, APortCycleReEnumeratesOnceAndTheDeviceCountsAsGone) {
    StartDefaultHeadset();
    ASSERT_EQ(adapter_->ReadDescriptors(), STATUS_SUCCESS);
    // The result is true when the device is gone, so false here means that the headset is still
    // connected.
    EXPECT_FALSE(adapter_->CheckPortConnected());
    EXPECT_TRUE(adapter_->CyclePort());
    // The second call also succeeds but does not cycle the port again, as the count of one shows.
    EXPECT_TRUE(adapter_->CyclePort());
    EXPECT_EQ(bus_->PortCycles(), 1u);
    // Found gone: nothing reaches the bus any more.
    headset_->ClearControlLog();
    Bytes read(2);
    // The adapter refuses the request itself. A request that reaches an unplugged bus fails with
    // STATUS_DEVICE_NOT_CONNECTED instead.
    EXPECT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, kPlaybackUnitIndex, read),
              STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(adapter_->CheckPortConnected());
    plat::AdvanceTime(UsbBus::kReenumerationDelay + kMs);
    // The log was cleared after the port cycle and the refused read added nothing, so these
    // entries come from the new enumeration.
    EXPECT_TRUE(headset_->ControlLog().size() >= 4);  // enumeration of the new instance
    EXPECT_EQ(bus_->Enumerations(), 2u);
    ASSERT_NE(bus_->Pdo(), nullptr);
    EXPECT_NE(bus_->Pdo(), pdo_);
}

TEST_F(UsbAdapterTest, PortCheckRetriesResetsTheDeviceOrCyclesThePort) {
    StartDefaultHeadset();
    CTestDoubleFunctionPower power;
    adapter_->SetFunctionPower(&power);

    // Re-enumerating for a moment, then connected: the port is reset and the function is taken
    // through D3 and back to D0.
    bus_->FailPortStatus(3);
    const ULONGLONG before = KeQueryInterruptTime();
    EXPECT_FALSE(adapter_->CheckPortConnected());
    EXPECT_EQ(KeQueryInterruptTime() - before, 3 * ULONGLONG(CUSBAdapter::kPortRetryDelay));
    EXPECT_EQ(bus_->PortResets(), 1u);
    EXPECT_EQ(power.states, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
    EXPECT_TRUE(adapter_->IsConnected());

    // Never answering: after ten tries the port is cycled and the device is gone.
    bus_->FailPortStatus(100);
    EXPECT_TRUE(adapter_->CheckPortConnected());
    EXPECT_EQ(bus_->PortCycles(), 1u);
    EXPECT_FALSE(adapter_->IsConnected());
    // Drops the failures that the ten tries did not use up, before the device is enumerated again.
    bus_->ClearFaults();
    plat::AdvanceTime(UsbBus::kReenumerationDelay + kMs);
}

TEST_F(UsbAdapterTest, SurpriseUnplugMarksTheDeviceGone) {
    StartDefaultHeadset();
    ASSERT_EQ(adapter_->ReadDescriptors(), STATUS_SUCCESS);
    // The adapter is not told of the removal. The first request after it fails on the bus, and
    // that failure marks the device as gone; the second is refused without being sent.
    bus_->Unplug();
    Bytes read(2);
    EXPECT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, kPlaybackUnitIndex, read),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(adapter_->IsConnected());
    EXPECT_EQ(ClassRequest(true, USB_AUDIO_GET_CUR, kVolumeValue, kPlaybackUnitIndex, read),
              STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(adapter_->CheckPortConnected());
}

// Three interfaces are declared but numbered 0, 1 and 3. A search for the numbers 0 to 2 would
// look for 2 in vain and miss 3, which must be found at position 2.
TEST_F(UsbAdapterTest, InterfaceNumbersWithAGapAreAllFound) {
    Start(std::make_unique<CannedDevice>(CannedDeviceDescriptor(),
                                         CannedConfiguration(3, {0, 1, 3})));
    ASSERT_EQ(adapter_->ReadDescriptors(), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->GetInterfaceCount(), 3u);
    EXPECT_EQ(adapter_->GetInterfaceInfo(2)->InterfaceNumber, 3);
}

// Configurations a device may send that must not be taken: each fails the start's USB steps
// with a clear status, keeps nothing and crashes nothing.
TEST_F(UsbAdapterTest, MalformedConfigurationsAreRefused) {
    struct Case {
        const char* what;
        Bytes configuration;
        bool refusedOnReading;  // else well formed, refused by the selection
    };
    Bytes zeroLength = CannedConfiguration(2, {0, 1});
    // Offset 9 is the length byte that follows the nine-byte header. A walk that steps by this
    // length would stay on the same descriptor forever.
    zeroLength[9] = 0;  // the first interface descriptor
    Bytes pastTheEnd = CannedConfiguration(2, {0, 1});
    pastTheEnd[18] = 12;  // the second interface runs 3 bytes past wTotalLength
    Bytes truncated = CannedConfiguration(2, {0, 1});
    truncated.resize(20);  // wTotalLength says 27, the device sends 20
    Bytes longerTotal = CannedConfiguration(2, {0, 1});
    longerTotal[2] = 40;  // the chain ends at 27
    // Padded with zeros so that all 40 announced bytes do arrive. This separates the case from the
    // truncated one: here the chain itself breaks off at 27.
    longerTotal.resize(40, 0);
    Bytes shortTotal = CannedConfiguration(2, {0, 1});
    // Less than the nine bytes of the header that carries the length.
    shortTotal[2] = 5;
    Bytes headerOnly = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
    Bytes missingInterface = CannedConfiguration(3, {0, 1});
    Bytes notAConfiguration = CannedConfiguration(2, {0, 1});
    notAConfiguration[1] = 4;
    const Case cases[] = {
        {"descriptor of length 0", zeroLength, true},
        {"descriptor past the end", pastTheEnd, true},
        {"truncated", truncated, true},
        {"total longer than the chain", longerTotal, true},
        {"total shorter than a configuration", shortTotal, true},
        {"wrong descriptor type", notAConfiguration, true},
        {"no interfaces", headerOnly, false},
        {"fewer interfaces than declared", missingInterface, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh kernel, driver and bus, and the leak checks run after each one,
        // inside its trace. The framework's own TearDown ends the last case.
        TearDown();
        SetUp();
        Start(std::make_unique<CannedDevice>(CannedDeviceDescriptor(), c.configuration));
        const NTSTATUS read = adapter_->ReadDescriptors();
        if (c.refusedOnReading) {
            EXPECT_EQ(read, STATUS_DEVICE_CONFIGURATION_ERROR);
            EXPECT_EQ(adapter_->GetConfigurationDescriptor(), nullptr);
            // After a failed read no descriptor is kept, so there is nothing to select from.
            EXPECT_EQ(adapter_->SelectConfiguration(), STATUS_UNSUCCESSFUL);
        } else {
            EXPECT_EQ(read, STATUS_SUCCESS);
            EXPECT_EQ(adapter_->SelectConfiguration(), STATUS_DEVICE_CONFIGURATION_ERROR);
        }
        EXPECT_EQ(adapter_->GetConfigurationHandle(), nullptr);
    }
}

// A lower driver that answers the bus-interface query with success but no bus context.
NTSTATUS EmptyInterfaceAnswer(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The IRP may be gone once it is completed, so the return value is a constant and not read
    // back from it.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(UsbAdapterTest, ABusInterfaceWithoutContextFailsTheStart) {
    StartDefaultHeadset();
    PDEVICE_OBJECT filter = nullptr;
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter),
              STATUS_SUCCESS);
    // The filter device was created on this driver object, so PnP requests the adapter sends to it
    // arrive at this handler.
    driver_->MajorFunction[IRP_MJ_PNP] = &EmptyInterfaceAnswer;
    adapter_->SetDeviceObjects(fdo_, filter, pdo_);
    // The query itself succeeds, so the adapter has to look at the answer and not only at the
    // status.
    EXPECT_EQ(adapter_->QueryBusInterface(), STATUS_UNSUCCESSFUL);
    // The real lower device is put back before the filter is deleted, so the adapter does not keep
    // a pointer to a deleted device.
    adapter_->SetDeviceObjects(fdo_, lower_, pdo_);
    IoDeleteDevice(filter);
}

}  // namespace
