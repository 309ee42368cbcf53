// The adapter's ASIO state: one context per open file of the ASIO interface, the adapter-wide
// choices the contexts copy, and the shared buffers of the client that owns them.
#pragma once

#include "contract/asio_requests.h"
#include "driver/device/kernel_mutex.h"
#include "driver/device/stream_engine.h"
#include "driver/streaming/usb_audio_stream_interface.h"
#include "platform/kernel/mdl.h"

// One per open file, in the adapter's client list (non-paged, zeroed).
struct AsioClientContext {
    LIST_ENTRY links;  // new clients go to the front
    PFILE_OBJECT fileObject;
    PKEVENT notifyEvent;        // set when a setting changes, or null
    PKEVENT bufferSwitchEvent;  // signalled at every buffer switch while streaming, or null
    LONG sampleType;
    LONG latencyIndex;
    LONG sampleRate;
    LONG dataMode;
    LONG state;  // 0 no buffers, 1 buffers created
};

// The shared buffer of one ASIO endpoint. The header and data area are whole zeroed pages of
// their own, so the client's mapping shows nothing but them.
//
// The client can write anything into the header in its pages, at any moment. So the driver keeps
// every field in `header`, acts on that alone, and only copies it out to `published`: a field is
// never read back from the pages.
struct AsioEndpointBuffer {
    ULONG endpointIndex;              // in the adapter's endpoint order
    PMDL mdl;                         // the pages
    asio::SharedBufferHeader header;  // the driver's own values
    asio::SharedBufferHeader*
        published;                   // the header in the pages (the system's view): written only
    PUCHAR data;                     // the data area in the pages
    PVOID userAddress;               // the client's view
    PEPROCESS process;               // the process the client's view is in
    CUsbStreamClient* streamClient;  // while registered on the endpoint's stream
};

// The most ASIO endpoints one device offers to a client.
inline constexpr ULONG kMaxAsioEndpoints = 16;

struct AsioAdapterState {
    LIST_ENTRY clients;
    AsioClientContext* owner;  // the client that created the shared buffers, or null
    ULONG owned;               // 1 while the owner holds buffers
    LONG sampleType;           // "ASIOMLDataBitDepth"
    LONG latencyIndex;         // "ASIOMLDataLatency"
    LONG sampleRate;           // "ASIOMLSampleRate"
    // Streaming.
    KSPIN_LOCK ringLock;
    ULONG recordCount;  // buffers in use
    AsioEndpointBuffer records[kMaxAsioEndpoints];
    ULONG bytesPerSample;
    ULONG bufferFrames;
    UCHAR streaming;      // the stream clients are started
    UCHAR restartOnD0;    // a power change stopped streaming; it restarts in D0
    PKEVENT switchEvent;  // what the stream callback signals (ring lock), or null
    PKEVENT savedEvent;   // the owner's buffer-switch event while a power change holds it
    // A stop request waiting for D0, and its file. Its cancel routine takes it at DISPATCH_LEVEL,
    // where the state mutex cannot be had: parkLock guards the three. Once the device's removal
    // has begun no stop waits (parkClosed): D0 will not come, and the removal waits for it.
    KSPIN_LOCK parkLock;
    PIRP parkedStop;
    PFILE_OBJECT parkedStopFile;
    UCHAR parkClosed;
};

// The channels of an endpoint in a data mode: the most any of its formats of that mode has.
ULONG AsioEndpointChannels(IStreamEngine* Endpoint, LONG Mode);
// The headsets that are told by a vendor request when ASIO streaming starts and stops.
bool IsAsioVendorSwitchDevice(USHORT VendorId, USHORT ProductId);

// Holds the adapter's state mutex for a scope.
class StateLock {
public:
    explicit StateLock(CKernelMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~StateLock() { mutex_.Unlock(); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    CKernelMutex& mutex_;
};
