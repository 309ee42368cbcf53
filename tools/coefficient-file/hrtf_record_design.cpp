// Design of the HRTF convolver's records.
//
// The convolver filters each of its five sources with 1024 taps per ear (two 512-tap partitions:
// this block and the last) and feeds a weighted mono sum of the sources, from 1024 samples on,
// through up to twelve further 512-tap partitions per ear: the late tail. A record's coded
// values are those taps themselves (the convolver's transform of a partition is its spectrum on
// the lapped transform's frequency grid), so the design works in taps:
//
// - Direct filters: the measured response of each source's direction (fronts at 30 degrees,
//   surrounds at 110, centre ahead, at ear height), brought from the set's rate to the record's
//   by band-limited interpolation (Kaiser-windowed sinc, beta 8, 32 zero crossings each side,
//   cut-off at 0.95 of the lower Nyquist frequency, gain kept across rates). A reverberant room
//   adds its six first-order wall reflections (image sources of a rectangular room, each with
//   the measured response nearest to its direction, delayed by its extra path at 343 m/s,
//   attenuated by its distance and by the walls' reflection factor sqrt(1 - alpha), alpha being
//   the mean absorption that gives the room its RT60 at 500 Hz by Sabine's formula). Reflections
//   that arrive after the 1024-tap window belong to the tail. The last 64 taps fade out.
// - Late tail: per ear an independent Gaussian noise, shaped per partition in frequency so that
//   each frequency decays with the room's RT60 there, band-limited to the set's own band, faded
//   in over its first 128 taps and scaled so that the direct sound's energy exceeds the tail's by
//   the room's direct-to-late ratio. Where a frequency has decayed by 30 dB the partitions that
//   follow leave it out (the record's late bin counts), so high frequencies use fewer partitions.
// - Every source sends to the tail with gain 1. One factor scales everything: the measured
//   response ahead, left ear, has unit energy at the set's rate.
// - Gain-matrix records carry the stereo fold-downs of the output chain: the plain one (centre
//   at -3 dB to both sides, each surround to its side) and the wide one (each surround 0.87096 to
//   its side and 0.48978 to the other).
//
// The noise comes from a fixed generator seeded per room, rate and ear, so the same set always
// gives the same records.
#include "tools/coefficient-file/hrtf_record_design.h"

#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "platform/dsp/kaiser.h"

