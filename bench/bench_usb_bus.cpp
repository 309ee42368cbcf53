// The simulated USB bus in virtual time: what one second of isochronous playback costs (URBs of
// 10 packets, four in flight, resubmitted from their completion routines), and one synchronous
// control request.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/usb/usb_bus.h"
#include "sim/headset/default_headset.h"

namespace {

namespace hs = sim::default_headset;

// Sends one URB and returns its final status. The event and status block live in this stack frame,
// so the function must not return while the request is still pending.
NTSTATUS SubmitSync(PDEVICE_OBJECT pdo, PURB urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &iosb);
    // The URB travels in the next stack location, the one the called driver reads, so it has to be
    // set before IoCallDriver.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// A bus with the default headset configured and its playback setting selected.
struct Session {
    plat::UsbBus bus;
    USBD_PIPE_HANDLE pipe = nullptr;
    Session() {
        bus.Plug(sim::MakeDefaultHeadset());
        auto* headset = bus.DeviceAs<sim::AudioDevice10>();
        const auto& config = headset->Descriptors().configurations[0];
        // The parsing and request-building calls take a non-const descriptor pointer, so they work
        // on a copy that lasts as long as the constructor.
        std::vector<uint8_t> cd(config.begin(), config.end());
        auto* d = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cd.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (LONG i = 0; i < d->bNumInterfaces; ++i)
            list.push_back({USBD_ParseConfigurationDescriptorEx(d, d, i, 0, -1, -1, -1), nullptr});
        // The null descriptor ends the list; without it the request builder would read past the
        // last interface.
        list.push_back({nullptr, nullptr});
        PURB select = USBD_CreateConfigurationRequestEx(d, list.data());
        // This must complete first, because the interface request below takes the configuration
        // handle it returns.
        SubmitSync(bus.Pdo(), select);
        // Words of 64 bits give the URB its alignment; dividing by 8 and adding 1 rounds the byte
        // size up.
        std::vector<uint64_t> words(GET_SELECT_INTERFACE_REQUEST_SIZE(1) / 8 + 1, 0);
        auto* si = reinterpret_cast<PURB>(words.data());
        UsbBuildSelectInterfaceRequest(si, GET_SELECT_INTERFACE_REQUEST_SIZE(1),
                                       select->UrbSelectConfiguration.ConfigurationHandle,
                                       hs::kPlaybackInterface, 1);
        SubmitSync(bus.Pdo(), si);
        pipe = reinterpret_cast<struct _URB_SELECT_INTERFACE*>(si)->Interface.Pipes[0].PipeHandle;
        // The request came from pool and is the caller's to free, here only after its
        // configuration handle has been used.
        ExFreePool(select);
    }
};

// One transfer that keeps itself going: Send submits the IRP and Completed calls Send again, until
// the count shared by the slots reaches zero. The pointers have no defaults and must be filled in
// before the first Send.
struct Slot {
    PIRP irp;
    std::vector<uint64_t> urb = std::vector<uint64_t>(GET_ISO_URB_SIZE(10) / 8 + 1, 0);
    std::vector<uint8_t> buffer = std::vector<uint8_t>(10 * 192, 0x11);
    PDEVICE_OBJECT pdo;
    USBD_PIPE_HANDLE pipe;
    ULONG* remaining;

    void Send() {
        if (*remaining == 0)
            return;
        --*remaining;
        auto* u = reinterpret_cast<PURB>(urb.data());
        // Clears whatever the previous trip left in the URB, such as packet lengths and statuses.
        std::memset(u, 0, urb.size() * 8);
        u->UrbHeader.Length = USHORT(GET_ISO_URB_SIZE(10));
        u->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
        u->UrbIsochronousTransfer.PipeHandle = pipe;
        u->UrbIsochronousTransfer.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
        u->UrbIsochronousTransfer.TransferBuffer = buffer.data();
        u->UrbIsochronousTransfer.TransferBufferLength = ULONG(buffer.size());
        u->UrbIsochronousTransfer.NumberOfPackets = 10;
        // Packet k starts at k * 192, so the last starts at 1728 and ends at 1920, the buffer's
        // size.
        for (ULONG k = 0; k < 10; ++k)
            u->UrbIsochronousTransfer.IsoPacket[k].Offset = k * 192;
        // Resets the IRP for another trip; it must come before the stack location and completion
        // routine are set, as it wipes both.
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = u;
        IoSetCompletionRoutine(irp, &Slot::Completed, this, TRUE, TRUE, TRUE);
        IoCallDriver(pdo, irp);
    }
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context) {
        static_cast<Slot*>(context)->Send();
        // Keeps the I/O manager from touching the IRP further: the slot owns it and may already
        // have resubmitted it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

void BM_IsochronousPlaybackSecond(benchmark::State& state) {
    Session session;
    for (auto _ : state) {
        session.bus.DeviceAs<sim::AudioDevice10>()->Speaker()->Clear();
        // 100 URBs of 10 packets make 1000 packets, one second at a packet per millisecond.
        ULONG remaining = 100;
        std::vector<std::unique_ptr<Slot>> slots;
        for (int i = 0; i < 4; ++i) {
            auto slot = std::make_unique<Slot>();
            slot->irp = IoAllocateIrp(CCHAR(session.bus.Pdo()->StackSize), FALSE);
            slot->pdo = session.bus.Pdo();
            slot->pipe = session.pipe;
            slot->remaining = &remaining;
            slots.push_back(std::move(slot));
        }
        for (auto& s : slots)
            s->Send();
        // The resubmissions run inside this call. The 100 ms beyond the second let the last URBs
        // finish before their IRPs are freed.
        plat::AdvanceTime(1100 * plat::kTicksPerMs);
        for (auto& s : slots)
            IoFreeIrp(s->irp);
    }
    plat::ResetKernel();
}
BENCHMARK(BM_IsochronousPlaybackSecond)->Unit(benchmark::kMillisecond);

void BM_ControlRequest(benchmark::State& state) {
    Session session;
    std::vector<uint8_t> device(18);
    URB urb{};
    for (auto _ : state) {
        // Built anew each time, since a completed request writes its results into the URB; 18
        // bytes is the length of a USB device descriptor.
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device.data(), nullptr, 18,
                                     nullptr);
        benchmark::DoNotOptimize(SubmitSync(session.bus.Pdo(), &urb));
    }
    plat::ResetKernel();
}
BENCHMARK(BM_ControlRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
