/*
 * Owns one IPP real FFT spec and works on packed spectra in the caller's buffers. Create must
 * succeed before a transform, Power or ApplyGains, which rely on the spec or length it sets.
 */
#include "driver/effects/enhance/real_fft_plan.h"

#include "platform/dsp/ipp_fft.h"

namespace enhance {

bool RealFftPlan::Create(LONG n) {
    // Freed before the check, so a rejected length also leaves the plan empty.
    Free();
    if (n < 2 || (n & (n - 1)) != 0)
        return false;
    // The library takes log2 of the length: n = 512 gives order 9.
    int order = 0;
    while ((LONG{1} << order) < n)
        ++order;
    if (ippsFFTInitAlloc_R_32f(&m_spec, order, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone) !=
        ippStsNoErr) {
        m_spec = nullptr;
        return false;
    }
    m_length = n;
    return true;
}

void RealFftPlan::Free() {
    if (m_spec != nullptr)
        ippsFFTFree_R_32f(m_spec);
    m_spec = nullptr;
    m_length = 0;
}

void RealFftPlan::Forward(float* packed) const {
    ippsFFTFwd_RToPerm_32f_I(packed, m_spec, nullptr);
}

void RealFftPlan::Inverse(float* packed) const {
    ippsFFTInv_PermToR_32f_I(packed, m_spec, nullptr);
}

void RealFftPlan::Power(const float* packed, float* power) const {
    const LONG half = m_length / 2;
    power[0] = packed[0] * packed[0];
    // power must not overlap packed: with n = 8 this writes power[4] before bin 2 reads packed[4].
    power[half] = packed[1] * packed[1];
    for (LONG k = 1; k < half; ++k)
        power[k] = packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
}

void RealFftPlan::ApplyGains(float* packed, const float* gains) const {
    const LONG half = m_length / 2;
    packed[0] *= gains[0];
    // Slot 1 holds the real bin n/2, so it takes the last gain, not gains[0].
    packed[1] *= gains[half];
    for (LONG k = 1; k < half; ++k) {
        packed[2 * k] *= gains[k];
        packed[2 * k + 1] *= gains[k];
    }
}

}  // namespace enhance
