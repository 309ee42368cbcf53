// The stream engine's wave subdevice: registered with the port-class driver while a jack of the
// endpoint is connected (or its terminal has none), with the physical connection to the topology
// filter in the endpoint's direction; unregistered with it otherwise; nothing left behind when
// an allocation fails on the way.
#include <gtest/gtest.h>

#include <string>

#include "driver/adapter/testing/usb_stream_double.h"
#include "driver/device/audio_hal.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/miniport_private_interface.h"
#include "driver/device/nodes/pin_node.h"
#include "driver/device/testing/headset_device_node.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pnp_power.h"
#include "platform/ks/ksmedia.h"
#include "platform/portcls/port_internal.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/topology_miniport_double.h"

namespace {

// The value is the pool tag for the objects the tests allocate themselves.
constexpr ULONG kTag = 0x74736554;        // "Test"
constexpr ULONG kStreamingTerminal = 40;  // the endpoint's streaming terminal
constexpr ULONG kTopologyPinOfStream = 3;

// The pin descriptors keep raw pointers to this range and its list, so both need static storage;
// locals in Pin would dangle as soon as it returned.
KSDATARANGE g_bridgeRange = plat::KsAudioRange(KSDATAFORMAT_SUBTYPE_ANALOG);
PKSDATARANGE g_bridgeRanges[] = {&g_bridgeRange};

PCPIN_DESCRIPTOR Pin(KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication) {
    PCPIN_DESCRIPTOR pin{};
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = g_bridgeRanges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// One array serves both filters: the topology descriptor counts all four entries, the wave
// descriptor the first two. The wave's bridge pin is therefore index 1 and the topology's is index
// 3. SetUp fills the array before a port reads it.
PCPIN_DESCRIPTOR g_pins[4];
const GUID kTopologyCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
const GUID kWaveCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
PCFILTER_DESCRIPTOR g_topology;
PCFILTER_DESCRIPTOR g_wave;

// Test double of the device's topology miniport: four bridge pins; the endpoint's streaming
// terminal meets the filter at pin 3. The shared double with the device's private interface.
class CTestDoubleTopology : public plat::CTopologyMiniportDouble, public IMiniportPrivate {
public:
    explicit CTestDoubleTopology(bool answersPrivate)
        : CTopologyMiniportDouble(&g_topology), answersPrivate_(answersPrivate) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetConnectionPin(ULONG element, PULONG pin) override {
        *pin = 0;
        if (element != kStreamingTerminal)
            return STATUS_UNSUCCESSFUL;
        *pin = kTopologyPinOfStream;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetSubdeviceName(PWSTR* name) override {
        *name = const_cast<PWSTR>(u"GlobalTopo");
        return STATUS_SUCCESS;
    }

private:
    bool answersPrivate_;
};
NTSTATUS CTestDoubleTopology::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    // With the flag off, the request falls through to the base class like an unknown one, which is
    // how a test gets a topology that SetTopologyPort refuses.
    if (out && answersPrivate_ && IsEqualGUID(id, IID_IMiniportPrivate)) {
        *out = static_cast<IMiniportPrivate*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CTopologyMiniportDouble::NonDelegatingQueryInterface(id, out);
}

// Test double of the wave miniport the endpoint's factory makes.
class CTestDoubleWave : public CWaveMiniportDoubleBase {
public:
    explicit CTestDoubleWave(ULONG index) : index_(index) {}
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* d) override {
        *d = &g_wave;
        return STATUS_SUCCESS;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC) override { return STATUS_SUCCESS; }
    // The pin asked about is ignored. Together with the topology double this gives the join: the
    // wave answers element 40, the topology turns element 40 into its pin 3, and that pin is the
    // one the connections are expected to use.
    NTSTATUS GetConnectionPin(ULONG, PULONG element) override {
        *element = kStreamingTerminal;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetSubdeviceName(PWSTR* name) override {
        if (!name)
            return STATUS_INVALID_PARAMETER;
        // One character is appended, so index 0 gives SPKOut00 and an index above 9 would leave
        // the digits. The text lives in a member so that the returned pointer outlasts the call,
        // until another call reassigns it.
        name_ = u"SPKOut0" + std::u16string(1, char16_t(u'0' + index_));
        *name = name_.data();
        return STATUS_SUCCESS;
    }

private:
    ULONG index_;
    std::u16string name_;
};
// The new object is handed out as its non-delegating unknown with one reference for the caller to
// release; a failed allocation leaves out untouched.
NTSTATUS TestWaveFactory(PUNKNOWN* out, REFCLSID, PUNKNOWN, POOL_TYPE pool, ULONG index) {
    auto* wave = new (pool, kTag) CTestDoubleWave(index);
    if (!wave)
        return STATUS_INSUFFICIENT_RESOURCES;
    *out = wave->GetNonDelegatingUnknown();
    (*out)->AddRef();
    return STATUS_SUCCESS;
}

// An output pin whose jacks the test plugs and unplugs.
class CTestDoublePin : public CPinNode {
public:
    CTestDoublePin(ULONG id, ULONG type, ULONG kind, int jacks) : CPinNode(id, type) {
        std::vector<JackRecord> records(jacks, JackRecord{3, 0, 1, 0, 0, 0, 0, 0, 1});
        InitInput(1, &kind, ULONG(jacks), records.data(), nullptr);
    }
    // Writes to the first jack record, so the pin must have been made with at least one. The test
    // has to call Register again for the new state to take effect.
    void Plug(bool plugged) { m_Jacks[0].connected = plugged ? 1 : 0; }
};

// The device model: one endpoint.
class CTestDoubleModel : public CAudioHal {
public:
    explicit CTestDoubleModel(IStreamEngine* endpoint) : CAudioHal(nullptr), endpoint_(endpoint) {}
    NTSTATUS CreateTopology() override { return AddEndpoint(endpoint_); }

private:
    IStreamEngine* endpoint_;
};

// StartDevice is called back with a fixed signature and no context, so it passes its results to
// the fixture through these globals. The port carries a reference that TearDown releases; the
// miniport pointer is borrowed and lives as long as the port keeps the miniport.
PPORT g_topologyPort = nullptr;
PUNKNOWN g_topologyMiniport = nullptr;
bool g_topologyAnswersPrivate = true;

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
    auto* miniport = new (NonPagedPool, kTag) CTestDoubleTopology(g_topologyAnswersPrivate);
    miniport->AddRef();
    NTSTATUS status = PcNewPort(&g_topologyPort, CLSID_PortTopology);
    if (NT_SUCCESS(status))
        status = g_topologyPort->Init(device, irp, static_cast<IMiniportTopology*>(miniport),
                                      nullptr, nullptr);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(device, const_cast<PWSTR>(u"GlobalTopo"), g_topologyPort);
    // The port holds the miniport from here on.
    g_topologyMiniport = miniport->GetNonDelegatingUnknown();
    miniport->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return PcAddAdapterDevice(driver, pdo, StartDevice, 20, 0);
}

// The bus driver is the bottom of the device stack, so it completes requests itself instead of
// passing them down. Plug and play and power succeed whatever their minor code.
NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (stack->MajorFunction == IRP_MJ_PNP) {
        status = STATUS_SUCCESS;
    } else if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
        status = STATUS_SUCCESS;
    }
    // The status is kept in a local because the request may be gone once completed; reading it
    // back from irp afterwards could touch freed memory.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A test calls Start after SetUp, gives the stream its topology port, then calls Register. The raw
// pointers differ in ownership: stream_ and model_ each stand for a reference the fixture holds,
// pin_ does not.
class StreamRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_pins[0] = Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK);
        g_pins[1] = Pin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE);
        g_pins[2] = Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE);
        g_pins[3] = Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE);
        g_topology = {0,       nullptr, sizeof(PCPIN_DESCRIPTOR),
                      4,       g_pins,  sizeof(PCNODE_DESCRIPTOR),
                      0,       nullptr, 0,
                      nullptr, 2,       kTopologyCategories};
        g_wave = {0,       nullptr, sizeof(PCPIN_DESCRIPTOR),
                  2,       g_pins,  sizeof(PCNODE_DESCRIPTOR),
                  0,       nullptr, 0,
                  nullptr, 2,       kWaveCategories};
        g_topologyAnswersPrivate = true;
        plat::SetRegistryStore(nullptr);
        // Taken before the driver and device objects exist, so that their pool memory too has to
        // be back when TearDown compares.
        pool_ = plat::TakePoolSnapshot();
        ASSERT_EQ(plat::CreateDriverObject(u"\\Driver\\usbhub", &bus_), STATUS_SUCCESS);
        for (auto& entry : bus_->MajorFunction)
            entry = BusDispatch;
        ASSERT_EQ(IoCreateDevice(bus_, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo_),
                  STATUS_SUCCESS);
        ASSERT_EQ(dtest::SetHeadsetDeviceNode(pdo_, false), STATUS_SUCCESS);
        ASSERT_EQ(plat::CreateDriverObject(u"\\Driver\\TOLVANMZ4", &driver_), STATUS_SUCCESS);
        ASSERT_EQ(PcInitializeAdapterDriver(driver_, nullptr, AddDevice), STATUS_SUCCESS);
    }
    void TearDown() override {
        // The order matters: endpoints are unregistered while the device and the model still
        // exist, then the references go, then the device is removed. The pointers are tested first
        // because a failed assertion can end SetUp or Start halfway.
        if (model_) {
            for (ULONG i = 0; i < model_->GetEndpointCount(); ++i) {
                IStreamEngine* endpoint = nullptr;
                model_->GetEndpoint(i, &endpoint);
                endpoint->UnregisterSubdevice(fdo_);
            }
            model_->Release();
        }
        if (stream_)
            stream_->Release();
        if (fdo_) {
            EXPECT_EQ(plat::SendPnpRequest(pdo_, IRP_MN_REMOVE_DEVICE, nullptr), STATUS_SUCCESS);
        }
        // This is the reference PcNewPort returned. The global is cleared afterwards, or the next
        // test would begin with a pointer to a released port.
        if (g_topologyPort)
            g_topologyPort->Release();
        g_topologyPort = nullptr;
        IoDeleteDevice(pdo_);
        plat::DeleteDriverObject(driver_);
        plat::DeleteDriverObject(bus_);
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetDeviceInterfaceStates();
        plat::SetRegistryStore(nullptr);
        plat::ResetKernel();
    }

    // Starts the device and makes an endpoint of the direction whose physical terminal has
    // `jacks` jack records.
    void Start(ULONG capture, int jacks) {
        ASSERT_EQ(driver_->DriverExtension->AddDevice(driver_, pdo_), STATUS_SUCCESS);
        fdo_ = IoGetAttachedDevice(pdo_);
        // This request brings StartDevice to run, so the two topology globals are valid from here
        // on and not before.
        ASSERT_EQ(plat::SendPnpRequest(pdo_, IRP_MN_START_DEVICE, nullptr), STATUS_SUCCESS);
        stream_ = new (NonPagedPool, kTag) CTestDoubleUsbStream();
        stream_->AddRef();
        ASSERT_EQ(stream_->Init(capture), STATUS_SUCCESS);
        // Direction flips the two terminals. With capture 0 the physical one is an output terminal
        // with a speaker and the USB one an input terminal; with capture 1 the physical one is an
        // input terminal with a microphone and the USB one an output terminal.
        pin_ = new (NonPagedPool, kTag)
            CTestDoublePin(7, capture ? kNodeInputTerminal : kNodeOutputTerminal,
                           capture ? kKindMicrophone : kKindSpeaker, jacks);
        pin_->AddRef();
        stream_->AddElement(pin_);
        // From here the stream's list keeps the element alive, so pin_ must not be used once
        // stream_ has been released.
        pin_->Release();
        // The endpoint's USB streaming terminal, which its wave filter's bridge pin meets.
        auto* streaming = new (NonPagedPool, kTag) CTestDoublePin(
            kStreamingTerminal, capture ? kNodeOutputTerminal : kNodeInputTerminal, kKindStream, 0);
        streaming->AddRef();
        stream_->AddElement(streaming);
        streaming->Release();
        model_ = new (NonPagedPool, kTag) CTestDoubleModel(stream_);
        model_->AddRef();
        ASSERT_EQ(model_->Init(nullptr, fdo_, pdo_, pdo_), STATUS_SUCCESS);
        ASSERT_EQ(stream_->SetWaveMiniportFactory(TestWaveFactory, &CLSID_PortWaveCyclic),
                  STATUS_SUCCESS);
    }
    // A success status does not mean that a subdevice exists: with the jack unplugged the call
    // succeeds and registers nothing, or takes away what was there. Check IsSubdeviceRegistered or
    // Subdevices for the outcome.
    NTSTATUS Register() {
        return stream_->RegisterSubdevice(fdo_, nullptr, static_cast<IAudioHal*>(model_));
    }
    // The registered subdevices' names and the physical connections (from pin, to pin, whether
    // the wave filter is the source).
    std::vector<std::u16string> Subdevices() {
        std::vector<std::u16string> names;
        for (const auto& entry : plat::PortClassDevice(fdo_)->subdevices)
            names.push_back(entry.name);
        return names;
    }
    std::vector<std::tuple<ULONG, ULONG, bool>> Connections() {
        std::vector<std::tuple<ULONG, ULONG, bool>> out;
        plat::CPortClassDevice* device = plat::PortClassDevice(fdo_);
        for (const auto& c : device->connections) {
            // Index 0 is the topology, because it is registered when the device starts, before the
            // wave filter can be. A render link comes out as (1, 3, true), wave pin 1 to topology
            // pin 3, and a capture link as (3, 1, false).
            const bool fromTopology = c.from == device->subdevices[0].subdevice;
            out.emplace_back(c.fromPin, c.toPin, !fromTopology);
        }
        return out;
    }

    ptest::ScratchMachineRoot machineRoot_{"registration-test"};
    PDRIVER_OBJECT bus_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    CTestDoubleUsbStream* stream_ = nullptr;
    CTestDoublePin* pin_ = nullptr;
    CTestDoubleModel* model_ = nullptr;
    plat::PoolSnapshot pool_;
};

