/*
 * Plays a programme through the machine's render filter as an application would, then measures
 * what the headset's DAC made of it and writes a WAV file, a picture and a text report. Play
 * drives the rest: it opens a session in the programme's own format or in a converted one, has
 * Collect turn the sink's packets and counters into figures_, and ends with Report, which prints
 * them. figures_, recording_, converted_ and givenRate_ carry one play's results between these
 * steps, so Report is meaningful after Collect has run. The rate methods stand apart: each opens
 * the filter for itself and asks for or sets the speaker's output format.
 */
#include "tools/tolvan-sim/speaker_playback.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "contract/private_property_set.h"
#include "driver/device/device_refusal.h"
#include "platform/common/utf.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_request_records.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/audio_device20.h"
#include "tools/tolvan-sim/headset_choice.h"
#include "tools/tolvan-sim/output_files.h"
#include "tools/tolvan-sim/report_picture.h"
#include "tools/tolvan-sim/signal_analysis.h"

namespace sim {

namespace {

// The DAC's onset is found at the same level as the programme's.
constexpr double kAudible = 1.0 / 256;

// The rates audio devices run at, from telephone speech to eight times the CD's and DAT's.
constexpr ULONG kUsualRates[] = {8000,  11025, 16000,  22050,  24000,  32000,  44100,  48000,
                                 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};

std::string Decibels(double fraction) {
    if (fraction <= 0)
        return "silent";
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f dBFS", 20 * std::log10(fraction));
    return text;
}

// The first width is the container's and the second the bits in use: a subframe of 4 bytes with a
// resolution of 24 reads "32-bit PCM (24 significant bits)".
std::string DescribeStream(const StreamFormat& format) {
    return std::to_string(int(format.subframeSize) * 8) + "-bit PCM (" +
           std::to_string(format.bitResolution) + " significant bits), " +
           std::to_string(format.rate) + " Hz, " + std::to_string(format.channels) +
           (format.channels == 1 ? " channel" : " channels");
}

// "192 x9, 196, 192 x9": runs of equal sizes.
std::string Runs(const std::vector<size_t>& sizes) {
    std::string text;
    for (size_t i = 0; i < sizes.size();) {
        // j starts on the element that the run is compared with, so it moves at least one step and
        // the outer loop always advances.
        size_t j = i;
        while (j < sizes.size() && sizes[j] == sizes[i])
            ++j;
        if (!text.empty())
            text += ", ";
        text += std::to_string(sizes[i]);
        if (j - i > 1)
            text += " x" + std::to_string(j - i);
        i = j;
    }
    return text;
}

bool IsPcm(const KSDATARANGE_AUDIO& range) {
    return IsEqualGUID(range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
}

// The pointer leads into the caller's vector, which must outlive it; a temporary vector must not
// be passed. The first PCM range stands for the pin, and null means that it offers none.
const KSDATARANGE_AUDIO* PcmRange(const std::vector<KSDATARANGE_AUDIO>& ranges) {
    for (const KSDATARANGE_AUDIO& range : ranges)
        if (IsPcm(range))
            return &range;
    return nullptr;
}

// "16 to 24-bit PCM at 44100 to 48000 Hz, up to 2 channels".
std::string DescribeRanges(const std::vector<KSDATARANGE_AUDIO>& ranges) {
    const KSDATARANGE_AUDIO* pcm = PcmRange(ranges);
    if (!pcm)
        return "no PCM format";
    // A range of one value is printed once: 16 and 16 give "16", 16 and 24 give "16 to 24".
    auto span = [](ULONG low, ULONG high) {
        return low == high ? std::to_string(low)
                           : std::to_string(low) + " to " + std::to_string(high);
    };
    std::string text = span(pcm->MinimumBitsPerSample, pcm->MaximumBitsPerSample) + "-bit PCM at " +
                       span(pcm->MinimumSampleFrequency, pcm->MaximumSampleFrequency) +
                       " Hz, up to " + std::to_string(pcm->MaximumChannels) + " channels";
    if (ranges.size() > 1)
        text += ", and " + std::to_string(ranges.size() - 1) + " non-PCM format" +
                (ranges.size() > 2 ? "s" : "");
    return text;
}

// The formats to convert a programme the pin refused to, in the order an audio stack tries them:
// PCM of the programme's width where the pin offers it (else the widest it offers, up to 24
// bits), at the programme's rate, then at each usual rate the pin's range holds, the nearest
// first (the higher of two as near).
std::vector<std::pair<DWORD, WORD>> Conversions(const WAVEFORMATEX& wave,
                                                const std::vector<KSDATARANGE_AUDIO>& ranges) {
    std::vector<std::pair<DWORD, WORD>> tried;
    const KSDATARANGE_AUDIO* pcm = PcmRange(ranges);
    if (!pcm)
        return tried;
    // 24 is tried first and the test for zero keeps the first match, so a pin of 16 to 32 bits
    // gives 24 and a pin of 16 bits alone gives 16.
    WORD bits = 0;
    for (WORD width : {WORD(24), WORD(16)})
        if (bits == 0 && width >= pcm->MinimumBitsPerSample && width <= pcm->MaximumBitsPerSample)
            bits = width;
    // A pin that holds neither width yields an empty list, and Play then goes to its error
    // messages without a second try.
    if (bits == 0)
        return tried;
    // The programme's own width replaces the widest one when the pin holds it: 16-bit audio on a
    // pin of 16 to 24 bits stays 16-bit. Float or 8-bit audio keeps the width chosen above.
    const bool pcmWidth = wave.wBitsPerSample == 16 || wave.wBitsPerSample == 24;
    if (pcmWidth && wave.wBitsPerSample >= pcm->MinimumBitsPerSample &&
        wave.wBitsPerSample <= pcm->MaximumBitsPerSample)
        bits = wave.wBitsPerSample;
    // The programme's own rate goes in without a check against the pin's range, since the refusal
    // may have been about the width alone. The loop below skips it so that it is not tried twice.
    const DWORD rate = wave.nSamplesPerSec;
    std::vector<DWORD> rates = {rate};
    for (ULONG hz : kUsualRates)
        if (hz != rate && hz >= pcm->MinimumSampleFrequency && hz <= pcm->MaximumSampleFrequency)
            rates.push_back(hz);
    // Sorting starts after the first element, which keeps the programme's own rate in front.
    // Distance is the ratio of the rates, not their difference: from 48000 Hz, 44100 comes before
    // 32000, and 96000 and 24000 are equally near, so the higher, 96000, goes first.
    std::stable_sort(rates.begin() + 1, rates.end(), [rate](DWORD a, DWORD b) {
        const double da = std::fabs(std::log(double(a) / rate));
        const double db = std::fabs(std::log(double(b) / rate));
        return da < db || (da == db && a > b);
    });
    for (DWORD hz : rates)
        tried.emplace_back(hz, bits);
    return tried;
}

// Why the programme plays at another rate: the pin does not offer its rate, or it does but the
// driver's effects engine did not take it.
std::string RateChange(DWORD programmeRate, DWORD rate,
                       const std::vector<KSDATARANGE_AUDIO>& ranges) {
    // A conversion that changed the width alone has no rate to explain and adds nothing to the
    // sentence. Otherwise the programme's rate lies above the pin's range, below it or inside it,
    // and the three texts follow that order.
    const KSDATARANGE_AUDIO* pcm = PcmRange(ranges);
    if (rate == programmeRate || !pcm)
        return "";
    if (programmeRate > pcm->MaximumSampleFrequency)
        return "; the driver's effects engine takes at most " +
               std::to_string(pcm->MaximumSampleFrequency) +
               " Hz (the highest rate the speaker's playback pin offers)";
    if (programmeRate < pcm->MinimumSampleFrequency)
        return "; the driver's effects engine takes at least " +
               std::to_string(pcm->MinimumSampleFrequency) +
               " Hz (the lowest rate the speaker's playback pin offers)";
    return "; the driver's effects engine did not take " + std::to_string(programmeRate) +
           " Hz: the nearest rate it took is " + std::to_string(rate) + " Hz";
}

}  // namespace

// Asks the playback pin for its data ranges through a handle of its own, closed before the answer
// is parsed. Any failure gives an empty list, so callers cannot tell a failed request from a pin
// without ranges.
std::vector<KSDATARANGE_AUDIO> SpeakerPlayback::PinRanges() const {
    std::vector<KSDATARANGE_AUDIO> ranges;
    const auto links = machine_.Interfaces(KSCATEGORY_RENDER);
    uint64_t filter = 0;
    Gateway& gateway = machine_.ClientGateway();
    // The test for an empty list must come first, because front() on an empty vector is undefined.
    if (links.empty() || !NT_SUCCESS(gateway.CreateFile(links.front(), &filter)))
        return ranges;
    const std::vector<uint8_t> request =
        plat::KsPinPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET,
                                   RenderSession::kPlaybackPin);
    std::vector<uint8_t> answer(4096);
    ULONG returned = 0;
    const NTSTATUS status =
        gateway.DeviceIoControl(filter, IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()),
                                answer.data(), ULONG(answer.size()), &returned);
    gateway.CloseHandle(filter);
    KSMULTIPLE_ITEM list{};
    // The walk below uses the returned length as its bound, so it must cover the list's header and
    // must not exceed the buffer.
    if (!NT_SUCCESS(status) || returned < sizeof(list) || returned > answer.size())
        return ranges;
    std::memcpy(&list, answer.data(), sizeof(list));
    // The ranges follow the list's header, each on an 8-byte boundary.
    size_t at = sizeof(list);
    // The count comes from the answer itself, so the loop is also held to the bytes returned: a
    // count too large ends at the last whole header.
    for (ULONG i = 0; i < list.Count && at + sizeof(KSDATARANGE) <= returned; ++i) {
        KSDATARANGE header{};
        std::memcpy(&header, answer.data() + at, sizeof(header));
        // A size below the header's could leave the position where it is, as zero would, and one
        // beyond the remaining bytes would lead past the answer. The loop's condition keeps the
        // position below the returned length, so the subtraction cannot wrap. Ranges already read
        // are kept.
        if (header.FormatSize < sizeof(KSDATARANGE) || header.FormatSize > returned - at)
            break;
        // Ranges too short to be audio ranges are left out but still stepped over.
        if (header.FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
            KSDATARANGE_AUDIO range{};
            std::memcpy(&range, answer.data() + at, sizeof(range));
            ranges.push_back(range);
        }
        // Rounds the size up to the next multiple of 8: 84 steps 88 bytes, and 88 steps 88.
        at += (size_t(header.FormatSize) + 7) & ~size_t(7);
    }
    return ranges;
}

