// A simulated machine with the driver loaded, for tests of the driver's own start path: a
// scratch machine root (registry, \SystemRoot), the machine, and helpers to reach the started
// device's adapter, its endpoints and its filters (through the device-interface gateway, as a
// user-mode client does).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/adapter/driver_entry.h"
#include "driver/adapter/testing/usb_stream_double.h"
#include "driver/adapter/usb_adapter.h"
#include "driver/device/stream_engine.h"
#include "platform/common/machine_root.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pool.h"
#include "platform/ks/ks_request.h"
#include "platform/registry/registry_store.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/machine.h"

namespace mtest {

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("tolvan-start-test-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        plat::SetMachineRoot(root_.string());
        plat::SetRegistryStore(nullptr);
        std::filesystem::create_directories(plat::SystemRootHostPath());
        pool_ = plat::TakePoolSnapshot();
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        // After the driver's own table: these tests isolate the device model.
        if (UseEndpointClassDoubles())
            InstallEndpointClassDoubles();
    }
    void TearDown() override {
        machine_.reset();
        InstallEndpointClassDoubles(false);
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetDeviceInterfaceStates();
        plat::SetRegistryStore(nullptr);
        std::filesystem::remove_all(root_);
        plat::ResetKernel();
    }

    // False: the device starts on the driver's own USB streams and wave miniports.
    virtual bool UseEndpointClassDoubles() const { return false; }

    // The started device's adapter (null when the device did not start).
    IAudioHal* Adapter() {
        PDEVICE_OBJECT fdo = machine_->Fdo();
        AdapterExtension* extension = fdo ? GetAdapterExtension(fdo) : nullptr;
        return extension ? extension->adapter : nullptr;
    }
    std::vector<std::u16string> EndpointNames() {
        std::vector<std::u16string> names;
        IAudioHal* hal = Adapter();
        for (ULONG i = 0; hal && i < hal->GetEndpointCount(); ++i) {
            IStreamEngine* endpoint = nullptr;
            WCHAR name[kEndpointNameBuffer] = {};
            if (NT_SUCCESS(hal->GetEndpoint(i, &endpoint)) && NT_SUCCESS(endpoint->GetName(name)))
                names.emplace_back(name);
        }
        return names;
    }
    // The reference strings of the enabled interfaces of a class.
    std::vector<std::u16string> References(const GUID& interfaceClass) {
        std::vector<std::u16string> references;
        for (const std::u16string& link : machine_->Interfaces(interfaceClass)) {
            const size_t slash = link.rfind(u'\\');
            references.push_back(slash == std::u16string::npos ? u"" : link.substr(slash + 1));
        }
        return references;
    }

    // Opens the topology filter as a user-mode client does.
    uint64_t OpenTopology() {
        const std::u16string link = machine_->FindInterface(KSCATEGORY_TOPOLOGY, u"GlobalTopo");
        EXPECT_FALSE(link.empty());
        uint64_t handle = 0;
        EXPECT_EQ(machine_->ClientGateway().CreateFile(link, &handle), STATUS_SUCCESS);
        return handle;
    }
    // A node property request (a per-channel one carries the channel after the node).
    NTSTATUS NodeProperty(uint64_t filter, const GUID& set, ULONG id, ULONG flags, ULONG node,
                          LONG channel, void* value, ULONG size, ULONG* returned = nullptr) {
        KSNODEPROPERTY_AUDIO_CHANNEL request{};
        request.NodeProperty.Property.Set = set;
        request.NodeProperty.Property.Id = id;
        request.NodeProperty.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
        request.NodeProperty.NodeId = node;
        request.Channel = channel;
        ULONG bytes = 0;
        const NTSTATUS status = machine_->ClientGateway().DeviceIoControl(
            filter, IOCTL_KS_PROPERTY, &request, sizeof(request), value, size, &bytes);
        if (returned)
            *returned = bytes;
        return status;
    }
    // A filter property request with a pin number as its instance.
    NTSTATUS PinProperty(uint64_t filter, const GUID& set, ULONG id, ULONG flags, ULONG pin,
                         void* value, ULONG size, ULONG* returned = nullptr) {
        KSP_PIN request{};
        request.Property.Set = set;
        request.Property.Id = id;
        request.Property.Flags = flags;
        request.PinId = pin;
        ULONG bytes = 0;
        const NTSTATUS status = machine_->ClientGateway().DeviceIoControl(
            filter, IOCTL_KS_PROPERTY, &request, sizeof(request), value, size, &bytes);
        if (returned)
            *returned = bytes;
        return status;
    }

    std::filesystem::path root_;
    std::unique_ptr<sim::Machine> machine_;
    plat::PoolSnapshot pool_;
};

}  // namespace mtest
