/*
 * Reduces a bin power spectrum to bands and keeps a noise estimate, SNRs and a gain for each band.
 * CBandGain::Process has CBandAnalyzer::Analyze form the bands, then either seeds the noise on the
 * first frame after a Reset or runs the virtual steps UpdateSnr, UpdateNoise and ComputeGain in
 * that order, which pass results on through shared band arrays. CMinStatTracker empties the first
 * and last step and works in UpdateNoise, where it tracks the minimum and then calls the base
 * UpdateSnr against the fresh noise. CBandAnalyzer::Expand goes the other way, from band values
 * back to bins.
 */
#include "driver/voice/band_gain.h"

#include <cstring>

#include "driver/voice/spectral_gain.h"
#include "driver/voice/voice_memory.h"
#include "platform/dsp/float_vectors.h"

namespace {

// Both kernels are symmetric and sum to about 1.01, so a grouped band is a weighted average on the
// scale of one bin, not the total power of its bins.
const float kKernel1[7] = {0.04122f, 0.12446f, 0.21329f, 0.25195f, 0.21329f, 0.12446f, 0.04122f};
const float kKernel2[15] = {0.0067553f, 0.019974f, 0.038909f, 0.061916f, 0.085955f,
                            0.10716f,   0.12175f,  0.12695f,  0.12175f,  0.10716f,
                            0.085955f,  0.061916f, 0.038909f, 0.019974f, 0.0067553f};

const float* Kernel(LONG stage, LONG* length) {
    if (stage <= 1) {
        *length = 7;
        return kKernel1;
    }
    *length = 15;
    return kKernel2;
}

// Marks a sub-window that has no minimum yet; it is so large that the first smoothed power
// compared with it takes its place.
constexpr float kEmptyMinimum = 1e32f;

// The phases a stage's bands are split into at most (its step), and the floats beyond a stage's
// band count each phase holds (a group's last lanes and the kernel's reach, 15 taps at step 2).
constexpr LONG kMaxPhases = 4;
constexpr LONG kPhaseMargin = 4 + 8;

// count bands of one stage into out: band b sums kernel[t] * p[step * b + t] over t < length,
// from 0.0 in the order of t. Four bands at a time run in the lanes of a vector: split into its
// Step phases, the t-th inputs of four neighbouring bands are four neighbouring floats of one
// phase. available is the number of floats readable from p; phases holds kMaxPhases * span.
template <int Step, int Length>
LONG SmoothStageLanes(float* out, const float* p, LONG available, const float* kernel, LONG count,
                      float* phases, LONG span) {
    using plat::vec::v4;
    static_assert(Step <= kMaxPhases, "a phase array per step");
    // Returning 0 tells SmoothStage that no band was done, so its scalar loop takes them all. The
    // second test keeps the furthest load inside one phase: 32 bands with 7 taps at step 2 need 32
    // + 3 + 3 = 38 floats, below a span of 44.
    if (count < 4 || count + 3 + (Length - 1) / Step >= span)
        return 0;
    for (LONG r = 0; r < Step; ++r) {
        float* phase = phases + r * span;
        // Counts the inputs of phase r that lie within available, rounded up: with 10 floats at
        // step 4, phases 0 and 1 hold 3 and phases 2 and 3 hold 2. The rest of the span is zeroed,
        // so p is not read past its end.
        LONG readable = available > r ? (available - r + Step - 1) / Step : 0;
        readable = readable < span ? readable : span;
        for (LONG m = 0; m < readable; ++m)
            phase[m] = p[Step * m + r];
        for (LONG m = readable; m < span; ++m)
            phase[m] = 0.0f;
    }
    float k[Length];
    for (int t = 0; t < Length; ++t)
        k[t] = kernel[t];
    LONG b = 0;
    for (; b + 4 <= count; b += 4) {
        v4 sum = {};
        plat::vec::Repeat<Length>([&](auto t) {
            // Input Step * b + t lies in phase t % Step at index b + t / Step; at step 4, tap 6 of
            // band 10 is p[46], which is phase 2, index 11.
            sum = sum + k[t] * plat::vec::Load(phases + (t % Step) * span + b + t / Step);
        });
        plat::vec::Store(out + b, sum);
    }
    return b;
}

// Runs the two known step and length pairs in vector lanes and finishes the bands left over, or
// all of them if the lanes were declined, one at a time with the same order of additions.
void SmoothStage(float* out, const float* p, LONG available, LONG step, const float* kernel,
                 LONG length, LONG count, float* phases, LONG span) {
    LONG b = 0;
    const bool lanes = plat::vec::FloatWidth() >= 4;
    if (lanes && step == 2 && length == 7)
        b = SmoothStageLanes<2, 7>(out, p, available, kernel, count, phases, span);
    else if (lanes && step == 4 && length == 15)
        b = SmoothStageLanes<4, 15>(out, p, available, kernel, count, phases, span);
    for (; b < count; ++b) {
        const float* q = p + step * b;
        float sum = 0.0f;
        for (LONG t = 0; t < length; ++t)
            sum += kernel[t] * q[t];
        out[b] = sum;
    }
}

// out[R b + r] = in[b] for r < R, b < count.
template <int R>
void RepeatEach(float* out, const float* in, LONG count) {
    for (LONG b = 0; b < count; ++b)
        for (int r = 0; r < R; ++r)
            out[R * b + r] = in[b];
}

float Clamp(float v, float lo, float hi) {
    // Both comparisons made every time, so that a loop of clamps runs side by side.
    const bool below = v < lo;
    const bool above = v > hi;
    return below ? lo : (above ? hi : v);
}

}  // namespace

