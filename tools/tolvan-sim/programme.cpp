/*
 * Reads sound files into interleaved sample bytes with a wave format, converts their rate and
 * width, generates a test signal, writes PCM as WAV and measures levels. Integer samples pass
 * through one common form, an int32 with the sample in its top bytes: LeftJustified widens into it
 * and PackSample narrows out of it. SampleAt turns stored bytes into fractions of full scale for
 * the level measurements and for SamplesOf, from which ConvertProgramme takes its input. Functions
 * that can fail fill in `error` and return false; ReadProgramme changes its result only on
 * success.
 */
#include "tools/tolvan-sim/programme.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "sim/machine/render_session.h"

namespace sim {

namespace {

// In 16-bit PCM this is a sample of magnitude 128, as 128 / 32768 = 1 / 256.
constexpr double kAudible = 1.0 / 256;  // -48 dBFS
constexpr double kPi = 3.14159265358979323846;

// A PCM sample of 1 (unsigned) to 4 little-endian bytes, left-justified in 32 bits.
int32_t LeftJustified(const uint8_t* at, int bytes) {
    // Unsigned 8-bit silence is 0x80. Flipping the top bit makes it signed: 0x80 becomes 0, 0xFF
    // becomes 127 and 0x00 becomes -128, before the shift to the top byte.
    if (bytes == 1)
        return int32_t(uint32_t(at[0] ^ 0x80) << 24);
    // For two bytes the shifts are 16 and 24, so 00 40 becomes 0x40000000, half of full scale.
    // Unsigned arithmetic lets the top byte reach the sign bit.
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= uint32_t(at[i]) << (8 * (4 - bytes + i));
    return int32_t(value);
}

// One sample as a fraction of full scale: PCM of 1 (unsigned) to 4 bytes, or float of 4 or 8.
double SampleAt(const uint8_t* at, int bytes, bool floating) {
    // memcpy is used because a sample may lie at an unaligned address. Any floating width other
    // than 8 is read as four bytes.
    if (floating) {
        if (bytes == 8) {
            double value;
            std::memcpy(&value, at, sizeof(value));
            return value;
        }
        float value;
        std::memcpy(&value, at, sizeof(value));
        return value;
    }
    // Dividing by 2^31 gives -1.0 up to just under 1.0, whatever the PCM width.
    return LeftJustified(at, bytes) / 2147483648.0;
}

uint64_t FirstAudible(const std::vector<uint8_t>& data, int bytes, int channels, bool floating,
                      double threshold) {
    if (bytes <= 0 || channels <= 0)
        return data.size();
    // The result is the byte offset where the frame holding the first loud sample starts. In
    // 16-bit stereo a frame is 4 bytes, so a hit in the right channel at byte 10 returns 8. When
    // nothing reaches the threshold, the result is the data's size.
    const size_t frame = size_t(bytes) * size_t(channels);
    for (size_t at = 0; at + size_t(bytes) <= data.size(); at += size_t(bytes))
        if (std::fabs(SampleAt(data.data() + at, bytes, floating)) >= threshold)
            return at - at % frame;
    return data.size();
}

// Packs a 32-bit left-justified sample into `bytes` little-endian bytes (8-bit PCM unsigned).
void PackSample(int32_t sample, int bytes, uint8_t* out) {
    // Adding 128 restores the unsigned form: -128 becomes 0 and silence becomes 128.
    if (bytes == 1) {
        out[0] = uint8_t((sample >> 24) + 128);
        return;
    }
    // Keeps the top bytes and cuts the rest without rounding: 0x12345678 in two bytes is stored as
    // 34 12. A caller that wants rounding has to do it beforehand.
    for (int i = 0; i < bytes; ++i)
        out[i] = uint8_t(uint32_t(sample) >> (8 * (4 - bytes + i)));
}

// Lets SndFile own the handle, so early returns close it.
struct SndFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndFile = std::unique_ptr<SNDFILE, SndFileCloser>;

}  // namespace

uint64_t Programme::Frames() const {
    const WORD align = format.WaveFormatExt.Format.nBlockAlign;
    // A trailing partial frame is not counted, and a format without a block align gives 0 instead
    // of a division by zero.
    return align ? bytes.size() / align : 0;
}

double Programme::Seconds() const {
    const DWORD rate = format.WaveFormatExt.Format.nSamplesPerSec;
    return rate ? double(Frames()) / rate : 0.0;
}

uint64_t Programme::FirstAudibleByte() const {
    const WAVEFORMATEXTENSIBLE& wave = format.WaveFormatExt;
    // Equals bytes.size() when no sample is audible, so callers have to compare before using it as
    // a position.
    return FirstAudible(bytes, wave.Format.wBitsPerSample / 8, wave.Format.nChannels,
                        IsEqualGUID(wave.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), kAudible);
}

// Meant to be called right after sf_open failed, since sf_strerror(nullptr) describes the last
// failed open. Folder and system errors are ruled out first, because they give a plainer reason
// than the library's words.
std::string SoundFileRefusal(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return path + ": is a folder, not a sound file";
    errno = 0;
    // The file is opened once more only to learn the system's reason, with errno cleared so that
    // an old value is not taken for it.
    if (std::ifstream(path, std::ios::binary).fail()) {
        const int why = errno ? errno : EIO;
        if (why == ENOENT)
            return path + ": there is no such file";
        return path + ": cannot open it (" + std::strerror(why) + ")";
    }
    // The library's words for a file it opened and did not understand ("File contains data in
    // an unknown format.") name the file's fault, not the system's.
    std::string words = sf_strerror(nullptr);
    // The final full stop would look wrong inside the parentheses of the message.
    if (!words.empty() && words.back() == '.')
        words.pop_back();
    return path + ": cannot read it as a sound file (" + words + ")";
}

bool ReadProgramme(const std::string& path, Programme* programme, std::string* error) {
    // libsndfile wants the format field zero when it opens a file for reading, unless the data is
    // raw.
    SF_INFO info{};
    SndFile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        *error = SoundFileRefusal(path);
        return false;
    }
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0) {
        *error = path + ": holds no audio to play";
        return false;
    }
    // The file's own sample format goes to the driver; encodings that are not plain samples are
    // decoded to 16-bit PCM first, as a player does.
    int bits = 16;
    bool floating = false;
    switch (info.format & SF_FORMAT_SUBMASK) {
        // Signed and unsigned files share a case because PackSample stores 8-bit samples as
        // unsigned either way.
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            bits = 8;
            break;
        case SF_FORMAT_PCM_24:
            bits = 24;
            break;
        case SF_FORMAT_PCM_32:
            bits = 32;
            break;
        case SF_FORMAT_FLOAT:
            bits = 32;
            floating = true;
            break;
        case SF_FORMAT_DOUBLE:
            bits = 64;
            floating = true;
            break;
        default:
            break;
    }
    // A block of frames must fit the wave format's 16-bit block align.
    if (info.channels > 4096 / bits) {
        *error = path + ": " + std::to_string(info.channels) + " channels are more than a wave " +
                 "format can describe";
        return false;
    }
    // A frame now holds at most 4096 bits, such as 256 channels at 16 bits or 64 channels of
    // doubles, so the channel count fits a WORD. The result is built locally so that a failed read
    // leaves `*programme` as it was.
    Programme read;
    read.name = path;
    read.format = WaveFormatOf(WORD(info.channels), DWORD(info.samplerate), WORD(bits), floating);
    const size_t samples = size_t(info.frames) * size_t(info.channels);
    const int width = bits / 8;
    read.bytes.resize(samples * size_t(width));
    sf_count_t got = 0;
    if (floating && bits == 64) {
        // Floating samples are copied bit for bit, without going through the integer form.
        std::vector<double> values(samples);
        got = sf_readf_double(file.get(), values.data(), info.frames);
        std::memcpy(read.bytes.data(), values.data(), read.bytes.size());
    } else if (floating) {
        std::vector<float> values(samples);
        got = sf_readf_float(file.get(), values.data(), info.frames);
        std::memcpy(read.bytes.data(), values.data(), read.bytes.size());
    } else {
        std::vector<int32_t> values(samples);
        // sf_readf_int scales samples to the full 32 bits, the form PackSample expects. A 24-bit
        // file's samples have a zero low byte, so packing them back loses nothing.
        got = sf_readf_int(file.get(), values.data(), info.frames);
        for (size_t i = 0; i < samples; ++i)
            PackSample(values[i], width, read.bytes.data() + i * size_t(width));
    }
    if (got <= 0) {
        *error = path + ": cannot read its audio (" + sf_strerror(file.get()) + ")";
        return false;
    }
    // A file may hold fewer frames than its header says. If 900 of 1000 16-bit stereo frames
    // arrive, the bytes shrink from 4000 to 3600, so the missing part is not played as zeros.
    read.bytes.resize(size_t(got) * size_t(info.channels) * size_t(width));
    *programme = std::move(read);
    return true;
}

