#include "tools/tolvan-sim/signal_analysis.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
// A Hann window spreads a sine's power over 1.5 bins (its equivalent noise bandwidth).
constexpr double kHannSpread = 1.5;

double ToDb(double power) {
    return power > 0 ? std::max(kFloorDb, 10 * std::log10(power)) : kFloorDb;
}

// A radix-2 transform of one size with its tables; kept per thread, since the picture and the
// tests ask for many spectra of the same size.
class Transform {
public:
    explicit Transform(size_t size) : size_(size), cos_(size / 2), sin_(size / 2), window_(size) {
        for (size_t k = 0; k < size / 2; ++k) {
            cos_[k] = std::cos(2 * kPi * double(k) / double(size));
            sin_[k] = -std::sin(2 * kPi * double(k) / double(size));
        }
        for (size_t n = 0; n < size; ++n) {
            window_[n] = 0.5 - 0.5 * std::cos(2 * kPi * double(n) / double(size));
            windowSum_ += window_[n];
        }
    }

    static const Transform& OfSize(size_t size) {
        thread_local std::vector<std::unique_ptr<Transform>> made;
        for (const auto& t : made)
            if (t->size_ == size)
                return *t;
        made.push_back(std::make_unique<Transform>(size));
        return *made.back();
    }

    size_t Size() const { return size_; }
    double Window(size_t n) const { return window_[n]; }
    double WindowSum() const { return windowSum_; }

    void Run(double* re, double* im) const {
        const size_t n = size_;
        for (size_t i = 1, j = 0; i < n; ++i) {
            size_t bit = n >> 1;
            for (; j & bit; bit >>= 1)
                j ^= bit;
            j |= bit;
            if (i < j) {
                std::swap(re[i], re[j]);
                std::swap(im[i], im[j]);
            }
        }
        for (size_t length = 2; length <= n; length <<= 1) {
            const size_t half = length / 2, stride = n / length;
            for (size_t start = 0; start < n; start += length)
                for (size_t k = 0; k < half; ++k) {
                    const double wr = cos_[k * stride], wi = sin_[k * stride];
                    const size_t a = start + k, b = a + half;
                    const double br = re[b] * wr - im[b] * wi;
                    const double bi = re[b] * wi + im[b] * wr;
                    re[b] = re[a] - br;
                    im[b] = im[a] - bi;
                    re[a] += br;
                    im[a] += bi;
                }
        }
    }

private:
    size_t size_;
    std::vector<double> cos_, sin_, window_;
    double windowSum_ = 0;
};

}  // namespace

size_t Signal::FrameAt(double seconds) const {
    if (seconds <= 0)
        return 0;
    return std::min(Frames(), size_t(std::llround(seconds * rate)));
}

Signal SignalOfPcm(const std::vector<uint8_t>& data, int bytesPerSample, bool floating,
                   int channels, uint32_t rate) {
    Signal signal;
    if (channels <= 0 || bytesPerSample <= 0)
        return signal;
    signal.rate = rate;
    signal.channels = uint16_t(channels);
    signal.samples = SamplesOf(data, bytesPerSample, floating);
    signal.samples.resize(signal.samples.size() - signal.samples.size() % size_t(channels));
    return signal;
}

