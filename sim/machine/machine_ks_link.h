// The machine's own kernel-streaming requests to the driver, through its gateway, as the audio
// stack makes them: the transport that lets the configuration library's endpoint discovery
// (outside/vornalib) run inside the simulated machine.
#pragma once

#include <string>
#include <vector>

#include "outside/vornalib/ks_link.h"
#include "sim/machine/machine.h"

namespace sim {

class MachineKsLink : public vorna::KsLink {
public:
    explicit MachineKsLink(Machine& machine) : machine_(machine) {}
    std::vector<std::u16string> Interfaces(const GUID& interfaceClass) override {
        return machine_.Interfaces(interfaceClass);
    }
    uint64_t Open(const std::u16string& link) override {
        uint64_t file = 0;
        return NT_SUCCESS(machine_.ClientGateway().CreateFile(link, &file)) ? file : 0;
    }
    void Close(uint64_t file) override {
        if (file)
            machine_.ClientGateway().CloseHandle(file);
    }
    NTSTATUS Send(uint64_t file, const std::vector<uint8_t>& request, std::vector<uint8_t>* value,
                  uint32_t* returned) override {
        ULONG got = 0;
        const NTSTATUS status = machine_.ClientGateway().DeviceIoControl(
            file, IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()), value->data(),
            ULONG(value->size()), &got);
        if (returned)
            *returned = got;
        return status;
    }

private:
    Machine& machine_;
};

}  // namespace sim
