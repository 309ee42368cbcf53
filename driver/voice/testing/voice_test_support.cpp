/*
 * Generates repeatable test signals and scores what a voice engine makes of them. The generators
 * build noise, speech, babble, delays and echo paths from explicit seeds or parameters, and
 * TestSpeech chooses between the external synthesiser and the built-in one. The measures compare
 * an output with its clean source, often after BestDelay has found the lag that the caller passes
 * on as delay. Pauses made of exact zeros are a contract between the two halves, since
 * NoiseReductionDb recognises silence by zero energy. The allocation hooks stand apart and share
 * only their pool tag and a pointer stored below each block.
 */
#include "driver/voice/testing/voice_test_support.h"

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/dsp/ipp_core.h"
#include "platform/kernel/pool.h"

namespace voicetest {
namespace {

// Allocation and release must name the same tag, so both hooks take it from here.
constexpr ULONG kLibraryTag = plat::PoolTag("IPP ");

// Returns a 32-byte aligned block with the raw pool pointer stored 16 bytes below it. Adding 47
// and rounding down places the block 16 to 47 bytes into the allocation, so the pointer fits
// underneath and the 48 extra bytes still leave room for size bytes above. For example, raw 0x1010
// gives block 0x1020 with the pointer saved at 0x1010.
PVOID HookAlloc(size_t size) {
    auto* raw = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, size + 48, kLibraryTag));
    if (raw == nullptr)
        return nullptr;
    const uintptr_t block = (reinterpret_cast<uintptr_t>(raw) + 47) & ~uintptr_t{31};
    std::memcpy(reinterpret_cast<void*>(block - 16), &raw, sizeof(raw));
    return reinterpret_cast<PVOID>(block);
}

PVOID HookAllocArray(size_t count, size_t size) {
    return HookAlloc(count * size);
}

// Resizing is refused: null comes back whatever is asked, and the old block stays allocated.
PVOID HookRealloc(PVOID, size_t) {
    return nullptr;
}

// Accepts null or a block from HookAlloc or HookAllocArray; another pointer has no raw address
// stored beneath it.
void HookFree(PVOID block) {
    if (block == nullptr)
        return;
    void* raw = nullptr;
    std::memcpy(&raw, reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(block) - 16),
                sizeof(raw));
    ExFreePoolWithTag(raw, kLibraryTag);
}

// Static storage keeps the table alive for the whole run, because installation hands over only its
// address.
const IppMemoryHooks kHooks = {HookAlloc, HookAllocArray, HookRealloc, HookFree, 1};

}  // namespace

// Belongs before the first library allocation, so that HookFree meets only blocks laid out by
// HookAlloc.
void InstallLibraryHooks() {
    ippSetMemoryHooks(&kHooks);
}

// Here rms is the standard deviation of the distribution, so the level measured on a short vector
// only comes close to it.
std::vector<float> WhiteNoise(size_t n, float rms, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, rms);
    std::vector<float> x(n);
    for (auto& v : x)
        v = dist(rng);
    return x;
}

std::vector<float> BrownishNoise(size_t n, float rms, uint32_t seed) {
    std::vector<float> x = WhiteNoise(n, 1.0f, seed);
    float state = 0.0f;
    for (auto& v : x) {
        // The one-pole filter has a gain of 1 / 0.03 = 33.3 at DC and 1 / 1.97 = 0.51 at the
        // Nyquist frequency, a fall of about 36 dB across the band.
        state = 0.97f * state + v;
        v = state;
    }
    // The filter raises unit noise to an RMS of about 4.1, so the level is measured afterwards and
    // scaled to the exact target.
    const float r = Rms(x.data(), n);
    for (auto& v : x)
        v *= rms / r;
    return x;
}

