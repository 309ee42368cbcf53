/*
 * Builds the byte-exact records a client hands to kernel-streaming filters and pins, and sends
 * them as file opens and device controls. The extensible format builder starts from the plain one
 * and overrides what differs. A finished format goes as raw bytes to KsOpenPin, which has
 * KsPinCreateName pack it behind a KSPIN_CONNECT inside a file name and opens that name relative
 * to the filter. Property requests then go to the filter or pin file through KsSendProperty. No
 * state is kept between calls.
 */
#include "platform/ks/ks_request.h"

#include <cstring>

namespace plat {

KSDATAFORMAT_WAVEFORMATEX KsPcmFormat(WORD channels, DWORD samplesPerSec, WORD bitsPerSample) {
    KSDATAFORMAT_WAVEFORMATEX format{};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX& wave = format.WaveFormatEx;
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.nChannels = channels;
    wave.nSamplesPerSec = samplesPerSec;
    wave.wBitsPerSample = bitsPerSample;
    // Bytes of one frame over all channels: 16-bit stereo gives 2 * 16 / 8 = 4, and at 48000 Hz
    // the line below gives 192000 bytes per second.
    wave.nBlockAlign = WORD(channels * bitsPerSample / 8);
    wave.nAvgBytesPerSec = samplesPerSec * wave.nBlockAlign;
    wave.cbSize = 0;
    format.DataFormat.SampleSize = wave.nBlockAlign;
    return format;
}

KSDATAFORMAT_WAVEFORMATEXTENSIBLE KsPcmFormatExtensible(WORD channels, DWORD samplesPerSec,
                                                        WORD bitsPerSample,
                                                        WORD validBitsPerSample) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    const KSDATAFORMAT_WAVEFORMATEX plain = KsPcmFormat(channels, samplesPerSec, bitsPerSample);
    // The specifier stays KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, so a reader tells this form from
    // the plain one by wFormatTag and cbSize.
    format.DataFormat = plain.DataFormat;
    format.DataFormat.FormatSize = sizeof(format);
    format.WaveFormatExt.Format = plain.WaveFormatEx;
    format.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.WaveFormatExt.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    // Zero means every container bit is valid. For 24 valid bits in 32, pass 32 and 24; the block
    // align still follows the container, 8 bytes for stereo.
    format.WaveFormatExt.Samples.wValidBitsPerSample =
        validBitsPerSample ? validBitsPerSample : bitsPerSample;
    format.WaveFormatExt.dwChannelMask = KsDefaultChannelMask(channels);
    format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

KSDATARANGE_AUDIO KsPcmRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate,
                             ULONG maxRate) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = maxChannels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

std::u16string KsPinCreateName(ULONG pinId, const void* dataFormat, ULONG dataFormatSize) {
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pinId;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    // Connect record and format lie back to back: 72 + 82 = 154 bytes for a plain wave format,
    // which become 77 wide characters.
    std::vector<uint8_t> data(sizeof(connect) + dataFormatSize);
    std::memcpy(data.data(), &connect, sizeof(connect));
    if (dataFormatSize)
        std::memcpy(data.data() + sizeof(connect), dataFormat, dataFormatSize);
    // An odd byte count would lose its last byte when halved into characters, so one zero is
    // added.
    if (data.size() % 2)
        data.push_back(0);
    std::u16string name = KSSTRING_Pin;
    name += u'\\';
    const size_t start = name.size();
    name.resize(start + data.size() / 2);
    // The packed bytes may contain zero characters, so the name's length must come from size(),
    // not from a terminator.
    std::memcpy(name.data() + start, data.data(), data.size());
    return name;
}

NTSTATUS KsOpenPin(PFILE_OBJECT filter, ULONG pinId, const void* dataFormat, ULONG dataFormatSize,
                   PFILE_OBJECT* pin) {
    std::u16string name = KsPinCreateName(pinId, dataFormat, dataFormatSize);
    // Must come before the USHORT cast below, which would wrap a longer length and silently cut
    // the name.
    if (name.size() * sizeof(char16_t) > 0xFFFF)
        return STATUS_INVALID_PARAMETER;  // more than a counted string holds
    UNICODE_STRING text;
    text.Buffer = name.data();
    text.Length = text.MaximumLength = USHORT(name.size() * sizeof(char16_t));
    return OpenRelatedDeviceFile(filter, &text, GENERIC_READ | GENERIC_WRITE, pin);
}

NTSTATUS KsSendProperty(PFILE_OBJECT file, const std::vector<uint8_t>& request, PVOID value,
                        ULONG valueSize, ULONG* returned) {
    IO_STATUS_BLOCK ioStatus{};
    // The driver works on this copy, so the caller's const request stays unchanged.
    std::vector<uint8_t> input = request;
    const NTSTATUS status = DeviceIoControlFile(file, IOCTL_KS_PROPERTY, input.data(),
                                                ULONG(input.size()), value, valueSize, &ioStatus);
    // ioStatus starts zeroed, so the count is 0 if nothing fills it in; it is stored on failure
    // too.
    if (returned)
        *returned = ULONG(ioStatus.Information);
    return status;
}

}  // namespace plat
