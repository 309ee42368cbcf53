// The pieces the bus tests share: a bus with the default headset plugged in, leak checks, and a
// client that sends requests to the PDO the way a USB client driver does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/usb/usb_bus.h"
#include "sim/headset/default_headset.h"

namespace usbtest {

namespace hs = sim::default_headset;

// Sends an internal device-control request with Argument1 and waits for it (the waiting test
// thread lets virtual time run).
inline NTSTATUS SendInternal(PDEVICE_OBJECT pdo, ULONG code, PVOID argument1) {
    // The event and the status block live on this stack frame and the request writes to both, so
    // the wait below has no timeout: returning while the request is pending would leave it with
    // dead addresses.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp =
        IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The build call knows nothing of Argument1, so it is placed in the stack location the PDO
    // will see, before the IRP is sent. From IoCallDriver on, the IRP belongs to the I/O manager
    // and is not touched again here.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
    NTSTATUS status = IoCallDriver(pdo, irp);
    // Only a pending request takes its result from the status block; otherwise the dispatch
    // routine's return value is already final.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

inline NTSTATUS SubmitUrb(PDEVICE_OBJECT pdo, PURB urb) {
    return SendInternal(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}

// A request the test submits without waiting: completes into `status` and `done`.
class AsyncRequest {
public:
    // The IRP gets as many stack locations as the PDO asks for and none for this class, which
    // keeps its state in the object instead.
    explicit AsyncRequest(PDEVICE_OBJECT pdo) : pdo_(pdo) {
        irp_ = IoAllocateIrp(CCHAR(pdo->StackSize), FALSE);
    }
    // The object owns the IRP throughout, so a request must have completed before its AsyncRequest
    // is destroyed.
    ~AsyncRequest() { IoFreeIrp(irp_); }
    // A copy would free the same IRP twice, and the completion routine holds this object's address
    // as its context.
    AsyncRequest(const AsyncRequest&) = delete;
    AsyncRequest& operator=(const AsyncRequest&) = delete;

    // Returns what the bus's dispatch routine returned.
    NTSTATUS Send(ULONG code, PVOID argument1) {
        // Reinitialising the IRP lets one object send repeatedly, but only once the previous
        // request has completed. It comes before the stack location is filled, since it wipes what
        // was there.
        IoReuseIrp(irp_, STATUS_NOT_SUPPORTED);
        // Cleared before the call because the bus may complete the request inside IoCallDriver;
        // clearing it afterwards would lose that completion.
        done = false;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.Others.Argument1 = argument1;
        // The three TRUE values ask for the callback on success, error and cancellation, so a
        // cancelled request also sets `done`.
        IoSetCompletionRoutine(irp_, &AsyncRequest::Completed, this, TRUE, TRUE, TRUE);
        return IoCallDriver(pdo_, irp_);
    }
    NTSTATUS Submit(PURB urb) { return Send(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }
    void Cancel() { IoCancelIrp(irp_); }

    bool done = false;
    // Meaningful only while `done` is true: Send does not reset it, so a resent request shows the
    // previous result until it completes.
    NTSTATUS status = STATUS_PENDING;
    KIRQL completionIrql = PASSIVE_LEVEL;
    // Optional; runs inside the completion routine at completionIrql, after the other results are
    // stored. Nothing in the object is touched after it returns, so it may send the request again.
    std::function<void(AsyncRequest&)> onComplete;

private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<AsyncRequest*>(context);
        self->status = irp->IoStatus.Status;
        self->completionIrql = KeGetCurrentIrql();
        self->done = true;
        if (self->onComplete)
            self->onComplete(*self);
        // Stops the I/O manager from processing the IRP further, which keeps it valid for the next
        // Send and for the destructor.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT pdo_;
    PIRP irp_ = nullptr;
};

// A URB with room for a given size, zeroed.
class UrbBuffer {
public:
    // Rounds up to whole 8-byte words while size() keeps the figure asked for: 20 bytes give (20 +
    // 7) / 8 = 3 words, 24 bytes of storage.
    explicit UrbBuffer(size_t size = sizeof(URB) + 256) : words_((size + 7) / 8, 0), size_(size) {}
    PURB get() { return reinterpret_cast<PURB>(words_.data()); }
    PURB operator->() { return get(); }
    size_t size() const { return size_; }

private:
    std::vector<uint64_t> words_;  // 8-byte aligned, as pool memory is
    size_t size_;
};

// An isochronous transfer of `packets` packets `stride` bytes apart; the header is sized for
// `headerPackets` (0: for `packets`).
inline void BuildIso(PURB u, USBD_PIPE_HANDLE pipe, void* buffer, ULONG bufferLength, ULONG packets,
                     ULONG stride, ULONG flags, ULONG startFrame = 0, ULONG headerPackets = 0) {
    // A nonzero `headerPackets` makes Length disagree with NumberOfPackets on purpose. The loop
    // below still writes `packets` entries, so the URB's memory must hold that many whatever
    // Length says.
    u->UrbHeader.Length = USHORT(GET_ISO_URB_SIZE(headerPackets ? headerPackets : packets));
    u->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    auto& iso = u->UrbIsochronousTransfer;
    iso.PipeHandle = pipe;
    iso.TransferFlags = flags;
    iso.StartFrame = startFrame;
    iso.TransferBuffer = buffer;
    iso.TransferBufferLength = bufferLength;
    iso.NumberOfPackets = packets;
    for (ULONG k = 0; k < packets; ++k)
        iso.IsoPacket[k].Offset = k * stride;
}

class BusTest : public ::testing::Test {
public:
    void SetUp() override {
        // Both baselines are taken before the bus exists, so whatever it allocates counts as a
        // leak unless TearDown gets it back.
        irps_ = plat::OutstandingIrpCount();
        pool_ = plat::TakePoolSnapshot();
        bus_ = std::make_unique<plat::UsbBus>();
        ASSERT_EQ(bus_->Plug(sim::MakeDefaultHeadset()), STATUS_SUCCESS);
        headset_ = bus_->DeviceAs<sim::AudioDevice10>();
        pdo_ = bus_->Pdo();
        ASSERT_NE(pdo_, nullptr);
    }
    void TearDown() override {
        // The bus goes first so that its own IRPs and pool blocks are released before the
        // comparison; the kernel is reset only after both checks have read its state.
        bus_.reset();
        EXPECT_EQ(plat::OutstandingIrpCount(), irps_);
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetKernel();
    }

    NTSTATUS GetDescriptor(UCHAR type, UCHAR index, std::vector<uint8_t>& out, USHORT length,
                           USHORT language = 0) {
        UrbBuffer urb;
        out.assign(length, 0);
        UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     type, index, language, out.data(), nullptr, length, nullptr);
        NTSTATUS status = SubmitUrb(pdo_, urb.get());
        // Shrinks `out` to the bytes really transferred, or to nothing on failure, so callers can
        // rely on its size.
        out.resize(NT_SUCCESS(status) ? urb->UrbControlDescriptorRequest.TransferBufferLength : 0);
        return status;
    }

    // Reads the configuration and selects it with every interface at alternate setting 0; keeps
    // the interface records.
    NTSTATUS SelectConfiguration() {
        std::vector<uint8_t> head;
        NTSTATUS status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, head, 9);
        if (!NT_SUCCESS(status))
            return status;
        // The first nine bytes are enough to learn wTotalLength: 0x2C then 0x01 gives 0x012C, so
        // the second read asks for 300 bytes.
        const USHORT total = USHORT(head[2] | head[3] << 8);
        status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, configuration_, total);
        if (!NT_SUCCESS(status))
            return status;
        auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        // Looks interfaces up by number, counting from 0, with -1 matching any class, subclass or
        // protocol.
        for (LONG i = 0; i < cd->bNumInterfaces; ++i)
            list.push_back(
                {USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1), nullptr});
        list.push_back({nullptr, nullptr});
        PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
        if (!urb)
            return STATUS_INSUFFICIENT_RESOURCES;
        status = SubmitUrb(pdo_, urb);
        configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        // Each Interface pointer leads into the URB, so the records are copied before it is freed.
        // Length is used because a record grows with its pipe count; the null check skips the
        // list's terminator.
        interfaces_.clear();
        for (auto& e : list)
            if (e.Interface)
                interfaces_.emplace_back(
                    reinterpret_cast<uint8_t*>(e.Interface),
                    reinterpret_cast<uint8_t*>(e.Interface) + e.Interface->Length);
        ExFreePool(urb);
        return status;
    }

