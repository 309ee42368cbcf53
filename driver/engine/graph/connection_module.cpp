#include "driver/engine/graph/connection_module.h"

#include "driver/engine/graph/rate_group_module.h"

CConnectionModule::CConnectionModule(CRateGroupModule* module, IDspNode* producer, ULONG kind,
                                     ULONG wide)
    : CDspUnknown(nullptr), m_module(module), m_producer(producer), m_kind(kind), m_wide(wide) {}

CConnectionModule::~CConnectionModule() {
    if (m_module != nullptr)
        m_module->Unlink(this);
}

NTSTATUS CConnectionModule::Connect(CRateGroupModule* module, IDspNode* producer, ULONG kind,
                                    ULONG wide) {
    auto* connection = new CConnectionModule(module, producer, kind, wide);
    if (connection == nullptr)
        return E_OUTOFMEMORY;
    module->Append(connection);
    // The producer's reference is the only one: it releases the module when it lets it go.
    connection->NonDelegatingAddRef();
    const NTSTATUS status = producer->ConnectOutput(connection);
    connection->NonDelegatingRelease();
    return status;
}

NTSTATUS CConnectionModule::ConnectMixer(CConnectionModule** merge, IDspNode* highRateBus) {
    auto* connection = new CConnectionModule(nullptr, highRateBus, kNode, kWide);
    if (connection == nullptr)
        return E_OUTOFMEMORY;
    // The bus holds the module as its consumer, and that is its only reference: the mixer
    // only lends it, since the module belongs to the graph and goes when the bus goes.
    connection->NonDelegatingAddRef();
    const NTSTATUS status = highRateBus->ConnectOutput(connection);
    *merge = status == 0 ? connection : nullptr;
    connection->NonDelegatingRelease();
    return status;
}

HRESULT CConnectionModule::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IDspNodeControl)) {
        *out = static_cast<IDspNodeControl*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    return CDspUnknown::NonDelegatingQueryInterface(iid, out);
}

NTSTATUS CConnectionModule::Start() {
    m_active = 1;
    return 0;
}

NTSTATUS CConnectionModule::Stop() {
    m_active = 0;
    return 0;
}

NTSTATUS CConnectionModule::ProcessIfActive(const DspBufferTriple& pair, ULONG frames, LONG pass) {
    if (m_active == 0)
        return 0;
    return m_producer->Process1(pair, frames, pass);
}