// Each pass of the outer loop draws one syllable's length, pause, pitch glide and two formants,
// then writes it after the last one. The draws sit in separate statements, which fixes their order
// and makes the signal depend on the seed alone.
std::vector<float> SyntheticSpeech(size_t n, ULONG rate, float rms, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> x(n, 0.0f);
    size_t pos = size_t(0.2 * rate);
    double phase = 0.0;
    while (pos < n) {
        const size_t syllable = size_t((0.12 + 0.25 * u(rng)) * rate);
        const size_t pause = size_t((0.05 + 0.3 * u(rng)) * rate);
        const double f0a = 100.0 + 120.0 * u(rng);
        // The glide ends at 0.8 to 1.2 times its start of 100 to 220 Hz, so f0 stays between 80
        // and 264 Hz.
        const double f0b = f0a * (0.8 + 0.4 * u(rng));
        const double f1 = 300.0 + 500.0 * u(rng);
        const double f2 = 900.0 + 1500.0 * u(rng);
        for (size_t i = 0; i < syllable && pos + i < n; ++i) {
            const double t = double(i) / double(syllable);
            const double f0 = f0a + (f0b - f0a) * t;
            // Summing the increment per sample keeps the phase continuous while f0 moves;
            // computing it as f0 times time would bend the pitch.
            phase += 2.0 * M_PI * f0 / rate;
            // The half-sine envelope starts and ends near zero, so syllables join the silence
            // without clicks.
            const double env = std::sin(M_PI * t);
            double s = 0.0;
            // Harmonics stop below 0.45 of the rate to avoid aliasing, and at 40. At 16 kHz with
            // f0 = 200 Hz the limit of 7200 Hz admits 35 of them.
            for (int h = 1; h * f0 < 0.45 * rate && h <= 40; ++h) {
                const double f = h * f0;
                // Each formant weight peaks at its centre and halves 120 or 180 Hz away; the 0.02
                // added below keeps harmonics between formants audible.
                const double a1 = 1.0 / (1.0 + std::pow((f - f1) / 120.0, 2));
                const double a2 = 0.6 / (1.0 + std::pow((f - f2) / 180.0, 2));
                s += (a1 + a2 + 0.02) * std::sin(h * phase) / std::sqrt(double(h));
            }
            x[pos + i] = float(env * s);
        }
        // The pause is skipped rather than written, so it keeps the exact zeros of the initial
        // fill.
        pos += syllable + pause;
    }
    double sum = 0.0;
    size_t active = 0;
    for (float v : x)
        if (v != 0.0f) {
            sum += double(v) * v;
            ++active;
        }
    // Only nonzero samples count, so long pauses do not inflate the speech level. With none
    // active, the divisor 1 avoids dividing by zero.
    const float r = active ? float(std::sqrt(sum / double(active))) : 1.0f;
    for (auto& v : x)
        v *= rms / r;
    return x;
}

std::vector<float> Babble(size_t n, ULONG rate, float rms, uint32_t seed) {
    std::vector<float> x(n, 0.0f);
    for (uint32_t t = 0; t < 6; ++t) {
        std::vector<float> talker = SyntheticSpeech(n, rate, 1.0f, seed + 17 * t);
        // Rotating each talker by a further seventh of a second, wrapping at n, staggers the
        // silence with which every synthetic signal begins.
        const size_t shift = size_t(t) * rate / 7;
        for (size_t i = 0; i < n; ++i)
            x[i] += talker[(i + shift) % n];
    }
    const float r = Rms(x.data(), n);
    for (auto& v : x)
        v *= rms / r;
    return x;
}

