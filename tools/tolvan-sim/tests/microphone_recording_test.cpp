// tolvan-sim's recording on the simulated machine in virtual time: the headset's microphone plays
// a signal, an application records it through the real driver, and the recording and the figures
// written for it are read back. The comparison that gives those figures is checked on its own
// against recordings made to differ in known ways.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>

#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/descriptor_builder.h"
#include "sim/headset/speech_like.h"
#include "sim/headset/variant_d_headset.h"
#include "sim/machine/machine.h"
#include "tools/tolvan-sim/effect_settings.h"
#include "tools/tolvan-sim/microphone_recording.h"
#include "tools/tolvan-sim/tests/loaded_machine.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The comparison.

// Three tones under a syllable-like envelope, computed at any fractional frame position, so a
// recording can be made late by a fraction of a frame exactly. Channel c is a little louder for
// every channel, so channels cannot stand in for each other.
double Voice(double t, size_t c) {
    const double envelope = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 3 * t);
    double sum = 0;
    for (double hz : {180.0, 710.0, 1930.0})
        sum += std::sin(2 * std::numbers::pi * hz * t + hz / 100);
    return 0.15 * (1 + 0.1 * double(c)) * envelope * sum;
}

std::vector<double> Make(uint32_t rate, uint16_t channels, size_t frames, double delayFrames,
                         double gain) {
    std::vector<double> samples(frames * channels);
    for (size_t n = 0; n < frames; ++n)
        for (size_t c = 0; c < channels; ++c) {
            const double t = (double(n) - delayFrames) / rate;
            samples[n * channels + c] = t < 0 ? 0.0 : gain * Voice(t, c);
        }
    return samples;
}

TEST(MatchSignal, RecordingsThatDifferInKnownWays) {
    struct Case {
        const char* name;
        uint32_t rate;
        uint16_t channels;
        double delay;
        double gain;
        double noise;   // amplitude of a pseudo-random hiss added, 0 for none
        size_t dropAt;  // a frame the recording loses there, 0 for none
        bool found;
        double agreementDb;  // at least
        bool inStep;
    };
    const Case cases[] = {
        {"the same", 48000, 1, 0, 1, 0, 0, true, 100, true},
        {"late by whole frames, quieter", 48000, 2, 37, 0.5, 0, 0, true, 75, true},
        {"late by a fraction of a frame", 16000, 2, 5.3, 1, 0, 0, true, 60, true},
        {"late at 8 kHz", 8000, 1, 12.75, 1, 0, 0, true, 60, true},
        {"with hiss 41 dB down", 48000, 1, 3, 1, 0.001, 0, true, 40, true},
        {"a frame lost", 44100, 1, 0, 1, 0, 15000, true, 0, false},
        {"silent", 48000, 1, 0, 0, 0, 0, false, 0, false},
    };
    for (const Case& c : cases) {
        // What is expected goes on past the recording's end, as the signal does in silence.
        const size_t frames = c.rate / 2;
        const std::vector<double> expected = Make(c.rate, c.channels, frames + 100, 0, 1);
        std::vector<double> recorded = Make(c.rate, c.channels, frames, c.delay, c.gain);
        uint32_t seed = 1;
        for (double& s : recorded) {
            seed = seed * 1664525u + 1013904223u;
            s += c.noise * (double(seed >> 8) / double(1 << 23) - 1.0) * std::sqrt(3.0);
        }
        if (c.dropAt)
            recorded.erase(recorded.begin() + long(c.dropAt * c.channels),
                           recorded.begin() + long((c.dropAt + 1) * c.channels));
        const sim::SignalMatch match = sim::MatchSignal(expected, recorded, c.channels, c.rate);
        ASSERT_EQ(match.found, c.found) << c.name;
        if (!c.found)
            continue;
        if (c.inStep) {
            EXPECT_NEAR(match.delayFrames, c.delay, 0.01) << c.name;
            EXPECT_NEAR(match.levelDb, 20 * std::log10(c.gain), 0.05) << c.name;
            EXPECT_GT(match.agreementDb, c.agreementDb) << c.name;
            EXPECT_EQ(match.blocksOutOfStep, 0u) << c.name;
        } else {
            EXPECT_GT(match.blocksOutOfStep, 0u) << c.name;
        }
        EXPECT_GE(match.blocks, 3u) << c.name;
    }
}

// The speech-like signal starts a word at once: the 50 ms from its onset that the delay is
// refined over hold far more power late than early. A recording of it that is quieter and a
// fraction of a frame late (a second capsule, a converter's output) is still measured at its own
// delay, and agrees with the signal as closely as the delay is exact.
TEST(MatchSignal, AQuieterRecordingOfASpeechOnsetIsMeasuredAtItsFractionalDelay) {
    const std::vector<float> speech = sim::SpeechLikeSignal(48000, 1.0);
    const std::vector<double> expected(speech.begin(), speech.end());
    // Delayed with a long windowed sinc, so the recording is the signal itself, that late.
    auto delayed = [&](double delay, double gain) {
        constexpr int kHalf = 64;
        std::vector<double> out(expected.size());
        for (size_t n = 0; n < out.size(); ++n) {
            const double at = double(n) - delay;
            double sum = 0;
            for (int64_t k = int64_t(std::floor(at)) - kHalf + 1;
                 k <= int64_t(std::floor(at)) + kHalf; ++k) {
                if (k < 0 || k >= int64_t(expected.size()))
                    continue;
                const double x = at - double(k);
                const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / kHalf);
                sum += expected[size_t(k)] * window *
                       (x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x));
            }
            out[n] = gain * sum;
        }
        return out;
    };
    for (double gain : {1.0, 0.5, 0.1})
        for (double delay : {5.6, 10.88}) {
            SCOPED_TRACE(std::to_string(gain) + " " + std::to_string(delay));
            const sim::SignalMatch match =
                sim::MatchSignal(expected, delayed(delay, gain), 1, 48000);
            ASSERT_TRUE(match.found);
            EXPECT_NEAR(match.delayFrames, delay, 0.01);
            EXPECT_GT(match.agreementDb, 60.0);
        }
}

