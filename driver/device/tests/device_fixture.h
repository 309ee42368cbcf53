// A machine for the driver's device tests: a temporary machine root (registry and \SystemRoot),
// a driver object, and a physical device object with its device node under a functional device
// object, as the driver sees its device after it was added.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "driver/device/testing/headset_device_node.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/file.h"
#include "platform/kernel/io.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/pool.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/scratch_root.h"

namespace dtest {

inline constexpr char16_t kDriverKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000";

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::SetRegistryStore(nullptr);
        std::filesystem::create_directories(plat::SystemRootHostPath());
        pool_ = plat::TakePoolSnapshot();
        ASSERT_EQ(plat::CreateDriverObject(u"\\Driver\\TOLVANMZ4", &driver_), STATUS_SUCCESS);
        AddDevice();
    }
    void TearDown() override {
        RemoveDevice();
        plat::DeleteDriverObject(driver_);
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetDeviceInterfaceStates();
        plat::SetRegistryStore(nullptr);
        plat::ResetKernel();
    }

    // The device as it is after AddDevice: a functional device object on the physical one.
    void AddDevice() {
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_),
                  STATUS_SUCCESS);
        ASSERT_EQ(SetHeadsetDeviceNode(pdo_), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_, 64, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo_),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo_, pdo_), pdo_);
    }
    void RemoveDevice() {
        if (fdo_ == nullptr)
            return;
        IoDetachDevice(pdo_);
        IoDeleteDevice(fdo_);
        IoDeleteDevice(pdo_);
        fdo_ = pdo_ = nullptr;
    }
    // A restart of the machine: the device goes, the registry is opened anew, the device returns.
    void Restart() {
        RemoveDevice();
        plat::ResetDeviceInterfaceStates();
        plat::SetRegistryStore(nullptr);
        AddDevice();
    }

    void WriteSystemFile(const std::string& name, const std::string& bytes) {
        std::ofstream(std::filesystem::path(plat::SystemRootHostPath()) / name, std::ios::binary)
            << bytes;
    }

    // Every value below the driver key, as "subkey\name" -> type and bytes.
    std::map<std::u16string, std::pair<ULONG, std::vector<uint8_t>>> DriverKeyValues() {
        std::map<std::u16string, std::pair<ULONG, std::vector<uint8_t>>> values;
        auto store = plat::GetRegistryStore();
        plat::RegKeyId key;
        if (store->OpenKey(plat::CRegistryStore::HiveRoot(plat::RegHive::Machine), kDriverKey,
                           &key) == plat::RegResult::Ok) {
            Collect(*store, key, u"", &values);
        }
        return values;
    }

    ptest::ScratchMachineRoot machineRoot_{"device-test"};
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    plat::PoolSnapshot pool_;

private:
    static void Collect(plat::CRegistryStore& store, plat::RegKeyId key,
                        const std::u16string& prefix,
                        std::map<std::u16string, std::pair<ULONG, std::vector<uint8_t>>>* values) {
        plat::RegValue value;
        for (ULONG i = 0; store.EnumValue(key, i, &value) == plat::RegResult::Ok; ++i) {
            (*values)[prefix + value.name] = {value.type, value.data};
        }
        plat::RegKeyInfo info;
        for (ULONG i = 0; store.EnumKey(key, i, &info) == plat::RegResult::Ok; ++i) {
            plat::RegKeyId child;
            if (store.OpenKey(key, info.name, &child) == plat::RegResult::Ok) {
                Collect(store, child, prefix + info.name + u"\\", values);
            }
        }
    }
};

}  // namespace dtest
