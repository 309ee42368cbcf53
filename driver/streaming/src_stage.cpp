/*
 * Resamples audio through one queue of float samples per channel. A filter stage's Process appends
 * its output at Output + Pending and reports in Count how many inputs it took; Consume removes
 * samples from the front. CSrcSplit fills its queues from interleaved frames through Deinterleave
 * instead, the band stages change the rate by a whole factor with IPP filters, and CSrcPolyphase
 * converts in the ratio 147 to 160. The filter stages need a successful Init and then Reset before
 * Process.
 */
#include "driver/streaming/src_stage.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "driver/device/software_processing_interface.h"
#include "driver/streaming/src_filter_tables.h"
#include "platform/dsp/ipp_convert.h"
#include "platform/dsp/ipp_vector.h"

namespace {

void FreeBuffer(PVOID block) {
    if (block)
        ExFreePoolWithTag(block, SRC_STAGE_BUFFER_TAG);
}

PVOID AllocateBuffer(ULONG bytes) {
    return ExAllocatePoolZero(NonPagedPool, bytes, SRC_STAGE_BUFFER_TAG);
}

// The float version of a format: same rate and channels, 32-bit float samples.
WAVEFORMATEXTENSIBLE FloatVersion(const WAVEFORMATEXTENSIBLE& format) {
    WAVEFORMATEXTENSIBLE f = format;
    if (SampleTypeOf(&format) == WAVE_FORMAT_IEEE_FLOAT)
        return f;
    // An extensible format names its sample type in SubFormat, a plain one in the tag itself.
    if (f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        f.Samples.wValidBitsPerSample = 32;
    } else {
        f.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    }
    f.Format.wBitsPerSample = 32;
    // Both sizes follow from the wider samples: 16-bit stereo at 48000 Hz goes from 4 to 8 bytes a
    // frame, which makes 384000 bytes per second.
    f.Format.nBlockAlign = WORD(f.Format.nChannels * 4);
    f.Format.nAvgBytesPerSec = f.Format.nSamplesPerSec * f.Format.nBlockAlign;
    return f;
}

}  // namespace

// ---- CSrcStage ----

CSrcStage::~CSrcStage() {
    for (ChannelState& c : m_Channels) {
        FreeBuffer(c.UpWork);
        FreeBuffer(c.DownWork);
        FreeBuffer(c.Output);
    }
}

bool CSrcStage::Init() {
    const ULONG up = UpBufferSize();
    const ULONG down = DownBufferSize();
    if (m_Initialized || up == 0 || down == 0)
        return false;
    m_Capacity = kSrcStageCapacity;
    bool allocated = true;
    for (ChannelState& c : m_Channels) {
        c.DownWork = static_cast<PUCHAR>(AllocateBuffer(down));
        c.UpWork = static_cast<PUCHAR>(AllocateBuffer(up));
        c.Output = static_cast<float*>(AllocateBuffer(m_Capacity * sizeof(float)));
        allocated = allocated && c.DownWork && c.UpWork && c.Output;
    }
    // Buffers already obtained stay in m_Channels for the destructor, whose FreeBuffer accepts
    // null for the rest.
    if (!allocated)
        return false;
    m_Initialized = 1;
    return true;
}

bool CSrcStage::Consume(ULONG Channel, ULONG Count) {
    if (Channel >= MAX_SOFTWARE_DSP_PROCESS_CHANNELS)
        return false;
    ChannelState& c = m_Channels[Channel];
    if (Count > c.Pending)
        return false;
    const ULONG remaining = c.Pending - Count;
    // The queue is always read from Output[0], so the rest moves to the front. With 480 pending
    // and 441 consumed, 39 samples move; ippsMove_32f allows the ranges to overlap.
    if (Count && remaining)
        ippsMove_32f(c.Output + Count, c.Output, int(remaining));
    c.Pending = remaining;
    return true;
}

void CSrcStage::ClearPending() {
    for (ChannelState& c : m_Channels)
        c.Pending = 0;
}

// ---- CSrcSplit ----

CSrcSplit::~CSrcSplit() {
    delete m_Conversion;
}

bool CSrcSplit::CreateChannelConversion() {
    if (m_Conversion)
        return false;
    m_Conversion = new (NonPagedPool, CHANNEL_CONVERSION_TAG) CChannelConversion();
    // If Init fails the object stays in m_Conversion, so another call returns false and the
    // destructor deletes it.
    return m_Conversion && m_Conversion->Init();
}

