// What tolvan-sim plays: a programme goes through the driver's speaker endpoint as an application
// on Windows would play it (sim::RenderSession), and the headset's DAC records what it plays at
// the headset's volume and mute.
// The output folder gets that recording (dac.wav, in the DAC's stream format), a short report
// (report.txt) and its picture (report.png, report_picture.h). The report gives the format
// negotiated, the packets sent and their sizes, the DAC's underruns and overruns, the latency
// from the application's write to the DAC, and the peak level; for a class 2.0 headset, the rate
// its clock source holds.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "contract/private_property_set.h"
#include "sim/headset/speaker_sink.h"
#include "sim/machine/machine.h"
#include "sim/machine/render_session.h"
#include "tools/tolvan-sim/programme.h"

namespace sim {

struct PlaybackFigures {
    std::u16string filter;  // the speaker's wave filter
    RenderSession::Negotiation negotiation;
    // Streams opened on the speaker's pin for the programme: its own format, then each
    // conversion tried until one opened.
    size_t formatsTried = 0;
    StreamFormat dacFormat;
    uint64_t packets = 0;
    std::vector<std::pair<size_t, uint64_t>> packetSizes;  // bytes, count; first seen first
    std::vector<size_t> firstPackets;                      // sizes of the first packets
    SpeakerSink::DacFigures dac;                           // during the programme
    double latencyMs = -1;                                 // -1 when the onset never arrived
    double peak = 0;                                       // fraction of full scale
    double receivedPeak = 0;  // the same of what the headset received, before its volume
    uint64_t recordedFrames = 0;
    // A class 2.0 headset's clock source as it stood while the programme played (0: none).
    UCHAR clock = 0;
    ULONG clockRate = 0;  // as its sampling-frequency control holds it
};

class SpeakerPlayback {
public:
    static constexpr const char* kDacFile = "dac.wav";
    static constexpr const char* kReportFile = "report.txt";
    static constexpr const char* kPictureFile = "report.png";
    // Played after the programme's end so the path's latency has reached the DAC.
    static constexpr ULONG kTailMs = 300;
    static constexpr size_t kPatternPackets = 20;

    explicit SpeakerPlayback(Machine& machine) : machine_(machine) {}

    // Sets the rate the speaker endpoint's device stream runs at (its stored output format, as a
    // configuration client sets it), keeping the format's channels and width. False with a
    // message when the endpoint has no format at that rate.
    bool SetDeviceRate(ULONG rate, std::string* error);

    // Plays the programme through the started headset's speaker filter and writes the recording
    // and the report into `outDir`. False with a message (a refused format is named).
    bool Play(const Programme& programme, const std::string& outDir, std::string* error);
    const PlaybackFigures& Figures() const { return figures_; }
    // What the DAC played (interleaved PCM in figures_.dacFormat, at the headset's volume), as
    // written to dac.wav.
    const std::vector<uint8_t>& Recording() const { return recording_; }
    std::string Report(const Programme& programme) const;

private:
    // Reads the clock source of a class 2.0 headset's playback stream.
    void ReadClock();
    // The audio data ranges the speaker filter's playback pin offers, asked as the audio stack
    // asks (empty when it does not answer). The pin takes what the driver's effects engine
    // converts from, so its PCM range's rates are the engine's.
    std::vector<KSDATARANGE_AUDIO> PinRanges() const;
    // The rates the speaker's device stream runs at, in its current channels and width.
    std::vector<ULONG> DeviceRates() const;
    // Gets or sets (or with kDspPropTestFormat, tests) the speaker's output format through the
    // driver's private property set; STATUS_NOT_FOUND when the headset has no speaker filter.
    NTSTATUS OutputFormat(ULONG flags, WAVEFORMATEXTENSIBLE* format,
                          ULONG id = kDspPropCurrentFormat) const;
    // Takes the DAC's recording out of the headset and measures it; the recording's bytes.
    std::vector<uint8_t> Collect(const SpeakerSink::DacFigures& before, ULONGLONG markTime);

    Machine& machine_;
    PlaybackFigures figures_;
    std::vector<uint8_t> recording_;
    std::string converted_;  // how the programme was converted for the pin ("": it was not)
    DWORD givenRate_ = 0;    // the rate of what the driver was given, converted or not
};

}  // namespace sim
