#include "tools/tolvan-sim/microphone_recording.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>

#include "driver/device/device_refusal.h"
#include "platform/common/utf.h"
#include "platform/kernel/debug.h"
#include "platform/ks/ksmedia.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/signal_source.h"
#include "sim/headset/speech_like.h"
#include "sim/machine/render_session.h"
#include "tools/tolvan-sim/effect_settings.h"
#include "tools/tolvan-sim/headset_choice.h"
#include "tools/tolvan-sim/programme.h"

namespace sim {

namespace {

constexpr uint16_t kMostChannels = 8;
constexpr double kDefaultSeconds = 4.0;
// Where the comparison starts looking: the first sample at -40 dBFS.
constexpr double kOnsetLevel = 0.01;
// A match weaker than this is taken as not finding the signal at all.
constexpr double kFoundScore = 0.5;
// A block's delay this far from the whole recording's means a frame was lost or repeated.
constexpr double kOutOfStepFrames = 0.5;

// Counts what the microphone sends while passing the signal through: the format of the stream it
// plays into and the frames of every packet.
class ObservedSource : public SignalSource {
public:
    ObservedSource(std::unique_ptr<SignalSource> signal, std::shared_ptr<MicrophoneFigures> figures)
        : signal_(std::move(signal)), figures_(std::move(figures)) {}

    void Render(const StreamFormat& format, uint64_t first, size_t frames, uint8_t* out) override {
        signal_->Render(format, first, frames, out);
        figures_->format = format;
        if (frames == 0)
            return;
        ++figures_->packets;
        figures_->frames += frames;
        const size_t bytes = frames * format.BlockAlign();
        for (auto& [size, count] : figures_->packetSizes)
            if (size == bytes) {
                ++count;
                return;
            }
        figures_->packetSizes.emplace_back(bytes, 1);
    }

private:
    std::unique_ptr<SignalSource> signal_;
    std::shared_ptr<MicrophoneFigures> figures_;
};

// ---------------------------------------------------------------------------------------------
// Comparing the recording with the signal.

// On each side of a fractional position: long enough that a recording a fraction of a frame late
// agrees with the signal past 60 dB, as a recording on whole frames does.
constexpr int kTaps = 64;

// sin(pi x) / (pi x) under a Blackman window kTaps zero crossings wide on each side.
double Interpolator(double x) {
    if (std::fabs(x) >= kTaps)
        return 0;
    const double w = std::numbers::pi * x / kTaps;
    const double window = 0.42 + 0.5 * std::cos(w) + 0.08 * std::cos(2 * w);
    const double arg = std::numbers::pi * x;
    return arg == 0 ? 1.0 : window * std::sin(arg) / arg;
}

// The interpolator's taps for one fraction of a frame: a comparison at one delay asks for the
// same fraction at every frame, so they are worked out once.
class Taps {
public:
    const double* For(double fraction) {
        if (fraction != fraction_) {
            fraction_ = fraction;
            for (int i = 0; i < 2 * kTaps; ++i)
                taps_[i] = Interpolator(fraction + double(kTaps - 1 - i));
        }
        return taps_;
    }

private:
    double fraction_ = -1;
    double taps_[2 * kTaps] = {};
};

struct Channels {
    const std::vector<double>& samples;
    size_t channels;