TEST_F(StreamRegistrationTest, AnEndpointWithoutJackRecordsRegistersOnceAndConnectsToTheTopology) {
    Start(0, 0);
    EXPECT_EQ(stream_->SetTopologyPort(g_topologyPort, g_topologyMiniport), STATUS_SUCCESS);
    ASSERT_EQ(Register(), STATUS_SUCCESS);
    // The repeat must find the endpoint already registered and change nothing; adding again would
    // show below as a duplicate name or link.
    ASSERT_EQ(Register(), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"GlobalTopo", u"SPKOut00"}));
    EXPECT_EQ(stream_->GetTopologyPin(), kTopologyPinOfStream);
    using C = std::tuple<ULONG, ULONG, bool>;
    EXPECT_EQ(Connections(), std::vector<C>{C(1, kTopologyPinOfStream, true)});
    ASSERT_EQ(stream_->UnregisterSubdevice(fdo_), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), std::vector<std::u16string>{u"GlobalTopo"});
    EXPECT_TRUE(Connections().empty());
    // Unregistering with nothing registered still succeeds, and TearDown will do it once more for
    // this endpoint.
    EXPECT_EQ(stream_->UnregisterSubdevice(fdo_), STATUS_SUCCESS);
}

TEST_F(StreamRegistrationTest, ACaptureEndpointIsFedFromTheTopologyAndFollowsItsJack) {
    Start(1, 1);
    ASSERT_EQ(stream_->SetTopologyPort(g_topologyPort, g_topologyMiniport), STATUS_SUCCESS);
    // Nothing plugged in: nothing registered.
    ASSERT_EQ(Register(), STATUS_SUCCESS);
    EXPECT_FALSE(stream_->IsSubdeviceRegistered());
    pin_->Plug(true);
    ASSERT_EQ(Register(), STATUS_SUCCESS);
    EXPECT_TRUE(stream_->IsSubdeviceRegistered());
    using C = std::tuple<ULONG, ULONG, bool>;
    EXPECT_EQ(Connections(), std::vector<C>{C(kTopologyPinOfStream, 1, false)});
    pin_->Plug(false);
    ASSERT_EQ(Register(), STATUS_SUCCESS);
    EXPECT_FALSE(stream_->IsSubdeviceRegistered());
    EXPECT_TRUE(Connections().empty());
}

