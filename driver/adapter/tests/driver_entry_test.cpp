// The driver's entry frame on the simulated machine, with a test double of the adapter (the
// device model is not part of these tests): DriverEntry, AddDevice and its two interfaces, the
// request hooks in front of the port-class driver, surprise removal and removal.
#include <gtest/gtest.h>

#include "driver/adapter/driver_entry.h"
#include "driver/adapter/testing/asio_private_double.h"
#include "driver/device/stream_engine.h"
#include "platform/kernel/os_version.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/topology_miniport_double.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/machine.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

struct Seen {
    int wakes = 0;
    int stops = 0;
    int unregisters = 0;
    int asioOpens = 0;
    int asioCloses = 0;
    int alive = 0;
    bool asioCapable = true;
    NTSTATUS openStatus = STATUS_SUCCESS;
    NTSTATUS unregisterStatus = STATUS_SUCCESS;
    PFILE_OBJECT lastAsioFile = nullptr;
};
Seen g_seen;

// Test double of an endpoint: counts its unregistrations.
class CTestEndpoint : public IStreamEngine, public CUnknown {
public:
    CTestEndpoint() : CUnknown(nullptr) { g_seen.alive++; }
    ~CTestEndpoint() override { g_seen.alive--; }
    DECLARE_STD_UNKNOWN()
    ULONG IsCapture() override { return 0; }
    ULONG GetEndpointKind() override { return 2; }
    NTSTATUS SetName(PCWSTR) override { return STATUS_SUCCESS; }
    NTSTATUS GetName(PWSTR) override { return STATUS_SUCCESS; }
    ULONG GetFormatCount() override { return 0; }
    NTSTATUS GetFormat(ULONG, PVOID) override { return STATUS_UNSUCCESSFUL; }
    ULONG GetElementCount() override { return 0; }
    NTSTATUS GetElement(ULONG, ITopologyElement**) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS SetWaveMiniportFactory(PWAVE_MINIPORT_FACTORY, const GUID*) override {
        return STATUS_SUCCESS;
    }
    NTSTATUS SetTopologyPort(PUNKNOWN, PUNKNOWN) override { return STATUS_SUCCESS; }
    NTSTATUS RegisterSubdevice(PDEVICE_OBJECT, PIRP, PUNKNOWN) override { return STATUS_SUCCESS; }
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT) override {
        g_seen.unregisters++;
        return g_seen.unregisterStatus;
    }
    NTSTATUS FindFormat(PWAVEFORMATEX) override { return STATUS_NO_MATCH; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS UnregisterCallback(PVOID) override { return STATUS_SUCCESS; }
    NTSTATUS PowerChangeNotify(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessBuffer(PVOID, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS Init(ULONG) override { return STATUS_SUCCESS; }
};
NTSTATUS CTestEndpoint::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

// Test double of the adapter: two endpoints, wake and interrupt-thread counters, IAsioPrivate.
class CTestAdapter : public IAudioHal, public CAsioPrivateDouble, public CUnknown {
public:
    CTestAdapter() : CUnknown(nullptr) {
        g_seen.alive++;
        for (auto*& endpoint : m_Endpoints) {
            endpoint = new (NonPagedPool, kTag) CTestEndpoint();
            endpoint->AddRef();
        }
    }
    ~CTestAdapter() override {
        for (auto* endpoint : m_Endpoints)
            endpoint->Release();
        g_seen.alive--;
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetDeviceInfo(ULONG, DeviceFeatureInfo* info) override {
        *info = {};
        info->flags = g_seen.asioCapable ? kDeviceFeatureAsio : 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetComponentId(PKSCOMPONENTID) override { return STATUS_INVALID_DEVICE_REQUEST; }
    ULONG GetEndpointCount() override { return 2; }
    NTSTATUS GetEndpoint(ULONG index, IStreamEngine** endpoint) override {
        *endpoint = nullptr;
        if (index >= 2)
            return STATUS_INVALID_PARAMETER;
        *endpoint = m_Endpoints[index];
        return STATUS_SUCCESS;
    }
    ULONG GetNodeCount() override { return 0; }
    NTSTATUS GetNode(ULONG, ITopologyElement**) override { return STATUS_UNSUCCESSFUL; }
    PDEVICE_OBJECT GetDeviceObject() override { return nullptr; }
    NTSTATUS Init(PVOID, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override {
        return STATUS_SUCCESS;
    }
    NTSTATUS StartInterruptThread() override { return STATUS_SUCCESS; }
    NTSTATUS StopInterruptThread() override {
        g_seen.stops++;
        return STATUS_SUCCESS;
    }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS UnregisterCallback(PVOID) override { return STATUS_SUCCESS; }
    NTSTATUS WakeDevice() override {
        g_seen.wakes++;
        return STATUS_SUCCESS;
    }
    NTSTATUS CreateTopology() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetDeviceInfoEx(ULONG, ULONG, DeviceFeatureInfo*) override {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS Open(PFILE_OBJECT file) override {
        g_seen.asioOpens++;
        g_seen.lastAsioFile = file;
        return g_seen.openStatus;
    }
    NTSTATUS Reserved(PFILE_OBJECT) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS Close(PFILE_OBJECT) override {
        g_seen.asioCloses++;
        return STATUS_SUCCESS;
    }
    CTestEndpoint* m_Endpoints[2];
};
NTSTATUS CTestAdapter::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_IAudioHal)) {
        *out = static_cast<IAudioHal*>(this);
    } else if (out && IsEqualGUID(id, IID_IAsioPrivate)) {
        *out = static_cast<IAsioPrivate*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(id, out);
    }
    AddRef();
    return STATUS_SUCCESS;
}

// The topology miniport is the shared double over this descriptor, so the device has a filter
// to send requests to.
PCFILTER_DESCRIPTOR g_topology;
const GUID kTopologyCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};

}  // namespace

// Test double of the adapter start-up (this test program's own; the driver's start-up is
// replaced by it at link time): the adapter double, a topology subdevice, and the private
// interfaces enabled as the start-up enables them.
NTSTATUS StartAdapterDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
    AdapterExtension* extension = GetAdapterExtension(device);
    auto* miniport = new (NonPagedPool, kTag) plat::CTopologyMiniportDouble(&g_topology);
    miniport->AddRef();
    NTSTATUS status = plat::RegisterMiniportDouble(
        device, irp, CLSID_PortTopology, static_cast<IMiniportTopology*>(miniport), u"GlobalTopo");
    if (!NT_SUCCESS(status))
        return status;
    if (g_seen.asioCapable &&
        NT_SUCCESS(IoSetDeviceInterfaceState(&extension->asioInterfaceLink, TRUE)))
        extension->asioInterfaceEnabled = TRUE;
    status = IoSetDeviceInterfaceState(&extension->enumInterfaceLink, TRUE);
    if (!NT_SUCCESS(status))
        return status;
    extension->enumInterfaceEnabled = TRUE;
    if (extension->adapter == nullptr) {
        auto* adapter = new (NonPagedPool, kTag) CTestAdapter();
        adapter->AddRef();
        extension->adapter = adapter;
    }
    return STATUS_SUCCESS;
}

