// Direct-form IIR sections with their states in registers while a block runs. A section computes
// exactly what the engine's DspFilter computes for the same coefficients: the feed-forward
// products summed from zero, newest input first, then the feedback products subtracted, newest
// output first; so the same floats come out, without the circular history walk per sample.
// Sections that run one after another over a block can run as a cascade, sample by sample, so
// the recursion of one overlaps the others'. Nothing here allocates.
#pragma once

#include "platform/kernel/ntdef.h"

namespace enhance {

// The last Order inputs and outputs of a step (newest first) move one place and take input and
// output as the newest.
template <int Order, typename T>
[[gnu::always_inline]] inline void ShiftIn(T* x, T* y, T input, T output) {
#pragma GCC unroll 4
    for (int j = Order - 1; j > 0; --j) {
        x[j] = x[j - 1];
        y[j] = y[j - 1];
    }
    x[0] = input;
    y[0] = output;
}

// One step of an Order-th order section on T (a float, or lanes of floats): b and a hold
// Order + 1 coefficients (a[0] is not read), x and y the last Order inputs and outputs, newest
// first; they move one place.
template <int Order, typename T>
inline T DirectFormStep(const T* b, const T* a, T* x, T* y, T input) {
    T acc = T{} + b[0] * input;
#pragma GCC unroll 4
    for (int j = 1; j <= Order; ++j)
        acc += b[j] * x[j - 1];
#pragma GCC unroll 4
    for (int j = 1; j <= Order; ++j)
        acc -= a[j] * y[j - 1];
    ShiftIn<Order>(x, y, input, acc);
    return acc;
}

class IirSection {
public:
    static constexpr LONG kMaxOrder = 2;

    // order 1 or 2, with order + 1 coefficients in b and in a (a[0] taken as 1); states cleared.
    // False for another order.
    bool Init(LONG order, const float* b, const float* a);
    // New coefficients of the same order; the states are kept.
    void LoadCoefficients(const float* b, const float* a);
    void Clear();
    // n samples; out may be in.
    void Process(float* out, const float* in, LONG n);

    LONG GetOrder() const { return m_order; }

private:
    friend void ProcessCascade(IirSection* const* sections, LONG count, float* out, const float* in,
                               LONG n);

    LONG m_order = 0;
    float m_b[kMaxOrder + 1] = {};
    float m_a[kMaxOrder + 1] = {};
    float m_x[kMaxOrder] = {};
    float m_y[kMaxOrder] = {};
};

// out = sections[count - 1](... sections[0](in)), the same floats as running them one by one;
// out may be in. Up to three sections.
void ProcessCascade(IirSection* const* sections, LONG count, float* out, const float* in, LONG n);

}  // namespace enhance