// Derives the band layout from the frame. For 512 points at 16 kHz there are 65 full bands,
// counting the Nyquist band, and two grouped stages of 32, so 129 bands; a rate other than 16000
// gets one grouped stage. Callers must check the result, since on FALSE the layout fields are set
// but there is no buffer.
BOOLEAN CBandAnalyzer::SetUp(LONG rate, LONG frameLength) {
    Free();
    m_rate = rate;
    m_frameLength = frameLength;
    m_binCount = frameLength / 2 + 1;
    m_decimation = rate == 16000 ? 4 : 2;
    m_stages = rate == 16000 ? 3 : 2;
    m_reducedLength = frameLength / m_decimation;
    m_fullBands = m_reducedLength / 2 + 1;
    m_bandsPerStage = frameLength / (1 << (m_stages + 1));
    m_bandsPerStageCount = m_reducedLength / 4;
    m_bandCount = (m_stages - 1) * m_bandsPerStageCount + m_fullBands;
    LONG length = 0;
    // The last stage has the longest kernel, so half its length is enough padding for the earlier
    // stages too: 7 at 16 kHz, 3 otherwise.
    Kernel(m_stages - 1, &length);
    m_pad = (length - 1) / 2;
    // The layout needs the grouped bands to end at the Nyquist bin.
    if (frameLength < 16 || m_pad >= m_binCount)
        return FALSE;
    m_phaseSpan = m_bandsPerStage + kPhaseMargin;
    m_padded = voice::PoolFloats(SIZE_T(m_binCount + 2 * m_pad + kMaxPhases * m_phaseSpan),
                                 voice::kTagHae2);
    // The phases are the tail of the m_padded allocation and must not be freed on their own.
    m_phases = m_padded != nullptr ? m_padded + m_binCount + 2 * m_pad : nullptr;
    return m_padded != nullptr;
}

void CBandAnalyzer::Free() {
    voice::PoolFree(m_padded);
    m_padded = nullptr;
}