    int64_t Frames() const { return int64_t(samples.size() / channels); }
    double At(int64_t n, size_t c) const {
        return n >= 0 && n < Frames() ? samples[size_t(n) * channels + c] : 0.0;
    }
    // Channel c at a fractional frame position, band-limited; silence outside the signal.
    double Between(double at, size_t c) const {
        const double whole = std::floor(at);
        if (whole == at)
            return At(int64_t(whole), c);
        thread_local Taps taps;
        const double* tap = taps.For(at - whole);
        double sum = 0;
        const int64_t first = int64_t(whole) - kTaps + 1;
        for (int i = 0; i < 2 * kTaps; ++i)
            sum += At(first + i, c) * tap[i];
        return sum;
    }
};

// The normalised correlation of the first channels, expected frames [from, to) against recorded
// frames shifted by `lag`.
double Correlation(const Channels& expected, const Channels& recorded, int64_t from, int64_t to,
                   int64_t lag) {
    double cross = 0, e = 0, r = 0;
    for (int64_t n = from; n < to; ++n) {
        const double x = expected.At(n, 0), y = recorded.At(n + lag, 0);
        cross += x * y;
        e += x * x;
        r += y * y;
    }
    return e > 0 && r > 0 ? cross / std::sqrt(e * r) : 0.0;
}

// The first lag in [lo, hi] of the best correlation, trying every lag.
int64_t BestLagDirect(const Channels& expected, const Channels& recorded, int64_t from, int64_t to,
                      int64_t lo, int64_t hi, double* score) {
    int64_t best = lo;
    *score = -2;
    for (int64_t lag = lo; lag <= hi; ++lag) {
        const double s = Correlation(expected, recorded, from, to, lag);
        if (s > *score) {
            *score = s;
            best = lag;
        }
    }
    return best;
}

// Fewer lags than this are tried directly: a transform would cost more than it saves.
constexpr int64_t kFewestLagsByTransform = 64;
// What the transform's rounding and the windows' running energies can move a score by, over
// the ratio of all the recorded samples' energy to the window's: far above the doubles' error
// (about 1e-14 of the one and a window's length of 1e-16 of the other) and far below any
// difference of scores that decides a delay.
constexpr double kTransformTolerance = 1e-9;

// The lag BestLagDirect finds, at a fraction of its cost: every lag's correlation comes from
// one transform, within a bound of what the direct sum gives; the lags whose bounds reach the
// best score's are then correlated directly in order, so the lag and its score are the direct
// search's own, ties included. False when the search is too small for a transform.
bool BestLagByTransform(const Channels& expected, const Channels& recorded, int64_t from,
                        int64_t to, int64_t lo, int64_t hi, int64_t* best, double* score) {
    const int64_t width = to - from, lags = hi - lo + 1;
    if (width <= 0 || lags < kFewestLagsByTransform)
        return false;
    std::vector<double> x(static_cast<size_t>(width)), y(static_cast<size_t>(width + lags - 1));
    double e = 0;
    for (int64_t j = 0; j < width; ++j) {
        x[size_t(j)] = expected.At(from + j, 0);
        e += x[size_t(j)] * x[size_t(j)];
    }
    double all = 0;
    // Samples that are not silence before each place in y: a window without any scores 0
    // exactly, as the direct sum's does.
    std::vector<int64_t> sounding(y.size() + 1, 0);
    for (size_t i = 0; i < y.size(); ++i) {
        y[i] = recorded.At(from + lo + int64_t(i), 0);
        all += y[i] * y[i];
        sounding[i + 1] = sounding[i] + (y[i] != 0);
    }
    const std::vector<double> cross = CrossCorrelation(x, y, size_t(lags));
    // A bound of 0 marks a score known exactly: 0, for a silent signal or window.
    std::vector<double> estimate(static_cast<size_t>(lags)), bound(static_cast<size_t>(lags));
    double window = 0;
    for (int64_t j = 0; j < width; ++j)
        window += y[size_t(j)] * y[size_t(j)];
    double floor = -2;
    for (int64_t k = 0; k < lags; ++k) {
        if (k > 0) {
            const double in = y[size_t(k + width - 1)], out = y[size_t(k - 1)];
            window = std::max(0.0, window + in * in - out * out);
        }
        const size_t i = size_t(k);
        if (e == 0 || sounding[i + size_t(width)] == sounding[i]) {
            estimate[i] = bound[i] = 0;
        } else if (window > 0) {
            estimate[i] = cross[i] / std::sqrt(e * window);
            bound[i] = kTransformTolerance * std::max(1.0, all / window);
        } else {
            estimate[i] = 0;
            bound[i] = std::numeric_limits<double>::infinity();
        }
        floor = std::max(floor, estimate[i] - bound[i]);
    }
    *best = lo;
    *score = -2;
    for (int64_t k = 0; k < lags; ++k) {
        if (estimate[size_t(k)] + bound[size_t(k)] < floor)
            continue;
        const double s = bound[size_t(k)] == 0 ? estimate[size_t(k)]
                                               : Correlation(expected, recorded, from, to, lo + k);
        if (s > *score) {
            *score = s;
            *best = lo + k;
        }
    }
    return true;
}

// The lag in [lo, hi] where the recording matches best, refined between frames by the parabola
// through its neighbours; by transform unless `direct`.
DelayPeak SearchDelay(const Channels& expected, const Channels& recorded, int64_t from, int64_t to,
                      int64_t lo, int64_t hi, bool direct) {
    int64_t best = lo;
    double score = -2;
    if (direct || !BestLagByTransform(expected, recorded, from, to, lo, hi, &best, &score))
        best = BestLagDirect(expected, recorded, from, to, lo, hi, &score);
    DelayPeak peak{double(best), score};
    if (best > lo && best < hi) {
        const double before = Correlation(expected, recorded, from, to, best - 1);
        const double after = Correlation(expected, recorded, from, to, best + 1);
        const double curve = before - 2 * score + after;
        if (curve < 0)
            peak.delay += 0.5 * (before - after) / curve;
    }
    return peak;
}

DelayPeak FindDelay(const Channels& expected, const Channels& recorded, int64_t from, int64_t to,
                    int64_t lo, int64_t hi) {
    return SearchDelay(expected, recorded, from, to, lo, hi, false);
}

// What is left of recorded frames [from, to), every channel, once the signal delayed by `delay`
// is taken out at the gain that fits best: a recording quieter or louder than the signal must not
// pull the delay towards where the signal's stretch is weaker or stronger.
double Difference(const Channels& expected, const Channels& recorded, int64_t from, int64_t to,
                  double delay) {
    double cross = 0, e = 0, r = 0;
    for (int64_t n = from; n < to; ++n)
        for (size_t c = 0; c < recorded.channels; ++c) {
            const double x = expected.Between(double(n) - delay, c), y = recorded.At(n, c);
            cross += x * y;
            e += x * x;
            r += y * y;
        }
    return e > 0 ? r - cross * cross / e : r;
}

// The delay within a frame of `around` that leaves the least difference (golden section). The
// correlation's parabola can miss the true delay by more than half a frame on a signal whose power
// lies low in the band, so the search reaches a whole frame each way.
double RefineDelay(const Channels& expected, const Channels& recorded, int64_t from, int64_t to,
                   double around) {
    const double ratio = (std::sqrt(5.0) - 1) / 2;
    double a = around - 1.0, b = around + 1.0;
    double x1 = b - ratio * (b - a), x2 = a + ratio * (b - a);
    double f1 = Difference(expected, recorded, from, to, x1);
    double f2 = Difference(expected, recorded, from, to, x2);
    for (int i = 0; i < 30; ++i) {
        if (f1 < f2) {
            b = x2;
            x2 = x1;
            f2 = f1;
            x1 = b - ratio * (b - a);
            f1 = Difference(expected, recorded, from, to, x1);
        } else {
            a = x1;
            x1 = x2;
            f1 = f2;
            x2 = a + ratio * (b - a);
            f2 = Difference(expected, recorded, from, to, x2);
        }
    }
    return (a + b) / 2;
}

// Within +-150 dB, so that a perfect match or a silent part still reads as a number.
double Db(double ratio) {
    constexpr double kBound = 1e15;
    return 10 * std::log10(std::clamp(ratio, 1 / kBound, kBound));
}

std::string Fixed(const char* format, double value) {
    char text[48];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

std::string Describe(uint16_t channels, uint32_t rate, uint16_t bits) {
    return DescribeFormat(WaveFormatOf(channels, rate, bits).WaveFormatExt.Format);
}

// 32-bit PCM as fractions of full scale.
std::vector<float> FloatsOf32(const std::vector<uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
        int32_t value;
        std::memcpy(&value, bytes.data() + 4 * i, 4);
        out[i] = float(value / 2147483648.0);
    }
    return out;
}

// The signal's samples as a stream at `rate` carries them, back at the signal's own rate: band-
// limited to the lower of the two rates. The samples as they are when `rate` is not lower.
std::vector<float> AtMicrophoneRate(const MicrophoneSignal& signal, uint32_t rate) {
    if (rate == 0 || rate >= signal.rate)
        return signal.samples;
    const StreamFormat at{uint8_t(signal.channels), 4, 32, rate};
    const size_t frames = size_t(double(signal.Frames()) * rate / signal.rate) + 1;
    std::vector<uint8_t> bytes(frames * at.BlockAlign());
    RecordedSource(signal.samples, signal.rate, signal.channels)
        .Render(at, 0, frames, bytes.data());
    const std::vector<float> carried = FloatsOf32(bytes);
    const StreamFormat back{uint8_t(signal.channels), 4, 32, signal.rate};
    bytes.assign(signal.Frames() * back.BlockAlign(), 0);
    RecordedSource(carried, rate, signal.channels).Render(back, 0, signal.Frames(), bytes.data());
    return FloatsOf32(bytes);
}

}  // namespace

bool ReadMicrophoneSignal(const std::string& path, MicrophoneSignal* signal, std::string* error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        *error = SoundFileRefusal(path);
        return false;
    }
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0) {
        sf_close(file);
        *error = path + ": holds no audio for the microphone";
        return false;
    }
    if (info.channels > kMostChannels) {
        sf_close(file);
        *error = path + ": " + std::to_string(info.channels) +
                 " channels are more than a microphone records (at most " +
                 std::to_string(kMostChannels) + ")";
        return false;
    }
    MicrophoneSignal read;
    read.name = path;
    read.rate = uint32_t(info.samplerate);
    read.channels = uint16_t(info.channels);
    read.samples.resize(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(file, read.samples.data(), info.frames);
    sf_close(file);
    if (got <= 0) {
        *error = path + ": cannot read its audio";
        return false;
    }
    read.samples.resize(size_t(got) * size_t(info.channels));
    *signal = std::move(read);
    return true;
}