namespace {

class DriverEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = {};
        g_topology = {0,       nullptr, sizeof(PCPIN_DESCRIPTOR),
                      0,       nullptr, sizeof(PCNODE_DESCRIPTOR),
                      0,       nullptr, 0,
                      nullptr, 2,       kTopologyCategories};
        plat::SetRegistryStore(nullptr);
        pool_ = plat::TakePoolSnapshot();
        machine_ = std::make_unique<sim::Machine>();
    }
    void TearDown() override {
        machine_.reset();
        plat::SetOsVersion(NTDDI_WIN7, 7601);
        EXPECT_EQ(g_seen.alive, 0);
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetDeviceInterfaceStates();
        plat::SetRegistryStore(nullptr);
        plat::ResetKernel();
    }

    void Start() {
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    }
    // The device's interfaces of a class, enabled or not.
    std::vector<std::u16string> Registered(const GUID& interfaceClass) {
        std::vector<std::u16string> links;
        PWSTR list = nullptr;
        if (NT_SUCCESS(IoGetDeviceInterfaces(&interfaceClass, machine_->Pdo(),
                                             DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list))) {
            for (PWSTR entry = list; *entry; entry += std::char_traits<char16_t>::length(entry) + 1)
                links.emplace_back(entry);
            ExFreePool(list);
        }
        return links;
    }
    std::u16string AsioLink() {
        return machine_->FindInterface(GUID_AsioPrivateInterface, kAsioReferenceString);
    }

    ptest::ScratchMachineRoot machineRoot_{"entry-test"};
    plat::PoolSnapshot pool_;
    std::unique_ptr<sim::Machine> machine_;
};

