// Designs the programs of the V2 headphone virtualiser, one per rate code, from the MIT KEMAR
// head-related impulse responses (normal pinna, the set libmysofa installs), and prints them as
// the source file driver/effects/spatial/vantor_headphone_v2_programs.cpp:
//
//   vantor_programs_design /usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa
//     > driver/effects/spatial/vantor_headphone_v2_programs.cpp
//
// What the program structure allows. The memory is addressed by offsets behind a write position
// that advances one slot a frame: a value written at offset a is read by a tap at offset b > a
// exactly b - a frames later, until a write at an offset between them takes its place. The
// inputs reach the ears on two kinds of path only:
//   - direct terms, each to one ear through a three-tap filter of the output sum (front left
//     through W1, surround or back left through W3, side left through G', centre C' to both;
//     the right side mirrored);
//   - the section inputs X1 = right front and right surround/back, X2 = the same on the left,
//     X3 = side left, X4 = side right, which the feedback rows write into the memory. A row
//     written into a sparse section's span is read by that section's taps (every other slot),
//     so the section is an FIR filter of the row, and the two mixes S1, S2 carry it to the left
//     and the right ear.
// So a source's far ear is reached only through a row and a sparse section, and the front and
// the surround of one side share X2: their far-ear paths are one filter, and their interaural
// time differences can differ only by the two samples of their direct terms. The surrounds of a
// five-channel feed (the backs of a seven-channel one) therefore sit at 150 degrees, where the
// measured time difference is the fronts' at 30 degrees; the sides of a seven-channel feed
// (where an eight-channel mixer puts the surrounds of a 5.1 stream) sit at 100 degrees, the
// centre ahead.
//
// The rows, in offsets from the write position:
//   - row 2 writes X2 - X1 (plus what the early groups add) into sparse section 2, filter c;
//   - row 3 writes X2 + X1 into section 3, filter p;
//   - row 4 writes X3 - X4 into section 4, filter s;
//   - S1 = c + p + s and S2 = -c + p - s, so a left front reaches the left ear as its direct term
//     dA + p + c and the right ear as p - c, a left side as dG + s and -s, and every right source
//     the mirror image; the centre reaches both ears alike through C';
//   - row 1 is the room: written after the output sums, it comes back round the memory to the
//     four early groups, 53 to 75 ms later, whose outputs join X1 to X4 (so the room is heard
//     through the same head-related paths) and the direct terms of the four outer channels, with
//     a loop gain that dies away by 60 dB in about 0.4 s.
// Filter design: for each pair of sources sharing filters (front and surround; the side alone)
// the taps of the sparse filters and the direct terms' second and third taps minimise, over a
// logarithmic frequency grid below a quarter of the rate, the weighted error of the cross
// relation left x HR - right x HL, HL and HR the measured responses of the source's direction;
// the weights are renewed from the previous solution so that the error is relative to the
// signal at the far ear (iteratively reweighted least squares). That gives each direction its
// measured interaural level and time differences; the measured spectrum common to both ears is
// left out (a headphone virtualiser has no use for the dummy head's ear-canal colouring).
// Deterministic: the same set gives the same file.
#include <mysofa.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace {

using Complex = std::complex<double>;

// A source direction's measured responses.
struct Hrir {
    std::vector<double> left, right;
    double rate = 0.0;
    double ildDb[4] = {};  // octave-band level differences at kBands
    double itdMs = 0.0;
};

constexpr double kBands[] = {500.0, 1000.0, 2000.0, 4000.0};
double BandDb(const std::vector<double>& h, double rate, double fc);
double ItdMs(std::vector<double> left, std::vector<double> right, double rate);