// Writes BandCount() values from BinCount() bins. It uses m_padded and m_phases as scratch, so one
// analyzer cannot serve two calls at the same time.
void CBandAnalyzer::Analyze(float* out, const float* in) {
    const LONG h = m_pad;
    const LONG k = m_binCount;
    // The mirror leaves out the edge bin itself: with h = 3 the padding before bin 0 is bins 3, 2,
    // 1, and the padding after the last bin starts with the one before it.
    for (LONG i = 0; i < h; ++i)
        m_padded[i] = in[h - i];
    std::memcpy(m_padded + h, in, sizeof(float) * size_t(k));
    for (LONG i = 0; i < h; ++i)
        m_padded[h + k + i] = in[k - 2 - i];
    LONG band = m_fullBands - 1 > 0 ? m_fullBands - 1 : 0;
    std::memcpy(out, in, sizeof(float) * size_t(band));
    LONG centre = 0;
    const float* kernel = kKernel1;
    LONG length = 7;
    const LONG paddedLength = k + 2 * h;
    for (LONG s = 1; s < m_stages; ++s) {
        kernel = Kernel(s, &length);
        const LONG step = 1 << s;
        // Bin on which the stage's first band is centred. For 512 points at 16 kHz it is 64 for
        // step 2 and 128 for step 4, just where the previous bands stop.
        const LONG c0 = m_frameLength * step / 4 / m_decimation;
        LONG count = m_bandCount - 1 - band;
        count = count < m_bandsPerStage ? count : m_bandsPerStage;
        if (count > 0) {
            // Bin 0 sits at index h of the padded array, and the start moves back by half a kernel
            // so that the middle tap falls on c0.
            const LONG start = h + c0 - (length - 1) / 2;
            SmoothStage(out + band, m_padded + start, paddedLength - start, step, kernel, length,
                        count, m_phases, m_phaseSpan);
            band += count;
        }
        centre = 2 * c0;
    }
    // The Nyquist band reuses the kernel of the last stage, and centre has ended on the last bin:
    // 2 * 128 = 256 for 512 points at 16 kHz. Half of the taps read the mirrored padding.
    const float* p = m_padded + h + centre - (length - 1) / 2;
    float sum = 0.0f;
    for (LONG t = 0; t < length; ++t)
        sum += kernel[t] * p[t];
    out[m_bandCount - 1] = sum;
}

// Gives each bin the value of its band without interpolation: in the 16 kHz layout band 64 fills
// bins 64 and 65, and band 96 fills bins 128 to 131. Before SetUp there are no stages and just one
// value is copied.
void CBandAnalyzer::Expand(float* out, const float* in) const {
    if (m_stages < 1) {
        out[0] = in[0];
        return;
    }
    LONG bin = 0;
    LONG band = 0;
    for (; band < m_fullBands - 1; ++band)
        out[bin++] = in[band];
    const bool whole = plat::vec::FloatWidth() >= 4;
    for (LONG s = 1; s < m_stages; ++s) {
        const LONG repeats = 1 << s;
        LONG count = m_bandCount - 1 - band;
        count = count < m_bandsPerStage ? count : m_bandsPerStage;
        // The whole-stage copy has no check per bin, so it is taken only if every repeat ends
        // before the Nyquist bin; otherwise the loop below stops at that limit.
        if (whole && count > 0 && bin + count * repeats <= m_binCount - 1 &&
            (repeats == 2 || repeats == 4)) {
            if (repeats == 2)
                RepeatEach<2>(out + bin, in + band, count);
            else
                RepeatEach<4>(out + bin, in + band, count);
            bin += count * repeats;
            band += count;
            continue;
        }
        for (LONG b = 0; b < m_bandsPerStage && band < m_bandCount - 1; ++b, ++band)
            for (LONG r = 0; r < repeats && bin < m_binCount - 1; ++r)
                out[bin++] = in[band];
    }
    while (bin < m_binCount)
        out[bin++] = in[m_bandCount - 1];
}

// Rounds to the nearest band. The offsets 64 and 96 fit frames with 0.032 bins per Hz, such as 512
// points at 16 kHz: 3000 Hz gives 64 + 16 = 80. f is not limited here, so it must lie between 0
// and half the rate.
LONG CBandAnalyzer::BandOfFrequency(float f) const {
    const float perHz = float(m_frameLength) / float(m_rate);
    if (f <= 2000.0f)
        return LONG(f * perHz + 0.5f);
    if (f <= 4000.0f)
        return 64 + LONG((f - 2000.0f) * perHz * 0.5f + 0.5f);
    return 96 + LONG((f - 4000.0f) * perHz * 0.25f + 0.5f);
}

