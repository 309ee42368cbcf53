/*
 * Cuts a stream of blocks of any length into fixed hops, filters each full hop and hands it to
 * Process, whose result leaves while the next hop is being gathered. With two bands the hop is
 * brought down to half the rate before Process and back up after it. The recursive filters keep
 * their history between calls and run up to four side by side in vector lanes when their orders
 * allow, else one by one in a plain loop. The window functions are separate helpers.
 */
#include "driver/voice/frame_processor.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "driver/voice/flush_denormals.h"
#include "driver/voice/iir_lanes.h"
#include "driver/voice/voice_memory.h"
#include "platform/dsp/float_vectors.h"

namespace {

// Third-order input high-pass, about -4.3 dB at 100 Hz, at 16 kHz and at 8 kHz.
const float kHighPass16b[] = {0.965463221f, -2.89598775f, 2.89598775f, -0.965463221f};
const float kHighPass16a[] = {1.0f, -2.92930365f, 2.86147904f, -0.93211925f};
const float kHighPass8b[] = {0.932130456f, -2.79483914f, 2.79483914f, -0.932130456f};
const float kHighPass8a[] = {1.0f, -2.85788584f, 2.72718596f, -0.868867218f};
// Ninth-order half-band low-pass for 16 kHz: about -13 dB at 3.8 kHz, -29 dB at 4 kHz.
const float kHalfBandB[] = {0.000301138061f, 0.00271024276f, 0.010840971f,  0.0252955984f,
                            0.0379433967f,   0.0379433967f,  0.0252955984f, 0.010840971f,
                            0.00271024276f,  0.000301138061f};
const float kHalfBandA[] = {1.0f,         -3.76990128f, 8.61841202f,  -13.6566095f, 16.2446671f,
                            -14.8036385f, 10.3126736f,  -5.32420397f, 1.87801564f,  -0.365343899f};

// Adding a half before truncation rounds to the nearest sample for lengths that are not negative:
// 42.4 gives 42, 62.5 gives 63.
LONG RoundLength(double samples) {
    return LONG(samples + 0.5);
}

}  // namespace

// The rate matters to kind 0 alone, where any rate but 16000 gets the 8 kHz table. A kind other
// than 0 or 1 leaves the coefficients unset here.
CIirFilter::CIirFilter(LONG kind, ULONG rate) {
    if (kind == 0) {
        if (rate == 16000)
            SetCoefficients(kHighPass16b, 4, kHighPass16a, 4);
        else
            SetCoefficients(kHighPass8b, 4, kHighPass8a, 4);
    } else if (kind == 1) {
        SetCoefficients(kHalfBandB, 10, kHalfBandA, 10);
    }
}

CIirFilter::~CIirFilter() {
    voice::PoolFree(m_num);
    voice::PoolFree(m_den);
}

// Each block holds the coefficients and, behind them, a history ring of the same length: for nb =
// 4, floats 0 to 3 and 4 to 7. A count below 2 drops that side of the filter. The old blocks are
// freed before the copy, so b and a must not point into them.
void CIirFilter::SetCoefficients(const float* b, LONG nb, const float* a, LONG na) {
    voice::PoolFree(m_num);
    voice::PoolFree(m_den);
    m_num = m_den = nullptr;
    m_numCount = m_denCount = 0;
    if (nb >= 2) {
        m_num = voice::PoolFloats(SIZE_T(2) * SIZE_T(nb), voice::kTagIirf);
        if (m_num == nullptr) {
            m_success = 0;
        } else {
            std::memcpy(m_num, b, sizeof(float) * size_t(nb));
            m_numCount = nb;
        }
    }
    if (na >= 2) {
        m_den = voice::PoolFloats(SIZE_T(2) * SIZE_T(na), voice::kTagIirf);
        if (m_den == nullptr) {
            m_success = 0;
        } else {
            std::memcpy(m_den, a, sizeof(float) * size_t(na));
            m_denCount = na;
        }
    }
    Clear();
    m_initialised = 1;
}

// Clears the history halves and keeps the coefficients. The indices must restart too: after a
// change from order 10 to order 4, an index of 9 would lie outside the new ring.
void CIirFilter::Clear() {
    if (m_num != nullptr)
        std::memset(m_num + m_numCount, 0, sizeof(float) * size_t(m_numCount));
    if (m_den != nullptr)
        std::memset(m_den + m_denCount, 0, sizeof(float) * size_t(m_denCount));
    m_numIndex = m_denIndex = 0;
}