bool Load(MYSOFA_HRTF* set, double azimuth, Hrir* out) {
    const size_t n = set->N;
    for (unsigned m = 0; m < set->M; ++m) {
        const float* p = set->SourcePosition.values + 3 * m;
        if (std::fabs(p[0] - azimuth) < 0.01 && std::fabs(p[1]) < 0.01) {
            const float* ir = set->DataIR.values + static_cast<size_t>(m) * 2 * n;
            out->left.assign(ir, ir + n);
            out->right.assign(ir + n, ir + 2 * n);
            out->rate = set->DataSamplingRate.values[0];
            for (size_t b = 0; b < std::size(kBands); ++b) {
                out->ildDb[b] = BandDb(out->left, out->rate, kBands[b]) -
                                BandDb(out->right, out->rate, kBands[b]);
            }
            out->itdMs = ItdMs(out->left, out->right, out->rate);
            return true;
        }
    }
    return false;
}

Complex Response(const std::vector<double>& h, double f, double rate) {
    Complex sum = 0.0;
    for (size_t n = 0; n < h.size(); ++n)
        sum += h[n] * std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(n) / rate);
    return sum;
}

Complex Delay(double f, double samples, double rate) {
    return std::polar(1.0, -2.0 * std::numbers::pi * f * samples / rate);
}

// Solves the symmetric system a x = b by Gaussian elimination with partial pivoting.
std::vector<double> Solve(std::vector<std::vector<double>> a, std::vector<double> b) {
    const size_t n = b.size();
    for (size_t i = 0; i < n; ++i) {
        size_t pivot = i;
        for (size_t r = i + 1; r < n; ++r) {
            if (std::fabs(a[r][i]) > std::fabs(a[pivot][i]))
                pivot = r;
        }
        std::swap(a[i], a[pivot]);
        std::swap(b[i], b[pivot]);
        for (size_t r = i + 1; r < n; ++r) {
            const double f = a[r][i] / a[i][i];
            for (size_t c = i; c < n; ++c)
                a[r][c] -= f * a[i][c];
            b[r] -= f * b[i];
        }
    }
    std::vector<double> x(n);
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t c = i + 1; c < n; ++c)
            s -= a[i][c] * x[c];
        x[i] = s / a[i][i];
    }
    return x;
}

// One sparse filter: taps at delays first, first + 2, ... (every other slot).
struct Sparse {
    int first = 1;
    int taps = 0;
    std::vector<double> h;
    std::vector<bool> off;  // taps held at 0 (the program runner skips them)
};

// A source rendered by a direct term and the shared sparse filters: left = direct + sum of
// leftSign[f] x filter f, right = sum of rightSign[f] x filter f.
struct Source {
    const Hrir* hrir;
    std::vector<double> leftSign, rightSign;
    // Direct term: tap 0 fixed at fixedTap0 when fixed, else free; taps 1 and 2 free.
    bool fixed;
    double direct[3];
};

// Taps of a direct term that the fit sets (the output sums give it three).
constexpr int kDirectTaps = 1;
constexpr double kRidge = 1e-4;

