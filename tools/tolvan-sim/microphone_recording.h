// What tolvan-sim records: the headset's microphone plays a signal at its own clock (a WAV file
// given with --mic, or a generated speech-like one), and an application records it through the
// driver's microphone endpoint (sim::CaptureSession), asking first for the signal's own rate and
// channels. The output folder gets the recording the application received (microphone.wav, in
// the format the pin was created in) and the capture figures are added to the report
// (report.txt): the format asked for and taken, the microphone's stream and its packets, the
// frames sent and received, and how the recording compares with the signal the microphone
// played: delay, level, agreement and whether it stays in step (no frame lost or repeated).
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/headset/default_headset.h"
#include "sim/headset/stream_format.h"
#include "sim/machine/capture_session.h"
#include "sim/machine/machine.h"
#include "tools/tolvan-sim/signal_analysis.h"

namespace sim {

// A signal for the microphone, with the name the report gives it.
struct MicrophoneSignal : Signal {
    std::string name;  // the file, or "the speech-like signal"
};

// Reads a sound file that libsndfile reads; false with a message naming the file when it cannot
// be read, holds nothing, or has more channels than a recording can take (8).
bool ReadMicrophoneSignal(const std::string& path, MicrophoneSignal* signal, std::string* error);
// Four seconds of the generated speech-like signal, mono at 48 kHz.
MicrophoneSignal DefaultMicrophoneSignal();

// What the headset's two capsules hear (two channels, the voice capsule first, at the talker's
// rate). The boom points at the mouth with the voice capsule at its tip, kMouthToVoiceCapsuleMm
// from the lips (a finger's width, as a boom is worn), and the reference capsule one capsule
// spacing further back on the same axis, kMouthToReferenceCapsuleMm from them. So near, the mouth
// is a small source: each capsule hears it at a level falling as 1/r and late by its distance's
// travel at 343 m/s. The voice capsule's channel is the talker as given, the reference's a third
// as loud (-9.5 dB) and 40 mm's travel (5.6 frames at 48 kHz) later, a fractional delay. A noise
// source far behind the headset reaches both alike, the voice capsule a spacing's travel later.
// A two-channel talker file is taken as the capsules' own signals. The noise (any rate and
// channels: it is brought to the talker's rate and mixed to one) may be absent. The name says
// what was placed.
inline constexpr double kMouthToVoiceCapsuleMm = 20.0;
inline constexpr double kMouthToReferenceCapsuleMm =
    kMouthToVoiceCapsuleMm + default_headset::kCapsuleSpacingMm;
MicrophoneSignal PlaceAtTheMouth(const MicrophoneSignal& talker, const MicrophoneSignal* noise);

// The octave bands of the noise canceller's figures (centre frequencies): the voice's band, up to
// where the voice engine's 16 kHz rate stops.
inline constexpr double kCancellerBandsHz[] = {250, 500, 1000, 2000, 4000};
inline constexpr size_t kCancellerBands = std::size(kCancellerBandsHz);

// A part of the scene after the microphone, against what the voice capsule hears of it (dB),
// from kCancellerSettledSeconds on: over the whole band and per octave band. Empty where the
// voice capsule hears nothing of the part, or of a band too little (50 dB below the whole) for
// the figure to be the canceller's rather than its floor's.
struct CancellerLevels {
    std::optional<double> wholeDb;
    std::array<std::optional<double>, kCancellerBands> bandDb;
};

// The microphone's noise canceller measured on what the headset hears: the talker's part and the
// noise's part of the scene each recorded alone with the canceller off and on, the canceller
// made afresh for each part it is on for (what it learnt of one part does not carry into the
// next). The figures are taken from kCancellerSettledSeconds on, once the canceller has settled,
// over at least kCancellerMeasuredSeconds: a shorter talker is not measured.
inline constexpr double kCancellerSettledSeconds = 0.5;
inline constexpr double kCancellerMeasuredSeconds = 0.5;
struct CancellerFigures {
    double talkerSeconds = 0;
    bool measured = false;  // the talker lasts long enough to measure
    CancellerLevels speechOff, speechOn;
    bool noise = false;  // a noise was given
    CancellerLevels noiseOff, noiseOn;
    std::optional<double> addedDelayMs;  // the canceller's delay, as the talker's recordings show
};

// Where a recording matches a signal best: the lag in frames (fractional) and the normalised
// correlation of the first channels there.
struct DelayPeak {
    double delay = 0;
    double score = -1;
};
// The lag in [lo, hi] at which recorded frames [from + lag, to + lag) match expected frames
// [from, to) best, on the first channel of each (both interleaved with `channels` channels),
// refined between frames by the parabola through its neighbours; frames outside a signal count
// as silence, and of equal best lags the first wins. DirectFindDelay correlates at every lag;
// FindDelay finds the same lag and score at a fraction of the cost, by transform.
DelayPeak FindDelay(const std::vector<double>& expected, const std::vector<double>& recorded,
                    uint16_t channels, int64_t from, int64_t to, int64_t lo, int64_t hi);
DelayPeak DirectFindDelay(const std::vector<double>& expected, const std::vector<double>& recorded,
                          uint16_t channels, int64_t from, int64_t to, int64_t lo, int64_t hi);

// How a recording compares with the signal it should hold (both at the recording's rate and
// channel count), frame n of the recording being the signal at n - delay.
struct SignalMatch {
    bool found = false;      // the signal was found in the recording at all
    double delayFrames = 0;  // fractional
    double levelDb = 0;      // the recording's power over the signal's, over the whole recording
    double agreementDb = 0;  // the signal's power over the power of the difference
    size_t blocks = 0;       // blocks of kMatchBlockMs with signal in them
    size_t blocksOutOfStep = 0;  // of those, blocks whose own delay is half a frame or more off
};
inline constexpr uint32_t kMatchBlockMs = 100;
// `expected` and `recorded` are interleaved with `channels` channels at `rate`. The delay is
// searched up to 100 ms, the recording late.
SignalMatch MatchSignal(const std::vector<double>& expected, const std::vector<double>& recorded,
                        uint16_t channels, uint32_t rate);

// The microphone's side of the recording, counted as the device played it.
struct MicrophoneFigures {
    StreamFormat format;
    uint64_t packets = 0;  // packets that carried frames
    uint64_t frames = 0;
    std::vector<std::pair<size_t, uint64_t>> packetSizes;  // bytes, count; first seen first
};

struct RecordingFigures {
    std::u16string filter;  // the microphone's wave filter
    CaptureSession::Choice asked{};
    WAVEFORMATEX taken{};
    MicrophoneFigures microphone;
    uint64_t recordedFrames = 0;
    double peak = 0;                // fraction of full scale
    bool firstChannelOnly = false;  // compared with the signal's first channel on every channel
    // The microphone's effects that were on while it recorded: they change what is recorded, so
    // the comparison is with the signal before them.
    std::vector<std::string> effectsOn;
    SignalMatch match;
};

class MicrophoneRecording {
public:
    static constexpr const char* kRecordingFile = "microphone.wav";
    static constexpr const char* kReportFile = "report.txt";
    // Recorded after the signal's end so the path's delay has reached the application.
    static constexpr ULONG kTailMs = 300;

