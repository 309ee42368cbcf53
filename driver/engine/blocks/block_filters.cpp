/*
 * Resamples audio by whole-number ratios between a stream rate and a processing rate, for one
 * channel or for several packed side by side. The low-pass runs forward and then backward over its
 * own output, which cancels the phase shift at the price of a fixed look-ahead delay. Going down,
 * the signal is filtered and then thinned; going up, zeros are inserted and then smoothed away.
 * Init has to succeed before processing, histories carry over from call to call, and Clear
 * restarts the signal while keeping the coefficients. The coefficients come from a table computed
 * at start-up.
 */
#include "driver/engine/blocks/block_filters.h"

#include <cmath>
#include <cstring>

#include "driver/engine/core/dsp_alloc.h"

namespace {

float* AllocateFloats(LONG count) {
    return static_cast<float*>(DspAlloc(sizeof(float) * static_cast<size_t>(count)));
}

void ZeroFloats(float* data, LONG count) {
    if (data != nullptr)
        std::memset(data, 0, sizeof(float) * static_cast<size_t>(count));
}

// Third-order Butterworth by the bilinear transform, cut-off at 1/(2 r) of the frame rate.
ButterworthRow DesignRow(int r) {
    // The tangent pre-warps the cut-off so that the bilinear transform puts it in the right place.
    // For r = 2, k = 1 and d = 6: the low-pass row is 1/6, 1/2, 1/2, 1/6 over 1, 0, 1/3, 0, which
    // passes a constant signal at gain 1. r must be above 1, as the tangent has a pole at r = 1.
    const double k = std::tan(M_PI / (2.0 * r));
    const double k2 = k * k;
    const double k3 = k2 * k;
    const double d = 1.0 + 2.0 * k + 2.0 * k2 + k3;
    ButterworthRow row{};
    const double low[4] = {1, 3, 3, 1};
    const double high[4] = {1, -3, 3, -1};
    const double a[4] = {d, 3 * k3 + 2 * k2 - 2 * k - 3, 3 * k3 - 2 * k2 - 2 * k + 3,
                         k3 - 2 * k2 + 2 * k - 1};
    // Dividing by d makes denominator[0] equal 1. The filters rely on this, since their recursions
    // skip that coefficient.
    for (int j = 0; j < 4; ++j) {
        row.lowPass[j] = static_cast<float>(k3 / d * low[j]);
        row.highPass[j] = static_cast<float>(high[j] / d);
        row.denominator[j] = static_cast<float>(a[j] / d);
    }
    return row;
}

struct ButterworthTable {
    ButterworthRow rows[kButterworthRows];
    ButterworthTable() {
        for (int i = 0; i < kButterworthRows; ++i)
            rows[i] = DesignRow(i + 2);
    }
};

// Filled during static initialisation, so code that runs in another file's static initialisers may
// find the table still zero.
const ButterworthTable kTable;

}  // namespace

const ButterworthRow* GetButterworthRow(LONG row) {
    return row >= 0 && row < kButterworthRows ? &kTable.rows[row] : nullptr;
}

// direction is 1 when the stream is the faster side, -1 when it is the slower, and 0 for equal or
// zero rates. Integer division drops any fraction: 96000 against 48000 gives 1 and 2, 44100
// against 48000 gives -1 and 1.
void DeriveRateRatio(ULONG streamRate, ULONG processingRate, LONG* direction, LONG* ratio) {
    *direction = 0;
    *ratio = 1;
    if (streamRate == 0 || processingRate == 0 || streamRate == processingRate)
        return;
    *direction = streamRate > processingRate ? 1 : -1;
    *ratio = static_cast<LONG>(streamRate > processingRate ? streamRate / processingRate
                                                           : processingRate / streamRate);
}

// DspFilter.

