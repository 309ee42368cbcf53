// CDeviceTopology: the one topology miniport of the device. The whole device model becomes a
// single topology filter: every terminal node is a pin, every other node (clocks aside) a
// kernel-streaming node, and the connections follow the nodes' source ids. Every endpoint's wave
// filter is connected to one of its pins (GetConnectionPin), and the control changes the device
// reports come out as the nodes' control-change events.
//
// The filter's description never changes after Init; property handlers and the control-change
// callback only read it, so no lock is taken.
#pragma once

#include "driver/device/audio_hal.h"
#include "driver/device/miniport_private_interface.h"
#include "driver/device/pointer_list.h"
#include "platform/portcls/portcls.h"

// Pool tag of the topology miniport and its tables ("TOPO").
#define DEVICE_TOPOLOGY_TAG ((ULONG)0x4F504F54)

class CDeviceTopology : public IMiniportTopology,
                        public IPowerNotify,
                        public IMiniportPrivate,
                        public CUnknown {
public:
    // The topology miniport factory (the class id is not used).
    static NTSTATUS Create(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                           POOL_TYPE PoolType);

    explicit CDeviceTopology(PUNKNOWN OuterUnknown);
    ~CDeviceTopology() override;

    DECLARE_STD_UNKNOWN()

    // STATUS_DEVICE_CONFIGURATION_ERROR until Init built the description.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                   PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                   PVOID ResultantFormat, PULONG ResultantFormatLength) override;
    // Builds the filter from the device's nodes and listens to its control changes.
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    void PowerChangeNotify(POWER_STATE PowerState) override;

    // The pin of the terminal with the element id.
    NTSTATUS GetConnectionPin(ULONG ElementId, PULONG Pin) override;
    NTSTATUS GetSubdeviceName(PWSTR* Name) override;

    // Registered on the device's callback object: a control change of a node becomes its
    // control-change event.
    static VOID RaiseControlChange(PVOID Context, PVOID Argument1, PVOID Argument2);

    // What the property handlers read.
    ULONG NodeCount() const { return m_NodeCount; }
    // The element of node number Node, lent; null past the count.
    ITopologyElement* NodeElement(ULONG Node) const;
    ULONG TerminalCount() const { return m_TerminalCount; }
    ITopologyElement* TerminalElement(ULONG Pin) const;
    // Generates the control-change event of a node.
    void GenerateControlChange(ULONG Node);
    PPORTEVENTS PortEvents() const { return m_PortEvents; }

private:
    NTSTATUS CollectRecords();
    NTSTATUS BuildDescriptor();
    NTSTATUS BuildPins();
    NTSTATUS BuildNodes();
    NTSTATUS BuildConnections();
    // Connects node N from its sources (recursively up), depth-bounded.
    NTSTATUS ConnectNode(ULONG Node, ULONG Depth);
    NTSTATUS AddConnection(ULONG FromNode, ULONG FromPin, ULONG ToNode, ULONG ToPin);
    // Record lookups by element id (the first match): node number or pin, or ULONG(-1).
    ULONG NodeOfElement(ULONG ElementId) const;
    ULONG PinOfElement(ULONG ElementId) const;
    void FreeDescription();
    // A pin's name identifier from the settings ("%s_%02d" of Base and the pin).
    const GUID* PinName(PCWSTR Base, ULONG Pin, GUID* Field, const GUID* Default);

    PCFILTER_DESCRIPTOR* m_Filter = nullptr;
    PCPIN_DESCRIPTOR* m_Pins = nullptr;
    PCNODE_DESCRIPTOR* m_Nodes = nullptr;
    PCCONNECTION_DESCRIPTOR* m_Connections = nullptr;
    PPORTTOPOLOGY m_Port = nullptr;      // lent by the port that owns this miniport
    PPORTEVENTS m_PortEvents = nullptr;  // the same port's face, lent
    PWSTR m_Name = nullptr;
    PVOID m_Registration = nullptr;
    IAudioHal* m_Device = nullptr;
    ULONG m_PowerState = PowerDeviceD0;
    // Terminal and node records: the elements (one reference each) in record order; the index is
    // the pin or node number.
    ITopologyElement** m_Terminals = nullptr;
    ULONG m_TerminalCount = 0;
    ITopologyElement** m_NodeRecords = nullptr;
    ULONG m_NodeCount = 0;
    CPointerList* m_ConnectionList = nullptr;  // PCCONNECTION_DESCRIPTOR blocks, newest first
    ULONG m_ConnectionCount = 0;
    // Where the connection walk stands at each node.
    enum : UCHAR { kUntouched = 0, kConnecting = 1, kConnected = 2 };
    PUCHAR m_Walk = nullptr;
    GUID m_SpdifOutName{};
    GUID m_SpdifInName{};
    GUID m_LineInName{};
};
