// CMuxNode: the selector node. Its inputs are its source ids, numbered from 1; the nodes on one
// input's path listen to it (ISelectorListener) and learn which input is selected.
#pragma once

#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/pointer_list.h"

class CMuxNode : public ISelectorNode, public CTopologyElement {
public:
    CMuxNode(ULONG ElementId, ULONG TypeCode = kNodeSelector);
    ~CMuxNode() override;

    DECLARE_STD_UNKNOWN()

    NTSTATUS GetSource(PULONG Input) override;
    // STATUS_INVALID_PARAMETER above the input count; tells every listener in list order,
    // stopping at the first that fails.
    NTSTATUS SetSource(ULONG Input) override;
    NTSTATUS GetSourceCount(PULONG Count) override;
    // The list takes a reference; STATUS_UNSUCCESSFUL before the sources were set.
    NTSTATUS AddListener(ISelectorListener* Listener) override;
    // Creates the listener list first (STATUS_UNSUCCESSFUL when it cannot).
    NTSTATUS SetSourceIds(ULONG Count, const ULONG* Ids) override;

protected:
    NTSTATUS NotifyListeners();

    ULONG m_CurrentInput = 1;
    CPointerList* m_Listeners = nullptr;  // ISelectorListener, referenced
};
