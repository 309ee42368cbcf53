// The engine's 3D property sets as applications reach them: through the device-interface gateway
// to the headphones' wave filter, its 3D node, the pin's stream and the stream's 3D source. What
// the engine answers here is what an application sees, so these tests read every answer at the
// gateway: the listener records an application allocates and removes, and the sets the engine
// does not serve (I3DL2, ZoomFX), which must be refused whole at any size without touching the
// reverb that the EAX sets drive.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pool.h"
#include "platform/ks/ks_request.h"
#include "platform/testing/scratch_root.h"
#include "sim/machine/machine.h"

namespace {

constexpr char16_t kRenderReference[] = u"HPOut00Wave";
constexpr ULONG kNode3D = 1;
constexpr ULONG kGet = KSPROPERTY_TYPE_GET, kSet = KSPROPERTY_TYPE_SET,
                kSupport = KSPROPERTY_TYPE_BASICSUPPORT;
// The DirectSound 3D listener ids an application uses here.
constexpr ULONG kListenerPosition = 1, kListenerBatch = 7, kListenerAllocation = 8;

class StreamPropertyForwarding : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = plat::TakePoolSnapshot();
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        const std::u16string link =
            machine_->FindInterface(GUID_EnumPrivateInterface, kRenderReference);
        ASSERT_FALSE(link.empty());
        ASSERT_EQ(Gateway().CreateFile(link, &filter_), STATUS_SUCCESS);
        const auto format = plat::KsPcmFormat(1, 48000, 16);
        ASSERT_EQ(Gateway().OpenPin(filter_, 0, &format, sizeof(format), &pin_), STATUS_SUCCESS);
        // The first DirectSound 3D request makes the stream a 3D source.
        float position[3] = {};
        ASSERT_EQ(Send(KSPROPSETID_DirectSound3DBuffer, 1, kGet, position, sizeof(position)),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        Gateway().CloseAll();
        machine_.reset();
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }
    sim::Gateway& Gateway() { return machine_->ClientGateway(); }

    // A request on the pin's 3D node; the instance word names the listener.
    NTSTATUS Send(const GUID& set, ULONG id, ULONG verb, void* value, ULONG size,
                  ULONG instance = 0, ULONG* returned = nullptr) {
        const auto request = plat::KsChannelPropertyRequest(set, id, verb, kNode3D, LONG(instance));
        ULONG bytes = 0;
        const NTSTATUS status = Gateway().DeviceIoControl(
            pin_, IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()), value, size, &bytes);
        if (returned)
            *returned = bytes;
        return status;
    }
    NTSTATUS Allocate(ULONG listener, ULONG allocate) {
        return Send(KSPROPSETID_DirectSound3DListener, kListenerAllocation, kSet, &allocate,
                    sizeof(allocate), listener);
    }
    NTSTATUS MoveListener(ULONG listener, float x) {
        float position[3] = {x, 0, 0};
        return Send(KSPROPSETID_DirectSound3DListener, kListenerPosition, kSet, position,
                    sizeof(position), listener);
    }
    // The EAX 2.0 listener record as the engine keeps it (56 bytes).
    std::vector<UCHAR> Eax2Listener() {
        std::vector<UCHAR> record(56);
        EXPECT_EQ(Send(DSPROPSETID_EAX20_ListenerProperties, 1, kGet, record.data(),
                       ULONG(record.size())),
                  STATUS_SUCCESS);
        return record;
    }

    ptest::ScratchMachineRoot root_{"engine-forwarding"};
    plat::PoolSnapshot pool_;
    std::unique_ptr<sim::Machine> machine_;
    uint64_t filter_ = 0;
    uint64_t pin_ = 0;
};