// Runs the tool into a temporary WAV file, parses that, resamples it and scales it. A failure at
// any stage leaves the result empty, which TestSpeech takes as the signal to fall back.
std::vector<float> EspeakSpeech(const std::string& text, ULONG rate, float rms) {
    if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0)
        return {};
    char path[] = "/tmp/voice_speech_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    // mkstemp has created the file and written its name into path; the tool opens it by name, so
    // the descriptor is not needed.
    close(fd);
    const std::string command =
        "espeak-ng -v en -s 150 -w " + std::string(path) + " \"" + text + "\" >/dev/null 2>&1";
    std::vector<float> out;
    if (std::system(command.c_str()) == 0) {
        FILE* f = std::fopen(path, "rb");
        if (f != nullptr) {
            std::vector<uint8_t> bytes;
            uint8_t buffer[4096];
            size_t got;
            while ((got = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
                bytes.insert(bytes.end(), buffer, buffer + got);
            std::fclose(f);
            // A RIFF file of 16-bit mono; find the "data" chunk and the rate in "fmt ".
            uint32_t fileRate = 22050;
            // The first 12 bytes are the RIFF header; after them each chunk has a 4-byte name, a
            // 4-byte size and its body.
            size_t pos = 12;
            while (pos + 8 <= bytes.size()) {
                uint32_t size;
                std::memcpy(&size, &bytes[pos + 4], 4);
                if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && pos + 16 <= bytes.size())
                    std::memcpy(&fileRate, &bytes[pos + 12], 4);
                if (std::memcmp(&bytes[pos], "data", 4) == 0) {
                    // The declared size is cut to the bytes really present, so a header that
                    // overstates the length cannot cause a read past the end.
                    const size_t count = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
                    std::vector<float> raw(count);
                    for (size_t i = 0; i < count; ++i) {
                        int16_t s;
                        std::memcpy(&s, &bytes[pos + 8 + 2 * i], 2);
                        raw[i] = float(s);
                    }
                    // Linear resampling to the rate wanted (speech content lies well below
                    // both Nyquist frequencies).
                    const double ratio = double(fileRate) / double(rate);
                    const size_t outCount = size_t(double(count) / ratio);
                    out.resize(outCount);
                    for (size_t i = 0; i < outCount; ++i) {
                        const double t = double(i) * ratio;
                        // With 22050 Hz in and 16000 Hz out the ratio is 1.378, so output sample
                        // 10 falls at 13.78 and mixes inputs 13 and 14 with weights 0.22 and 0.78.
                        // The index clamps below repeat the last sample at the end.
                        const size_t k = size_t(t);
                        const double f = t - double(k);
                        const float a = raw[std::min(k, count - 1)];
                        const float b = raw[std::min(k + 1, count - 1)];
                        out[i] = float(a + (b - a) * f);
                    }
                    break;
                }
                // RIFF pads odd-sized chunks to an even length, hence the extra byte.
                pos += 8 + size + (size & 1);
            }
        }
    }
    std::remove(path);
    if (out.empty())
        return out;
    double sum = 0.0;
    size_t active = 0;
    float peak = 0.0f;
    for (float v : out)
        peak = std::max(peak, std::fabs(v));
    for (float v : out)
        if (std::fabs(v) > 0.01f * peak) {
            sum += double(v) * v;
            ++active;
        }
    const float r = active ? float(std::sqrt(sum / double(active))) : 1.0f;
    for (auto& v : out)
        v *= rms / r;
    return out;
}

std::vector<float> TestSpeech(size_t n, ULONG rate, float rms, std::string* source) {
    std::vector<float> speech = EspeakSpeech(
        "The quick brown fox jumps over the lazy dog. Please call Stella and ask her to bring "
        "these things with her from the store: six spoons of fresh snow peas, five thick slabs "
        "of blue cheese, and maybe a snack for her brother Bob.",
        rate, rms);
    if (speech.empty()) {
        if (source != nullptr)
            *source = "synthetic speech (espeak-ng is not installed)";
        return SyntheticSpeech(n, rate, rms, 7);
    }
    if (source != nullptr)
        *source = "espeak-ng";
    std::vector<float> x(n, 0.0f);
    // Leading silence of 300 ms lets the estimators learn the noise first; the text repeats
    // to fill the length.
    size_t pos = size_t(0.3 * rate);
    while (pos < n) {
        for (size_t i = 0; i < speech.size() && pos + i < n; ++i)
            x[pos + i] = speech[i];
        pos += speech.size() + size_t(0.4 * rate);
    }
    return x;
}

float Rms(const float* x, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += double(x[i]) * x[i];
    return n ? float(std::sqrt(sum / double(n))) : 0.0f;
}