MicrophoneSignal DefaultMicrophoneSignal() {
    constexpr uint32_t kRate = 48000;
    MicrophoneSignal signal;
    signal.name = "the speech-like signal";
    signal.rate = kRate;
    signal.channels = 1;
    signal.samples = SpeechLikeSignal(kRate, kDefaultSeconds);
    return signal;
}

DelayPeak FindDelay(const std::vector<double>& expected, const std::vector<double>& recorded,
                    uint16_t channels, int64_t from, int64_t to, int64_t lo, int64_t hi) {
    if (channels == 0)
        return {};
    return SearchDelay({expected, channels}, {recorded, channels}, from, to, lo, hi, false);
}

DelayPeak DirectFindDelay(const std::vector<double>& expected, const std::vector<double>& recorded,
                          uint16_t channels, int64_t from, int64_t to, int64_t lo, int64_t hi) {
    if (channels == 0)
        return {};
    return SearchDelay({expected, channels}, {recorded, channels}, from, to, lo, hi, true);
}

SignalMatch MatchSignal(const std::vector<double>& expectedSamples,
                        const std::vector<double>& recordedSamples, uint16_t channelCount,
                        uint32_t rate) {
    SignalMatch match;
    if (channelCount == 0 || rate == 0)
        return match;
    const Channels expected{expectedSamples, channelCount};
    const Channels recorded{recordedSamples, channelCount};
    int64_t onset = 0;
    while (onset < expected.Frames() && std::fabs(expected.At(onset, 0)) < kOnsetLevel)
        ++onset;
    if (onset == expected.Frames() || recorded.Frames() == 0)
        return match;

    // The delay, from 50 ms of the signal from its onset: first among the delays a converter on
    // the way leaves (10 ms), then as far as 100 ms.
    const int64_t window = std::min<int64_t>(rate / 20, expected.Frames() - onset);
    const int64_t nearby = std::min<int64_t>(rate / 100, recorded.Frames() - 1);
    const int64_t longest = std::min<int64_t>(rate / 10, recorded.Frames() - 1);
    DelayPeak whole = FindDelay(expected, recorded, onset, onset + window, 0, nearby);
    if (whole.score < kFoundScore && longest > nearby)
        whole = FindDelay(expected, recorded, onset, onset + window, nearby, longest);
    if (whole.score < kFoundScore)
        return match;
    match.found = true;
    const int64_t compareFrom = onset + int64_t(std::floor(whole.delay));
    match.delayFrames =
        RefineDelay(expected, recorded, compareFrom, compareFrom + window, whole.delay);

    // The agreement leaves the level aside: the recording against the signal at the recording's
    // gain.
    double signalPower = 0, recordingPower = 0, cross = 0;
    for (int64_t n = 0; n < recorded.Frames(); ++n)
        for (size_t c = 0; c < channelCount; ++c) {
            const double want = expected.Between(double(n) - match.delayFrames, c);
            const double got = recorded.At(n, c);
            signalPower += want * want;
            recordingPower += got * got;
            cross += want * got;
        }
    match.levelDb = Db(recordingPower / signalPower);
    const double matched = cross * cross / signalPower;
    match.agreementDb = Db(matched / std::max(0.0, recordingPower - matched));

    // Every block with signal in it finds its own delay near the whole recording's; a lost or
    // repeated frame moves it by a frame for every block after it.
    const int64_t block = std::max<int64_t>(1, int64_t(rate) * kMatchBlockMs / 1000);
    constexpr int64_t reach = 4;
    const int64_t lag = int64_t(std::lround(whole.delay));
    for (int64_t from = 0; from + block <= expected.Frames(); from += block) {
        if (from + block + lag + reach > recorded.Frames())
            break;
        double power = 0;
        for (int64_t n = from; n < from + block; ++n)
            power += expected.At(n, 0) * expected.At(n, 0);
        if (power < kOnsetLevel * kOnsetLevel * double(block))
            continue;
        const DelayPeak own =
            FindDelay(expected, recorded, from, from + block, lag - reach, lag + reach);
        ++match.blocks;
        if (std::fabs(own.delay - whole.delay) >= kOutOfStepFrames)
            ++match.blocksOutOfStep;
    }
    return match;
}