// A lone filter runs as a group of one, so it gets the lanes too when its order has them. A null
// output filters in place.
void CIirFilter::Filter(float* input, LONG count, float* output) {
    CIirFilter* self = this;
    FilterSideBySide(&self, &input, &output, 1, count);
}

// The filters may differ in coefficients but must agree in both orders to share lanes. More than
// four filters, mixed orders or an order missing from the table fall back to FilterPlain, one
// filter after another.
void CIirFilter::FilterSideBySide(CIirFilter* const* filters, float* const* inputs,
                                  float* const* outputs, LONG filterCount, LONG count) {
    if (filterCount <= 0 || count <= 0)
        return;
    BOOLEAN sameOrders = filterCount <= 4;
    for (LONG c = 1; c < filterCount && sameOrders; ++c)
        sameOrders = filters[c]->m_numCount == filters[0]->m_numCount &&
                     filters[c]->m_denCount == filters[0]->m_denCount;
    const LONG nb = filters[0]->m_numCount;
    const LONG na = filters[0]->m_denCount;
    // The orders the voice modules use: the input high-pass (4), the calibration low-pass (6),
    // the ENC's band-passes (7), the delay estimator's pre-filters (9, 11), the half-band (10).
    using Lanes = void (*)(CIirFilter* const*, float* const*, float* const*, LONG, LONG);
    static constexpr struct {
        LONG order;
        Lanes run;
    } kLanes[] = {{4, &FilterLanes<4, 4>}, {6, &FilterLanes<6, 6>},    {7, &FilterLanes<7, 7>},
                  {9, &FilterLanes<9, 9>}, {10, &FilterLanes<10, 10>}, {11, &FilterLanes<11, 11>}};
    for (const auto& lanes : kLanes) {
        if (sameOrders && nb == lanes.order && na == lanes.order)
            return lanes.run(filters, inputs, outputs, filterCount, count);
    }
    for (LONG c = 0; c < filterCount; ++c)
        filters[c]->FilterPlain(inputs[c], count, outputs[c]);
}

template <int Nb, int Na>
void CIirFilter::FilterLanes(CIirFilter* const* filters, float* const* inputs,
                             float* const* outputs, LONG filterCount, LONG count) {
    using plat::vec::Repeat;
    using plat::vec::v4;
    CIirLanes<Nb, Na> lanes(filters, filterCount);
    float* out[4] = {};
    const float* in[4] = {};
    for (LONG c = 0; c < filterCount; ++c) {
        in[c] = inputs[c];
        out[c] = outputs[c] != nullptr ? outputs[c] : inputs[c];
    }
    for (LONG n = 0; n < count; ++n) {
        // Lane by lane with constant indices, which keeps the vector in a register.
        v4 newest = {};
        // With two filters, lanes 2 and 3 have null pointers: the test leaves their input at zero
        // here and skips their output below. Sample n is read in every used lane before any lane
        // writes it, which in-place filtering needs.
        Repeat<4>([&](auto c) {
            if (c < filterCount)
                newest[int(c)] = in[c][n];
        });
        const v4 sum = lanes.Step(newest);
        Repeat<4>([&](auto c) {
            if (c < filterCount)
                out[c][n] = sum[int(c)];
        });
    }
    lanes.Store();
}

// The rings are written backwards, so reading upwards from the index goes from newest to oldest.
// With nb = 4 the first sample lands in slot 0 and the second in slot 3; the second sum then reads
// slots 3, 0, 1, 2, pairing m_num[0] with the newest sample.
void CIirFilter::FilterPlain(float* input, LONG count, float* output) {
    if (output == nullptr)
        output = input;
    const LONG nb = m_numCount;
    const LONG na = m_denCount;
    float* xh = m_num != nullptr ? m_num + nb : nullptr;
    float* yh = m_den != nullptr ? m_den + na : nullptr;
    for (LONG n = 0; n < count; ++n) {
        float y = input[n];
        if (xh != nullptr) {
            xh[m_numIndex] = y;
            float sum = 0.0f;
            LONG idx = m_numIndex;
            for (LONG k = 0; k < nb; ++k) {
                sum += m_num[k] * xh[idx];
                if (++idx == nb)
                    idx = 0;
            }
            y = sum;
            m_numIndex = m_numIndex == 0 ? nb - 1 : m_numIndex - 1;
        }
        if (yh != nullptr) {
            // The slot at m_denIndex awaits the output being made, so the feedback starts one slot
            // further on, at the previous output. m_den[0] is never read: the coefficients must be
            // scaled so that it is 1.
            LONG idx = m_denIndex + 1 == na ? 0 : m_denIndex + 1;
            for (LONG k = 1; k < na; ++k) {
                y -= m_den[k] * yh[idx];
                if (++idx == na)
                    idx = 0;
            }
            yh[m_denIndex] = y;
            m_denIndex = m_denIndex == 0 ? na - 1 : m_denIndex - 1;
        }
        output[n] = y;
    }
}