// m_valid stays 0 if the analyzer or the arrays cannot be set up, and Process then does nothing.
CBandGain::CBandGain(float frameMs, ULONG rate) : m_rate(LONG(rate)) {
    m_frameLength = LONG(double(rate) * frameMs / 1000.0 + 0.5);
    m_binCount = m_frameLength / 2 + 1;
    m_analyzer = voice::PoolNew<CBandAnalyzer>(voice::kTagHea4);
    if (m_analyzer == nullptr || !m_analyzer->SetUp(LONG(rate), m_frameLength))
        return;
    m_bandCount = m_analyzer->BandCount();
    const SIZE_T nb = SIZE_T(m_bandCount);
    // Nine band arrays share this block, and only m_prevSnrPost, its start, is freed. A new band
    // array needs both a larger factor here and a pointer below.
    m_prevSnrPost = voice::PoolFloats(9 * nb + SIZE_T(m_binCount), voice::kTagHea4);
    if (m_prevSnrPost == nullptr)
        return;
    m_snrPrio = m_prevSnrPost + nb;
    m_noisePower = m_snrPrio + nb;
    m_gain = m_noisePower + nb;
    m_work = m_gain + nb;
    m_absenceSmooth = m_work + nb;
    m_absence = m_absenceSmooth + nb;
    m_bandX = m_absence + nb;
    m_bandAux = m_bandX + nb;
    m_valid = 1;
    CBandGain::Reset();
}

CBandGain::~CBandGain() {
    voice::PoolFree(m_prevSnrPost);
    voice::PoolDelete(m_analyzer);
}

// With m_bandMode off, x and aux must already hold band values. The frame that seeds the noise
// computes no gain, so the gain of 1 from Reset still stands after it.
void CBandGain::Process(const float* x, const float* aux) {
    if (!m_valid)
        return;
    if (m_bandMode) {
        m_analyzer->Analyze(m_bandX, x);
        x = m_bandX;
        if (aux != nullptr) {
            m_analyzer->Analyze(m_bandAux, aux);
            aux = m_bandAux;
        }
    }
    if (m_initFrames > 0) {
        InitNoise(x, aux);
        --m_initFrames;
    } else {
        UpdateSnr(x, aux);
        UpdateNoise(x, aux);
        ComputeGain();
    }
}

LONG CBandGain::InitNoise(const float* x, const float*) {
    std::memcpy(m_noisePower, x, sizeof(float) * size_t(m_bandCount));
    return 0;
}

// Needs m_inputPower, which a derived class must point at its band power; without it the SNRs stay
// as they are.
LONG CBandGain::UpdateSnr(const float*, const float*) {
    if (m_inputPower == nullptr)
        return 0;
    // The arrays and settings are read through locals so that the bands run side by side (a
    // store through a member pointer could otherwise be taken to change the others).
    const float floor = m_powerFloor;
    const float alpha = m_ddAlpha;
    const float* const noisePower = m_noisePower;
    const float* const inputPower = m_inputPower;
    const float* const gain = m_gain;
    float* const snrPrio = m_snrPrio;
    float* const prevSnrPost = m_prevSnrPost;
    const LONG nb = m_bandCount;
    for (LONG b = m_firstBand; b < nb; ++b) {
        const float noise = noisePower[b] > floor ? noisePower[b] : floor;
        const float gamma = Clamp(inputPower[b] / noise, 0.01f, 100.0f);
        const float excess = gamma - 1.0f > 0.0f ? gamma - 1.0f : 0.0f;
        // gain and prevSnrPost still belong to the previous frame here, so prevSnrPost must be
        // overwritten only afterwards. With a previous SNR of 10, a gain of 0.5 and a gamma of 5
        // now, the result is 0.92 * 10 * 0.25 + 0.08 * 4 = 2.62.
        snrPrio[b] = Clamp(alpha * prevSnrPost[b] * gain[b] * gain[b] + (1.0f - alpha) * excess,
                           0.01f, 100.0f);
        prevSnrPost[b] = gamma;
    }
    return 0;
}

// By now m_prevSnrPost holds this frame's a-posteriori SNR despite its name, because UpdateSnr has
// just stored it.
LONG CBandGain::ComputeGain() {
    for (LONG b = m_firstBand; b < m_bandCount; ++b)
        m_gain[b] = LsaGain(m_snrPrio[b], m_prevSnrPost[b]);
    return 0;
}

// The floor is applied to the copy only; m_gain keeps the unfloored value that the next UpdateSnr
// squares.
void CBandGain::GetGain(float* out) {
    for (LONG b = 0; b < m_bandCount; ++b)
        out[b] = m_gain[b] > m_gainFloor ? m_gain[b] : m_gainFloor;
}

