// USB request blocks: what a client driver hands the bus in IOCTL_INTERNAL_USB_SUBMIT_URB. The
// layouts are those of 64-bit Windows (natural alignment, 8-byte pointers), so the sizes that
// drivers compute by hand come out right: a class or vendor request is 136 bytes, a pipe request
// 40, a select-interface request with n pipes 56 + 24 n, an isochronous transfer of n packets
// 140 + 12 n (GET_ISO_URB_SIZE).
#pragma once

#include "platform/usb/descriptors.h"

// The requests hold only pointers to the memory descriptor list, so an incomplete type is enough
// here.
struct _MDL;
typedef struct _MDL* PMDL;

// Signed on purpose of the tests below: the top bit makes a status negative, which is how success
// and error are told apart.
typedef LONG USBD_STATUS;
// The handles are opaque values given out by the bus. They all share the type PVOID, so the
// compiler does not notice a configuration handle passed where a pipe handle belongs.
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// USBD_STATUS: bits 30-31 give the state (00 success, 01 pending, 10 error, 11 halted).
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// USBD_SUCCESS looks at the sign alone, so the pending code 0x40000000 passes it as well; test for
// pending separately where a request may still be in flight. The cast to ULONG keeps the shift
// from copying the sign bit down.
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
// True for both failing states, since 10 and 11 in the top bits each make the value negative.
// USBD_HALTED then picks out the second.
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
// Halted: the endpoint stopped and must be reset.
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH ((USBD_STATUS)0xC0000003L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_XACT_ERROR ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED ((USBD_STATUS)0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR ((USBD_STATUS)0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)
// Errors: the request failed, the endpoint keeps running.
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR ((USBD_STATUS)0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
// From here the codes have both top bits set, so USBD_HALTED is true for them as well as
// USBD_ERROR: 0xC0000A00 >> 30 is 3, while 0x80000900 above gives 2.
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_FRAME_CONTROL_OWNED ((USBD_STATUS)0xC0000C00L)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED ((USBD_STATUS)0xC0000D00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_INAVLID_PIPE_FLAGS ((USBD_STATUS)0xC0005000L)
#define USBD_STATUS_TIMEOUT ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)
// Per-packet states of an isochronous transfer.
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR ((USBD_STATUS)0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT ((USBD_STATUS)0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE ((USBD_STATUS)0xC0050000L)

// URB functions (Hdr.Function).
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL 0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL 0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH 0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH 0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_RESERVED_0X0016 0x0016
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_RESERVE_0X001D 0x001D
// Does the work of the two separate functions 0x0030 and 0x0031 in one request: it resets the pipe
// on the host side and clears the stall on the device.
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER 0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER 0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT 0x0025
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE 0x0029
#define URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR 0x002A
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031
// Another name for 0x001E, not for SYNC_RESET_PIPE. A switch that lists both this and the long
// name does not compile, because the case values are equal.
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

// TransferFlags.
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
// Gives 0 or 1 whatever other flags are set: flags of 3, IN with short transfers allowed, yield 1.
// OUT is the absence of the bit, so it cannot be tested with a mask of its own.
#define USBD_TRANSFER_DIRECTION(flags) ((flags)&USBD_TRANSFER_DIRECTION_IN)
#define USBD_SHORT_TRANSFER_OK 2
#define USBD_START_ISO_TRANSFER_ASAP 4
#define USBD_DEFAULT_PIPE_TRANSFER 8

// Pipe defaults of a select-configuration request.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 4096
// These bits go into PipeFlags of a pipe record and can be combined. The client sets them before
// it submits the select request.
#define USBD_PF_CHANGE_MAX_PACKET 0x00000001
#define USBD_PF_SHORT_PACKET_OPT 0x00000002
#define USBD_PF_ENABLE_RT_THREAD_ACCESS 0x00000004
#define USBD_PF_MAP_ADD_TRANSFERS 0x00000008

// Isochronous start frames more than this far from the current frame are refused.
#define USBD_ISO_START_FRAME_RANGE 1024

// The values equal the low two bits of bmAttributes in an endpoint descriptor, so attributes of 9
// (adaptive isochronous) give 9 & 3 = 1. Renumbering would break that match.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

typedef struct _USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

// Travels both ways: the client fills the last two members before submitting a select request and
// reads the rest once it has succeeded.
typedef struct _USBD_PIPE_INFORMATION {
    // Filled by the bus.
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    // Names the endpoint in later transfer and pipe requests. It sits at offset 8 without padding,
    // because the members before it add up to 2 + 1 + 1 + 4 bytes.
    USBD_PIPE_HANDLE PipeHandle;
    // Filled by the client.
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// A record of variable length. To reach the next one in a select-configuration request, add Length
// to the byte address; pointer arithmetic on the type steps 48 bytes, which is right for exactly
// one pipe.
typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;  // this record with all its pipes
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    // Filled by the bus.
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // Declared with one element but holds NumberOfPipes of them. With no pipes the record ends at
    // offset 24, so even Pipes[0] is then outside it and belongs to the next record or to nobody.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    // Packet sizes are not stored for OUT transfers: a packet runs to the next packet's offset,
    // the last one to the end of the buffer. Offsets 0, 196 and 392 in a 588-byte buffer make
    // three packets of 196 bytes, so offsets must ascend.
    ULONG Offset;  // in the transfer buffer, set by the client
    ULONG Length;  // IN transfers: bytes received, set by the bus
    // Result of this packet alone. Single packets can fail while others arrive, so a client checks
    // each one and not just the status in the header.
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// Room the bus keeps for itself in every transfer request.
struct _URB_HCD_AREA {
    // Eight pointers, 64 bytes. They follow 64 bytes of common members, which puts the request's
    // own fields at offset 128; changing the count moves all of them.
    PVOID Reserved8[8];
};

// Every member of the URB union begins with this header, so Function can be read through UrbHeader
// before it is known which kind of request it is.
struct _URB_HEADER {
    // Bytes in the whole request, including trailing pipe records or packets. It has 16 bits, so
    // an isochronous request can describe at most 5449 packets: 140 + 12 * 5449 = 65528.
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    // Four bytes of padding follow, which brings the header to 24 and aligns the pointer that
    // comes next in most requests.
    ULONG UsbdFlags;
};

struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // One record, so a request changes one interface. It starts at offset 32, and with n pipes the
    // request is 32 + 24 + 24 n bytes long.
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure the device
    // Set by the bus when the configuration is selected. Keep it: a later select-interface request
    // has to carry it.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // one record per interface, back to back
};

// Abort pipe, reset pipe, clear stall.
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    // Ends at offset 36; the alignment of the pipe handle pads the request to 40 bytes.
    ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
    // No parameters: taking and releasing control of the frame length differ in Hdr.Function
    // alone.
    struct _URB_HEADER Hdr;
};

struct _URB_GET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    ULONG FrameLength;
    ULONG FrameNumber;
};

struct _URB_SET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    // Signed, because it is a correction relative to the present frame length and can go either
    // way.
    LONG FrameLengthDelta;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;  // ignored with USBD_DEFAULT_PIPE_TRANSFER
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    // The data is described either by this address or by the memory descriptor list in the next
    // member; the length above applies to both.
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // The eight raw bytes of the USB setup stage at offset 128: request type, request, then value,
    // index and length, low byte first. Other control requests name parts of the same eight bytes
    // and reserve the rest.
    UCHAR SetupPacket[8];
};

// The same members as a control transfer without the setup packet. Bulk and interrupt need no
// distinction here, since the pipe handle already settles the endpoint type.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;  // ignored with USBD_START_ISO_TRANSFER_ASAP; set by the bus then
    // Must not exceed the n used with GET_ISO_URB_SIZE to allocate the request, or the packet
    // array runs past the block.
    ULONG NumberOfPackets;
    ULONG ErrorCount;  // packets that failed, set by the bus
    // Starts at offset 140, straight after three ULONGs at 128, 132 and 136. Its members need
    // 4-byte alignment at most, so no padding gets in and the size stays 140 + 12 n.
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    // This pointer and the ULONG after it take the places of the pipe handle and the transfer
    // flags, so the length and buffer members have the same offsets as in a transfer request.
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    // Index and type lie on the low and high byte of the setup value: string descriptor 0x50 has
    // type 3, so the value is 0x0350. Swapping the two members would ask for another descriptor.
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Covers the request type, request and value bytes of the setup packet, so that Index falls on
    // its index field at offset 132.
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    // A feature request has no data stage. This member and the two after it fill the places of the
    // length, buffer and descriptor list, which keeps UrbLink where it is elsewhere.
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    // Lies on the value field of the setup packet, as Index below lies on its index field.
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

// Class and vendor requests; the recipient comes from Hdr.Function (URB_FUNCTION_CLASS_INTERFACE,
// URB_FUNCTION_VENDOR_OTHER and so on), the direction from TransferFlags.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    // Lies on the length field of the setup packet. The client gives the length in
    // TransferBufferLength instead.
    USHORT Reserved1;
};

struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;  // 1
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Covers the whole setup packet, since this request takes no value or index from the client.
    UCHAR Reserved1[8];
};

struct _URB_CONTROL_GET_INTERFACE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;  // 1
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    // Lies on the index field of the setup packet, at offset 132.
    USHORT Interface;
    USHORT Reserved2;
};

