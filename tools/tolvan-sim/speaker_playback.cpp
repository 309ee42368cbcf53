#include "tools/tolvan-sim/speaker_playback.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "contract/private_property_set.h"
#include "driver/device/device_refusal.h"
#include "platform/common/utf.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug.h"
#include "platform/ks/ks.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/audio_device20.h"
#include "tools/tolvan-sim/headset_choice.h"
#include "tools/tolvan-sim/report_picture.h"
#include "tools/tolvan-sim/signal_analysis.h"

namespace sim {

namespace {

// The DAC's onset is found at the same level as the programme's.
constexpr double kAudible = 1.0 / 256;

std::string Decibels(double fraction) {
    if (fraction <= 0)
        return "silent";
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f dBFS", 20 * std::log10(fraction));
    return text;
}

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

}  // namespace

bool SpeakerPlayback::SetDeviceRate(ULONG rate, std::string* error) {
    const auto links = machine_.Interfaces(KSCATEGORY_RENDER);
    uint64_t filter = 0;
    if (links.empty() || !NT_SUCCESS(machine_.ClientGateway().CreateFile(links.front(), &filter))) {
        *error = "the headset has no speaker filter to set the rate on";
        return false;
    }
    WAVEFORMATEXTENSIBLE format{};
    KSPROPERTY request{DspPropertySet, kDspPropCurrentFormat, KSPROPERTY_TYPE_GET};
    ULONG returned = 0;
    NTSTATUS status = machine_.ClientGateway().DeviceIoControl(
        filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &format, sizeof(format), &returned);
    if (NT_SUCCESS(status)) {
        format.Format.nSamplesPerSec = rate;
        format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
        request.Flags = KSPROPERTY_TYPE_SET;
        status = machine_.ClientGateway().DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request,
                                                          sizeof(request), &format, sizeof(format),
                                                          &returned);
    }
    machine_.ClientGateway().CloseHandle(filter);
    if (!NT_SUCCESS(status)) {
        *error = "the speaker does not run at " + std::to_string(rate) + " Hz (" +
                 StatusText(status) + ")";
        return false;
    }
    return true;
}

bool SpeakerPlayback::Play(const Programme& programme, const std::string& outDir,
                           std::string* error) {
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
    machine_.Bus().WithDevice([&](plat::UsbDevice&) {
        before = headset->Speaker()->Dac();
        headset->Speaker()->Clear();
    });

    RenderSession session(machine_);
    std::string deviceCause;
    NTSTATUS status = STATUS_SUCCESS;
    {
        plat::ScopedDebugCapture debug;
        status = session.Open(figures_.filter, programme.format);
        deviceCause = DriverCauses(debug, TOLVAN_STREAM_REFUSED);
    }
    figures_.negotiation = session.Negotiated();
    if (!NT_SUCCESS(status)) {
        // What the device cannot carry is its cause, not the programme's format.
        *error =
            programme.name + ": " +
            (deviceCause.empty() ? "the driver does not accept " + DescribeFormat(programme.format)
                                 : "the headset's stream cannot be opened: " + deviceCause) +
            " (" + StatusText(status) + ")";
        return false;
    }
    status = session.Play(programme.bytes, programme.FirstAudibleByte(), kTailMs);
    ReadClock();
    const ULONGLONG markTime = session.Stream()->MarkTime();
    session.Close();
    if (!NT_SUCCESS(status)) {
        *error = "playing " + programme.name + " failed: " + StatusText(status);
        return false;
    }

    recording_ = Collect(before, markTime);
    const std::vector<uint8_t>& recording = recording_;
    const std::filesystem::path folder(outDir);
    if (!WritePcmWav((folder / kDacFile).string(), recording, figures_.dacFormat.channels,
                     int(figures_.dacFormat.rate), figures_.dacFormat.subframeSize, error))
        return false;
    const Signal dac = SignalOfPcm(recording, figures_.dacFormat.subframeSize, false,
                                   figures_.dacFormat.channels, figures_.dacFormat.rate);
    if (!WriteReportPicture((folder / kPictureFile).string(), SignalOf(programme),
                            programme.name + ", " + DescribeFormat(programme.format), dac,
                            figures_.packets ? DescribeStream(figures_.dacFormat) : "nothing",
                            error))
        return false;
    const std::string reportPath = (folder / kReportFile).string();
    std::ofstream report(reportPath);
    report << Report(programme);
    if (!report.flush()) {
        *error = reportPath + ": cannot write it";
        return false;
    }
    return true;
}

void SpeakerPlayback::ReadClock() {
    machine_.Bus().WithDevice([&](plat::UsbDevice& device) {
        auto* headset = dynamic_cast<AudioDevice20*>(&device);
        figures_.clock = headset ? headset->StreamClock(0, false) : 0;
        if (!figures_.clock)
            return;
        figures_.clockRate = headset->ClockRate(figures_.clock).value_or(0);
    });
}