namespace {

// Works on a copy, so the caller's format keeps its rate. The byte rate has to follow the sample
// rate: 48000 Hz with blocks of 4 bytes gives 192000 bytes per second.
WAVEFORMATEXTENSIBLE AtRate(WAVEFORMATEXTENSIBLE format, ULONG hz) {
    format.Format.nSamplesPerSec = hz;
    format.Format.nAvgBytesPerSec = hz * format.Format.nBlockAlign;
    return format;
}

std::string RateList(const std::vector<ULONG>& rates) {
    std::string text;
    for (ULONG hz : rates)
        text += (text.empty() ? "" : ", ") + std::to_string(hz);
    return text + " Hz";
}

}  // namespace

// Sends one request about the output format to the first render filter; the flags choose between
// reading and setting, and the id chooses the property. It is const for this object, yet a set
// request can change the device. STATUS_NOT_FOUND is also the answer when the filter is absent or
// cannot be opened, which SetDeviceRate reports in its own words.
NTSTATUS SpeakerPlayback::OutputFormat(ULONG flags, WAVEFORMATEXTENSIBLE* format, ULONG id) const {
    const auto links = machine_.Interfaces(KSCATEGORY_RENDER);
    uint64_t filter = 0;
    Gateway& gateway = machine_.ClientGateway();
    if (links.empty() || !NT_SUCCESS(gateway.CreateFile(links.front(), &filter)))
        return STATUS_NOT_FOUND;
    KSPROPERTY request{DspPropertySet, id, flags};
    ULONG returned = 0;
    const NTSTATUS status = gateway.DeviceIoControl(
        filter, IOCTL_KS_PROPERTY, &request, sizeof(request), format, sizeof(*format), &returned);
    gateway.CloseHandle(filter);
    return status;
}