// Restores the default settings too, so a SetBandMode call made earlier is lost. m_noisePower is
// left alone because m_initFrames makes the next frame overwrite it.
void CBandGain::Reset() {
    m_initFrames = 1;
    m_ddAlpha = 0.92f;
    m_gainFloor = 0.08f;
    m_probFloor = 1e-6f;
    m_powerFloor = 1073.74f;
    m_ratioLow = 0.8f;
    m_ratioHigh = 2.4f;
    m_bandMode = 1;
    m_firstBand = 3;
    if (!m_valid)
        return;
    for (LONG b = 0; b < m_bandCount; ++b) {
        m_prevSnrPost[b] = 1.0f;
        m_snrPrio[b] = 0.0f;
        m_gain[b] = 1.0f;
        m_absenceSmooth[b] = 0.99f;
    }
}

CMinStatTracker::CMinStatTracker(ULONG gainOff, float frameMs, float hopMs, ULONG rate)
    : CBandGain(frameMs, rate), m_gainOff(gainOff != 0), m_hopMs(hopMs) {
    m_subWindows = 8;
    // A sub-window lasts about 240 ms: a 16 ms hop gives 15 frames, and eight of them make a
    // window of 120. Hops longer than 240 ms would give 0, hence the lower limit of 1.
    m_subWindowFrames = hopMs > 0.0f ? LONG(240.0f / hopMs) : 1;
    if (m_subWindowFrames < 1)
        m_subWindowFrames = 1;
    m_windowFrames = 8 * m_subWindowFrames;
    if (!m_valid)
        return;
    // The base class has set m_valid, so it is withdrawn until the tracker's own arrays exist; any
    // early return then leaves the object invalid.
    m_valid = 0;
    const SIZE_T nb = SIZE_T(m_bandCount);
    m_smoothPower = voice::PoolFloats(2 * nb, voice::kTagHea3);
    m_newMinimum =
        static_cast<LONG*>(voice::PoolAllocZeroed(2 * nb * sizeof(LONG), voice::kTagHea3));
    // The table starts zeroed, so if a later allocation fails, the entries not reached are null
    // when the destructor walks it.
    m_subMinima = static_cast<float**>(
        voice::PoolAllocZeroed(SIZE_T(m_subWindows) * sizeof(float*), voice::kTagHea3));
    if (m_smoothPower == nullptr || m_newMinimum == nullptr || m_subMinima == nullptr)
        return;
    m_pendingMinimum = m_newMinimum + nb;
    for (LONG u = 0; u < m_subWindows; ++u) {
        m_subMinima[u] = voice::PoolFloats(nb, voice::kTagHea3);
        if (m_subMinima[u] == nullptr)
            return;
    }
    // Makes the base UpdateSnr compare the smoothed power, not the raw frame, with the noise.
    m_inputPower = m_smoothPower;
    m_valid = 1;
    CMinStatTracker::Reset();
}

CMinStatTracker::~CMinStatTracker() {
    if (m_subMinima != nullptr)
        for (LONG u = 0; u < m_subWindows; ++u)
            voice::PoolFree(m_subMinima[u]);
    voice::PoolFree(m_subMinima);
    voice::PoolFree(m_newMinimum);
    voice::PoolFree(m_smoothPower);
}

void CMinStatTracker::Reset() {
    m_subIndex = 0;
    if (m_absence != nullptr)
        std::memset(m_absence, 0, sizeof(float) * size_t(m_bandCount));
    CBandGain::Reset();
}

LONG CMinStatTracker::InitNoise(const float* x, const float* aux) {
    std::memcpy(m_smoothPower, x, sizeof(float) * size_t(m_bandCount));
    m_subIndex = 0;
    // A full counter makes the next TrackMinimum call close a sub-window at once, so the noise
    // comes from tracked minima from the second frame on.
    m_subCounter = m_subWindowFrames;
    for (LONG u = 0; u < m_subWindows; ++u)
        for (LONG b = m_firstBand; b < m_bandCount; ++b)
            m_subMinima[u][b] = kEmptyMinimum;
    return CBandGain::InitNoise(x, aux);
}

