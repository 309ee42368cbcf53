// Signal blocks of the voice modules: a forward complex FFT on split real and imaginary arrays,
// and the adaptive FIR filter under every normalised-LMS stage of the voice engine.
//
// CAdaptiveFir keeps its delay line as a straight run of samples, so that the filter window is
// always L contiguous floats (w[0] meets the oldest sample of the window): the output, the
// update and the divergence test are then plain vector operations. When the window reaches the
// end of the line, the last L + 1 samples move back to its start.
//
// The output and the update run in vector lanes (fir_lanes.h), and an update is carried out
// together with the next output: Adapt returns the posterior output at once (it follows from
// the window energy) and leaves the step pending; the next Output moves the coefficients and
// sums them against the new window in the same pass, which halves the trips through the
// coefficients. Anything that reads or replaces the coefficients applies the pending steps
// first (Settle); the owners settle at the end of each block.
//
// A block run (Run) goes further: two samples share one pass. The pass applies the pending
// steps and sums the coefficients against both windows; the second sample's output is then its
// sum plus the first sample's step times the product of the two windows (kept running, like the
// energy), which is what the coefficients after the first step give, rounded otherwise.
#pragma once

#include "driver/voice/fir_lanes.h"
#include "platform/dsp/ipp_fft.h"
#include "platform/kernel/ntdef.h"

// The wave-format record the blocks carry; no caller in the voice engine relies on it beyond
// its default.
struct VoiceWaveFormat {
    USHORT formatTag = 1;
    USHORT channels = 2;
    ULONG samplesPerSec = 44100;
    ULONG avgBytesPerSec = 176400;
    USHORT blockAlign = 4;
    USHORT bitsPerSample = 16;
    USHORT extraSize = 0;
};

class CSignalBlock {
public:
    CSignalBlock() = default;
    virtual ~CSignalBlock() = default;
    CSignalBlock(const CSignalBlock&) = delete;
    CSignalBlock& operator=(const CSignalBlock&) = delete;

    virtual void SetBlockSize(LONG size) { m_blockSize = m_blockSizeOut = size; }
    virtual LONG GetBlockSize() const { return m_blockSizeOut; }
    virtual void SetFormat(const VoiceWaveFormat& format) { m_formatIn = m_formatOut = format; }
    virtual const VoiceWaveFormat& GetFormat() const { return m_formatOut; }
    virtual LONG Reset() {
        m_state = 0;
        return 0;
    }

    BOOLEAN IsValid() const { return m_valid != 0; }

protected:
    LONG m_blockSize = 128;
    LONG m_blockSizeOut = 128;
    VoiceWaveFormat m_formatIn;
    VoiceWaveFormat m_formatOut;
    LONG m_state = 0;
    LONG m_valid = 1;
};

// Transform operations that do nothing unless a derived block provides them.
class CSignalTransform : public CSignalBlock {
public:
    virtual LONG Prepare() { return 0; }
    virtual LONG TransformInPlace(float* re, float* im, LONG n) { return 0; }
    virtual LONG Operation3() { return 0; }
    virtual LONG Operation4() { return 0; }
    virtual LONG Operation5() { return 0; }
};

// Unnormalised forward DFT X[k] = sum x[n] e^(-j 2 pi k n / N) of a power-of-two size.
class CFftTransform : public CSignalTransform {
public:
    CFftTransform() = default;
    ~CFftTransform() override;

    // order = floor(log2 n); a new order (at least 1) marks the plan for rebuilding. Returns the
    // new size, or the computed order when nothing changed; n <= 1 changes nothing.
    LONG SetSize(LONG n);
    // Rebuilds the plan and work arrays after a size change (0), or does nothing (-1).
    LONG Prepare() override;
    LONG TransformInPlace(float* re, float* im, LONG n) override {
        return Transform(re, im, re, im, n);
    }
    // Forward transform of (srcRe, srcIm) into (dstRe, dstIm); the arrays may coincide.
    // Returns n (0 when no plan could be made).
    virtual LONG Transform(const float* srcRe, const float* srcIm, float* dstRe, float* dstIm,
                           LONG n);

