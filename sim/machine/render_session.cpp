/*
 * Negotiates a pin format with the driver, creates the pin in it and plays a programme through it.
 * Every device request goes through `files_`, while `negotiation_` keeps what was asked, answered
 * and chosen. Open must succeed before the rest is of use: it settles the pin format from which
 * Format() answers, and both the application buffer's size and Play's end position are computed
 * from that. Play then fills the buffer, starts the pin and alternates between writing and polling
 * the position until the end, a failure or a stall.
 */
#include "sim/machine/render_session.h"

#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/kernel/timer.h"

namespace sim {

namespace {

// A range that holds exactly the application's format: what the audio stack asks the pin for.
KSDATARANGE_AUDIO RangeOf(const WAVEFORMATEXTENSIBLE& wave) {
    const WAVEFORMATEX& format = wave.Format;
    // Minimum and maximum are equal for bits and for rate, so 16 bits at 48000 Hz admits nothing
    // else. The helper isn't told the subformat, so it is copied in afterwards; without that a
    // float request would not be asked for as float.
    KSDATARANGE_AUDIO range =
        plat::KsPcmRange(format.nChannels, format.wBitsPerSample, format.wBitsPerSample,
                         format.nSamplesPerSec, format.nSamplesPerSec);
    range.DataRange.SubFormat = wave.SubFormat;
    return range;
}

// The format tag is left out on purpose of the match: a plain WAVEFORMATEX can equal an extensible
// one here. The subformat is not seen either, so the caller compares it separately.
bool SameLayout(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
    return a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec &&
           a.wBitsPerSample == b.wBitsPerSample && a.nBlockAlign == b.nBlockAlign;
}

}  // namespace

KSDATAFORMAT_WAVEFORMATEXTENSIBLE WaveFormatOf(WORD channels, DWORD rate, WORD bits,
                                               bool floating) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = plat::KsPcmFormatExtensible(channels, rate, bits);
    if (floating) {
        // The subformat is stored twice and both copies must agree: Open matches proposals on the
        // outer one, RangeOf builds the range from the inner one.
        format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    }
    return format;
}

std::string DescribeFormat(const WAVEFORMATEX& format) {
    return std::to_string(format.wBitsPerSample) + "-bit PCM, " +
           std::to_string(format.nSamplesPerSec) + " Hz, " + std::to_string(format.nChannels) +
           (format.nChannels == 1 ? " channel" : " channels");
}

std::string DescribeFormat(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& packed) {
    // Read from an aligned copy: a packed record's GUIDs may lie at any address.
    alignas(8) KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    std::memcpy(&format, &packed, sizeof(format));
    const WAVEFORMATEXTENSIBLE& wave = format.WaveFormatExt;
    std::string text = DescribeFormat(wave.Format);
    if (IsEqualGUID(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT))
        text.replace(text.find("PCM"), 3, "float");
    // The valid bits have meaning only under the extensible tag. 24 valid bits in a 32-bit
    // container give "32-bit PCM, 48000 Hz, 2 channels (24 valid bits)".
    if (wave.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
        wave.Samples.wValidBitsPerSample != wave.Format.wBitsPerSample)
        text += " (" + std::to_string(wave.Samples.wValidBitsPerSample) + " valid bits)";
    return text;
}

RenderSession::RenderSession(Machine& machine) : files_(machine) {}

RenderSession::~RenderSession() {
    Close();
}