bool CSrcSplit::Process(ULONG, const float*, PULONG) {
    return false;
}

bool CSrcSplit::Reset() {
    ClearPending();
    return true;
}

bool CSrcSplit::SetFormat(const WAVEFORMATEXTENSIBLE* InFormat,
                          const WAVEFORMATEXTENSIBLE* OutFormat) {
    m_InFormat = *InFormat;
    m_OutFormat = *OutFormat;
    if (!m_Conversion)
        return false;
    // Deinterleave hands the conversion samples that are already float, so it gets float versions
    // while the members keep the real formats.
    const WAVEFORMATEXTENSIBLE in = FloatVersion(m_InFormat);
    const WAVEFORMATEXTENSIBLE out = FloatVersion(m_OutFormat);
    return m_Conversion->SetFormat(&in, &out);
}

bool CSrcSplit::Deinterleave(const BYTE* Source, float* Scratch, PULONG Frames,
                             const WAVEFORMATEXTENSIBLE* InFormat) {
    // The queue is held to 10 ms, measured on channel 0. At 48000 Hz that is 480 frames: with 100
    // held and 600 offered, 380 are taken. A full queue takes 0 and still succeeds.
    const ULONG limit = InFormat->Format.nSamplesPerSec / 100;
    const ULONG held = m_Channels[0].Pending;
    const ULONG n = std::min<ULONG>(*Frames, held < limit ? limit - held : 0);
    *Frames = n;
    if (n == 0)
        return true;
    const int channels = InFormat->Format.nChannels;
    const int samples = int(n) * channels;
    // The last argument is a power of two to divide by, which brings full scale to 1.0: a 16-bit
    // sample of 16384 over 2^15 gives 0.5.
    switch (InFormat->Format.wBitsPerSample) {
        case 16:
            ippsConvert_16s32f_Sfs(reinterpret_cast<const Ipp16s*>(Source), Scratch, samples, 15);
            break;
        case 24:
            ippsConvert_24s32f_Sfs(Source, Scratch, samples, 23);
            break;
        default:
            if (SampleTypeOf(InFormat) == WAVE_FORMAT_IEEE_FLOAT)
                ippsCopy_32f(reinterpret_cast<const Ipp32f*>(Source), Scratch, samples);
            else
                ippsConvert_32s32f_Sfs(reinterpret_cast<const Ipp32s*>(Source), Scratch, samples,
                                       31);
            break;
    }
    // Set before Pending moves on, these pointers mark where the new samples start, so the
    // conversion is given this call's frames alone.
    float* fresh[MAX_SOFTWARE_DSP_PROCESS_CHANNELS] = {};
    for (int c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++c)
        fresh[c] = m_Channels[c].Output + m_Channels[c].Pending;
    ippsDeinterleave_32f(Scratch, channels, int(n), fresh);
    for (int c = 0; c < channels; ++c)
        m_Channels[c].Pending += n;
    if (m_Conversion)
        m_Conversion->Process(fresh, LONG(n), 0);
    return true;
}

// ---- CSrcBandStage ----

ULONG CSrcBandStage::UpBufferSize() {
    // An IPP error is turned into 0, which makes Init fail.
    int bytes = 0;
    return ippsFIRMRGetStateSize_32f(m_TapCount, int(m_Factor), 1, &bytes) == ippStsNoErr
               ? ULONG(bytes)
               : 0;
}

ULONG CSrcBandStage::DownBufferSize() {
    int bytes = 0;
    return ippsFIRMRGetStateSize_32f(m_TapCount, 1, int(m_Factor), &bytes) == ippStsNoErr
               ? ULONG(bytes)
               : 0;
}

bool CSrcBandStage::Reset() {
    if (!m_Initialized)
        return false;
    // The filter is built for one direction while Process chooses its arithmetic by m_Up, so a
    // change of m_Up needs a Reset.
    const int up = m_Up ? int(m_Factor) : 1;
    const int down = m_Up ? 1 : int(m_Factor);
    static_assert(sizeof(m_UpTaps) / sizeof(float) >= kSrcQuarterBandLength);
    // Upsampling puts m_Factor - 1 zeros between inputs, which lowers the level by m_Factor; the
    // scaled taps restore it.
    for (int k = 0; k < m_TapCount; ++k)
        m_UpTaps[k] = m_Taps[k] * float(m_Factor);
    for (ChannelState& c : m_Channels) {
        if (ippsFIRMRInit_32f(&c.Filter, m_Up ? m_UpTaps : m_Taps, m_TapCount, up, 0, down, 0,
                              nullptr, m_Up ? c.UpWork : c.DownWork) != ippStsNoErr)
            return false;
        c.Pending = 0;
    }
    return true;
}

