// IUsbAudioStream: what the clients of an endpoint's USB stream (the engine's render and capture
// links, the S/PDIF pass-through pin stream, the ASIO link) see of it, and the records they share
// with it.
//
// A stream serves one client at a time: the started client with the highest id (the id is the
// priority). A client registers with its format, period (1 ms frames per URB) and URB count, is
// prepared (the stream opens in the format of the highest prepared client), started, stopped,
// released and unregistered again, in that order. The stream talks back through a named callback
// object ("\Callback\CyclicControlAddr%p"): every registered client's callback receives every
// notification, and the record names the client it concerns.
//
// Notification levels: kinds 1, 3 and 4 arrive at up to DISPATCH_LEVEL with a stream spin lock
// held (the render kind 1 in the URB completion without one); kind 2 at PASSIVE_LEVEL with the
// stream mutex held. A callback copies what it needs during the call, never waits and never calls
// back into the stream; the record lives on the stream's stack.
#pragma once

#include "platform/kernel/callback.h"
#include "platform/kernel/io.h"
#include "platform/ks/ksmedia.h"
#include "platform/portcls/unknown.h"

// {7C4D1930-875A-418C-A0A4-3A30456A8996}
inline constexpr GUID IID_IUsbAudioStream = {
    0x7C4D1930, 0x875A, 0x418C, {0xA0, 0xA4, 0x3A, 0x30, 0x45, 0x6A, 0x89, 0x96}};
// {AA68946D-7D26-4137-9A5D-71E1EDB6C0CC}
inline constexpr GUID IID_IUsbStreamDrm = {
    0xAA68946D, 0x7D26, 0x4137, {0x9A, 0x5D, 0x71, 0xE1, 0xED, 0xB6, 0xC0, 0xCC}};

// Client ids, which are also the priorities.
inline constexpr ULONG kClientIdEngineLink = 2;
inline constexpr ULONG kClientIdPassThrough = 3;
inline constexpr ULONG kClientIdAsio = 4;

// A stream keeps this many URB contexts, so no client may keep more URBs in flight.
inline constexpr ULONG kStreamUrbContexts = 10;
// The longest period a client may ask for: a URB of 128 ms carries 1024 packets at high speed,
// the most a host controller takes in one transfer.
inline constexpr ULONG kStreamMaxPeriod = 128;

// One registration, made by RegisterClient (non-paged, zeroed). Clients read it; the stream
// writes it.
struct CUsbStreamClient {
    ULONG ClientId;
    PVOID ClientHandle;  // the registration on the stream's callback object
    ULONG Period;        // 1 ms frames per URB while this client's format is open
    ULONG UrbCount;      // URBs in flight for this client
    WAVEFORMATEXTENSIBLE Format;
    UCHAR Started;  // on the started list
};

// Notification kinds.
inline constexpr ULONG kNotifyTransferDone = 1;
inline constexpr ULONG kNotifyClientChange = 2;
inline constexpr ULONG kNotifyRenderRequest = 3;
inline constexpr ULONG kNotifyCaptureData = 4;
// Kind 2's period carries this bit when the stream (re)starts for the client: the first start, a
// hand-over after the active client stopped, a restart after recovery.
inline constexpr ULONG kPeriodStreamRestarted = 0x80000000u;

// The record a notification passes as its first argument (the second is null).
struct CyclicControlNotification {
    CUsbStreamClient* Client;  // the client concerned (kind 2: the newly active one), or null
    ULONG Kind;
    ULONG Reserved1;
    union {
        PUCHAR Buffer;  // kind 3: the URB's transfer buffer; kind 4: into the capture ring
        struct {
            ULONG Low;   // kind 1: bytes transferred; kind 2: period (with the restart bit)
            ULONG High;  // kind 2: URB count
        } Value;
    } Payload;
    ULONG Bytes;  // kind 3: bytes to write; kind 4: bytes available
    ULONG Reserved2;
};
static_assert(sizeof(CyclicControlNotification) == 32);
static_assert(offsetof(CyclicControlNotification, Payload) == 16);
static_assert(offsetof(CyclicControlNotification, Bytes) == 24);

struct UrbContext;

struct IUsbAudioStream : public IUnknown {
    // The client operations (PASSIVE_LEVEL; they serialise on the stream mutex).
    // Format: 40 readable and writable bytes (a plain WAVEFORMATEX is rewritten in place into the
    // form of the endpoint's matching entry). *Record receives the registration or null.
    virtual NTSTATUS RegisterClient(ULONG ClientId, PWAVEFORMATEXTENSIBLE Format, ULONG Period,
                                    ULONG UrbCount, PCALLBACK_FUNCTION Callback, PVOID Context,
                                    CUsbStreamClient** Record) = 0;
    virtual NTSTATUS UnregisterClient(PVOID ClientHandle) = 0;
    virtual NTSTATUS StartClient(PVOID ClientHandle, ULONG StartFrame, PULONG Period) = 0;
    virtual NTSTATUS StopClient(PVOID ClientHandle) = 0;
    virtual NTSTATUS PrepareClient(PVOID ClientHandle, PULONG Period, PULONG StartFrame) = 0;
    virtual NTSTATUS ReleaseClient(PVOID ClientHandle) = 0;

    // The stream's own operations, overridden per stream class.
    virtual NTSTATUS SelectAlternateSetting(ULONG AlternateSetting, CUsbStreamClient* Client) = 0;
    virtual NTSTATUS FreeUrbContexts() = 0;
    virtual NTSTATUS AbortPipe() = 0;
    virtual NTSTATUS RecoverFromError() = 0;
    virtual NTSTATUS SelectZeroBandwidthSetting() = 0;
    virtual NTSTATUS RestartStreaming() = 0;
    // STATUS_BUFFER_TOO_SMALL: no URB context was free.
    virtual NTSTATUS SendStreamUrb() = 0;
    // Always STATUS_MORE_PROCESSING_REQUIRED: the request belongs to the stream.
    virtual NTSTATUS CompleteStreamUrb(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                       UrbContext* Context) = 0;
    virtual VOID WorkerThread() = 0;
    virtual NTSTATUS OpenStream(CUsbStreamClient* Client, PULONG StartFrame) = 0;
    virtual NTSTATUS CloseStream() = 0;
    virtual NTSTATUS StartStream(ULONG StartFrame, BOOLEAN ExplicitStartFrames) = 0;
    virtual NTSTATUS StopStream() = 0;
    virtual BOOLEAN IsAlternateSettingValid(ULONG AlternateSetting) = 0;
};
using PUSBAUDIOSTREAM = IUsbAudioStream*;

// The content-protection face: pin streams forward their content id to the USB stack.
struct IUsbStreamDrm : public IUnknown {
    virtual NTSTATUS SetContentId(ULONG ContentId, PVOID DrmRights) = 0;
};
