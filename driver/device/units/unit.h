// CUnit: one entity of the AudioControl interface of a USB Audio Class function (a terminal, a
// mixer, selector or feature unit, a class 2.0 clock source or extension unit).
//
// A unit keeps a copy of its descriptor, builds the kernel-streaming nodes that stand for its
// controls and pins, registers them with the function (CAudioHal::AddNode) and chains them, and
// carries out its nodes' control requests on the device as one synchronous class or vendor
// control transfer each (IUSBDevice::SubmitUrbSync, nothing retried).
//
// Node creation: a node's id is the function's node count when it is made; it is held by the
// function's node list and by the unit's own list (newest first). The newest node is the unit's
// input end, the oldest its output end.
//
// Units run at passive level and keep no state between the requests of their control operations,
// so property requests, the interrupt thread and power transitions may reach one unit together.
#pragma once

#include "driver/device/audio_hal.h"
#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/pointer_list.h"
#include "driver/device/usb_device_interface.h"

// Pool tag of the unit's descriptor copy and node list ("AUAT").
#define UNIT_TAG ((ULONG)0x54415541)

// Class-specific descriptor types and AudioControl subtypes the units read.
inline constexpr UCHAR kCsInterface = 0x24;
inline constexpr UCHAR kAcInputTerminal = 0x02;
inline constexpr UCHAR kAcOutputTerminal = 0x03;
inline constexpr UCHAR kAcMixerUnit = 0x04;
inline constexpr UCHAR kAcSelectorUnit = 0x05;
inline constexpr UCHAR kAcFeatureUnit = 0x06;
inline constexpr UCHAR kAcExtensionUnit20 = 0x09;
inline constexpr UCHAR kAcClockSource20 = 0x0A;

// Class requests of class 1.0 (and 2.0).
inline constexpr UCHAR kRequestSetCur = 0x01;
inline constexpr UCHAR kRequestGetCur = 0x81;
inline constexpr UCHAR kRequestGetMin = 0x82;
inline constexpr UCHAR kRequestGetMax = 0x83;
inline constexpr UCHAR kRequestGetRes = 0x84;
inline constexpr UCHAR kRequestCur20 = 0x01;
inline constexpr UCHAR kRequestRange20 = 0x02;
inline constexpr UCHAR kRequestMem20 = 0x03;

// Whether a node of this type code is fed by exactly one source that the chain sets.
bool IsChainedNodeType(ULONG TypeCode);

class CUnit : public CTopologyElement {
public:
    // A provisional element id (the parser's unit count) and type 0 until the descriptor is read.
    explicit CUnit(ULONG ProvisionalId);
    ~CUnit() override;

    // Copies bLength bytes of the descriptor and keeps the owner (not referenced: the function
    // outlives its units). STATUS_INVALID_PARAMETER for null arguments or a descriptor too short
    // to name its entity.
    NTSTATUS SetDescriptor(const UCHAR* Descriptor, IAudioHal* Owner);
    // The device reported a change of this entity: the node that stands for it.
    virtual NTSTATUS ReadStatusChange(ULONG ControlSelector, ULONG Channel, PULONG NodeId);

    // The node list takes a reference and puts the node first.
    NTSTATUS AddNode(ITopologyElement* Node);
    // Chains the nodes inside the unit: every node is fed by its newer neighbour, except that
    // output pin nodes (code 1) hang side by side behind the node before them.
    NTSTATUS LinkNodes();
    // The oldest node (the unit's output end); STATUS_UNSUCCESSFUL without nodes.
    NTSTATUS GetOutputNodeId(PULONG Id);
    // Feeds the unit's input end (the newest node) from outside: a selector or sum takes the
    // whole list when the count matches, a chained node the first id; anything else stays.
    NTSTATUS SetInputSources(ULONG Count, const ULONG* Ids);

    const UCHAR* Descriptor() const { return m_Descriptor; }
    ULONG DescriptorLength() const { return m_Descriptor ? m_Descriptor[0] : 0; }
    IAudioHal* Owner() const { return m_Owner; }
    ULONG NodeCount() const { return m_NodeList ? m_NodeList->GetCount() : 0; }
    // The unit's nodes, newest first (lent).
    ITopologyElement* NodeAt(ULONG Index) const;

    // The class's node builder; the plain unit builds none.
    virtual NTSTATUS BuildNodes(IAudioHal* Hal);

protected:
    // The parse sequence every class runs: the arguments, the descriptor type and subtype (and a
    // length of at least MinimumLength), the copy, the node builder, the chain. The first failure
    // is returned; the chain is not linked after one.
    NTSTATUS ParseWith(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal, UCHAR Subtype,
                       ULONG MinimumLength);
    // Registers a node made by a builder with the function and the unit.
    NTSTATUS RegisterNode(IAudioHal* Hal, ITopologyElement* Node);
    // One class-interface or vendor-interface control transfer with this entity in the high byte
    // of Index. *Received: the bytes an IN request returned.
    NTSTATUS SendRequest(bool Vendor, bool In, UCHAR Request, USHORT Value, PVOID Buffer,
                         ULONG Length, PULONG Received = nullptr);
    // A GET request that must return all Length bytes to count.
    NTSTATUS GetExact(bool Vendor, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length);
    UCHAR EntityId() const { return m_Descriptor ? m_Descriptor[3] : 0; }

    IAudioHal* m_Owner = nullptr;
    PUCHAR m_Descriptor = nullptr;       // paged
    CPointerList* m_NodeList = nullptr;  // ITopologyElement, referenced, newest first
};

// Writes the first source id of a node, keeping any others.
NTSTATUS SetFirstSourceId(ITopologyElement* Node, ULONG SourceId);