// The zeros of the Hann curve fall just outside the window, so no sample is wasted on them: n = 3
// gives 0.5, 1, 0.5.
void MakeHannWindow(float* window, LONG n) {
    for (LONG i = 0; i < n; ++i)
        window[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i + 1) / double(n + 1)));
}

// The squares of the falling ramp and of the next frame's rising ramp add up to 1 where they
// overlap, so applying the window twice keeps the level. For ramp = 2 the rise is 0.707, 1 and the
// fall 0.707, 0. The ramp must not exceed n, or the fall would start before the array.
void MakeSqrtHannWindow(float* window, LONG ramp, LONG n) {
    for (LONG i = 0; i < ramp; ++i)
        window[i] = float(std::sqrt((1.0 - std::cos(M_PI * double(i + 1) / double(ramp))) / 2.0));
    for (LONG i = ramp; i < n - ramp; ++i)
        window[i] = 1.0f;
    for (LONG j = 0; j < ramp; ++j)
        window[n - ramp + j] =
            float(std::sqrt((1.0 - std::cos(M_PI * double(ramp - 1 - j) / double(ramp))) / 2.0));
}

CFrameProcessor::CFrameProcessor(CVoiceTransforms* transforms, ULONG rate, LONG channels,
                                 float frameMs, float hopMs, ULONG twoBand, float /*fullScale*/)
    : m_transforms(transforms), m_rate(rate), m_channels(channels) {
    // Modules work at 16-bit full scale whatever the caller passes.
    m_fullScale = 32768.0f;
    if (channels < 1 || channels > kMaxChannels || rate == 0 || frameMs <= 0.0f || hopMs <= 0.0f ||
        transforms == nullptr)
        return;
    if (twoBand != 0 && rate == 16000) {
        m_bandRate = 8000;
        m_twoBand = 1;
        m_bandCount = 2;
    } else {
        m_bandRate = rate;
        m_twoBand = 0;
        m_bandCount = 1;
    }
    // At 16 kHz in two bands, with 20 ms frames and 10 ms hops, this gives m_hop 80, m_frameLength
    // 160, 81 bins, m_fullHop 160, m_hopPerBand 80 and m_overlap 80.
    m_hop = RoundLength(double(m_bandRate) * hopMs / 1000.0);
    m_frameLength = RoundLength(double(m_bandRate) * frameMs / 1000.0);
    m_binCount = m_frameLength / 2 + 1;
    m_fullHop = RoundLength(double(rate) * hopMs / 1000.0);
    m_hopPerBand = m_fullHop / LONG(m_bandCount);
    m_overlap = m_frameLength - m_hopPerBand;
    if (m_fullHop < 1 || m_frameLength < 2)
        return;

    m_allocated = 1;
    m_output = voice::PoolFloats(SIZE_T(m_fullHop), voice::kTagPrep);
    if (m_output == nullptr)
        m_allocated = 0;
    // The first failed allocation ends the loop. What was made stays in the members for the
    // destructor, and m_success then keeps ProcessBlock from running.
    for (LONG c = 0; c < channels && m_allocated; ++c) {
        m_input[c] = voice::PoolFloats(SIZE_T(m_fullHop), voice::kTagPrep);
        // Built for the band rate, because in two bands it runs after the rate has been halved.
        m_highPass[c] = voice::PoolNew<CIirFilter>(voice::kTagPrep, 0, m_bandRate);
        if (m_input[c] == nullptr || m_highPass[c] == nullptr || !m_highPass[c]->IsValid())
            m_allocated = 0;
        if (m_twoBand && m_allocated) {
            m_antiAlias[c] = voice::PoolNew<CIirFilter>(voice::kTagPrep, 1, rate);
            m_band[c] = voice::PoolFloats(SIZE_T(m_fullHop), voice::kTagPrep);
            if (m_antiAlias[c] == nullptr || !m_antiAlias[c]->IsValid() || m_band[c] == nullptr)
                m_allocated = 0;
        }
    }
    if (m_twoBand && m_allocated) {
        m_synthesis = voice::PoolNew<CIirFilter>(voice::kTagPrep, 1, rate);
        // A full hop long, because the synthesis filter later writes its full-rate result over the
        // band samples.
        m_outputBand = voice::PoolFloats(SIZE_T(m_fullHop), voice::kTagPrep);
        m_upsample = voice::PoolFloats(SIZE_T(m_fullHop), voice::kTagPrep);
        if (m_synthesis == nullptr || !m_synthesis->IsValid() || m_outputBand == nullptr ||
            m_upsample == nullptr)
            m_allocated = 0;
    }
    m_inputHighPass = 1;
    m_success = m_allocated;
}

