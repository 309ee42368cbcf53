// Normalised-LMS filters of the voice modules.
//
// CEchoPathFilter models a path from a reference x to a microphone d with an adaptive FIR of
// filter-ms length and leaves the error d - y. Its step is mu0 / L times the error over the
// smoothed per-sample powers of reference and error, which equals a normalised LMS over the
// window energy regularised by the error power: adaptation slows while the near end talks. A
// per-sample gate (0 or 1, or a weight) suspends or scales adaptation.
//
// CEncAdaptiveFilter is the stage of environmental noise cancellation built on it: a weight per
// sample from its owner, a delay line for the owner's desired signal, the error recomputed after
// each update (posterior error), and a once-per-second check of the coefficients against a fixed
// reference response that resets a filter which has drifted away from it.
#pragma once

#include "driver/voice/signal_block.h"

class CEchoPathFilter {
public:
    CEchoPathFilter(ULONG bandRate, float filterMs, float hopMs, float fullScale);
    virtual ~CEchoPathFilter();
    CEchoPathFilter(const CEchoPathFilter&) = delete;
    CEchoPathFilter& operator=(const CEchoPathFilter&) = delete;

    void Reset();
    void SetStep(float mu0, float errorWeight, LONG interval);
    // Copies one hop of gate values.
    void SetGate(const float* gate);
    // Once per hop: after `limit` adaptation counts, a diverged filter restarts from zero; else
    // the count restarts at `next`.
    void CheckDivergence(LONG limit, LONG next);
    void Filter(const float* x, const float* d, float* out, float* estimate, LONG n);
    // Filter, then each output and echo-estimate sample de-emphasised in place,
    // v[i] += 0.95 v[i - 1], from and into the given states: the de-emphasis recursions run
    // beside the filter's own, in its waits, to the bits of a separate pass.
    void FilterDeEmphasised(const float* x, const float* d, float* out, float* estimate, LONG n,
                            float& outState, float& estimateState);

    BOOLEAN IsValid() const { return m_success != 0; }
    // The filter's block runs take vectors of at most `widest` floats (the same bits).
    void LimitLanes(size_t widest) {
        if (m_fir != nullptr)
            m_fir->LimitLanes(widest);
    }
    LONG Taps() const { return m_taps; }
    float Step() const { return m_mu; }
    float ErrorWeight() const { return m_errorWeight; }
    LONG Interval() const { return m_interval; }
    float Alpha() const { return m_alpha; }
    const float* Coefficients() const { return m_coefficients; }
    float* MutableCoefficients() { return m_coefficients; }

protected:
    template <bool DeEmphasise>
    void FilterBlock(const float* x, const float* d, float* out, float* estimate, LONG n,
                     float& outState, float& estimateState);
    // The constants of the step, copied into registers for a block: the loops store outputs
    // through float pointers, which could otherwise be taken to change the members.
    struct StepRule {
        float alpha;
        float errorWeight;
        float powerFloor;
        float mu;
        LONG interval;

        // Whether sample i of a block updates the filter, its weight (or gate) being g.
        [[gnu::always_inline]] bool Updates(float g, LONG i) const {
            return g > 1e-5f && (interval == 1 || i % interval == 0);
        }
        // The running input and error powers one sample on.
        [[gnu::always_inline]] void FollowPowers(float& powerX, float& powerE, float x,
                                                 float e) const {
            powerX = alpha * powerX + (1.0f - alpha) * x * x;
            powerE = alpha * powerE + (1.0f - alpha) * e * e;
        }
        // The normalised step for error e weighted by g; the normaliser it used is stored.
        [[gnu::always_inline]] float NormalisedStep(float g, float e, float powerX, float powerE,
                                                    float& normaliser) const {
            float norm = powerX + errorWeight * powerE;
            if (norm < powerFloor)
                norm = powerFloor;
            normaliser = norm;
            return mu * g * e / norm;
        }
    };
    StepRule Rule() const { return {m_alpha, m_errorWeight, m_powerFloor, m_mu, m_interval}; }

    LONG m_taps = 0;
    LONG m_rate = 0;
    float m_fullScale = 32768.0f;
    float m_powerFloor = 0.0f;
    LONG m_interval = 2;
    float m_powerX = 0.0f;
    float m_powerE = 0.0f;
    float m_normaliser = 0.0f;
    float m_alpha = 0.0f;
    CAdaptiveFir* m_fir = nullptr;
    float* m_coefficients = nullptr;
    LONG m_hop = 0;
    float* m_gate = nullptr;
    float m_errorWeight = 0.1f;
    float m_mu = 0.0f;
    LONG m_counter = 0;
    ULONG m_success = 0;
};

class CEncAdaptiveFilter : public CEchoPathFilter {
public:
    CEncAdaptiveFilter(ULONG rate, float filterMs, float hopMs, float fullScale);
    ~CEncAdaptiveFilter() override;

    void SetAdaptation(float mu, float errorWeight, ULONG interval);
    // Stores the reference response (given in time order) reversed and starts the filter on it;
    // a table whose length is not the filter's is ignored.
    void LoadReference(const float* table, LONG n);
    void Run(const float* x, const float* d, float* e, float* y, LONG n);
    void CheckAgainstReference(LONG mode);

    LONG Delay() const { return m_delay; }
    LONG BlockLength() const { return m_block; }
    float* Desired() { return m_desired; }
    float* PriorOut() { return m_priorOut; }
    float* Input() { return m_input; }
    float* Weight() { return m_weight; }
    float* DelayLine() { return m_delayLine; }
    void SetPosteriorError(LONG on) { m_posteriorError = on; }
    void SetCheck(LONG enabled, LONG mode) {
        m_checkEnabled = enabled;
        m_checkMode = mode;
    }
    LONG CheckMode() const { return m_checkMode; }
    const float* Reference() const { return m_reference; }

private:
    void RestoreReference();

    LONG m_block = 0;
    LONG m_delay = 0;
    float* m_desired = nullptr;   // one allocation: desired, priorOut, input, weight, delay line,
    float* m_priorOut = nullptr;  // reference
    float* m_input = nullptr;
    float* m_weight = nullptr;
    float* m_delayLine = nullptr;
    LONG m_posteriorError = 1;
    LONG m_checkEnabled = 0;
    float* m_reference = nullptr;
    LONG m_checkCounter = 0;
    LONG m_checkPeriod = 0;
    float m_referenceMean = 0.0f;
    float m_referenceSpread = 0.0f;
    LONG m_checkMode = 0;
};
