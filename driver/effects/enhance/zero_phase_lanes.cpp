/*
 * Runs four recursive filters at once, one per vector lane, forwards and then backwards over a
 * block. Init fixes the sizes and zeroes the coefficients, so SetLane must follow it. Process
 * picks the form of the step from m_feedback and the processor, and passes the states by pointer
 * so that they carry over between calls. A non-null m_work also marks the object as ready.
 */
#include "driver/effects/enhance/zero_phase_lanes.h"

#include <cstring>

#include "driver/effects/enhance/iir_section.h"
#include "driver/effects/enhance/zero_phase_passes.h"
#include "driver/engine/core/dsp_alloc.h"

namespace enhance {

namespace {

void SetLaneValue(FloatLanes& v, LONG lane, float value) {
    v[lane] = value;
}

// One step with the feedback overlapped: the feed-forward products summed as in turn, the older
// outputs' feedback products summed oldest first, then both subtracted, the newest output's
// product last.
template <int Order>
[[gnu::always_inline]] inline FloatLanes OverlappedStep(const FloatLanes* b, const FloatLanes* a,
                                                        FloatLanes* x, FloatLanes* y,
                                                        FloatLanes input) {
    // For order 2 the result is (b0 x[n] + b1 x[n-1] + b2 x[n-2] - a2 y[n-2]) - a1 y[n-1]. Only
    // the last product needs the output of the step just before.
    FloatLanes acc = FloatLanes{} + b[0] * input;
#pragma GCC unroll 4
    for (int j = 1; j <= Order; ++j)
        acc += b[j] * x[j - 1];
    FloatLanes older = {};
#pragma GCC unroll 4
    for (int j = Order; j >= 2; --j)
        older += a[j] * y[j - 1];
    acc = (acc - older) - a[1] * y[0];
    ShiftIn<Order>(x, y, input, acc);
    return acc;
}

// Order 1 has no older outputs to sum first, so it takes the direct step under either feedback
// setting.
template <ZeroPhaseLanes::Feedback Kind>
struct PlainSteps {
    template <int Order>
    [[gnu::always_inline]] static FloatLanes Step(const FloatLanes* b, const FloatLanes* a,
                                                  FloatLanes* x, FloatLanes* y, FloatLanes input) {
        if constexpr (Kind == ZeroPhaseLanes::Feedback::kOverlapped && Order >= 2)
            return OverlappedStep<Order>(b, a, x, y, input);
        else
            return DirectFormStep<Order>(b, a, x, y, input);
    }
};

}  // namespace

FloatLanes* AllocateLanes(LONG count) {
    return count <= 0 ? nullptr : DspAllocZeroed<FloatLanes>(static_cast<size_t>(count));
}

NTSTATUS ZeroPhaseLanes::Init(LONG order, LONG lookAhead, LONG capacity, Feedback feedback) {
    // Runs before the checks, so a failed Init leaves the object empty instead of keeping its
    // former filter.
    Free();
    if (order < 1 || order > kMaxOrder || lookAhead < 0 || capacity < 1)
        return STATUS_INVALID_PARAMETER;
    m_work = AllocateLanes(lookAhead + capacity);
    if (m_work == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    m_order = order;
    m_feedback = feedback;
    m_lookAhead = lookAhead;
    m_capacity = capacity;
    for (LONG j = 0; j <= kMaxOrder; ++j) {
        m_b[j] = FloatLanes{};
        m_a[j] = FloatLanes{};
    }
    // Must follow the assignments above, since Clear computes the length of m_work from the
    // look-ahead and capacity.
    Clear();
    return STATUS_SUCCESS;
}

void ZeroPhaseLanes::SetLane(LONG lane, const float* b, const float* a) {
    if (lane < 0 || lane >= kLanes || b == nullptr || a == nullptr)
        return;
    // Entries above m_order are zeroed without reading b or a, so those arrays need only m_order +
    // 1 values.
    for (LONG j = 0; j <= kMaxOrder; ++j) {
        SetLaneValue(m_b[j], lane, j <= m_order ? b[j] : 0.0f);
        SetLaneValue(m_a[j], lane, j >= 1 && j <= m_order ? a[j] : 0.0f);
    }
}

void ZeroPhaseLanes::ClearLane(LONG lane) {
    if (lane < 0 || lane >= kLanes)
        return;
    for (Pass* pass : {&m_forward, &m_backward}) {
        for (LONG j = 0; j < kMaxOrder; ++j) {
            SetLaneValue(pass->x[j], lane, 0.0f);
            SetLaneValue(pass->y[j], lane, 0.0f);
        }
    }
    if (m_work != nullptr) {
        // Only the look-ahead frames at the front carry over between calls, so the rest of m_work
        // needs no clearing here.
        for (LONG i = 0; i < m_lookAhead; ++i)
            SetLaneValue(m_work[i], lane, 0.0f);
    }
}

void ZeroPhaseLanes::Clear() {
    // The coefficients stay, so the filters start again from silence without another SetLane.
    m_forward = Pass{};
    m_backward = Pass{};
    if (m_work != nullptr)
        std::memset(static_cast<void*>(m_work), 0,
                    sizeof(FloatLanes) * static_cast<size_t>(m_lookAhead + m_capacity));
}

void ZeroPhaseLanes::Process(FloatLanes* out, const FloatLanes* in, LONG n) {
    if (m_work == nullptr || n <= 0)
        return;
    // Frames beyond the capacity are not processed, since m_work has no room for them.
    if (n > m_capacity)
        n = m_capacity;
    const ZeroPhaseRun run = {m_b, m_a, &m_forward, &m_backward, m_work, m_lookAhead};
    if (m_feedback == Feedback::kInTurn) {
        RunZeroPhaseOrder<PlainSteps<Feedback::kInTurn>>(m_order, run, out, in, n);
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    // Asked at run time, because a processor without fused multiply-add cannot execute those
    // passes; it falls through to the plain overlapped ones.
    if (FusedArithmetic()) {
        RunZeroPhaseFused(m_order, run, out, in, n);
        return;
    }
#endif
    RunZeroPhaseOrder<PlainSteps<Feedback::kOverlapped>>(m_order, run, out, in, n);
}

void ZeroPhaseLanes::Free() {
    // Coefficients and states are left as they are; the next successful Init clears them.
    DspFreeAndClear(m_work);
    m_order = 0;
    m_lookAhead = 0;
    m_capacity = 0;
}

}  // namespace enhance