namespace {

constexpr double kSpeedOfSoundMmPerS = 343000.0;

// One channel of a signal as float samples at `rate`, the channels mixed to one; band-limited
// when the rate changes.
std::vector<double> MonoAt(const MicrophoneSignal& signal, uint32_t rate, size_t frames) {
    const StreamFormat mono{1, 4, 32, rate};
    std::vector<uint8_t> bytes(frames * mono.BlockAlign());
    RecordedSource(signal.samples, signal.rate, signal.channels)
        .Render(mono, 0, frames, bytes.data());
    std::vector<double> out(frames);
    for (size_t n = 0; n < frames; ++n) {
        int32_t value;
        std::memcpy(&value, bytes.data() + 4 * n, 4);
        out[n] = value / 2147483648.0;
    }
    return out;
}

// A signal delayed by a fraction of frames, band-limited.
double Delayed(const std::vector<double>& x, double at) {
    return Channels{x, 1}.Between(at, 0);
}

}  // namespace

MicrophoneSignal PlaceAtTheMouth(const MicrophoneSignal& talker, const MicrophoneSignal* noise) {
    MicrophoneSignal scene;
    scene.rate = talker.rate;
    scene.channels = 2;
    const size_t frames = talker.Frames();
    scene.samples.assign(frames * 2, 0.0f);
    const double perMm = double(talker.rate) / kSpeedOfSoundMmPerS;
    if (talker.channels == 2) {
        scene.samples = talker.samples;
        scene.name = talker.name + " (the capsules' own signals)";
    } else {
        // The voice capsule's channel is the talker as given; the reference capsule, further
        // from the mouth, hears it later and fainter.
        const std::vector<double> voice = MonoAt(talker, talker.rate, frames);
        const double later = (kMouthToReferenceCapsuleMm - kMouthToVoiceCapsuleMm) * perMm;
        const double fainter = kMouthToVoiceCapsuleMm / kMouthToReferenceCapsuleMm;
        for (size_t n = 0; n < frames; ++n) {
            scene.samples[2 * n] = float(voice[n]);
            scene.samples[2 * n + 1] = float(fainter * Delayed(voice, double(n) - later));
        }
        scene.name = talker.name + " (a talker at the mouth)";
    }
    if (noise && noise->Frames() > 0) {
        const double lag = default_headset::kCapsuleSpacingMm * perMm;
        const std::vector<double> far = MonoAt(*noise, talker.rate, frames);
        for (size_t n = 0; n < frames; ++n) {
            scene.samples[2 * n] += float(Delayed(far, double(n) - lag));
            scene.samples[2 * n + 1] += float(far[n]);
        }
        scene.name += " with " + noise->name + " (a far noise)";
    }
    return scene;
}