// Fits the shared filters and the sources' direct terms (see the file comment).
void Fit(std::vector<Sparse>& filters, std::vector<Source>& sources, double rate) {
    // Unknowns: every filter's taps, then per source its free direct taps.
    std::vector<size_t> filterStart, directStart;
    size_t count = 0;
    for (const Sparse& f : filters) {
        filterStart.push_back(count);
        count += static_cast<size_t>(f.taps);
    }
    for (const Source& s : sources) {
        directStart.push_back(count);
        count += s.fixed ? kDirectTaps - 1 : kDirectTaps;
    }
    const double top = std::min(0.98 * rate / 4.0, 20000.0);
    constexpr int kPoints = 160;
    constexpr double kBottom = 100.0;
    std::vector<double> frequency(kPoints);
    for (int i = 0; i < kPoints; ++i)
        frequency[i] = kBottom * std::pow(top / kBottom, i / (kPoints - 1.0));
    std::vector<std::vector<Complex>> hl(sources.size()), hr(sources.size());
    for (size_t s = 0; s < sources.size(); ++s) {
        for (double f : frequency) {
            hl[s].push_back(Response(sources[s].hrir->left, f, sources[s].hrir->rate));
            hr[s].push_back(Response(sources[s].hrir->right, f, sources[s].hrir->rate));
        }
    }
    // The first weights make the error relative to the measured far ear.
    std::vector<std::vector<double>> weight(sources.size(), std::vector<double>(kPoints));
    for (size_t s = 0; s < sources.size(); ++s) {
        for (int i = 0; i < kPoints; ++i)
            weight[s][i] = 1.0 / (std::norm(hl[s][i] * hr[s][i]) + 1e-12);
    }
    // The equations' terms do not change between rounds, only their weights: residual =
    // left hr - right hl = sum x_k phi_k - target, and the far ear = sum x_k far_k.
    std::vector<std::vector<std::vector<Complex>>> phi(sources.size()), far(sources.size());
    std::vector<std::vector<Complex>> target(sources.size());
    for (size_t s = 0; s < sources.size(); ++s) {
        const Source& src = sources[s];
        for (int i = 0; i < kPoints; ++i) {
            const double f = frequency[i];
            std::vector<Complex> terms(count, 0.0), farTerms(count, 0.0);
            for (size_t k = 0; k < filters.size(); ++k) {
                const Complex gain = src.leftSign[k] * hr[s][i] - src.rightSign[k] * hl[s][i];
                for (int j = 0; j < filters[k].taps; ++j) {
                    if (!filters[k].off.empty() && filters[k].off[j])
                        continue;
                    const Complex delay = Delay(f, filters[k].first + 2 * j, rate);
                    terms[filterStart[k] + j] = gain * delay;
                    farTerms[filterStart[k] + j] = src.rightSign[k] * delay;
                }
            }
            const int from = src.fixed ? 1 : 0;
            for (int j = from; j < kDirectTaps; ++j)
                terms[directStart[s] + j - from] = hr[s][i] * Delay(f, j, rate);
            phi[s].push_back(std::move(terms));
            far[s].push_back(std::move(farTerms));
            target[s].push_back(src.fixed ? -src.direct[0] * hr[s][i] : 0.0);
        }
    }
    std::vector<double> x(count, 0.0);
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::vector<double>> a(count, std::vector<double>(count, 0.0));
        std::vector<double> b(count, 0.0);
        for (size_t s = 0; s < sources.size(); ++s) {
            for (int i = 0; i < kPoints; ++i) {
                const double f = frequency[i];
                // Inside the band of the interaural cues the fit is held tightly; outside it
                // only loosely, so that the filters stay tame.
                const double band = f >= 300.0 && f <= 6500.0 ? 1.0 : 0.2;
                const double w = weight[s][i] * band;
                const std::vector<Complex>& terms = phi[s][i];
                for (size_t r = 0; r < count; ++r) {
                    if (terms[r] == 0.0)
                        continue;
                    for (size_t c = 0; c < count; ++c)
                        a[r][c] += w * std::real(std::conj(terms[r]) * terms[c]);
                    b[r] += w * std::real(std::conj(terms[r]) * target[s][i]);
                }
            }
        }
        // A light ridge keeps taps that the grid cannot see from growing.
        double trace = 0.0;
        for (size_t r = 0; r < count; ++r)
            trace += a[r][r];
        for (size_t r = 0; r < count; ++r)
            a[r][r] += kRidge * trace / static_cast<double>(count);
        x = Solve(a, b);
        for (size_t k = 0; k < filters.size(); ++k)
            filters[k].h.assign(x.begin() + filterStart[k],
                                x.begin() + filterStart[k] + filters[k].taps);
        for (size_t s = 0; s < sources.size(); ++s) {
            Source& src = sources[s];
            const int from = src.fixed ? 1 : 0;
            for (int j = from; j < kDirectTaps; ++j)
                src.direct[j] = x[directStart[s] + j - from];
            // New weights: the error relative to the rendered far ear times the measured near
            // one, which is what an error of the level ratio amounts to.
            for (int i = 0; i < kPoints; ++i) {
                Complex right = 0.0;
                for (size_t c = 0; c < count; ++c)
                    right += x[c] * far[s][i][c];
                weight[s][i] = 1.0 / (std::norm(right * hl[s][i]) + 1e-12);
            }
        }
    }
}

