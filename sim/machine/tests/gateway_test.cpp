// The gateway's CloseAll against a device of a test driver whose requests the test holds: what
// it waits for and what it lets in while it runs.
#include "sim/machine/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/kernel/device_interface.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/rtl_string.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/wait_guard.h"

namespace {

// The test driver's device: counts the files it hears of, and holds a file's cleanup on an
// event once told to, saying when it is held.
struct HeldDevice {
    std::atomic<int> creates{0};
    std::atomic<bool> holdCleanup{false};
    std::atomic<bool> cleanupHeld{false};
    KEVENT release;
};

HeldDevice* g_device = nullptr;

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP Irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    if (major == IRP_MJ_CREATE)
        g_device->creates++;
    if (major == IRP_MJ_CLEANUP && g_device->holdCleanup) {
        g_device->cleanupHeld = true;
        KeWaitForSingleObject(&g_device->release, Executive, KernelMode, FALSE, nullptr);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

using plat_test::Eventually;

class GatewayTest : public ktest::KernelTest {
protected:
    void SetUp() override {
        std::shared_ptr<plat::CRegistryStore> store;
        ASSERT_EQ(plat::CRegistryStore::Open(root_.Host("registry.db"), &store),
                  plat::RegResult::Ok);
        plat::SetRegistryStore(store);
        KeInitializeEvent(&device_.release, NotificationEvent, FALSE);
        g_device = &device_;
        ASSERT_EQ(plat::CreateDriverObject(u"\\Driver\\GatewayTest", &driver_), STATUS_SUCCESS);
        for (auto& routine : driver_->MajorFunction)
            routine = Dispatch;
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_),
                  STATUS_SUCCESS);
        pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
        plat::DeviceNodeInfo info;
        info.instancePath = u"USB\\VID_2E7A&PID_0D40&MI_00\\6&1a2b&0&0000";
        info.hardwareIds = {u"USB\\VID_2E7A&PID_0D40&MI_00"};
        info.service = u"GatewayTest";
        ASSERT_EQ(plat::SetDeviceNode(pdo_, info), STATUS_SUCCESS);
        const GUID testClass = {
            0x6E0B7C2A, 0x3F41, 0x4D8E, {0x9A, 0x55, 0x21, 0xC7, 0x0B, 0x6D, 0x84, 0x3E}};
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, u"Held");
        ASSERT_EQ(IoRegisterDeviceInterface(pdo_, &testClass, &reference, &link_), STATUS_SUCCESS);
        ASSERT_EQ(IoSetDeviceInterfaceState(&link_, TRUE), STATUS_SUCCESS);
        gateway_ = std::make_unique<sim::Gateway>();
    }
    void TearDown() override {
        gateway_.reset();
        if (link_.Buffer != nullptr) {
            IoSetDeviceInterfaceState(&link_, FALSE);
            RtlFreeUnicodeString(&link_);
        }
        if (pdo_ != nullptr)
            IoDeleteDevice(pdo_);
        if (driver_ != nullptr)
            plat::DeleteDriverObject(driver_);
        g_device = nullptr;
        plat::ResetDeviceInterfaceStates();
        plat::SetRegistryStore(nullptr);
        KernelTest::TearDown();
    }
    std::u16string Link() const { return std::u16string(link_.Buffer, link_.Length / 2); }

    ptest::ScratchFolder root_{"gateway-test"};
    HeldDevice device_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    UNICODE_STRING link_{};
    std::unique_ptr<sim::Gateway> gateway_;
};

// While CloseAll closes the files it found (one of them held inside the driver), an open that
// comes is refused without reaching the driver: CloseAll waits only for what began before it,
// and no file opened meanwhile outlives it on a device that is going away.
TEST_F(GatewayTest, AnOpenAskedForWhileCloseAllRunsIsRefused) {
    uint64_t first = 0;
    ASSERT_EQ(gateway_->CreateFile(Link(), &first), STATUS_SUCCESS);
    device_.holdCleanup = true;
    std::atomic<bool> closedAll{false};
    std::thread closer([&] {
        gateway_->CloseAll();
        closedAll = true;
    });
    ASSERT_TRUE(Eventually([&] { return device_.cleanupHeld.load(); }));
    device_.holdCleanup = false;
    uint64_t late = 0;
    EXPECT_EQ(gateway_->CreateFile(Link(), &late), STATUS_DELETE_PENDING);
    EXPECT_EQ(late, 0u);
    EXPECT_EQ(device_.creates.load(), 1) << "the late open reached the driver";
    KeSetEvent(&device_.release, IO_NO_INCREMENT, FALSE);
    closer.join();
    EXPECT_TRUE(closedAll.load());
    EXPECT_EQ(gateway_->OpenHandles(), 0u);
    // Once CloseAll has ended, opens are taken again.
    uint64_t after = 0;
    EXPECT_EQ(gateway_->CreateFile(Link(), &after), STATUS_SUCCESS);
    EXPECT_EQ(gateway_->CloseHandle(after), STATUS_SUCCESS);
}

}  // namespace
