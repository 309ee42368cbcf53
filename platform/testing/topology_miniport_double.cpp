/*
 * Implements a test miniport that hands out a fixed filter description and holds a reference on
 * its port, and a helper that creates, initialises and registers a port, each step running only if
 * the one before succeeded.
 */
#include "platform/testing/topology_miniport_double.h"

namespace plat {

CTopologyMiniportDouble::CTopologyMiniportDouble(const PCFILTER_DESCRIPTOR* description, int* alive)
    : CUnknown(nullptr), m_Description(description), m_Alive(alive) {
    if (m_Alive)
        ++*m_Alive;
}

CTopologyMiniportDouble::~CTopologyMiniportDouble() {
    if (m_Port)
        m_Port->Release();
    if (m_Alive)
        --*m_Alive;
}

NTSTATUS CTopologyMiniportDouble::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    // Both interface ids get the same pointer, cast explicitly because a PVOID carries no
    // base-class adjustment.
    if (out && (IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportTopology))) {
        *out = static_cast<IMiniportTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

// Hands out the constructor's pointer without copying, so the description must outlive its users.
NTSTATUS CTopologyMiniportDouble::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = const_cast<PPCFILTER_DESCRIPTOR>(m_Description);
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyMiniportDouble::Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) {
    if (m_Port)
        m_Port->Release();
    m_Port = port;
    if (m_Port)
        m_Port->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS RegisterMiniportDouble(PDEVICE_OBJECT device, PIRP irp, REFCLSID portClass,
                                PUNKNOWN miniport, const char16_t* name) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (NT_SUCCESS(status))
        status = port->Init(device, irp, miniport, nullptr, nullptr);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(device, const_cast<PWSTR>(name), port);
    // Drops the local reference on success and failure alike; the check covers a port that was
    // never made.
    if (port)
        port->Release();
    // A caller that goes on using the miniport needs another reference of its own.
    miniport->Release();
    return status;
}

}  // namespace plat
