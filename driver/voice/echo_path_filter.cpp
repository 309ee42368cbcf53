#include "driver/voice/echo_path_filter.h"

#include <cmath>
#include <cstring>

#include "driver/voice/fir_lanes.h"
#include "driver/voice/voice_memory.h"

namespace {

constexpr LONG kMaxTaps = 1024;

}  // namespace

CEchoPathFilter::CEchoPathFilter(ULONG bandRate, float filterMs, float hopMs, float fullScale)
    : m_rate(LONG(bandRate)), m_fullScale(fullScale) {
    m_taps = LONG(double(bandRate) * filterMs / 1000.0 + 0.5);
    if (m_taps > kMaxTaps)
        m_taps = kMaxTaps;
    m_hop = LONG(double(bandRate) * hopMs / 1000.0 + 0.5);
    m_powerFloor = fullScale * fullScale * 1e-5f;
    if (m_taps < 1 || m_hop < 1 || bandRate == 0)
        return;
    m_fir = voice::PoolNew<CAdaptiveFir>(voice::kTagTdbn, m_taps);
    m_gate = voice::PoolFloats(SIZE_T(m_hop), voice::kTagTdbn);
    if (m_fir == nullptr || !m_fir->IsValid() || m_gate == nullptr)
        return;
    m_coefficients = m_fir->Coefficients();
    SetStep(0.58f, 0.1f, 2);
    m_interval = 2;
    m_success = 1;
    Reset();
}

CEchoPathFilter::~CEchoPathFilter() {
    voice::PoolDelete(m_fir);
    voice::PoolFree(m_gate);
}

void CEchoPathFilter::Reset() {
    if (m_fir == nullptr || m_gate == nullptr)
        return;
    m_fir->ResetLine();
    m_powerX = m_powerE = m_powerFloor;
    m_counter = 0;
    for (LONG i = 0; i < m_hop; ++i)
        m_gate[i] = 1.0f;
}

void CEchoPathFilter::SetStep(float mu0, float errorWeight, LONG interval) {
    m_mu = m_taps > 0 ? mu0 / float(m_taps) : 0.0f;
    if (m_mu > 0.01f)
        m_mu = 0.01f;
    double t = m_rate > 0 ? double(m_taps) * 1000.0 / double(m_rate) : 20.0;
    if (t < 20.0)
        t = 20.0;
    else if (t > 64.0)
        t = 64.0;
    m_alpha = m_rate > 0 ? float(std::exp(-1000.0 / (double(m_rate) * t))) : 0.0f;
    m_errorWeight = errorWeight;
    m_interval = interval > 0 ? interval : 1;
}

void CEchoPathFilter::SetGate(const float* gate) {
    std::memcpy(m_gate, gate, sizeof(float) * size_t(m_hop));
}

void CEchoPathFilter::CheckDivergence(LONG limit, LONG next) {
    if (m_counter < limit)
        return;
    if (m_fir->IsDiverged()) {
        m_fir->ResetLine();
        m_counter = 0;
    } else {
        m_counter = next;
    }
}

void CEchoPathFilter::Filter(const float* x, const float* d, float* out, float* estimate, LONG n) {
    float unusedOut = 0.0f;
    float unusedEstimate = 0.0f;
    FilterBlock<false>(x, d, out, estimate, n, unusedOut, unusedEstimate);
}

void CEchoPathFilter::FilterDeEmphasised(const float* x, const float* d, float* out,
                                         float* estimate, LONG n, float& outState,
                                         float& estimateState) {
    FilterBlock<true>(x, d, out, estimate, n, outState, estimateState);
}