// The impulse responses a source gets at the two ears.
void Render(const std::vector<Sparse>& filters, const Source& src, std::vector<double>* left,
            std::vector<double>* right) {
    size_t length = 3;
    for (const Sparse& f : filters)
        length = std::max(length, static_cast<size_t>(f.first + 2 * f.taps));
    left->assign(length, 0.0);
    right->assign(length, 0.0);
    for (int j = 0; j < 3; ++j)
        (*left)[j] += src.direct[j];
    for (size_t k = 0; k < filters.size(); ++k) {
        for (int j = 0; j < filters[k].taps; ++j) {
            (*left)[filters[k].first + 2 * j] += src.leftSign[k] * filters[k].h[j];
            (*right)[filters[k].first + 2 * j] += src.rightSign[k] * filters[k].h[j];
        }
    }
}

double Energy(const std::vector<double>& h) {
    double e = 0.0;
    for (double v : h)
        e += v * v;
    return e;
}

// Band level in dB over the octave around fc.
double BandDb(const std::vector<double>& h, double rate, double fc) {
    double e = 0.0;
    int n = 0;
    for (double f = fc / std::sqrt(2.0); f <= fc * std::sqrt(2.0); f += fc / 64.0, ++n)
        e += std::norm(Response(h, f, rate));
    return 10.0 * std::log10(e / n);
}

// Interaural time difference by the cross-correlation peak, in ms (left later: positive).
double ItdMs(std::vector<double> left, std::vector<double> right, double rate) {
    const size_t n = std::max(left.size(), right.size());
    left.resize(n);
    right.resize(n);
    const long maxLag = static_cast<long>(rate * 0.0015);
    long best = 0;
    double bestValue = -1e300;
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (long i = 0; i < static_cast<long>(n); ++i) {
            const long m = i + lag;
            if (m >= 0 && m < static_cast<long>(n))
                sum += right[i] * left[m];
        }
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return 1000.0 * best / rate;
}

void Report(const char* name, const std::vector<Sparse>& filters, const Source& src, double rate) {
    std::vector<double> l, r;
    Render(filters, src, &l, &r);
    std::fprintf(stderr, "  %-9s ITD %6.3f ms (measured %6.3f) ILD", name, ItdMs(l, r, rate),
                 src.hrir->itdMs);
    for (size_t b = 0; b < std::size(kBands); ++b) {
        std::fprintf(stderr, " %5.1f/%5.1f",
                     BandDb(l, rate, kBands[b]) - BandDb(r, rate, kBands[b]), src.hrir->ildDb[b]);
    }
    int taps = 0;
    for (const Sparse& f : filters) {
        for (int j = 0; j < f.taps; ++j)
            taps += f.off.empty() || !f.off[j] ? 1 : 0;
    }
    std::fprintf(stderr, " direct %.3f, %d taps\n", src.direct[0], taps);
}

bool g_report = false;

// The largest difference of a source's octave-band level differences from the measured ones.
double IldError(const std::vector<Sparse>& filters, const Source& src, double rate) {
    std::vector<double> l, r;
    Render(filters, src, &l, &r);
    double worst = 0.0;
    for (size_t b = 0; b < std::size(kBands); ++b) {
        const double got = BandDb(l, rate, kBands[b]) - BandDb(r, rate, kBands[b]);
        worst = std::max(worst, std::fabs(got - src.hrir->ildDb[b]));
    }
    return worst;
}

double ItdError(const std::vector<Sparse>& filters, const Source& src, double rate) {
    std::vector<double> l, r;
    Render(filters, src, &l, &r);
    return std::fabs(ItdMs(l, r, rate) - src.hrir->itdMs);
}

// The limits within which taps are dropped.
constexpr double kPruneIldDb = 2.0, kPruneIldSlackDb = 0.3, kPruneItdMs = 0.05;

double WorstIldError(const std::vector<Sparse>& filters, const std::vector<Source>& sources,
                     double rate) {
    double worst = 0.0;
    for (const Source& src : sources)
        worst = std::max(worst, IldError(filters, src, rate));
    return worst;
}