bool CSrcBandStage::Process(ULONG Channel, const float* Source, PULONG Count) {
    ChannelState& c = m_Channels[Channel];
    ULONG left = *Count;
    ULONG taken = 0;
    if (m_Up) {
        while (left > 0 && Room(Channel) >= m_Factor) {
            // Each filter step takes one input and writes m_Factor outputs. At factor 2, with 100
            // inputs and room for 150 samples, 75 are taken and 25 stay with the caller.
            const ULONG inputs = std::min(left, Room(Channel) / m_Factor);
            float* out = c.Output + c.Pending;
            ippsFIR_32f(Source + taken, out, int(inputs), c.Filter);
            taken += inputs;
            left -= inputs;
            c.Pending += inputs * m_Factor;
        }
    } else {
        while (left >= m_Factor && Room(Channel) > 0) {
            // Each step takes m_Factor inputs for one output. At factor 4, 10 inputs give 2
            // outputs and 8 are taken; the other 2 must be offered again.
            const ULONG outputs = std::min(Room(Channel), left / m_Factor);
            ippsFIR_32f(Source + taken, c.Output + c.Pending, int(outputs), c.Filter);
            taken += outputs * m_Factor;
            left -= outputs * m_Factor;
            c.Pending += outputs;
        }
    }
    *Count = taken;
    return true;
}

CSrcHalfBand::CSrcHalfBand() : CSrcBandStage(2, kSrcHalfBandTaps, kSrcHalfBandLength) {}

CSrcQuarterBand::CSrcQuarterBand() : CSrcBandStage(4, kSrcQuarterBandTaps, kSrcQuarterBandLength) {}

// ---- CSrcPolyphase ----
//
// An output is the sum over k of h[k] x[n - k], kept as four partial sums by k mod 4 (lane l
// adds the taps 4b + l in turn) and finished as (s0 + s2) + (s1 + s3): the order of a single-
// sample filter call. The rows keep each group of four taps reversed, so that group b pairs with
// the four inputs x[n - 4b - 3] .. x[n - 4b] loaded forward; lane j then holds the partial sum
// of k mod 4 = 3 - j, and the sums are finished in that same order.

namespace {

// PhaseOutput works in whole groups of four, so leftover taps would be dropped.
static_assert(kSrcInterpolationTaps % 4 == 0 && kSrcDecimationTaps % 4 == 0);

// Places 4 to 7 of a row receive taps 7, 6, 5, 4: for k = 5 the index is 5 - 1 + 3 - 1 = 6.
template <int Taps, int Phases>
void ReverseGroups(const float (&bank)[Phases][Taps], float (&rows)[Phases][Taps]) {
    for (int p = 0; p < Phases; ++p)
        for (int k = 0; k < Taps; ++k)
            rows[p][k] = bank[p][k - k % 4 + 3 - k % 4];
}

// One output: Row's taps (groups reversed) over the inputs ending at Newest.
template <int Taps>
inline float PhaseOutput(const float* row, const float* newest) {
    // The newest input needs Taps - 1 samples before it, and each row must start on a 16-byte
    // boundary for _mm_load_ps; the inputs may be unaligned.
    __m128 acc = _mm_setzero_ps();
    for (int b = 0; b < Taps / 4; ++b)
        acc =
            _mm_add_ps(acc, _mm_mul_ps(_mm_load_ps(row + 4 * b), _mm_loadu_ps(newest - 4 * b - 3)));
    alignas(16) float lane[4];
    _mm_store_ps(lane, acc);
    // Float addition is not associative, so another order could change the last bits.
    return (lane[3] + lane[1]) + (lane[2] + lane[0]);
}

}  // namespace

CSrcPolyphase::CSrcPolyphase() {
    static_assert(sizeof(m_UpRows) == sizeof(kSrcInterpolationBank));
    static_assert(sizeof(m_DownRows) == sizeof(kSrcDecimationBank));
    ReverseGroups(kSrcInterpolationBank, m_UpRows);
    ReverseGroups(kSrcDecimationBank, m_DownRows);
}

