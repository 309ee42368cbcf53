// The filters the block-based engines share: a direct-form IIR filter, a forward-backward pair
// with look-ahead, the integer-ratio rate converter built on it, and a delay line. All memory
// comes from DspAlloc and is taken when the object is set up, never while it runs.
#pragma once

#include "platform/kernel/ntdef.h"

// A third-order Butterworth row of the converters' filter table. Row r (0 based) cuts off at
// 1/(2 (r + 2)) of the frame rate the filter runs at: row 0 a quarter, row 1 a sixth, row 2 an
// eighth, row 3 a tenth (the ratio-4 converter).
struct ButterworthRow {
    float lowPass[4];
    float highPass[4];
    float denominator[4];
};
inline constexpr LONG kButterworthRows = 4;
// Null for a row outside the table.
const ButterworthRow* GetButterworthRow(LONG row);

// Direction 0 for equal rates (or a zero rate), 1 when the stream rate is the higher one, -1
// when it is the lower one; ratio is the larger rate over the smaller, rounded down (1 when
// equal).
void DeriveRateRatio(ULONG streamRate, ULONG processingRate, LONG* direction, LONG* ratio);

// Direct-form IIR filter: y[n] = sum b[j] x[n-j] - sum over j >= 1 of a[j] y[n-j]; a[0] is taken
// as 1 and not read.
class DspFilter {
public:
    DspFilter() = default;
    ~DspFilter() { Free(); }
    DspFilter(const DspFilter&) = delete;
    DspFilter& operator=(const DspFilter&) = delete;

    // Stores b when given with nb above 1 and a when given with na above 1 (else no feedback).
    // A failed allocation leaves the filter invalid (valid 0).
    void Init(const float* b, LONG nb, const float* a, LONG na);
    // Filters n samples into out, or in place when out is null; returns the array written.
    float* Process(float* out, const float* in, LONG n);
    void Clear();
    // Copies new coefficients only when the counts equal the stored ones; histories are kept.
    void LoadCoefficients(const float* b, LONG nb, const float* a, LONG na);
    void Free();

    ULONG IsValid() const { return m_valid; }

private:
    // The converters' third-order rows: four taps each way.
    static constexpr LONG kThirdOrderTaps = 4;
    void ProcessThirdOrder(float* target, const float* in, LONG n);

    ULONG m_valid = 0;
    float* m_denominator = nullptr;  // na coefficients followed by the na-entry output history
    float* m_numerator = nullptr;    // nb coefficients followed by the nb-entry input history
    LONG m_na = 0;
    LONG m_nb = 0;
    LONG m_inputIndex = 0;
    LONG m_outputIndex = 0;
};

// Forward-backward filtering of a stream in calls of up to kCapacity frames: the backward pass
// runs over the current call plus the look-ahead kept from the previous one, so the output is
// the zero-phase filtered signal delayed by the look-ahead.
class ZeroPhaseFilter {
public:
    static constexpr LONG kCapacity = 1024;

    ZeroPhaseFilter() = default;
    ~ZeroPhaseFilter() { Free(); }
    ZeroPhaseFilter(const ZeroPhaseFilter&) = delete;
    ZeroPhaseFilter& operator=(const ZeroPhaseFilter&) = delete;

    NTSTATUS Init(LONG lookAhead);
    NTSTATUS SetCoefficients(const float* b, LONG nb, const float* a, LONG na);
    // Replaces the coefficients of both passes without allocating, when the counts equal those
    // given to SetCoefficients; states are kept.
    void LoadCoefficients(const float* b, LONG nb, const float* a, LONG na);
    // n at most kCapacity; out may be in.
    void Process(float* out, const float* in, LONG n);
    void Clear();
    void Free();

    LONG GetLookAhead() const { return m_lookAhead; }

private:
    LONG m_bufferLength = 0;
    LONG m_lookAhead = 0;
    DspFilter m_forward;
    DspFilter m_backward;
    float* m_forwardOut = nullptr;
    float* m_reversed = nullptr;
    float* m_backwardOut = nullptr;
};

// Integer-ratio conversion between a stream rate and a processing rate through the
// zero-phase low-pass of the table row ratio - 1. With equal rates it does nothing.
class RateConverter {
public:
    static constexpr LONG kLookAhead = 64;
    static constexpr LONG kWorkLength = 4096;
    static constexpr LONG kMaxRatio = kButterworthRows;