std::vector<uint8_t> SpeakerPlayback::Collect(const SpeakerSink::DacFigures& before,
                                              ULONGLONG markTime) {
    std::vector<SpeakerSink::Packet> packets;
    std::vector<uint8_t> data;
    SpeakerSink::DacFigures after;
    machine_.Bus().WithDevice([&](plat::UsbDevice& device) {
        SpeakerSink* sink = static_cast<AudioDevice10&>(device).Speaker();
        packets = sink->Packets();
        data = sink->Output();  // what the headphones played, at the headset's volume
        after = sink->Dac();
    });
    figures_.dac.underruns = after.underruns - before.underruns;
    figures_.dac.silentFrames = after.silentFrames - before.silentFrames;
    figures_.dac.overruns = after.overruns - before.overruns;
    figures_.dac.droppedFrames = after.droppedFrames - before.droppedFrames;
    figures_.dac.badPackets = after.badPackets - before.badPackets;
    figures_.dac.playedFrames = after.playedFrames - before.playedFrames;
    figures_.packets = packets.size();
    if (packets.empty())
        return data;

    figures_.dacFormat = packets.front().format;
    for (const SpeakerSink::Packet& packet : packets) {
        if (figures_.firstPackets.size() < kPatternPackets)
            figures_.firstPackets.push_back(packet.length);
        bool counted = false;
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
    figures_.recordedFrames = align ? data.size() / align : 0;
    figures_.peak = PeakOf(data, width);
    const uint64_t onset = FirstAudibleOf(data, width, channels, kAudible);
    if (markTime == 0 || onset >= data.size() || figures_.dacFormat.rate == 0)
        return data;
    for (const SpeakerSink::Packet& packet : packets) {
        if (onset < packet.offset || onset >= packet.offset + packet.length)
            continue;
        const uint64_t frame = (onset - packet.offset) / align;
        // Bus time is the frame clock's: the bus says when its microframe began.
        const double arrived =
            double(machine_.Bus().InterruptTimeOf(packet.time.Microframes())) +
            double(frame) * double(plat::kTicksPerSecond) / figures_.dacFormat.rate;
        figures_.latencyMs = (arrived - double(markTime)) / double(plat::kTicksPerMs);
        break;
    }
    return data;
}

std::string SpeakerPlayback::Report(const Programme& programme) const {
    const PlaybackFigures& f = figures_;
    std::ostringstream out;
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.2f s", programme.Seconds());
    out << "programme: " << programme.name << ", " << DescribeFormat(programme.format) << ", "
        << seconds << "\n";
    out << "speaker filter: " << plat::Utf16ToUtf8(f.filter) << "\n";
    out << "format negotiated: ";
    if (f.negotiation.intersection == STATUS_SUCCESS)
        out << "the pin's data intersection proposed " << DescribeFormat(f.negotiation.proposal);
    else
        out << "the pin's data intersection answered " << StatusText(f.negotiation.intersection);
    out << "; the pin was created in "
        << (f.negotiation.tookProposal ? "that proposal" : "the application's own format, ")
        << (f.negotiation.tookProposal ? "" : DescribeFormat(f.negotiation.pinFormat)) << "\n";
    out << "DAC stream: " << (f.packets ? DescribeStream(f.dacFormat) : "none") << "\n";
    if (f.clock)
        out << "clock source " << int(f.clock) << ": " << f.clockRate << " Hz\n";
    out << "packets sent: " << f.packets << "\n";
    out << "packet sizes (bytes):";
    for (const auto& [size, count] : f.packetSizes)
        out << " " << size << " x" << count;
    out << "\n";
    std::vector<size_t> first(f.firstPackets.begin(), f.firstPackets.end());
    out << "packet-size pattern (first " << first.size() << "): " << Runs(first) << "\n";
    out << "underruns: " << f.dac.underruns << " (" << f.dac.silentFrames
        << " frames of silence played)\n";
    out << "overruns: " << f.dac.overruns << " (" << f.dac.droppedFrames << " frames dropped)\n";
    out << "packets the DAC refused: " << f.dac.badPackets << "\n";
    out << "frames recorded: " << f.recordedFrames << "\n";
    out << "latency from application write to DAC: ";
    if (f.latencyMs >= 0) {
        char latency[32];
        std::snprintf(latency, sizeof(latency), "%.1f ms", f.latencyMs);
        out << latency << "\n";
    } else {
        out << "not measured (the programme's onset did not reach the DAC)\n";
    }
    out << "peak level: " << Decibels(f.peak) << "\n";
    out << "picture: " << kPictureFile
        << " (spectrum and level over time of the programme and of the DAC's recording)\n";
    return out.str();
}

}  // namespace sim
