// Building and sending kernel-streaming requests, for clients of filters and pins: the audio stack
// of the simulated machine and tests. The request records themselves are in ks_request_records.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ks/ks_request_records.h"
#include "platform/ks/ksmedia.h"

namespace plat {

// A PCM wave format in a data format record: plain WAVEFORMATEX (82 bytes) or the extensible
// form (104 bytes) with the usual speaker mask for the channel count.
KSDATAFORMAT_WAVEFORMATEX KsPcmFormat(WORD channels, DWORD samplesPerSec, WORD bitsPerSample);
KSDATAFORMAT_WAVEFORMATEXTENSIBLE KsPcmFormatExtensible(WORD channels, DWORD samplesPerSec,
                                                        WORD bitsPerSample,
                                                        WORD validBitsPerSample = 0);
// A PCM audio data range.
KSDATARANGE_AUDIO KsPcmRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate,
                             ULONG maxRate);

// The file name under which a pin of an open filter is created: KSSTRING_Pin, a backslash, then
// KSPIN_CONNECT (standard streaming interface and medium, the pin id) and the data format, as
// binary data packed into the wide characters.
std::u16string KsPinCreateName(ULONG pinId, const void* dataFormat, ULONG dataFormatSize);
// Creates a pin of an open filter in the given data format, as a client of the audio stack does:
// a file opened relative to the filter's under the name above.
NTSTATUS KsOpenPin(PFILE_OBJECT filter, ULONG pinId, const void* dataFormat, ULONG dataFormatSize,
                   PFILE_OBJECT* pin);

// Sends IOCTL_KS_PROPERTY on an open filter or pin. *returned (optional) gets the byte count the
// driver reported (for STATUS_BUFFER_OVERFLOW / STATUS_BUFFER_TOO_SMALL: the size it needs).
NTSTATUS KsSendProperty(PFILE_OBJECT file, const std::vector<uint8_t>& request, PVOID value,
                        ULONG valueSize, ULONG* returned = nullptr);
// Typed forms for fixed-size values.
template <class T>
NTSTATUS KsGetValue(PFILE_OBJECT file, std::vector<uint8_t> request, T* value) {
    return KsSendProperty(file, request, value, sizeof(T));
}
template <class T>
NTSTATUS KsSetValue(PFILE_OBJECT file, std::vector<uint8_t> request, const T& value) {
    T copy = value;
    return KsSendProperty(file, request, &copy, sizeof(T));
}

}  // namespace plat
