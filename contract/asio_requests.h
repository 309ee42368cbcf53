// The ASIO interface as its client sees it: the device-control codes a client sends on a file it
// opened through the ASIO device interface (contract/device_interface_classes.h), the records
// they carry, and the header of the shared buffers the driver maps into the client.
//
// Every request is buffered. All integers are 32-bit little-endian. A request whose buffers are
// shorter than its record is refused before it reaches the adapter (STATUS_BUFFER_TOO_SMALL for
// an answer, STATUS_INVALID_PARAMETER for a question), so a client can tell a refusal from an
// answer.
#pragma once

#include <cstddef>

#include "platform/common/wintypes.h"

namespace asio {

// CTL_CODE(FILE_DEVICE_SOUND, function, METHOD_BUFFERED, access): read access for queries, write
// access for settings and commands, both for the two requests that carry a record each way.
constexpr ULONG RequestCode(ULONG function, ULONG access) {
    return (0x1Du << 16) | (access << 14) | (function << 2);
}
inline constexpr ULONG kRead = 1, kWrite = 2, kReadWrite = 3;

inline constexpr ULONG kGetDriverName = RequestCode(0x800, kRead);         // 0x1D6000
inline constexpr ULONG kGetChannelCounts = RequestCode(0x801, kRead);      // 0x1D6004
inline constexpr ULONG kGetChannelInfo = RequestCode(0x802, kReadWrite);   // 0x1DE008
inline constexpr ULONG kGetSampleTypes = RequestCode(0x803, kRead);        // 0x1D600C
inline constexpr ULONG kGetLatencyTable = RequestCode(0x804, kRead);       // 0x1D6010
inline constexpr ULONG kSetNotifyEvent = RequestCode(0x805, kWrite);       // 0x1DA014
inline constexpr ULONG kIsBufferOwned = RequestCode(0x806, kRead);         // 0x1D6018
inline constexpr ULONG kSetSampleType = RequestCode(0x807, kWrite);        // 0x1DA01C
inline constexpr ULONG kSetLatency = RequestCode(0x808, kWrite);           // 0x1DA020
inline constexpr ULONG kGetBufferSizes = RequestCode(0x809, kRead);        // 0x1D6024
inline constexpr ULONG kGetSampleRate = RequestCode(0x80A, kRead);         // 0x1D6028
inline constexpr ULONG kCanSampleRate = RequestCode(0x80B, kWrite);        // 0x1DA02C
inline constexpr ULONG kSetSampleRate = RequestCode(0x80C, kWrite);        // 0x1DA030
inline constexpr ULONG kGetBufferSizeRange = RequestCode(0x80D, kRead);    // 0x1D6034
inline constexpr ULONG kCreateBuffers = RequestCode(0x80E, kReadWrite);    // 0x1DE038
inline constexpr ULONG kDisposeBuffers = RequestCode(0x80F, kWrite);       // 0x1DA03C
inline constexpr ULONG kStart = RequestCode(0x810, kWrite);                // 0x1DA040
inline constexpr ULONG kStop = RequestCode(0x811, kWrite);                 // 0x1DA044
inline constexpr ULONG kReleaseNotifyEvent = RequestCode(0x813, kWrite);   // 0x1DA04C
inline constexpr ULONG kCheckAndSetDataMode = RequestCode(0x814, kWrite);  // 0x1DA050
inline constexpr ULONG kSetDataMode = RequestCode(0x815, kWrite);          // 0x1DA054
inline constexpr ULONG kGetDataMode = RequestCode(0x816, kRead);           // 0x1D6058
// Every request of the interface, in function order. Function 0x812 is not one of them.
inline constexpr ULONG kRequestCodes[] = {kGetDriverName,
                                          kGetChannelCounts,
                                          kGetChannelInfo,
                                          kGetSampleTypes,
                                          kGetLatencyTable,
                                          kSetNotifyEvent,
                                          kIsBufferOwned,
                                          kSetSampleType,
                                          kSetLatency,
                                          kGetBufferSizes,
                                          kGetSampleRate,
                                          kCanSampleRate,
                                          kSetSampleRate,
                                          kGetBufferSizeRange,
                                          kCreateBuffers,
                                          kDisposeBuffers,
                                          kStart,
                                          kStop,
                                          kReleaseNotifyEvent,
                                          kCheckAndSetDataMode,
                                          kSetDataMode,
                                          kGetDataMode};

// Sample types (the ASIO codes).
inline constexpr LONG kInt16LSB = 16;
inline constexpr LONG kInt24LSB = 17;  // 24 bits packed
inline constexpr LONG kInt32LSB = 18;
inline constexpr LONG kInt32LSB16 = 24;
inline constexpr LONG kInt32LSB18 = 25;
inline constexpr LONG kInt32LSB20 = 26;
inline constexpr LONG kInt32LSB24 = 27;
inline constexpr LONG kDsdInt8MSB1 = 33;  // every channel in DSD mode

// Bytes of one sample of a PCM sample type; 0 for a code that is none of them.
constexpr ULONG PcmSampleBytes(LONG type) {
    switch (type) {
        case kInt16LSB:
            return 2;
        case kInt24LSB:
            return 3;
        case kInt32LSB:
        case kInt32LSB16:
        case kInt32LSB18:
        case kInt32LSB20:
        case kInt32LSB24:
            return 4;
        default:
            return 0;
    }
}

// Data modes.
inline constexpr ULONG kModePcm = 0;
inline constexpr ULONG kModeDsd = 1;
// The lowest DSD bit rate; a PCM rate is below it.
inline constexpr ULONG kLowestDsdRate = 2822400;
// In DSD mode a shared buffer holds frames of 64 bits per channel (the stream's bits, the first
// in the most significant bit of each byte), and the endpoint streams them at the bit rate / 64.
inline constexpr ULONG kDsdSampleBits = 64;
// The byte a DSD buffer holds when it is made, and when streaming stops.
inline constexpr UCHAR kDsdIdleAtCreation = 0x69;
inline constexpr UCHAR kDsdIdleAtStop = 0x96;

// The latencies a client chooses among, in milliseconds, by index.
inline constexpr ULONG kLatencyCount = 9;
inline constexpr ULONG kLatenciesMs[kLatencyCount] = {2, 4, 6, 8, 10, 20, 30, 40, 50};
inline constexpr LONG kDefaultLatencyIndex = 4;
inline constexpr LONG kDefaultSampleType = kInt16LSB;
inline constexpr LONG kDefaultSampleRate = 48000;

// The names of the settings the choices persist under.
inline constexpr char16_t kSettingSampleType[] = u"ASIOMLDataBitDepth";
inline constexpr char16_t kSettingLatency[] = u"ASIOMLDataLatency";
inline constexpr char16_t kSettingSampleRate[] = u"ASIOMLSampleRate";

// The driver's name when the headset has no product string.
inline constexpr char kDefaultDriverName[] = "Orvalu USB ASIO Device";

struct ChannelCounts {
    ULONG endpoints;  // ASIO endpoints
    ULONG outputs;    // output channels
    ULONG inputs;     // input channels
    ULONG reserved;   // 0
};
static_assert(sizeof(ChannelCounts) == 16);

inline constexpr ULONG kChannelNameBytes = 32;
struct ChannelInfo {
    LONG channel;                  // in
    LONG isInput;                  // in: non-zero for an input
    LONG isActive;                 // out: 1 while a client holds the buffers
    LONG channelGroup;             // out: 0
    LONG type;                     // out: the sample type
    char name[kChannelNameBytes];  // out: "<endpoint>_<nn> ch", terminated
};
static_assert(sizeof(ChannelInfo) == 52);

// The sample types answer: the current type, the count, then that many codes.
inline constexpr ULONG kSampleTypesHeaderBytes = 8;
inline constexpr ULONG kMaxSampleTypes = 5;  // 16, 17, 24, 27, 18, in that order

struct LatencyTable {
    LONG current;  // index
    ULONG count;   // 9
    ULONG ms[kLatencyCount];
};
static_assert(sizeof(LatencyTable) == 44);

struct BufferSizes {
    ULONG frames;  // per buffer
    ULONG twice;
};
static_assert(sizeof(BufferSizes) == 8);

struct BufferSizeRange {
    ULONG minimum;
    ULONG maximum;
    ULONG preferred;
    ULONG granularity;
};
static_assert(sizeof(BufferSizeRange) == 16);

// The buffer request: a header, then `entries` channel entries.
struct BufferRequestHeader {
    ULONG reserved;  // not read
    ULONG entries;
    ULONG frames;  // buffer length in frames
};
static_assert(sizeof(BufferRequestHeader) == 12);
struct BufferRequestEntry {
    ULONG isInput;
    ULONG channel;
};
static_assert(sizeof(BufferRequestEntry) == 8);
// Channel entries a request may carry: one per channel of a large interface, and then some.
inline constexpr ULONG kMaxBufferRequestEntries = 256;
// The answer: one address per ASIO endpoint, 8 bytes each (4 for a 32-bit client).

// The shared buffer of one ASIO endpoint: this header, then `size` bytes of interleaved frames in
// the endpoint's format. The driver's side moves `position` and `transferCount`; a client
// follows them and waits for the buffer-switch event.
struct SharedBufferHeader {
    ULONG inUse;          // the client asked for a channel of this endpoint: it streams
    ULONG isInput;        // capture endpoint
    ULONG channels;       // in the current data mode
    ULONG firstChannel;   // of the endpoint among all inputs or all outputs
    ULONG size;           // bytes in the data area (40 ms)
    ULONG position;       // where the USB side reads (render) or writes (capture) next
    ULONG startPosition;  // `position` at the start of streaming
    ULONG leadBytes;      // render: how far the USB side starts ahead
    ULONG notifier;       // this endpoint's transfers signal the buffer switch
    ULONG transferCount;  // transfers completed since the start
};
static_assert(sizeof(SharedBufferHeader) == 40);
static_assert(offsetof(SharedBufferHeader, position) == 20);
static_assert(offsetof(SharedBufferHeader, transferCount) == 36);
// The data area holds this many milliseconds of audio.
inline constexpr ULONG kSharedBufferMs = 40;

}  // namespace asio