bool CSrcPolyphase::Reset() {
    if (!m_Initialized)
        return false;
    for (int c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++c) {
        m_Phase[c] = 0;
        ippsZero_32f(m_History[c], kHistoryLength);
    }
    ClearPending();
    return true;
}

// Count comes back as the inputs taken, which may be none; the result is true either way, so the
// caller must look at Count.
bool CSrcPolyphase::Process(ULONG Channel, const float* Source, PULONG Count) {
    *Count = m_Up ? Interpolate(Channel, Source, *Count) : Decimate(Channel, Source, *Count);
    return true;
}

ULONG CSrcPolyphase::FillWindow(ULONG Channel, const float* Source, ULONG Count, float* Window) {
    const ULONG n = std::min(Count, kChunk);
    // The past lies directly before the new inputs, so the filter can reach back across calls in
    // one straight run.
    std::memcpy(Window, m_History[Channel], sizeof(m_History[Channel]));
    std::memcpy(Window + kHistoryLength, Source, n * sizeof(float));
    return n;
}

void CSrcPolyphase::KeepHistory(ULONG Channel, const float* Window, ULONG Used) {
    // Keeps the kHistoryLength samples just before the first input not taken; with Used 0 the
    // history stays as it was.
    std::memcpy(m_History[Channel], Window + Used, kHistoryLength * sizeof(float));
}

// 147 -> 160: each input gives an output for every phase that falls before the next input.
// Stopped by a full queue, the input whose outputs were begun is not taken; its phase is kept,
// so the next call goes on with its remaining outputs.
ULONG CSrcPolyphase::Interpolate(ULONG Channel, const float* Source, ULONG Count) {
    ChannelState& c = m_Channels[Channel];
    ULONG& phase = m_Phase[Channel];
    alignas(16) float window[kHistoryLength + kChunk];
    ULONG taken = 0;
    while (taken < Count && c.Pending < m_Capacity) {
        const ULONG n = FillWindow(Channel, Source + taken, Count - taken, window);
        float* out = c.Output + c.Pending;
        ULONG used = 0, made = 0;
        while (used < n && made < m_Capacity - c.Pending) {
            out[made++] =
                PhaseOutput<kSrcInterpolationTaps>(m_UpRows[phase], window + kHistoryLength + used);
            // From phase 0 the first input gives rows 0 and 147; then 294 - 160 = 134 moves on to
            // the second input, which gives row 134 alone.
            phase += kSrcDecimationPhases;
            if (phase >= kSrcInterpolationPhases) {
                phase -= kSrcInterpolationPhases;
                ++used;
            }
        }
        // An input with outputs still to come is not in used, so the caller must offer that same
        // sample first next time.
        KeepHistory(Channel, window, used);
        c.Pending += made;
        taken += used;
    }
    return taken;
}

// 160 -> 147: one output per input, the phase moving 13 on each; when it passes 147 the next
// input only joins the history. That skip is made as soon as the input is there, even with the
// queue full.
ULONG CSrcPolyphase::Decimate(ULONG Channel, const float* Source, ULONG Count) {
    constexpr ULONG kStep = kSrcInterpolationPhases - kSrcDecimationPhases;
    ChannelState& c = m_Channels[Channel];
    ULONG& phase = m_Phase[Channel];
    alignas(16) float window[kHistoryLength + kChunk];
    ULONG taken = 0;
    while (taken < Count && (c.Pending < m_Capacity || phase >= kSrcDecimationPhases)) {
        const ULONG n = FillWindow(Channel, Source + taken, Count - taken, window);
        float* out = c.Output + c.Pending;
        ULONG used = 0, made = 0;
        // Makes a skip left over when an earlier pass ran out of input; the loop condition ensures
        // that there is an input to skip.
        if (phase >= kSrcDecimationPhases) {
            phase -= kSrcDecimationPhases;
            ++used;
        }
        while (used < n && made < m_Capacity - c.Pending) {
            out[made++] =
                PhaseOutput<kSrcDecimationTaps>(m_DownRows[phase], window + kHistoryLength + used);
            ++used;
            phase += kStep;
            // Phases 0, 13 and so on to 143 give 12 outputs; the next, 156, becomes 9 and one
            // input is passed over. With no input left, phase stays at 147 or more and the skip
            // waits.
            if (phase >= kSrcDecimationPhases && used < n) {
                phase -= kSrcDecimationPhases;
                ++used;
            }
        }
        KeepHistory(Channel, window, used);
        c.Pending += made;
        taken += used;
    }
    return taken;
}