    // Selects an alternate setting; returns the interface record the bus filled.
    NTSTATUS SelectInterface(UCHAR number, UCHAR alternate,
                             USBD_INTERFACE_INFORMATION* out = nullptr, ULONG pipes = 1) {
        // Needs the handle SelectConfiguration stored; `pipes` must match the endpoint count of
        // the chosen alternate setting.
        const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
        UrbBuffer urb(size);
        UsbBuildSelectInterfaceRequest(urb.get(), size, configurationHandle_, number, alternate);
        NTSTATUS status = SubmitUrb(pdo_, urb.get());
        // Copies the fixed structure, which has room for one pipe; further pipes are not returned.
        if (out)
            *out = urb->UrbSelectInterface.Interface;
        return status;
    }

    // `data` is the payload when writing; when reading, its size on entry is the length requested,
    // and on success it is cut to what arrived.
    NTSTATUS ClassRequest(bool in, UCHAR request, USHORT value, USHORT index,
                          std::vector<uint8_t>& data,
                          USHORT function = URB_FUNCTION_CLASS_INTERFACE) {
        UrbBuffer urb;
        UsbBuildVendorRequest(
            urb.get(), function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
            in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request, value, index,
            data.empty() ? nullptr : data.data(), nullptr, ULONG(data.size()), nullptr);
        NTSTATUS status = SubmitUrb(pdo_, urb.get());
        // Kept on failure too, so a test can check the USBD code behind the NTSTATUS.
        lastUsbd_ = urb->UrbHeader.Status;
        if (in && NT_SUCCESS(status))
            data.resize(urb->UrbControlVendorClassRequest.TransferBufferLength);
        return status;
    }

    std::unique_ptr<plat::UsbBus> bus_;
    sim::AudioDevice10* headset_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::vector<uint8_t> configuration_;
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
    std::vector<std::vector<uint8_t>> interfaces_;
    USBD_STATUS lastUsbd_ = 0;

private:
    LONG irps_ = 0;
    plat::PoolSnapshot pool_;
};

}  // namespace usbtest
