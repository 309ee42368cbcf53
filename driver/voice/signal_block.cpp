/*
 * Provides an FFT whose plan is rebuilt on demand, and an adaptive FIR filter over a sliding delay
 * line. SetSize only marks a new size in m_state; the next Transform builds the plan through
 * Prepare. The filter expects Push, Output, Adapt and Advance in that order for a sample, as Adapt
 * corrects the output just computed. Pending steps point into the line, so they are settled before
 * the line moves or the coefficients are read.
 */
#include "driver/voice/signal_block.h"

#include <cmath>
#include <cstring>

#include "driver/voice/voice_memory.h"

CFftTransform::~CFftTransform() {
    FreePlan();
}

void CFftTransform::FreePlan() {
    if (m_spec != nullptr)
        ippsFFTFree_C_32fc(m_spec);
    m_spec = nullptr;
}

LONG CFftTransform::SetSize(LONG n) {
    if (n <= 1)
        return m_order;
    // Counts the shifts until nothing is left: 300 gives order 8 and so a size of 256.
    LONG order = -1;
    for (ULONG v = ULONG(n); v != 0; v >>= 1)
        ++order;
    if (order >= 1 && order != m_order) {
        m_order = order;
        // 2^order by repeated squaring in double precision.
        double size = 1.0;
        double base = 2.0;
        for (LONG e = order; e != 0; e >>= 1) {
            if (e & 1)
                size *= base;
            base *= base;
        }
        m_size = LONG(size);
        m_state |= 1;
        return m_size;
    }
    return order;
}

LONG CFftTransform::Prepare() {
    if ((m_state & 1) == 0) {
        m_state = 0;
        return -1;
    }
    FreePlan();
    // The plan carries its own work area, which the split-array transform works in.
    if (m_order > kIppFftMaxOrder || ippsFFTInitAlloc_C_32fc(&m_spec, m_order, IPP_FFT_NODIV_BY_ANY,
                                                             ippAlgHintNone) != ippStsNoErr)
        FreePlan();
    // Cleared even when no plan was made: Transform then returns 0 until SetSize sees a different
    // order.
    m_state = 0;
    return 0;
}

LONG CFftTransform::Transform(const float* srcRe, const float* srcIm, float* dstRe, float* dstIm,
                              LONG n) {
    Prepare();
    if (m_spec == nullptr)
        return 0;
    // The library transforms the split arrays through its own work area, so the source may be
    // the destination.
    ippsFFTFwd_CToC_32f(srcRe, srcIm, dstRe, dstIm, m_spec, nullptr);
    return n;
}

CAdaptiveFir::CAdaptiveFir(LONG length) : m_length(length) {
    if (length < 1) {
        m_valid = 0;
        return;
    }
    m_storage = voice::LibraryFloats(SIZE_T(6) * SIZE_T(length));
    if (m_storage == nullptr) {
        m_valid = 0;
        return;
    }
    m_coefficients = m_storage + 5 * length;
    m_temp = m_storage + 4 * length;
    // The line has four lengths of room before m_temp. With length 64 the window may start at 1 to
    // 187, so it ends at 250 at most, short of 256.
    m_lineEnd = m_storage + 3 * length - 4;
    ResetLine();
}

CAdaptiveFir::~CAdaptiveFir() {
    voice::LibraryFree(m_storage);
}

float CAdaptiveFir::Output() {
    const voice::FirKernels* kernels = voice::CurrentFirKernels();
    if (kernels != nullptr)
        return OutputWith(*kernels);
    // The plain form, the reference of the lanes: one running sum over the taps in turn.
    Settle();
    float sum = 0.0f;
    for (LONG i = 0; i < m_length; ++i) {
        m_temp[i] = m_readPos[i] * m_coefficients[i];
        sum += m_temp[i];
    }
    m_output = sum;
    return sum;
}

float CAdaptiveFir::OutputWith(const voice::FirKernels& kernels) {
    m_output = kernels.updateAndSum(m_coefficients, m_pendingWindows, m_pendingSteps,
                                    m_pendingCount, m_readPos, m_length);
    m_pendingCount = 0;
    return m_output;
}

float CAdaptiveFir::Adapt(float step) {
    Settle();
    if (voice::FirVectorWidth() == 1) {
        for (LONG i = 0; i < m_length; ++i)
            m_coefficients[i] += step * m_readPos[i];
    } else {
        Pend(step);
    }
    // Adding step times the window to the coefficients raises their product with that window by
    // step times its energy: output 0.5, step 0.1 and energy 2 give 0.7.
    m_output += step * m_energy;
    return m_output;
}

void CAdaptiveFir::Settle() {
    for (LONG u = 0; u < m_pendingCount; ++u)
        voice::FirUpdate(m_coefficients, m_pendingWindows[u], m_pendingSteps[u], m_length);
    m_pendingCount = 0;
}

void CAdaptiveFir::MoveBack() {
    // The pending updates' windows are about to move.
    Settle();
    // Starts one sample before the window, since the next push subtracts that sample from the
    // energy.
    float* from = m_readPos - 1;
    const ptrdiff_t distance = from - m_storage;
    std::memmove(m_storage, from, sizeof(float) * size_t(m_length + 1));
    m_writePos -= distance;
    m_readPos = m_storage + 1;
    // The running product of neighbours starts again from its exact value.
    double cross = 0.0;
    for (const float* p = m_readPos; p + 1 < m_writePos; ++p)
        cross += double(p[0]) * double(p[1]);
    m_cross = float(cross);
}

void CAdaptiveFir::ResetLine() {
    if (m_storage == nullptr)
        return;
    // Covers all six lengths, so the learned coefficients are lost along with the samples.
    std::memset(m_storage, 0, sizeof(float) * size_t(6 * m_length));
    m_writePos = m_storage + m_length;
    m_readPos = m_storage + 1;
    m_energy = 0.0f;
    m_cross = 0.0f;
    m_output = 0.0f;
    m_pendingCount = 0;
}

LONG CAdaptiveFir::IsDiverged() {
    Settle();
    // An odd length leaves the newest coefficient out: with 5 taps, 0 and 1 are weighed against 2
    // and 3. All-zero coefficients give 0.
    const LONG half = m_length / 2;
    double older = 0.0;
    double newer = 0.0;
    for (LONG i = 0; i < m_length; ++i)
        m_temp[i] = std::fabs(m_coefficients[i]);
    for (LONG i = 0; i < half; ++i) {
        older += m_temp[i];
        newer += m_temp[half + i];
    }
    return older > 0.5 * newer ? -1 : 0;
}
