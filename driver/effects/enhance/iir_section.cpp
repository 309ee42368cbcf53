/*
 * Runs recursive filter sections over blocks of samples, singly or in series, with each section's
 * input and output history carried from one block to the next. A section must be given its order
 * and coefficients by Init before it can process. Processing works on a local copy of that state
 * and writes the history back once the block is done, so consecutive blocks join without a break.
 */
#include "driver/effects/enhance/iir_section.h"

namespace enhance {

namespace {

// The sections' coefficients and states copied into locals for a block, so they stay in
// registers, and copied back after it.
template <int Order>
struct Running {
    explicit Running(const float* b, const float* a, const float* x, const float* y) {
        for (int j = 0; j <= Order; ++j) {
            this->b[j] = b[j];
            this->a[j] = a[j];
        }
        for (int j = 0; j < Order; ++j) {
            this->x[j] = x[j];
            this->y[j] = y[j];
        }
    }
    void Store(float* x, float* y) const {
        for (int j = 0; j < Order; ++j) {
            x[j] = this->x[j];
            y[j] = this->y[j];
        }
    }
    float Step(float input) { return DirectFormStep<Order>(b, a, x, y, input); }

    float b[Order + 1];
    float a[Order + 1];
    float x[Order];
    float y[Order];
};

template <int Order>
void Run(const float* b, const float* a, float* x, float* y, float* out, const float* in, LONG n) {
    Running<Order> s(b, a, x, y);
    for (LONG i = 0; i < n; ++i)
        out[i] = s.Step(in[i]);
    s.Store(x, y);
}

}  // namespace

// Rejected arguments leave the section as it was. The order is stored first because
// LoadCoefficients reads order + 1 values from each array, three for order 2.
bool IirSection::Init(LONG order, const float* b, const float* a) {
    if (order < 1 || order > kMaxOrder || b == nullptr || a == nullptr)
        return false;
    m_order = order;
    LoadCoefficients(b, a);
    Clear();
    return true;
}

// Leaves the history alone, so coefficients can be replaced between blocks without restarting the
// filter.
void IirSection::LoadCoefficients(const float* b, const float* a) {
    for (LONG j = 0; j <= m_order; ++j) {
        m_b[j] = b[j];
        m_a[j] = a[j];
    }
}

void IirSection::Clear() {
    for (LONG j = 0; j < kMaxOrder; ++j) {
        m_x[j] = 0.0f;
        m_y[j] = 0.0f;
    }
}

void IirSection::Process(float* out, const float* in, LONG n) {
    if (m_order == 1)
        Run<1>(m_b, m_a, m_x, m_y, out, in, n);
    else if (m_order == 2)
        Run<2>(m_b, m_a, m_x, m_y, out, in, n);
}

void ProcessCascade(IirSection* const* sections, LONG count, float* out, const float* in, LONG n) {
    bool secondOrder = count >= 1 && count <= 3;
    for (LONG s = 0; s < count && secondOrder; ++s)
        secondOrder = sections[s]->m_order == 2;
    if (!secondOrder) {
        // The first section reads in and later ones filter out in place, which works because Run
        // reads each sample before overwriting it.
        for (LONG s = 0; s < count; ++s)
            sections[s]->Process(out, s == 0 ? in : out, n);
        return;
    }
    IirSection& first = *sections[0];
    // With fewer sections the spare references fall back to the first, only to have something
    // valid to copy.
    IirSection& second = *sections[count > 1 ? 1 : 0];
    IirSection& third = *sections[count > 2 ? 2 : 0];
    Running<2> s0(first.m_b, first.m_a, first.m_x, first.m_y);
    Running<2> s1(second.m_b, second.m_a, second.m_x, second.m_y);
    Running<2> s2(third.m_b, third.m_a, third.m_x, third.m_y);
    if (count == 1) {
        for (LONG i = 0; i < n; ++i)
            out[i] = s0.Step(in[i]);
    } else if (count == 2) {
        for (LONG i = 0; i < n; ++i)
            out[i] = s1.Step(s0.Step(in[i]));
    } else {
        for (LONG i = 0; i < n; ++i)
            out[i] = s2.Step(s1.Step(s0.Step(in[i])));
    }
    s0.Store(first.m_x, first.m_y);
    // Storing a spare copy would put the first section's old history back over its new one.
    if (count > 1)
        s1.Store(second.m_x, second.m_y);
    if (count > 2)
        s2.Store(third.m_x, third.m_y);
}

}  // namespace enhance