    LONG Size() const { return m_size; }

private:
    void FreePlan();

    LONG m_order = 0;
    LONG m_size = 0;
    IppsFFTSpec_C_32fc* m_spec = nullptr;
};

class CAdaptiveFir final : public CSignalTransform {
public:
    explicit CAdaptiveFir(LONG length);
    ~CAdaptiveFir() override;

    // Appends x to the line; the energy follows the window.
    void Push(float x) {
        float energy = m_energy;
        PushEach(&x, 1, &energy);
    }
    // Prior output: the window times the coefficients (after a pending update).
    virtual float Output();
    // w += step * window; returns the posterior output.
    float Adapt(float step);
    // Drops the oldest window sample (stored into *out when given).
    void Advance(float* out = nullptr) {
        if (out != nullptr)
            *out = *m_readPos;
        if (m_readPos + 2 <= m_writePos)
            m_cross -= m_readPos[0] * m_readPos[1];
        ++m_readPos;
        if (m_readPos >= m_lineEnd)
            MoveBack();
    }
    // Runs n samples through the filter in order, as Push, Output, Adapt and Advance would one
    // by one. For each sample i, x[i] joins the line and onSample(i, prior, energy, adapts,
    // step) sees the prior output and the window energy; where adapts(i) holds, it may set
    // step and return true, and the coefficients take that step before the next output (the
    // posterior output is prior + step * energy). The kernels are chosen once, and a stretch
    // of samples that do not adapt is summed several windows per pass over the coefficients.
    // adapts(i) says what sample i may do: kHolds (no update), kMayUpdate, or kAlone (it may
    // also replace the coefficients between its output and its update, so it shares no pass).
    template <typename Adapts, typename OnSample>
    void Run(const float* x, LONG n, Adapts adapts, OnSample onSample);
    enum : int { kHolds = 0, kMayUpdate = 1, kAlone = 2 };
    void ResetLine();
    // -1 when the older half of the coefficients carries more than half the absolute weight of
    // the newer half, else 0.
    LONG IsDiverged();
    // Applies an update that Adapt left for the next Output.
    void Settle();
    float* Coefficients() {
        Settle();
        return m_coefficients;
    }
    // Block runs take vectors of at most `widest` floats (4, 8 or 16): short filters pass over
    // their coefficients faster in narrower ones. The lanes give the same bits at every width.
    void LimitLanes(size_t widest) { m_widestLanes = widest; }
    const float* Window() const { return m_readPos; }
    LONG Length() const { return m_length; }
    float Energy() const { return m_energy; }
    float LastOutput() const { return m_output; }

private:
    // The longest stretch summed at once.
    static constexpr LONG kStretch = 64;

    float OutputWith(const voice::FirKernels& kernels);
    // Moves the last L + 1 samples back to the start of the line when the window reaches its end.
    void MoveBack();
    // Advance, count times (count at most the room left on the line), the running values in
    // registers.
    void AdvanceEach(LONG count) {
        float cross = m_cross;
        float* read = m_readPos;
        for (LONG j = 0; j < count; ++j, ++read)
            if (read + 2 <= m_writePos)
                cross -= read[0] * read[1];
        m_cross = cross;
        m_readPos = read;
        if (m_readPos >= m_lineEnd)
            MoveBack();
    }
    // Pushes count samples, the window energy after each into energies; the running values stay
    // in registers (a store into the line could otherwise be taken to change them).
    void PushEach(const float* x, LONG count, float* energies) {
        float energy = m_energy;
        float cross = m_cross;
        float* write = m_writePos;
        for (LONG j = 0; j < count; ++j) {
            // The sample that leaves lies L + 1 places before the advanced write position.
            const float leaving = write[-m_length];
            if (write > m_readPos)
                cross += write[-1] * x[j];
            *write++ = x[j];
            energy += x[j] * x[j] - leaving * leaving;
            energies[j] = energy;
        }
        m_energy = energy;
        m_cross = cross;
        m_writePos = write;
    }
    void Pend(float step) {
        m_pendingSteps[m_pendingCount] = step;
        m_pendingWindows[m_pendingCount] = m_readPos;
        ++m_pendingCount;
    }