// The largest member is the isochronous request with one packet, so a URB takes 152 bytes. That
// also covers a select-interface request with up to four pipes, 56 + 4 * 24 = 152; more pipes or
// packets need a block sized with the macros below.
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
        struct _URB_GET_FRAME_LENGTH UrbGetFrameLength;
        struct _URB_SET_FRAME_LENGTH UrbSetFrameLength;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
        struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
        struct _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
    };
} URB, *PURB;

// A build with 4-byte pointers or changed packing stops here, where otherwise sizes and offsets
// would silently differ from those the drivers use.
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(sizeof(struct _URB_HEADER) == 24);
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80);
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40);
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136);
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 152);
// Checked apart from the total size, because the size formula for n packets depends on where the
// array begins.
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) == 140);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(sizeof(struct _URB_CONTROL_FEATURE_REQUEST) == 136);
static_assert(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) == 136);

// Sizes of the variable-length requests.
#define GET_USBD_INTERFACE_SIZE(numEndpoints)      \
    ((USHORT)(sizeof(USBD_INTERFACE_INFORMATION) + \
              ((LONG)(numEndpoints)-1) * (LONG)sizeof(USBD_PIPE_INFORMATION)))
// The cast to LONG lets a count of 0 subtract one pipe: 80 - 24 = 56. The result is cut to 16 bits
// to fit Length; the largest count an endpoint byte can hold, 255, gives 6176 and fits.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
    ((USHORT)(sizeof(struct _URB_SELECT_INTERFACE) +  \
              ((LONG)(totalPipes)-1) * (LONG)sizeof(USBD_PIPE_INFORMATION)))
