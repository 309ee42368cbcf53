// Test double of a topology miniport, shared by the tests of the port-class framework, the
// driver's device start-up and the simulated machine: it describes the filter it is given, keeps
// the port it was bound to, and counts the doubles alive so a test can see that the framework let
// go of every one. A test that needs an interface of its own derives from it and answers that
// interface in NonDelegatingQueryInterface before falling back to this class.
#pragma once

#include "platform/portcls/portcls.h"

namespace plat {

class CTopologyMiniportDouble : public IMiniportTopology, public CUnknown {
public:
    // `alive` (optional) counts the doubles that exist.
    explicit CTopologyMiniportDouble(const PCFILTER_DESCRIPTOR* description, int* alive = nullptr);
    ~CTopologyMiniportDouble() override;
    DECLARE_STD_UNKNOWN()

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                   PULONG) override {
        return STATUS_NOT_IMPLEMENTED;  // the framework's own intersection
    }
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTTOPOLOGY port) override;

    // The port the double was bound to (referenced by the double), null before Init.
    PPORTTOPOLOGY Port() const { return m_Port; }

private:
    const PCFILTER_DESCRIPTOR* m_Description;
    int* m_Alive;
    PPORTTOPOLOGY m_Port = nullptr;
};

// Makes a port of `portClass`, binds `miniport` to it and registers it as the subdevice `name`:
// a device start-up's usual steps. The caller's reference on the miniport is passed on (released
// here whatever happens).
NTSTATUS RegisterMiniportDouble(PDEVICE_OBJECT device, PIRP irp, REFCLSID portClass,
                                PUNKNOWN miniport, const char16_t* name);

}  // namespace plat