// Here m_gain stays at 1, since ComputeGain is empty, and the a-priori SNR follows the previous
// a-posteriori SNR without suppression.
LONG CMinStatTracker::UpdateNoise(const float* x, const float* aux) {
    TrackMinimum(x);
    return CBandGain::UpdateSnr(x, aux);
}

// Smooths the power, lowers the minimum of the current sub-window and derives the noise from it.
// The SNR it reads is the previous frame's, as UpdateNoise refreshes it afterwards.
void CMinStatTracker::TrackMinimum(const float* x) {
    const LONG first = m_firstBand;
    const LONG nb = m_bandCount;
    double sumP = 0.0;
    double sumX = 0.0;
    for (LONG b = first; b < nb; ++b) {
        sumP += m_smoothPower[b];
        sumX += x[b];
    }
    // Measures how far the smoothed total has drifted from the frame's total. If it is three times
    // too high, ratio is 2 and correction 0.2, which is raised to 0.7; m_alphaCorr then goes from
    // 0.98 to 0.896 and the smoothing speeds up.
    const double ratio = sumP / (sumX > m_powerFloor ? sumX : double(m_powerFloor)) - 1.0;
    const float correction = float(1.0 / (ratio * ratio + 1.0));
    m_alphaCorr = 0.7f * m_alphaCorr + 0.3f * (correction > 0.7f ? correction : 0.7f);
    float* current = m_subMinima[m_subIndex];
    // Through locals and without branches, so that the bands run side by side.
    const float scale = m_alphaMax * m_alphaCorr;
    const float* const prevSnrPost = m_prevSnrPost;
    float* const smoothPower = m_smoothPower;
    LONG* const newMinimum = m_newMinimum;
    for (LONG b = first; b < nb; ++b) {
        const float g = prevSnrPost[b] - 1.0f;
        // Smoothing is heaviest when the band sits at the noise level. An SNR of 1 keeps alpha at
        // scale, while an SNR of 3 divides it by 5 and ends at the lower limit of 0.3, so the
        // power follows the input quickly.
        float alpha = scale / (g * g + 1.0f);
        alpha = alpha < 0.3f ? 0.3f : alpha;
        const float smooth = alpha * smoothPower[b] + (1.0f - alpha) * x[b];
        smoothPower[b] = smooth;
        const float twice = 2.0f * smooth;
        const bool lower = current[b] > twice;
        current[b] = lower ? twice : current[b];
        newMinimum[b] = lower ? 1 : 0;
    }
    if (m_subCounter != m_subWindowFrames) {
        // The frame after a boundary always sets a new minimum, because the slot was just emptied,
        // so it must not count as pending. Its value stays in current and can lower the noise one
        // frame later.
        if (m_subCounter > 1) {
            LONG* const pendingMinimum = m_pendingMinimum;
            float* const noisePower = m_noisePower;
            for (LONG b = first; b < nb; ++b) {
                pendingMinimum[b] = newMinimum[b] ? 1 : pendingMinimum[b];
                noisePower[b] = current[b] < noisePower[b] ? current[b] : noisePower[b];
            }
        }
        ++m_subCounter;
        return;
    }
    for (LONG b = first; b < nb; ++b) {
        // A minimum set in the very last frame may still be falling, so only one found earlier in
        // the sub-window counts as pending.
        if (m_newMinimum[b])
            m_pendingMinimum[b] = 0;
        float minimum = m_subMinima[0][b];
        for (LONG u = 1; u < m_subWindows; ++u)
            if (m_subMinima[u][b] < minimum)
                minimum = m_subMinima[u][b];
        m_noisePower[b] = minimum;
        // Lets the noise rise before the old minima expire, but only for a small step: with a
        // minimum of 1000, a current value of 1150 is taken and 1250 is not.
        if (m_pendingMinimum[b] && minimum < current[b] && current[b] < 1.2f * minimum)
            m_noisePower[b] = current[b];
        m_pendingMinimum[b] = 0;
    }
    // The slots form a ring; the oldest sub-window is emptied and reused, and this is how an old
    // low minimum finally drops out.
    if (++m_subIndex >= m_subWindows)
        m_subIndex = 0;
    m_subCounter = 1;
    for (LONG b = first; b < nb; ++b)
        m_subMinima[m_subIndex][b] = kEmptyMinimum;
}