TEST_F(StreamPropertyForwarding, ApplicationsAllocateAndRemoveListenersByTheirId) {
    constexpr ULONG kListener = 7;
    // A listener nobody allocated cannot be moved, read or batched.
    EXPECT_FALSE(NT_SUCCESS(MoveListener(kListener, 1.0f)));
    ULONG batch = 0;
    EXPECT_FALSE(NT_SUCCESS(Send(KSPROPSETID_DirectSound3DListener, kListenerBatch, kGet, &batch,
                                 sizeof(batch), kListener)));

    ASSERT_EQ(Allocate(kListener, 1), STATUS_SUCCESS);
    ASSERT_EQ(MoveListener(kListener, 2.5f), STATUS_SUCCESS);
    float position[3] = {};
    ULONG returned = 0;
    ASSERT_EQ(Send(KSPROPSETID_DirectSound3DListener, kListenerPosition, kGet, position,
                   sizeof(position), kListener, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 12u);
    EXPECT_EQ(position[0], 2.5f);
    // The engine's own listener (id 0) is another record.
    ASSERT_EQ(Send(KSPROPSETID_DirectSound3DListener, kListenerPosition, kGet, position,
                   sizeof(position), 0),
              STATUS_SUCCESS);
    EXPECT_EQ(position[0], 0.0f);

    // Allocation is a command, not a value: it cannot be read, and it needs its 32-bit word.
    ULONG word = 0;
    EXPECT_FALSE(NT_SUCCESS(Send(KSPROPSETID_DirectSound3DListener, kListenerAllocation, kGet,
                                 &word, sizeof(word), kListener)));
    UCHAR half[2] = {0, 0};
    EXPECT_FALSE(NT_SUCCESS(Send(KSPROPSETID_DirectSound3DListener, kListenerAllocation, kSet, half,
                                 sizeof(half), kListener)));
    EXPECT_EQ(MoveListener(kListener, 3.0f), STATUS_SUCCESS) << "a refused removal removes nothing";

    // A source bound to the listener keeps working after its listener is removed.
    float source[3] = {1.0f, 0.0f, 1.0f};
    ASSERT_EQ(Send(KSPROPSETID_DirectSound3DBuffer, 1, kSet, source, sizeof(source), kListener),
              STATUS_SUCCESS);
    ASSERT_EQ(Allocate(kListener, 0), STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(MoveListener(kListener, 1.0f)));
    EXPECT_FALSE(NT_SUCCESS(Allocate(kListener, 0))) << "removed twice";
    source[0] = -1.0f;
    EXPECT_EQ(Send(KSPROPSETID_DirectSound3DBuffer, 1, kSet, source, sizeof(source), kListener),
              STATUS_SUCCESS);
    // The id can be allocated again and starts from the default record.
    ASSERT_EQ(Allocate(kListener, 1), STATUS_SUCCESS);
    ASSERT_EQ(Send(KSPROPSETID_DirectSound3DListener, kListenerPosition, kGet, position,
                   sizeof(position), kListener),
              STATUS_SUCCESS);
    EXPECT_EQ(position[0], 0.0f);
    ASSERT_EQ(Allocate(kListener, 0), STATUS_SUCCESS);
}

TEST_F(StreamPropertyForwarding, SetsTheEngineDoesNotServeAreRefusedWholeAtAnySize) {
    // The EAX 2.0 reverb is in force and holds a known environment.
    ULONG environment = 5;
    ASSERT_EQ(
        Send(DSPROPSETID_EAX20_ListenerProperties, 11, kSet, &environment, sizeof(environment)),
        STATUS_SUCCESS);
    const std::vector<UCHAR> before = Eax2Listener();

    struct Set {
        const GUID* set;
        const char* name;
        ULONG ids;
    };
    const Set sets[] = {
        {&DSPROPSETID_I3DL2_ListenerProperties, "I3DL2 listener", 13},
        {&DSPROPSETID_I3DL2_BufferProperties, "I3DL2 buffer", 12},
        {&DSPROPSETID_ZOOMFX_BufferProperties, "ZoomFX buffer", 4},
    };
    // The record sizes of the sets and sizes around them, empty and far too large.
    const ULONG sizes[] = {0, 1, 3, 4, 8, 24, 36, 48, 52, 56, 4096};
    for (const Set& s : sets) {
        for (ULONG id = 0; id < s.ids; ++id) {
            for (ULONG size : sizes) {
                for (ULONG verb : {kGet, kSet}) {
                    std::vector<UCHAR> value(size, 0xA5);
                    ULONG returned = 99;
                    const NTSTATUS status =
                        Send(*s.set, id, verb, size ? value.data() : nullptr, size, 0, &returned);
                    EXPECT_FALSE(NT_SUCCESS(status))
                        << s.name << " id " << id << " size " << size << " verb " << verb;
                    EXPECT_EQ(returned, 0u) << s.name << " id " << id << " size " << size;
                    EXPECT_EQ(value, std::vector<UCHAR>(size, 0xA5))
                        << s.name << " id " << id << " size " << size << ": written";
                }
            }
            // Basic support says so: neither get nor set.
            ULONG access = 0;
            ASSERT_EQ(Send(*s.set, id, kSupport, &access, sizeof(access)), STATUS_SUCCESS)
                << s.name << " id " << id;
            EXPECT_EQ(access, kSupport) << s.name << " id " << id;
        }
    }
    EXPECT_EQ(Eax2Listener(), before);
    // The EAX sets still answer.
    ASSERT_EQ(
        Send(DSPROPSETID_EAX20_ListenerProperties, 11, kGet, &environment, sizeof(environment)),
        STATUS_SUCCESS);
    EXPECT_EQ(environment, 5u);
}

}  // namespace
