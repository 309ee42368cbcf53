// A simulated machine with the ASIO headset plugged in, and ASIO clients as processes of their
// own (64-bit or 32-bit) that open the ASIO interface and send its requests as music software
// does: their handles are their process's, the driver maps the shared buffers into their process.
#pragma once

#include <cstring>
#include <vector>

#include "contract/asio_requests.h"
#include "contract/device_interface_classes.h"
#include "driver/adapter/tests/machine_fixture.h"
#include "driver/device/settings_store.h"
#include "platform/kernel/mdl.h"
#include "sim/machine/asio_process.h"

namespace mtest {

class AsioClient : public sim::AsioProcess {
public:
    using AsioProcess::AsioProcess;

    NTSTATUS Set(ULONG code, ULONG value) { return Request(code, &value, 4, nullptr, 0); }
    ULONG Get(ULONG code) {
        ULONG value = 0xFFFFFFFF;
        EXPECT_EQ(Request(code, nullptr, 0, &value, 4), STATUS_SUCCESS);
        return value;
    }
    // An event of the process, as the handle the process passes (4 or 8 bytes).
    HANDLE CreateEvent() {
        plat::ScopedProcessContext in(Process());
        HANDLE handle = nullptr;
        EXPECT_EQ(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE),
                  STATUS_SUCCESS);
        return handle;
    }
    PKEVENT ReferenceEvent(HANDLE handle) {
        plat::ScopedProcessContext in(Process());
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                            UserMode, &object, nullptr),
                  STATUS_SUCCESS);
        return static_cast<PKEVENT>(object);
    }
    std::vector<uint8_t> HandleBytes(HANDLE handle) {
        const ULONG64 value = reinterpret_cast<ULONG_PTR>(handle);
        std::vector<uint8_t> bytes(Is32Bit() ? 4 : 8);
        std::memcpy(bytes.data(), &value, bytes.size());
        return bytes;
    }
    NTSTATUS WithHandle(ULONG code, HANDLE handle) {
        const std::vector<uint8_t> bytes = HandleBytes(handle);
        return Request(code, bytes.data(), ULONG(bytes.size()), nullptr, 0);
    }

    // Shared buffers for the given channels ({isInput, channel}); the addresses of the endpoints'
    // buffers in the process.
    NTSTATUS CreateBuffers(ULONG frames, const std::vector<asio::BufferRequestEntry>& channels,
                           ULONG endpoints, std::vector<asio::SharedBufferHeader*>* buffers) {
        std::vector<uint8_t> request(sizeof(asio::BufferRequestHeader) +
                                     channels.size() * sizeof(asio::BufferRequestEntry));
        asio::BufferRequestHeader header{0, ULONG(channels.size()), frames};
        std::memcpy(request.data(), &header, sizeof(header));
        if (!channels.empty())
            std::memcpy(request.data() + sizeof(header), channels.data(),
                        channels.size() * sizeof(asio::BufferRequestEntry));
        const ULONG width = Is32Bit() ? 4 : 8;
        std::vector<uint8_t> reply(endpoints * width);
        ULONG returned = 0;
        const NTSTATUS status = Request(asio::kCreateBuffers, request.data(), ULONG(request.size()),
                                        reply.data(), ULONG(reply.size()), &returned);
        if (buffers) {
            buffers->clear();
            for (ULONG i = 0; NT_SUCCESS(status) && i < endpoints; ++i) {
                ULONG64 address = 0;
                std::memcpy(&address, reply.data() + i * width, width);
                buffers->push_back(reinterpret_cast<asio::SharedBufferHeader*>(address));
            }
        }
        return status;
    }
};

class AsioTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(machine_->Plug(sim::MakeAsioHeadset()), STATUS_SUCCESS);
        ASSERT_TRUE(machine_->DeviceStarted());
        link_ = machine_->FindInterface(GUID_AsioPrivateInterface, kAsioReferenceString);
        ASSERT_FALSE(link_.empty());
    }
    void TearDown() override {
        EXPECT_EQ(plat::OutstandingUserMappings(), 0u);
        MachineTest::TearDown();
    }
    CUSBAdapter* Usb() { return static_cast<CUSBAdapter*>(Adapter()); }
    bool WriteSetting(PCWSTR name, LONG value) {
        return NT_SUCCESS(AccessSettingsValue(machine_->Fdo(), kSettingsWrite, nullptr, name,
                                              REG_BINARY, &value, sizeof(value)));
    }
    // Between advances of virtual time, while the bus is idle.
    sim::AudioDevice10* Headset() { return machine_->Bus().DeviceAs<sim::AudioDevice10>(); }

    std::u16string link_;
};

}  // namespace mtest