std::vector<ULONG> SpeakerPlayback::DeviceRates() const {
    // Asked as a configuration client asks: each usual rate in the stream's own channels and
    // width.
    std::vector<ULONG> rates;
    WAVEFORMATEXTENSIBLE current{};
    // The current format supplies the channels and width for the questions below; without it
    // nothing can be asked and the list is empty.
    if (!NT_SUCCESS(OutputFormat(KSPROPERTY_TYPE_GET, &current)))
        return rates;
    for (ULONG hz : kUsualRates) {
        // A new copy for each rate, because the request hands over a writable buffer. Accepted
        // rates come out in ascending order, as the table lists them.
        WAVEFORMATEXTENSIBLE tried = AtRate(current, hz);
        if (NT_SUCCESS(OutputFormat(KSPROPERTY_TYPE_SET, &tried, kDspPropTestFormat)))
            rates.push_back(hz);
    }
    return rates;
}

// Returns false with the reason in *error, which must not be null. A rate above the pin's highest
// is refused before any set request is sent, so the device's format stays as it was.
bool SpeakerPlayback::SetDeviceRate(ULONG rate, std::string* error) {
    WAVEFORMATEXTENSIBLE current{};
    NTSTATUS status = OutputFormat(KSPROPERTY_TYPE_GET, &current);
    if (status == STATUS_NOT_FOUND) {
        *error = "the headset has no speaker filter to set the rate on";
        return false;
    }
    // Gathered before the rate is set, since both messages below name these rates.
    const std::vector<ULONG> rates = DeviceRates();
    // The device may offer rates the driver's effects engine does not run at; the playback pin
    // offers what the engine takes.
    const KSDATARANGE_AUDIO* pcm = nullptr;
    const std::vector<KSDATARANGE_AUDIO> ranges = PinRanges();
    for (const KSDATARANGE_AUDIO& range : ranges)
        if (!pcm && IsEqualGUID(range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
            pcm = &range;
    // With a pin that offers at most 192000 Hz, a request for 384000 stops here even if the device
    // itself lists that rate.
    if (NT_SUCCESS(status) && pcm && rate > pcm->MaximumSampleFrequency) {
        *error = "the speaker's device stream cannot run at " + std::to_string(rate) +
                 " Hz: the driver's effects engine runs at most at " +
                 std::to_string(pcm->MaximumSampleFrequency) +
                 " Hz (the highest rate its playback pin offers); the speaker runs at " +
                 RateList(rates);
        return false;
    }
    // A failed read skips the set request and keeps its status, which the next test reports.
    if (NT_SUCCESS(status)) {
        WAVEFORMATEXTENSIBLE wanted = AtRate(current, rate);
        status = OutputFormat(KSPROPERTY_TYPE_SET, &wanted);
    }
    if (!NT_SUCCESS(status)) {
        *error =
            "the speaker does not run at " + std::to_string(rate) + " Hz (" + StatusText(status) +
            ")" +
            (rates.empty() ? std::string()
                           : "; it runs at " + RateList(rates) + " (--rate takes one of them)");
        return false;
    }
    return true;
}

// Runs one play from start to end and returns false with the reason in *error at the first step
// that fails. Files written before that step remain, and recording_ is already filled when the
// writing of files begins.
bool SpeakerPlayback::Play(const Programme& programme, const std::string& outDir,
                           std::string* error) {
    // Collect appends to the packet lists in figures_, so a second play would add to the first
    // one's without this reset.
    figures_ = PlaybackFigures{};
    recording_.clear();
    auto* headset = machine_.Bus().DeviceAs<AudioDevice10>();
    const auto links = machine_.Interfaces(KSCATEGORY_RENDER);
    if (!headset || !headset->Speaker() || links.empty()) {
        *error = "the headset has no speaker endpoint to play through";
        return false;
    }
    figures_.filter = links.front();
    SpeakerSink::DacFigures before;
    // The counters are noted here because Collect reports differences: 7 underruns before and 9
    // after count as 2 for this play. Clearing the sink keeps earlier packets out of the
    // recording.
    machine_.Bus().WithDevice([&](plat::UsbDevice&) {
        before = headset->Speaker()->Dac();
        headset->Speaker()->Clear();
    });

    RenderSession session(machine_);
    std::string deviceCause;
    // Each try reuses the same session and overwrites deviceCause and the negotiation, so both
    // describe the latest try. The capture lives for one call, which keeps an earlier try's
    // messages out. After a failure, an empty deviceCause means that another format may still
    // work.
    auto open = [&](const Programme& tried) {
        plat::ScopedDebugCapture debug;
        ++figures_.formatsTried;
        const NTSTATUS opened = session.Open(figures_.filter, tried.format);
        deviceCause = DriverCauses(debug, TOLVAN_STREAM_REFUSED);
        figures_.negotiation = session.Negotiated();
        return opened;
    };
    NTSTATUS status = open(programme);
    // Points at the caller's programme or at the converted one, which is declared outside the loop
    // because its bytes are still needed for playing.
    const Programme* played = &programme;
    Programme converted;
    converted_.clear();
    if (!NT_SUCCESS(status) && deviceCause.empty()) {
        // As an application's audio stack does: the pin does not take the file's format, so the
        // file is converted to one the pin offers, the nearest rate first.
        const std::vector<KSDATARANGE_AUDIO> ranges = PinRanges();
        const WAVEFORMATEX& wave = programme.format.WaveFormatExt.Format;
        for (const auto& [rate, bits] : Conversions(wave, ranges)) {
            converted = ConvertProgramme(programme, rate, bits);
            const NTSTATUS again = open(converted);
            if (NT_SUCCESS(again)) {
                // Status changes on success alone. When all conversions fail it still holds the
                // refusal of the programme's own format, and the messages below quote that one.
                status = again;
                played = &converted;
                converted_ = "the driver does not take " + DescribeFormat(programme.format) +
                             "; the tool converted it to " + DescribeFormat(converted.format) +
                             ", as an application's audio stack does" +
                             RateChange(wave.nSamplesPerSec, rate, ranges);
                break;
            }
            // What the device cannot carry stays so in every format: no further one is tried.
            if (!deviceCause.empty())
                break;
        }
        // Conversions vary the rate and width but not the channel count, so a programme of 6
        // channels on a pin of 2 gets a message about the format instead of one about the device's
        // rate.
        const KSDATARANGE_AUDIO* pcm = PcmRange(ranges);
        if (!NT_SUCCESS(status) && deviceCause.empty() && pcm &&
            wave.nChannels > pcm->MaximumChannels) {
            *error = programme.name + ": the driver does not accept " +
                     DescribeFormat(programme.format) + "; the speaker's pin offers " +
                     DescribeRanges(ranges) + " (" + StatusText(status) + ")";
            return false;
        }
        if (!NT_SUCCESS(status) && deviceCause.empty()) {
            // The pin offers what the engine converts from; a stream that opens in none of it
            // fails for the device's rate, not for the programme.
            WAVEFORMATEXTENSIBLE device{};
            const bool known = NT_SUCCESS(OutputFormat(KSPROPERTY_TYPE_GET, &device));
            *error = programme.name + ": the driver's stream did not open (" + StatusText(status) +
                     ") for " + DescribeFormat(programme.format) +
                     " nor converted to any format the speaker's pin offers (" +
                     DescribeRanges(ranges) + ")" +
                     (known ? "; the speaker's device rate is " +
                                  std::to_string(device.Format.nSamplesPerSec) +
                                  " Hz, and the speaker runs at " + RateList(DeviceRates())
                            : std::string());
            return false;
        }
    }
    // A failure that gets here has a device cause: both kinds without one have returned above.
    if (!NT_SUCCESS(status)) {
        // What the device cannot carry is its cause, not the programme's format.
        // With the rates the speaker runs at: where one may play, --rate takes it.
        const std::vector<ULONG> rates = DeviceRates();
        *error = programme.name + ": the headset's stream cannot be opened: " + deviceCause + " (" +
                 StatusText(status) + ")" +
                 (rates.empty() ? std::string() : "; the speaker runs at " + RateList(rates));
        return false;
    }
    // The rate the driver was really given, which Report compares with the device's rate.
    givenRate_ = played->format.WaveFormatExt.Format.nSamplesPerSec;
    status = session.Play(played->bytes, played->FirstAudibleByte(), kTailMs);
    // The clock and the mark's time are read while the stream is still open, before Close. The
    // status is tested after Close, so a failed play closes its session too.
    ReadClock();
    const ULONGLONG markTime = session.Stream()->MarkTime();
    session.Close();
    if (!NT_SUCCESS(status)) {
        *error = "playing " + programme.name + " failed: " + StatusText(status);
        return false;
    }

    // Must come before the files are written: it sets the DAC format that the WAV file, the
    // picture and the report use.
    recording_ = Collect(before, markTime);
    const std::vector<uint8_t>& recording = recording_;
    const std::filesystem::path folder(outDir);
    if (!WritePcmWav((folder / kDacFile).string(), recording, figures_.dacFormat.channels,
                     int(figures_.dacFormat.rate), figures_.dacFormat.subframeSize, error))
        return false;
    const Signal dac = SignalOfPcm(recording, figures_.dacFormat.subframeSize, false,
                                   figures_.dacFormat.channels, figures_.dacFormat.rate);
    // The picture sets the programme as it was given, not its conversion, against the DAC's
    // recording.
    if (!WriteReportPicture((folder / kPictureFile).string(), SignalOf(programme),
                            programme.name + ", " + DescribeFormat(programme.format), dac,
                            figures_.packets ? DescribeStream(figures_.dacFormat) : "nothing",
                            error))
        return false;
    return WriteTextFile((folder / kReportFile).string(), Report(programme), false, error);
}

// A headset that is not an AudioDevice20 gets clock 0, for which Report leaves out the clock line.
// A clock whose rate cannot be had is shown with rate 0.
void SpeakerPlayback::ReadClock() {
    machine_.Bus().WithDevice([&](plat::UsbDevice& device) {
        auto* headset = dynamic_cast<AudioDevice20*>(&device);
        figures_.clock = headset ? headset->StreamClock(0, false) : 0;
        if (!figures_.clock)
            return;
        figures_.clockRate = headset->ClockRate(figures_.clock).value_or(0);
    });
}

// Fills figures_ from the sink and returns the bytes that were played. It expects the figures as
// Play reset them and the counters noted before the session opened.
std::vector<uint8_t> SpeakerPlayback::Collect(const SpeakerSink::DacFigures& before,
                                              ULONGLONG markTime) {
    std::vector<SpeakerSink::Packet> packets;
    std::vector<uint8_t> data, received;
    SpeakerSink::DacFigures after;
    machine_.Bus().WithDevice([&](plat::UsbDevice& device) {
        // static_cast checks nothing; it relies on Play having found the headset as an
        // AudioDevice10 before this call.
        SpeakerSink* sink = static_cast<AudioDevice10&>(device).Speaker();
        packets = sink->Packets();
        data = sink->Output();  // what the headphones played, at the headset's volume
        received = sink->Data();
        after = sink->Dac();
    });
    figures_.dac.underruns = after.underruns - before.underruns;
    figures_.dac.silentFrames = after.silentFrames - before.silentFrames;
    figures_.dac.overruns = after.overruns - before.overruns;
    figures_.dac.droppedFrames = after.droppedFrames - before.droppedFrames;
    figures_.dac.badPackets = after.badPackets - before.badPackets;
    figures_.dac.playedFrames = after.playedFrames - before.playedFrames;
    figures_.packets = packets.size();
    // Without packets there is no stream format to measure with, so the remaining figures keep
    // their initial values.
    if (packets.empty())
        return data;

    // The first packet's format stands for the whole recording: the frame count, peaks, onset and
    // latency are all worked out with it.
    figures_.dacFormat = packets.front().format;
    for (const SpeakerSink::Packet& packet : packets) {
        if (figures_.firstPackets.size() < kPatternPackets)
            figures_.firstPackets.push_back(packet.length);
        bool counted = false;
        // A short list in the order in which sizes first appear: lengths 192, 192, 196, 192 give
        // 192 x3 and 196 x1.
        for (auto& [size, count] : figures_.packetSizes)
            if (size == packet.length) {
                ++count;
                counted = true;
            }
        if (!counted)
            figures_.packetSizes.emplace_back(packet.length, 1);
    }
    const int width = figures_.dacFormat.subframeSize;
    const int channels = figures_.dacFormat.channels;
    const uint32_t align = figures_.dacFormat.BlockAlign();
    // The test avoids a division by zero. With blocks of 4 bytes, 1920 bytes are 480 frames.
    figures_.recordedFrames = align ? data.size() / align : 0;
    figures_.peak = PeakOf(data, width);
    figures_.receivedPeak = PeakOf(received, width);
    // The onset is a byte position in the played data; one at or past its end means that nothing
    // audible was found. Without a mark, an onset or a rate, the latency stays unset.
    const uint64_t onset = FirstAudibleOf(data, width, channels, kAudible);
    if (markTime == 0 || onset >= data.size() || figures_.dacFormat.rate == 0)
        return data;
    for (const SpeakerSink::Packet& packet : packets) {
        // Packet offsets count in the same bytes as the onset, so the packet whose span holds the
        // onset is the one that brought it.
        if (onset < packet.offset || onset >= packet.offset + packet.length)
            continue;
        // Rounds down to a whole frame: an onset at byte 1930 in a packet that starts at 1920,
        // with blocks of 4 bytes, is frame 2.
        const uint64_t frame = (onset - packet.offset) / align;
        // Bus time is the frame clock's: the bus says when its microframe began.
        const double arrived =
            double(machine_.Bus().InterruptTimeOf(packet.time.Microframes())) +
            double(frame) * double(plat::kTicksPerSecond) / figures_.dacFormat.rate;
        // Arrival is the packet's start plus the frame's place within it, 48 frames at 48000 Hz
        // being 1 ms. Both times must count in the same ticks for the difference to be a latency.
        figures_.latencyMs = (arrived - double(markTime)) / double(plat::kTicksPerMs);
        break;
    }
    return data;
}

// Formats what the play left in figures_, converted_ and givenRate_ and changes nothing. The
// programme passed in is the original, so a conversion shows on a line of its own.
std::string SpeakerPlayback::Report(const Programme& programme) const {
    const PlaybackFigures& f = figures_;
    std::ostringstream out;
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.2f s", programme.Seconds());
    out << "programme: " << programme.name << ", " << DescribeFormat(programme.format) << ", "
        << seconds << "\n";
    if (!converted_.empty())
        out << "conversion: " << converted_ << "\n";
    out << "speaker filter: " << plat::Utf16ToUtf8(f.filter) << "\n";
    out << "format negotiated: ";
    // Compares with STATUS_SUCCESS itself, so any other code, even one that counts as a success,
    // is printed as a status and not as a proposal.
    if (f.negotiation.intersection == STATUS_SUCCESS)
        out << "the pin's data intersection proposed " << DescribeFormat(f.negotiation.proposal);
    else
        out << "the pin's data intersection answered " << StatusText(f.negotiation.intersection);
    out << "; the pin was created in "
        << (f.negotiation.tookProposal ? "that proposal" : "the application's own format, ")
        << (f.negotiation.tookProposal ? "" : DescribeFormat(f.negotiation.pinFormat)) << "\n";
    out << "DAC stream: " << (f.packets ? DescribeStream(f.dacFormat) : "none") << "\n";
    // The engine converts what it was given: the tool's conversion when there was one.
    const DWORD programmeRate = programme.format.WaveFormatExt.Format.nSamplesPerSec;
    // Falls back on the programme's rate when no rate was recorded. A 96000 Hz programme converted
    // to 48000 for a device at 44100 is described as the converted programme's 48000 Hz.
    const DWORD given = givenRate_ ? givenRate_ : programmeRate;
    if (f.packets && f.dacFormat.rate != given)
        out << "device rate: " << f.dacFormat.rate << " Hz, the speaker's output format (--rate "
            << "sets it); the driver's effects engine converts "
            << (given == programmeRate ? "the programme's " : "the converted programme's ") << given
            << " Hz to it\n";
    if (f.clock)
        out << "clock source " << int(f.clock) << ": " << f.clockRate << " Hz\n";
    out << "packets sent: " << f.packets << "\n";
    out << "packet sizes (bytes):";
    for (const auto& [size, count] : f.packetSizes)
        out << " " << size << " x" << count;
    out << "\n";
    // Runs takes a vector of size_t, so the lengths are copied into one.
    std::vector<size_t> first(f.firstPackets.begin(), f.firstPackets.end());
    out << "packet-size pattern (first " << first.size() << "): " << Runs(first) << "\n";
    out << "underruns: " << f.dac.underruns << " (" << f.dac.silentFrames
        << " frames of silence played)\n";
    out << "overruns: " << f.dac.overruns << " (" << f.dac.droppedFrames << " frames dropped)\n";
    out << "packets the DAC refused: " << f.dac.badPackets << "\n";
    out << "frames recorded: " << f.recordedFrames << "\n";
    out << "latency from application write to DAC: ";
    // A negative latency stands for one that was not measured.
    if (f.latencyMs >= 0) {
        char latency[32];
        std::snprintf(latency, sizeof(latency), "%.1f ms", f.latencyMs);
        out << latency << "\n";
    } else {
        out << "not measured (the programme's onset did not reach the DAC)\n";
    }
    out << "peak level: " << Decibels(f.peak);
    // The headset's volume acts in its analog stage, after the wire: the two peaks give it.
    if (f.peak > 0 && f.receivedPeak > 0) {
        char volume[32];
        // The ratio of the played peak to the received one is the gain: 0.25 against 0.5 reads
        // -6.0 dB. Both must be above zero, or the division or the logarithm would have no finite
        // result, as when the headset is muted.
        std::snprintf(volume, sizeof(volume), "%.1f dB", 20 * std::log10(f.peak / f.receivedPeak));
        out << " (" << Decibels(f.receivedPeak) << " as the headset received it, played at its "
            << "volume of " << volume << ")";
    }
    out << "\n";
    out << "picture: " << kPictureFile
        << " (spectrum and level over time of the programme and of the DAC's recording)\n";
    return out.str();
}

}  // namespace sim