// A pseudo-random hiss of `amplitude`, the same on every run.
std::vector<double> Hiss(size_t samples, double amplitude, uint32_t seed) {
    std::vector<double> out(samples);
    for (double& v : out) {
        seed = seed * 1664525u + 1013904223u;
        v = amplitude * (double(seed >> 8) / double(1u << 24) * 2 - 1);
    }
    return out;
}

std::vector<double> Plus(std::vector<double> a, const std::vector<double>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        a[i] += b[i];
    return a;
}

// The delay search by transform gives the direct search's lag and score, bit for bit, on what
// the tool measures (the speech-like signal and a talker recorded late, quieter, with hiss, at a
// fraction of a frame) and on what could mislead a transform: a tone and a pattern that repeats
// (scores equal at many lags, the first of them winning), silence on either side, a recording
// that starts late over a floor far below it or ends inside the search, negative lags, an
// inverted recording.
TEST(FindDelay, TheSearchByTransformFindsTheDirectSearchsLag) {
    const std::vector<float> speechFloats = sim::SpeechLikeSignal(48000, 1.2);
    const std::vector<double> speech(speechFloats.begin(), speechFloats.end());
    const size_t frames = speech.size();
    // Where the talker starts (-40 dBFS), as the comparison looks from.
    const int64_t onset =
        std::find_if(speech.begin(), speech.end(), [](double v) { return std::fabs(v) >= 0.01; }) -
        speech.begin();
    std::vector<double> late(frames, 0.0);
    for (size_t n = 37; n < frames; ++n)
        late[n] = 0.3 * speech[n - 37];
    std::vector<double> tone(frames), toneLate(frames);
    for (size_t n = 0; n < frames; ++n) {
        tone[n] = 0.5 * std::sin(2 * std::numbers::pi * 1000 * double(n) / 48000);
        toneLate[n] = n >= 120 ? tone[n - 120] : 0.0;
    }
    // Sixteenths of full scale repeating every 50 frames: sums at lags 50 apart are the same
    // numbers added in the same order.
    std::vector<double> pattern(4000);
    for (size_t n = 0; n < pattern.size(); ++n)
        pattern[n] = double(int((n % 50) * 7 % 13) - 6) / 16;
    std::vector<double> inverted = late;
    for (double& v : inverted)
        v = -v;
    const std::vector<double> silence(frames, 0.0);
    // Silent for 2000 frames but for a hiss 150 dB down, then the talker.
    std::vector<double> overFloor = Hiss(frames, 3e-8, 7);
    for (size_t n = 2000; n < frames; ++n)
        overFloor[n] += speech[n - 2000];
    const std::vector<double> shortRecording(late.begin(), late.begin() + 30000);
    const std::vector<double> lateWithHiss = Plus(late, Hiss(frames, 1e-3, 1));
    const std::vector<double> talker = Make(16000, 2, 19200, 0, 1.0);
    const std::vector<double> talkerLate =
        Plus(Make(16000, 2, 19200, 613.4, 0.2), Hiss(19200 * 2, 0.01, 3));
    const struct Case {
        const char* name;
        const std::vector<double>& expected;
        const std::vector<double>& recorded;
        uint16_t channels;
        int64_t from, to, lo, hi;
        double delay;  // the true one, where there is one
    } cases[] = {
        {"speech 37 frames late with hiss, 0.5 s from 0.5 s", speech, lateWithHiss, 1, 24000, 48000,
         0, 4800, 37},
        {"speech's onset, 50 ms, out to 10 ms", speech, late, 1, onset, onset + 2400, 0, 480, 37},
        {"a talker 613.4 frames late at 16 kHz, two channels", talker, talkerLate, 2, 8000, 16000,
         0, 1600, 613.4},
        {"a tone 120 frames late", tone, toneLate, 1, 24000, 48000, 0, 4800, NAN},
        {"a pattern repeating every 50 frames", pattern, pattern, 1, 0, 1000, 0, 2000, 0},
        {"negative lags", late, speech, 1, 1000, 5000, -300, 300, -37},
        {"a silent signal", silence, late, 1, 0, 24000, 0, 4800, NAN},
        {"a silent recording", speech, silence, 1, 0, 24000, 0, 4800, NAN},
        {"a recording that starts late over a floor", speech, overFloor, 1, onset, onset + 2400, 0,
         4800, 2000},
        {"a recording that ends inside the search", speech, shortRecording, 1, 24000, 28000, 0,
         4800, 37},
        {"an inverted recording", speech, inverted, 1, 24000, 48000, 0, 4800, NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::DelayPeak direct =
            sim::DirectFindDelay(c.expected, c.recorded, c.channels, c.from, c.to, c.lo, c.hi);
        const sim::DelayPeak fast =
            sim::FindDelay(c.expected, c.recorded, c.channels, c.from, c.to, c.lo, c.hi);
        EXPECT_EQ(fast.delay, direct.delay);
        EXPECT_EQ(fast.score, direct.score);
        if (!std::isnan(c.delay)) {
            EXPECT_NEAR(direct.delay, c.delay, 0.5);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// On the machine.

void WriteWav(const std::string& path, const std::vector<float>& samples, int channels, int rate) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, samples.data(), sf_count_t(samples.size()) / channels);
    sf_close(file);
}

// The speech-like signal, the same on every channel: a two-microphone headset's voice processing
// (which runs at 48 and 44.1 kHz) leaves a voice that reaches both microphones alike as it is.
std::vector<float> Speech(uint32_t rate, int channels, double seconds) {
    const std::vector<float> mono = sim::SpeechLikeSignal(rate, seconds);
    std::vector<float> samples(mono.size() * size_t(channels));
    for (size_t n = 0; n < mono.size(); ++n)
        for (int c = 0; c < channels; ++c)
            samples[n * size_t(channels) + size_t(c)] = mono[n];
    return samples;
}

using tolvan_sim_test::ReportLine;

// A recording-only headset whose microphone of `channels` records at the four rates headset
// microphones use.
std::unique_ptr<sim::AudioDevice10> FourRateMicrophone(UCHAR channels) {
    return sim::MakeRecordingHeadset(channels, {48000, 44100, 16000, 8000});
}

class MicrophoneRecordingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sim_.loaded, STATUS_SUCCESS); }

    // Switches effects from user mode, given as tolvan-sim's --effects list.
    void ApplyEffects(const char* list) {
        std::vector<sim::EffectValue> values;
        std::vector<std::string> applied;
        std::string error;
        ASSERT_TRUE(sim::ParseEffectSettings(list, &values, &error)) << error;
        ASSERT_TRUE(sim::ApplyEffectSettings(*machine_, values, &applied, &error)) << error;
    }

    tolvan_sim_test::LoadedMachine sim_{"microphone-recording"};
    ptest::ScratchMachineRoot& root_ = sim_.root;
    std::unique_ptr<sim::Machine>& machine_ = sim_.machine;
};

