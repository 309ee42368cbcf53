// The bus's own records and the helpers its files share: the PDO extension, pipes, transfers on
// their way through the scheduler, completions waiting to run, and the lock guard. Only the
// usb_bus*.cpp files include this; clients see usb_bus.h.
//
// Where the bus lives:
//   usb_bus.cpp            construction, state, injected faults, device access
//   usb_bus_port.cpp       port operations: plug, enumeration, unplug, status, reset, cycle, idle
//   usb_bus_pdo.cpp        the PDO's dispatch routines and the bus interface
//   usb_bus_urb.cpp        URB decoding: the route table and one decoder per URB family
//   usb_bus_scheduler.cpp  the frame timer, the queue, completion and cancellation
//   usb_bus_transfers.cpp  carrying out each kind of transfer against the device
//   usb_bus_capture.cpp    the usbmon events the bus writes
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/sync.h"
#include "platform/usb/usb_bus.h"

namespace plat {

struct UsbBus::PdoExtension {
    UsbBus* bus = nullptr;
    PDEVICE_OBJECT self = nullptr;
    bool gone = false;
};

struct UsbBus::Pipe {
    UCHAR address = 0;
    UCHAR type = 0;
    UCHAR interval = 0;
    UCHAR interfaceNumber = 0;
    USHORT maxPacket = 0;
    bool halted = false;
    ULONG nextFrame = 0;  // isochronous: the frame after the last one scheduled
};

struct UsbBus::Transfer {
    enum class Kind { Control, SelectConfiguration, SelectInterface, BulkOrInterrupt, Iso };
    Kind kind = Kind::Control;
    PIRP irp = nullptr;
    PURB urb = nullptr;
    uint64_t seq = 0;
    uint64_t due = 0;  // microframe
    // A request on the default pipe: the interrupt time its due microframe had when it was
    // queued, by which it is done however far the frame clock falls behind meanwhile.
    ULONGLONG deadline = ~0ULL;
    bool hung = false;
    bool cancelling = false;  // its cancel routine is running
    uintptr_t pipe = 0;       // 0: the default pipe
    UCHAR endpoint = 0;
    UCHAR xferType = UsbCapture::kControl;
    ULONG pollFrames = 1;  // interrupt and bulk IN: frames between polls
    // Interrupt and isochronous: the endpoint's period, in frames (microframes at high speed).
    ULONG period = 0;
    bool asap = false;  // isochronous, started as soon as possible
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    bool hasSetup = false;
    PUCHAR buffer = nullptr;
    ULONG length = 0;
    ULONG* lengthField = nullptr;  // the URB's TransferBufferLength
    // Isochronous.
    ULONG startFrame = 0;
    ULONG packetsPerFrame = 1;
    ULONG microframeStep = 0;
    std::vector<bool> late;
    ULONG executed = 0;  // packets carried out so far
    ULONG errors = 0;    // of those, the ones that failed
    // The microframe by which packet k has been carried out: the end of its frame.
    uint64_t PacketDone(ULONG k) const {
        return (uint64_t(startFrame) + k / packetsPerFrame + 1) * 8;
    }
    // Select configuration: a copy of the descriptor.
    std::vector<uint8_t> configuration;

    bool In() const { return (endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0; }

    // An isochronous transfer that ends without being carried out (cancelled, aborted, reset,
    // the device gone): none of its packets was sent.
    void MarkUnsentPackets() {
        auto& u = urb->UrbIsochronousTransfer;
        for (ULONG k = 0; k < u.NumberOfPackets; ++k) {
            if (u.IsoPacket[k].Status != USBD_STATUS_PENDING)
                continue;
            u.IsoPacket[k].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            if (In())
                u.IsoPacket[k].Length = 0;
            ++u.ErrorCount;
        }
    }
};

struct UsbBus::Completion {
    PIRP irp;
    NTSTATUS status;
};

class SpinGuard {
public:
    explicit SpinGuard(KSPIN_LOCK* lock) : lock_(lock) { KeAcquireSpinLock(lock_, &old_); }
    ~SpinGuard() { KeReleaseSpinLock(lock_, old_); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    KSPIN_LOCK* lock_;
    KIRQL old_ = PASSIVE_LEVEL;
};

inline UsbBus::PdoExtension* ExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<UsbBus::PdoExtension*>(device->DeviceExtension);
}

// Completes a request on the caller's thread (requests the bus answers without queuing).
inline NTSTATUS CompleteNow(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The bytes between an isochronous packet's offset and the next one's (or the buffer's end).
inline ULONG IsoSlot(const struct _URB_ISOCH_TRANSFER& u, ULONG k, ULONG length) {
    return (k + 1 < u.NumberOfPackets ? u.IsoPacket[k + 1].Offset : length) - u.IsoPacket[k].Offset;
}

// The interface descriptor (number, alternate setting) of a validated configuration and its
// endpoint descriptors; null when absent or when fewer endpoints follow than it declares.
const USB_INTERFACE_DESCRIPTOR* FindInterface(
    std::span<const uint8_t> configuration, UCHAR number, UCHAR alternate,
    std::vector<const USB_ENDPOINT_DESCRIPTOR*>* endpoints);

// The handle a successful configuration selection gives its client.
inline uintptr_t ConfigurationHandleFor(ULONG token) {
    return uintptr_t(0xC0F00000) + token;
}

}  // namespace plat