Signal SignalOf(const Programme& programme) {
    const WAVEFORMATEXTENSIBLE& wave = programme.format.WaveFormatExt;
    return SignalOfPcm(programme.bytes, wave.Format.wBitsPerSample / 8,
                       IsEqualGUID(wave.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
                       wave.Format.nChannels, wave.Format.nSamplesPerSec);
}

double ChannelLevelDb(const Signal& signal, int channel, size_t from, size_t to) {
    to = std::min(to, signal.Frames());
    if (from >= to || signal.channels == 0)
        return kFloorDb;
    double sum = 0;
    size_t count = 0;
    for (size_t n = from; n < to; ++n)
        for (int c = 0; c < signal.channels; ++c) {
            if (channel >= 0 && c != channel)
                continue;
            const double v = signal.samples[n * signal.channels + size_t(c)];
            sum += v * v;
            ++count;
        }
    return count ? ToDb(2 * sum / double(count)) : kFloorDb;
}

double LevelDb(const Signal& signal, size_t from, size_t to) {
    return ChannelLevelDb(signal, -1, from, to);
}

std::vector<double> ChannelPowerSpectrum(const Signal& signal, int channel, size_t from,
                                         size_t size) {
    std::vector<double> power(size / 2 + 1, 0.0);
    if (size < 2 || (size & (size - 1)) != 0 || signal.channels == 0 ||
        channel >= int(signal.channels))
        return power;
    const Transform& transform = Transform::OfSize(size);
    const size_t frames = signal.Frames();
    std::vector<double> re(size), im(size);
    auto windowed = [&](int c, size_t n) {
        const size_t at = from + n;
        return at < frames ? transform.Window(n) * signal.samples[at * signal.channels + size_t(c)]
                           : 0.0;
    };
    std::vector<int> channels;
    for (int c = 0; c < signal.channels; ++c)
        if (channel < 0 || c == channel)
            channels.push_back(c);
    // Two real channels go through one complex transform, one as its real part, the other as
    // its imaginary part: their powers at bin k sum to (|Z[k]|^2 + |Z[N - k]|^2) / 2.
    for (size_t i = 0; i < channels.size(); i += 2) {
        const bool pair = i + 1 < channels.size();
        for (size_t n = 0; n < size; ++n) {
            re[n] = windowed(channels[i], n);
            im[n] = pair ? windowed(channels[i + 1], n) : 0.0;
        }
        transform.Run(re.data(), im.data());
        for (size_t k = 0; k < power.size(); ++k) {
            const size_t mirror = (size - k) % size;
            power[k] += 0.5 * (re[k] * re[k] + im[k] * im[k] + re[mirror] * re[mirror] +
                               im[mirror] * im[mirror]);
        }
    }
    // A sine of amplitude A peaks at |X| = A * windowSum / 2.
    const double sum = transform.WindowSum();
    const double scale = 4 / (sum * sum * double(channels.size()));
    for (double& p : power)
        p *= scale;
    return power;
}

std::vector<double> PowerSpectrum(const Signal& signal, size_t from, size_t size) {
    return ChannelPowerSpectrum(signal, -1, from, size);
}

std::vector<double> AverageSpectrum(const Signal& signal, size_t size, size_t from, size_t to,
                                    int channel) {
    std::vector<double> sum(size / 2 + 1, 0.0);
    to = std::min(to, signal.Frames());
    size_t count = 0;
    // Whole stretches only, so a cut-off sine does not smear; a signal shorter than one stretch
    // is taken as it is.
    for (size_t at = from; at < to && (at + size <= to || count == 0);
         at += std::max<size_t>(1, size / 2)) {
        const std::vector<double> one = ChannelPowerSpectrum(signal, channel, at, size);
        for (size_t k = 0; k < sum.size(); ++k)
            sum[k] += one[k];
        ++count;
    }
    for (double& p : sum)
        p /= double(std::max<size_t>(count, 1));
    return sum;
}

std::vector<double> CrossCorrelation(const std::vector<double>& x, const std::vector<double>& y,
                                     size_t lags) {
    std::vector<double> out(lags, 0.0);
    if (lags == 0 || x.empty() || y.empty())
        return out;
    // The samples of y the lags reach; a transform at least that long does not wrap them.
    const size_t span = x.size() + lags - 1;
    size_t size = 2;
    while (size < span)
        size *= 2;
    const Transform& transform = Transform::OfSize(size);
    // x and y go through one complex transform as its real and imaginary parts.
    std::vector<double> re(size, 0.0), im(size, 0.0);
    std::copy(x.begin(), x.end(), re.begin());
    std::copy(y.begin(), y.begin() + std::ptrdiff_t(std::min(y.size(), span)), im.begin());
    transform.Run(re.data(), im.data());
    // With Z = X + iY, P = Z[k] + conj Z[N - k] is 2X[k] and Q = Z[k] - conj Z[N - k] is 2iY[k],
    // so the correlation's spectrum conj(X[k]) Y[k] is -i conj(P) Q / 4.
    std::vector<double> cre(size), cim(size);
    for (size_t k = 0; k < size; ++k) {
        const size_t mirror = (size - k) % size;
        const double pr = re[k] + re[mirror], pi = im[k] - im[mirror];
        const double qr = re[k] - re[mirror], qi = im[k] + im[mirror];
        cre[k] = (pr * qi - pi * qr) / 4;
        // Conjugated for the inverse, which is the forward transform of the conjugate.
        cim[k] = (pr * qr + pi * qi) / 4;
    }
    transform.Run(cre.data(), cim.data());
    for (size_t k = 0; k < lags; ++k)
        out[k] = cre[k] / double(size);
    return out;
}

double BandLevelDb(const std::vector<double>& spectrum, uint32_t rate, size_t size, double lowHz,
                   double highHz) {
    if (size == 0 || rate == 0)
        return kFloorDb;
    double sum = 0;
    for (size_t k = 0; k < spectrum.size(); ++k) {
        const double hz = double(k) * rate / double(size);
        if (hz >= lowHz && hz <= highHz)
            sum += spectrum[k];
    }
    return ToDb(sum / kHannSpread);
}

}  // namespace sim
