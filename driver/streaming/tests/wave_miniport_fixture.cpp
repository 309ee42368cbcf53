/*
 * Builds the kernel-side surroundings of a wave miniport for one test and takes them down again.
 * SetUp makes the driver object, the two device objects and the port. The test then calls
 * AddEndpoint for each stream it wants, and MakeMiniport gathers those streams into a device model
 * on first use and initialises a miniport on it. The fixture's members hold the references taken
 * along the way, and TearDown gives them back before comparing the pool with the snapshot SetUp
 * took.
 */
#include "wave_miniport_fixture.h"

#include "driver/device/nodes/pin_node.h"
#include "driver/device/settings_store.h"
#include "driver/device/testing/headset_device_node.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pnp_power.h"
#include "platform/registry/registry_store.h"

namespace wtest {

WAVEFORMATEXTENSIBLE Ac3() {
    // Looks like 16-bit stereo PCM with 4-byte frames; only the subtype GUID marks the payload as
    // compressed.
    return PcmFormat(2, 48000, 16, 16, KSDATAFORMAT_SUBTYPE_IEC61937_AC3);
}

NTSTATUS CTestDoubleDeviceModel::CreateTopology() {
    // The first refusal ends the loop, and its status becomes the result; endpoints added before
    // it are not taken out here.
    for (IStreamEngine* endpoint : endpoints_) {
        const NTSTATUS status = AddEndpoint(endpoint);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

void WaveMiniportTest::SetUp() {
    plat::SetRegistryStore(nullptr);
    // Taken before anything else is allocated, so that whatever the test leaves behind shows up as
    // a difference in TearDown.
    pool_ = plat::TakePoolSnapshot();
    ASSERT_EQ(plat::CreateDriverObject(u"\\Driver\\TOLVANMZ4", &driver_), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_),
              STATUS_SUCCESS);
    ASSERT_EQ(dtest::SetHeadsetDeviceNode(pdo_, false), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 64, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo_),
              STATUS_SUCCESS);
    // The call returns the device that was on top of the stack before, which is pdo_ because
    // nothing else is attached yet.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo_, pdo_), pdo_);
    port_ = new (NonPagedPool, kTestTag) CTestDoublePortWaveCyclic;
    ASSERT_NE(port_, nullptr);
    port_->AddRef();
}

void WaveMiniportTest::TearDown() {
    // Each pointer is tested because a test may end before building a miniport or model, or SetUp
    // may have stopped early.
    if (miniportUnknown_)
        miniportUnknown_->Release();
    miniportUnknown_ = nullptr;
    miniport_ = nullptr;
    if (model_)
        model_->Release();
    model_ = nullptr;
    for (CUSBStream* endpoint : endpoints_)
        endpoint->Release();
    endpoints_.clear();
    if (port_)
        port_->Release();
    // IoDetachDevice takes the lower device, so this unhooks fdo_ from pdo_; it has to come before
    // either is deleted.
    IoDetachDevice(pdo_);
    IoDeleteDevice(fdo_);
    IoDeleteDevice(pdo_);
    plat::DeleteDriverObject(driver_);
    // Meaningful only here, once the miniport, model, endpoints, port and device objects have all
    // been let go.
    EXPECT_EQ(plat::PoolLeakReport(pool_), "");
    plat::ResetDeviceInterfaceStates();
    plat::SetRegistryStore(nullptr);
    plat::ResetKernel();
}

IStreamEngine* WaveMiniportTest::AddEndpoint(bool capture,
                                             const std::vector<WAVEFORMATEXTENSIBLE>& formats,
                                             ULONG kind, const char16_t* name, CUSBStream* made) {
    CUSBStream* stream = made;
    if (!stream) {
        stream = new (NonPagedPool, USB_STREAM_TAG) CUSBStream(nullptr, 1, kStreamingTerminal);
        EXPECT_NE(stream, nullptr);
        stream->AddRef();
    }
    // Recorded before the checks below, so TearDown releases the stream even when one of them
    // fails.
    endpoints_.push_back(stream);
    EXPECT_EQ(stream->Init(capture ? 1 : 0, nullptr), STATUS_SUCCESS);
    for (const WAVEFORMATEXTENSIBLE& format : formats)
        EXPECT_EQ(stream->AddFormat(&format, 1), STATUS_SUCCESS);
    EXPECT_EQ(stream->SetName(name), STATUS_SUCCESS);
    // Playback runs from the streaming input terminal to the physical output terminal, capture
    // from the physical input terminal to the streaming output terminal.
    const ULONG streamKind = kKindStream;
    // Each output terminal names its source: for playback, physical terminal 12 is fed by
    // streaming terminal 11; for capture, 11 is fed by 12.
    auto* streaming = new (NonPagedPool, kTestTag)
        CPinNode(kStreamingTerminal, capture ? kNodeOutputTerminal : kNodeInputTerminal);
    auto* physical = new (NonPagedPool, kTestTag)
        CPinNode(kPhysicalTerminal, capture ? kNodeInputTerminal : kNodeOutputTerminal);
    streaming->AddRef();
    physical->AddRef();
    if (capture) {
        EXPECT_EQ(physical->InitInput(1, &kind, 0, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(streaming->InitOutput(kPhysicalTerminal, 1, &streamKind, 0, nullptr, nullptr),
                  STATUS_SUCCESS);
    } else {
        EXPECT_EQ(streaming->InitInput(1, &streamKind, 0, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(physical->InitOutput(kStreamingTerminal, 1, &kind, 0, nullptr, nullptr),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(stream->AddElement(streaming), STATUS_SUCCESS);
    EXPECT_EQ(stream->AddElement(physical), STATUS_SUCCESS);
    streaming->Release();
    physical->Release();
    return stream;
}

void WaveMiniportTest::BuildModel() {
    // The model gets its own list, so an endpoint added after this point is not part of it.
    std::vector<IStreamEngine*> endpoints(endpoints_.begin(), endpoints_.end());
    model_ = new (NonPagedPool, kTestTag) CTestDoubleDeviceModel(endpoints);
    ASSERT_NE(model_, nullptr);
    model_->AddRef();
    ASSERT_EQ(model_->Init(nullptr, fdo_, pdo_, pdo_), STATUS_SUCCESS);
}

NTSTATUS CreateWaveMiniport(IAudioHal* model, PPORTWAVECYCLIC port, ULONG index, PUNKNOWN* unknown,
                            CKernelLibWaveCyclic** miniport) {
    NTSTATUS status =
        CKernelLibWaveCyclic::Create(unknown, CLSID_PortWaveCyclic, nullptr, NonPagedPool, index);
    if (!NT_SUCCESS(status))
        return status;
    PVOID face = nullptr;
    status = (*unknown)->QueryInterface(IID_IMiniportWaveCyclic, &face);
    if (!NT_SUCCESS(status))
        return status;
    // The void pointer must first become the interface that was asked for; only then can the cast
    // to the class adjust the address correctly.
    auto* wave = static_cast<IMiniportWaveCyclic*>(face);
    *miniport = static_cast<CKernelLibWaveCyclic*>(wave);
    status = wave->Init(model, nullptr, port);
    // Drops the reference from QueryInterface whether or not Init succeeded. *miniport therefore
    // carries no reference of its own and is valid only while *unknown is held.
    wave->Release();
    return status;
}

NTSTATUS WaveMiniportTest::MakeMiniport(ULONG index) {
    if (!model_)
        BuildModel();
    return CreateWaveMiniport(static_cast<IAudioHal*>(model_), port_, index, &miniportUnknown_,
                              &miniport_);
}

void WaveMiniportTest::StoreSetting(const char16_t* name, ULONG instance, const void* data,
                                    ULONG size) {
    ASSERT_EQ(AccessIndexedSettingsValue(fdo_, kSettingsWrite, const_cast<void*>(data), size, name,
                                         LONG(instance)),
              STATUS_SUCCESS);
}

}  // namespace wtest