bool WithinLimits(const std::vector<Sparse>& filters, const std::vector<Source>& sources,
                  double rate, double ildLimit) {
    for (const Source& src : sources) {
        if (ItdError(filters, src, rate) > kPruneItdMs)
            return false;
    }
    return WorstIldError(filters, sources, rate) <= ildLimit;
}

// Drops the smallest taps one at a time, refitting after each, for as long as every source
// keeps its measured cues within the limits: each dropped tap is a multiplication fewer per
// frame, since the runner skips taps of 0.
void Prune(std::vector<Sparse>& filters, std::vector<Source>& sources, double rate) {
    for (Sparse& f : filters)
        f.off.assign(f.taps, false);
    // A pair that shares its filters starts with the error of their compromise.
    const double ildLimit =
        std::max(kPruneIldDb, WorstIldError(filters, sources, rate) + kPruneIldSlackDb);
    // Many taps at a time while many are left, one at a time near the end.
    size_t batch = 0;
    for (;;) {
        std::vector<std::pair<double, std::pair<size_t, int>>> active;
        for (size_t k = 0; k < filters.size(); ++k) {
            for (int j = 0; j < filters[k].taps; ++j) {
                if (!filters[k].off[j])
                    active.push_back({std::fabs(filters[k].h[j]), {k, j}});
            }
        }
        if (active.empty())
            return;
        std::sort(active.begin(), active.end());
        if (batch == 0)
            batch = std::max<size_t>(1, active.size() / 8);
        const std::vector<Sparse> keptFilters = filters;
        const std::vector<Source> keptSources = sources;
        for (size_t i = 0; i < batch && i < active.size(); ++i)
            filters[active[i].second.first].off[active[i].second.second] = true;
        Fit(filters, sources, rate);
        if (WithinLimits(filters, sources, rate, ildLimit)) {
            batch = 0;
            continue;
        }
        filters = keptFilters;
        sources = keptSources;
        if (batch == 1)
            return;
        batch = 1;
    }
}

struct Rate {
    int rateCode;
    int rate;
    int memoryLength;
    int earlyTaps;
};

constexpr Rate kRates[] = {
    {0, 48000, 3588, 2},  {1, 44100, 3307, 2},  {2, 32000, 2408, 3},
    {16, 96000, 7155, 4}, {17, 88200, 6595, 4},
};

constexpr double kFront = 30.0, kSurround = 150.0, kSide = 100.0;
// Filter lengths in ms; taps at every other sample.
constexpr double kPairMs = 1.5, kSideMs = 1.5;
// The room: early group offsets (ms), their gains, the row gain.
constexpr double kEarlyMs[4] = {0.5, 6.1, 11.3, 17.9};
constexpr double kEarlyGain[4] = {0.5, -0.5, 0.5, -0.5};
constexpr double kRoomRow = 0.3;
constexpr double kRoomToEars = 0.5;

struct Program {
    Rate rate;
    std::vector<float> table;
};