void DspFilter::Init(const float* b, LONG nb, const float* a, LONG na) {
    // Leaves both lengths at 0 and m_valid at 0, so it must precede the assignments below. A side
    // with fewer than two taps then stays null and Process skips it.
    Free();
    m_valid = 1;
    if (b != nullptr && nb > 1) {
        // One allocation holds the nb coefficients followed by a circular history of the same
        // length.
        m_numerator = AllocateFloats(2 * nb);
        if (m_numerator == nullptr) {
            m_valid = 0;
        } else {
            std::memcpy(m_numerator, b, sizeof(float) * static_cast<size_t>(nb));
            m_nb = nb;
        }
    }
    if (a != nullptr && na > 1) {
        m_denominator = AllocateFloats(2 * na);
        if (m_denominator == nullptr) {
            m_valid = 0;
        } else {
            std::memcpy(m_denominator, a, sizeof(float) * static_cast<size_t>(na));
            m_na = na;
        }
    }
    Clear();
}

float* DspFilter::Process(float* out, const float* in, LONG n) {
    // A null out means filtering in place; the loops take in the input sample before writing the
    // output at its position.
    float* target = out != nullptr ? out : const_cast<float*>(in);
    if (m_nb == kThirdOrderTaps && m_na == kThirdOrderTaps && n > 0) {
        ProcessThirdOrder(target, in, n);
        return target;
    }
    float* inputHistory = m_numerator != nullptr ? m_numerator + m_nb : nullptr;
    float* outputHistory = m_denominator != nullptr ? m_denominator + m_na : nullptr;
    for (LONG i = 0; i < n; ++i) {
        const float x = in[i];
        float acc = x;
        if (inputHistory != nullptr) {
            // The newest input sits at the input index, older ones follow it circularly.
            inputHistory[m_inputIndex] = x;
            acc = 0.0f;
            LONG k = m_inputIndex;
            for (LONG j = 0; j < m_nb; ++j) {
                acc += m_numerator[j] * inputHistory[k];
                if (++k == m_nb)
                    k = 0;
            }
            // Stepping back lands on the oldest input, which the next sample overwrites. With four
            // taps, x goes to slot 0 with older inputs in 1 to 3, and the next x goes to slot 3.
            if (--m_inputIndex < 0)
                m_inputIndex = m_nb - 1;
        }
        if (outputHistory != nullptr) {
            // The output index holds y[n-1]; older outputs follow it circularly.
            LONG k = m_outputIndex;
            for (LONG j = 1; j < m_na; ++j) {
                acc -= m_denominator[j] * outputHistory[k];
                if (++k == m_na)
                    k = 0;
            }
            // Moves only after the sum has been read. The slot reached holds the one output the
            // sum did not use, so it is free for the new one.
            if (--m_outputIndex < 0)
                m_outputIndex = m_na - 1;
            outputHistory[m_outputIndex] = acc;
        }
        target[i] = acc;
    }
    return target;
}

