// A machine for device-model tests on the simulated headset: a scratch machine root (registry and
// \SystemRoot), a USB bus with a headset plugged in, the driver's functional device object on the
// headset's physical one, an adapter with the configuration selected, and a capture of the bus
// traffic that the tests read back as control transfers.
//
// CTestDoubleAudioFunction stands in for the USB audio function (not part of these tests): it is
// aggregated in the adapter as the function is, parses the AudioControl interface into the unit
// classes under test (feature units; terminals become single-pin units of its own), links the
// units' chains as the function does, and restores the stored node values.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/adapter/usb_adapter.h"
#include "driver/device/units/unit.h"
#include "platform/kernel/pool.h"
#include "platform/testing/scratch_root.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usb_capture.h"
#include "sim/headset/audio_device10.h"

namespace dmtest {

inline constexpr ULONG kTestTag = 0x74736554;  // "Test"

// One control transfer as the capture saw it (the submission; data: the OUT stage or, for IN
// requests, what the completion carried).
struct ControlTransfer {
    UCHAR bmRequestType = 0;
    UCHAR bRequest = 0;
    USHORT wValue = 0;
    USHORT wIndex = 0;
    USHORT wLength = 0;
    std::vector<uint8_t> data;
    bool stalled = false;
};

// The adapter with its control interface given by the test (the function factory sets it).
class CUSBAdapterUnderTest : public CUSBAdapter {
public:
    CUSBAdapterUnderTest() : CUSBAdapter(nullptr) {}
    void SetControlInterface(UCHAR number) { controlInterfaceNumber = number; }
};

// A terminal as the function double makes it: one pin node (input terminal: code 0, output
// terminal: code 1 fed by the terminal's source) with the kind of its terminal type.
class CTestDoubleTerminalUnit : public CUnit {
public:
    explicit CTestDoubleTerminalUnit(ULONG ProvisionalId) : CUnit(ProvisionalId) {}
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);
    NTSTATUS BuildNodes(IAudioHal* Hal) override;
};

class CTestDoubleAudioFunction : public CAudioHal {
public:
    explicit CTestDoubleAudioFunction(PUNKNOWN Outer) : CAudioHal(Outer) {}
    ~CTestDoubleAudioFunction() override;

    NTSTATUS CreateTopology() override;
    // The unit with that entity id (lent), null when none.
    CUnit* FindUnit(ULONG Id) const;
    const std::vector<CUnit*>& Units() const { return units_; }

    // Where the parse stopped (STATUS_SUCCESS when it got through).
    NTSTATUS parseStatus = STATUS_SUCCESS;

private:
    NTSTATUS ParseUnits(const UCHAR* begin, const UCHAR* end);
    NTSTATUS LinkUnits();
    std::vector<CUnit*> units_;  // referenced, descriptor order
};

class HeadsetModelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs the device, starts the capture, makes the adapter and selects the configuration.
    void Plug(std::unique_ptr<sim::AudioDevice10> device);
    void PlugDefaultHeadset();
    // The function double, aggregated in the adapter and initialised (its status).
    NTSTATUS BuildFunction();
    // Ends the model and the device, reopens the registry as after a reboot, and plugs `device`.
    void Restart(std::unique_ptr<sim::AudioDevice10> device);
    void Teardown();
    // Releases the function double (its model goes with it).
    void DropFunction();
    // Allocations the pool has made so far, over every tag.
    static ULONGLONG TotalAllocations();

    // The control transfers to the AudioControl interface (class and vendor) since the last call.
    std::vector<ControlTransfer> TakeControlTransfers();

    // The node of the function with that id (lent).
    ITopologyElement* Node(ULONG id);
    template <class T>
    T* Face(ITopologyElement* element, REFIID id) {
        PVOID face = nullptr;
        if (!element || !NT_SUCCESS(element->QueryInterface(id, &face)))
            return nullptr;
        static_cast<PUNKNOWN>(face)->Release();  // the node lives in the function's list
        return static_cast<T*>(face);
    }

    ptest::ScratchMachineRoot machineRoot_{"model-test"};
    std::unique_ptr<plat::UsbBus> bus_;
    plat::UsbCapture capture_;
    std::string capturePath_;
    size_t captureRead_ = 0;
    sim::AudioDevice10* headset_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    CUSBAdapterUnderTest* adapter_ = nullptr;
    PUNKNOWN functionUnknown_ = nullptr;
    CTestDoubleAudioFunction* function_ = nullptr;
    plat::PoolSnapshot pool_;
};

}  // namespace dmtest
