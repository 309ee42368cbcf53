// The common base of everything the device model places in its graph: units and terminals of the
// audio function and the kernel-streaming nodes built from them. An element has an id, a type
// code (a descriptor subtype for units and terminals, a node code for nodes) and the ids of the
// elements that feed it. ITopologyElement is the face through which the device-level object, the
// stream engine and the topology miniport walk the graph without knowing the concrete class.
#pragma once

#include "platform/portcls/unknown.h"

// {200AFF7F-71A4-4FFC-BF4F-61F2B8A522B5}
inline constexpr GUID IID_ITopologyElement = {
    0x200AFF7F, 0x71A4, 0x4FFC, {0xBF, 0x4F, 0x61, 0xF2, 0xB8, 0xA5, 0x22, 0xB5}};

// The pool tag of the source-id arrays.
#define TOPOLOGY_ELEMENT_TAG ((ULONG)0x6F706F54)  // "Topo"

struct ITopologyElement : public IUnknown {
    virtual ULONG GetId() = 0;
    virtual ULONG GetType() = 0;
    virtual ULONG GetSourceCount() = 0;
    // *Count is the capacity of Ids on the way in and the number copied on the way out (the
    // stored count when that is smaller). STATUS_INVALID_PARAMETER for null arguments.
    virtual NTSTATUS GetSourceIds(PULONG Count, PULONG Ids) = 0;
    // Write cached control values back to the device / read the device's values into the cache
    // and the settings; the base does nothing.
    virtual NTSTATUS RestoreState() = 0;
    virtual NTSTATUS SaveState() = 0;
    // Stores a copy of the ids (count 0: an empty list). STATUS_INVALID_PARAMETER for a non-zero
    // count with null ids, STATUS_INSUFFICIENT_RESOURCES when the copy cannot be allocated (the
    // earlier list is then kept).
    virtual NTSTATUS SetSourceIds(ULONG Count, const ULONG* Ids) = 0;
};
using PTOPOLOGYELEMENT = ITopologyElement*;

class CTopologyElement : public ITopologyElement, public CUnknown {
public:
    // Never aggregated: the element is its own outer object. The count starts at 0; the creator
    // takes the first reference.
    CTopologyElement(ULONG ElementId, ULONG TypeCode);
    ~CTopologyElement() override;

    DECLARE_STD_UNKNOWN()

    ULONG GetId() override;
    ULONG GetType() override;
    ULONG GetSourceCount() override;
    NTSTATUS GetSourceIds(PULONG Count, PULONG Ids) override;
    NTSTATUS RestoreState() override;
    NTSTATUS SaveState() override;
    NTSTATUS SetSourceIds(ULONG Count, const ULONG* Ids) override;

protected:
    ULONG m_ElementId;
    ULONG m_TypeCode;
    ULONG m_SourceCount = 0;
    PULONG m_SourceIds = nullptr;  // paged pool, "Topo"; null when the count is 0
};