namespace coefficient_file {

namespace {

constexpr size_t kPartition = 512;
constexpr size_t kDirectTaps = 2 * kPartition;
constexpr size_t kLatePartitions = 12;
constexpr size_t kLateTaps = kLatePartitions * kPartition;
constexpr size_t kFadeOut = 64;
constexpr size_t kFadeIn = 128;
constexpr double kSpeedOfSound = 343.0;
constexpr double kEarHeight = 1.2;
constexpr double kKaiserBeta = 8.0;
constexpr double kZeroCrossings = 32.0;
constexpr double kCutoff = 0.95;
constexpr double kLateCutDb = 30.0;
constexpr double k60Db = 6.907755278982137;  // ln(1000): 60 dB in nepers of amplitude
constexpr unsigned kMantissaBits = 16;
constexpr uint8_t kRecordKind = 2;
constexpr size_t kRecordHeader = 71;

constexpr double kPlainCentre = 0.70795;
constexpr double kWideNear = 0.87096;
constexpr double kWideFar = 0.48978;

const RoomDesign kRooms[] = {
    {1, "small room", 4.0, 3.5, 2.6, 1.5, 0.35, 0.20, 6.0, true},
    {2, "living room", 6.0, 4.5, 2.8, 2.0, 0.50, 0.30, 3.0, true},
    {3, "hall", 14.0, 10.0, 5.0, 3.0, 0.90, 0.50, 0.0, true},
    {5, "anechoic", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, false},
};

struct RateCode {
    uint8_t code;
    uint32_t rate;
};
constexpr RateCode kRateCodes[] = {{0, 48000}, {1, 44100},   {2, 32000},
                                   {3, 22050}, {16, 192000}, {17, 96000}};

uint8_t CodeOfRate(uint32_t rate) {
    for (const RateCode& r : kRateCodes) {
        if (r.rate == rate)
            return r.code;
    }
    return 0xFF;
}

using Complex = std::complex<double>;

// In-place radix-2 transform; inverse without the 1/n scaling.
void Fft(std::vector<Complex>& x, bool inverse) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (size_t length = 2; length <= n; length <<= 1) {
        const double angle =
            (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(length);
        for (size_t start = 0; start < n; start += length) {
            for (size_t k = 0; k < length / 2; ++k) {
                const Complex w = std::polar(1.0, angle * static_cast<double>(k));
                const Complex a = x[start + k], b = x[start + k + length / 2] * w;
                x[start + k] = a + b;
                x[start + k + length / 2] = a - b;
            }
        }
    }
}

// The Kaiser window over its half-width, tabulated once: the design evaluates it millions of
// times, and the table's error (under 1e-7) is far below the coded values' resolution.
class KaiserTable {
public:
    KaiserTable() : m_values(kSteps + 2) {
        for (size_t i = 0; i <= kSteps + 1; ++i)
            m_values[i] =
                plat::dsp::KaiserWindow(static_cast<double>(i) / kSteps, 1.0, kKaiserBeta);
    }
    // At u within a window of half-width halfWidth.
    double At(double u, double halfWidth) const {
        const double r = std::fabs(u) / halfWidth * kSteps;
        if (r >= kSteps)
            return 0.0;
        const auto i = static_cast<size_t>(r);
        const double f = r - static_cast<double>(i);
        return m_values[i] + f * (m_values[i + 1] - m_values[i]);
    }

private:
    static constexpr size_t kSteps = 1 << 14;
    std::vector<double> m_values;
};

// Adds x (at inRate) into y (at outRate), starting delay output samples late, times gain; the
// taps keep the response's gain, not its sum of squares, across rates.
void AddResampled(std::vector<double>& y, const std::vector<double>& x, double inRate,
                  double outRate, double delay, double gain) {
    static const KaiserTable window;
    const double ratio = inRate / outRate;
    const double cutoff = kCutoff * std::min(1.0, outRate / inRate);
    const double halfWidth = kZeroCrossings / cutoff;
    const auto last = static_cast<double>(x.size()) - 1.0;
    for (size_t m = 0; m < y.size(); ++m) {
        const double t = (static_cast<double>(m) - delay) * ratio;
        if (t + halfWidth < 0.0)
            continue;
        if (t - halfWidth > last)
            break;
        const double first = std::max(0.0, std::ceil(t - halfWidth));
        const double end = std::min(last, std::floor(t + halfWidth));
        double sum = 0.0;
        for (double k = first; k <= end; k += 1.0) {
            const double u = t - k;
            sum += x[static_cast<size_t>(k)] * cutoff * plat::dsp::Sinc(cutoff * u) *
                   window.At(u, halfWidth);
        }
        y[m] += gain * ratio * sum;
    }
}

double Energy(const std::vector<double>& x) {
    double e = 0.0;
    for (double v : x)
        e += v * v;
    return e;
}

double Rt60(const RoomDesign& room, double frequency) {
    if (frequency <= 500.0)
        return room.rt60Low;
    const double slope = std::log(room.rt60High / room.rt60Low) / std::log(8000.0 / 500.0);
    return std::max(0.05, room.rt60Low * std::exp(slope * std::log(frequency / 500.0)));
}

// The band the measured set covers, at the record's rate.
double TopFrequency(double setRate, double rate) {
    return kCutoff * std::min(setRate, rate) / 2.0;
}

// Bins (from each end) that late partition p keeps at this rate: the frequencies that have not
// yet decayed by kLateCutDb when the partition starts.
uint32_t LateBins(const RoomDesign& room, double setRate, double rate, size_t p) {
    const double start = static_cast<double>(kDirectTaps + p * kPartition) / rate;
    const double top = TopFrequency(setRate, rate);
    uint32_t bins = 0;
    for (size_t k = 0; k < kPartition / 2; ++k) {
        const double f = static_cast<double>(k) * rate / static_cast<double>(kPartition);
        const double decayDb = 60.0 * start / Rt60(room, f);
        if (f > top || decayDb > kLateCutDb)
            break;
        bins = static_cast<uint32_t>(k + 1);
    }
    return bins;
}

// The gain that gives the measured response ahead, left ear, unit energy.
double ReferenceScale(const HrirSet& set) {
    const HrirMeasurement* ahead = set.Nearest(0.0, 0.0);
    const double e = ahead != nullptr ? Energy(ahead->left) : 0.0;
    return e > 0.0 ? 1.0 / std::sqrt(e) : 1.0;
}

void DesignDirect(const HrirSet& set, const RoomDesign& room, double rate, double scale,
                  double azimuth, std::vector<double> (&ears)[2]) {
    for (auto& ear : ears)
        ear.assign(kDirectTaps, 0.0);
    const auto add = [&](double az, double el, double delay, double gain) {
        const HrirMeasurement* m = set.Nearest(az, el);
        AddResampled(ears[0], m->left, set.rate, rate, delay, gain * scale);
        AddResampled(ears[1], m->right, set.rate, rate, delay, gain * scale);
    };
    add(azimuth, 0.0, 0.0, 1.0);
    if (room.reverberant) {
        const double volume = room.length * room.width * room.height;
        const double surface =
            2.0 * (room.length * room.width + room.length * room.height + room.width * room.height);
        const double alpha = std::min(0.95, 0.161 * volume / (room.rt60Low * surface));
        const double reflection = std::sqrt(1.0 - alpha);
        // x ahead, y to the left, z up; the listener at the centre of the floor plan.
        const double listener[3] = {room.length / 2, room.width / 2, kEarHeight};
        const double a = azimuth * std::numbers::pi / 180.0;
        const double source[3] = {listener[0] + room.speakerDistance * std::cos(a),
                                  listener[1] + room.speakerDistance * std::sin(a), kEarHeight};
        const double sizes[3] = {room.length, room.width, room.height};
        for (int axis = 0; axis < 3; ++axis) {
            for (int wall = 0; wall < 2; ++wall) {
                double image[3] = {source[0], source[1], source[2]};
                image[axis] = wall == 0 ? -source[axis] : 2.0 * sizes[axis] - source[axis];
                const double v[3] = {image[0] - listener[0], image[1] - listener[1],
                                     image[2] - listener[2]};
                const double distance = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                const double delay = (distance - room.speakerDistance) / kSpeedOfSound * rate;
                if (delay >= static_cast<double>(kDirectTaps - kFadeOut))
                    continue;
                const double az = std::atan2(v[1], v[0]) * 180.0 / std::numbers::pi;
                const double el =
                    std::atan2(v[2], std::hypot(v[0], v[1])) * 180.0 / std::numbers::pi;
                add(az, el, delay, reflection * room.speakerDistance / distance);
            }
        }
    }
    for (auto& ear : ears) {
        for (size_t i = 0; i < kFadeOut; ++i) {
            ear[kDirectTaps - kFadeOut + i] *=
                0.5 * (1.0 + std::cos(std::numbers::pi * static_cast<double>(i + 1) / kFadeOut));
        }
    }
}

void DesignLate(const HrirSet& set, const RoomDesign& room, double rate, double directEnergy,
                uint32_t seed, std::vector<double>& tail) {
    std::mt19937_64 random(seed);
    const auto uniform = [&] {
        return (static_cast<double>(random() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    };
    const double top = TopFrequency(set.rate, rate);
    tail.assign(kLateTaps, 0.0);
    std::vector<Complex> x(kPartition);
    for (size_t p = 0; p < kLatePartitions; ++p) {
        for (size_t i = 0; i < kPartition; i += 2) {
            // Box-Muller: two Gaussian values from two uniform ones.
            const double r = std::sqrt(-2.0 * std::log(uniform()));
            const double phi = 2.0 * std::numbers::pi * uniform();
            x[i] = r * std::cos(phi);
            x[i + 1] = r * std::sin(phi);
        }
        Fft(x, false);
        const uint32_t bins = LateBins(room, set.rate, rate, p);
        const double middle =
            static_cast<double>(kDirectTaps + p * kPartition + kPartition / 2) / rate;
        for (size_t k = 0; k < kPartition; ++k) {
            const size_t bin = std::min(k, kPartition - k);
            const double f = static_cast<double>(bin) * rate / static_cast<double>(kPartition);
            const double gain =
                bin >= bins || f > top ? 0.0 : std::exp(-k60Db * middle / Rt60(room, f));
            x[k] *= gain;
        }
        Fft(x, true);
        for (size_t i = 0; i < kPartition; ++i)
            tail[p * kPartition + i] = x[i].real() / static_cast<double>(kPartition);
    }
    for (size_t i = 0; i < kFadeIn; ++i)
        tail[i] *= 0.5 * (1.0 - std::cos(std::numbers::pi * static_cast<double>(i) / kFadeIn));
    // The tail's level over its band is the direct sound's average level, less the ratio.
    const double target =
        directEnergy * std::pow(10.0, -room.directToLateDb / 10.0) * (2.0 * top / rate);
    const double energy = Energy(tail);
    const double scale = energy > 0.0 ? std::sqrt(target / energy) : 0.0;
    for (double& v : tail)
        v *= scale;
}

// Coded values: groups of 16 with a 5-bit exponent field e, then 16 fields of min(e, w) bits
// (two's complement, scaled up by e - w when e exceeds w), least significant bit first.
class BitWriter {
public:
    explicit BitWriter(std::string& bytes) : m_bytes(bytes), m_bit(bytes.size() * 8) {}
    void Put(uint32_t value, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i, ++m_bit) {
            if (m_bit / 8 >= m_bytes.size())
                m_bytes.push_back('\0');
            if (((value >> i) & 1u) != 0)
                m_bytes[m_bit / 8] = static_cast<char>(m_bytes[m_bit / 8] | (1 << (m_bit % 8)));
        }
    }

private:
    std::string& m_bytes;
    size_t m_bit;
};

void EncodePartition(BitWriter& writer, const double* taps, int shift) {
    for (size_t g = 0; g < kPartition; g += 16) {
        int64_t v[16];
        for (size_t i = 0; i < 16; ++i)
            v[i] = std::llround(std::ldexp(taps[g + i], shift));
        int64_t q[16] = {};
        unsigned e = 0;
        for (;; ++e) {
            const unsigned b = std::min(e, kMantissaBits);
            const int down = e > kMantissaBits ? static_cast<int>(e - kMantissaBits) : 0;
            const int64_t high = b == 0 ? 0 : (int64_t{1} << (b - 1)) - 1;
            const int64_t low = b == 0 ? 0 : -(int64_t{1} << (b - 1));
            bool fits = true;
            for (size_t i = 0; i < 16 && fits; ++i) {
                q[i] =
                    down == 0 ? v[i] : std::llround(std::ldexp(static_cast<double>(v[i]), -down));
                fits = q[i] >= low && q[i] <= high;
            }
            if (fits || e == 31)
                break;
        }
        const unsigned b = std::min(e, kMantissaBits);
        writer.Put(e, 5);
        for (size_t i = 0; i < 16; ++i) {
            if (b == 0)
                continue;
            const int64_t limit = (int64_t{1} << (b - 1)) - 1;
            const int64_t value = std::clamp(q[i], -limit - 1, limit);
            writer.Put(static_cast<uint32_t>(value) & ((1u << b) - 1u), b);
        }
    }
}

void Put16(std::string& r, size_t at, int value) {
    r[at] = static_cast<char>(value & 0xFF);
    r[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

int Q14(double gain) {
    return static_cast<int>(std::lround(std::clamp(gain, -2.0, 32767.0 / 16384.0) * 16384.0));
}

// A record laid out from offset 0 (the length field left zero), before the writer's framing.
std::string NewRecord(uint8_t room, uint32_t rate) {
    std::string r(kRecordHeader, '\0');
    r[0] = static_cast<char>(kRecordKind);
    r[9] = static_cast<char>(room);
    r[10] = static_cast<char>(CodeOfRate(rate));
    return r;
}

// The writer takes byte 0 and then the record from byte 5 on: it puts in the length itself.
std::string WriterInput(const std::string& record) {
    return record.substr(0, 1) + record.substr(5);
}

std::string MatrixRecord(uint8_t room, uint32_t rate, bool wide) {
    std::string r = NewRecord(room, rate);
    const double sides[5][2] = {
        {1.0, 0.0},
        {kPlainCentre, kPlainCentre},
        {0.0, 1.0},
        {wide ? kWideNear : 1.0, wide ? kWideFar : 0.0},
        {wide ? kWideFar : 0.0, wide ? kWideNear : 1.0},
    };
    for (size_t s = 0; s < 5; ++s) {
        Put16(r, 48 + 4 * s, Q14(sides[s][0]));
        Put16(r, 50 + 4 * s, Q14(sides[s][1]));
    }
    return r;
}

std::string FilterRecord(const RoomDesign& room, uint32_t rate, const RecordTaps& taps,
                         double setRate) {
    std::string r = NewRecord(room.room, rate);
    const uint8_t flags = static_cast<uint8_t>((room.reverberant ? 1 : 0) | 0x1E);
    r[11] = static_cast<char>(flags);
    r[12] = static_cast<char>(kMantissaBits);
    double largest = 0.0;
    for (const auto& source : taps.direct) {
        for (const auto& ear : source) {
            for (double v : ear)
                largest = std::max(largest, std::fabs(v));
        }
    }
    for (const auto& ear : taps.late) {
        for (double v : ear)
            largest = std::max(largest, std::fabs(v));
    }
    // Values up to 2^30 fit the widest group; the exponent byte says how far they were scaled.
    const int shift =
        largest > 0.0
            ? std::clamp(static_cast<int>(std::floor(std::log2(1073741823.0 / largest))), 0, 254)
            : 0;
    r[13] = static_cast<char>(shift + 1);
    for (size_t s = 0; s < 5; ++s)
        Put16(r, 14 + 2 * s, Q14(taps.sendGains[s]));
    for (size_t p = 0; p < kLatePartitions; ++p) {
        const uint32_t bins = room.reverberant ? LateBins(room, setRate, rate, p) : 0;
        Put16(r, 24 + 2 * p, static_cast<int>(bins));
    }
    BitWriter writer(r);
    if (room.reverberant) {
        for (const auto& ear : taps.late) {
            for (size_t p = 0; p < kLatePartitions; ++p)
                EncodePartition(writer, ear.data() + p * kPartition, shift);
        }
    }
    for (const auto& source : taps.direct) {
        for (const auto& ear : source) {
            EncodePartition(writer, ear.data(), shift);
            EncodePartition(writer, ear.data() + kPartition, shift);
        }
    }
    return r;
}

}  // namespace

const HrirMeasurement* HrirSet::Nearest(double azimuth, double elevation) const {
    const auto unit = [](double az, double el, double(&v)[3]) {
        const double a = az * std::numbers::pi / 180.0, e = el * std::numbers::pi / 180.0;
        v[0] = std::cos(e) * std::cos(a);
        v[1] = std::cos(e) * std::sin(a);
        v[2] = std::sin(e);
    };
    double want[3];
    unit(azimuth, elevation, want);
    const HrirMeasurement* best = nullptr;
    double bestDot = -2.0;
    for (const HrirMeasurement& m : measurements) {
        double v[3];
        unit(m.azimuth, m.elevation, v);
        const double dot = v[0] * want[0] + v[1] * want[1] + v[2] * want[2];
        if (dot > bestDot + 1e-12) {
            bestDot = dot;
            best = &m;
        }
    }
    return best;
}

bool LoadHrirSet(const std::string& path, HrirSet* set, std::string* error) {
    int status = 0;
    MYSOFA_HRTF* hrtf = mysofa_load(path.c_str(), &status);
    if (hrtf == nullptr || status != MYSOFA_OK) {
        *error = "cannot read " + path + " (libmysofa error " + std::to_string(status) + ")";
        if (hrtf != nullptr)
            mysofa_free(hrtf);
        return false;
    }
    mysofa_tospherical(hrtf);
    const bool shaped = hrtf->R == 2 && hrtf->C == 3 && hrtf->N > 0 && hrtf->M > 0 &&
                        hrtf->SourcePosition.elements == hrtf->M * 3 &&
                        hrtf->DataIR.elements == hrtf->M * 2 * hrtf->N &&
                        hrtf->DataSamplingRate.elements >= 1 &&
                        hrtf->DataSamplingRate.values[0] > 0.0f;
    if (!shaped) {
        *error = path + " is not a two-ear set of impulse responses";
        mysofa_free(hrtf);
        return false;
    }
    set->rate = hrtf->DataSamplingRate.values[0];
    set->measurements.clear();
    const size_t n = hrtf->N;
    for (unsigned m = 0; m < hrtf->M; ++m) {
        const float* position = hrtf->SourcePosition.values + 3 * m;
        const float* ir = hrtf->DataIR.values + static_cast<size_t>(m) * 2 * n;
        set->measurements.push_back({position[0], position[1], std::vector<double>(ir, ir + n),
                                     std::vector<double>(ir + n, ir + 2 * n)});
    }
    mysofa_free(hrtf);
    return true;
}

const std::vector<RecordPlan>& HrtfRecordPlan() {
    // Room 1 at 48 kHz comes first: it is the convolver's default. The engine runs at 48 or
    // 44.1 kHz; the 96 kHz record serves an engine that runs at that rate.
    static const std::vector<RecordPlan> plan = {
        {RecordPlan::kFilters, 1, 48000},     {RecordPlan::kFilters, 1, 44100},
        {RecordPlan::kFilters, 2, 48000},     {RecordPlan::kFilters, 2, 44100},
        {RecordPlan::kFilters, 3, 48000},     {RecordPlan::kFilters, 3, 44100},
        {RecordPlan::kFilters, 5, 48000},     {RecordPlan::kFilters, 5, 44100},
        {RecordPlan::kPlainMatrix, 4, 48000}, {RecordPlan::kPlainMatrix, 4, 44100},
        {RecordPlan::kWideMatrix, 0, 48000},  {RecordPlan::kWideMatrix, 0, 44100},
        {RecordPlan::kFilters, 1, 96000},
    };
    return plan;
}

const RoomDesign* FindRoom(uint8_t room) {
    for (const RoomDesign& r : kRooms) {
        if (r.room == room)
            return &r;
    }
    return nullptr;
}

uint32_t RateOfCode(uint8_t code) {
    for (const RateCode& r : kRateCodes) {
        if (r.code == code)
            return r.rate;
    }
    return 0;
}

bool DesignRecordTaps(const HrirSet& set, const RoomDesign& room, uint32_t rate, RecordTaps* taps,
                      std::string* error) {
    if (set.measurements.empty() || set.rate <= 0.0) {
        *error = "the measured set is empty";
        return false;
    }
    if (CodeOfRate(rate) == 0xFF) {
        *error = "no rate code for " + std::to_string(rate) + " Hz";
        return false;
    }
    const double scale = ReferenceScale(set);
    for (size_t s = 0; s < 5; ++s) {
        DesignDirect(set, room, rate, scale, kSourceAzimuths[s], taps->direct[s]);
        taps->sendGains[s] = room.reverberant ? 1.0 : 0.0;
    }
    const HrirMeasurement* ahead = set.Nearest(0.0, 0.0);
    const double directEnergy = scale * scale * (Energy(ahead->left) + Energy(ahead->right)) / 2.0;
    for (uint32_t ear = 0; ear < 2; ++ear) {
        if (room.reverberant)
            DesignLate(set, room, rate, directEnergy, room.room * 1000003u + rate * 2u + ear,
                       taps->late[ear]);
        else
            taps->late[ear].assign(kLateTaps, 0.0);
    }
    return true;
}

bool DesignHrtfRecords(const HrirSet& set, std::vector<std::string>* records, std::string* error) {
    records->clear();
    for (const RecordPlan& plan : HrtfRecordPlan()) {
        if (plan.kind != RecordPlan::kFilters) {
            records->push_back(WriterInput(
                MatrixRecord(plan.room, plan.rate, plan.kind == RecordPlan::kWideMatrix)));
            continue;
        }
        const RoomDesign* room = FindRoom(plan.room);
        RecordTaps taps;
        if (room == nullptr || !DesignRecordTaps(set, *room, plan.rate, &taps, error))
            return false;
        records->push_back(WriterInput(FilterRecord(*room, plan.rate, taps, set.rate)));
    }
    return true;
}

}  // namespace coefficient_file