Program Build(const Rate& r, const Hrir& front, const Hrir& surround, const Hrir& side) {
    const double rate = r.rate;
    const int k = r.earlyTaps;
    // The pair: front (dA, tap 0 fixed at 1) and surround (direct free); filters c and p.
    const int pairTaps = static_cast<int>(std::lround(kPairMs * rate / 1000.0 / 2.0));
    std::vector<Sparse> pair = {{1, pairTaps, {}}};
    std::vector<Source> pairSources = {
        {&front, {0.0}, {1.0}, true, {1.0, 0.0, 0.0}},
        {&surround, {0.0}, {1.0}, true, {1.0, 0.0, 0.0}},
    };
    // The surround's direct term moves its level difference as a whole; it is chosen so that
    // the worst band of the two sources is as close as it gets.
    double bestError = 1e300, bestGain = 1.0;
    for (double step : {1.25, 1.03}) {
        const double centre = bestGain;
        for (int i = -8; i <= 8; ++i) {
            const double gain = centre * std::pow(step, i);
            pairSources[1].direct[0] = gain;
            Fit(pair, pairSources, rate);
            const double error = std::max(IldError(pair, pairSources[0], rate),
                                          IldError(pair, pairSources[1], rate));
            if (error < bestError) {
                bestError = error;
                bestGain = gain;
            }
        }
    }
    pairSources[1].direct[0] = bestGain;
    Fit(pair, pairSources, rate);
    Prune(pair, pairSources, rate);
    const int sideTaps = static_cast<int>(std::lround(kSideMs * rate / 1000.0 / 2.0));
    std::vector<Sparse> sideFilter = {{1, sideTaps, {}}};
    std::vector<Source> sideSources = {{&side, {1.0}, {-1.0}, true, {1.0, 0.0, 0.0}}};
    Fit(sideFilter, sideSources, rate);
    Prune(sideFilter, sideSources, rate);
    if (g_report) {
        std::fprintf(stderr, "%d Hz\n", r.rate);
        Report("front", pair, pairSources[0], rate);
        Report("surround", pair, pairSources[1], rate);
        Report("side", sideFilter, sideSources[0], rate);
    }

    // The surround's level: its near ear as loud as the front's.
    std::vector<double> l, rr;
    Render(pair, pairSources[0], &l, &rr);
    const double frontEnergy = Energy(l);
    Render(pair, pairSources[1], &l, &rr);
    const double beta = std::sqrt(frontEnergy / Energy(l));
    const double e0 = pairSources[1].direct[0];

    std::vector<float> t;
    // Early groups.
    int end = 0;
    for (int g = 0; g < 4; ++g) {
        const int offset = static_cast<int>(std::lround(kEarlyMs[g] * rate / 1000.0));
        t.push_back(static_cast<float>(offset - end));
        for (int j = 0; j < k; ++j)
            t.push_back(static_cast<float>(kEarlyGain[g] / k));
        end = offset + k;
    }
    const int c0 = end;
    // T[0..7]: the section inputs; T[8..12]: the diffusion sections pass their input on;
    // T[13]: centre; T[14..23]: direct paths and the room's return to them.
    const float inputs[8] = {
        1.0f, static_cast<float>(beta), 1.0f, static_cast<float>(beta), 1.0f, 1.0f, 1.0f, 1.0f};
    t.insert(t.end(), inputs, inputs + 8);
    const float diffusion[5] = {0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
    t.insert(t.end(), diffusion, diffusion + 5);
    t.push_back(1.0f);  // T13: centre
    const auto room = static_cast<float>(kRoomToEars);
    const auto surroundDirect = static_cast<float>(beta * e0);
    const float direct[10] = {1.0f, room,           1.0f, room,           1.0f,
                              1.0f, surroundDirect, room, surroundDirect, room};
    t.insert(t.end(), direct, direct + 10);
    for (int i = 24; i < 36; ++i)
        t.push_back(0.0f);

    // Sparse sections: 1 the centre's (silent), 2 c, 3 p, 4 s, 5 to 7 silent. A section's row is
    // written one or two slots before its first tap, at the delay of the filter's first tap.
    const Sparse* filters[7] = {nullptr, &pair[0], &pair[0], &sideFilter[0],
                                nullptr, nullptr,  nullptr};
    int p = c0 + 26;
    int q0 = 0;
    int rowAt[4] = {};
    for (int s = 0; s < 7; ++s) {
        const Sparse* f = filters[s];
        // A filter whose first tap comes later than two slots after its row starts with taps
        // of 0, which read the zeros of the section before and cost nothing when run.
        const int lead = f != nullptr ? (f->first - 1) / 2 : 0;
        const int n = f != nullptr ? lead + f->taps : 3;
        t.push_back(static_cast<float>(n));
        for (int j = 0; j < n; ++j)
            t.push_back(f != nullptr && j >= lead ? static_cast<float>(f->h[j - lead]) : 0.0f);
        if (f != nullptr)
            rowAt[s] = p - (f->first - 2 * lead);  // rows 2, 3, 4 for sections 2, 3, 4
        const int e = p + 2 * n - 1;
        if (s < 6)
            p = e + 2;
        else
            q0 = e;
    }
    rowAt[0] = q0 + 20;

    // V: S1 = c + p + s, S2 = -c + p - s; the output terms; the rows.
    std::array<float, 63> v{};
    v[2] = 1.0f;  // S1: section 3, the right sources' far ear
    v[3] = 1.0f;  // S1: section 4, the sides
    v[8] = 1.0f;  // S2: section 2, the left sources' far ear
    v[10] = -1.0f;
    const double* dA = pairSources[0].direct;
    const double* dE = pairSources[1].direct;
    const double* dG = sideSources[0].direct;
    for (int side = 0; side < 2; ++side) {
        float* u = v.data() + 14 + 15 * side;
        u[0] = 1.0f;  // S lead
        u[3] = 1.0f;  // centre
        for (int j = 0; j < 3; ++j) {
            u[6 + j] = static_cast<float>(dA[j]);
            u[9 + j] = static_cast<float>(dG[j]);
            u[12 + j] = static_cast<float>(dE[j] / e0);
        }
    }
    // Row 1: the room, from all four section inputs.
    for (int c = 0; c < 4; ++c)
        v[44 + c] = static_cast<float>(kRoomRow);
    v[48] = static_cast<float>(rowAt[1] - rowAt[0]);
    v[50] = 1.0f;  // row 2: X2
    v[53] = static_cast<float>(rowAt[2] - rowAt[1]);
    v[54] = 1.0f;  // row 3: X1
    v[58] = static_cast<float>(rowAt[3] - rowAt[2]);
    v[61] = 1.0f;  // row 4: X3 - X4
    v[62] = -1.0f;
    t.insert(t.end(), v.begin(), v.end());
    (void)l;
    return {r, std::move(t)};
}

}  // namespace

