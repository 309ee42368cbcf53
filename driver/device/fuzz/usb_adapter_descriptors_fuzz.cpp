// Fuzz target: a device that sends arbitrary bytes as its configuration, read and selected by the
// adapter through the simulated bus. Whatever the bytes, the adapter either refuses them or
// selects a configuration whose every interface it found, nothing is read outside a buffer, and
// nothing leaks.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "driver/device/usb_adapter.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/usb/usb_bus.h"

namespace {

class ConfigurationDevice : public plat::UsbDevice {
public:
    explicit ConfigurationDevice(std::vector<uint8_t> configuration)
        : configuration_(std::move(configuration)) {}
    plat::ControlResult Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                std::span<const uint8_t>) override {
        static const std::vector<uint8_t> device = {18,   1,    0x10, 0x01, 0, 0, 0, 64, 0x77,
                                                    0x3C, 0x40, 0x02, 0,    1, 1, 2, 0,  1};
        if (setup.bRequest == USB_REQUEST_GET_DESCRIPTOR && setup.bmRequestType == 0x80) {
            if (setup.wValue >> 8 == USB_DEVICE_DESCRIPTOR_TYPE)
                return plat::ControlResult::In(device, setup.wLength);
            if (setup.wValue >> 8 == USB_CONFIGURATION_DESCRIPTOR_TYPE)
                return plat::ControlResult::In(configuration_, setup.wLength);
        }
        return setup.bmRequestType & 0x80 ? plat::ControlResult::Stall()
                                          : plat::ControlResult::Ack();
    }
    bool IsoOut(UCHAR, plat::BusTime, std::span<const uint8_t>) override { return false; }
    bool IsoIn(UCHAR, plat::BusTime, size_t, std::vector<uint8_t>&) override { return false; }
    plat::InterruptResult InterruptIn(UCHAR, size_t) override { return {}; }
    void BusReset(bool) override {}
    bool IsHighSpeedCapable() const override { return false; }

private:
    std::vector<uint8_t> configuration_;
};

void Check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One bus and driver for the whole run: each input is a device plugged in and pulled out.
    static PDRIVER_OBJECT driver = [] {
        PDRIVER_OBJECT object = nullptr;
        Check(NT_SUCCESS(plat::CreateDriverObject(u"\\Driver\\TOLVANMZ4", &object)));
        return object;
    }();
    // Never destroyed: the kernel layer's own statics may be gone when the program exits.
    static plat::UsbBus& bus = *new plat::UsbBus;
    const plat::PoolSnapshot pool = plat::TakePoolSnapshot();
    {
        if (NT_SUCCESS(bus.Plug(
                std::make_unique<ConfigurationDevice>(std::vector<uint8_t>(data, data + size))))) {
            PDEVICE_OBJECT pdo = bus.Pdo();
            PDEVICE_OBJECT fdo = nullptr;
            Check(NT_SUCCESS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo)));
            PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, pdo);
            auto* adapter = new (NonPagedPool, USB_ADAPTER_TAG) CUSBAdapter(nullptr);
            Check(adapter != nullptr);
            adapter->AddRef();
            adapter->SetDeviceObjects(fdo, lower, pdo);
            if (NT_SUCCESS(adapter->ReadDescriptors())) {
                PUSB_CONFIGURATION_DESCRIPTOR cd = adapter->GetConfigurationDescriptor();
                Check(plat::IsConfigurationDescriptorValid(cd, cd->wTotalLength));
                if (NT_SUCCESS(adapter->SelectConfiguration())) {
                    Check(adapter->GetInterfaceCount() == cd->bNumInterfaces);
                    for (ULONG i = 0; i < adapter->GetInterfaceCount(); ++i)
                        Check(adapter->GetInterfaceInfo(i) != nullptr);
                }
            }
            adapter->Release();
            IoDetachDevice(lower);
            IoDeleteDevice(fdo);
        }
        bus.Unplug();
        bus.DeleteGonePdos();
    }
    Check(plat::PoolLeaksSince(pool).empty());
    return 0;
}