template <bool DeEmphasise>
void CEchoPathFilter::FilterBlock(const float* x, const float* d, float* out, float* estimate,
                                  LONG n, float& outState, float& estimateState) {
    // The running powers, the normaliser and the count live in locals through the loop: the
    // output arrays could alias them, which would send them back to memory at every store.
    const LONG hop = m_hop;
    const float* gates = m_gate;
    const StepRule rule = Rule();
    float powerX = m_powerX;
    float powerE = m_powerE;
    float normaliser = m_normaliser;
    LONG counter = m_counter;
    float lastOut = outState;
    float lastEstimate = estimateState;
    const auto gateOf = [&](LONG i) __attribute__((always_inline)) {
        return i < hop ? gates[i] : 1.0f;
    };
    const auto adapts = [&](LONG i) __attribute__((always_inline)) {
        return rule.Updates(gateOf(i), i) ? CAdaptiveFir::kMayUpdate : CAdaptiveFir::kHolds;
    };
    // A sample's last output and echo estimate, de-emphasised when asked.
    const auto store = [&](LONG i, float e, float y) __attribute__((always_inline)) {
        if constexpr (DeEmphasise) {
            lastOut = e + 0.95f * lastOut;
            e = lastOut;
            lastEstimate = y + 0.95f * lastEstimate;
            y = lastEstimate;
        }
        out[i] = e;
        estimate[i] = y;
    };
    m_fir->Run(
        x, n, adapts,
        [&](LONG i, float y, float energy, bool adapting, float& step)
            __attribute__((always_inline)) {
                const float e = d[i] - y;
                rule.FollowPowers(powerX, powerE, x[i], e);
                if (!adapting) {
                    store(i, e, y);
                    return false;
                }
                step = rule.NormalisedStep(gateOf(i), e, powerX, powerE, normaliser);
                const float posterior = y + step * energy;
                store(i, d[i] - posterior, posterior);
                counter += 2;
                return true;
            });
    m_powerX = powerX;
    m_powerE = powerE;
    m_normaliser = normaliser;
    m_counter = counter;
    outState = lastOut;
    estimateState = lastEstimate;
    m_fir->Settle();
}

CEncAdaptiveFilter::CEncAdaptiveFilter(ULONG rate, float filterMs, float hopMs, float fullScale)
    : CEchoPathFilter(rate, filterMs, hopMs, fullScale) {
    if (!m_success)
        return;
    m_block = m_hop;
    m_delay = LONG(double(rate) * filterMs / 1000.0 * 0.25);
    m_desired = voice::PoolFloats(SIZE_T(m_delay + 4 * m_block + m_taps), voice::kTagTdbn);
    if (m_desired == nullptr) {
        m_success = 0;
        return;
    }
    m_priorOut = m_desired + m_block;
    m_input = m_priorOut + m_block;
    m_weight = m_input + m_block;
    m_delayLine = m_weight + m_block;
    m_reference = m_delayLine + m_delay;
    m_checkPeriod = LONG(rate);
    // The ENC's filters are short (24 and 192 taps at 16 kHz): their passes, and the sums of
    // their lanes, are quicker on 8-float vectors than on 16-float ones.
    LimitLanes(8);
    m_posteriorError = 1;
    m_checkEnabled = 0;
    m_checkCounter = 0;
}

CEncAdaptiveFilter::~CEncAdaptiveFilter() {
    voice::PoolFree(m_desired);
}

void CEncAdaptiveFilter::SetAdaptation(float mu, float errorWeight, ULONG interval) {
    m_mu = mu < 0.01f ? mu : 0.01f;
    m_errorWeight = errorWeight;
    m_interval = interval > 0 ? LONG(interval) : 1;
}

void CEncAdaptiveFilter::LoadReference(const float* table, LONG n) {
    if (!m_success || n != m_taps)
        return;
    double sum = 0.0;
    for (LONG i = 0; i < n; ++i) {
        m_reference[i] = table[n - 1 - i];
        sum += m_reference[i];
    }
    m_referenceMean = float(sum / double(n));
    double spread = 0.0;
    for (LONG i = 0; i < n; ++i)
        spread += double(m_reference[i] - m_referenceMean) * (m_reference[i] - m_referenceMean);
    m_referenceSpread = float(spread);
    RestoreReference();
}

void CEncAdaptiveFilter::RestoreReference() {
    m_fir->Settle();
    std::memcpy(m_coefficients, m_reference, sizeof(float) * size_t(m_taps));
}