// Runs over kMaxChannels, not m_channels, since the constructor stores the channel count before it
// rejects one out of range.
CFrameProcessor::~CFrameProcessor() {
    for (LONG c = 0; c < kMaxChannels; ++c) {
        voice::PoolFree(m_input[c]);
        voice::PoolFree(m_band[c]);
        voice::PoolDelete(m_highPass[c]);
        voice::PoolDelete(m_antiAlias[c]);
    }
    voice::PoolDelete(m_synthesis);
    voice::PoolFree(m_output);
    voice::PoolFree(m_outputBand);
    voice::PoolFree(m_upsample);
}

LONG CFrameProcessor::ProcessBlock(LONG count, float* output, const float* input0,
                                   const float* input1, const float* input2) {
    if (!m_success || count <= 0)
        return 0;
    // Lives until the return, so the filters and Process all run under the flush.
    std::optional<CFlushDenormals> flush;
    if (m_flushDenormals)
        flush.emplace();
    m_blockInputs[0] = input0;
    m_blockInputs[1] = input1;
    m_blockInputs[2] = input2;
    // With a hop of 160, a phase of 100 and 240 new samples, 340 / 160 gives 2 hops and leaves a
    // phase of 20. The loop below takes the same samples in pieces of 60, 160 and 20.
    const LONG hops = (m_blockPhase + count) / m_fullHop;
    m_blockPhase = (m_blockPhase + count) % m_fullHop;
    const float* in[kMaxChannels] = {input0, input1, input2};
    LONG remaining = count;
    LONG k = remaining < m_fullHop - m_fillPosition ? remaining : m_fullHop - m_fillPosition;
    while (k > 0) {
        for (LONG c = 0; c < m_channels; ++c) {
            if (in[c] != nullptr) {
                std::memcpy(m_input[c] + m_fillPosition, in[c], sizeof(float) * size_t(k));
                in[c] += k;
            }
        }
        // This is the previous hop's result, hence a delay of one hop. It is copied after the
        // inputs, so an output that shares an input's buffer does not overwrite samples still to
        // be taken.
        std::memcpy(output, m_output + m_fillPosition, sizeof(float) * size_t(k));
        output += k;
        m_fillPosition += k;
        if (m_fillPosition >= m_fullHop) {
            float* const inPlace[kMaxChannels] = {};
            if (!m_twoBand) {
                if (m_inputHighPass && !m_highPassInProcess)
                    CIirFilter::FilterSideBySide(m_highPass, m_input, inPlace, m_channels,
                                                 m_fullHop);
                Process(m_output, m_input[0], m_input[1], m_input[2]);
            } else {
                // The low-pass must come before every second sample is dropped, or content above 4
                // kHz would fold into the band.
                CIirFilter::FilterSideBySide(m_antiAlias, m_input, inPlace, m_channels, m_fullHop);
                for (LONG c = 0; c < m_channels; ++c) {
                    for (LONG i = 0; i < m_hopPerBand; ++i)
                        m_band[c][i] = m_input[c][2 * i];
                }
                if (m_inputHighPass && !m_highPassInProcess)
                    CIirFilter::FilterSideBySide(m_highPass, m_band, inPlace, m_channels,
                                                 m_hopPerBand);
                Process(m_outputBand, m_band[0], m_band[1], m_band[2]);
                // Zeros between the band samples bring back the full rate but add a mirror image
                // above 4 kHz, which the synthesis filter attenuates. They also halve the level,
                // which the gain of 2 makes up.
                std::memset(m_upsample, 0, sizeof(float) * size_t(m_fullHop));
                for (LONG i = 0; i < m_hopPerBand; ++i)
                    m_upsample[2 * i] = m_outputBand[i];
                m_synthesis->Filter(m_upsample, m_fullHop, m_outputBand);
                const float gain = float(m_bandCount);
                for (LONG i = 0; i < m_fullHop; ++i)
                    m_output[i] = m_outputBand[i] * gain;
            }
            // A module that did not rewind its hop still starts the next one afresh.
            m_fillPosition = 0;
        }
        remaining -= k;
        // The fill position needs no part here: samples remain only if the last piece completed a
        // hop, which reset it to 0.
        k = remaining < m_fullHop ? remaining : m_fullHop;
    }
    return hops;
}