void DspFilter::ProcessThirdOrder(float* target, const float* in, LONG n) {
    // The same sums in the same order as the per-sample loop, but block-wise: the feed-forward
    // part of a run of samples at once over a straight copy of the inputs (the three before the
    // run ahead of them), which the compiler vectorises, then the feedback recursion with its
    // three outputs in registers. The circular histories are read once and written back once.
    constexpr LONG kRun = 256;
    float* inputHistory = m_numerator + kThirdOrderTaps;
    float* outputHistory = m_denominator + kThirdOrderTaps;
    // The mask replaces a modulo and holds only while kThirdOrderTaps is a power of two.
    const auto older = [](LONG index, LONG age) { return (index + age) & (kThirdOrderTaps - 1); };
    float line[kRun + 3];
    // The input index names the slot the next input will take, so the newest past input is one
    // further on. The output index already names the newest output, hence the different offsets
    // below.
    line[2] = inputHistory[older(m_inputIndex, 1)];
    line[1] = inputHistory[older(m_inputIndex, 2)];
    line[0] = inputHistory[older(m_inputIndex, 3)];
    float y1 = outputHistory[m_outputIndex];
    float y2 = outputHistory[older(m_outputIndex, 1)];
    float y3 = outputHistory[older(m_outputIndex, 2)];
    const float b0 = m_numerator[0], b1 = m_numerator[1], b2 = m_numerator[2], b3 = m_numerator[3];
    const float a1 = m_denominator[1], a2 = m_denominator[2], a3 = m_denominator[3];
    float sums[kRun];
    for (LONG first = 0; first < n; first += kRun) {
        const LONG count = n - first < kRun ? n - first : kRun;
        // Copying the run before its outputs are written is what makes in-place use work.
        std::memcpy(line + 3, in + first, sizeof(float) * static_cast<size_t>(count));
        for (LONG i = 0; i < count; ++i)
            sums[i] =
                (((0.0f + b0 * line[i + 3]) + b1 * line[i + 2]) + b2 * line[i + 1]) + b3 * line[i];
        for (LONG i = 0; i < count; ++i) {
            const float y = ((sums[i] - a1 * y1) - a2 * y2) - a3 * y3;
            y3 = y2;
            y2 = y1;
            y1 = y;
            target[first + i] = y;
        }
        // Moves the last three inputs to the front for the next run. The ascending order matters
        // for short runs: with count = 1 the sources are line[1] to line[3], each read before it
        // is overwritten.
        line[0] = line[count];
        line[1] = line[count + 1];
        line[2] = line[count + 2];
    }
    // Back into the circular layout the per-sample loop leaves: after n samples both indexes
    // have stepped back n places, the newest input and output at their new index's neighbours.
    m_inputIndex = older(m_inputIndex, -(n & (kThirdOrderTaps - 1)) + kThirdOrderTaps);
    m_outputIndex = older(m_outputIndex, -(n & (kThirdOrderTaps - 1)) + kThirdOrderTaps);
    inputHistory[older(m_inputIndex, 1)] = line[2];
    inputHistory[older(m_inputIndex, 2)] = line[1];
    inputHistory[older(m_inputIndex, 3)] = line[0];
    outputHistory[m_outputIndex] = y1;
    outputHistory[older(m_outputIndex, 1)] = y2;
    outputHistory[older(m_outputIndex, 2)] = y3;
}

void DspFilter::Clear() {
    if (m_numerator != nullptr)
        ZeroFloats(m_numerator + m_nb, m_nb);
    if (m_denominator != nullptr)
        ZeroFloats(m_denominator + m_na, m_na);
    m_inputIndex = 0;
    m_outputIndex = 0;
}

// Swaps coefficients while the signal runs: histories and indexes stay, so the output goes on from
// its past. The lengths must match those given to Init; otherwise nothing changes.
void DspFilter::LoadCoefficients(const float* b, LONG nb, const float* a, LONG na) {
    if (nb != m_nb || na != m_na)
        return;
    if (m_numerator != nullptr && b != nullptr)
        std::memcpy(m_numerator, b, sizeof(float) * static_cast<size_t>(nb));
    if (m_denominator != nullptr && a != nullptr)
        std::memcpy(m_denominator, a, sizeof(float) * static_cast<size_t>(na));
}

// With both lengths at 0, a later Process hands the input through unchanged.
void DspFilter::Free() {
    DspFreeAndClear(m_numerator);
    DspFreeAndClear(m_denominator);
    m_nb = 0;
    m_na = 0;
    m_valid = 0;
}

// ZeroPhaseFilter.

