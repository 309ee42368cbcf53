// tolvan-asio: music software's side of the headset, as a process of its own. It reaches the
// driver of `tolvan-sim --serve` through the gateway's socket in the machine's root
// ($TOLVAN_ROOT) and talks to it through the ASIO interface.
//
//   tolvan-asio list
//       the driver's name, its input and output channels with their names and sample types, the
//       sample types, the rates the device takes, the latencies and the buffer sizes
//   tolvan-asio play FILE.wav [--frames 64|128|256|N] [--record OUT.wav] [--report REPORT.txt]
//                             [--32bit]
//       plays the file (16-bit PCM at the device's rate, mono or stereo) from the first buffer
//       on, records the inputs while it plays, and writes the report: buffer switches, late
//       switches, underruns and overruns, and the input-to-output latency in frames, timed on
//       the file's first sound found again in what the microphone records (the headset must
//       hear its own headphones, as `tolvan-sim --serve --headset asio` does).
//   tolvan-asio play --dsd FILE.dsf [--frames N] [--report REPORT.txt]
//       plays a DSD stream file (one bit a sample, at the file's DSD rate, as many channels as
//       the device's DSD outputs at most) in the device's DSD mode, a buffer of N samples (in
//       the driver's range for the stream's rate, which `list` shows for the rate set; the
//       driver's preferred size when not given), and writes the report: buffer switches, late
//       switches, underruns and overruns. A stream cut off before its end is a failure.
//
// Exit status: 0 done; 1 the device refused or failed; 2 bad arguments or files.
#include <poll.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "outside/asio/asio_device.h"
#include "outside/asio/asio_streamer.h"
#include "platform/common/machine_root.h"
#include "tools/number-text/number_text.h"
#include "tools/tolvan-asio/dsd_stream_file.h"

namespace {

using asioclient::AsioDevice;

std::string Status(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", unsigned(status));
    return text;
}

std::string SampleTypeName(LONG type) {
    switch (type) {
        case asio::kInt16LSB:
            return "Int16LSB";
        case asio::kInt24LSB:
            return "Int24LSB";
        case asio::kInt32LSB:
            return "Int32LSB";
        case asio::kInt32LSB16:
            return "Int32LSB16";
        case asio::kInt32LSB18:
            return "Int32LSB18";
        case asio::kInt32LSB20:
            return "Int32LSB20";
        case asio::kInt32LSB24:
            return "Int32LSB24";
        case asio::kDsdInt8MSB1:
            return "DSDInt8MSB1";
        default:
            return "type " + std::to_string(type);
    }
}

int List(AsioDevice& device) {
    std::vector<uint8_t> name(128);
    ULONG returned = 0;
    NTSTATUS status = device.Request(asio::kGetDriverName, {}, &name, &returned);
    std::printf("driver: %s\n", status == 0 ? reinterpret_cast<char*>(name.data()) : "?");
    const asio::ChannelCounts c = device.ChannelCounts(&status).value_or(asio::ChannelCounts{});
    if (status != 0) {
        std::fprintf(stderr, "tolvan-asio: the device has no ASIO channels (%s)\n",
                     Status(status).c_str());
        return 1;
    }
    std::printf("endpoints: %u, outputs: %u, inputs: %u\n", c.endpoints, c.outputs, c.inputs);
    for (LONG input : {0, 1})
        for (ULONG channel = 0; channel < (input ? c.inputs : c.outputs); ++channel) {
            asio::ChannelInfo info{LONG(channel), input};
            std::vector<uint8_t> bytes(sizeof(info));
            std::memcpy(bytes.data(), &info, sizeof(info));
            if (device.Request(asio::kGetChannelInfo, bytes, &bytes) != 0)
                continue;
            std::memcpy(&info, bytes.data(), sizeof(info));
            std::printf("  %s %u: %s, %s\n", input ? "input" : "output", channel, info.name,
                        SampleTypeName(info.type).c_str());
        }
    std::vector<uint8_t> types(asio::kSampleTypesHeaderBytes + 4 * asio::kMaxSampleTypes);
    if (device.Request(asio::kGetSampleTypes, {}, &types) == 0) {
        LONG header[2];
        std::memcpy(header, types.data(), 8);
        std::printf("sample types (current %s):", SampleTypeName(header[0]).c_str());
        for (LONG i = 0; i < header[1] && i < LONG(asio::kMaxSampleTypes); ++i) {
            LONG type = 0;
            std::memcpy(&type, types.data() + 8 + 4 * i, 4);
            std::printf(" %s", SampleTypeName(type).c_str());
        }
        std::printf("\n");
    }
    std::printf("rates (current %u):", device.Get(asio::kGetSampleRate).value_or(0));
    for (ULONG rate :
         {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u})
        if (device.Set(asio::kCanSampleRate, rate) == 0)
            std::printf(" %u", rate);
    std::printf("\n");
    std::vector<uint8_t> table(sizeof(asio::LatencyTable));
    if (device.Request(asio::kGetLatencyTable, {}, &table) == 0) {
        asio::LatencyTable t{};
        std::memcpy(&t, table.data(), sizeof(t));
        std::printf("latencies (ms, current %u):", t.ms[t.current % asio::kLatencyCount]);
        for (ULONG i = 0; i < t.count && i < asio::kLatencyCount; ++i)
            std::printf(" %u", t.ms[i]);
        std::printf("\n");
    }
    std::vector<uint8_t> sizes(sizeof(asio::BufferSizes)), range(sizeof(asio::BufferSizeRange));
    if (device.Request(asio::kGetBufferSizes, {}, &sizes) == 0 &&
        device.Request(asio::kGetBufferSizeRange, {}, &range) == 0) {
        asio::BufferSizes s{};
        asio::BufferSizeRange r{};
        std::memcpy(&s, sizes.data(), sizeof(s));
        std::memcpy(&r, range.data(), sizeof(r));
        std::printf("buffer sizes (frames): %u, range %u to %u, preferred %u, granularity %u\n",
                    s.frames, r.minimum, r.maximum, r.preferred, r.granularity);
    }
    return 0;
}

// The PCM buffer size when none is asked for (the driver's preferred one where it does not take
// this).
constexpr uint32_t kDefaultFrames = 128;

// What the client plays and records: the file from the first buffer on, and the inputs beside it.
// Nothing else goes to the headphones: the round trip is timed on the file's own first sound.
class Session : public asioclient::AudioCallbacks {
public:
    Session(uint32_t outChannels, uint32_t inChannels, std::vector<int16_t> programme)
        : programme_(std::move(programme)),
          outChannels_(outChannels ? outChannels : 1),
          inChannels_(inChannels) {}