namespace {

// Energy per octave band (and over the whole band) of one channel from `from` on: the mean power
// spectrum times the stretch's length, so that a recording longer than the signal (its tail)
// counts only what it holds.
struct BandEnergies {
    double whole = 0;
    std::array<double, kCancellerBands> band{};
};

BandEnergies EnergiesOf(const Signal& signal, size_t from) {
    BandEnergies energies;
    const size_t to = signal.Frames();
    if (from >= to || signal.rate == 0)
        return energies;
    for (size_t n = from; n < to; ++n) {
        const double v = signal.samples[n * signal.channels];
        energies.whole += v * v / double(signal.rate);
    }
    // Stretches of about 85 ms: bins of 12 Hz at 48 kHz, narrow beside the lowest band.
    size_t size = 1;
    while (double(size) < 0.085 * signal.rate)
        size *= 2;
    const std::vector<double> spectrum = AverageSpectrum(signal, size, from, to, 0);
    const double seconds = double(to - from) / signal.rate;
    for (size_t b = 0; b < kCancellerBands; ++b) {
        const double low = kCancellerBandsHz[b] / std::numbers::sqrt2,
                     high = kCancellerBandsHz[b] * std::numbers::sqrt2;
        const double db = BandLevelDb(spectrum, signal.rate, size, low, high);
        energies.band[b] = db > kFloorDb ? std::pow(10.0, db / 10) * seconds : 0.0;
    }
    return energies;
}

// Below this the voice capsule hears nothing of a part (-120 dB of full scale for a second).
constexpr double kHeardEnergy = 1e-12;
// A band this far below the part as a whole holds too little of it to say what the canceller
// does there: its own floor would decide the figure.
constexpr double kFaintestBand = 1e-5;

std::optional<double> Against(double got, double heard, double floor) {
    if (heard < floor)
        return std::nullopt;
    return Db(got / heard);
}

std::string LevelText(const std::optional<double>& db) {
    return db ? Fixed("%+.1f dB", *db) : std::string("too faint to measure");
}

// "+0.0 dB off, -0.4 dB on (octave bands on: 250 Hz -0.2 dB, ..., 4 kHz -1.0 dB)"
std::string OffAndOn(const CancellerLevels& off, const CancellerLevels& on) {
    if (!off.wholeDb)
        return "not measured: the voice capsule hears nothing of it from " +
               Fixed("%.1f s", kCancellerSettledSeconds) + " on";
    std::string text = LevelText(off.wholeDb) + " off, " + LevelText(on.wholeDb) + " on";
    for (size_t b = 0; b < kCancellerBands; ++b) {
        const double hz = kCancellerBandsHz[b];
        text += (b ? ", " : " (octave bands on: ") +
                (hz >= 1000 ? Fixed("%g kHz ", hz / 1000) : Fixed("%g Hz ", hz)) +
                LevelText(on.bandDb[b]);
    }
    return text + ")";
}

}  // namespace

namespace {

// The delay processing adds to a recording, in ms: the recording with it on against the one
// without, over half a second once the processing has settled, searched as far as 100 ms (a
// block-wise canceller holds back more than the converters' few milliseconds). None when the two
// do not match well enough to tell.
std::optional<double> AddedDelayMs(const std::vector<double>& off, const std::vector<double>& on,
                                   uint16_t channels, uint32_t rate) {
    const Channels without{off, channels}, with{on, channels};
    const int64_t from = int64_t(kCancellerSettledSeconds * rate);
    const int64_t to = std::min<int64_t>(from + rate / 2, without.Frames());
    if (to - from < int64_t(rate / 10))
        return std::nullopt;
    const DelayPeak peak = FindDelay(without, with, from, to, 0, rate / 10);
    if (peak.score < kFoundScore)
        return std::nullopt;
    return peak.delay * 1000.0 / rate;
}

}  // namespace