NTSTATUS ZeroPhaseFilter::Init(LONG lookAhead) {
    // This also frees the two inner filters, so SetCoefficients has to be called after Init, not
    // before.
    Free();
    if (lookAhead < 0)
        return STATUS_INVALID_PARAMETER;
    m_lookAhead = lookAhead;
    m_bufferLength = lookAhead + kCapacity;
    m_forwardOut = AllocateFloats(m_bufferLength);
    m_reversed = AllocateFloats(m_bufferLength);
    m_backwardOut = AllocateFloats(m_bufferLength);
    if (m_forwardOut == nullptr || m_reversed == nullptr || m_backwardOut == nullptr) {
        Free();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Clear();
    return STATUS_SUCCESS;
}

// The two passes get the same coefficients but separate filters, because each keeps its own
// history. On failure one of them may still hold memory until Free.
NTSTATUS ZeroPhaseFilter::SetCoefficients(const float* b, LONG nb, const float* a, LONG na) {
    m_forward.Init(b, nb, a, na);
    m_backward.Init(b, nb, a, na);
    return m_forward.IsValid() && m_backward.IsValid() ? STATUS_SUCCESS
                                                       : STATUS_INSUFFICIENT_RESOURCES;
}

void ZeroPhaseFilter::LoadCoefficients(const float* b, LONG nb, const float* a, LONG na) {
    m_forward.LoadCoefficients(b, nb, a, na);
    m_backward.LoadCoefficients(b, nb, a, na);
}

// The output lags the input by the look-ahead. With a look-ahead of 4 and n = 8, span is 12: the
// backward pass first runs through the four newest forward outputs, which are not returned yet,
// and out[0] comes from m_forwardOut[0], the result for an input of four samples earlier. Input
// beyond kCapacity is not processed.
void ZeroPhaseFilter::Process(float* out, const float* in, LONG n) {
    if (m_forwardOut == nullptr || n <= 0)
        return;
    if (n > kCapacity)
        n = kCapacity;
    const LONG span = m_lookAhead + n;
    m_forward.Process(m_forwardOut + m_lookAhead, in, n);
    for (LONG i = 0; i < span; ++i)
        m_reversed[i] = m_forwardOut[span - 1 - i];
    m_backward.Process(m_backwardOut, m_reversed, span);
    for (LONG i = 0; i < n; ++i)
        out[i] = m_backwardOut[span - 1 - i];
    // Keeps the newest forward outputs for the next call. The ranges overlap when n is below the
    // look-ahead, hence memmove.
    std::memmove(m_forwardOut, m_forwardOut + n, sizeof(float) * static_cast<size_t>(m_lookAhead));
}

void ZeroPhaseFilter::Clear() {
    ZeroFloats(m_forwardOut, m_bufferLength);
    ZeroFloats(m_reversed, m_bufferLength);
    ZeroFloats(m_backwardOut, m_bufferLength);
    m_forward.Clear();
    m_backward.Clear();
}

void ZeroPhaseFilter::Free() {
    m_forward.Free();
    m_backward.Free();
    DspFreeAndClear(m_forwardOut);
    DspFreeAndClear(m_reversed);
    DspFreeAndClear(m_backwardOut);
    m_bufferLength = 0;
}

// RateConverter.

NTSTATUS RateConverter::Init(ULONG streamRate, ULONG processingRate) {
    Free();
    if (streamRate == 0 || processingRate == 0)
        return STATUS_INVALID_PARAMETER;
    m_streamRate = streamRate;
    m_processingRate = processingRate;
    DeriveRateRatio(streamRate, processingRate, &m_direction, &m_ratio);
    if (m_ratio > kMaxRatio)
        return STATUS_INVALID_PARAMETER;
    m_work = AllocateFloats(kWorkLength);
    if (m_work == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Equal rates need no low-pass, so both filters stay without buffers.
    if (m_direction == 0)
        return STATUS_SUCCESS;
    // Row ratio - 1 is the design for r = ratio + 1. For 96000 to 48000 that is r = 3, a cut-off
    // of 96000 / 6 = 16000 Hz, below the 24000 Hz limit of the slower side. The pointer is used
    // unchecked, so kMaxRatio must not exceed kButterworthRows.
    const ButterworthRow* row = GetButterworthRow(m_ratio - 1);
    for (ZeroPhaseFilter* filter : {&m_decimator, &m_interpolator}) {
        NTSTATUS status = filter->Init(kLookAhead);
        if (NT_SUCCESS(status))
            status = filter->SetCoefficients(row->lowPass, 4, row->denominator, 4);
        if (!NT_SUCCESS(status)) {
            Free();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

LONG RateConverter::Decimate(float* out, const float* in, LONG n) {
    if (m_work == nullptr || n <= 0)
        return 0;
    if (n > ZeroPhaseFilter::kCapacity)
        n = ZeroPhaseFilter::kCapacity;
    // Filtering has to come before the thinning, or content above half the lower rate would fold
    // back into the audible band.
    m_decimator.Process(m_work, in, n);
    // Picking restarts at index 0 in each call, so n should be a multiple of the ratio: with a
    // ratio of 2, n = 5 yields samples 0 and 2, and sample 4 is left out.
    const LONG produced = n / m_ratio;
    for (LONG k = 0; k < produced; ++k)
        out[k] = m_work[m_ratio * k];
    return produced;
}

LONG RateConverter::Interpolate(float* out, const float* in, LONG n) {
    if (m_work == nullptr || n <= 0)
        return 0;
    // The limit applies to the longer output, so the input is cut to what fits; the return value
    // tells how many samples out received.
    if (n * m_ratio > ZeroPhaseFilter::kCapacity)
        n = ZeroPhaseFilter::kCapacity / m_ratio;
    const LONG produced = n * m_ratio;
    // The zeros must be in place before the inputs are set between them: with a ratio of 2, inputs
    // 1 and 2 become 1, 0, 2, 0.
    ZeroFloats(m_work, produced);
    for (LONG k = 0; k < n; ++k)
        m_work[m_ratio * k] = in[k];
    m_interpolator.Process(out, m_work, produced);
    // Zero stuffing leaves 1/ratio of the energy in the pass band.
    const float gain = static_cast<float>(m_ratio);
    for (LONG k = 0; k < produced; ++k)
        out[k] *= gain;
    return produced;
}

void RateConverter::Clear() {
    m_decimator.Clear();
    m_interpolator.Clear();
}

void RateConverter::Free() {
    m_decimator.Free();
    m_interpolator.Free();
    DspFreeAndClear(m_work);
    m_direction = 0;
    m_ratio = 1;
}

// SampleHistory.

void SampleHistory::Init(LONG delay, LONG block) {
    // Init returns nothing, so a negative size or a failed allocation shows only in m_valid
    // staying 0.
    Free();
    if (delay < 0 || block < 0)
        return;
    m_data = AllocateFloats(delay + block);
    if (m_data == nullptr)
        return;
    m_delay = delay;
    m_block = block;
    m_valid = 1;
    Clear();
}

LONG SampleHistory::Push(const float* data, LONG n) {
    if (m_data == nullptr || n <= 0)
        return 0;
    // Capping at m_block means at least m_delay older samples survive a push. The excess is left
    // out, and the return value says how many were taken.
    if (n > m_block)
        n = m_block;
    const LONG length = m_delay + m_block;
    // The newest sample is kept at the end of the buffer. With a delay of 4, a block of 8 and n =
    // 3, nine samples move to the front and the new ones fill slots 9 to 11.
    std::memmove(m_data, m_data + n, sizeof(float) * static_cast<size_t>(length - n));
    std::memcpy(m_data + length - n, data, sizeof(float) * static_cast<size_t>(n));
    return n;
}

void SampleHistory::Clear() {
    ZeroFloats(m_data, m_delay + m_block);
}

void SampleHistory::Free() {
    DspFreeAndClear(m_data);
    m_valid = 0;
    m_delay = 0;
    m_block = 0;
}

// Lanes.

void GatherLanes(ChannelLanes* lanes, const float* const* channels, LONG count, LONG n) {
    for (LONG i = 0; i < n; ++i) {
        // Lanes beyond count stay zero, so the filters carry silence in them. count must not
        // exceed the number of lanes.
        ChannelLanes v = {};
        for (LONG c = 0; c < count; ++c)
            v[c] = channels[c][i];
        lanes[i] = v;
    }
}

void ScatterLanes(float* const* channels, LONG count, const ChannelLanes* lanes, LONG n) {
    for (LONG c = 0; c < count; ++c) {
        float* out = channels[c];
        for (LONG i = 0; i < n; ++i)
            out[i] = lanes[i][c];
    }
}

NTSTATUS ZeroPhaseFilterLanes::Init(LONG lookAhead, const float* b, const float* a) {
    Free();
    if (lookAhead < 0 || b == nullptr || a == nullptr)
        return STATUS_INVALID_PARAMETER;
    // One buffer is enough here, because Process walks it downwards instead of making a reversed
    // copy.
    m_forwardOut = static_cast<ChannelLanes*>(
        DspAlloc(sizeof(ChannelLanes) * static_cast<size_t>(lookAhead + kCapacity)));
    if (m_forwardOut == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    m_lookAhead = lookAhead;
    std::memcpy(m_b, b, sizeof(m_b));
    std::memcpy(m_a, a, sizeof(m_a));
    // Must follow the assignment of m_lookAhead, which sets how many frames Clear zeroes.
    Clear();
    return STATUS_SUCCESS;
}

void ZeroPhaseFilterLanes::Process(ChannelLanes* out, const ChannelLanes* in, LONG n) {
    if (m_forwardOut == nullptr || n <= 0)
        return;
    if (n > kCapacity)
        n = kCapacity;
    const float b0 = m_b[0], b1 = m_b[1], b2 = m_b[2], b3 = m_b[3];
    const float a1 = m_a[1], a2 = m_a[2], a3 = m_a[3];
    // One step of the recursion, summed as the one-channel filter sums it.
    const auto step = [=](History& h, ChannelLanes x) {
        const ChannelLanes sum = (((0.0f + b0 * x) + b1 * h.x[0]) + b2 * h.x[1]) + b3 * h.x[2];
        const ChannelLanes y = ((sum - a1 * h.y[0]) - a2 * h.y[1]) - a3 * h.y[2];
        h.x[2] = h.x[1];
        h.x[1] = h.x[0];
        h.x[0] = x;
        h.y[2] = h.y[1];
        h.y[1] = h.y[0];
        h.y[0] = y;
        return y;
    };
    // The recursion works on a copy of the history; without the write-back after the loop the next
    // call would repeat from the old state. The whole input is consumed before out is written, so
    // both may be one buffer.
    History forward = m_forward;
    ChannelLanes* const fresh = m_forwardOut + m_lookAhead;
    for (LONG i = 0; i < n; ++i)
        fresh[i] = step(forward, in[i]);
    m_forward = forward;
    // The backward pass runs from the newest frame to the oldest kept one; its outputs for the
    // look-ahead frames only carry its state on, the others are this call's, oldest first.
    History backward = m_backward;
    const LONG span = m_lookAhead + n;
    LONG j = span - 1;
    // With a look-ahead of 4 and n = 8, j runs from 11 to 8 for the state alone, then from 7 to 0
    // writing out.
    for (; j >= n; --j)
        step(backward, m_forwardOut[j]);
    for (; j >= 0; --j)
        out[j] = step(backward, m_forwardOut[j]);
    m_backward = backward;
    std::memmove(m_forwardOut, m_forwardOut + n,
                 sizeof(ChannelLanes) * static_cast<size_t>(m_lookAhead));
}

void ZeroPhaseFilterLanes::Clear() {
    m_forward = {};
    m_backward = {};
    // Zeroing the look-ahead frames is enough, as Process writes the ones after them before
    // reading them.
    if (m_forwardOut != nullptr)
        std::memset(m_forwardOut, 0, sizeof(ChannelLanes) * static_cast<size_t>(m_lookAhead));
}

void ZeroPhaseFilterLanes::Free() {
    DspFreeAndClear(m_forwardOut);
    m_lookAhead = 0;
}

NTSTATUS RateConverterLanes::Init(ULONG streamRate, ULONG processingRate) {
    Free();
    if (streamRate == 0 || processingRate == 0)
        return STATUS_INVALID_PARAMETER;
    DeriveRateRatio(streamRate, processingRate, &m_direction, &m_ratio);
    if (m_ratio > RateConverter::kMaxRatio)
        return STATUS_INVALID_PARAMETER;
    // One work buffer serves both directions, as neither the input of Decimate nor the output of
    // Interpolate may exceed kCapacity frames.
    m_work = static_cast<ChannelLanes*>(
        DspAlloc(sizeof(ChannelLanes) * static_cast<size_t>(ZeroPhaseFilterLanes::kCapacity)));
    if (m_work == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (m_direction == 0)
        return STATUS_SUCCESS;
    const ButterworthRow* row = GetButterworthRow(m_ratio - 1);
    for (ZeroPhaseFilterLanes* filter : {&m_decimator, &m_interpolator}) {
        const NTSTATUS status =
            filter->Init(RateConverter::kLookAhead, row->lowPass, row->denominator);
        if (!NT_SUCCESS(status)) {
            Free();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

LONG RateConverterLanes::Decimate(float* const* out, const float* const* in, LONG count, LONG n) {
    // An unusable converter or a channel count outside the lanes yields 0, and the outputs are
    // left untouched.
    if (m_work == nullptr || n <= 0 || count < 1 || count > kChannelLanes)
        return 0;
    if (n > ZeroPhaseFilterLanes::kCapacity)
        n = ZeroPhaseFilterLanes::kCapacity;
    GatherLanes(m_work, in, count, n);
    m_decimator.Process(m_work, m_work, n);
    const LONG produced = n / m_ratio;
    for (LONG c = 0; c < count; ++c) {
        float* target = out[c];
        for (LONG k = 0; k < produced; ++k)
            target[k] = m_work[m_ratio * k][c];
    }
    return produced;
}

LONG RateConverterLanes::Interpolate(float* const* out, const float* const* in, LONG count,
                                     LONG n) {
    if (m_work == nullptr || n <= 0 || count < 1 || count > kChannelLanes)
        return 0;
    if (n * m_ratio > ZeroPhaseFilterLanes::kCapacity)
        n = ZeroPhaseFilterLanes::kCapacity / m_ratio;
    const LONG produced = n * m_ratio;
    std::memset(m_work, 0, sizeof(ChannelLanes) * static_cast<size_t>(produced));
    // Builds a whole frame across the channels before storing it, so lanes without a channel are
    // zero in the stuffed signal too.
    for (LONG k = 0; k < n; ++k) {
        ChannelLanes v = {};
        for (LONG c = 0; c < count; ++c)
            v[c] = in[c][k];
        m_work[m_ratio * k] = v;
    }
    m_interpolator.Process(m_work, m_work, produced);
    // Zero stuffing leaves 1/ratio of the energy in the pass band.
    const float gain = static_cast<float>(m_ratio);
    for (LONG k = 0; k < produced; ++k)
        m_work[k] *= gain;
    ScatterLanes(out, count, m_work, produced);
    return produced;
}

// Drops the signal history but keeps ratio and coefficients, so processing can go on without
// another Init.
void RateConverterLanes::Clear() {
    m_decimator.Clear();
    m_interpolator.Clear();
}

void RateConverterLanes::Free() {
    m_decimator.Free();
    m_interpolator.Free();
    DspFreeAndClear(m_work);
    m_direction = 0;
    m_ratio = 1;
}