TEST_F(DriverEntryTest, AddsTheDeviceWithBothInterfacesStartsAndGoesAway) {
    Start();
    EXPECT_EQ(Registered(GUID_AsioPrivateInterface).size(), 1u);
    EXPECT_EQ(Registered(GUID_EnumPrivateInterface).size(), 1u);
    EXPECT_FALSE(AsioLink().empty());
    EXPECT_FALSE(machine_->FindInterface(GUID_EnumPrivateInterface, kEnumReferenceString).empty());
    AdapterExtension* extension = GetAdapterExtension(machine_->Fdo());
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->physicalDeviceObject, machine_->Pdo());
    EXPECT_EQ(extension->lowerDeviceObject, machine_->Pdo());
    EXPECT_EQ(extension->functionalDeviceObject, machine_->Fdo());
    EXPECT_NE(extension->adapter, nullptr);

    // Surprise removal then removal: the subdevices are unregistered both times, each interface
    // is disabled once, the adapter and the lower device are let go.
    EXPECT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.stops, 2);
    EXPECT_EQ(g_seen.unregisters, 4);
    EXPECT_TRUE(machine_->Interfaces(GUID_AsioPrivateInterface).empty());
    EXPECT_TRUE(machine_->Interfaces(GUID_EnumPrivateInterface).empty());
    EXPECT_EQ(g_seen.alive, 0);
}

TEST_F(DriverEntryTest, RemovalDisablesTheInterfacesBeforeThePortClassDriverSeesIt) {
    Start();
    plat::ScopedDebugCapture capture;
    g_seen.unregisterStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(machine_->RemoveDevice(), STATUS_SUCCESS);
    // The first failing unregistration ends the walk and is reported; the removal goes on.
    EXPECT_EQ(g_seen.unregisters, 1);
    EXPECT_NE(capture.Text().find("Remove Miniport Failed StreamEngine ulIdx = 0\n"),
              std::string::npos);
    EXPECT_TRUE(machine_->Interfaces(GUID_AsioPrivateInterface).empty());
    EXPECT_TRUE(machine_->Interfaces(KSCATEGORY_TOPOLOGY).empty());
    EXPECT_EQ(g_seen.alive, 0);
    // The registrations stay for the next start.
    EXPECT_EQ(Registered(GUID_AsioPrivateInterface).size(), 1u);
}

TEST_F(DriverEntryTest, WithoutAnAsioCapableEndpointTheAsioInterfaceStaysDisabled) {
    g_seen.asioCapable = false;
    Start();
    EXPECT_TRUE(AsioLink().empty());
    EXPECT_EQ(Registered(GUID_AsioPrivateInterface).size(), 1u);
    EXPECT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

TEST_F(DriverEntryTest, AnOldSystemRefusesTheDriver) {
    plat::SetOsVersion(NTDDI_WIN2K, 2195);
    EXPECT_EQ(machine_->LoadDriver(DriverEntry), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine_->Driver(), nullptr);
    plat::SetOsVersion(NTDDI_WINXP, 2600);
    EXPECT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Driver()->MajorFunction[IRP_MJ_PNP], DispatchPnp);
    EXPECT_EQ(machine_->Driver()->MajorFunction[IRP_MJ_CREATE], DispatchCreate);
    EXPECT_EQ(machine_->Driver()->MajorFunction[IRP_MJ_POWER], PcDispatchIrp);
}