void CEncAdaptiveFilter::Run(const float* x, const float* d, float* e, float* y, LONG n) {
    if (!m_success)
        return;
    // As in Filter, the running state stays in locals through the loop.
    const LONG block = m_block;
    const float* weights = m_weight;
    float powerX = m_powerX;
    float powerE = m_powerE;
    // The check against the reference may replace the coefficients between a sample's output
    // and its update, so its samples run on their own: the first one here, then one a period.
    // The sample count since the last check is brought up to date after the block.
    const LONG period = m_checkPeriod > 0 ? m_checkPeriod : 1;
    const LONG firstCheck =
        m_checkEnabled ? (m_checkCounter + 1 >= period ? 0 : period - m_checkCounter - 1) : n;
    const auto checks = [&](LONG i) __attribute__((always_inline)) {
        return i >= firstCheck &&
               (i == firstCheck || (period < n && (i - firstCheck) % period == 0));
    };
    const auto weightOf = [&](LONG i) __attribute__((always_inline)) {
        return i < block ? weights[i] : 0.0f;
    };
    const StepRule rule = Rule();
    const LONG posteriorError = m_posteriorError;
    // With the vector lanes the normaliser is formed from a part known before the sample's
    // error, the new input power and the error power carried on, plus the error's own share:
    // the step then waits for one product and one sum after the error instead of the power's
    // recursion, which shortens the chain from one sample's output to the next. It rounds
    // otherwise than the plain loops, which keep the recursion's order.
    const bool early = voice::CurrentFirKernels() != nullptr;
    const float carried = rule.errorWeight * rule.alpha;
    const float errorShare = rule.errorWeight * (1.0f - rule.alpha);
    const auto adapts = [&](LONG i) __attribute__((always_inline)) {
        if (checks(i))
            return CAdaptiveFir::kAlone;
        return rule.Updates(weightOf(i), i) ? CAdaptiveFir::kMayUpdate : CAdaptiveFir::kHolds;
    };
    m_fir->Run(
        x, n, adapts,
        [&](LONG i, float prior, float energy, bool adapting, float& step)
            __attribute__((always_inline)) {
                const float desired = d[i];
                const float error = desired - prior;
                const float carriedPower = powerE;
                rule.FollowPowers(powerX, powerE, x[i], error);
                // A checked sample runs alone as one that may adapt, so no sample that holds is
                // checked: the stretches that hold then leave the call out, and their loop
                // keeps the running powers in registers instead of memory.
                if (adapting && checks(i))
                    CheckAgainstReference(m_checkMode);
                const float weight = weightOf(i);
                if (!adapting || !rule.Updates(weight, i)) {
                    y[i] = prior;
                    e[i] = error;
                    return false;
                }
                if (early) {
                    const float known = powerX + carried * carriedPower;
                    float norm = known + errorShare * (error * error);
                    if (__builtin_expect(known < rule.powerFloor, 0) && norm < rule.powerFloor)
                        norm = rule.powerFloor;
                    step = rule.mu * weight * error / norm;
                } else {
                    float normaliser = 0.0f;
                    step = rule.NormalisedStep(weight, error, powerX, powerE, normaliser);
                }
                const float posterior = prior + step * energy;
                y[i] = posterior;
                e[i] = posteriorError ? desired - posterior : error;
                return true;
            });
    if (m_checkEnabled) {
        if (firstCheck >= n) {
            m_checkCounter += n;
        } else {
            const LONG last =
                period < n ? firstCheck + (n - 1 - firstCheck) / period * period : firstCheck;
            m_checkCounter = n - 1 - last;
        }
    }
    m_powerX = powerX;
    m_powerE = powerE;
    m_fir->Settle();
}

void CEncAdaptiveFilter::CheckAgainstReference(LONG mode) {
    const LONG taps = m_taps;
    const float* w = m_coefficients;
    if (mode == 1 || mode == 2) {
        double sum = 0.0;
        double cross = 0.0;
        for (LONG i = 0; i < taps; ++i) {
            sum += w[i];
            cross += double(w[i]) * m_reference[i];
        }
        const double mean = sum / double(taps);
        double spread = 0.0;
        for (LONG i = 0; i < taps; ++i)
            spread += (w[i] - mean) * (w[i] - mean);
        double denominator = std::sqrt(spread * double(m_referenceSpread));
        if (denominator < double(taps) * 1e-5)
            denominator = double(taps) * 1e-5;
        const double r = (cross - double(taps) * mean * m_referenceMean) / denominator;
        float recent = w[taps - 1];
        for (LONG i = taps - 10 > 0 ? taps - 10 : 0; i < taps; ++i)
            if (w[i] > recent)
                recent = w[i];
        if (r < 0.8 || recent > 0.2f)
            RestoreReference();
        return;
    }
    LONG index = 0;
    for (LONG i = 1; i < taps; ++i)
        if (w[i] > w[index])
            index = i;
    const LONG distance = taps - index;
    const BOOLEAN placed =
        m_rate == 16000 ? (distance >= 5 && distance <= 8) : (distance >= 3 && distance <= 4);
    if (!(w[index] <= 0.2f && placed))
        RestoreReference();
}