// The samples are written as integer PCM, even from a floating source. `rate` must not be zero,
// and `bits` must be 8, 16, 24 or 32.
Programme ConvertProgramme(const Programme& programme, DWORD rate, WORD bits) {
    const WAVEFORMATEXTENSIBLE& wave = programme.format.WaveFormatExt;
    const int channels = wave.Format.nChannels;
    const DWORD from = wave.Format.nSamplesPerSec;
    // A float carries 24 significant bits, so the lowest bits of a 32-bit source are rounded away
    // here.
    const std::vector<float> in =
        SamplesOf(programme.bytes, wave.Format.wBitsPerSample / 8,
                  IsEqualGUID(wave.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    const size_t inFrames = channels > 0 ? in.size() / size_t(channels) : 0;
    std::vector<double> out;
    // At an unchanged rate the samples skip the filter and only their width changes. A source rate
    // of 0 takes this way too, as it would be a divisor below.
    if (from == rate || from == 0) {
        out.assign(in.begin(), in.end());
    } else {
        // Each output sample is the input's band-limited interpolation at its instant: a sinc of
        // the lower rate's band (slightly narrowed so the window's skirt stays below Nyquist),
        // under a Blackman window of kHalfTaps input samples each side.
        constexpr int kHalfTaps = 32;
        // Input frames per output frame: from 44100 to 48000 it is 0.91875, so output frame 480
        // falls on input frame 441.
        const double step = double(from) / rate;
        // Going down, the band shrinks with the rate so that content above the new Nyquist
        // frequency does not fold back. The reach widens to match: about 34 input frames each side
        // going up (32 / 0.94), about 68 from 96000 to 48000 (32 / 0.47).
        const double band = 0.94 * std::min(1.0, double(rate) / from);
        const double reach = kHalfTaps / band;
        // Rounded down: 1000 frames from 44100 to 48000 give 1088, not 1088.4.
        const size_t outFrames = size_t(double(inFrames) * rate / from);
        out.assign(outFrames * size_t(channels), 0.0);
        for (size_t n = 0; n < outFrames; ++n) {
            const double t = double(n) * step;
            const long first = long(std::ceil(t - reach));
            const long last = long(std::floor(t + reach));
            // Frames before the start or past the end count as silence, because the weights are
            // not rescaled at the edges.
            for (long k = std::max(first, 0L); k <= last && k < long(inFrames); ++k) {
                const double x = t - double(k);
                const double arg = kPi * band * x;
                // sin(x) / x tends to 1 at 0, where the division itself would fail.
                const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(arg) / arg;
                // The window is 1 at the centre and falls to 0.42 - 0.5 + 0.08 = 0 at the reach,
                // so the sinc ends without a step.
                const double w =
                    0.42 + 0.5 * std::cos(kPi * x / reach) + 0.08 * std::cos(2 * kPi * x / reach);
                // The sinc values sum to about 1 / band, so the factor `band` keeps the level
                // unchanged.
                const double weight = band * sinc * w;
                for (int c = 0; c < channels; ++c)
                    out[n * size_t(channels) + size_t(c)] +=
                        weight * in[size_t(k) * size_t(channels) + size_t(c)];
            }
        }
    }
    Programme converted;
    converted.name = programme.name;
    converted.format = WaveFormatOf(WORD(channels), rate, bits);
    const int width = bits / 8;
    converted.bytes.resize(out.size() * size_t(width));
    // Rounded at the target's own width, then left-justified as PackSample takes it.
    const double full = std::ldexp(1.0, bits - 1);
    for (size_t i = 0; i < out.size(); ++i) {
        // Filtering can overshoot full scale, and +1.0 itself has no PCM value: at 16 bits 32768
        // is held to 32767. Without the clamp such peaks would wrap to the opposite sign.
        const double level = std::clamp(std::round(out[i] * full), -full, full - 1);
        // Multiplying avoids shifting a negative number. At 16 bits, 16384 * 65536 gives
        // 0x40000000.
        const auto sample = int32_t(int64_t(level) * (int64_t(1) << (32 - bits)));
        PackSample(sample, width, converted.bytes.data() + i * size_t(width));
    }
    return converted;
}

Programme DefaultProgramme() {
    constexpr DWORD kRate = 48000;
    constexpr double kLevel = 0.5;  // -6 dBFS
    constexpr double kFadeSeconds = 0.005;
    struct Piece {
        double seconds;
        double startHz, endHz;  // a sweep when they differ
        bool left, right;
    };
    // Four seconds in all: 192000 stereo frames, or 768000 bytes. The one-sided tones show whether
    // left and right are swapped.
    const Piece pieces[] = {
        {1.0, 1000, 1000, true, true},
        {0.5, 440, 440, true, false},
        {0.5, 880, 880, false, true},
        {2.0, 20, 20000, true, true},
    };
    Programme programme;
    programme.name = "the default programme";
    programme.format = WaveFormatOf(2, kRate, 16);
    std::vector<int16_t> samples;
    for (const Piece& piece : pieces) {
        const size_t frames = size_t(piece.seconds * kRate);
        const size_t fade = size_t(kFadeSeconds * kRate);
        // A steady tone has ratio 1, so its frequency stays put. The sweep's ratio is 1000, which
        // puts it at about 632 Hz after one of its two seconds.
        const double ratio = piece.endHz / piece.startHz;
        // Phase is summed step by step, because computing it from the current frequency times t
        // would give the wrong pitch during a sweep.
        double phase = 0;
        for (size_t n = 0; n < frames; ++n) {
            const double t = double(n) / kRate;
            // A logarithmic sweep's frequency grows by the same factor every second.
            const double hz = piece.startHz * std::pow(ratio, t / piece.seconds);
            // The fade lasts 240 frames: the level is 0 at n = 0, half at n = 120 and 1/240 on the
            // last frame. This avoids clicks where pieces meet.
            const double envelope = std::min({1.0, double(n) / fade, double(frames - n) / fade});
            const double value = kLevel * envelope * std::sin(phase);
            phase = std::fmod(phase + 2 * kPi * hz / kRate, 2 * kPi);
            const auto sample = int16_t(std::lround(value * 32767));
            // The silent side still gets a zero, which keeps left and right samples paired.
            samples.push_back(piece.left ? sample : 0);
            samples.push_back(piece.right ? sample : 0);
        }
    }
    programme.bytes.resize(samples.size() * sizeof(int16_t));
    std::memcpy(programme.bytes.data(), samples.data(), programme.bytes.size());
    return programme;
}

bool WritePcmWav(const std::string& path, const std::vector<uint8_t>& data, int channels, int rate,
                 int bytesPerSample, std::string* error) {
    static const int kSubtypes[] = {SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16, SF_FORMAT_PCM_24,
                                    SF_FORMAT_PCM_32};
    // Also guards the index into kSubtypes, which is the sample width less one.
    if (channels <= 0 || rate <= 0 || bytesPerSample < 1 || bytesPerSample > 4) {
        *error = path + ": no PCM layout to write";
        return false;
    }
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | kSubtypes[bytesPerSample - 1];
    SndFile file(sf_open(path.c_str(), SFM_WRITE, &info));
    // A file that did not take the whole recording is not kept: it would pass for it.
    auto fail = [&](const char* reason) {
        *error = path + ": cannot write it (" + reason + ")";
        // The message is built before this, while the handle that `reason` may come from is still
        // open. The file is then closed before it is removed.
        file.reset();
        std::remove(path.c_str());
        return false;
    };
    if (!file)
        return fail(sf_strerror(nullptr));
    const size_t frame = size_t(channels) * size_t(bytesPerSample);
    // Bytes after the last whole frame are left out of the file.
    const size_t frames = data.size() / frame;
    std::vector<int32_t> samples(frames * size_t(channels));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = LeftJustified(data.data() + i * size_t(bytesPerSample), bytesPerSample);
    if (sf_writef_int(file.get(), samples.data(), sf_count_t(frames)) != sf_count_t(frames))
        return fail(sf_strerror(file.get()));
    // Closing writes the header's sizes.
    if (sf_close(file.release()) != 0) {
        *error = path + ": cannot write it (" + std::strerror(errno) + ")";
        // The handle was released to sf_close, which lets its result be checked and keeps SndFile
        // from closing it a second time. Only the file is left to remove.
        std::remove(path.c_str());
        return false;
    }
    return true;
}

// Channels stay interleaved, and a partial sample at the end is dropped.
std::vector<float> SamplesOf(const std::vector<uint8_t>& data, int bytesPerSample, bool floating) {
    std::vector<float> samples;
    if (bytesPerSample <= 0)
        return samples;
    samples.reserve(data.size() / size_t(bytesPerSample));
    for (size_t at = 0; at + size_t(bytesPerSample) <= data.size(); at += size_t(bytesPerSample))
        samples.push_back(float(SampleAt(data.data() + at, bytesPerSample, floating)));
    return samples;
}

double PeakOf(const std::vector<uint8_t>& data, int bytesPerSample) {
    double peak = 0;
    // The width is tested in the loop condition because a step of zero would never end. Data is
    // read as PCM; the result is 0 for no data and exactly 1.0 for the most negative sample.
    for (size_t at = 0; bytesPerSample > 0 && at + size_t(bytesPerSample) <= data.size();
         at += size_t(bytesPerSample))
        peak = std::max(peak, std::fabs(SampleAt(data.data() + at, bytesPerSample, false)));
    return peak;
}

// For PCM bytes without a Programme around them, with the caller's threshold in place of kAudible.
uint64_t FirstAudibleOf(const std::vector<uint8_t>& data, int bytesPerSample, int channels,
                        double threshold) {
    return FirstAudible(data, bytesPerSample, channels, false, threshold);
}

}  // namespace sim
