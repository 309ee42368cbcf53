// The real transforms of the spectral stages on the platform's fast FFT: a block of n real
// samples to its packed half spectrum and back, in place. The packed layout is X[0], X[n/2],
// then the real and imaginary parts of bins 1 to n/2 - 1 (the rest follows by symmetry), the
// forward kernel e^(-2 pi i k t / n) and the inverse scaled by 1/n: the same transforms as
// ForwardRealFft and InverseRealFft, with half the work and no full mirrored spectrum. The plan
// is made when a stage is built; the transforms allocate nothing.
#pragma once

#include "platform/kernel/ntdef.h"

struct IppsFFTSpec_R_32f;

namespace enhance {

class RealFftPlan {
public:
    RealFftPlan() = default;
    ~RealFftPlan() { Free(); }
    RealFftPlan(const RealFftPlan&) = delete;
    RealFftPlan& operator=(const RealFftPlan&) = delete;

    // n a power of two from 2 up; false when it is not or memory runs out.
    bool Create(LONG n);
    void Free();
    bool IsValid() const { return m_spec != nullptr; }

    void Forward(float* packed) const;
    void Inverse(float* packed) const;

    // The power |X[k]|^2 of bins 0 to n/2 of a packed spectrum.
    void Power(const float* packed, float* power) const;
    // Every bin k from 0 to n/2 of a packed spectrum scaled by gains[k].
    void ApplyGains(float* packed, const float* gains) const;

private:
    IppsFFTSpec_R_32f* m_spec = nullptr;
    LONG m_length = 0;
};

}  // namespace enhance