bool MicrophoneRecording::MeasureCanceller(const MicrophoneSignal& talker,
                                           const MicrophoneSignal* noise, CancellerFigures* figures,
                                           std::string* error) {
    *figures = CancellerFigures{};
    figures->talkerSeconds = talker.Seconds();
    figures->noise = noise && noise->Frames() > 0;
    figures->measured = talker.Seconds() >= kCancellerSettledSeconds + kCancellerMeasuredSeconds;
    if (!figures->measured)
        return true;
    // The canceller and the beamformer exclude each other: switching the canceller on turns the
    // beamformer off in the driver and in its stored settings. Both are measured off and given
    // back as they were, the beamformer after the canceller so that neither undoes the other.
    const size_t enc = EffectSettingIndex("mic.enc");
    const size_t beamforming = EffectSettingIndex("mic.beamforming");
    double was = 0, beamformingWas = 0;
    if (!ReadEffectSetting(machine_, enc, &was, error) ||
        !ReadEffectSetting(machine_, beamforming, &beamformingWas, error))
        return false;
    // Each part alone, as the capsules hear it.
    struct Part {
        MicrophoneSignal scene;
        CancellerLevels *off, *on;
    };
    std::vector<Part> parts;
    parts.push_back({PlaceAtTheMouth(talker, nullptr), &figures->speechOff, &figures->speechOn});
    if (figures->noise) {
        MicrophoneSignal silence = talker;
        std::fill(silence.samples.begin(), silence.samples.end(), 0.0f);
        parts.push_back({PlaceAtTheMouth(silence, noise), &figures->noiseOff, &figures->noiseOn});
    }
    auto set = [&](double on) {
        std::vector<std::string> applied;
        return ApplyEffectSettings(machine_, {{enc, on}}, &applied, error);
    };
    // Each part is recorded with the canceller off first: the voice engine then leaves the
    // canceller's mode and lets the canceller go, so the recording with it on starts a new one.
    std::vector<std::string> applied;
    bool ok = ApplyEffectSettings(machine_, {{beamforming, 0}}, &applied, error) && set(0);
    for (Part& part : parts) {
        if (!ok)
            break;
        const BandEnergies heard =
            EnergiesOf(part.scene, size_t(kCancellerSettledSeconds * double(part.scene.rate)));
        std::vector<double> recordedOff;
        for (bool on : {false, true}) {
            std::vector<uint8_t> recorded;
            if (!(ok = set(on ? 1 : 0) && Capture(part.scene, &recorded, error)))
                break;
            const Signal got = SignalOfPcm(recorded, 2, false, figures_.taken.nChannels,
                                           figures_.taken.nSamplesPerSec);
            // The delay the canceller adds: the talker's recording with it on against off.
            const std::vector<double> samples(got.samples.begin(), got.samples.end());
            if (!on) {
                recordedOff = samples;
            } else if (part.on == &figures->speechOn && got.channels && got.rate) {
                figures->addedDelayMs = AddedDelayMs(recordedOff, samples, got.channels, got.rate);
            }
            const BandEnergies after = EnergiesOf(
                got, size_t(kCancellerSettledSeconds * double(figures_.taken.nSamplesPerSec)));
            CancellerLevels& levels = on ? *part.on : *part.off;
            levels.wholeDb = Against(after.whole, heard.whole, kHeardEnergy);
            for (size_t b = 0; b < kCancellerBands && levels.wholeDb; ++b)
                levels.bandDb[b] = Against(after.band[b], heard.band[b],
                                           std::max(kHeardEnergy, kFaintestBand * heard.whole));
        }
    }
    std::string restoring;
    if (!ApplyEffectSettings(machine_, {{enc, was}, {beamforming, beamformingWas}}, &applied,
                             &restoring) &&
        ok) {
        *error = restoring;
        return false;
    }
    return ok;
}

std::string MicrophoneRecording::CancellerReport(const CancellerFigures& f) {
    std::string text = "noise canceller (mic.enc): ";
    if (!f.measured)
        return text + "not measured: the talker lasts " + Fixed("%.2f s", f.talkerSeconds) +
               ", too short to measure (the figures are taken from " +
               Fixed("%.1f s", kCancellerSettledSeconds) + " on, once the canceller has settled, " +
               Fixed("over at least %.1f s)\n", kCancellerMeasuredSeconds);
    text +=
        "the talker and the noise each recorded alone, the canceller started afresh for each; "
        "levels from " +
        Fixed("%.1f s", kCancellerSettledSeconds) +
        " on against what the voice capsule hears of them\n";
    text += "  speech: " + OffAndOn(f.speechOff, f.speechOn) + "\n";
    // The noise is measured with no talker: a canceller takes most from a noise it hears alone,
    // and less while a talker speaks over it.
    if (f.noise)
        text += "  noise, alone with no talker: " + OffAndOn(f.noiseOff, f.noiseOn) +
                "; while the talker speaks the canceller takes less of it\n";
    else
        text += "  no noise source (--mic-noise FILE adds one)\n";
    text += "  delay the canceller adds: " +
            (f.addedDelayMs ? Fixed("%.1f ms", *f.addedDelayMs) +
                                  " (the talker's recording with it on against off)"
                            : std::string("not measured (the talker's recording with it on "
                                          "was not found in the one with it off)")) +
            "\n";
    return text;
}

std::vector<CaptureSession::Choice> MicrophoneRecording::Preferences(
    const MicrophoneSignal& signal) {
    std::vector<WORD> channels;
    for (WORD count : {WORD(signal.channels), WORD(2), WORD(1)})
        if (count >= 1 && count <= kMostChannels &&
            std::find(channels.begin(), channels.end(), count) == channels.end())
            channels.push_back(count);
    std::vector<DWORD> rates;
    for (DWORD rate : {DWORD(signal.rate), DWORD(48000), DWORD(44100), DWORD(16000), DWORD(8000)})
        if (rate > 0 && std::find(rates.begin(), rates.end(), rate) == rates.end())
            rates.push_back(rate);
    std::vector<CaptureSession::Choice> choices;
    for (WORD count : channels)
        for (DWORD rate : rates)
            choices.push_back({count, rate});
    return choices;
}

namespace {

// Why the headset's microphone cannot stream, as its descriptors show it: an audio streaming
// setting whose isochronous IN endpoint takes packets of no bytes carries no sound, and the driver
// refuses to stream from it. Empty when the descriptors show no such fault.
std::string MicrophoneEndpointFault(const AudioDevice10& headset) {
    for (const std::vector<uint8_t>& c : headset.Descriptors().configurations) {
        bool streaming = false;
        UCHAR interface = 0, setting = 0;
        for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
            const uint8_t* d = c.data() + at;
            if (at + d[0] > c.size())
                break;
            if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
                streaming =
                    d[5] == USB_DEVICE_CLASS_AUDIO && d[6] == USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
                interface = d[2];
                setting = d[3];
            } else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= 7 && streaming &&
                       (d[2] & 0x80) != 0 && (d[3] & 0x03) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
                       (d[3] & 0x30) != USB_ENDPOINT_USAGE_FEEDBACK &&
                       ((d[4] | d[5] << 8) & 0x7FF) == 0) {
                char text[200];
                std::snprintf(text, sizeof(text),
                              "the microphone's endpoint 0x%02X (interface %u, setting %u) takes "
                              "packets of 0 bytes, so it carries no sound",
                              d[2], interface, setting);
                return text;
            }
        }
    }
    return {};
}

}  // namespace