    // The output frame the file starts at: that of the first buffer written.
    uint64_t ProgrammeStart() const { return programmeStart_; }
    uint64_t ProgrammeEnd() const { return programmeStart_ + programme_.size() / outChannels_; }
    const std::vector<int16_t>& Programme() const { return programme_; }
    // The interleaved input frames, the n-th at n (frames an overrun lost are silence).
    const std::vector<int16_t>& Recorded() const { return recorded_; }

    void Produce(uint64_t first, uint8_t* out, size_t frames) override {
        if (!started_) {
            programmeStart_ = first;
            started_ = true;
        }
        auto* samples = reinterpret_cast<int16_t*>(out);
        std::memset(out, 0, frames * outChannels_ * 2);
        for (size_t i = 0; i < frames; ++i) {
            const uint64_t frame = first + i;
            if (frame < programmeStart_)
                continue;
            const uint64_t at = (frame - programmeStart_) * outChannels_;
            if (at + outChannels_ <= programme_.size())
                std::memcpy(samples + i * outChannels_, programme_.data() + at, outChannels_ * 2);
        }
    }
    void Consume(uint64_t first, const uint8_t* in, size_t frames) override {
        if (inChannels_ == 0)
            return;
        const auto* samples = reinterpret_cast<const int16_t*>(in);
        recorded_.resize(size_t(first) * inChannels_, 0);
        recorded_.insert(recorded_.end(), samples, samples + frames * inChannels_);
    }

private:
    std::vector<int16_t> programme_;
    uint32_t outChannels_;
    uint32_t inChannels_;
    uint64_t programmeStart_ = 0;
    bool started_ = false;
    std::vector<int16_t> recorded_;
};

// The first frame of the file's first channel at half its peak (none: -1): its first sound, which
// the round trip is timed on.
int64_t Onset(const std::vector<int16_t>& samples, uint32_t channels) {
    int peak = 0;
    for (size_t i = 0; i < samples.size(); i += channels)
        peak = std::max(peak, std::abs(int(samples[i])));
    if (peak == 0)
        return -1;
    for (size_t i = 0; i < samples.size(); i += channels)
        if (2 * std::abs(int(samples[i])) >= peak)
            return int64_t(i / channels);
    return -1;
}

// The input-to-output latency in frames (none: -1): from the input frame being recorded when the
// file's onset left the output buffer (`onsetLeft`) to the input frame where the onset came back,
// found at half the recording's peak after it. What came back must be the file: the recording
// from there follows the file closely (a headset that does not hear its headphones, or a
// microphone of other sounds, gives no figure).
int64_t RoundTrip(const Session& session, uint32_t outChannels, uint32_t inChannels, int64_t onset,
                  int64_t onsetLeft, uint32_t rate) {
    const std::vector<int16_t>& x = session.Programme();
    const std::vector<int16_t>& y = session.Recorded();
    if (onset < 0 || onsetLeft < 0 || inChannels == 0 || outChannels == 0)
        return -1;
    const size_t first = size_t(onsetLeft);
    const size_t inFrames = y.size() / inChannels;
    int peak = 0;
    for (size_t j = first; j < inFrames; ++j)
        peak = std::max(peak, std::abs(int(y[j * inChannels])));
    if (peak == 0)
        return -1;
    size_t heard = first;
    while (heard < inFrames && 2 * std::abs(int(y[heard * inChannels])) < peak)
        ++heard;
    if (heard == inFrames)
        return -1;
    // The file and the recording side by side over 20 ms from the onset.
    const size_t outFrames = x.size() / outChannels;
    const size_t window =
        std::min<size_t>({size_t(rate / 50), outFrames - size_t(onset), inFrames - heard});
    double xy = 0, xx = 0, yy = 0;
    for (size_t k = 0; k < window; ++k) {
        const double a = x[(size_t(onset) + k) * outChannels];
        const double b = y[(heard + k) * inChannels];
        xy += a * b;
        xx += a * a;
        yy += b * b;
    }
    if (window == 0 || xx == 0 || yy == 0 || xy < 0.9 * std::sqrt(xx * yy))
        return -1;
    return int64_t(heard - first);
}

bool ReadWav(const std::string& path, uint32_t channels, uint32_t rate,
             std::vector<int16_t>* frames, std::string* error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        *error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (uint32_t(info.samplerate) != rate || info.channels < 1 || info.channels > 2) {
        *error = path + " is " + std::to_string(info.channels) + " channels at " +
                 std::to_string(info.samplerate) + " Hz; the device plays " +
                 std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz";
        sf_close(file);
        return false;
    }
    std::vector<int16_t> in(size_t(info.frames) * info.channels);
    const sf_count_t got = sf_readf_short(file, in.data(), info.frames);
    sf_close(file);
    frames->assign(size_t(got) * channels, 0);
    for (sf_count_t f = 0; f < got; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            (*frames)[size_t(f) * channels + c] =
                in[size_t(f) * info.channels + (c < uint32_t(info.channels) ? c : 0)];
    return true;
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, uint32_t channels,
              uint32_t rate) {
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = int(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    sf_writef_short(file, samples.data(), sf_count_t(samples.size() / channels));
    return sf_close(file) == 0;
}

// Waits for the driver's next buffer switch. False when the switches stop: a device that stops
// signalling for ten seconds is not streaming any more (a busy machine may hold a switch up for a
// while).
bool WaitForSwitch(int event) {
    pollfd p{event, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        return false;
    uint64_t count = 0;
    return read(event, &count, sizeof(count)) == sizeof(count);
}

// Prints the report and writes it to `path` (none: ""). False when it cannot be written.
bool PutReport(const std::string& report, const std::string& path) {
    std::fputs(report.c_str(), stdout);
    if (path.empty())
        return true;
    FILE* out = std::fopen(path.c_str(), "w");
    bool written = out && std::fputs(report.c_str(), out) >= 0;
    if (out && std::fclose(out) != 0)
        written = false;
    if (!written)
        std::fprintf(stderr, "tolvan-asio: cannot write %s\n", path.c_str());
    return written;
}

// The shared buffers of every channel, streaming.
struct Streaming {
    asio::SharedBufferHeader* render = nullptr;
    asio::SharedBufferHeader* capture = nullptr;
    int event = -1;  // readable at each buffer switch
};

// Buffers of `frames` (counted in `unit`, `channelBytes` bytes of one channel) for every channel,
// and the start. False, with words, when the device refused, or when its shared rings cannot
// hold one buffer (a client could then write nothing).
bool StartStreaming(AsioDevice& device, const asio::ChannelCounts& c, uint32_t frames,
                    const char* unit, uint32_t channelBytes, Streaming* streaming) {
    std::vector<asio::SharedBufferHeader*> buffers;
    NTSTATUS status =
        device.CreateBuffers(frames, AsioDevice::EveryChannel(c), c.endpoints, &buffers);
    if (status != 0) {
        std::fprintf(stderr, "tolvan-asio: the device gave no buffers of %u %s (%s)\n", frames,
                     unit, Status(status).c_str());
        return false;
    }
    for (asio::SharedBufferHeader* h : buffers) {
        (asioclient::Load(h->isInput) ? streaming->capture : streaming->render) = h;
        const uint64_t ring = asioclient::Load(h->size);
        const uint64_t buffer = uint64_t(channelBytes) * asioclient::Load(h->channels);
        if (ring < buffer) {
            std::fprintf(stderr,
                         "tolvan-asio: the device's shared ring of %llu bytes cannot hold a "
                         "buffer of %u %s (%llu bytes); it streams smaller buffers\n",
                         (unsigned long long)ring, frames, unit, (unsigned long long)buffer);
            device.DisposeBuffers();
            return false;
        }
    }
    uint64_t handle = 0;
    streaming->event = device.CreateEvent(&handle);
    if (!streaming->render || streaming->event < 0 ||
        (status = device.WithHandle(asio::kStart, handle)) != 0) {
        std::fprintf(stderr, "tolvan-asio: streaming did not start (%s)\n", Status(status).c_str());
        device.DisposeBuffers();
        return false;
    }
    return true;
}

// The buffer size to stream with, in the mode and at the rate the device is set to: `asked` when
// the driver's range for them holds it (a whole number of its steps above the smallest), the
// preferred size when nothing was asked (`fallback`, when given and in the range, before it). 0,
// with words, when the driver does not offer the size asked for. In PCM the driver also streams
// buffers below its smallest (its transfers are then of its smallest), which the tool has always
// offered: there only the largest bounds.
uint32_t BufferSize(AsioDevice& device, uint32_t asked, uint32_t fallback, bool dsd) {
    std::vector<uint8_t> bytes(sizeof(asio::BufferSizeRange));
    const NTSTATUS status = device.Request(asio::kGetBufferSizeRange, {}, &bytes);
    if (status != 0) {
        std::fprintf(stderr, "tolvan-asio: the device gave no range of buffer sizes (%s)\n",
                     Status(status).c_str());
        return 0;
    }
    asio::BufferSizeRange r{};
    std::memcpy(&r, bytes.data(), sizeof(r));
    const uint32_t step = r.granularity ? r.granularity : 1;
    // A DSD buffer holds whole 64-bit frames.
    const uint32_t whole = asio::kDsdSampleBits;
    auto offered = [&](uint32_t n) {
        if (!dsd)
            return n > 0 && n <= r.maximum;
        return n >= r.minimum && n <= r.maximum && (n - r.minimum) % step == 0 && n % whole == 0;
    };
    if (asked == 0)
        asked = fallback && offered(fallback) ? fallback : r.preferred;
    if (offered(asked))
        return asked;
    const char* unit = dsd ? "samples" : "frames";
    std::fprintf(stderr,
                 "tolvan-asio: the device takes buffers of %u to %u %s in steps of %u in %s at "
                 "%u Hz; %u is not one of them\n",
                 dsd ? r.minimum : 1, r.maximum, unit, dsd ? step : 1, dsd ? "DSD" : "PCM",
                 device.Get(asio::kGetSampleRate).value_or(0), asked);
    return 0;
}

// The report's lines on how the client kept up.
std::string SwitchFigures(const asioclient::StreamFigures& f) {
    char text[256];
    std::snprintf(text, sizeof(text),
                  "buffer switches: %llu\nlate switches: %llu\n"
                  "underruns: %llu frames\noverruns: %llu frames\n",
                  (unsigned long long)f.bufferSwitches, (unsigned long long)f.lateSwitches,
                  (unsigned long long)f.underrunFrames, (unsigned long long)f.overrunFrames);
    return text;
}

// Streams until `done` says so, waking at each buffer switch. False when the switches stop.
// `onsetFrame` (none: -1) is the output frame of the file's first sound; `onsetLeft` gets the
// input frame being recorded when the output side took it from its buffer. The streams may start
// apart, and a switch that comes late on a busy machine sees both sides further on by the same
// frames (one clock drives them): the input of that moment is counted back from them, or a sound
// that came back before the late switch would seem to have taken no time at all.
template <class Done>
bool Run(int event, asioclient::AsioStreamer& streamer, Session& session, int64_t onsetFrame,
         int64_t* onsetLeft, Done done) {
    while (!done()) {
        if (!WaitForSwitch(event))
            return false;
        streamer.Switch(session);
        const uint64_t consumed = streamer.RenderConsumedFrames();
        const uint64_t produced = streamer.CaptureProducedFrames();
        if (onsetFrame >= 0 && *onsetLeft < 0 && consumed > uint64_t(onsetFrame))
            *onsetLeft = int64_t(produced) - int64_t(consumed - uint64_t(onsetFrame));
    }
    return true;
}

int Play(AsioDevice& device, const std::string& wav, uint32_t frames, const std::string& record,
         const std::string& reportPath) {
    NTSTATUS status = 0;
    const asio::ChannelCounts c = device.ChannelCounts(&status).value_or(asio::ChannelCounts{});
    if (status != 0 || c.outputs == 0) {
        std::fprintf(stderr, "tolvan-asio: the device has no ASIO outputs (%s)\n",
                     Status(status).c_str());
        return 1;
    }
    if (device.Set(asio::kSetSampleType, asio::kInt16LSB) != 0) {
        std::fprintf(stderr, "tolvan-asio: the device refuses 16-bit samples\n");
        return 1;
    }
    const uint32_t rate = device.Get(asio::kGetSampleRate).value_or(0);
    std::vector<int16_t> programme;
    std::string error;
    if (!ReadWav(wav, 2, rate, &programme, &error)) {
        std::fprintf(stderr, "tolvan-asio: %s\n", error.c_str());
        return 2;
    }
    if ((frames = BufferSize(device, frames, kDefaultFrames, false)) == 0)
        return 2;
    Streaming streaming;
    if (!StartStreaming(device, c, frames, "frames", frames * 2, &streaming))
        return 1;
    asio::SharedBufferHeader* const render = streaming.render;
    asio::SharedBufferHeader* const capture = streaming.capture;
    const int event = streaming.event;
    std::printf("tolvan-asio: streaming %u-frame buffers at %u Hz\n", frames, rate);
    std::fflush(stdout);
    const uint32_t outChannels = render ? asioclient::Load(render->channels) : 0;
    const uint32_t inChannels = capture ? asioclient::Load(capture->channels) : 0;
    // The programme was read as stereo; the output's channels take its first ones.
    std::vector<int16_t> shaped;
    if (outChannels) {
        shaped.assign(programme.size() / 2 * outChannels, 0);
        for (size_t f = 0; f < programme.size() / 2; ++f)
            for (uint32_t ch = 0; ch < outChannels; ++ch)
                shaped[f * outChannels + ch] = programme[2 * f + (ch < 2 ? ch : 0)];
    }
    Session session(outChannels, inChannels, std::move(shaped));
    const int64_t onset = Onset(session.Programme(), outChannels ? outChannels : 1);
    asioclient::AsioStreamer streamer(render, capture, frames, 2);
    streamer.Begin(session);
    int64_t onsetLeft = -1;
    const uint64_t end = session.ProgrammeEnd();
    const bool running =
        Run(event, streamer, session, onset >= 0 ? int64_t(session.ProgrammeStart()) + onset : -1,
            &onsetLeft, [&] { return streamer.RenderConsumedFrames() >= end + rate / 10; });
    device.Set(asio::kStop, 0);
    device.DisposeBuffers();
    const int64_t latency = RoundTrip(session, outChannels, inChannels, onset, onsetLeft, rate);

    const asioclient::StreamFigures& f = streamer.Figures();
    char report[1024];
    std::snprintf(report, sizeof(report),
                  "buffer size: %u frames at %u Hz (%s client)\n%s"
                  "input-to-output latency: %s\n"
                  "played: %llu frames, recorded: %llu frames\n%s",
                  frames, rate, device.Is32Bit() ? "32-bit" : "64-bit", SwitchFigures(f).c_str(),
                  latency >= 0 ? (std::to_string(latency) + " frames").c_str()
                               : "not measured (the file's first sound did not come back)",
                  (unsigned long long)f.renderFrames, (unsigned long long)f.captureFrames,
                  running ? "" : "the device stopped signalling buffer switches\n");
    if (!PutReport(report, reportPath))
        return 2;
    if (!record.empty() && inChannels && !WriteWav(record, session.Recorded(), inChannels, rate)) {
        std::fprintf(stderr, "tolvan-asio: cannot write %s\n", record.c_str());
        return 2;
    }
    return running ? 0 : 1;
}

// What the client plays in DSD mode: the stream in 64-bit frames of each channel (a mono stream
// on every channel) from the first buffer the client writes, then the idle byte.
class DsdSession : public asioclient::AudioCallbacks {
public:
    DsdSession(const asiotool::DsdStream& stream, uint32_t outChannels)
        : stream_(stream), outChannels_(outChannels) {}

    void Produce(uint64_t first, uint8_t* out, size_t frames) override {
        // The render stream's frames are counted from the start of streaming, the frames the
        // driver queued before the client's first buffer among them.
        if (!started_) {
            start_ = first;
            started_ = true;
        }
        std::memset(out, asio::kDsdIdleAtCreation, frames * outChannels_ * kFrameBytes);
        const size_t length = stream_.bits[0].size();
        for (size_t i = 0; i < frames; ++i) {
            if (first + i < start_)
                continue;
            const uint64_t at = (first + i - start_) * kFrameBytes;
            if (at >= length)
                break;
            const size_t n = std::min<size_t>(kFrameBytes, length - at);
            for (uint32_t c = 0; c < outChannels_; ++c)
                std::memcpy(out + (i * outChannels_ + c) * kFrameBytes,
                            stream_.bits[c < stream_.channels ? c : 0].data() + at, n);
            ++written_;
        }
    }
    // The stream's frames, and how many of them the client has put in the buffers.
    uint64_t Frames() const { return (stream_.bits[0].size() + kFrameBytes - 1) / kFrameBytes; }
    uint64_t Written() const { return written_; }
    void Consume(uint64_t, const uint8_t*, size_t) override {}
    // The frame after the stream's last.
    uint64_t End() const { return start_ + Frames(); }

    static constexpr uint32_t kFrameBytes = asio::kDsdSampleBits / 8;

private:
    const asiotool::DsdStream& stream_;
    uint32_t outChannels_;
    bool started_ = false;
    uint64_t start_ = 0;
    uint64_t written_ = 0;
};

int PlayDsd(AsioDevice& device, const std::string& path, uint32_t frames,
            const std::string& reportPath) {
    asiotool::DsdStream stream;
    std::string error;
    if (!asiotool::ReadDsdStreamFile(path, &stream, &error)) {
        std::fprintf(stderr, "tolvan-asio: %s\n", error.c_str());
        return 2;
    }
    NTSTATUS status = device.Set(asio::kSetDataMode, asio::kModeDsd);
    if (status != 0) {
        std::fprintf(stderr, "tolvan-asio: the device has no DSD mode (%s)\n",
                     Status(status).c_str());
        return 1;
    }
    const asio::ChannelCounts c = device.ChannelCounts(&status).value_or(asio::ChannelCounts{});
    if (status != 0 || c.outputs == 0) {
        std::fprintf(stderr, "tolvan-asio: the device has no DSD outputs (%s)\n",
                     Status(status).c_str());
        return 1;
    }
    if (stream.channels > c.outputs) {
        std::fprintf(stderr, "tolvan-asio: %s has %u channels; the device plays %u in DSD\n",
                     path.c_str(), stream.channels, c.outputs);
        return 2;
    }
    // The ASIO rate of a DSD stream is its bit rate; the endpoint streams it at rate / 64.
    if ((status = device.Set(asio::kSetSampleRate, stream.rate)) != 0) {
        std::fprintf(stderr, "tolvan-asio: the device does not play DSD at %u Hz (%s)\n",
                     stream.rate, Status(status).c_str());
        return 1;
    }
    if ((frames = BufferSize(device, frames, 0, true)) == 0)
        return 2;
    Streaming streaming;
    if (!StartStreaming(device, c, frames, "samples", frames / 8, &streaming))
        return 1;
    asio::SharedBufferHeader* const render = streaming.render;
    std::printf("tolvan-asio: streaming DSD in %u-sample buffers at %u Hz\n", frames, stream.rate);
    std::fflush(stdout);
    // The buffers hold 64-bit frames of each channel.
    const uint32_t bufferFrames = frames / asio::kDsdSampleBits;
    const uint32_t frameRate = stream.rate / asio::kDsdSampleBits;
    DsdSession session(stream, asioclient::Load(render->channels));
    asioclient::AsioStreamer streamer(render, streaming.capture, bufferFrames,
                                      DsdSession::kFrameBytes);
    streamer.Begin(session);
    bool running = true;
    while (running && streamer.RenderConsumedFrames() < session.End() + frameRate / 10)
        if ((running = WaitForSwitch(streaming.event)))
            streamer.Switch(session);
    device.Set(asio::kStop, 0);
    device.DisposeBuffers();

    const asioclient::StreamFigures& f = streamer.Figures();
    // A run in which the client could hand over nothing of the stream lost it; frames a busy
    // machine's underruns skipped are the report's figures.
    const bool handed = session.Written() > 0;
    char cut[128] = "";
    if (!handed)
        std::snprintf(cut, sizeof(cut), "the stream was lost: none of its %llu frames went out\n",
                      (unsigned long long)session.Frames());
    char report[640];
    std::snprintf(report, sizeof(report),
                  "buffer size: %u samples at %u Hz (DSD, %s client)\n%s"
                  "played: %llu frames of 64 samples\n%s%s",
                  frames, stream.rate, device.Is32Bit() ? "32-bit" : "64-bit",
                  SwitchFigures(f).c_str(), (unsigned long long)f.renderFrames,
                  running ? "" : "the device stopped signalling buffer switches\n", cut);
    if (!PutReport(report, reportPath))
        return 2;
    return running && handed ? 0 : 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: tolvan-asio [--32bit] list\n"
                 "       tolvan-asio [--32bit] play FILE.wav [--frames N] [--record OUT.wav] "
                 "[--report REPORT.txt]\n"
                 "       tolvan-asio [--32bit] play --dsd FILE.dsf [--frames N] "
                 "[--report REPORT.txt]\n"
                 "The machine (tolvan-sim --serve) is reached through the gateway's socket in "
                 "$TOLVAN_ROOT.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool is32Bit = false, dsd = false;
    std::string command, wav, record, report;
    uint32_t frames = 0;  // 0: the default (kDefaultFrames; the driver's preferred size in DSD)
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--32bit") {
            is32Bit = true;
        } else if (a == "--frames" && i + 1 < argc) {
            int64_t n = 0;
            const std::string text = argv[++i];
            // The driver's range bounds it further once the device is open.
            if (!tooltext::ReadWhole(text, false, &n) || n <= 0 || n > INT32_MAX) {
                std::fprintf(stderr, "tolvan-asio: %s\n",
                             tooltext::Refusal("--frames",
                                               "a buffer size, a whole number of frames (samples "
                                               "in DSD) such as 128",
                                               text)
                                 .c_str());
                return Usage();
            }
            frames = uint32_t(n);
        } else if (a == "--record" && i + 1 < argc) {
            record = argv[++i];
        } else if (a == "--dsd") {
            dsd = true;
        } else if (a == "--report" && i + 1 < argc) {
            report = argv[++i];
        } else if (command.empty() && (a == "list" || a == "play")) {
            command = a;
        } else if (command == "play" && wav.empty() && a[0] != '-') {
            wav = a;
        } else {
            return Usage();
        }
    }
    if (command.empty() || (command == "play" && wav.empty()) ||
        (dsd && (command != "play" || !record.empty())))
        return Usage();
    AsioDevice device;
    std::string error;
    const std::string socket = plat::MachineRoot() + "/" + gateway::kSocketName;
    if (!device.Open(socket, is32Bit, &error)) {
        std::fprintf(stderr, "tolvan-asio: %s\n", error.c_str());
        return 1;
    }
    if (command == "list")
        return List(device);
    return dsd ? PlayDsd(device, wav, frames, report) : Play(device, wav, frames, record, report);
}