NTSTATUS RenderSession::Open(const std::u16string& link,
                             const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& wanted, ULONG pinId) {
    // Clears the previous negotiation, so a failed open can't show an earlier pin's format.
    negotiation_ = Negotiation{};
    NTSTATUS status = files_.OpenFilter(link);
    if (!NT_SUCCESS(status))
        return status;

    std::vector<uint8_t> request = plat::KsPinPropertyRequest(
        KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, pinId);
    const KSDATARANGE_AUDIO range = RangeOf(wanted.WaveFormatExt);
    // The item's size counts its own header as well as the one range behind it.
    const KSMULTIPLE_ITEM list{ULONG(sizeof(KSMULTIPLE_ITEM) + sizeof(range)), 1};
    request.insert(request.end(), reinterpret_cast<const uint8_t*>(&list),
                   reinterpret_cast<const uint8_t*>(&list + 1));
    request.insert(request.end(), reinterpret_cast<const uint8_t*>(&range),
                   reinterpret_cast<const uint8_t*>(&range + 1));
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE proposal{};
    ULONG returned = 0;
    // A refusal here doesn't end Open: the status is only recorded, and the pin is then tried in
    // the wanted format.
    negotiation_.intersection =
        plat::KsSendProperty(files_.Filter(), request, &proposal, sizeof(proposal), &returned);
    // A proposal is a data format in either wave form, whole; anything else counts as no answer.
    const ULONG size = proposal.DataFormat.FormatSize;
    const bool proposed = negotiation_.intersection == STATUS_SUCCESS && returned == size &&
                          (size == sizeof(KSDATAFORMAT_WAVEFORMATEX) || size == sizeof(proposal));
    if (proposed)
        negotiation_.proposal = proposal;
    negotiation_.tookProposal =
        proposed && SameLayout(proposal.WaveFormatExt.Format, wanted.WaveFormatExt.Format) &&
        IsEqualGUID(proposal.DataFormat.SubFormat, wanted.DataFormat.SubFormat);
    negotiation_.pinFormat = negotiation_.tookProposal ? proposal : wanted;

    const WAVEFORMATEX& format = Format();
    // The buffer holds kAppBufferMs of audio and one frame more: 16-bit stereo at 48000 Hz gives
    // 192000 * 100 / 1000 + 4 = 19204 bytes.
    status =
        files_.OpenPin(pinId, &negotiation_.pinFormat, negotiation_.pinFormat.DataFormat.FormatSize,
                       size_t(format.nAvgBytesPerSec) * kAppBufferMs / 1000 + format.nBlockAlign);
    if (!NT_SUCCESS(status))
        Close();
    return status;
}

NTSTATUS RenderSession::Start() {
    return files_.Run();
}

NTSTATUS RenderSession::Stop() {
    return files_.SetState(KSSTATE_STOP);
}

void RenderSession::Close() {
    files_.Close();
}

size_t RenderSession::Write(const uint8_t* data, size_t bytes) {
    return files_.Stream() ? files_.Stream()->Write(data, bytes) : 0;
}

NTSTATUS RenderSession::Position(KSAUDIO_POSITION* position) {
    return files_.Position(position);
}

NTSTATUS RenderSession::Play(const std::vector<uint8_t>& programme, uint64_t firstAudible,
                             ULONG tailMs) {
    if (!IsOpen())
        return STATUS_INVALID_DEVICE_STATE;
    const WAVEFORMATEX& format = Format();
    // Widened to 64 bits before multiplying: at 192000 bytes a second a 32-bit product would
    // overflow for tails beyond about 22 seconds.
    const uint64_t end = programme.size() + uint64_t(format.nAvgBytesPerSec) * tailMs / 1000;
    // A pin that plays nothing for this long has lost its device.
    constexpr ULONG kStalledMs = 1000;
    // Written before the start, so the pin finds audio waiting when it first takes some.
    size_t written = Write(programme.data(), programme.size());
    Stream()->MarkByte(firstAudible);
    NTSTATUS status = Start();
    if (!NT_SUCCESS(status))
        return status;
    LARGE_INTEGER wake;
    // A negative value is a relative wait in 100 ns units.
    wake.QuadPart = -LONGLONG(kAppWakeMs * plat::kTicksPerMs);
    ULONGLONG played = 0;
    ULONG still = 0;
    for (;;) {
        written += Write(programme.data() + written, programme.size() - written);
        KeDelayExecutionThread(KernelMode, FALSE, &wake);
        KSAUDIO_POSITION position{};
        status = Position(&position);
        if (!NT_SUCCESS(status))
            break;
        if (position.PlayOffset >= end)
            break;
        // Any movement resets the count, so only 100 unchanged wakes of 10 ms in a row end the
        // loop. A pin that never leaves 0 counts from the first wake.
        still = position.PlayOffset == played ? still + kAppWakeMs : 0;
        played = position.PlayOffset;
        if (still >= kStalledMs) {
            status = STATUS_DEVICE_NOT_CONNECTED;
            break;
        }
    }
    // Each way out of the loop stops the pin, but the stop's status is returned only if nothing
    // failed earlier.
    const NTSTATUS stopped = Stop();
    return NT_SUCCESS(status) ? stopped : status;
}

}  // namespace sim