    float* m_storage = nullptr;
    float* m_coefficients = nullptr;
    float* m_writePos = nullptr;
    float* m_readPos = nullptr;
    float* m_temp = nullptr;
    float* m_lineEnd = nullptr;
    LONG m_length = 0;
    float m_energy = 0.0f;
    // The sum of products of neighbouring samples from the window's first to the last pushed:
    // with the next sample pushed ahead, the product of the window with the next window. It
    // follows each push and advance, and is summed anew whenever the line moves back.
    float m_cross = 0.0f;
    float m_output = 0.0f;
    // The updates left for the next pass, in order: their steps and the windows they were made
    // on.
    float m_pendingSteps[2] = {};
    const float* m_pendingWindows[2] = {};
    LONG m_pendingCount = 0;
    size_t m_widestLanes = 16;
};

template <typename Adapts, typename OnSample>
void CAdaptiveFir::Run(const float* x, LONG n, Adapts adapts, OnSample onSample) {
    const voice::FirKernels* kernels = voice::CurrentFirKernels(m_widestLanes);
    LONG i = 0;
    while (i < n) {
        const int kind = adapts(i);
        const int nextKind = i + 1 < n ? adapts(i + 1) : int(kAlone);
        const LONG room = LONG(m_lineEnd - m_readPos);
        if (kernels == nullptr || kind == kAlone || nextKind == kAlone || room < 2) {
            Push(x[i]);
            const float prior = kernels != nullptr ? OutputWith(*kernels) : Output();
            float step = 0.0f;
            if (onSample(i, prior, m_energy, kind != kHolds, step) && kind != kHolds) {
                if (kernels == nullptr) {
                    Adapt(step);
                } else {
                    // The step waits for the next pass over the coefficients.
                    Pend(step);
                    m_output = prior + step * m_energy;
                }
            }
            Advance();
            ++i;
            continue;
        }
        if (kind == kHolds && nextKind == kHolds) {
            // The coefficients hold through a stretch that does not adapt, up to where the line
            // moves back: its windows are summed together.
            LONG count = 2;
            while (i + count < n && count < room && count < kStretch && adapts(i + count) == kHolds)
                ++count;
            float energies[kStretch];
            float priors[kStretch];
            PushEach(x + i, count, energies);
            Settle();
            kernels->sumEach(m_coefficients, m_readPos, m_length, count, priors);
            for (LONG j = 0; j < count; ++j) {
                float step = 0.0f;
                onSample(i + j, priors[j], energies[j], false, step);
            }
            AdvanceEach(count);
            m_output = priors[count - 1];
            i += count;
            continue;
        }
        // Two samples, one of them at least updating, in one pass.
        float energies[2];
        PushEach(x + i, 2, energies);
        const float energy0 = energies[0];
        const float energy1 = energies[1];
        float sums[2];
        kernels->sumPair(m_coefficients, m_pendingWindows, m_pendingSteps, m_pendingCount,
                         m_readPos, m_length, sums);
        const float cross = m_cross;
        m_pendingCount = 0;
        float step0 = 0.0f;
        const bool first = onSample(i, sums[0], energy0, kind != kHolds, step0) && kind != kHolds;
        if (first)
            Pend(step0);
        Advance();
        const float prior1 = first ? sums[1] + step0 * cross : sums[1];
        float step1 = 0.0f;
        m_output = prior1;
        if (onSample(i + 1, prior1, energy1, nextKind != kHolds, step1) && nextKind != kHolds) {
            Pend(step1);
            m_output = prior1 + step1 * energy1;
        }
        Advance();
        i += 2;
    }
}