bool MicrophoneRecording::Capture(const MicrophoneSignal& signal, std::vector<uint8_t>* recorded,
                                  std::string* error) {
    figures_ = RecordingFigures{};
    auto* headset = machine_.Bus().DeviceAs<AudioDevice10>();
    const auto links = machine_.Interfaces(KSCATEGORY_CAPTURE);
    if (!headset || links.empty()) {
        *error = "the headset has no microphone endpoint to record from";
        return false;
    }
    if (signal.Frames() == 0 || signal.rate == 0) {
        *error = signal.name + ": holds no audio for the microphone";
        return false;
    }
    figures_.filter = links.front();
    const std::vector<CaptureSession::Choice> preferences = Preferences(signal);
    figures_.asked = preferences.front();
    // The microphone starts the signal with the stream, so the recording's first frame is the
    // signal's first when nothing on the way delays it.
    auto microphone = std::make_shared<MicrophoneFigures>();
    machine_.Bus().WithDevice([&](plat::UsbDevice&) {
        headset->SetMicrophone(std::make_unique<ObservedSource>(
            std::make_unique<RecordedSource>(signal.samples, signal.rate, signal.channels),
            microphone));
    });

    CaptureSession session(machine_);
    // What the driver says of a stream it refuses (a rate the endpoint's packets cannot carry)
    // is the recording's cause when the descriptors show none.
    std::string fault, driverCause;
    auto faultOf = [&] {
        machine_.Bus().WithDevice(
            [&](plat::UsbDevice&) { fault = MicrophoneEndpointFault(*headset); });
        if (fault.empty())
            fault = driverCause;
    };
    NTSTATUS status;
    {
        plat::ScopedDebugCapture debug;
        status = session.Open(figures_.filter, preferences);
        driverCause = DriverCauses(debug, TOLVAN_STREAM_REFUSED);
    }
    if (!NT_SUCCESS(status)) {
        faultOf();
        *error = !fault.empty()
                     ? "recording " + signal.name + " was refused: " + fault + " (" +
                           StatusText(status) + ")"
                     : signal.name +
                           ": the microphone filter takes none of the formats asked for, " +
                           Describe(figures_.asked.channels, figures_.asked.rate, 16) + " first (" +
                           StatusText(status) + ")";
        return false;
    }
    figures_.taken = session.Format();
    {
        plat::ScopedDebugCapture debug;
        status = session.Record(ULONG(std::ceil(signal.Seconds() * 1000)) + kTailMs, recorded);
        driverCause = DriverCauses(debug, TOLVAN_STREAM_REFUSED);
    }
    session.Close();
    machine_.Bus().WithDevice([&](plat::UsbDevice&) { figures_.microphone = *microphone; });
    if (!NT_SUCCESS(status)) {
        faultOf();
        *error = "recording " + signal.name + " failed: " + (fault.empty() ? "" : fault + " (") +
                 StatusText(status) + (fault.empty() ? "" : ")");
        return false;
    }
    return true;
}

bool MicrophoneRecording::Record(const MicrophoneSignal& signal, const std::string& outDir,
                                 std::string* error) {
    // The microphone's effects that change what it records; a headset without them has none on.
    std::vector<std::string> effectsOn;
    for (const char* name : {"mic.effect", "mic.enc", "mic.beamforming", "mic.noisereduction"}) {
        double value = 0;
        std::string absent;
        if (ReadEffectSetting(machine_, EffectSettingIndex(name), &value, &absent) && value != 0)
            effectsOn.push_back(name);
    }
    std::vector<uint8_t> recorded;
    if (!Capture(signal, &recorded, error))
        return false;
    figures_.effectsOn = effectsOn;
    const WORD channels = figures_.taken.nChannels;
    const DWORD rate = figures_.taken.nSamplesPerSec;
    figures_.recordedFrames = recorded.size() / figures_.taken.nBlockAlign;
    figures_.peak = PeakOf(recorded, 2);
    // What the application should have: the signal as a microphone of the recording's own format
    // would play it, at 32 bits so that only the recording's rounding tells them apart. A
    // microphone that ran at a lower rate than the signal's carried none of the signal above its
    // own half rate; that part is not asked of the recording.
    // A recording that carries the same samples on every channel carries the voice capsule (the
    // other capsules serve the driver's voice processing): it is compared with the signal's first
    // channel.
    bool sameOnEvery = channels > 1 && signal.channels > 1;
    for (size_t at = 0; sameOnEvery && at + size_t(channels) * 2 <= recorded.size();
         at += size_t(channels) * 2)
        for (size_t c = 1; c < channels && sameOnEvery; ++c)
            sameOnEvery = std::memcmp(&recorded[at], &recorded[at + 2 * c], 2) == 0;
    MicrophoneSignal compared = signal;
    if (sameOnEvery) {
        compared.channels = 1;
        compared.samples.clear();
        for (size_t n = 0; n < signal.Frames(); ++n)
            compared.samples.push_back(signal.samples[n * signal.channels]);
    }
    figures_.firstChannelOnly = sameOnEvery;
    const StreamFormat exact{uint8_t(channels), 4, 32, rate};
    std::vector<uint8_t> expectedBytes(size_t(figures_.recordedFrames) * exact.BlockAlign());
    RecordedSource(AtMicrophoneRate(compared, figures_.microphone.format.rate), compared.rate,
                   compared.channels)
        .Render(exact, 0, size_t(figures_.recordedFrames), expectedBytes.data());
    std::vector<double> expected(expectedBytes.size() / 4), heard(recorded.size() / 2);
    for (size_t i = 0; i < expected.size(); ++i) {
        int32_t value;
        std::memcpy(&value, expectedBytes.data() + 4 * i, 4);
        expected[i] = value / 2147483648.0;
    }
    for (size_t i = 0; i < heard.size(); ++i) {
        int16_t value;
        std::memcpy(&value, recorded.data() + 2 * i, 2);
        heard[i] = value / 32768.0;
    }
    figures_.match = MatchSignal(expected, heard, channels, rate);

    const std::filesystem::path folder(outDir);
    if (!WritePcmWav((folder / kRecordingFile).string(), recorded, channels, int(rate), 2, error))
        return false;
    const std::string reportPath = (folder / kReportFile).string();
    std::ofstream report(reportPath, std::ios::app);
    report << Report(signal);
    if (!report.flush()) {
        *error = reportPath + ": cannot write it";
        return false;
    }
    return true;
}