    explicit MicrophoneRecording(Machine& machine) : machine_(machine) {}

    // The microphone plays `signal` while an application records it through the started headset's
    // microphone filter; the recording goes into `outDir` and the figures are appended to its
    // report. False with a message (formats the filter refuses are named).
    bool Record(const MicrophoneSignal& signal, const std::string& outDir, std::string* error);
    const RecordingFigures& Figures() const { return figures_; }
    std::string Report(const MicrophoneSignal& signal) const;

    // Records the scene's parts with the microphone's noise canceller (mic.enc) off and on, then
    // puts the switch back as it was. False with a message when the headset's microphone has no
    // canceller or a recording fails.
    bool MeasureCanceller(const MicrophoneSignal& talker, const MicrophoneSignal* noise,
                          CancellerFigures* figures, std::string* error);
    static std::string CancellerReport(const CancellerFigures& figures);

    // The formats the application asks for, in order: the signal's own, then its channels at the
    // usual rates, then the other common channel counts.
    static std::vector<CaptureSession::Choice> Preferences(const MicrophoneSignal& signal);

private:
    // The microphone plays `signal` while the application records it: the bytes and the format.
    bool Capture(const MicrophoneSignal& signal, std::vector<uint8_t>* recorded,
                 std::string* error);

    Machine& machine_;
    RecordingFigures figures_;
};

}  // namespace sim