    RateConverter() = default;
    ~RateConverter() { Free(); }
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    // STATUS_INVALID_PARAMETER for a zero rate or a ratio above kMaxRatio,
    // STATUS_INSUFFICIENT_RESOURCES when memory runs out.
    NTSTATUS Init(ULONG streamRate, ULONG processingRate);
    // n stream frames into n / ratio; returns the frames written.
    LONG Decimate(float* out, const float* in, LONG n);
    // n frames into n x ratio (at most the zero-phase capacity); returns the frames written.
    LONG Interpolate(float* out, const float* in, LONG n);
    void Clear();
    LONG GetDelay() const { return m_decimator.GetLookAhead(); }
    void Free();

    LONG GetDirection() const { return m_direction; }
    LONG GetRatio() const { return m_ratio; }

private:
    ULONG m_processingRate = 0;
    ULONG m_streamRate = 0;
    LONG m_direction = 0;
    LONG m_ratio = 1;
    ZeroPhaseFilter m_decimator;
    ZeroPhaseFilter m_interpolator;
    float* m_work = nullptr;
};

// A delay line of D frames for blocks of up to N frames.
class SampleHistory {
public:
    SampleHistory() = default;
    ~SampleHistory() { Free(); }
    SampleHistory(const SampleHistory&) = delete;
    SampleHistory& operator=(const SampleHistory&) = delete;

    // Valid stays 0 when the allocation fails.
    void Init(LONG delay, LONG block);
    // Appends n frames (at most N) after moving the stored ones n places towards the start;
    // after a push of N frames the first N frames are the input delayed by D. Returns n.
    LONG Push(const float* data, LONG n);
    const float* Data() const { return m_data; }
    void Clear();
    void Free();

    ULONG IsValid() const { return m_valid; }
    LONG GetDelay() const { return m_delay; }

private:
    ULONG m_valid = 0;
    LONG m_block = 0;
    LONG m_delay = 0;
    float* m_data = nullptr;
};

// Four channels side by side in the lanes of one vector.
using ChannelLanes = float __attribute__((vector_size(16)));
inline constexpr LONG kChannelLanes = 4;

// Up to four channels of n frames into lanes (missing channels are silent), and back out.
void GatherLanes(ChannelLanes* lanes, const float* const* channels, LONG count, LONG n);
void ScatterLanes(float* const* channels, LONG count, const ChannelLanes* lanes, LONG n);

// The converters' zero-phase filter (ZeroPhaseFilter with third-order coefficients) on four
// channels at once, one per lane. Each lane does exactly the float operations, in the same
// order, of the one-channel filter, so every channel's output is the same to the bit.
class ZeroPhaseFilterLanes {
public:
    static constexpr LONG kCapacity = ZeroPhaseFilter::kCapacity;
    static constexpr LONG kTaps = 4;

    ZeroPhaseFilterLanes() = default;
    ~ZeroPhaseFilterLanes() { Free(); }
    ZeroPhaseFilterLanes(const ZeroPhaseFilterLanes&) = delete;
    ZeroPhaseFilterLanes& operator=(const ZeroPhaseFilterLanes&) = delete;

    // Four numerator and four denominator coefficients (a[0] taken as 1).
    NTSTATUS Init(LONG lookAhead, const float* b, const float* a);
    // n at most kCapacity; out may be in.
    void Process(ChannelLanes* out, const ChannelLanes* in, LONG n);
    void Clear();
    void Free();

private:
    // The three newest inputs and outputs of one pass, newest first.
    struct History {
        ChannelLanes x[3];
        ChannelLanes y[3];
    };

    LONG m_lookAhead = 0;
    float m_b[kTaps] = {};
    float m_a[kTaps] = {};
    History m_forward = {};
    History m_backward = {};
    ChannelLanes* m_forwardOut = nullptr;  // the look-ahead kept from the last call, then this one
};

// RateConverter on four channels at once, one per lane, with the same outputs to the bit.
class RateConverterLanes {
public:
    RateConverterLanes() = default;
    ~RateConverterLanes() { Free(); }
    RateConverterLanes(const RateConverterLanes&) = delete;
    RateConverterLanes& operator=(const RateConverterLanes&) = delete;

    // STATUS_INVALID_PARAMETER for a zero rate or a ratio above RateConverter::kMaxRatio,
    // STATUS_INSUFFICIENT_RESOURCES when memory runs out.
    NTSTATUS Init(ULONG streamRate, ULONG processingRate);
    // n frames of count (1 to 4) channels into n / ratio; returns the frames written.
    LONG Decimate(float* const* out, const float* const* in, LONG count, LONG n);
    // n frames into n x ratio (at most the zero-phase capacity); returns the frames written.
    LONG Interpolate(float* const* out, const float* const* in, LONG count, LONG n);
    void Clear();
    void Free();

private:
    LONG m_direction = 0;
    LONG m_ratio = 1;
    ZeroPhaseFilterLanes m_decimator;
    ZeroPhaseFilterLanes m_interpolator;
    ChannelLanes* m_work = nullptr;
};