std::string MicrophoneRecording::Report(const MicrophoneSignal& signal) const {
    const RecordingFigures& f = figures_;
    std::ostringstream out;
    out << "microphone signal: " << signal.name << ", " << signal.rate << " Hz, " << signal.channels
        << (signal.channels == 1 ? " channel, " : " channels, ")
        << Fixed("%.2f s", signal.Seconds()) << "\n";
    out << "microphone filter: " << plat::Utf16ToUtf8(f.filter) << "\n";
    out << "recording format asked for first: " << Describe(f.asked.channels, f.asked.rate, 16)
        << "\n";
    out << "recording format taken: " << DescribeFormat(f.taken) << "\n";
    const StreamFormat& m = f.microphone.format;
    out << "microphone stream: "
        << (f.microphone.packets ? Describe(m.channels, m.rate, uint16_t(m.subframeSize * 8))
                                 : std::string("none"))
        << "\n";
    out << "packets received: " << f.microphone.packets << "\n";
    out << "packet sizes received (bytes):";
    for (const auto& [size, count] : f.microphone.packetSizes)
        out << " " << size << " x" << count;
    out << "\n";
    out << "frames the microphone sent: " << f.microphone.frames << "\n";
    out << "frames the application received: " << f.recordedFrames << "\n";
    const SignalMatch& match = f.match;
    std::string effects;
    for (const std::string& name : f.effectsOn)
        effects += (effects.empty() ? "" : ", ") + name;
    if (f.firstChannelOnly)
        out << "compared with: the signal's first channel (the voice capsule), which the recording "
               "carries on every channel\n";
    if (!effects.empty())
        out << "compared with: the microphone's signal before the microphone's effects, which "
               "change what is recorded (on: "
            << effects << ")\n";
    if (!match.found) {
        out << "the microphone's signal: not found in the recording"
            << (effects.empty() ? "" : " (the microphone's effects change it)") << "\n";
    } else {
        // Rounded first, so that a delay a hair below zero does not read "-0.00".
        const double delay = std::round(match.delayFrames * 100) / 100 + 0.0;
        out << "delay from the microphone's signal: " << Fixed("%.2f frames", delay)
            << Fixed(" (%.2f ms)", delay * 1000.0 / f.taken.nSamplesPerSec) << "\n";
        out << "level against the microphone's signal: " << Fixed("%+.2f dB", match.levelDb)
            << "\n";
        out << "agreement with the microphone's signal: " << Fixed("%.1f dB", match.agreementDb);
        // Processed sound is not the sound it came from: a low agreement is then no fault.
        if (!effects.empty())
            out << " (the microphone's effects change the signal, so a low figure is their "
                   "processing, no fault)";
        out << "\n";
        out << "continuity: ";
        if (match.blocksOutOfStep == 0)
            out << "in step in all " << match.blocks << " blocks of " << kMatchBlockMs
                << " ms (no frame lost or repeated)\n";
        else if (!effects.empty())
            // A processed block need not line up with the signal it came from: its delay tells
            // nothing of lost frames.
            out << "not judged: " << match.blocksOutOfStep << " of " << match.blocks
                << " blocks of " << kMatchBlockMs
                << " ms do not line up with the microphone's signal, which the microphone's "
                   "effects change, so a lost or repeated frame cannot be told from their "
                   "processing (switch them off to judge it)\n";
        else
            out << "out of step in " << match.blocksOutOfStep << " of " << match.blocks
                << " blocks of " << kMatchBlockMs << " ms (frames lost or repeated)\n";
    }
    out << "recording peak level: "
        << (f.peak > 0 ? Fixed("%.1f dBFS", 20 * std::log10(f.peak)) : std::string("silent"))
        << "\n";
    return out.str();
}

}  // namespace sim