TEST_F(StreamRegistrationTest, RegistrationNeedsItsFactoryAndATopologyThatNamesItsPins) {
    Start(0, 0);
    EXPECT_EQ(stream_->SetWaveMiniportFactory(nullptr, &CLSID_PortWaveCyclic),
              STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(stream_->SetTopologyPort(nullptr, g_topologyMiniport), STATUS_NO_SUCH_DEVICE);
    // Without the topology's private face the wave port cannot be connected.
    auto* plain = new (NonPagedPool, kTag) CTestDoubleTopology(false);
    plain->AddRef();
    EXPECT_EQ(stream_->SetTopologyPort(g_topologyPort, plain->GetNonDelegatingUnknown()),
              STATUS_INVALID_PARAMETER);
    plain->Release();
    // No call to SetTopologyPort has succeeded in this test, so registration fails and the list
    // still holds the topology alone.
    EXPECT_EQ(Register(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Subdevices(), std::vector<std::u16string>{u"GlobalTopo"});
}

TEST_F(StreamRegistrationTest, EveryAllocationFailureWhileRegisteringLeavesNothingRegistered) {
    Start(0, 0);
    ASSERT_EQ(stream_->SetTopologyPort(g_topologyPort, g_topologyMiniport), STATUS_SUCCESS);
    // Round 1 fails the first allocation, round 2 the second, and so on, until nth lies beyond the
    // number that registering needs and the whole sequence completes. New allocation points are
    // covered without a list to maintain.
    for (ULONG nth = 1;; ++nth) {
        plat::ScopedPoolFailures failures;
        plat::FailNthPoolAllocation(plat::kAnyPoolTag, nth);
        const NTSTATUS status = Register();
        // Failures are switched off before the checks and the clean-up, so that unregistering is
        // not itself hit by one still pending.
        plat::ClearPoolFailures();
        // Success alone could end the loop too early, because Register also succeeds when it
        // leaves nothing registered; the subdevice and its single link must be there as well.
        if (NT_SUCCESS(status) && stream_->IsSubdeviceRegistered() && Connections().size() == 1)
            break;
        // A registration that did not finish may have left the subdevice; it goes as removal
        // would take it.
        stream_->UnregisterSubdevice(fdo_);
        EXPECT_EQ(Subdevices(), std::vector<std::u16string>{u"GlobalTopo"}) << nth;
        ASSERT_LT(nth, 200u);
    }
}

}  // namespace