namespace {

// Frames do not overlap and a partial last one is dropped. Entry f covers the samples from skip +
// f * frame, a mapping both callers rebuild; frame must be nonzero or the loop would not advance.
std::vector<double> FrameEnergies(const std::vector<float>& x, size_t frame, size_t skip) {
    std::vector<double> e;
    for (size_t start = skip; start + frame <= x.size(); start += frame) {
        double sum = 0.0;
        for (size_t i = 0; i < frame; ++i)
            sum += double(x[start + i]) * x[start + i];
        e.push_back(sum);
    }
    return e;
}

}  // namespace

double SegmentalSnr(const std::vector<float>& clean, const std::vector<float>& estimate,
                    size_t delay, size_t frame, size_t skip) {
    const std::vector<double> energy = FrameEnergies(clean, frame, skip);
    const double loudest = energy.empty() ? 0.0 : *std::max_element(energy.begin(), energy.end());
    double total = 0.0;
    size_t count = 0;
    for (size_t f = 0; f < energy.size(); ++f) {
        if (energy[f] < loudest * 1e-3)
            continue;
        const size_t start = skip + f * frame;
        // Later frames reach further still, so the first one that runs past the estimate ends the
        // loop.
        if (start + delay + frame > estimate.size())
            break;
        double err = 0.0;
        for (size_t i = 0; i < frame; ++i) {
            const double d = double(estimate[start + delay + i]) - clean[start + i];
            err += d * d;
        }
        double snr = 10.0 * std::log10(energy[f] / std::max(err, 1e-9));
        // The clamp keeps single frames from ruling the mean: an error of 1/100 of the energy
        // scores 20 dB, while a perfect match scores 35 instead of something enormous.
        snr = std::clamp(snr, -10.0, 35.0);
        total += snr;
        ++count;
    }
    return count ? total / double(count) : 0.0;
}

double NoiseReductionDb(const std::vector<float>& clean, const std::vector<float>& noisyIn,
                        const std::vector<float>& out, size_t delay, size_t frame, size_t skip) {
    const std::vector<double> energy = FrameEnergies(clean, frame, skip);
    double before = 0.0;
    double after = 0.0;
    for (size_t f = 0; f < energy.size(); ++f) {
        // Silence means exactly zero energy, so clean must be the signal before any noise or
        // filtering.
        if (energy[f] != 0.0)
            continue;
        const size_t start = skip + f * frame;
        // Only pauses whose neighbours are silent too, so no speech tail is counted.
        if (f == 0 || f + 1 >= energy.size() || energy[f - 1] != 0.0 || energy[f + 1] != 0.0)
            continue;
        if (start + delay + frame > out.size())
            break;
        for (size_t i = 0; i < frame; ++i) {
            before += double(noisyIn[start + i]) * noisyIn[start + i];
            after += double(out[start + delay + i]) * out[start + delay + i];
        }
    }
    // With no qualifying frame both sums fall to the floor and the result is 0 dB.
    return 10.0 * std::log10(std::max(before, 1e-9) / std::max(after, 1e-9));
}

size_t BestDelay(const std::vector<float>& a, const std::vector<float>& b, size_t maxLag) {
    size_t best = 0;
    double bestValue = -1e300;
    for (size_t lag = 0; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (size_t i = 0; i + lag < b.size() && i < a.size(); ++i)
            sum += double(a[i]) * b[i + lag];
        // The sum keeps its sign, so an inverted copy does not match. The strict comparison keeps
        // the smallest lag on a tie, and 0 for silent input.
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

double OutputSnr(const std::vector<float>& clean, const std::vector<float>& out, size_t delay,
                 size_t skip) {
    double cc = 0.0;
    double co = 0.0;
    for (size_t i = skip; i < clean.size() && i + delay < out.size(); ++i) {
        cc += double(clean[i]) * clean[i];
        co += double(clean[i]) * out[i + delay];
    }
    // The least-squares gain of clean within out. A plain level change is therefore no error: out
    // = 0.5 * clean gives g = 0.5 and a zero rest.
    const double g = cc > 0.0 ? co / cc : 0.0;
    double s = 0.0;
    double r = 0.0;
    for (size_t i = skip; i < clean.size() && i + delay < out.size(); ++i) {
        const double target = g * clean[i];
        const double rest = out[i + delay] - target;
        s += target * target;
        r += rest * rest;
    }
    return 10.0 * std::log10(std::max(s, 1e-9) / std::max(r, 1e-9));
}

std::vector<SHORT> Interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<SHORT> frames(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        // Rounding comes before the clamp, so 40000 becomes 32767 instead of wrapping. The right
        // channel must be at least as long as the left.
        frames[2 * i] = SHORT(std::clamp(std::lround(left[i]), -32768L, 32767L));
        frames[2 * i + 1] = SHORT(std::clamp(std::lround(right[i]), -32768L, 32767L));
    }
    return frames;
}

void Deinterleave(const std::vector<SHORT>& frames, std::vector<float>& left,
                  std::vector<float>& right) {
    left.resize(frames.size() / 2);
    right.resize(frames.size() / 2);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = frames[2 * i];
        right[i] = frames[2 * i + 1];
    }
}

}  // namespace voicetest

