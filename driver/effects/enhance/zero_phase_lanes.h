// Four forward-backward IIR filters run side by side, one per lane of a four-float vector: each
// lane computes exactly what a ZeroPhaseFilter with the same coefficients and look-ahead
// computes (the same products summed in the same order, so the same floats), but the four
// recursions share one pass over the block instead of four. A stage packs into the lanes the
// filters that see the same block (both channels of a pair, or two filters of a channel), so
// the latency of one recursion hides the others'.
//
// Each lane has its own coefficients of up to kMaxOrder (a lane of lower order is padded with
// zero coefficients, which adds nothing), its own states and its own clear. The work buffer is
// allocated by Init and never while the filters run.
#pragma once

#include "driver/effects/enhance/float_lanes.h"
#include "platform/kernel/ntdef.h"

namespace enhance {

// count zeroed four-lane frames from the engine's allocator, or null; and their release.
FloatLanes* AllocateLanes(LONG count);

// The recursion's states of one pass, newest first: inputs x[n-1]... and outputs y[n-1]...
struct ZeroPhasePass {
    static constexpr LONG kMaxOrder = 4;
    FloatLanes x[kMaxOrder];
    FloatLanes y[kMaxOrder];
};

// What one call of the forward and backward passes works on: the coefficients, both passes'
// states, and the forward output with the look-ahead kept from the previous call in front.
struct ZeroPhaseRun {
    const FloatLanes* b;
    const FloatLanes* a;
    ZeroPhasePass* forward;
    ZeroPhasePass* backward;
    FloatLanes* work;
    LONG lookAhead;
};

// The passes of an overlapped filter of order 1 to 4 with fused multiply-adds: the feed-forward
// products fused into their sum, the feedback products subtracted oldest first, each fused, so a
// step waits on the step before through one fused operation. Built only for x86 processors and
// called only where FusedArithmetic() says they have FMA.
void RunZeroPhaseFused(LONG order, const ZeroPhaseRun& run, FloatLanes* out, const FloatLanes* in,
                       LONG n);

class ZeroPhaseLanes {
public:
    static constexpr LONG kLanes = 4;
    static constexpr LONG kMaxOrder = 4;

    // How a step subtracts its feedback products. In turn: newest output first, the engine
    // filter's floats to the bit, each step waiting on the whole chain of subtractions after
    // the newest output. Overlapped: the older outputs' products are summed first and the
    // newest's subtracted last, so a step waits only on one product and one subtraction after
    // the step before; the same filter, rounded differently (for order 2 and up). Where the
    // processor has FMA, the overlapped passes are RunZeroPhaseFused's (rounded apart at every
    // order).
    enum class Feedback { kInTurn, kOverlapped };

    ZeroPhaseLanes() = default;
    ~ZeroPhaseLanes() { Free(); }
    ZeroPhaseLanes(const ZeroPhaseLanes&) = delete;
    ZeroPhaseLanes& operator=(const ZeroPhaseLanes&) = delete;

    // order 1 to kMaxOrder, calls of up to capacity frames. STATUS_INVALID_PARAMETER for an
    // order or size outside that, STATUS_INSUFFICIENT_RESOURCES when memory runs out. Every lane
    // starts with zero coefficients (silent) and cleared states.
    NTSTATUS Init(LONG order, LONG lookAhead, LONG capacity, Feedback feedback = Feedback::kInTurn);
    // order + 1 numerator and denominator coefficients (a[0] is taken as 1 and not read); the
    // lane's states are kept.
    void SetLane(LONG lane, const float* b, const float* a);
    void ClearLane(LONG lane);
    void Clear();
    // n frames (at most the capacity) of four lanes in, the zero-phase filtered frames delayed
    // by the look-ahead out; out may be in.
    void Process(FloatLanes* out, const FloatLanes* in, LONG n);
    void Free();

    bool IsValid() const { return m_work != nullptr; }
    LONG GetLookAhead() const { return m_lookAhead; }

private:
    // The forward pass's states and the backward pass's.
    using Pass = ZeroPhasePass;

    FloatLanes m_b[kMaxOrder + 1] = {};
    FloatLanes m_a[kMaxOrder + 1] = {};
    Pass m_forward = {};
    Pass m_backward = {};
    // The forward pass's output: the look-ahead kept from the previous call, then this call's.
    FloatLanes* m_work = nullptr;
    LONG m_order = 0;
    Feedback m_feedback = Feedback::kInTurn;
    LONG m_lookAhead = 0;
    LONG m_capacity = 0;
};

}  // namespace enhance
