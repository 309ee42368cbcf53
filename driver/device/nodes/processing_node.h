// CProcessingNode: the choice among the endpoint kinds an output terminal can present itself as
// (speaker, headphones, line, S/PDIF ...). The nodes upstream of it keep their values per kind and
// listen to it (IEndpointKindListener).
#pragma once

#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/pointer_list.h"

class CProcessingNode : public ITerminalTypeSelector, public CTopologyElement {
public:
    explicit CProcessingNode(ULONG ElementId);
    ~CProcessingNode() override;

    DECLARE_STD_UNKNOWN()

    NTSTATUS GetEndpointKind(PULONG Kind) override;
    NTSTATUS GetKindCount(PULONG Count) override;
    NTSTATUS GetKinds(PULONG Kinds) override;
    // STATUS_INVALID_PARAMETER for a kind not in the list; the current one changes nothing;
    // another becomes current, marks the node changed and tells every listener.
    NTSTATUS SelectKind(ULONG Kind) override;
    BOOLEAN IsChanged() override;
    NTSTATUS ClearChanged() override;
    NTSTATUS AddListener(IEndpointKindListener* Listener) override;
    NTSTATUS Init(ULONG SourceId, ULONG Count, const ULONG* Kinds) override;

protected:
    bool Offers(ULONG Kind) const;
    // Every listener in list order, up to the first that fails.
    NTSTATUS TellListeners(ULONG Kind, PCALLBACK_OBJECT Callback);

    ULONG m_ValueCount = 0;
    PULONG m_Values = nullptr;
    ULONG m_Current = 0;
    BOOLEAN m_Changed = FALSE;
    CPointerList* m_Listeners = nullptr;  // IEndpointKindListener, referenced
};