// Each interface record of 48 bytes already includes one pipe, so the last term corrects by pipes
// minus interfaces and can be negative: 3 interfaces with 2 pipes give 88 + 96 - 24 = 160. The
// result is not cut to 16 bits, so check that it fits before storing it in Length.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)    \
    (sizeof(struct _URB_SELECT_CONFIGURATION) +                               \
     ((LONG)(totalInterfaces)-1) * (LONG)sizeof(USBD_INTERFACE_INFORMATION) + \
     ((LONG)(totalPipes) - (LONG)(totalInterfaces)) * (LONG)sizeof(USBD_PIPE_INFORMATION))
// One packet is part of the structure, so ten packets take 152 + 9 * 12 = 260 bytes. The result is
// a ULONG although the header's Length has 16 bits.
#define GET_ISO_URB_SIZE(n)                       \
    ((ULONG)(sizeof(struct _URB_ISOCH_TRANSFER) + \
             ((LONG)(n)-1) * (LONG)sizeof(USBD_ISO_PACKET_DESCRIPTOR)))

// Request builders. Like their macro counterparts they set the fields they name and leave the
// rest of the request as the caller prepared it (normally zeroed).

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType,
                                         UCHAR descriptorIndex, USHORT languageId,
                                         PVOID transferBuffer, PMDL transferBufferMDL,
                                         ULONG transferBufferLength, PURB link) {
    // Addresses the device. For a descriptor of an interface or endpoint the caller has to replace
    // Function afterwards.
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbHeader.Length = length;
    urb->UrbControlDescriptorRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlDescriptorRequest.TransferBufferMDL = transferBufferMDL;
    urb->UrbControlDescriptorRequest.TransferBuffer = transferBuffer;
    urb->UrbControlDescriptorRequest.DescriptorType = descriptorType;
    urb->UrbControlDescriptorRequest.Index = descriptorIndex;
    // Matters for string descriptors; USB requests for device and configuration descriptors carry
    // 0 here.
    urb->UrbControlDescriptorRequest.LanguageId = languageId;
    urb->UrbControlDescriptorRequest.UrbLink = link;
}