namespace voicetest {

std::vector<float> Delayed(const std::vector<float>& x, double d) {
    const int half = 32;
    // Using floor keeps frac in [0, 1) for negative delays too: 1.404 splits into 1 and 0.404,
    // -0.982 into -1 and 0.018.
    const int whole = int(std::floor(d));
    const double frac = d - double(whole);
    std::vector<double> h(2 * half);
    for (int k = 0; k < 2 * half; ++k) {
        const double t = double(k - half + 1) - frac;
        const double sinc = std::fabs(t) < 1e-12 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
        // A raised-cosine window fades the sinc to zero 32 samples from its centre, which limits
        // the ripple of cutting it off.
        const double w = 0.5 + 0.5 * std::cos(M_PI * t / double(half));
        h[size_t(k)] = sinc * w;
    }
    std::vector<float> y(x.size(), 0.0f);
    for (size_t n = 0; n < x.size(); ++n) {
        double sum = 0.0;
        for (int k = 0; k < 2 * half; ++k) {
            // The taps reach 31 samples ahead of the delayed position and 32 behind; those outside
            // x count as zero.
            const long idx = long(n) - whole - (k - half + 1);
            if (idx >= 0 && size_t(idx) < x.size())
                sum += h[size_t(k)] * x[size_t(idx)];
        }
        y[n] = float(sum);
    }
    return y;
}

std::vector<float> EchoPath(size_t bulk, size_t length, float gain, uint32_t seed) {
    std::vector<float> h(bulk + length, 0.0f);
    std::vector<float> noise = WhiteNoise(length, 1.0f, seed);
    double energy = 0.0;
    for (size_t i = 0; i < length; ++i) {
        // The amplitude decays with a time constant of length / 5, so the tail ends near e^-5,
        // about -43 dB.
        h[bulk + i] = noise[i] * float(std::exp(-double(i) / (double(length) / 5.0)));
        energy += double(h[bulk + i]) * h[bulk + i];
    }
    for (size_t i = 0; i < length; ++i)
        h[bulk + i] *= gain / float(std::sqrt(energy));
    return h;
}

std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::vector<float> y(x.size(), 0.0f);
    size_t first = 0;
    // Skipping leading zeros saves the bulk delay's share of the work for every sample. The output
    // keeps the length of x, so the echo tail beyond it is cut.
    while (first < h.size() && h[first] == 0.0f)
        ++first;
    for (size_t n = 0; n < x.size(); ++n) {
        double sum = 0.0;
        for (size_t k = first; k < h.size() && k <= n; ++k)
            sum += double(h[k]) * x[n - k];
        y[n] = float(sum);
    }
    return y;
}

double Erle(const std::vector<float>& in, const std::vector<float>& out, size_t from, size_t to) {
    double a = 0.0;
    double b = 0.0;
    for (size_t i = from; i < to && i < in.size() && i < out.size(); ++i) {
        a += double(in[i]) * in[i];
        b += double(out[i]) * out[i];
    }
    // The floors keep silence finite: a fully cancelled output gives a large number, and an empty
    // range gives 0 dB.
    return 10.0 * std::log10(std::max(a, 1e-9) / std::max(b, 1e-9));
}

}  // namespace voicetest