// The speech-like signal on the default headset: the application asks for its format, 48 kHz
// mono, and gets the microphone's two channels at 48 kHz (the voice capsule on both); the
// recording is the signal from its first frame, at its level, in step throughout. The figures go
// below what the report already holds.
TEST_F(MicrophoneRecordingTest, TheSpeechLikeSignalIsRecordedAndReported) {
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    root_.WriteBytes(sim::MicrophoneRecording::kReportFile, "programme: earlier\n");
    sim::MicrophoneSignal signal = sim::DefaultMicrophoneSignal();
    EXPECT_DOUBLE_EQ(signal.Seconds(), 4.0);
    signal.samples.resize(48000);
    sim::MicrophoneRecording recording(*machine_);
    std::string error;
    ASSERT_TRUE(recording.Record(signal, root_.Path(), &error)) << error;
    const sim::RecordingFigures& figures = recording.Figures();
    EXPECT_EQ(figures.taken.nSamplesPerSec, 48000u);
    EXPECT_EQ(figures.taken.nChannels, sim::default_headset::kMicrophoneChannels);
    EXPECT_EQ(figures.microphone.format.rate, 48000u);
    // One millisecond of frames in every full-speed packet.
    ASSERT_EQ(figures.microphone.packetSizes.size(), 1u);
    EXPECT_EQ(figures.microphone.packetSizes[0].first,
              48u * 2 * sim::default_headset::kMicrophoneChannels);
    EXPECT_EQ(figures.microphone.frames, 48u * figures.microphone.packets);
    EXPECT_GE(figures.recordedFrames, 48000u + 48u * 200);
    EXPECT_LE(figures.recordedFrames, figures.microphone.frames);
    ASSERT_TRUE(figures.match.found);
    EXPECT_NEAR(figures.match.delayFrames, 0.0, 0.01);
    EXPECT_NEAR(figures.match.levelDb, 0.0, 0.05);
    EXPECT_GT(figures.match.agreementDb, 60.0);
    EXPECT_GE(figures.match.blocks, 5u);
    EXPECT_EQ(figures.match.blocksOutOfStep, 0u);

    SF_INFO info{};
    SNDFILE* file =
        sf_open(root_.Host(sim::MicrophoneRecording::kRecordingFile).c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, sim::default_headset::kMicrophoneChannels);
    EXPECT_EQ(uint64_t(info.frames), figures.recordedFrames);

    const std::string report = root_.ReadBytes(sim::MicrophoneRecording::kReportFile);
    std::printf("%s", report.c_str());
    EXPECT_EQ(report.rfind("programme: earlier\n", 0), 0u);
    EXPECT_EQ(ReportLine(report, "recording format taken"), "16-bit PCM, 48000 Hz, 2 channels");
    EXPECT_EQ(ReportLine(report, "microphone stream"), "16-bit PCM, 48000 Hz, 2 channels");
    EXPECT_EQ(ReportLine(report, "packets received"), std::to_string(figures.microphone.packets));
    EXPECT_EQ(ReportLine(report, "frames the application received"),
              std::to_string(figures.recordedFrames));
    EXPECT_EQ(ReportLine(report, "delay from the microphone's signal").rfind("0.00 frames", 0), 0u);
    EXPECT_NE(ReportLine(report, "continuity").find("no frame lost or repeated"),
              std::string::npos);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// A microphone that records at 48, 44.1, 16 and 8 kHz, mono and stereo: a file at each rate and
// channel count is asked for in its own format and recorded in it, at its level and in step.
// The driver keeps the device at its stored format where it can convert (48 kHz from 44.1 kHz);
// the rest the device records at the rate asked for.
TEST_F(MicrophoneRecordingTest, EveryRateAndChannelCountIsRecordedInStep) {
    const uint32_t rates[] = {48000, 44100, 16000, 8000};
    for (UCHAR channels : {UCHAR(1), UCHAR(2)}) {
        ASSERT_EQ(machine_->Plug(FourRateMicrophone(channels)), STATUS_SUCCESS);
        for (uint32_t rate : rates) {
            const std::string name =
                std::to_string(rate) + "-" + std::to_string(int(channels)) + ".wav";
            WriteWav(root_.Host(name), Speech(rate, channels, 0.6), channels, int(rate));
            sim::MicrophoneSignal signal;
            std::string error;
            ASSERT_TRUE(sim::ReadMicrophoneSignal(root_.Host(name), &signal, &error)) << error;
            sim::MicrophoneRecording recording(*machine_);
            ASSERT_TRUE(recording.Record(signal, root_.Path(), &error)) << error;
            const sim::RecordingFigures& figures = recording.Figures();
            EXPECT_EQ(figures.taken.nSamplesPerSec, rate) << name;
            EXPECT_EQ(figures.taken.nChannels, channels) << name;
            ASSERT_TRUE(figures.match.found) << name;
            EXPECT_NEAR(figures.match.levelDb, 0.0, 0.3) << name;
            EXPECT_GT(figures.match.agreementDb, 30.0) << name;
            EXPECT_GE(figures.match.blocks, 3u) << name;
            EXPECT_EQ(figures.match.blocksOutOfStep, 0u) << name;
            std::printf("%s: device %u Hz, delay %.2f frames, level %+.2f dB, agreement %.1f dB\n",
                        name.c_str(), figures.microphone.format.rate, figures.match.delayFrames,
                        figures.match.levelDb, figures.match.agreementDb);
        }
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

// A file in a format the microphone does not have is recorded in the nearest one the filter
// takes (mono at 48 kHz on a headset with one microphone), the signal's channels mixed; files
// that cannot be read are named.
TEST_F(MicrophoneRecordingTest, OtherFormatsFallBackAndBadFilesAreNamed) {
    ASSERT_EQ(machine_->Plug(sim::MakeRecordingHeadset(1, {48000})), STATUS_SUCCESS);
    WriteWav(root_.Host("stereo16k.wav"), Speech(16000, 2, 0.5), 2, 16000);
    sim::MicrophoneSignal signal;
    std::string error;
    ASSERT_TRUE(sim::ReadMicrophoneSignal(root_.Host("stereo16k.wav"), &signal, &error)) << error;
    EXPECT_EQ(signal.rate, 16000u);
    EXPECT_EQ(signal.channels, 2u);
    sim::MicrophoneRecording recording(*machine_);
    ASSERT_TRUE(recording.Record(signal, root_.Path(), &error)) << error;
    EXPECT_EQ(recording.Figures().asked.rate, 16000u);
    EXPECT_EQ(recording.Figures().asked.channels, 2u);
    EXPECT_EQ(recording.Figures().taken.nSamplesPerSec, 48000u);
    EXPECT_EQ(recording.Figures().taken.nChannels, 1u);
    EXPECT_TRUE(recording.Figures().match.found);
    EXPECT_EQ(recording.Figures().match.blocksOutOfStep, 0u);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);

    WriteWav(root_.Host("nine.wav"), std::vector<float>(9 * 100, 0.1f), 9, 48000);
    EXPECT_FALSE(sim::ReadMicrophoneSignal(root_.Host("nine.wav"), &signal, &error));
    EXPECT_NE(error.find("nine.wav: 9 channels are more than a microphone records"),
              std::string::npos)
        << error;
    root_.WriteBytes("notes.wav", "not a sound file");
    EXPECT_FALSE(sim::ReadMicrophoneSignal(root_.Host("notes.wav"), &signal, &error));
    EXPECT_NE(error.find("notes.wav: cannot read it as a sound file"), std::string::npos) << error;
}

// The first channel of what the application received, as floats.
std::vector<float> ReadRecording(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return {};
    std::vector<float> samples(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    std::vector<float> first;
    for (size_t i = 0; i < samples.size(); i += size_t(info.channels))
        first.push_back(samples[i]);
    return first;
}

// The level of a band of a mono recording at 48 kHz from 0.2 s (past the voice engine's fade
// into a new mode) to 0.45 s, in dB of full scale.
double BandDb(const std::vector<float>& recorded, double lowHz, double highHz) {
    sim::Signal signal;
    signal.rate = 48000;
    signal.channels = 1;
    signal.samples = recorded;
    const size_t size = 4096;
    const auto spectrum =
        sim::AverageSpectrum(signal, size, signal.FrameAt(0.2), signal.FrameAt(0.45), 0);
    return sim::BandLevelDb(spectrum, signal.rate, size, lowHz, highHz);
}

// Two tones of 0.1, 1 kHz and 12 kHz, mono at 48 kHz for half a second.
sim::MicrophoneSignal TwoTones() {
    sim::MicrophoneSignal signal;
    signal.name = "two tones";
    signal.rate = 48000;
    signal.channels = 1;
    for (size_t n = 0; n < 24000; ++n) {
        const double t = double(n) / 48000;
        signal.samples.push_back(float(0.1 * std::sin(2 * std::numbers::pi * 1000 * t) +
                                       0.1 * std::sin(2 * std::numbers::pi * 12000 * t)));
    }
    return signal;
}

// The microphone's effect and its array's voice functions, switched on from user mode with
// tolvan-sim's --effects settings, change what an application records from the default headset's
// microphone; switched off, the recording is the microphone's signal again.
TEST_F(MicrophoneRecordingTest, MicrophoneEffectsProcessWhatTheApplicationRecords) {
    struct Case {
        const char* name;
        const char* on;
        const char* off;
        sim::MicrophoneSignal signal;
        std::function<void(const sim::RecordingFigures& on, const std::vector<float>& recorded)>
            expect;
    };
    sim::MicrophoneSignal speech = sim::DefaultMicrophoneSignal();
    speech.samples.resize(24000);
    // The array's voice engine works at 16 kHz: a tone above 8 kHz does not come through it. A
    // steady tone in the voice band is what the noise reducer learns as noise: the 1 kHz tone
    // (-20 dBFS) is turned down by more than 10 dB, but not taken out.
    auto steadyToneReduced = [](const sim::RecordingFigures&, const std::vector<float>& recorded) {
        const double low = BandDb(recorded, 950, 1050), high = BandDb(recorded, 11900, 12100);
        EXPECT_LT(low, -30.0);
        EXPECT_GT(low, -60.0);
        EXPECT_LT(high, low - 40.0);
    };
    const Case cases[] = {
        // The magic voice changes the voice: what arrives no longer agrees with what was said.
        {"magic voice", "mic.magicvoice=on,mic.effect=on", "mic.effect=off", speech,
         [](const sim::RecordingFigures& on, const std::vector<float>&) {
             EXPECT_TRUE(!on.match.found || on.match.agreementDb < 10.0) << on.match.agreementDb;
         }},
        {"noise reduction", "mic.noisereduction=on", "mic.noisereduction=off", TwoTones(),
         steadyToneReduced},
    };
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    auto record = [&](const sim::MicrophoneSignal& signal, sim::RecordingFigures* figures) {
        sim::MicrophoneRecording recording(*machine_);
        std::string error;
        EXPECT_TRUE(recording.Record(signal, root_.Path(), &error)) << error;
        *figures = recording.Figures();
        return ReadRecording(root_.Host(sim::MicrophoneRecording::kRecordingFile));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RecordingFigures figures;
        record(c.signal, &figures);
        ASSERT_TRUE(figures.match.found);
        EXPECT_GT(figures.match.agreementDb, 60.0) << "before";
        ApplyEffects(c.on);
        const std::vector<float> recorded = record(c.signal, &figures);
        std::printf("%s on: found %d, agreement %.1f dB\n", c.name, int(figures.match.found),
                    figures.match.agreementDb);
        c.expect(figures, recorded);
        ApplyEffects(c.off);
    }
    // Everything off again: the microphone's signal as it was.
    sim::RecordingFigures figures;
    record(speech, &figures);
    ASSERT_TRUE(figures.match.found);
    EXPECT_GT(figures.match.agreementDb, 60.0) << "switched off";
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// Speech in a steady hiss, mono at 48 kHz: the speech-like signal (silent between words) with
// noise of 200 sines spread over 200 Hz to 7 kHz at -40 dBFS (all within the voice engine's band,
// so the recordings with and without it compare whole).
constexpr double kNoisySeconds = 5.0;
std::vector<float> SteadyHiss(size_t frames) {
    uint64_t state = 0x0BADC0FFEEULL;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(state >> 11) / double(1ULL << 53);
    };
    constexpr int kSines = 200;
    double hz[kSines], phase[kSines];
    for (int k = 0; k < kSines; ++k) {
        hz[k] = 200.0 + 6800.0 * next();
        phase[k] = 2 * std::numbers::pi * next();
    }
    // Each sine's power a^2 / 2: the sum's RMS is 0.01.
    const double amplitude = 0.01 * std::sqrt(2.0 / kSines);
    std::vector<float> out(frames);
    for (size_t n = 0; n < frames; ++n) {
        double sum = 0;
        for (int k = 0; k < kSines; ++k)
            sum += std::sin(2 * std::numbers::pi * hz[k] * double(n) / 48000 + phase[k]);
        out[n] = float(amplitude * sum);
    }
    return out;
}

// The noise reducer of the array's voice engine, switched on from user mode, reaches what an
// application records from the default headset (one voice capsule): in the pauses between words
// the hiss falls by at least 10 dB, while the words keep their level within 1 dB. Measured from
// 1.5 s on, once the reducer has learnt the noise, in 20 ms frames of the recording's first
// channel: pauses are the frames 40 ms or more from any word, words the frames within 10 dB of
// the loudest.
TEST_F(MicrophoneRecordingTest, NoiseReductionQuietsThePausesOfARecording) {
    const std::vector<float> speech = sim::SpeechLikeSignal(48000, kNoisySeconds);
    const std::vector<float> hiss = SteadyHiss(speech.size());
    sim::MicrophoneSignal noisy;
    noisy.name = "speech in hiss";
    noisy.rate = 48000;
    noisy.channels = 1;
    for (size_t n = 0; n < speech.size(); ++n)
        noisy.samples.push_back(speech[n] + hiss[n]);

    constexpr size_t kFrame = 960, kGuard = 1920, kSettled = 72000;
    std::vector<size_t> pauses, words;
    std::vector<double> framePower;
    for (size_t at = 0; at + kFrame <= speech.size(); at += kFrame) {
        double power = 0;
        bool silent = true;
        for (size_t n = at >= kGuard ? at - kGuard : 0;
             n < std::min(speech.size(), at + kFrame + kGuard); ++n)
            silent = silent && speech[n] == 0.0f;
        for (size_t n = at; n < at + kFrame; ++n)
            power += double(speech[n]) * speech[n];
        framePower.push_back(power);
        if (at >= kSettled && silent)
            pauses.push_back(at);
    }
    const double loudest = *std::max_element(framePower.begin(), framePower.end());
    for (size_t i = 0; i < framePower.size(); ++i)
        if (i * kFrame >= kSettled && framePower[i] > loudest / 10)
            words.push_back(i * kFrame);
    ASSERT_GE(pauses.size(), 10u);
    ASSERT_GE(words.size(), 10u);

    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    struct Levels {
        double pausesDb, wordsDb;
    };
    auto record = [&](const char* settings) {
        ApplyEffects(settings);
        sim::MicrophoneRecording recording(*machine_);
        std::string error;
        EXPECT_TRUE(recording.Record(noisy, root_.Path(), &error)) << error;
        EXPECT_TRUE(recording.Figures().match.found) << settings;
        const auto delay = size_t(std::lround(recording.Figures().match.delayFrames));
        const std::vector<float> recorded =
            ReadRecording(root_.Host(sim::MicrophoneRecording::kRecordingFile));
        auto level = [&](const std::vector<size_t>& frames) {
            double power = 0;
            size_t count = 0;
            for (size_t at : frames)
                for (size_t n = at + delay; n < at + delay + kFrame && n < recorded.size(); ++n) {
                    power += double(recorded[n]) * recorded[n];
                    ++count;
                }
            return 10 * std::log10(power / double(std::max<size_t>(count, 1)));
        };
        return Levels{level(pauses), level(words)};
    };
    const Levels off = record("mic.noisereduction=off");
    const Levels on = record("mic.noisereduction=on");
    std::printf("pauses %.1f -> %.1f dBFS, words %.2f -> %.2f dBFS\n", off.pausesDb, on.pausesDb,
                off.wordsDb, on.wordsDb);
    EXPECT_NEAR(off.pausesDb, -40.0, 1.0);  // the hiss as it was played
    EXPECT_LE(on.pausesDb, off.pausesDb - 10.0);
    EXPECT_NEAR(on.wordsDb, off.wordsDb, 1.0);
    record("mic.noisereduction=off");
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// A microphone that runs at a lower rate than the application records at (the variant D chip's
// at 44.1 kHz, the application takes 48 kHz): the driver's converter brings the speech-like
// signal to 48 kHz a fraction of a frame late. The report measures that fraction and compares the
// recording with what the microphone's rate carries of the signal (nothing above 22.05 kHz), so
// the agreement is the converter's own.
TEST_F(MicrophoneRecordingTest, ARecordingThroughAConverterIsMeasuredAtItsFractionalDelay) {
    ASSERT_EQ(machine_->Plug(sim::MakeVariantDHeadset()), STATUS_SUCCESS);
    sim::MicrophoneSignal signal = sim::DefaultMicrophoneSignal();
    signal.samples.resize(48000 * 2);
    sim::MicrophoneRecording recording(*machine_);
    std::string error;
    ASSERT_TRUE(recording.Record(signal, root_.Path(), &error)) << error;
    const sim::RecordingFigures& f = recording.Figures();
    ASSERT_EQ(f.microphone.format.rate, 44100u);
    ASSERT_EQ(f.taken.nSamplesPerSec, 48000u);
    ASSERT_TRUE(f.match.found);
    std::printf("delay %.3f frames, agreement %.1f dB\n", f.match.delayFrames, f.match.agreementDb);
    EXPECT_GT(f.match.agreementDb, 50.0);
    EXPECT_NEAR(f.match.levelDb, 0.0, 0.1);
    EXPECT_EQ(f.match.blocksOutOfStep, 0u);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// A far noise for the canceller: white noise through a gentle low-pass (a room's hum and hiss),
// at 44.1 kHz (another rate than the talker's: brought to it), filling every octave band of the
// voice.
sim::MicrophoneSignal FarNoise(double seconds) {
    sim::MicrophoneSignal noise;
    noise.name = "room noise";
    noise.rate = 44100;
    noise.channels = 1;
    uint32_t seed = 2024;
    float low = 0;
    for (size_t n = 0; n < size_t(seconds * 44100); ++n) {
        seed = seed * 1664525u + 1013904223u;
        low += 0.3f * (float(seed >> 8) / float(1u << 24) - 0.5f - low);
        noise.samples.push_back(0.5f * low);
    }
    return noise;
}

std::string Bands(const sim::CancellerLevels& levels) {
    std::string text;
    for (size_t b = 0; b < sim::kCancellerBands; ++b) {
        char one[32];
        std::snprintf(one, sizeof(one), " %g Hz %+.1f", sim::kCancellerBandsHz[b],
                      levels.bandDb[b] ? *levels.bandDb[b] : -999.0);
        text += one;
    }
    return text;
}

// The talker at the mouth, as the boom's capsules hear it: the voice capsule's channel is the
// talker itself, the reference capsule's the talker a third as loud (20 mm against 60 mm from the
// lips) and 40 mm's travel later; a two-channel file is taken as it is.
TEST(PlaceAtTheMouth, TheReferenceCapsuleHearsTheMouthFromFurtherAlongTheBoom) {
    const sim::MicrophoneSignal talker = sim::DefaultMicrophoneSignal();
    const sim::MicrophoneSignal scene = sim::PlaceAtTheMouth(talker, nullptr);
    ASSERT_EQ(scene.channels, 2);
    ASSERT_EQ(scene.Frames(), talker.Frames());
    std::vector<double> voice, reference;
    for (size_t n = 0; n < scene.Frames(); ++n) {
        voice.push_back(scene.samples[2 * n]);
        reference.push_back(scene.samples[2 * n + 1]);
        ASSERT_NEAR(scene.samples[2 * n], talker.samples[n], 1e-6);
    }
    const sim::SignalMatch placed = sim::MatchSignal(voice, reference, 1, 48000);
    ASSERT_TRUE(placed.found);
    EXPECT_NEAR(placed.delayFrames, 40.0 / 343000.0 * 48000, 0.05);  // 5.6 frames
    EXPECT_NEAR(placed.levelDb, 20 * std::log10(20.0 / 60.0), 0.1);  // -9.5 dB
    sim::MicrophoneSignal own = scene;
    own.name = "two capsules";
    EXPECT_EQ(sim::PlaceAtTheMouth(own, nullptr).samples, scene.samples);
}

// With the canceller off both parts pass as they are heard; with it on every octave band of the
// talker keeps its level within 3 dB, and the noise falls by 25 dB or more in every one.
void ExpectSpeechKeptAndNoiseTakenOut(const sim::CancellerFigures& f) {
    ASSERT_TRUE(f.measured);
    ASSERT_TRUE(f.noise);
    std::printf("speech off:%s\nspeech on:%s\nnoise off:%s\nnoise on:%s\n",
                Bands(f.speechOff).c_str(), Bands(f.speechOn).c_str(), Bands(f.noiseOff).c_str(),
                Bands(f.noiseOn).c_str());
    for (size_t b = 0; b < sim::kCancellerBands; ++b) {
        SCOPED_TRACE(sim::kCancellerBandsHz[b]);
        ASSERT_TRUE(f.speechOff.bandDb[b] && f.speechOn.bandDb[b] && f.noiseOff.bandDb[b] &&
                    f.noiseOn.bandDb[b]);
        EXPECT_NEAR(*f.speechOff.bandDb[b], 0.0, 0.5);
        EXPECT_NEAR(*f.noiseOff.bandDb[b], 0.0, 0.5);
        EXPECT_NEAR(*f.speechOn.bandDb[b], *f.speechOff.bandDb[b], 3.0)
            << "the canceller took the talker for noise";
        EXPECT_LT(*f.noiseOn.bandDb[b], *f.noiseOff.bandDb[b] - 25.0);
    }
}

bool HaveEspeak() {
    return std::system("espeak-ng --version > /dev/null 2>&1") == 0;
}

// A recorded talker (espeak-ng's voice, the same samples on every run) at the mouth of the
// default headset, and a far noise behind it: with the noise canceller on, every octave band of
// the voice from 250 Hz to 4 kHz keeps its level within 3 dB, and the noise falls by 25 dB or more
// in every one of them (by 33 dB at 250 Hz to 70 dB at 4 kHz). The canceller's blocking stage
// learns the talker only where the voice capsule hears it well above the reference capsule: a
// talker placed where the reference hears it only 6 dB lower is taken for noise (its bands fall by
// 7 to 50 dB).
TEST_F(MicrophoneRecordingTest, TheNoiseCancellerKeepsRecordedSpeechInEveryBandAndTakesOutANoise) {
    if (!HaveEspeak())
        GTEST_SKIP() << "espeak-ng is not installed (scripts/install-test-tools installs it)";
    const std::string file = root_.Host("talker.wav");
    ASSERT_EQ(std::system(("espeak-ng -v en -s 150 -w '" + file +
                           "' 'The quick brown fox jumps over the lazy dog, while seven bright "
                           "birds sing above the quiet river.'")
                              .c_str()),
              0);
    sim::MicrophoneSignal talker;
    std::string error;
    ASSERT_TRUE(sim::ReadMicrophoneSignal(file, &talker, &error)) << error;
    ASSERT_GT(talker.Seconds(), 4.0);
    const sim::MicrophoneSignal noise = FarNoise(talker.Seconds());

    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    sim::MicrophoneRecording recording(*machine_);
    sim::CancellerFigures f;
    ASSERT_TRUE(recording.MeasureCanceller(talker, &noise, &f, &error)) << error;
    std::printf("%s", sim::MicrophoneRecording::CancellerReport(f).c_str());
    ExpectSpeechKeptAndNoiseTakenOut(f);
    // The switch is as it was.
    double enc = -1;
    ASSERT_TRUE(
        sim::ReadEffectSetting(*machine_, sim::EffectSettingIndex("mic.enc"), &enc, &error));
    EXPECT_EQ(enc, 0.0);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// The same on the generated speech-like signal, whose power lies mostly below 500 Hz: over the
// whole band it hides a talker taken for noise (-1 dB), its octave bands do not.
TEST_F(MicrophoneRecordingTest, TheNoiseCancellerKeepsATalkerAtTheMouthAndTakesOutAFarNoise) {
    const sim::MicrophoneSignal talker = sim::DefaultMicrophoneSignal();
    const sim::MicrophoneSignal noise = FarNoise(4.0);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    // The user's beamformer is on: it is not measured with the canceller off, and the
    // measurement, which switches the canceller on and so the beamformer off, gives it back.
    ApplyEffects("mic.beamforming=on");
    sim::MicrophoneRecording recording(*machine_);
    sim::CancellerFigures f;
    std::string error;
    ASSERT_TRUE(recording.MeasureCanceller(talker, &noise, &f, &error)) << error;
    std::printf("%s", sim::MicrophoneRecording::CancellerReport(f).c_str());
    ExpectSpeechKeptAndNoiseTakenOut(f);
    for (auto [name, value] : {std::pair{"mic.enc", 0.0}, std::pair{"mic.beamforming", 1.0}}) {
        double now = -1;
        ASSERT_TRUE(sim::ReadEffectSetting(*machine_, sim::EffectSettingIndex(name), &now, &error));
        EXPECT_EQ(now, value) << name;
    }
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

// What the canceller's report says is what was measured. A recording with the canceller on is
// compared with the signal before it, and its blocks, which the processing moves, are not taken
// for lost frames. The noise's figure is the canceller's own on the noise, whatever talker it
// heard before: after a talker it takes for noise (the reference capsule hearing it only 6 dB
// lower, a two-channel file) as after silence. A talker too short to measure is said to be, in
// words, not as a number that is none.
TEST_F(MicrophoneRecordingTest, TheCancellersReportSaysWhatWasMeasured) {
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    sim::MicrophoneSignal speech = sim::DefaultMicrophoneSignal();
    speech.samples.resize(48000 * 2);
    const sim::MicrophoneSignal scene = sim::PlaceAtTheMouth(speech, nullptr);
    double delayMs[2] = {-1, -1};  // from the microphone's signal, the canceller on and off
    for (const char* enc : {"mic.enc=on", "mic.enc=off"}) {
        SCOPED_TRACE(enc);
        const bool on = enc == std::string("mic.enc=on");
        ApplyEffects(enc);
        sim::MicrophoneRecording recording(*machine_);
        std::string error;
        ASSERT_TRUE(recording.Record(scene, root_.Path(), &error)) << error;
        const std::string report = "\n" + recording.Report(scene);
        std::printf("%s", report.c_str());
        const std::string continuity = ReportLine(report, "continuity");
        EXPECT_EQ(continuity.find("frames lost or repeated"), std::string::npos) << continuity;
        const bool said = report.find(
                              "before the microphone's effects, which change what is "
                              "recorded (on: mic.enc)") != std::string::npos;
        EXPECT_EQ(said, on);
        if (!on) {
            EXPECT_EQ(continuity.rfind("in step in all", 0), 0u) << continuity;
        }
        // A low agreement of processed sound is said to be no fault; of sound as it was heard,
        // it is not excused.
        const std::string agreement = ReportLine(report, "agreement with the microphone's signal");
        EXPECT_EQ(agreement.find("no fault") != std::string::npos, on) << agreement;
        const std::string delay = ReportLine(report, "delay from the microphone's signal");
        double frames = 0;
        EXPECT_EQ(std::sscanf(delay.c_str(), "%lf frames (%lf ms)", &frames, &delayMs[on ? 0 : 1]),
                  2)
            << delay;
    }
    // The delay the canceller's lines give is measured, not assumed: the block-wise canceller
    // holds a talker back by more than one of its 16 ms hops, the same for two talkers, and the
    // lines say it.
    {
        ApplyEffects("mic.enc=off");
        sim::MicrophoneRecording recording(*machine_);
        sim::CancellerFigures talkerAlone, otherTalker;
        std::string error;
        ASSERT_TRUE(recording.MeasureCanceller(speech, nullptr, &talkerAlone, &error)) << error;
        ASSERT_TRUE(talkerAlone.addedDelayMs.has_value());
        std::printf("the canceller adds %.2f ms; the recordings' delays: %.2f ms on, %.2f ms off\n",
                    *talkerAlone.addedDelayMs, delayMs[0], delayMs[1]);
        EXPECT_GT(*talkerAlone.addedDelayMs, 16.0);
        EXPECT_LT(*talkerAlone.addedDelayMs, 100.0);
        sim::MicrophoneSignal other = speech;
        other.samples.assign(speech.samples.begin() + 48000 / 3, speech.samples.end());
        ASSERT_TRUE(recording.MeasureCanceller(other, nullptr, &otherTalker, &error)) << error;
        ASSERT_TRUE(otherTalker.addedDelayMs.has_value());
        EXPECT_NEAR(*otherTalker.addedDelayMs, *talkerAlone.addedDelayMs, 1.0);
        char says[64];
        std::snprintf(says, sizeof(says), "delay the canceller adds: %.1f ms",
                      *talkerAlone.addedDelayMs);
        EXPECT_NE(sim::MicrophoneRecording::CancellerReport(talkerAlone).find(says),
                  std::string::npos);
    }

    // The same noise after two talkers.
    const sim::MicrophoneSignal noise = FarNoise(2.0);
    sim::MicrophoneSignal near = speech;
    near.name = "a talker the reference capsule hears 6 dB lower";
    near.channels = 2;
    near.samples.assign(2 * speech.samples.size(), 0.0f);
    for (size_t n = 0; n < speech.samples.size(); ++n) {
        near.samples[2 * n] = speech.samples[n];
        near.samples[2 * n + 1] = n >= 6 ? 0.5f * speech.samples[n - 6] : 0.0f;
    }
    sim::MicrophoneSignal silence = speech;
    std::fill(silence.samples.begin(), silence.samples.end(), 0.0f);
    sim::CancellerFigures afterTalker, afterSilence;
    sim::MicrophoneRecording recording(*machine_);
    std::string error;
    ASSERT_TRUE(recording.MeasureCanceller(near, &noise, &afterTalker, &error)) << error;
    ASSERT_TRUE(recording.MeasureCanceller(silence, &noise, &afterSilence, &error)) << error;
    std::printf("noise after a talker:%s\nnoise after silence:%s\n",
                Bands(afterTalker.noiseOn).c_str(), Bands(afterSilence.noiseOn).c_str());
    // The noise's figure is said to be of the noise alone.
    EXPECT_NE(sim::MicrophoneRecording::CancellerReport(afterTalker)
                  .find("  noise, alone with no talker: "),
              std::string::npos);
    ASSERT_TRUE(afterTalker.noiseOn.wholeDb && afterSilence.noiseOn.wholeDb);
    EXPECT_NEAR(*afterTalker.noiseOn.wholeDb, *afterSilence.noiseOn.wholeDb, 1.0);
    for (size_t b = 0; b < sim::kCancellerBands; ++b) {
        ASSERT_TRUE(afterTalker.noiseOn.bandDb[b] && afterSilence.noiseOn.bandDb[b]);
        EXPECT_NEAR(*afterTalker.noiseOn.bandDb[b], *afterSilence.noiseOn.bandDb[b], 1.0)
            << sim::kCancellerBandsHz[b] << " Hz";
    }
    const std::string silent = sim::MicrophoneRecording::CancellerReport(afterSilence);
    EXPECT_NE(silent.find("speech: not measured: the voice capsule hears nothing of it from 0.5 s "
                          "on"),
              std::string::npos)
        << silent;

    // A talker of 0.3 s.
    sim::MicrophoneSignal brief = speech;
    brief.samples.resize(48000 * 3 / 10);
    sim::CancellerFigures none;
    ASSERT_TRUE(recording.MeasureCanceller(brief, &noise, &none, &error)) << error;
    EXPECT_FALSE(none.measured);
    const std::string words = sim::MicrophoneRecording::CancellerReport(none);
    EXPECT_EQ(words,
              "noise canceller (mic.enc): not measured: the talker lasts 0.30 s, too short to "
              "measure (the figures are taken from 0.5 s on, once the canceller has settled, over "
              "at least 0.5 s)\n");
    for (const std::string& text : {silent, words})
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

}  // namespace