// op: one of the URB_FUNCTION_GET_STATUS_FROM_* functions; the answer is two bytes.
inline void UsbBuildGetStatusRequest(PURB urb, USHORT op, USHORT index, PVOID transferBuffer,
                                     PMDL transferBufferMDL, PURB link) {
    urb->UrbHeader.Function = op;
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
    // Fixed by the protocol and not a parameter, so transferBuffer or its descriptor list must
    // have room for two bytes.
    urb->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);
    urb->UrbControlGetStatusRequest.TransferBufferMDL = transferBufferMDL;
    urb->UrbControlGetStatusRequest.TransferBuffer = transferBuffer;
    // The interface number or endpoint address the status is asked of, and 0 for the device
    // itself.
    urb->UrbControlGetStatusRequest.Index = index;
    urb->UrbControlGetStatusRequest.UrbLink = link;
}

// op: one of the URB_FUNCTION_SET_FEATURE_TO_* / CLEAR_FEATURE_TO_* functions.
inline void UsbBuildFeatureRequest(PURB urb, USHORT op, USHORT featureSelector, USHORT index,
                                   PURB link) {
    urb->UrbHeader.Function = op;
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    // The meaning of the number depends on the recipient chosen by op; selector 0, for instance,
    // is the halt feature of an endpoint.
    urb->UrbControlFeatureRequest.FeatureSelector = featureSelector;
    urb->UrbControlFeatureRequest.Index = index;
    urb->UrbControlFeatureRequest.UrbLink = link;
}

// Fills in the head of the request only. The interface records behind it, with their lengths,
// numbers and pipe settings, are left to the caller, and length has to include them.
inline void UsbBuildSelectConfigurationRequest(
    PURB urb, USHORT length, PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor) {
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = length;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
}

// NumberOfPipes and the pipe records are not written, so the caller sets MaximumTransferSize and
// PipeFlags for each pipe, before or after this call.
inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length,
                                           USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
    // Requests of this kind are allocated at their own size, which can be smaller than the
    // whole URB union, so the fields are written through the request's own type.
    auto* request = reinterpret_cast<struct _URB_SELECT_INTERFACE*>(urb);
    request->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    request->Hdr.Length = length;
    request->Interface.AlternateSetting = alternateSetting;
    request->Interface.InterfaceNumber = interfaceNumber;
    // Whatever follows the header and the handle belongs to the record: 104 - 32 = 72 for two
    // pipes. A length below 32 would wrap to a large value, so pass the result of
    // GET_SELECT_INTERFACE_REQUEST_SIZE.
    request->Interface.Length = USHORT(length - offsetof(struct _URB_SELECT_INTERFACE, Interface));
    request->ConfigurationHandle = configurationHandle;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length,
                                                   USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMDL,
                                                   ULONG transferBufferLength, ULONG transferFlags,
                                                   PURB link) {
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = length;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipeHandle;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transferBufferLength;
    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = transferBufferMDL;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = transferBuffer;
    // Replaces all flags at once. A read needs USBD_TRANSFER_DIRECTION_IN in the argument, since 0
    // means OUT.
    urb->UrbBulkOrInterruptTransfer.TransferFlags = transferFlags;
    urb->UrbBulkOrInterruptTransfer.UrbLink = link;
}

// cmd: one of the URB_FUNCTION_CLASS_* / VENDOR_* functions.
inline void UsbBuildVendorRequest(PURB urb, USHORT cmd, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMDL,
                                  ULONG transferBufferLength, PURB link) {
    // Decides both the type of the request, class or vendor, and its recipient, so neither needs a
    // parameter of its own.
    urb->UrbHeader.Function = cmd;
    urb->UrbHeader.Length = length;
    // A setup packet has 16 bits for the length, so a single control request can move at most
    // 65535 bytes although this member is wider.
    urb->UrbControlVendorClassRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlVendorClassRequest.TransferBufferMDL = transferBufferMDL;
    urb->UrbControlVendorClassRequest.TransferBuffer = transferBuffer;
    urb->UrbControlVendorClassRequest.RequestTypeReservedBits = reservedBits;
    urb->UrbControlVendorClassRequest.Request = request;
    urb->UrbControlVendorClassRequest.Value = value;
    urb->UrbControlVendorClassRequest.Index = index;
    // The direction is taken from here and not from reservedBits: leaving out the IN flag turns a
    // read into a write to the device.
    urb->UrbControlVendorClassRequest.TransferFlags = transferFlags;
    urb->UrbControlVendorClassRequest.UrbLink = link;
}
