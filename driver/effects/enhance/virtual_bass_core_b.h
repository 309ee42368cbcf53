// The harmonic synthesiser of virtual-bass engine B. Each hop is joined with the previous one
// into a windowed frame and transformed; the power of the bass bins below the cut-off f is
// spread to the 2nd, 4th and 6th harmonic positions, the band from f/2 to the upper synthesis
// bin is reshaped by that harmonic magnitude (scaled so that its mean magnitude is twice the
// input band's), everything else is removed, and the frame goes back and is overlap-added. The
// result holds only the synthesised band; the engine adds it to the dry signal, delayed by one
// hop. Samples are at 16-bit scale throughout.
//
// The harmonic bins live in arrays of S entries (64 at 8 and 11.025 kHz, else 32). The cut-off
// is limited to 20 Hz .. the highest frequency whose bins S holds (at least 400 Hz at every rate
// the engine uses), whatever a caller asks for.
#pragma once

#include "driver/effects/enhance/real_fft_plan.h"
#include "platform/kernel/ntdef.h"

class CVirtualBassCoreB {
public:
    static constexpr LONG kMinFrequency = 20;

    // rate is the engine's processing rate; transform N, frame F = 2 H, hop H. A core whose
    // memory could not be had is not ready and gives no output.
    CVirtualBassCoreB(ULONG rate, LONG transform, LONG frame, LONG hop, float scale);
    ~CVirtualBassCoreB();
    CVirtualBassCoreB(const CVirtualBassCoreB&) = delete;
    CVirtualBassCoreB& operator=(const CVirtualBassCoreB&) = delete;

    // Stores the (limited) cut-off and recomputes the bins; the history and tail are kept, so
    // the band moves without a restart. Returns 1.
    LONG SetFrequency(LONG hertz);
    void SetLevel(float v) { m_level = v; }
    // Clears the work memory, rebuilds the windows, clears the history.
    void Reset();
    // One hop from both buffers (the count is not used: the hop is the block); null when the
    // core is not ready.
    const float* Process(const float* left, const float* right, LONG count);
    const float* ProcessMono(const float* buffer, LONG count) {
        return Process(buffer, buffer, count);
    }
    // d[k L] += s[k] and the points between by linear interpolation, for k = 0 .. c - 1, then
    // d[c L] += s[c]; with c below 1 only d[0] += s[0].
    static void SpreadHarmonic(const float* source, float* destination, LONG count, LONG factor);

    bool IsReady() const { return m_ready != 0; }
    LONG GetFrequency() const { return m_frequency; }
    LONG GetMaxFrequency() const { return m_maxFrequency; }
    LONG GetBinArrayLength() const { return m_bins; }
    float GetLevel() const { return m_level; }
    float GetBandMean() const { return m_bandMean; }
    struct Bins {
        LONG b, half, third, quarter, sixth, start, end;
    };
    const Bins& GetBins() const { return m_index; }
    // The bins of a cut-off at this core's rate and transform, unchecked.
    Bins BinsFor(LONG hertz) const;

private:
    bool Fits(const Bins& bins) const;
    void BuildWindows();

    LONG m_ready = 0;
    float m_scale = 32768.0f;
    LONG m_rate = 0;
    LONG m_transform = 0;  // N
    LONG m_frame = 0;      // F
    LONG m_hop = 0;        // H
    LONG m_overlap = 0;    // F - H
    LONG m_bins = 32;      // S
    float m_gainTarget = 2.0f;
    LONG m_frequency = 100;
    LONG m_maxFrequency = 0;
    Bins m_index = {};
    float m_bandMean = 1e-8f;
    float m_peakCeiling = 32768.0f;
    float m_level = 0.5f;

    float* m_work = nullptr;
    size_t m_workLength = 0;
    float* m_power = nullptr;           // P, S
    float* m_harmonic = nullptr;        // A, S
    float* m_window = nullptr;          // F
    float* m_spectrum = nullptr;        // N: the frame, then its packed half spectrum
    float* m_magnitude = nullptr;       // M, S
    float* m_weighted = nullptr;        // W, S
    float* m_tail = nullptr;            // F - H
    float* m_overlapWeights = nullptr;  // V, F
    float* m_history = nullptr;         // F - H
    float* m_output = nullptr;          // H
    enhance::RealFftPlan m_fft;
};
