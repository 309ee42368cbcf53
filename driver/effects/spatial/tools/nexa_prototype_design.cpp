// Designs the 512-tap prototype of the filter-bank decoder's 32-band bank and prints it as the
// source file driver/effects/spatial/nexa_filter_bank_prototype.cpp:
//
//   nexa_prototype_design > driver/effects/spatial/nexa_filter_bank_prototype.cpp
//
// The prototype is a symmetric low-pass p of 512 taps. Adjacent bands of a cosine-modulated bank
// cancel each other's aliasing when |P(w)|^2 + |P(pi/32 - w)|^2 = 1 across the crossover, and
// bands further apart must not overlap at all, so the design minimises, by Levenberg-Marquardt
// from a Kaiser-windowed start, the squared deviation from power complementarity on [0, pi/32]
// plus 10 x the squared response beyond pi/32. The bank's window is p with every other 64-tap
// group negated, scaled so that its squares sum to 1/64.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "platform/dsp/kaiser.h"

namespace {

constexpr int kTaps = 512;
constexpr int kHalf = kTaps / 2;
constexpr double kBandWidth = std::numbers::pi / 32.0;
constexpr double kStopWeight = 10.0;
constexpr int kIterations = 25;

// Response of the symmetric prototype with first half q at w: 2 sum q[n] cos(w (255.5 - n)).
double Basis(double omega, int n) {
    return 2.0 * std::cos(omega * (255.5 - n));
}

std::vector<double> KaiserStart() {
    const double beta = 9.0;
    const double cutoff = 1.1318192264 * std::numbers::pi / 64.0;
    std::vector<double> q(kHalf);
    double dc = 0.0;
    for (int n = 0; n < kHalf; ++n) {
        const double t = n - 255.5;
        q[n] = cutoff / std::numbers::pi * plat::dsp::Sinc(cutoff * t / std::numbers::pi) *
               plat::dsp::KaiserWindow(t, kHalf, beta);
        dc += 2.0 * q[n];
    }
    for (double& v : q)
        v /= dc;
    return q;
}

// Solves (M) x = b for a symmetric positive definite M (row-major, n x n) in place.
bool CholeskySolve(std::vector<double>& m, std::vector<double>& b, int n) {
    for (int j = 0; j < n; ++j) {
        double d = m[j * n + j];
        for (int k = 0; k < j; ++k)
            d -= m[j * n + k] * m[j * n + k];
        if (d <= 0.0)
            return false;
        m[j * n + j] = std::sqrt(d);
        for (int i = j + 1; i < n; ++i) {
            double t = m[i * n + j];
            for (int k = 0; k < j; ++k)
                t -= m[i * n + k] * m[j * n + k];
            m[i * n + j] = t / m[j * n + j];
        }
    }
    for (int i = 0; i < n; ++i) {
        double t = b[i];
        for (int k = 0; k < i; ++k)
            t -= m[i * n + k] * b[k];
        b[i] = t / m[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double t = b[i];
        for (int k = i + 1; k < n; ++k)
            t -= m[k * n + i] * b[k];
        b[i] = t / m[i * n + i];
    }
    return true;
}

struct Design {
    // Crossover points w in [0, pi/64] (the condition is symmetric about pi/64) and stopband
    // points in [pi/32, pi], with the basis rows at w and at pi/32 - w.
    std::vector<std::vector<double>> pass, mirror, stop;

    Design() {
        for (int i = 0; i <= 200; ++i) {
            const double omega = kBandWidth * 0.5 * i / 200.0;
            pass.push_back(Row(omega));
            mirror.push_back(Row(kBandWidth - omega));
        }
        for (double omega = kBandWidth; omega <= std::numbers::pi;
             omega += std::numbers::pi / 1536.0) {
            stop.push_back(Row(omega));
        }
    }
    static std::vector<double> Row(double omega) {
        std::vector<double> row(kHalf);
        for (int n = 0; n < kHalf; ++n)
            row[n] = Basis(omega, n);
        return row;
    }
    static double Dot(const std::vector<double>& a, const std::vector<double>& b) {
        double s = 0.0;
        for (int n = 0; n < kHalf; ++n)
            s += a[n] * b[n];
        return s;
    }

    // Residuals and their gradient rows, handed to a visitor.
    template <typename Visit>
    void Residuals(const std::vector<double>& q, Visit visit) const {
        std::vector<double> row(kHalf);
        for (size_t i = 0; i < pass.size(); ++i) {
            const double a = Dot(pass[i], q), b = Dot(mirror[i], q);
            for (int n = 0; n < kHalf; ++n)
                row[n] = 2.0 * a * pass[i][n] + 2.0 * b * mirror[i][n];
            visit(a * a + b * b - 1.0, row);
        }
        const double w = std::sqrt(kStopWeight);
        for (const auto& s : stop) {
            for (int n = 0; n < kHalf; ++n)
                row[n] = w * s[n];
            visit(w * Dot(s, q), row);
        }
    }
    double Cost(const std::vector<double>& q) const {
        double cost = 0.0;
        Residuals(q, [&](double r, const std::vector<double>&) { cost += r * r; });
        return cost;
    }
};

}  // namespace

int main() {
    const Design design;
    std::vector<double> q = KaiserStart();
    double cost = design.Cost(q);
    double damping = 1e-3;
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        std::vector<double> normal(kHalf * kHalf, 0.0), gradient(kHalf, 0.0);
        design.Residuals(q, [&](double r, const std::vector<double>& row) {
            for (int x = 0; x < kHalf; ++x) {
                gradient[x] += row[x] * r;
                for (int y = 0; y <= x; ++y)
                    normal[x * kHalf + y] += row[x] * row[y];
            }
        });
        for (int x = 0; x < kHalf; ++x) {
            for (int y = 0; y < x; ++y)
                normal[y * kHalf + x] = normal[x * kHalf + y];
        }
        for (int attempt = 0; attempt < 10; ++attempt) {
            std::vector<double> m = normal, step = gradient;
            for (int x = 0; x < kHalf; ++x)
                m[x * kHalf + x] *= 1.0 + damping;
            if (!CholeskySolve(m, step, kHalf)) {
                damping *= 10.0;
                continue;
            }
            std::vector<double> next(kHalf);
            for (int n = 0; n < kHalf; ++n)
                next[n] = q[n] - step[n];
            const double nextCost = design.Cost(next);
            if (nextCost < cost) {
                q = next;
                cost = nextCost;
                damping = std::max(damping / 3.0, 1e-12);
                break;
            }
            damping *= 10.0;
        }
    }

    double energy = 0.0;
    for (double v : q)
        energy += 2.0 * v * v;
    const double scale = std::sqrt(1.0 / 64.0 / energy);
    std::printf(
        "// Generated by driver/effects/spatial/tools/nexa_prototype_design.cpp; do not edit.\n");
    std::printf(
        "// nexa_prototype_design > driver/effects/spatial/nexa_filter_bank_prototype.cpp\n");
    std::printf("#include \"driver/effects/spatial/nexa_filter_bank.h\"\n\n");
    std::printf(
        "// First half of the bank's window; the second half is its negated mirror image.\n");
    std::printf("const double CNexaFilterBank::kPrototypeHalf[CNexaFilterBank::kTaps / 2] = {\n");
    for (int n = 0; n < kHalf; ++n) {
        const double sign = (n / 64) % 2 == 0 ? 1.0 : -1.0;
        std::printf("    %.17g,\n", sign * scale * q[n]);
    }
    std::printf("};\n");
    return 0;
}
