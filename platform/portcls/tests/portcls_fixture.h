// A machine for port-class tests: a temporary machine root, a bus driver double that owns a
// physical device object, an adapter driver on top of it whose start routine registers a topology
// and a wave-cyclic subdevice with test-double miniports, and helpers to open filters and pins.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/ks/ks_request.h"
#include "platform/portcls/dma_channel.h"
#include "platform/portcls/pin_client.h"
#include "platform/portcls/portcls.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/topology_miniport_double.h"

namespace pctest {

inline constexpr ULONG kTestTag = 0x74736554;  // "Test"
inline constexpr char16_t kInstancePath[] = u"USB\\VID_3C77&PID_0240&MI_00\\6&1a2b&0&0000";

// What the test doubles saw.
struct Calls {
    int volumeGets = 0;
    int volumeSets = 0;
    LONG volume = 0;
    LONG lastChannel = -1;
    int muxSets = 0;
    int privateCalls = 0;
    bool privateRunsOutOfMemory = false;  // the private handler throws std::bad_alloc
    int eventAdds = 0;
    int eventRemoves = 0;
    int powerChanges = 0;
    DEVICE_POWER_STATE lastPower = PowerDeviceUnspecified;
    int miniportPowerNotifies = 0;
    int streamStates = 0;
    KSSTATE streamState = KSSTATE_STOP;
    int miniportsAlive = 0;
    int streamsAlive = 0;
    int adaptersAlive = 0;
    int intersections = 0;
};
inline Calls g_calls;

// {5A4F2F1E-1111-4B1B-9C66-4D2E1A0C7701}: a private property set of the test double.
inline constexpr GUID kPrivateSet = {
    0x5A4F2F1E, 0x1111, 0x4B1B, {0x9C, 0x66, 0x4D, 0x2E, 0x1A, 0x0C, 0x77, 0x01}};

NTSTATUS VolumeHandler(PPCPROPERTY_REQUEST request);
NTSTATUS MuxHandler(PPCPROPERTY_REQUEST request);
NTSTATUS PrivateHandler(PPCPROPERTY_REQUEST request);
NTSTATUS ControlChangeHandler(PPCEVENT_REQUEST request);

// The topology miniport is the shared double (platform/testing) over TopologyFilter: two
// bridge pins, a volume node (volume property with a control-change event) and a mux node.

// The test double's DMA channel: the port's copies into and out of the buffer take the stream's
// lock, as a stream that reads its buffer on another thread makes them.
class CTestDmaChannel : public plat::CDmaChannel {
public:
    CTestDmaChannel(KSPIN_LOCK* StreamLock, ULONG MaximumLength)
        : plat::CDmaChannel(nullptr, MaximumLength), m_StreamLock(StreamLock) {}
    void CopyTo(PVOID destination, PVOID source, ULONG count) override {
        KIRQL irql;
        KeAcquireSpinLock(m_StreamLock, &irql);
        plat::CDmaChannel::CopyTo(destination, source, count);
        KeReleaseSpinLock(m_StreamLock, irql);
    }
    void CopyFrom(PVOID destination, PVOID source, ULONG count) override {
        KIRQL irql;
        KeAcquireSpinLock(m_StreamLock, &irql);
        plat::CDmaChannel::CopyFrom(destination, source, count);
        KeReleaseSpinLock(m_StreamLock, irql);
    }

private:
    KSPIN_LOCK* m_StreamLock;
};

// Test double of a wave-cyclic stream: a software DMA buffer whose position the test moves. The
// position, the silence the port asks for and the port's copies are under the stream's lock, so
// a test may play the buffer on a thread of its own under that lock.
class CTestStream : public IMiniportWaveCyclicStream, public CUnknown {
public:
    CTestStream() : CUnknown(nullptr) {
        KeInitializeSpinLock(&m_Lock);
        g_calls.streamsAlive++;
    }
    ~CTestStream() override {
        if (m_Dma)
            m_Dma->Release();
        g_calls.streamsAlive--;
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    ULONG SetNotificationFreq(ULONG interval, PULONG) override { return interval; }
    NTSTATUS SetState(KSSTATE state) override {
        g_calls.streamStates++;
        g_calls.streamState = state;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetPosition(PULONG position) override {
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        *position = m_Position;
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_SUCCESS;
    }
    NTSTATUS NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    void Silence(PVOID buffer, ULONG count) override {
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        std::memset(buffer, 0, count);
        KeReleaseSpinLock(&m_Lock, irql);
    }
    KSPIN_LOCK m_Lock;
    PDMACHANNEL m_Dma = nullptr;
    ULONG m_Position = 0;
};
inline CTestStream* g_lastStream = nullptr;

// Test double of a wave-cyclic miniport: a render pin 0 (PCM 1-2 channels, 16 bits, 8-48 kHz),
// a bridge pin 1 and a capture pin 2 (the same formats).
class CTestWaveMiniport : public IMiniportWaveCyclic, public IPowerNotify, public CUnknown {
public:
    CTestWaveMiniport() : CUnknown(nullptr) { g_calls.miniportsAlive++; }
    ~CTestWaveMiniport() override {
        if (m_Group)
            m_Group->Release();
        if (m_Port)
            m_Port->Release();
        g_calls.miniportsAlive--;
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                   PULONG) override {
        g_calls.intersections++;
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) override {
        m_Port = port;
        m_Port->AddRef();
        return PcNewServiceGroup(&m_Group, nullptr);
    }
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN, POOL_TYPE, ULONG pin,
                       BOOLEAN capture, PKSDATAFORMAT format, PDMACHANNEL* dma,
                       PSERVICEGROUP* group) override {
        auto* s = new (NonPagedPool, kTestTag) CTestStream();
        s->AddRef();
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        if (auto* channel = new (NonPagedPool, kTestTag) CTestDmaChannel(&s->m_Lock, 4096)) {
            channel->NonDelegatingAddRef();
            s->m_Dma = channel;
            status = s->m_Dma->AllocateBuffer(1024, nullptr);
        }
        if (!NT_SUCCESS(status)) {
            s->Release();
            return status;
        }
        g_lastStream = s;
        *stream = s;
        s->m_Dma->AddRef();
        *dma = s->m_Dma;
        m_Group->AddRef();
        *group = m_Group;
        return STATUS_SUCCESS;
    }
    void PowerChangeNotify(POWER_STATE) override { g_calls.miniportPowerNotifies++; }
    PPORTWAVECYCLIC m_Port = nullptr;
    PSERVICEGROUP m_Group = nullptr;
};

// Test double of an adapter: power management.
class CTestAdapter : public IAdapterPowerManagement, public CUnknown {
public:
    CTestAdapter() : CUnknown(nullptr) { g_calls.adaptersAlive++; }
    ~CTestAdapter() override { g_calls.adaptersAlive--; }
    DECLARE_STD_UNKNOWN()
    void PowerChangeState(POWER_STATE state) override {
        g_calls.powerChanges++;
        g_calls.lastPower = state.DeviceState;
    }
    NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
};

// The ports the start routine made, for the tests to reach.
inline PPORT g_topologyPort = nullptr;
inline PPORT g_wavePort = nullptr;

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);

class PortClassTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds the adapter device on the physical device object and starts it.
    void AddAndStart();
    void Remove();
    // The symbolic link of the interface of `category` whose reference string is `name`.
    std::u16string Link(const GUID& category, const std::u16string& name);
    PFILE_OBJECT OpenFilter(const std::u16string& name);
    NTSTATUS OpenPin(PFILE_OBJECT filter, ULONG pinId, const void* format, ULONG size,
                     PFILE_OBJECT* pin);

    ptest::ScratchMachineRoot machineRoot_{"portcls-test"};
    PDRIVER_OBJECT bus_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    plat::PoolSnapshot pool_;
};

}  // namespace pctest