int main(int argc, char** argv) {
    g_report = argc == 3 && std::string(argv[2]) == "--report";
    if (argc != 2 && !g_report) {
        std::fprintf(stderr, "usage: vantor_programs_design <MIT KEMAR .sofa file> [--report]\n");
        return 2;
    }
    int err = 0;
    MYSOFA_HRTF* set = mysofa_load(argv[1], &err);
    if (set == nullptr || err != MYSOFA_OK) {
        std::fprintf(stderr, "vantor_programs_design: cannot read %s (error %d)\n", argv[1], err);
        return 1;
    }
    Hrir front, surround, side;
    const bool found = set->R == 2 && Load(set, kFront, &front) &&
                       Load(set, kSurround, &surround) && Load(set, kSide, &side);
    mysofa_free(set);
    if (!found) {
        std::fprintf(stderr, "vantor_programs_design: %s lacks the directions needed\n", argv[1]);
        return 1;
    }
    std::vector<Program> programs;
    for (const Rate& r : kRates)
        programs.push_back(Build(r, front, surround, side));

    std::printf(
        "// Generated by driver/effects/spatial/tools/vantor_programs_design.cpp from the MIT "
        "KEMAR\n"
        "// normal-pinna set; do not edit.\n"
        "// vantor_programs_design /usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa\n"
        "//   > driver/effects/spatial/vantor_headphone_v2_programs.cpp\n"
        "#include \"driver/effects/spatial/vantor_headphone_v2.h\"\n\n"
        "// clang-format off\n"
        "namespace {\n\n");
    for (const Program& p : programs) {
        std::printf("// %d Hz\nconst float kProgram%d[%zu] = {", p.rate.rate, p.rate.rate,
                    p.table.size());
        for (size_t i = 0; i < p.table.size(); ++i)
            std::printf("%s%.9g,", i % 8 == 0 ? "\n    " : " ", p.table[i]);
        std::printf("\n};\n\n");
    }
    std::printf(
        "}  // namespace\n\nconst VantorProgram kVantorPrograms[kVantorProgramCount] = {\n");
    for (const Program& p : programs)
        std::printf("    {%d, %d, %d, kProgram%d, %zu},\n", p.rate.rateCode, p.rate.memoryLength,
                    p.rate.earlyTaps, p.rate.rate, p.table.size());
    std::printf("};\n// clang-format on\n");
    return 0;
}
