// The topology filter's handlers on a device model of the test's own making: nodes that no
// simulated headset has, answered as the filter answers any node of their code.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "contract/topology_property_sets.h"
#include "driver/adapter/topology/device_topology.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/nodes/pin_node.h"
#include "platform/kernel/pool.h"
#include "platform/ks/ksmedia.h"
#include "platform/portcls/port.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

// A device-specific node of code 18: one value between 10 and 90, refused outside.
class CTestDoubleRangeNode : public INodeRange, public CTopologyElement {
public:
    explicit CTestDoubleRangeNode(ULONG Id) : CTopologyElement(Id, kNodeDeviceRange) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetValue(PULONG Value) override {
        *Value = value;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetValue(ULONG Value) override {
        if (Value < kMinimum || Value > kMaximum)
            return STATUS_INVALID_PARAMETER;
        value = Value;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetRange(PULONG Minimum, PULONG Maximum) override {
        *Minimum = kMinimum;
        *Maximum = kMaximum;
        return STATUS_SUCCESS;
    }
    static constexpr ULONG kMinimum = 10, kMaximum = 90;
    ULONG value = 50;
};

NTSTATUS CTestDoubleRangeNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_INodeRange)) {
        *Interface = static_cast<INodeRange*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CTopologyElement::NonDelegatingQueryInterface(InterfaceId, Interface);
}

// A device of three elements: the streaming terminal, the code-18 node it feeds and the
// headphones' output terminal behind that.
class CTestDoubleRangeDevice : public CAudioHal {
public:
    CTestDoubleRangeDevice() : CAudioHal(nullptr) {}
    NTSTATUS CreateTopology() override {
        auto* stream = new (NonPagedPool, kTag) CPinNode(kStreamId, kNodeInputTerminal);
        auto* range = new (NonPagedPool, kTag) CTestDoubleRangeNode(kRangeId);
        auto* pin = new (NonPagedPool, kTag) CPinNode(kPinId, kNodeOutputTerminal);
        if (!stream || !range || !pin)
            return STATUS_INSUFFICIENT_RESOURCES;
        const ULONG streaming = kKindStream, headphones = kKindHeadphones;
        NTSTATUS status = stream->InitInput(1, &streaming, 0, nullptr, nullptr);
        if (NT_SUCCESS(status))
            status = range->SetSourceIds(1, &kStreamId);
        if (NT_SUCCESS(status))
            status = pin->InitOutput(kRangeId, 1, &headphones, 0, nullptr, nullptr);
        if (NT_SUCCESS(status))
            status = AddNode(stream);
        if (NT_SUCCESS(status))
            status = AddNode(range);
        if (NT_SUCCESS(status))
            status = AddNode(pin);
        this->range = range;
        return status;
    }
    static constexpr ULONG kStreamId = 4, kRangeId = 5, kPinId = 6;
    CTestDoubleRangeNode* range = nullptr;  // lent by the node list
};

class TopologyHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = plat::TakePoolSnapshot();
        device_ = new (NonPagedPool, kTag) CTestDoubleRangeDevice;
        device_->AddRef();
        ASSERT_EQ(device_->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(PcNewPort(&port_, CLSID_PortTopology), STATUS_SUCCESS);
        PVOID face = nullptr;
        ASSERT_EQ(port_->QueryInterface(IID_IPortTopology, &face), STATUS_SUCCESS);
        topologyPort_ = static_cast<PPORTTOPOLOGY>(face);
        ASSERT_EQ(CDeviceTopology::Create(&unknown_, CLSID_PortTopology, nullptr, NonPagedPool),
                  STATUS_SUCCESS);
        ASSERT_EQ(unknown_->QueryInterface(IID_IMiniportTopology, &face), STATUS_SUCCESS);
        miniport_ = static_cast<IMiniportTopology*>(face);
        ASSERT_EQ(miniport_->Init(static_cast<IAudioHal*>(device_), nullptr, topologyPort_),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        if (miniport_)
            miniport_->Release();
        if (unknown_)
            unknown_->Release();
        if (topologyPort_)
            topologyPort_->Release();
        if (port_)
            port_->Release();
        if (device_)
            device_->Release();
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetKernel();
    }

    // The node number of the code-18 node in the filter.
    ULONG RangeNode() {
        auto* topology = static_cast<CDeviceTopology*>(miniport_);
        for (ULONG n = 0; n < topology->NodeCount(); ++n)
            if (topology->NodeElement(n)->GetType() == kNodeDeviceRange)
                return n;
        ADD_FAILURE() << "no code-18 node";
        return 0;
    }
    // A request on a node, as the port makes it from the node's automation table.
    NTSTATUS Send(ULONG node, const GUID& set, ULONG id, ULONG verb, void* value, ULONG* size) {
        PPCFILTER_DESCRIPTOR filter = nullptr;
        EXPECT_EQ(miniport_->GetDescription(&filter), STATUS_SUCCESS);
        const PCPROPERTY_ITEM* item =
            plat::FindPropertyItem(filter->Nodes[node].AutomationTable, set, id);
        if (!item)
            return STATUS_NOT_FOUND;
        ULONG channel = 0;
        PCPROPERTY_REQUEST request{};
        request.MajorTarget = miniport_;
        request.Node = node;
        request.PropertyItem = item;
        request.Verb = verb;
        request.Instance = &channel;
        request.InstanceSize = sizeof(channel);
        request.Value = value;
        request.ValueSize = *size;
        const NTSTATUS status = item->Handler(&request);
        *size = request.ValueSize;
        return status;
    }

    plat::PoolSnapshot pool_;
    CTestDoubleRangeDevice* device_ = nullptr;
    PPORT port_ = nullptr;
    PPORTTOPOLOGY topologyPort_ = nullptr;
    PUNKNOWN unknown_ = nullptr;
    IMiniportTopology* miniport_ = nullptr;
};

