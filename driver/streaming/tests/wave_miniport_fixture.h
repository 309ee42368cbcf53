// A machine for the wave miniport tests: a scratch machine root (registry), a device with its
// device node and functional device object, a device model holding the endpoints a test makes,
// and a port for the miniport to be initialised with.
//
// CTestDoubleDeviceModel stands in for the USB audio function (the headset start is not part of
// these tests): a device-level object whose topology is the endpoints the test gives it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "contract/device_feature_info.h"
#include "driver/device/audio_hal.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/testing/stream_test_support.h"
#include "driver/streaming/usb_stream.h"
#include "platform/kernel/pool.h"
#include "platform/testing/scratch_root.h"

namespace wtest {

inline constexpr ULONG kTestTag = 0x74736554;  // "Test"
// Element ids of the terminals every test endpoint gets.
inline constexpr ULONG kStreamingTerminal = 11;
inline constexpr ULONG kPhysicalTerminal = 12;

using stest::CTestDoublePortWaveCyclic;
using stest::PcmFormat;
// A compressed stream carried as two 16-bit channels at 48 kHz.
WAVEFORMATEXTENSIBLE Ac3();

class CTestDoubleDeviceModel : public CAudioHal {
public:
    explicit CTestDoubleDeviceModel(std::vector<IStreamEngine*> endpoints)
        : CAudioHal(nullptr), endpoints_(std::move(endpoints)) {
        KeInitializeMutex(&deviceLock_, 0);
    }
    // The adapter keeps it in its device extension; the double keeps its own.
    PKMUTEX GetDeviceLock() override { return &deviceLock_; }
    NTSTATUS CreateTopology() override;
    // The feature record every endpoint reports (none until set).
    void SetFeatureInfo(const DeviceFeatureInfo& Info) { m_FeatureInfo = Info; }
    // What GetDeviceInfo answers besides the record (a device powered down cannot be asked).
    void SetDeviceInfoStatus(NTSTATUS Status) { infoStatus_ = Status; }
    NTSTATUS GetDeviceInfo(ULONG EndpointIndex, DeviceFeatureInfo* Info) override {
        const NTSTATUS status = CAudioHal::GetDeviceInfo(EndpointIndex, Info);
        return NT_SUCCESS(status) ? infoStatus_ : status;
    }

private:
    std::vector<IStreamEngine*> endpoints_;
    NTSTATUS infoStatus_ = STATUS_SUCCESS;
    KMUTEX deviceLock_;
};

// Creates the wave miniport of endpoint `index` and initialises it on the device model and port;
// *unknown holds the creation reference, *miniport the object. The status of the first failure.
NTSTATUS CreateWaveMiniport(IAudioHal* model, PPORTWAVECYCLIC port, ULONG index, PUNKNOWN* unknown,
                            CKernelLibWaveCyclic** miniport);

class WaveMiniportTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An endpoint (a USB stream without a USB side, or `made` with one reference the fixture
    // takes over) with its formats on alternate setting 1, a streaming terminal and a physical
    // terminal of `kind`.
    IStreamEngine* AddEndpoint(bool capture, const std::vector<WAVEFORMATEXTENSIBLE>& formats,
                               ULONG kind, const char16_t* name = u"Headphones",
                               CUSBStream* made = nullptr);
    // The device model with the endpoints added so far.
    void BuildModel();
    // A miniport for endpoint `index`, initialised; its Init status.
    NTSTATUS MakeMiniport(ULONG index);
    void StoreSetting(const char16_t* name, ULONG instance, const void* data, ULONG size);

    ptest::ScratchMachineRoot machineRoot_{"wave-test"};
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    std::vector<CUSBStream*> endpoints_;
    CTestDoubleDeviceModel* model_ = nullptr;
    CTestDoublePortWaveCyclic* port_ = nullptr;
    PUNKNOWN miniportUnknown_ = nullptr;
    CKernelLibWaveCyclic* miniport_ = nullptr;
    plat::PoolSnapshot pool_;
};

}  // namespace wtest
