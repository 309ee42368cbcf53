// Fuzz target: a device that sends arbitrary bytes as its configuration, read and selected by the
// adapter through the simulated bus, whose AudioControl units are then parsed into the device
// model. Whatever the bytes, the adapter either refuses them or selects a configuration whose
// every interface it found, the units either refuse their descriptors or build and chain their
// nodes, nothing is read outside a buffer, and nothing leaks.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "driver/adapter/usb_adapter.h"
#include "driver/device/units/feature_unit10.h"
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

// The units of the AudioControl interface, parsed and linked as the audio function does it.
class FuzzModel : public CAudioHal {
public:
    explicit FuzzModel(PUNKNOWN outer) : CAudioHal(outer) {}
    ~FuzzModel() override {
        for (CUnit* unit : units_)
            unit->Release();
    }
    NTSTATUS CreateTopology() override {
        PVOID face = nullptr;
        NTSTATUS status = QueryInterface(IID_IUSBDevice, &face);
        if (!NT_SUCCESS(status))
            return status;
        auto* usb = static_cast<PUSBDEVICE>(face);
        const auto* begin = reinterpret_cast<const UCHAR*>(usb->GetConfigurationDescriptor());
        usb->Release();
        const UCHAR* end =
            begin + reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(begin)->wTotalLength;
        const UCHAR* at = begin;
        bool control = false;
        for (; at + 2 <= end && at[0] >= 2 && at + at[0] <= end; at += at[0]) {
            if (at[1] == USB_INTERFACE_DESCRIPTOR_TYPE && at[0] >= 9)
                control = at[5] == 1 && at[6] == 1;
            else if (control && at[1] == kCsInterface && at[0] >= 3 && at[2] == kAcFeatureUnit)
                status = Parse(at);
            // As the function does, the first unit that cannot be parsed ends the model.
            if (!NT_SUCCESS(status))
                return status;
        }
        return Link();
    }
    NTSTATUS Parse(const UCHAR* descriptor) {
        auto* unit = new (NonPagedPool, USB_ADAPTER_URB_TAG) CFeatureUnit10(ULONG(units_.size()));
        if (!unit)
            return STATUS_INSUFFICIENT_RESOURCES;
        unit->AddRef();
        const NTSTATUS status = unit->Parse(descriptor, this, this);
        if (NT_SUCCESS(status))
            units_.push_back(unit);
        else
            unit->Release();
        return status;
    }
    NTSTATUS Link() {
        for (CUnit* unit : units_) {
            ULONG ids[9];
            ULONG count = unit->GetSourceCount();
            ULONG output = 0;
            if (!NT_SUCCESS(unit->GetOutputNodeId(&output)) || count < 1 || count > 9)
                continue;
            unit->GetSourceIds(&count, ids);
            for (ULONG i = 0; i < count; ++i) {
                CUnit* source = nullptr;
                for (CUnit* u : units_)
                    if (u->GetId() == ids[i])
                        source = u;
                if (!source || !NT_SUCCESS(source->GetOutputNodeId(&ids[i])))
                    return STATUS_UNSUCCESSFUL;
            }
            unit->SetInputSources(count, ids);
        }
        return RestoreNodeStates();
    }
    std::vector<CUnit*> units_;
};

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
                    auto* model = new (NonPagedPool, USB_ADAPTER_TAG)
                        FuzzModel(static_cast<IAudioHal*>(adapter));
                    Check(model != nullptr);
                    PUNKNOWN inner = model->GetNonDelegatingUnknown();
                    inner->AddRef();
                    if (NT_SUCCESS(model->Init(nullptr, fdo, lower, pdo))) {
                        // Every node the units made is in the model, each with its sources.
                        ULONG nodes = 0;
                        for (CUnit* unit : model->units_)
                            nodes += unit->NodeCount();
                        Check(nodes == model->GetNodeCount());
                    }
                    inner->Release();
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