TEST_F(DriverEntryTest, AsioClientsReachTheAdapterWhateverTheCaseOfTheFileName) {
    Start();
    const std::u16string link = AsioLink();
    ASSERT_FALSE(link.empty());
    // Opening by the link gives the file name "\" + reference string; an equal name in lower
    // case must match too.
    PFILE_OBJECT file = nullptr;
    UNICODE_STRING lower;
    RtlInitUnicodeString(&lower, u"\\qzasioprivateinterface");
    PFILE_OBJECT topology = nullptr;
    ASSERT_EQ(machine_->OpenFilter(machine_->FindInterface(KSCATEGORY_TOPOLOGY, u"GlobalTopo"),
                                   &topology),
              STATUS_SUCCESS);
    ASSERT_EQ(plat::OpenDeviceFile(link.c_str(), GENERIC_READ, &file), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.asioOpens, 1);
    EXPECT_EQ(g_seen.lastAsioFile, file);
    plat::CloseDeviceFile(file);
    EXPECT_EQ(g_seen.asioCloses, 1);
    // A name in lower case reaches the adapter too (a related open on the device carries it).
    ASSERT_EQ(plat::OpenRelatedDeviceFile(topology, &lower, GENERIC_READ, &file), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.asioOpens, 2);
    plat::CloseDeviceFile(file);
    // A refused open fails the create with STATUS_UNSUCCESSFUL.
    g_seen.openStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(plat::OpenDeviceFile(link.c_str(), GENERIC_READ, &file), STATUS_UNSUCCESSFUL);
    machine_->Close(topology);
    EXPECT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// A file still open when the device's removal begins (a client's, which the machine does not
// hold) is closed later: its close still reaches the port-class driver, which lets the file's
// filter go, instead of being refused with the file's context left behind.
TEST_F(DriverEntryTest, AFileClosedAfterTheRemovalStillLetsItsContextGo) {
    Start();
    PFILE_OBJECT topology = nullptr;
    ASSERT_EQ(
        plat::OpenDeviceFile(machine_->FindInterface(KSCATEGORY_TOPOLOGY, u"GlobalTopo").c_str(),
                             GENERIC_READ, &topology),
        STATUS_SUCCESS);
    ASSERT_NE(topology->FsContext, nullptr);
    EXPECT_EQ(machine_->RemoveDevice(), STATUS_SUCCESS);
    EXPECT_EQ(plat::CloseDeviceFile(topology), STATUS_SUCCESS);
}

TEST_F(DriverEntryTest, RequestsWakeTheDeviceFirstButAStartNever) {
    Start();
    EXPECT_EQ(g_seen.wakes, 0);  // the start itself does not wake
    // A create through the enumeration interface goes on to the port-class driver (which has no
    // subdevice of that name) after the wake.
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(plat::OpenDeviceFile(
                  machine_->FindInterface(GUID_EnumPrivateInterface, kEnumReferenceString).c_str(),
                  GENERIC_READ, &file),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(g_seen.wakes, 1);
    // A device-control request to the topology filter wakes the device first.
    PFILE_OBJECT topology = nullptr;
    ASSERT_EQ(machine_->OpenFilter(machine_->FindInterface(KSCATEGORY_TOPOLOGY, u"GlobalTopo"),
                                   &topology),
              STATUS_SUCCESS);
    const int before = g_seen.wakes;
    ULONG pins = 99;
    EXPECT_EQ(plat::KsGetValue(topology,
                               plat::KsPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES,
                                                       KSPROPERTY_TYPE_GET),
                               &pins),
              STATUS_SUCCESS);
    EXPECT_EQ(pins, 0u);
    EXPECT_EQ(g_seen.wakes, before + 1);
    machine_->Close(topology);
    // Stop and start again with the adapter in place: the stop wakes, the start does not.
    const int beforeRestart = g_seen.wakes;
    EXPECT_EQ(machine_->StopAndStart(), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.wakes, beforeRestart + 2);  // query stop and stop
    EXPECT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

}  // namespace