// A node of code 18 is a device-specific node whose value is read and written through its range
// interface, whose basic support gives the range, and whose identity is its code's.
TEST_F(TopologyHandlerTest, ACode18NodeAnswersThroughItsRange) {
    const ULONG node = RangeNode();
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(miniport_->GetDescription(&filter), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(*filter->Nodes[node].Type, KSNODETYPE_DEV_SPECIFIC));

    constexpr ULONG kDevSpecific = KSPROPERTY_AUDIO_DEV_SPECIFIC;
    ULONG value = 0, size = sizeof(value);
    ASSERT_EQ(Send(node, KSPROPSETID_Audio, kDevSpecific, KSPROPERTY_TYPE_GET, &value, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 50u);
    EXPECT_EQ(size, sizeof(ULONG));
    value = 77;
    ASSERT_EQ(Send(node, KSPROPSETID_Audio, kDevSpecific, KSPROPERTY_TYPE_SET, &value, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(device_->range->value, 77u);
    // The node's refusal is passed on and changes nothing; a short value is refused first.
    value = 91;
    EXPECT_EQ(Send(node, KSPROPSETID_Audio, kDevSpecific, KSPROPERTY_TYPE_SET, &value, &size),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device_->range->value, 77u);
    UCHAR one = 0;
    size = 1;
    EXPECT_EQ(Send(node, KSPROPSETID_Audio, kDevSpecific, KSPROPERTY_TYPE_GET, &one, &size),
              STATUS_INVALID_PARAMETER);

    // Basic support: get, set and basic support of an unsigned value in one range.
    struct Answer {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER members;
        KSPROPERTY_BOUNDS_LONG range;
    } answer{};
    static_assert(sizeof(Answer) == 64);
    size = sizeof(answer);
    ASSERT_EQ(
        Send(node, KSPROPSETID_Audio, kDevSpecific, KSPROPERTY_TYPE_BASICSUPPORT, &answer, &size),
        STATUS_SUCCESS);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(answer.description.AccessFlags, 0x203u);
    EXPECT_EQ(answer.description.DescriptionSize, 64u);
    EXPECT_EQ(answer.description.PropTypeSet.Id, ULONG(VT_UI4));
    EXPECT_EQ(answer.description.MembersListCount, 1u);
    EXPECT_EQ(answer.members.MembersFlags, ULONG(KSPROPERTY_MEMBER_RANGES));
    EXPECT_EQ(answer.members.MembersCount, 1u);
    EXPECT_EQ(answer.range.UnsignedMinimum, CTestDoubleRangeNode::kMinimum);
    EXPECT_EQ(answer.range.UnsignedMaximum, CTestDoubleRangeNode::kMaximum);
    // A buffer too small for the flags is told the whole description's size.
    size = 2;
    EXPECT_EQ(
        Send(node, KSPROPSETID_Audio, kDevSpecific, KSPROPERTY_TYPE_BASICSUPPORT, &one, &size),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 64u);

    GUID identity{};
    size = sizeof(identity);
    ASSERT_EQ(
        Send(node, NodeIdentityPropertySet, kNodeIdentity, KSPROPERTY_TYPE_GET, &identity, &size),
        STATUS_SUCCESS);
    const GUID expected = {
        0xA63DF7EA, 0x8A37, 0x450D, {0x83, 0x2C, 0x5B, 0x90, 0x64, 0x23, 0x58, 0x51}};
    EXPECT_TRUE(IsEqualGUID(identity, expected));
}

}  // namespace
